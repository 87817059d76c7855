#pragma once
// The one way a finished message reaches a folder another program watches,
// and the queue of messages that could not get there yet.
//
// Placing: every file is written under an exclusive temporary name, flushed
// to disk, linked to its final name (never replacing a file) and the folder
// is flushed; a message and its signed companion are placed together or not
// at all. A missing folder is created first.
//
// Waiting: what cannot be placed or forwarded is kept in the undelivered
// folder (one sub-folder per message, its files under their final names and
// a ".destination" file saying where they go) and tried again on the tick.
// Jobs cut short are kept there too, as ".partial" files, for a person to look at.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

class ActivityLog;
struct ServerAddress;

// How often waiting messages are tried again unless the settings say otherwise:
// often enough that a folder or server that comes back is used within a
// minute, rarely enough that a long outage does not flood the log.
inline constexpr int kDefaultRetryIntervalSeconds = 60;
inline constexpr const char* kUndeliveredFolderName = "Undelivered/";

struct OutboxFile {
    std::string name;   // the final file name, without folder
    std::string bytes;  // the content
    bool binary = false;  // forwarded as a binary frame
};

// When a final name is already taken.
enum class IfPresent {
    KeepBoth,       // a new message: placed under its name + "." + a unique stem
    AlreadyPlaced,  // the same message again (recovery, a retry): nothing to do
};

struct Placement {
    bool ok = false;
    bool alreadyThere = false;
    std::vector<std::string> paths;  // where the files went
    std::string error;
};

// Where a waiting message goes when it is tried again.
struct Destination {
    enum class Kind { Folder, Server } kind = Kind::Folder;
    std::string folder;  // Kind::Folder; empty: the output folder of the moment
    std::string domain;  // Kind::Server: the recipient's domain, resolved again on every try
};

class Outbox {
public:
    // Sends one file to a server copy: "OK" or "ERROR: " and the reason.
    using Sender = std::function<std::string(const std::string& fileName, const std::string& bytes,
                                             const ServerAddress& server)>;
    // The server copy for a domain without asking anyone; empty host when none.
    using Finder = std::function<ServerAddress(const std::string& domain)>;

    Outbox(ActivityLog& log, std::string programFolder);

    // Places the files (a companion before its message) in folder together.
    Placement Place(const std::string& folder, const std::vector<OutboxFile>& files, IfPresent ifPresent);

    // Keeps the files in the undelivered folder to be tried again; logs where.
    // False only when even that failed (the log says so).
    bool Defer(const Destination& destination, const std::vector<OutboxFile>& files, const std::string& why);

    // Moves a file that must not be delivered (a job cut short, a stray
    // temporary file) into the undelivered folder under its own name plus
    // suffix; the path it now has, or empty (logged) when it could not be moved.
    std::string Keep(const std::string& path, const std::string& suffix);

    // Temporary files left in folder by a run that ended mid-write go to the
    // undelivered folder, one log line each.
    void RecoverStrays(const std::string& folder);

    // One pass over the waiting messages when the interval has passed since
    // the last (force: at once). Runs on the caller's thread. saveFolder is
    // where a message waiting for "the output folder" goes.
    void RetryWaiting(const std::string& saveFolder, const Finder& findServer, const Sender& sendText, const Sender& sendStream,
                      int intervalSeconds, bool force = false);

    // Whether a pass of RetryWaiting would run now: the interval has passed
    // and none is running. Lets the tick skip starting one for nothing.
    bool RetryDue(int intervalSeconds);

    // The waiting messages, by entry name.
    std::vector<std::string> Waiting() const;
    const std::string& UndeliveredFolder() const { return undelivered_; }

private:
    // Flushes to disk the new files written into folder and the names given
    // in it, so they survive a power cut. Concurrent deliveries into one
    // folder share a flush: whoever comes while one runs waits for the next,
    // which covers everyone waiting.
    bool SyncShared(const std::string& folder);
    bool IntervalPassed(int intervalSeconds) const;  // under retryMutex_
    bool RetryEntry(const std::string& entry, const std::string& saveFolder, const Finder& findServer, const Sender& sendText,
                    const Sender& sendStream, std::string& why);
    void LogOnce(const std::string& entry, const std::string& text);

    ActivityLog& log_;
    std::string undelivered_;
    std::mutex retryMutex_;
    std::chrono::steady_clock::time_point lastRetry_{};
    std::map<std::string, std::string> lastReason_;

    struct FolderFlush {
        uint64_t requested = 0;  // tickets handed out
        uint64_t completed = 0;  // every ticket up to this is on disk
        bool running = false;
        bool ok = true;
    };
    std::mutex flushMutex_;
    std::condition_variable flushDone_;
    std::map<std::string, FolderFlush> flushes_;
};

// The address part of a delivered file's name: no folder separators, no ":",
// no control bytes and no "..", so a name can never leave its folder or end
// up with another extension; nor one the system refuses (SystemFileName).
std::string FileNameSafe(const std::string& text);

}  // namespace qv
