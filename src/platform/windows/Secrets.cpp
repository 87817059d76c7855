#include "platform/Secrets.h"

#include <windows.h>

namespace qv {

void WipeSecret(void* data, size_t size) {
    if (data && size > 0) SecureZeroMemory(data, size);
}

}  // namespace qv
