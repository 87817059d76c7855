#pragma once
// The signing-folder monitor: on every tick it takes the files other software
// dropped into the monitor folder, signs each with the user's token and saves
// the signed result into the output folder or forwards it to the server copy,
// then removes the dropped file.
//
// Beyond the plain pass:
// - A file is taken only when its size and modification time are the same
//   as on the previous tick, so a file still being written is left alone.
// - With signing switched off, or no signing library to load, no file is
//   touched: they stay in the folder, counted as unprocessed, and the reason
//   is logged once. They are signed once signing is possible again.
// - A dropped file is removed only after what it became was written or sent
//   in full; a file whose recipient the user declined to save for stays, and
//   is not asked about again until it changes.
// - Signing a file is tried kMaxMonitorSigningAttempts times; then the user is
//   asked, as for a message that cannot be signed, whether to send it unsigned.
// - The group's caption follows every full pass, so an empty folder shows
//   the plain caption again.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "delivery/Delivery.h"

namespace qv {

class ActivityLog;
class SettingsModel;
class SigningSession;
class UserPrompts;

// Tries at signing one dropped file before the user decides: enough to ride
// out a token that was pulled and put back, never a loop without end.
inline constexpr int kMaxMonitorSigningAttempts = 3;

// The recipient named on the first line of a file ("MsgRecipient=address"),
// checked for a usable address; empty when there is none.
std::string MsgRecipientOf(const std::string& fileName);
// The file's content without its recipient (and author) header lines, with
// the line "009 ---" marked as an acknowledgement.
void StripRecipientHeader(const std::string& source, std::string& target);
// Line inserted after the last line of every run of 301 lines in the last
// message of text; lines end in CR LF afterwards. Empty line: text unchanged.
std::string InsertSignatureLines(const std::string& line, const std::string& text);

// What the monitor's group in the status window shows.
struct MonitorView {
    std::string signingPathGroupCaption = "Monitor Path for Signing";
    bool monitorPathLabelRed = false;
    int UnprocessedCount = 0;
};

class SigningMonitor {
   public:
    struct Services {
        // The server copy for an address (may ask the user); see ResolveServer.
        ServerResolver resolveServer;
        // Is a signing library there? why gets the reason when not.
        std::function<bool(std::string& why)> libraryAvailable;
        std::function<std::string(const std::string&, const std::string&, const ServerAddress&)> sendText =
            SendToServer;
        std::function<std::string(const std::string&, const std::string&, const ServerAddress&)> sendStream =
            SendToServerStream;
        std::function<void()> saveSettings;
        std::function<void()> viewChanged;
        // Where signed files are placed; must be set before a file is saved locally.
        Outbox* outbox = nullptr;
    };

    SigningMonitor(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, SigningSession& signing,
                   Services services);

    // One pass over the monitor folder; called on every tick.
    void ScanMonitorPath();
    // The ".." button: choose the folder to watch.
    void MonitorFileBtnClick();
    // The menu item "&Monitor Path for files to Sign": flips the switch.
    void MonitorPathforfilestoSign1Click();

    MonitorView View() const;

   private:
    enum class FileOutcome { Next, EndPass };
    struct Seen {
        int64_t size = -1;
        int64_t mtimeNs = -1;
        bool operator==(const Seen&) const = default;
    };

    FileOutcome ProcessFile(const std::string& name, const Seen& seen);
    // Logs a failure about a file once, not on every tick while it lasts.
    void LogFailureOnce(const std::string& name, const std::string& text);
    bool PrepareMonitoredFile();
    // Signs the prepared message, trying again within the bound; false when
    // the pass is to end. signedText stays empty when the user chose unsigned.
    bool SignPrepared(const std::string& recipient, std::string& signedText);
    bool SaveLocally(const std::string& folder, const std::string& recipient, const std::string& header,
                     const std::string& signedText);
    bool Forward(const ServerAddress& server, const std::string& signedText);
    void SwitchMonitoringOff();
    void Notify();

    SettingsModel& settings_;
    ActivityLog& log_;
    UserPrompts& prompts_;
    SigningSession& signing_;
    Services services_;

    // The pass in progress (main thread only).
    bool busy_ = false;
    std::string fileName_;  // the current file, without folder
    std::string monitorFolder_;
    std::string message_;  // the current file, prepared for signing
    std::string block_;    // the signature block of the current file
    // Between passes: what each file looked like on the last tick, the files
    // whose recipient the user declined, and why files are left unsigned.
    std::map<std::string, Seen> lastSeen_;
    std::map<std::string, Seen> declined_;
    std::map<std::string, std::string> lastFailure_;
    std::map<std::string, bool> skippedNotice_;  // entries that are no regular files, logged once
    std::string idleReason_;
    int unprocessed_ = 0;

    mutable std::mutex viewMutex_;
    MonitorView view_;
};

}  // namespace qv
