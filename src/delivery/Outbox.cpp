/*
 * Places a finished message's files in a watched folder so that they all appear under their final
 * names or none does, and keeps what cannot be placed in an undelivered folder for later passes.
 * Place writes each file under a temporary name, flushes through SyncShared, then renames each
 * file without replacing anything; a name collision takes back the whole attempt and tries again
 * with a unique part. Defer builds a sub-folder holding the files and a ".destination" index, then
 * renames it into place. RetryWaiting later hands each entry to RetryEntry, which either places it
 * again with IfPresent::AlreadyPlaced or sends its files one at a time. retryMutex_ allows one
 * retry pass at a time, and flushMutex_ lets placements running at once share folder flushes.
 */
#include "delivery/Outbox.h"

#include <algorithm>

#include "base/ActivityLog.h"
#include "delivery/Delivery.h"
#include "platform/FileSystem.h"
#include "platform/Files.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// The index file inside each waiting entry. Its name starts with a dot, so Waiting never lists it
// as an entry of its own.
constexpr const char* kDestinationFile = ".destination";
// Entries still being built carry this prefix. Waiting skips them because they start with a dot,
// and RecoverStrays deletes them.
constexpr const char* kNewEntryPrefix = ".new-";
// A run of name collisions this long means something else is wrong; stop.
constexpr int kNameAttempts = 100;

// The stem and extension of a delivered file's name: the extension starts at
// the first dot after the last '_', so "jo@clinic.org_5E1020.pit.sign.eml"
// keeps its address whole and a companion shares its message's stem.
void SplitName(const std::string& name, std::string& stem, std::string& extension) {
    // With no '_', the search for the extension starts at 0: "a.b.c" gives stem "a" and extension
    // ".b.c".
    const size_t under = name.rfind('_');
    const size_t dot = name.find('.', under == std::string::npos ? 0 : under);
    // A name with no dot after the last '_' is all stem, with an empty extension.
    stem = dot == std::string::npos ? name : name.substr(0, dot);
    extension = dot == std::string::npos ? std::string() : name.substr(dot);
}

// "x.pit" is written as "x.___", "x.pit.sign.eml" as "x.pit.sign.___": the
// messaging software ignores both.
std::string TempNameFor(const std::string& name) {
    std::string stem, extension;
    SplitName(name, stem, extension);
    // Only the last part of the extension is dropped. For ".pit.sign.eml", rfind finds ".eml" and
    // leaves ".pit.sign". For ".pit" it finds position 0 and leaves nothing, so the result is
    // "x.___".
    const size_t last = extension.rfind('.');
    return stem + (last == std::string::npos ? extension : extension.substr(0, last)) + ".___";
}

}  // namespace

// Every separator, ':' and control byte becomes '-'. A second dot in a row also becomes '-':
// "a/..b" turns into "a-.-b".
std::string FileNameSafe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7F) c = '-';
        // ".." must never survive, whatever it is next to.
        if (c == '.' && !out.empty() && out.back() == '.') c = '-';
        out += c;
    }
    // What this system forbids besides (Windows: device names and more characters).
    return SystemFileName(out);
}

// undelivered_ always ends with a slash, because kUndeliveredFolderName does. Every path below is
// built by plain concatenation onto it.
Outbox::Outbox(ActivityLog& log, std::string programFolder)
    : log_(log), undelivered_(IncludeTrailingSlash(programFolder) + kUndeliveredFolderName) {}

Placement Outbox::Place(const std::string& requestedFolder, const std::vector<OutboxFile>& files, IfPresent ifPresent) {
    Placement result;
    // An empty folder is refused rather than read as the current directory.
    if (requestedFolder.empty()) {
        result.error = "No output folder is set.";
        return result;
    }
    const std::string folder = IncludeTrailingSlash(requestedFolder);
    if (!DirectoryExists(folder)) {
        if (!ForceDirectories(folder)) {
            result.error = "Cannot create the folder \"" + folder + "\". " + LastErrorText();
            return result;
        }
        log_.AddLogLine("Created the output folder " + folder);
    }
    // With no files the call succeeds with no paths, but only after the folder has been made.
    if (files.empty()) {
        result.ok = true;
        return result;
    }
    // Only the last file (the message, which comes after its companion) is checked. If it exists,
    // every path is reported from the names alone, and nothing is written.
    if (ifPresent == IfPresent::AlreadyPlaced && PathExists(folder + files.back().name)) {
        result.ok = result.alreadyThere = true;
        for (const auto& f : files) result.paths.push_back(folder + f.name);
        return result;
    }

    // Every file reaches the disk under a name the messaging software ignores.
    std::vector<std::string> temps(files.size());
    auto dropTemps = [&] {
        for (const auto& t : temps)
            if (!t.empty()) RemoveFile(t);
    };
    // Returns an error text, or an empty string on success. A collision on the plain temporary
    // name is retried with "." and a unique part appended, up to kNameAttempts times.
    auto writeTemp = [&](size_t i) -> std::string {
        std::string temp = folder + TempNameFor(files[i].name);
        FileResult written = WriteNewFileToSync(temp, files[i].bytes, 0644);
        // A temporary file of that name belongs to another writer: take another name.
        for (int attempt = 0; written.outcome == FileOutcome::Exists && attempt < kNameAttempts; ++attempt) {
            temp = folder + TempNameFor(files[i].name) + "." + UniqueName("");
            written = WriteNewFileToSync(temp, files[i].bytes, 0644);
        }
        if (!written.Ok()) return "Cannot write file \"" + temp + "\". " + written.error;
        temps[i] = temp;
        return {};
    };
    // One failed write removes every temporary file written so far, so no partial set stays
    // behind.
    for (size_t i = 0; i < files.size(); ++i) {
        if (std::string error = writeTemp(i); !error.empty()) {
            dropTemps();
            result.error = error;
            return result;
        }
    }
    // Their content is on disk before any of them takes its name. Placements
    // running at once share the flushes: one flush takes some placements'
    // files and others' names to disk alike.
    if (!SyncShared(folder)) {
        // The error text is read before dropTemps makes further file calls.
        const std::string why = LastErrorText();
        dropTemps();
        result.error = "Cannot flush the new files in \"" + folder + "\" to disk. " + why;
        return result;
    }

    // Then all of them move to their final names, or none does.
    std::vector<std::string> stems(files.size()), extensions(files.size());
    // The unique part goes between stem and extension, so a message and its companion keep a
    // shared stem. With unique ".u", "x_1.pit" becomes "x_1.u.pit" and "x_1.pit.sign.eml" becomes
    // "x_1.u.pit.sign.eml".
    for (size_t i = 0; i < files.size(); ++i) SplitName(files[i].name, stems[i], extensions[i]);
    std::string unique;  // the part added to every stem when a name is taken
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::vector<std::string> placed(files.size());  // the names this attempt gave; empty: none
        std::vector<bool> there(files.size(), false);   // already in place from an earlier try
        bool collided = false;
        std::string error;
        // The loop stops at the first collision or error. Files after that one stay under their
        // temporary names.
        for (size_t i = 0; i < files.size() && !collided && error.empty(); ++i) {
            const std::string target = folder + stems[i] + unique + extensions[i];
            const FileResult moved = MoveNoReplace(temps[i], target);
            if (moved.Ok()) {
                placed[i] = target;
                temps[i].clear();
            } else if (moved.outcome == FileOutcome::Exists && ifPresent == IfPresent::AlreadyPlaced) {
                there[i] = true;
            } else if (moved.outcome == FileOutcome::Exists) {
                // For a new message, one taken name sends the whole set back for another try with
                // a fresh unique part.
                collided = true;
            } else {
                error = "Cannot move \"" + temps[i] + "\" to \"" + target + "\". " + moved.error;
            }
        }
        // The second flush makes the new names durable. Its failure is only logged, because the
        // files already have their names.
        if (!collided && error.empty()) {
            dropTemps();
            if (!SyncShared(folder))
                log_.AddLogLine("The folder " + folder + " could not be flushed: " + LastErrorText());
            for (size_t i = 0; i < files.size(); ++i)
                result.paths.push_back(there[i] ? folder + stems[i] + unique + extensions[i] : placed[i]);
            // The note is logged only when a unique part had to be added.
            if (!unique.empty())
                log_.AddLogLine("A file named " + folder + files.back().name +
                                " already exists; the new message was saved as " + result.paths.back());
            result.ok = true;
            return result;
        }
        // Take back what this attempt placed: together or not at all.
        for (size_t i = 0; i < files.size(); ++i) {
            if (placed[i].empty()) continue;
            const std::string back = folder + TempNameFor(files[i].name) + "." + UniqueName("");
            if (MoveNoReplace(placed[i], back).Ok()) {
                temps[i] = back;
            } else {
                // If the file cannot be moved back, it is deleted and written again from its
                // bytes. Only the first error is kept.
                RemoveFile(placed[i]);
                if (std::string rewrite = writeTemp(i); !rewrite.empty() && error.empty()) error = rewrite;
            }
        }
        if (!error.empty()) {
            dropTemps();
            result.error = error;
            return result;
        }
        // A fresh unique part is drawn for the next attempt and applied to every file alike.
        unique = "." + UniqueName("");
    }
    // After kNameAttempts tries, every name pattern collided, and the temporary files are removed.
    dropTemps();
    result.error = "No free name for " + folder + files.back().name;
    return result;
}

// Each caller takes a ticket after its own renames. Suppose A holds ticket 1 and is flushing,
// while B takes 2 and C takes 3 and both wait. When A finishes, completed becomes 1. B then
// flushes, covering up to 3. When B finishes, C finds 3 >= 3 and returns B's result without
// flushing itself.
bool Outbox::SyncShared(const std::string& folder) {
    std::unique_lock<std::mutex> lock(flushMutex_);
    // There is one record per folder string, created the first time that folder is flushed.
    FolderFlush& f = flushes_[folder];
    // Our rename is done: any flush that starts from now on covers it.
    const uint64_t ticket = ++f.requested;
    for (;;) {
        // Returns the result of whichever flush covered this ticket, which may be another
        // caller's.
        if (f.completed >= ticket) return f.ok;
        if (!f.running) break;
        flushDone_.wait(lock);
    }
    f.running = true;
    // The flush covers only tickets handed out before it began. Later ones wait for the next
    // flush.
    const uint64_t covers = f.requested;
    // The lock is released during the slow flush, so new callers can take tickets and wait
    // meanwhile.
    lock.unlock();
    const bool ok = SyncFolderAndFiles(folder);
    lock.lock();
    f.running = false;
    f.completed = covers;
    f.ok = ok;
    // Wakes every waiter. Each one checks its own ticket against the new completed value.
    flushDone_.notify_all();
    return ok;
}

bool Outbox::Defer(const Destination& destination, const std::vector<OutboxFile>& files, const std::string& why) {
    // Having nothing to keep counts as success.
    if (files.empty()) return true;
    // The entry is named after the last file, the message itself, made safe for a file name.
    const std::string main = FileNameSafe(files.back().name);
    auto fail = [&](const std::string& what) {
        log_.AddLogLine("The message " + main + " could not be kept for a later try: " + what);
        return false;
    };
    if (!DirectoryExists(undelivered_) && !ForceDirectories(undelivered_))
        return fail("cannot create " + undelivered_ + ": " + LastErrorText());

    // The entry is written beside its final name and renamed at once, so a
    // retry never sees half of it.
    const std::string fresh = undelivered_ + kNewEntryPrefix + UniqueName("") + "/";
    if (const FileResult made = MakeFolder(fresh, true); !made.Ok())
        return fail("cannot create " + fresh + ": " + made.error);
    // The first line of the index gives the destination. One "bin=" or "text=" line per file
    // follows, in the order given, and RetryEntry reads them back in that same order.
    std::string index = destination.kind == Destination::Kind::Folder ? "folder=" + destination.folder + "\n"
                                                                       : "server=" + destination.domain + "\n";
    for (const auto& f : files) {
        const std::string name = FileNameSafe(f.name);
        if (const FileResult written = WriteNewFileSynced(fresh + name, f.bytes, 0600); !written.Ok()) {
            RemoveFolderAndFiles(fresh);
            return fail(written.error);
        }
        index += (f.binary ? "bin=" : "text=") + name + "\n";
    }
    const FileResult written = WriteNewFileSynced(fresh + kDestinationFile, index, 0600);
    // The new folder's own names are flushed before the rename publishes the entry. When the index
    // was written but the flush failed, the system's last error is reported.
    if (!written.Ok() || !SyncFolder(fresh)) {
        RemoveFolderAndFiles(fresh);
        return fail(written.Ok() ? LastErrorText() : written.error);
    }
    std::string entry = main;
    bool moved = false;
    // The first attempt uses the plain message name. Later attempts append "." and a unique part.
    for (int attempt = 0; !moved && attempt < kNameAttempts; ++attempt) {
        if (attempt > 0) entry = main + "." + UniqueName("");
        moved = MoveNoReplace(fresh, undelivered_ + entry).Ok();
    }
    if (!moved) {
        RemoveFolderAndFiles(fresh);
        return fail("no free name in " + undelivered_);
    }
    SyncFolder(undelivered_);
    log_.AddLogLine("The message " + main + " waits in " + undelivered_ + entry + " and will be tried again: " + why);
    return true;
}

