#include "delivery/Outbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/ActivityLog.h"
#include "delivery/Delivery.h"
#include "delivery/UniqueFd.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

constexpr const char* kDestinationFile = ".destination";
constexpr const char* kNewEntryPrefix = ".new-";
// A run of name collisions this long means something else is wrong; stop.
constexpr int kNameAttempts = 100;

std::string ErrnoText(int err) { return std::strerror(err); }

// The stem and extension of a delivered file's name: the extension starts at
// the first dot after the last '_', so "jo@clinic.org_5E1020.pit.sign.eml"
// keeps its address whole and a companion shares its message's stem.
void SplitName(const std::string& name, std::string& stem, std::string& extension) {
    const size_t under = name.rfind('_');
    const size_t dot = name.find('.', under == std::string::npos ? 0 : under);
    stem = dot == std::string::npos ? name : name.substr(0, dot);
    extension = dot == std::string::npos ? std::string() : name.substr(dot);
}

// "x.pit" is written as "x.___", "x.pit.sign.eml" as "x.pit.sign.___": the
// messaging software ignores both.
std::string TempNameFor(const std::string& name) {
    std::string stem, extension;
    SplitName(name, stem, extension);
    const size_t last = extension.rfind('.');
    return stem + (last == std::string::npos ? extension : extension.substr(0, last)) + ".___";
}

bool WriteAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// Writes bytes to a new file at path (exclusive), flushed to disk; empty or the reason.
std::string WriteExclusive(const std::string& path, const std::string& bytes, mode_t mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) return ErrnoText(errno);
    if (!WriteAll(fd.Get(), bytes) || ::fsync(fd.Get()) != 0) {
        const int err = errno;
        fd.Reset();
        ::unlink(path.c_str());
        return ErrnoText(err);
    }
    if (!fd.Close()) {
        const int err = errno;
        ::unlink(path.c_str());
        return ErrnoText(err);
    }
    return {};
}

bool SyncFolder(const std::string& folder) {
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir && ::fsync(dir.Get()) == 0;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Moves a file, copying it when the target is on another file system.
bool MoveFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    if (errno != EXDEV) return false;
    std::string bytes;
    if (!ReadWholeFile(from, bytes)) return false;
    const std::string error = WriteExclusive(to, bytes, 0600);
    if (!error.empty()) return false;
    return ::unlink(from.c_str()) == 0 || errno == ENOENT;
}

std::vector<std::string> EntriesOf(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void RemoveTree(const std::string& folder) {
    for (const auto& name : EntriesOf(folder)) ::unlink((folder + name).c_str());
    ::rmdir(folder.c_str());
}

}  // namespace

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
    return out;
}

Outbox::Outbox(ActivityLog& log, std::string programFolder)
    : log_(log), undelivered_(IncludeTrailingSlash(programFolder) + kUndeliveredFolderName) {}

