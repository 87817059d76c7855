#pragma once
// The few POSIX calls the unit tests use for their fixtures, under the names
// the Windows C run-time gives them (forced into the tests built for Windows).
#ifdef _WIN32
#include <direct.h>
#include <io.h>

#include <cstdlib>

inline char* mkdtemp(char* pattern) {
    if (!_mktemp(pattern)) return nullptr;
    return _mkdir(pattern) == 0 ? pattern : nullptr;
}
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif
