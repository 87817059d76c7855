/*
 * Answers message, input and folder boxes with no screen by looking up a setting keyed on the
 * box's title, falling back to a fixed default, and logging each question with the answer taken.
 * MessageBox takes a set answer only after ParseAnswer reads it and Allowed checks it against the
 * box's buttons, so a mistyped or unfitting setting falls back to DefaultAnswer. The lookup is
 * optional: without one, every box takes its default. Masked input boxes never consult it.
 */
#include "platform/HeadlessPrompts.h"

#include "support/TextHelpers.h"

namespace qv {

MsgAnswer HeadlessPrompts::DefaultAnswer(MsgButtons buttons) {
    switch (buttons) {
        case MsgButtons::Ok:
        case MsgButtons::OkCancel: return MsgAnswer::Ok;
        case MsgButtons::YesNo:
        case MsgButtons::YesNoCancel: return MsgAnswer::Yes;
        // Retrying by itself would spin; cancelling a retry box keeps what the caller has.
        case MsgButtons::RetryCancel: return MsgAnswer::Cancel;
        case MsgButtons::AbortRetryIgnore: return MsgAnswer::Ignore;
    }
    // Reached only for a value outside the listed button sets.
    return MsgAnswer::Ok;
}

bool HeadlessPrompts::Allowed(MsgButtons buttons, MsgAnswer a) {
    switch (buttons) {
        case MsgButtons::Ok: return a == MsgAnswer::Ok;
        case MsgButtons::OkCancel: return a == MsgAnswer::Ok || a == MsgAnswer::Cancel;
        case MsgButtons::YesNo: return a == MsgAnswer::Yes || a == MsgAnswer::No;
        case MsgButtons::YesNoCancel: return a == MsgAnswer::Yes || a == MsgAnswer::No || a == MsgAnswer::Cancel;
        case MsgButtons::RetryCancel: return a == MsgAnswer::Retry || a == MsgAnswer::Cancel;
        case MsgButtons::AbortRetryIgnore: return a == MsgAnswer::Abort || a == MsgAnswer::Retry || a == MsgAnswer::Ignore;
    }
    // Values outside the listed button sets accept no answer, so MessageBox keeps the default for
    // them.
    return false;
}

std::optional<MsgAnswer> HeadlessPrompts::ParseAnswer(const std::string& text) {
    // Matching ignores case and surrounding spaces: " yes " becomes "yes", which equals the
    // lowered name of Yes.
    std::string t = LowerCase(Trim(text));
    for (MsgAnswer a : {MsgAnswer::Ok, MsgAnswer::Cancel, MsgAnswer::Yes, MsgAnswer::No, MsgAnswer::Retry,
                        MsgAnswer::Ignore, MsgAnswer::Abort})
        if (t == LowerCase(MsgAnswerName(a))) return a;
    return std::nullopt;
}

MsgAnswer HeadlessPrompts::MessageBox(const std::string& title, const std::string& text, MsgIcon icon,
                                      MsgButtons buttons) {
    MsgAnswer answer = DefaultAnswer(buttons);
    std::string source = "default";
    if (lookup_) {
        if (auto v = lookup_("Headless Answer " + title)) {
            auto parsed = ParseAnswer(*v);
            // A known answer the box has no button for, such as Retry for a YesNo box, is logged
            // and the default is kept.
            if (parsed && Allowed(buttons, *parsed)) {
                answer = *parsed;
                source = "setting";
            } else {
                log_("Headless answer \"" + *v + "\" does not fit the box \"" + title + "\"; using the default.");
            }
        }
    }
    log_("Box \"" + title + "\": " + text + " -> " + MsgAnswerName(answer) + " (" + source + ")");
    return answer;
}

std::optional<std::string> HeadlessPrompts::InputBox(const std::string& title, const std::string& prompt,
                                                     const std::string& initial, bool masked) {
    // Returns before any lookup, so no setting can supply the value.
    if (masked) {
        // Secrets never come from or go to the log; masked boxes are answered by their callers' own sources.
        log_("Input \"" + title + "\": " + prompt + " -> cancelled (no secret is read headless)");
        return std::nullopt;
    }
    std::optional<std::string> answer;
    // Without a lookup or a matching setting, the answer stays nullopt, which is logged and
    // returned as cancelled.
    if (lookup_) answer = lookup_("Headless Input " + title);
    log_("Input \"" + title + "\": " + prompt + " -> " + (answer ? "\"" + *answer + "\"" : std::string("cancelled")));
    return answer;
}

std::string HeadlessPrompts::BrowseForFolder(const std::string& title, int flags) {
    std::string folder;
    bool fromSetting = false;
    if (lookup_) {
        if (auto v = lookup_("Headless Folder " + title)) {
            folder = *v;
            fromSetting = true;
        }
    }
    // A present setting wins even when its text is empty; defaultFolder_ is consulted only when
    // the key is absent.
    if (!fromSetting && defaultFolder_) folder = defaultFolder_();
    log_("Folder \"" + title + "\" -> " + (folder.empty() ? std::string("cancelled") : folder));
    return folder;
}

}  // namespace qv