Placement Outbox::Place(const std::string& requestedFolder, const std::vector<OutboxFile>& files, IfPresent ifPresent) {
    Placement result;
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
    if (files.empty()) {
        result.ok = true;
        return result;
    }
    if (ifPresent == IfPresent::AlreadyPlaced && Exists(folder + files.back().name)) {
        result.ok = result.alreadyThere = true;
        for (const auto& f : files) result.paths.push_back(folder + f.name);
        return result;
    }

    // Every file reaches the disk under a name the messaging software ignores.
    std::vector<std::string> temps;
    auto dropTemps = [&] {
        for (const auto& t : temps)
            if (!t.empty()) ::unlink(t.c_str());
    };
    for (const auto& f : files) {
        std::string temp = folder + TempNameFor(f.name);
        std::string error = WriteExclusive(temp, f.bytes, 0644);
        // A temporary file of that name belongs to another writer: take another name.
        for (int attempt = 0; error == ErrnoText(EEXIST) && attempt < kNameAttempts; ++attempt) {
            temp = folder + TempNameFor(f.name) + "." + UniqueName("");
            error = WriteExclusive(temp, f.bytes, 0644);
        }
        if (!error.empty()) {
            dropTemps();
            result.error = "Cannot write file \"" + temp + "\". " + error;
            return result;
        }
        temps.push_back(temp);
    }

    // Then all of them move to their final names, or none does.
    std::vector<std::string> stems(files.size()), extensions(files.size());
    for (size_t i = 0; i < files.size(); ++i) SplitName(files[i].name, stems[i], extensions[i]);
    std::string unique;  // the part added to every stem when a name is taken
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::vector<std::string> placed;
        std::vector<bool> ours;
        bool collided = false;
        std::string error;
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string target = folder + stems[i] + unique + extensions[i];
            if (::link(temps[i].c_str(), target.c_str()) == 0) {
                placed.push_back(target);
                ours.push_back(true);
                continue;
            }
            int err = errno;
            if (err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) {
                // A file system without hard links: a rename that looks first.
                if (!Exists(target) && ::rename(temps[i].c_str(), target.c_str()) == 0) {
                    temps[i].clear();
                    placed.push_back(target);
                    ours.push_back(true);
                    continue;
                }
                err = Exists(target) ? EEXIST : errno;
            }
            if (err == EEXIST && ifPresent == IfPresent::AlreadyPlaced) {
                placed.push_back(target);  // the same file from an earlier try
                ours.push_back(false);
                continue;
            }
            if (err == EEXIST) {
                collided = true;
            } else {
                error = "Cannot move \"" + temps[i] + "\" to \"" + target + "\". " + ErrnoText(err);
            }
            break;
        }
        if (!collided && error.empty()) {
            dropTemps();
            if (!SyncFolderShared(folder))
                log_.AddLogLine("The folder " + folder + " could not be flushed: " + LastErrorText());
            if (!unique.empty())
                log_.AddLogLine("A file named " + folder + files.back().name + " already exists; the new message was saved as " +
                                placed.back());
            result.ok = true;
            result.paths = placed;
            return result;
        }
        // Take back what this attempt placed: together or not at all.
        for (size_t i = 0; i < placed.size(); ++i) {
            if (!ours[i]) continue;
            if (temps[i].empty()) {
                // Renamed, not linked: the placed file is the only copy; it goes back.
                temps[i] = folder + TempNameFor(files[i].name) + "." + UniqueName("");
                if (::rename(placed[i].c_str(), temps[i].c_str()) != 0) ::unlink(placed[i].c_str());
            } else {
                ::unlink(placed[i].c_str());
            }
        }
        if (!error.empty()) {
            dropTemps();
            result.error = error;
            return result;
        }
        unique = "." + UniqueName("");
    }
    dropTemps();
    result.error = "No free name for " + folder + files.back().name;
    return result;
}

bool Outbox::SyncFolderShared(const std::string& folder) {
    std::unique_lock<std::mutex> lock(flushMutex_);
    FolderFlush& f = flushes_[folder];
    // Our rename is done: any flush that starts from now on covers it.
    const uint64_t ticket = ++f.requested;
    for (;;) {
        if (f.completed >= ticket) return f.ok;
        if (!f.running) break;
        flushDone_.wait(lock);
    }
    f.running = true;
    const uint64_t covers = f.requested;
    lock.unlock();
    const bool ok = SyncFolder(folder);
    lock.lock();
    f.running = false;
    f.completed = covers;
    f.ok = ok;
    flushDone_.notify_all();
    return ok;
}

bool Outbox::Defer(const Destination& destination, const std::vector<OutboxFile>& files, const std::string& why) {
    if (files.empty()) return true;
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
    if (::mkdir(fresh.c_str(), 0700) != 0) return fail("cannot create " + fresh + ": " + LastErrorText());
    std::string index = destination.kind == Destination::Kind::Folder ? "folder=" + destination.folder + "\n"
                                                                       : "server=" + destination.domain + "\n";
    for (const auto& f : files) {
        const std::string name = FileNameSafe(f.name);
        std::string error = WriteExclusive(fresh + name, f.bytes, 0600);
        if (!error.empty()) {
            RemoveTree(fresh);
            return fail(error);
        }
        index += (f.binary ? "bin=" : "text=") + name + "\n";
    }
    std::string error = WriteExclusive(fresh + kDestinationFile, index, 0600);
    if (!error.empty() || !SyncFolder(fresh)) {
        RemoveTree(fresh);
        return fail(error.empty() ? LastErrorText() : error);
    }
    std::string entry = main;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        // rename() of a folder onto an existing empty folder would succeed: look first.
        if (!Exists(undelivered_ + entry) && ::rename(fresh.c_str(), (undelivered_ + entry).c_str()) == 0) break;
        entry = main + "." + UniqueName("");
    }
    if (Exists(fresh)) {
        RemoveTree(fresh);
        return fail("no free name in " + undelivered_);
    }
    SyncFolder(undelivered_);
    log_.AddLogLine("The message " + main + " waits in " + undelivered_ + entry + " and will be tried again: " + why);
    return true;
}

