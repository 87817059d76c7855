/*
 * Allows one process per user and name by holding an exclusive, non-blocking flock on a lock file.
 * The lock lasts as long as fd_ stays open and is released when the destructor closes it.
 */
#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace qv {

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) close(fd_);
}

std::string InstanceLock::LockPath(const std::string& name) {
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (run && *run) return std::string(run) + "/" + name + ".lock";
    // Without a runtime folder, the user id in the file name keeps different users apart in the
    // shared /tmp.
    return "/tmp/" + name + "-" + std::to_string(getuid()) + ".lock";
}

bool InstanceLock::Acquire(const std::string& name) {
    // Repeated calls while the lock is held succeed without reopening the file.
    if (fd_ >= 0) return true;
    int fd = open(LockPath(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // LOCK_NB makes this fail at once when another process holds the lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

}  // namespace qv