std::string Outbox::Keep(const std::string& path, const std::string& suffix) {
    // The kept file keeps its own name, with suffix added. For "x.pit" and ".partial", the first
    // target is "x.pit.partial", and a collision gives "x.pit." plus a unique part plus
    // ".partial".
    const std::string name = ExtractFileName(path);
    if (!DirectoryExists(undelivered_) && !ForceDirectories(undelivered_)) {
        log_.AddLogLine("The file " + path + " could not be kept in " + undelivered_ + ": " + LastErrorText());
        return {};
    }
    std::string target = undelivered_ + name + suffix;
    FileResult moved = MoveFileAnywhere(path, target);
    for (int attempt = 0; moved.outcome == FileOutcome::Exists && attempt < kNameAttempts; ++attempt) {
        target = undelivered_ + name + "." + UniqueName("") + suffix;
        moved = MoveFileAnywhere(path, target);
    }
    if (!moved.Ok()) {
        log_.AddLogLine("The file " + path + " could not be kept in " + undelivered_ + ": " + moved.error);
        return {};
    }
    SyncFolder(undelivered_);
    return target;
}

void Outbox::RecoverStrays(const std::string& requestedFolder) {
    // Entries a crash left half-written in the undelivered folder: their
    // message still has its source (the job or the file), so they go.
    for (const auto& name : FolderEntries(undelivered_))
        if (StartsWith(name, kNewEntryPrefix)) RemoveFolderAndFiles(undelivered_ + name + "/");
    // The half-built entries are cleared even when no output folder is set.
    if (requestedFolder.empty()) return;
    const std::string folder = IncludeTrailingSlash(requestedFolder);
    for (const auto& name : FolderEntries(folder)) {
        // Both temporary forms match: the plain "x.___" and the collision form "x.___." followed
        // by a unique part.
        if (!EndsWith(name, ".___") && !Contains(name, ".___.")) continue;
        // Only our own regular files: another user's or a link is not ours to move.
        if (!IsOwnRegularFile(folder + name)) continue;
        const std::string kept = Keep(folder + name, "");
        if (!kept.empty())
            log_.AddLogLine("The file " + folder + name + ", left half-written by the last run, was moved to " + kept);
    }
}

std::vector<std::string> Outbox::Waiting() const {
    std::vector<std::string> waiting;
    // Names starting with a dot, such as entries still being built, are skipped. So is any folder
    // without an index file.
    for (const auto& name : FolderEntries(undelivered_))
        if (!StartsWith(name, ".") && FileExists(undelivered_ + name + "/" + kDestinationFile)) waiting.push_back(name);
    return waiting;
}

// Logs text only when it differs from the last text logged for this entry, so a steady failure
// appears once and a changed reason appears again.
void Outbox::LogOnce(const std::string& entry, const std::string& text) {
    auto it = lastReason_.find(entry);
    if (it != lastReason_.end() && it->second == text) return;
    lastReason_[entry] = text;
    log_.AddLogLine(text);
}

bool Outbox::IntervalPassed(int intervalSeconds) const {
    // A default time point means no pass has run yet, which counts as due. The interval is at
    // least one second, so a value of 0 or below waits 1 s.
    return lastRetry_ == std::chrono::steady_clock::time_point{} ||
           std::chrono::steady_clock::now() - lastRetry_ >= std::chrono::seconds(std::max(1, intervalSeconds));
}

bool Outbox::RetryDue(int intervalSeconds) {
    // Returns false while a pass holds the mutex. The lock is released on return, so the answer
    // can change at once.
    std::unique_lock<std::mutex> lock(retryMutex_, std::try_to_lock);
    return lock.owns_lock() && IntervalPassed(intervalSeconds);
}

