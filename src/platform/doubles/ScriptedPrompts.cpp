/*
 * Stands in for user dialogs: each prompt is first logged to seen_ and then answered from its own
 * queue, which the Queue methods fill beforehand in first-in, first-out order. All state sits
 * behind one mutex, so a test thread can queue answers and read Seen while the code under test
 * shows prompts. Clear empties the log only, and queued answers stay.
 */
#include "platform/doubles/ScriptedPrompts.h"

namespace qv {

void ScriptedPrompts::QueueAnswer(MsgAnswer a) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(a);
}

void ScriptedPrompts::QueueInput(std::optional<std::string> text) {
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_.push_back(std::move(text));
}

void ScriptedPrompts::QueueFolder(std::string folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    folders_.push_back(std::move(folder));
}

MsgAnswer ScriptedPrompts::MessageBox(const std::string& title, const std::string& text, MsgIcon icon,
                                      MsgButtons buttons) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({"box", title, text, icon, buttons});
    if (!answers_.empty()) {
        MsgAnswer a = answers_.front();
        answers_.pop_front();
        return a;
    }
    // With no answer queued, the default follows the buttons: YesNoCancel yields Yes, and OkCancel
    // falls through to Ok.
    switch (buttons) {
        case MsgButtons::YesNo:
        case MsgButtons::YesNoCancel: return MsgAnswer::Yes;
        case MsgButtons::RetryCancel: return MsgAnswer::Retry;
        case MsgButtons::AbortRetryIgnore: return MsgAnswer::Abort;
        default: return MsgAnswer::Ok;
    }
}

std::optional<std::string> ScriptedPrompts::InputBox(const std::string& title, const std::string& prompt,
                                                     const std::string& initial, bool masked) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Logged with the prompt as text and OkCancel as buttons; the initial value and masking are
    // not recorded.
    seen_.push_back({"input", title, prompt, MsgIcon::None, MsgButtons::OkCancel});
    // An empty queue cancels. A queued nullopt also cancels, so a script can cancel partway
    // through its answers.
    if (inputs_.empty()) return std::nullopt;
    auto v = inputs_.front();
    inputs_.pop_front();
    return v;
}

std::string ScriptedPrompts::BrowseForFolder(const std::string& title, int flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({"folder", title, "", MsgIcon::None, MsgButtons::Ok});
    // An empty string is what a cancelled picker returns.
    if (folders_.empty()) return {};
    std::string f = folders_.front();
    folders_.pop_front();
    return f;
}

// Returns a copy, so the caller can inspect it without holding the lock.
std::vector<ScriptedPrompts::Shown> ScriptedPrompts::Seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
}

void ScriptedPrompts::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.clear();
}

}  // namespace qv
