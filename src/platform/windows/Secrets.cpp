#include "platform/Secrets.h"

// Without the rarely used parts, whose macros (ReplaceText and the like) clash with our names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace qv {

void WipeSecret(void* data, size_t size) {
    if (data && size > 0) SecureZeroMemory(data, size);
}

}  // namespace qv
