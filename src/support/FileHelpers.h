#pragma once
// File-name helpers that need no file system: unique name stems, file times,
// folder and name parts, wildcard patterns. The helpers that touch files are
// in platform/Files.h.
#include <cstdint>
#include <string>

#include "support/DateTime.h"

namespace qv {

// File time (100 ns units since 1601-01-01 UTC) to a local date-time.
TDateTime FileTimeToLocal(int64_t fileTime);
// A Unix time (seconds and nanoseconds since 1970-01-01 UTC) as a file time.
int64_t FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);

// Hexadecimal form of the local time yyyymmddhhnnsszzz, the name counter, Suffix.
std::string UniqueName(const std::string& suffix);
// The process-wide name counter (starts at 222; every job sets it to 1020).
void SetNameCounter(int value);

// Adds a trailing '/' when missing (an empty path stays empty); on Windows a
// path ending in a backslash has one, and a path written with backslashes
// only gets a backslash.
std::string IncludeTrailingSlash(const std::string& path);
// The file name without its folder part.
std::string ExtractFileName(const std::string& path);

// Whether name matches a folder listing's pattern: '*' any run of characters,
// '?' one character, "[...]" one of a set ("a-z" a range, a leading '!' or
// '^' the complement), a backslash takes the next character as it is.
// Other characters match themselves, case-sensitively unless ignoreCase
// (ASCII letters only).
bool MatchesWildcard(const std::string& pattern, const std::string& name, bool ignoreCase = false);

}  // namespace qv
