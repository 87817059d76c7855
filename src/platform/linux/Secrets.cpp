/*
 * Overwrites a buffer of secret bytes with zeros, skipping null or empty buffers.
 */
#include "platform/Secrets.h"

#include <string.h>

namespace qv {

void WipeSecret(void* data, size_t size) {
    if (data && size > 0) explicit_bzero(data, size);
}

}  // namespace qv
