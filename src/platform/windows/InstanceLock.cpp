#include "platform/InstanceLock.h"

#include "platform/windows/WinText.h"

namespace qv {

InstanceLock::~InstanceLock() {
    if (!mutex_) return;
    ReleaseMutex(static_cast<HANDLE>(mutex_));
    CloseHandle(static_cast<HANDLE>(mutex_));
}

std::string InstanceLock::LockPath(const std::string& name) {
    // A name without a "Global\" prefix lives in the session's own
    // namespace: one copy per user session.
    return name;
}

bool InstanceLock::Acquire(const std::string& name) {
    if (mutex_) return true;
    SetLastError(ERROR_SUCCESS);
    HANDLE mutex = CreateMutexW(nullptr, TRUE, win32::Widen(LockPath(name)).c_str());
    // Any error, "already exists" in particular, means another copy runs.
    if (!mutex || GetLastError() != ERROR_SUCCESS) {
        if (mutex) CloseHandle(mutex);
        return false;
    }
    mutex_ = mutex;
    return true;
}

}  // namespace qv
