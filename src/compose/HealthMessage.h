#pragma once
// From a printed job to the typed message that delivery takes: header parsing,
// validation, format choice, the documents, the signature and the paper copy.
#include <functional>
#include <string>

#include "base/ComposedMessage.h"
#include "compose/HeaderParser.h"

namespace qv {

class ActivityLog;
class LetterService;
class PrintSystem;
class SettingsModel;
class SigningSession;
class UserPrompts;

// How often signing a finished message is tried before the user is asked
// whether to send it unsigned: enough to ride out a token that was pulled
// and put back, never a loop without end.
inline constexpr int kMaxSigningAttempts = 3;

class HealthMessageComposer {
public:
    HealthMessageComposer(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, SigningSession& signing,
                          LetterService& letters, PrintSystem& printers, std::function<void()> restoreWindow);

    // Job text in; the finished message, or why there is none: no health
    // message at all, or one that was stopped (and already reported).
    ComposeResult HandleHealthMessage(std::string job);
    ComposeResult CreateResult(std::string job);
    // Makes the named printer the current one; tells the user when it is missing.
    void SelectReportPrinter(const std::string& name);

private:
    SettingsModel& settings_;
    ActivityLog& log_;
    UserPrompts& prompts_;
    SigningSession& signing_;
    LetterService& letters_;
    PrintSystem& printers_;
    std::function<void()> restoreWindow_;
};

}  // namespace qv