void Outbox::RetryWaiting(const std::string& saveFolder, const Finder& findServer, const Sender& sendText, const Sender& sendStream,
                          int intervalSeconds, bool force) {
    std::unique_lock<std::mutex> lock(retryMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // a pass is running
    if (!force && !IntervalPassed(intervalSeconds)) return;
    // Time is stamped at the start of the pass, so the interval is measured from pass start to
    // pass start.
    lastRetry_ = std::chrono::steady_clock::now();
    const std::vector<std::string> waiting = Waiting();
    // Reasons for entries no longer waiting are forgotten, so an entry that comes back is logged
    // afresh.
    for (auto it = lastReason_.begin(); it != lastReason_.end();)
        it = std::find(waiting.begin(), waiting.end(), it->first) == waiting.end() ? lastReason_.erase(it)
                                                                                   : std::next(it);
    for (const auto& entry : waiting) {
        std::string why;
        // After a delivery, the entry folder is removed and the change flushed, so a later pass
        // cannot deliver it again.
        if (RetryEntry(entry, saveFolder, findServer, sendText, sendStream, why)) {
            RemoveFolderAndFiles(undelivered_ + entry + "/");
            SyncFolder(undelivered_);
            lastReason_.erase(entry);
            log_.AddLogLine("The waiting message " + entry + " was delivered: " + why);
        } else {
            LogOnce(entry, "The message " + entry + " still waits in " + undelivered_ + ": " + why);
        }
    }
}

bool Outbox::RetryEntry(const std::string& entry, const std::string& saveFolder, const Finder& findServer, const Sender& sendText,
                        const Sender& sendStream, std::string& why) {
    const std::string dir = undelivered_ + entry + "/";
    std::string index;
    if (!ReadWholeFile(dir + kDestinationFile, index)) {
        why = "its " + std::string(kDestinationFile) + " cannot be read";
        return false;
    }
    Destination destination;
    std::vector<OutboxFile> files;
    // Lines with other keys are ignored. If several destination lines appear, the last one wins.
    for (const auto& line : SplitLines(index)) {
        const std::string key = TextBefore(line, "="), value = TextAfter(line, "=");
        if (key == "folder") {
            destination.kind = Destination::Kind::Folder;
            destination.folder = value;
        } else if (key == "server") {
            destination.kind = Destination::Kind::Server;
            destination.domain = value;
        } else if (key == "text" || key == "bin") {
            OutboxFile f;
            f.name = FileNameSafe(value);
            f.binary = key == "bin";
            // One unreadable file fails the whole entry, and nothing is sent.
            if (!ReadWholeFile(dir + f.name, f.bytes)) {
                why = "its file " + f.name + " cannot be read";
                return false;
            }
            files.push_back(std::move(f));
        }
    }
    if (destination.kind == Destination::Kind::Folder) {
        const std::string folder = destination.folder.empty() ? saveFolder : destination.folder;
        // AlreadyPlaced keeps a message whose files already stand in the folder from being placed
        // a second time.
        const Placement placed = Place(folder, files, IfPresent::AlreadyPlaced);
        why = placed.ok ? "saved to " + IncludeTrailingSlash(folder) : placed.error;
        return placed.ok;
    }
    // With no finder, the host is empty and the entry keeps waiting.
    const ServerAddress server = findServer ? findServer(destination.domain) : ServerAddress{};
    if (server.host.empty()) {
        why = "no server copy for " + destination.domain + " is known";
        return false;
    }
    // Each file that went is taken off the entry at once, so a later try never sends it twice.
    while (!files.empty()) {
        const OutboxFile& f = files.front();
        const std::string answer = (f.binary ? sendStream : sendText)(f.name, f.bytes, server);
        log_.AddLogLine("Transfer to Quorvel for sending :" + answer);
        // Only the exact answer "OK" counts as sent. Any other text becomes the reason.
        if (answer != "OK") {
            why = answer;
            return false;
        }
        files.erase(files.begin());
        // The index is rewritten without the file just sent. The sent file's copy stays in the
        // folder but is no longer read.
        std::string rest = "server=" + destination.domain + "\n";
        for (const auto& g : files) rest += (g.binary ? "bin=" : "text=") + g.name + "\n";
        if (!WriteFileAtomic(dir + kDestinationFile, rest, 0600)) {
            why = "its " + std::string(kDestinationFile) + " cannot be written: " + LastErrorText();
            return false;
        }
    }
    why = "sent to " + server.host + ":" + std::to_string(server.port);
    return true;
}

}  // namespace qv
