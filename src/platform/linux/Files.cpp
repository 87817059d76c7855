/*
 * Provides Linux file primitives: folder listing with attributes and times, whole or size-capped
 * reads, atomic and exclusive writes, a move that does not overwrite, and the FileHandle wrapper
 * over a descriptor. stat results are mapped onto attribute flags, so a name with a leading dot
 * counts as hidden and a file with no write bit counts as read-only. Functions that return a bool
 * or an empty string on failure mostly leave errno for LastErrorText, while WriteNewFile returns
 * an "ERROR: " text instead.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/FileHelpers.h"

namespace qv {
namespace {

// Converts through FileTimeFromUnix and keeps the nanoseconds.
int64_t ToFileTime(const struct timespec& ts) { return FileTimeFromUnix(ts.tv_sec, ts.tv_nsec); }

int AttributesOf(const std::string& name, const struct stat& st) {
    int a = 0;
    if (S_ISDIR(st.st_mode)) a |= kAttrDirectory;
    else a |= kAttrArchive;
    if (!name.empty() && name[0] == '.') a |= kAttrHidden;
    // Read-only only when nobody (owner, group or others) may write; mode 0444 is read-only and
    // 0644 is not.
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) a |= kAttrReadOnly;
    return a;
}

FileFacts FactsFrom(const struct stat& st) {
    FileFacts f;
    f.regular = S_ISREG(st.st_mode);
    f.directory = S_ISDIR(st.st_mode);
    f.link = S_ISLNK(st.st_mode);
    f.ownedByUser = st.st_uid == ::geteuid();
    // Private means no group or other bits at all, so 0600 and 0700 pass and 0640 does not.
    f.privateToUser = (st.st_mode & 077) == 0;
    f.readableByOwner = (st.st_mode & S_IRUSR) != 0;
    f.device = static_cast<uint64_t>(st.st_dev);
    f.fileId = static_cast<uint64_t>(st.st_ino);
    f.size = static_cast<uint64_t>(st.st_size);
    // Nanoseconds since the Unix epoch; for example, 2 s and 5 ns give 2000000005.
    f.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return f;
}

bool WriteAllAndSync(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as a failure, so the loop cannot spin forever.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return fsync(fd) == 0;
}

}  // namespace

std::vector<FoundEntry> FindEntries(const std::string& mask) {
    std::string folder = ".", pattern = mask;
    size_t slash = mask.rfind('/');
    if (slash != std::string::npos) {
        folder = slash == 0 ? "/" : mask.substr(0, slash);
        pattern = mask.substr(slash + 1);
    }
    std::vector<FoundEntry> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (!MatchesWildcard(pattern, name)) continue;
            struct stat st {};
            if (lstat((folder + "/" + name).c_str(), &st) != 0) continue;
            // Links are described by the facts of their target.
            if (S_ISLNK(st.st_mode)) stat((folder + "/" + name).c_str(), &st);
            FoundEntry entry;
            entry.name = name;
            // Linux has no separate short names, so the full name fills that field.
            entry.shortName = name;
            entry.attributes = AttributesOf(name, st);
            entry.writeTime = ToFileTime(st.st_mtim);
            // st_ctim is the time of the last status change; Linux stat reports no creation time,
            // so this value fills that field.
            entry.creationTime = ToFileTime(st.st_ctim);
            entry.accessTime = ToFileTime(st.st_atim);
            entry.size = static_cast<uint64_t>(st.st_size);
            found.push_back(std::move(entry));
        }
        closedir(dir);
    }
    return found;
}

// lstat keeps facts.link visible. On false, facts is left unchanged.
bool FactsOf(const std::string& path, FileFacts& facts) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    facts = FactsFrom(st);
    return true;
}

bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
    entries.clear();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    const std::string prefix = IncludeTrailingSlash(folder);
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry entry{name, {}};
        // An entry that vanishes or cannot be examined between readdir and lstat is left out, and
        // the listing still succeeds.
        if (FactsOf(prefix + name, entry.facts)) entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return true;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    // Follows links; anything but a folder counts, including devices and pipes.
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    // Errors are ignored and the final check decides, so a folder that already exists gives true.
    std::filesystem::create_directories(path, ec);
    return DirectoryExists(path);
}

// access tests the execute bit for the real user id, so a searchable folder also gives true.
bool IsExecutableFile(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

bool ReadWholeFile(const std::string& path, std::string& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Sized once: growing by doubling would hold a long job twice on the way.
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // On a read error, out keeps what was read so far, but the result is false.
        if (n < 0) { ok = false; break; }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

std::string ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out) {
    out.clear();
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    // O_NOFOLLOW makes the open fail with ELOOP on a symbolic link, which gets its own message.
    if (fd < 0) return errno == ELOOP ? std::string("it is a symbolic link") : LastErrorText();
    // The FileHandle owns the descriptor from here on, and ReadRegular reads it under the maxBytes
    // limit.
    return FileHandle::Adopt(fd).ReadRegular(maxBytes, out);
}

std::string RealPath(const std::string& path) {
    if (path.empty()) return {};
    // realpath with a null buffer allocates the result, which is freed below. A path that does not
    // exist gives an empty string.
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string result(resolved);
    free(resolved);
    return result;
}

bool WriteFileAtomic(const std::string& path, const std::string& content, int mode) {
    // The temporary file sits beside the target, so the rename stays on one file system and
    // replaces the target atomically. The pid and the unique part keep concurrent writers apart.
    std::string tmp = path + ".tmp" + std::to_string(getpid()) + "_" + UniqueName("");
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return false;
    bool ok = WriteAllAndSync(fd, content);
    int saved = errno;
    // close runs even after a failed write, and a failing close also fails the call.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    // Prefers the latest errno, from close or rename, and falls back to the one the write left.
    saved = errno ? errno : saved;
    unlink(tmp.c_str());
    // unlink may change errno, so the saved value is restored for LastErrorText.
    errno = saved;
    return false;
}

std::string WriteNewFile(const std::string& path, const std::string& content) {
    // O_EXCL makes an existing file fail with EEXIST instead of being replaced.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return "ERROR: " + LastErrorText();
    bool ok = WriteAllAndSync(fd, content);
    std::string err = ok ? "" : LastErrorText();
    if (close(fd) != 0 && ok) {
        ok = false;
        err = LastErrorText();
    }
    if (!ok) {
        // No partial file is left under the name.
        unlink(path.c_str());
        return "ERROR: " + err;
    }
    return {};
}

bool RenameReplacing(const std::string& from, const std::string& to) {
    // Unlike MoveIntoPlace, this replaces an existing target, atomically.
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Moves from to finalPath without replacing anything and returns the path actually used. If the
// name is taken, a unique name beside it is used; an empty return with errorText set means
// failure.
std::string MoveIntoPlace(const std::string& from, const std::string& finalPath, std::string& errorText) {
    errorText.clear();
    // link() refuses to replace an existing name, which rename() would do silently.
    if (link(from.c_str(), finalPath.c_str()) == 0) {
        unlink(from.c_str());
        return finalPath;
    }
    // Any failure other than EEXIST tries the checked rename where links are unsupported. It then
    // gives up unless the target turns out to exist, in which case a unique name is tried.
    if (errno != EEXIST) {
        // File systems without hard links: fall back to a rename that checks first.
        if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
            if (!FileExists(finalPath) && rename(from.c_str(), finalPath.c_str()) == 0) return finalPath;
        }
        if (errno != EEXIST && !FileExists(finalPath)) {
            errorText = LastErrorText();
            return {};
        }
    }
    // The final name is taken: keep the new message beside it under a unique name.
    std::string folder, name = finalPath;
    size_t slash = finalPath.rfind('/');
    if (slash != std::string::npos) {
        folder = finalPath.substr(0, slash + 1);
        name = finalPath.substr(slash + 1);
    }
    // The extension starts at the first dot after the last '_', so that a
    // name like "jo@clinic.org_5E1020.pit.sign.eml" keeps its address whole.
    size_t under = name.rfind('_');
    size_t dot = name.find('.', under == std::string::npos ? 0 : under);
    // So that name becomes the stem, a dot and a unique part, followed by ".pit.sign.eml". Without
    // any '_' the first dot starts the extension, and without a dot the extension is empty.
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    // Up to 100 tries; only another clash (EEXIST) tries again, and any other error ends the loop.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string alt = folder + stem + "." + UniqueName("") + ext;
        if (link(from.c_str(), alt.c_str()) == 0) {
            unlink(from.c_str());
            return alt;
        }
        if (errno != EEXIST) break;
    }
    errorText = LastErrorText();
    return {};
}

std::string LastErrorText() { return std::strerror(errno); }

FileHandle FileHandle::CreateNew(const std::string& path, bool privateToUser, FileOutcome* outcome) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, privateToUser ? 0600 : 0644);
    // Exists is reported apart from other failures; without an outcome pointer, only IsOpen tells
    // the result.
    if (outcome) *outcome = fd >= 0 ? FileOutcome::Ok : errno == EEXIST ? FileOutcome::Exists : FileOutcome::Failed;
    return FileHandle(fd);
}

FileHandle FileHandle::CreateOrReplace(const std::string& path) {
    // Truncates an existing file, so unlike CreateNew it does overwrite.
    return FileHandle(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

FileHandle FileHandle::ForReading(const std::string& path) { return FileHandle(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

FileHandle FileHandle::RegularForReading(const std::string& path) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
    FileFacts facts;
    // Anything that is not a regular file, such as a FIFO or a device, is closed here, so the
    // handle comes back closed.
    if (file.IsOpen() && (!file.Facts(facts) || !facts.regular)) file.Close();
    return file;
}

FileHandle FileHandle::Adopt(intptr_t handle) { return FileHandle(handle); }

long FileHandle::Read(char* buffer, size_t size) {
    for (;;) {
        const ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
        if (n < 0 && errno == EINTR) continue;
        // Returns the number of bytes read, 0 at end of file, or -1 with errno set.
        return static_cast<long>(n);
    }
}

bool FileHandle::WriteAll(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(static_cast<int>(handle_), data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so EIO gives the caller an error to report.
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool FileHandle::Sync() { return ::fsync(static_cast<int>(handle_)) == 0; }

bool FileHandle::Facts(FileFacts& facts) const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return false;
    facts = FactsFrom(st);
    return true;
}

// With LOCK_NB this returns false at once while another open file holds the lock, instead of
// waiting.
bool FileHandle::TryLockExclusive() { return ::flock(static_cast<int>(handle_), LOCK_EX | LOCK_NB) == 0; }

bool FileHandle::Close() {
    if (handle_ == kClosed) return true;
    const int fd = static_cast<int>(handle_);
    // The handle is marked closed before close runs, so a failed close is never retried on a
    // descriptor number that may already be reused.
    handle_ = kClosed;
    return ::close(fd) == 0;
}

// Linux takes names as they are given.
std::string SystemFileName(const std::string& name) { return name; }

}  // namespace qv
