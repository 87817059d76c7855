#pragma once
// A UserPrompts for tests: records every box and answers from a script.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/UserPrompts.h"

namespace qv {

class ScriptedPrompts : public UserPrompts {
public:
    struct Shown {
        std::string kind;  // "box", "input", "folder"
        std::string title;
        std::string text;
        MsgIcon icon = MsgIcon::None;
        MsgButtons buttons = MsgButtons::Ok;
    };

    // Answers are taken in order; when none is queued a box gets its first
    // button (OK, Yes, Retry or Abort), an input box and the folder picker cancel.
    void QueueAnswer(MsgAnswer a);
    void QueueInput(std::optional<std::string> text);
    void QueueFolder(std::string folder);

    MsgAnswer MessageBox(const std::string& title, const std::string& text, MsgIcon icon,
                         MsgButtons buttons) override;
    std::optional<std::string> InputBox(const std::string& title, const std::string& prompt,
                                        const std::string& initial, bool masked) override;
    std::string BrowseForFolder(const std::string& title, int flags) override;

    std::vector<Shown> Seen() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::deque<MsgAnswer> answers_;
    std::deque<std::optional<std::string>> inputs_;
    std::deque<std::string> folders_;
    std::vector<Shown> seen_;
};

}  // namespace qv
