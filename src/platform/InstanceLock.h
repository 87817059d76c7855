#pragma once
// One running copy per user session, held for the life of the process: an
// exclusive lock on a file in the user's runtime folder on Linux, the named
// mutex "QVPrinterHandlerForm" on Windows.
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
    // $XDG_RUNTIME_DIR, else /tmp with the user id in the name; on Windows
    // the mutex name itself.
    static std::string LockPath(const std::string& name);

private:
#ifdef _WIN32
    void* mutex_ = nullptr;  // the mutex handle
#else
    int fd_ = -1;
#endif
};

}  // namespace qv
