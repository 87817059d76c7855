#pragma once
// Overwriting secrets (PINs) in memory so that the compiler cannot drop the
// writes as dead stores.
#include <cstddef>

namespace qv {

void WipeSecret(void* data, size_t size);

}  // namespace qv
