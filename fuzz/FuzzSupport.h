/*
 * Helpers for the fuzz targets: a check that aborts so the fuzzer keeps the input, and a
 * byte-to-string view.
 */
#pragma once
// Small helpers shared by the fuzz targets.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

// Not removed by NDEBUG, unlike assert. The do-while(0) lets it stand as one statement after an
// if.
#define QV_FUZZ_CHECK(cond)                                                    \
    do {                                                                       \
        if (!(cond)) {                                                         \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                      \
        }                                                                      \
    } while (0)

// Copies exactly size bytes, embedded NULs included.
inline std::string AsString(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}
