/*
 * Returns freed heap memory to the system through glibc's malloc_trim; otherwise does nothing.
 */
#include "platform/MemoryRelease.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qv {

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace qv
