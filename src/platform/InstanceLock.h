#pragma once
// One running copy per user session: an exclusive lock on a file in the
// user's runtime folder, held for the life of the process.
#include <string>

namespace qv {

class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // True when this process now holds the lock; false when another copy does
    // or the lock file cannot be made.
    bool Acquire(const std::string& name = "QVPrinterHandlerForm");
    // $XDG_RUNTIME_DIR, else /tmp with the user id in the name.
    static std::string LockPath(const std::string& name);

private:
    int fd_ = -1;
};

}  // namespace qv
