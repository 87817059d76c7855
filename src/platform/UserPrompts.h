#pragma once
// Every question and message box the program shows goes through here: the
// desktop shows a dialog, the headless runner answers by policy and logs it.
#include <optional>
#include <string>

namespace qv {

enum class MsgIcon { None, Error, Warning, Information, Question };
enum class MsgButtons { Ok, OkCancel, YesNo, YesNoCancel, RetryCancel, AbortRetryIgnore };
enum class MsgAnswer { Ok, Cancel, Yes, No, Retry, Ignore, Abort };

const char* MsgAnswerName(MsgAnswer a);

// The title plain messages carry (the application title).
inline constexpr const char* kApplicationTitle = "Quorvel Virtual Printer";

class UserPrompts {
public:
    virtual ~UserPrompts() = default;

    // A message box; blocks the caller until answered.
    virtual MsgAnswer MessageBox(const std::string& title, const std::string& text, MsgIcon icon,
                                 MsgButtons buttons) = 0;
    // An input box; nullopt when cancelled. Masked boxes hide what is typed
    // and their answer is never logged.
    virtual std::optional<std::string> InputBox(const std::string& title, const std::string& prompt,
                                                const std::string& initial, bool masked = false) = 0;
    // The folder picker; empty when cancelled.
    virtual std::string BrowseForFolder(const std::string& title, int flags) = 0;

    // A plain message with only an OK button.
    void ShowMessage(const std::string& text) { MessageBox(kApplicationTitle, text, MsgIcon::None, MsgButtons::Ok); }
};

// The folder picker; empty when cancelled.
std::string BrowseForFolder(UserPrompts& prompts, const std::string& title, int flags);

}  // namespace qv