std::string Outbox::Keep(const std::string& path, const std::string& suffix) {
    const std::string name = ExtractFileName(path);
    if (!DirectoryExists(undelivered_) && !ForceDirectories(undelivered_)) {
        log_.AddLogLine("The file " + path + " could not be kept in " + undelivered_ + ": " + LastErrorText());
        return {};
    }
    std::string target = undelivered_ + name + suffix;
    for (int attempt = 0; Exists(target) && attempt < kNameAttempts; ++attempt)
        target = undelivered_ + name + "." + UniqueName("") + suffix;
    if (!MoveFile(path, target)) {
        log_.AddLogLine("The file " + path + " could not be kept in " + undelivered_ + ": " + LastErrorText());
        return {};
    }
    SyncFolder(undelivered_);
    return target;
}

void Outbox::RecoverStrays(const std::string& requestedFolder) {
    // Entries a crash left half-written in the undelivered folder: their
    // message still has its source (the job or the file), so they go.
    for (const auto& name : EntriesOf(undelivered_))
        if (StartsWith(name, kNewEntryPrefix)) RemoveTree(undelivered_ + name + "/");
    if (requestedFolder.empty()) return;
    const std::string folder = IncludeTrailingSlash(requestedFolder);
    for (const auto& name : EntriesOf(folder)) {
        if (!EndsWith(name, ".___") && !Contains(name, ".___.")) continue;
        struct stat st {};
        // Only our own regular files: another user's or a link is not ours to move.
        if (::lstat((folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
        const std::string kept = Keep(folder + name, "");
        if (!kept.empty())
            log_.AddLogLine("The file " + folder + name + ", left half-written by the last run, was moved to " + kept);
    }
}

std::vector<std::string> Outbox::Waiting() const {
    std::vector<std::string> waiting;
    for (const auto& name : EntriesOf(undelivered_))
        if (!StartsWith(name, ".") && FileExists(undelivered_ + name + "/" + kDestinationFile)) waiting.push_back(name);
    return waiting;
}

void Outbox::LogOnce(const std::string& entry, const std::string& text) {
    auto it = lastReason_.find(entry);
    if (it != lastReason_.end() && it->second == text) return;
    lastReason_[entry] = text;
    log_.AddLogLine(text);
}

void Outbox::RetryWaiting(const std::string& saveFolder, const Finder& findServer, const Sender& sendText, const Sender& sendStream,
                          int intervalSeconds, bool force) {
    std::unique_lock<std::mutex> lock(retryMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;  // a pass is running
    const auto now = std::chrono::steady_clock::now();
    if (!force && lastRetry_ != std::chrono::steady_clock::time_point{} &&
        now - lastRetry_ < std::chrono::seconds(std::max(1, intervalSeconds)))
        return;
    lastRetry_ = now;
    const std::vector<std::string> waiting = Waiting();
    for (auto it = lastReason_.begin(); it != lastReason_.end();)
        it = std::find(waiting.begin(), waiting.end(), it->first) == waiting.end() ? lastReason_.erase(it)
                                                                                   : std::next(it);
    for (const auto& entry : waiting) {
        std::string why;
        if (RetryEntry(entry, saveFolder, findServer, sendText, sendStream, why)) {
            RemoveTree(undelivered_ + entry + "/");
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
            if (!ReadWholeFile(dir + f.name, f.bytes)) {
                why = "its file " + f.name + " cannot be read";
                return false;
            }
            files.push_back(std::move(f));
        }
    }
    if (destination.kind == Destination::Kind::Folder) {
        const std::string folder = destination.folder.empty() ? saveFolder : destination.folder;
        const Placement placed = Place(folder, files, IfPresent::AlreadyPlaced);
        why = placed.ok ? "saved to " + IncludeTrailingSlash(folder) : placed.error;
        return placed.ok;
    }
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
        if (answer != "OK") {
            why = answer;
            return false;
        }
        files.erase(files.begin());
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
