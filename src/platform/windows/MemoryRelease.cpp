#include "platform/MemoryRelease.h"

#include <malloc.h>
#include <windows.h>

namespace qv {

void ReleaseFreeMemory() {
    // The C run-time gives free heap blocks back, then the working set is
    // trimmed; pages the program touches again are simply faulted back in.
    _heapmin();
    SetProcessWorkingSetSize(GetCurrentProcess(), static_cast<SIZE_T>(-1), static_cast<SIZE_T>(-1));
}

void LimitAllocatorArenas() {
    // Nothing to limit: the Windows heap keeps no arena per thread.
}

}  // namespace qv
