/*
 * Provides file operations for callers that must not overwrite anything: new files are created
 * exclusively, moves refuse an existing target, and each result is a FileResult that tells Ok,
 * Exists and Failed apart. The result carries the error text and whether a move crossed file
 * systems. Writers can sync each file, or leave that to one SyncFolderAndFiles call for a whole
 * batch. Moves step down from an atomic no-replace rename to link and unlink, and last to a rename
 * after a check; MoveFileAnywhere adds a copy between file systems.
 */
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "support/FileHelpers.h"

namespace qv {
namespace {

// EXDEV marks a move across devices, which MoveFileAnywhere answers with a copy.
FileResult Failure(int err) { return {FileOutcome::Failed, std::strerror(err), err == EXDEV}; }

bool WriteAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, so EIO is set to give callers an error to
            // report.
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

FileResult WriteNewFile(const std::string& path, const std::string& bytes, int mode, bool sync) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errno == EEXIST ? FileResult{FileOutcome::Exists, std::strerror(EEXIST)} : Failure(errno);
    int err = 0;
    // The first failing errno is kept, and close still runs so the descriptor is not leaked.
    if (!WriteAll(fd, bytes) || (sync && ::fsync(fd) != 0)) err = errno;
    // The last write-back error may surface only at close.
    if (::close(fd) != 0 && err == 0) err = errno;
    // A failed write would leave a partial file that blocks the next exclusive create, so the file
    // is removed.
    if (err != 0) {
        ::unlink(path.c_str());
        return Failure(err);
    }
    return {FileOutcome::Ok, {}};
}

}  // namespace

FileResult WriteNewFileSynced(const std::string& path, const std::string& bytes, int mode) {
    return WriteNewFile(path, bytes, mode, true);
}

// Skips fsync; a later SyncFolderAndFiles on the same folder makes the file durable.
FileResult WriteNewFileToSync(const std::string& path, const std::string& bytes, int mode) {
    return WriteNewFile(path, bytes, mode, false);
}

bool SyncFolderAndFiles(const std::string& folder) {
    // One flush of the file system takes every file written and every name
    // given before it to disk: many files cost the wait for one flush
    // instead of two each.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::syncfs(fd) == 0;
    // errno is saved across close, so a failed syncfs reports its own error.
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

FileResult MoveNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {FileOutcome::Ok, {}};
    if (errno == EEXIST) return {FileOutcome::Exists, std::strerror(EEXIST)};
    // EINVAL or ENOSYS means the file system or kernel lacks RENAME_NOREPLACE. Any other error is
    // final.
    if (errno != EINVAL && errno != ENOSYS) return Failure(errno);
    // A file system without that rename: a second name, which link() never
    // gives over an existing one, then the first name goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {FileOutcome::Ok, {}};
    }
    if (errno == EEXIST) return {FileOutcome::Exists, std::strerror(EEXIST)};
    if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return Failure(errno);
    // Nor links: a rename that looks first (a race is possible only here).
    if (PathExists(to)) return {FileOutcome::Exists, std::strerror(EEXIST)};
    if (::rename(from.c_str(), to.c_str()) == 0) return {FileOutcome::Ok, {}};
    return Failure(errno);
}

FileResult MoveFileAnywhere(const std::string& from, const std::string& to) {
    FileResult moved = MoveNoReplace(from, to);
    // Only a cross-device failure goes on to the copy; success, Exists and any other error return
    // unchanged.
    if (!moved.crossesFileSystems) return moved;
    std::string bytes;
    if (!ReadWholeFile(from, bytes)) return Failure(errno);
    // The copy gets mode 0600 whatever the source mode was. It is synced before the source is
    // removed, so at least one whole copy survives a crash.
    FileResult copied = WriteNewFileSynced(to, bytes, 0600);
    if (!copied.Ok()) return copied;
    ::unlink(from.c_str());
    return copied;
}

bool SyncFolder(const std::string& folder) {
    // An empty folder name means the working folder.
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    // lstat counts a dangling symbolic link as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

bool IsOwnRegularFile(const std::string& path) {
    struct stat st {};
    // Links are not followed, so a link to one of the user's own files fails this test.
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

// A file that is already missing counts as removed.
bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0 || errno == ENOENT; }

FileResult MakeFolder(const std::string& path, bool privateToUser) {
    if (::mkdir(path.c_str(), privateToUser ? 0700 : 0755) == 0) return {FileOutcome::Ok, {}};
    return errno == EEXIST ? FileResult{FileOutcome::Exists, std::strerror(EEXIST)} : Failure(errno);
}

void RemoveFolderAndFiles(const std::string& folder) {
    const std::string dir = IncludeTrailingSlash(folder);
    // Only plain entries can be unlinked; if a subfolder remains, rmdir fails and that failure is
    // ignored.
    for (const auto& name : FolderEntries(dir)) ::unlink((dir + name).c_str());
    ::rmdir(dir.c_str());
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    // Sorted, so callers get the same order whatever order readdir returns.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qv
