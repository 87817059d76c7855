#pragma once
// What happens to one connection on the job port: spooling, the server
// query, queue hooks, health-message recognition, forwarded messages.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ComposedMessage.h"
#include "intake/JobJournal.h"
#include "intake/JobListener.h"

namespace qv {

class ActivityLog;
class SettingsModel;
struct Settings;
class UserPrompts;

// The spool file is the job's journal: ".prn" while the job arrives, ".job"
// once the sender closed normally and every byte is in it, ".again" while a
// job left by a crash is handled again. It goes only when the outcome is final.
// A small job that arrived whole in memory is a record of the shared
// JobJournal instead, and becomes a ".job" spool file only if a crash leaves
// it unfinished.
inline constexpr const char* kSpoolArriving = ".prn";
inline constexpr const char* kSpoolComplete = ".job";
inline constexpr const char* kSpoolAgain = ".again";

class JobIntake {
public:
    struct Services {
        // Job text in, the finished message (or why there is none) out.
        std::function<ComposeResult(std::string job)> handleHealthMessage;  // takes the text over
        // again: the job is handled again after a restart, so a message
        // already in place must not be written twice.
        std::function<void(ComposedMessage message, const std::string& stem, bool again)> deliverMessage;
        // A forwarded message's bytes into folder under fileName.
        std::function<void(const std::string& folder, const std::string& fileName, const std::string& bytes,
                           bool again)>
            placeForwarded;
        // Moves a file that must not be delivered into the undelivered folder
        // (name + suffix); its new path, empty when it could not be moved.
        std::function<std::string(const std::string& path, const std::string& suffix)> keep;
        std::function<void()> probePeers;
        // The locator's served list; nullopt while there is no locator.
        std::function<std::optional<std::string>()> servedList;
    };

    JobIntake(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, std::string programFolder,
              std::string tempFolder, Services services);

    // The whole handling of one connection, on the connection's own thread.
    void IdTCPServer1Connect(Connection& connection);

    // A document that arrived whole by another road (the IPP printer) from
    // sender, a dotted address: journalled like a job from the job port
    // (".prn", then ".job") and handled the same way. False when it could
    // not be journalled; the log says why.
    bool HandleDocument(const std::string& sender, const std::string& bytes);

    // At start-up: jobs a crash left complete are handled again, once; jobs
    // that were still arriving are kept as undelivered. Returns how many
    // jobs were handled again.
    size_t RecoverJournal();

    // A forwarded frame's name or extension reduced to a bare file-name part;
    // empty when nothing usable is left.
    static std::string SafeFramePart(const std::string& part);

private:
    struct Sender {
        std::string text;  // the address as it appears in the spool name
        bool jobAllowed = false;
        bool peerAllowed = false;
    };
    Sender SenderOf(const IpEndpoint& peer) const;
    // Everything after the job has arrived whole; the journal goes at the end.
    void ProcessJob(const std::string& journal, const Sender& sender, const std::string& stem, bool again);
    // The same for a small job held in memory and recorded in the shared journal.
    void ProcessHeld(std::string job, const JobJournal::Ticket& ticket, const Sender& sender);
    // What both have in common once the job is text (0xFF marks overprinting).
    // readFrameBody gives a forwarded frame's bytes after its ETX; keepJob
    // moves the job into the undelivered folder and gives its new path (empty
    // when it could not). True when the job was kept that way.
    bool HandleJobText(const Settings& settings, std::string text, const Sender& sender, const std::string& stem,
                       bool again,
                       const std::function<bool(std::string&)>& readFrameBody,
                       const std::function<std::string()>& keepJob);
    // Whether the job must take a spool file of its own: the PDF reader and
    // the queue hooks work on files.
    bool NeedsSpoolFile(const std::string& job, const Sender& sender) const;
    bool QueueHooksPresent() const;
    void KeepCutShort(const std::string& spoolPath, const std::string& stem, const std::string& why);
    // Ends a whole job held in memory whose outcome shows from its bytes (an
    // empty connection, a server query, a plainly unusable print job); false
    // when it must go the spool's way.
    bool FinishedInMemory(const std::string& job, const Sender& sender);
    bool RunQueueHooks(const std::string& spoolPath, const std::string& spoolBase);
    void AcceptForwardedFrame(const std::function<bool(std::string&)>& readFrameBody, const std::string& frame,
                              const std::string& savePath, bool again);
    void ReportUnusable();

    SettingsModel& settings_;
    ActivityLog& log_;
    UserPrompts& prompts_;
    std::string programFolder_;
    std::string tempFolder_;
    Services services_;
    JobJournal journal_;
};

}  // namespace qv
