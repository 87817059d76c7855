/*
 * Name and path helpers that touch no file system: file-time conversions, unique file-name stems
 * from the clock and a process-wide counter, trailing separators and file names, and wildcard
 * matching. MatchesWildcard walks pattern and name together and goes back to its last '*' when a
 * step fails; for "[" it hands the set to MatchSet, which says whether the character is in the set
 * and where the pattern goes on.
 */
#include "support/FileHelpers.h"

#include <atomic>
#include <string_view>
#include <cstdio>

namespace qv {
namespace {

// Shared by every thread calling UniqueName; fetch_add gives each call its own value.
std::atomic<int> gNameCounter{222};

// Lower-cases ASCII letters only, and only when ignoreCase is set.
char Fold(char c, bool ignoreCase) {
    return ignoreCase && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The set at pattern[p] ('[' already passed): whether c is in it, and where
// the pattern goes on after it. False when the set never closes, in which
// case the '[' is an ordinary character.
bool MatchSet(const std::string& pattern, size_t p, char c, bool ignoreCase, bool& in, size_t& next) {
    // A leading '!' or '^' inverts the set; the test result is flipped at the end.
    bool negate = false;
    if (p < pattern.size() && (pattern[p] == '!' || pattern[p] == '^')) {
        negate = true;
        ++p;
    }
    bool found = false;
    bool first = true;
    const char fc = Fold(c, ignoreCase);
    // The first character of the set may be ']' and then counts as a member, so "[]a]" holds ']'
    // and 'a'.
    while (p < pattern.size() && (first || pattern[p] != ']')) {
        first = false;
        char lo = pattern[p];
        if (lo == '\\' && p + 1 < pattern.size()) lo = pattern[++p];
        ++p;
        char hi = lo;
        // A '-' is a range only when a character other than ']' follows it, so in "[a-]" the '-'
        // is a member.
        if (p + 1 < pattern.size() && pattern[p] == '-' && pattern[p + 1] != ']') {
            hi = pattern[p + 1];
            if (hi == '\\' && p + 2 < pattern.size()) hi = pattern[++p + 1];
            p += 2;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        // Ranges compare as unsigned bytes, so characters above 127 sort after ASCII.
        if (static_cast<unsigned char>(lo) <= u && u <= static_cast<unsigned char>(hi)) found = true;
        if (ignoreCase) {
            const unsigned char uf = static_cast<unsigned char>(fc);
            const unsigned char flo = static_cast<unsigned char>(Fold(lo, true));
            const unsigned char fhi = static_cast<unsigned char>(Fold(hi, true));
            if (lo == hi && flo == uf) found = true;
            // A letter range matches either case of its letters.
            if (lo != hi && flo <= uf && uf <= fhi) found = true;
        }
    }
    // The pattern ran out before ']': the caller treats the '[' as an ordinary character.
    if (p >= pattern.size()) return false;
    next = p + 1;
    in = found != negate;
    return true;
}

}  // namespace

TDateTime FileTimeToLocal(int64_t fileTime) {
    // Uses the UTC bias in force now, not the one at that file time; at UTC+10 the bias −600 adds
    // 600 / 1440 of a day.
    return static_cast<double>(fileTime) / 864000000000.0 - 109205.0 - CurrentUtcBiasMinutes() / 1440.0;
}

// Example: seconds 0 and nanoseconds 0 give 11644473600 × 10000000 = 116444736000000000.
int64_t FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
    // 11644473600 s lie between 1601 and 1970.
    return (seconds + 11644473600LL) * 10000000LL + nanoseconds / 100;
}

std::string UniqueName(const std::string& suffix) {
    // The 17 digits fit in an unsigned long long and are printed in hexadecimal; the counter value
    // then follows in decimal, which stops two calls in the same millisecond from giving the same
    // name.
    std::string digits = FormatDateTime("yyyymmddhhnnsszzz", NowLocal());
    unsigned long long value = std::stoull(digits);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llX", value);
    return std::string(hex) + std::to_string(gNameCounter.fetch_add(1)) + suffix;
}

void SetNameCounter(int value) { gNameCounter.store(value); }

#ifdef _WIN32
// Windows takes either separator; a path written with its own "\\" keeps that kind.
constexpr const char* kSeparators = "/\\";
#else
constexpr const char* kSeparators = "/";
#endif

std::string IncludeTrailingSlash(const std::string& path) {
    // A path already ending in a separator, or an empty one, is returned unchanged.
    if (path.empty() || std::string_view(kSeparators).find(path.back()) != std::string_view::npos) return path;
#ifdef _WIN32
    // On Windows, only a path with no '/' anywhere gets a backslash.
    if (path.find('/') == std::string::npos) return path + "\\";
#endif
    return path + "/";
}

std::string ExtractFileName(const std::string& path) {
    // With no separator the whole path is the file name; a path ending in a separator gives an
    // empty name.
    size_t p = path.find_last_of(kSeparators);
    return p == std::string::npos ? path : path.substr(p + 1);
}

bool MatchesWildcard(const std::string& pattern, const std::string& name, bool ignoreCase) {
    // Greedy matching with one point to come back to: the last '*' seen.
    size_t p = 0, n = 0;
    size_t starP = std::string::npos, starN = 0;
    while (n < name.size()) {
        bool advanced = false;
        if (p < pattern.size()) {
            const char pc = pattern[p];
            if (pc == '*') {
                // Records where to resume: the pattern just after the '*', and the name position
                // that '*' has so far absorbed.
                starP = ++p;
                starN = n;
                continue;
            }
            if (pc == '?') {
                ++p;
                ++n;
                advanced = true;
            } else if (pc == '[') {
                bool in = false;
                size_t next = 0;
                // When the set does not contain the character, nothing advances and the code falls
                // back to the last '*'.
                if (MatchSet(pattern, p + 1, name[n], ignoreCase, in, next)) {
                    if (in) {
                        p = next;
                        ++n;
                        advanced = true;
                    }
                } else if (name[n] == '[') {
                    ++p;
                    ++n;
                    advanced = true;
                }
            } else {
                char literal = pc;
                size_t width = 1;
                if (pc == '\\' && p + 1 < pattern.size()) {
                    literal = pattern[p + 1];
                    width = 2;
                }
                if (Fold(literal, ignoreCase) == Fold(name[n], ignoreCase)) {
                    p += width;
                    ++n;
                    advanced = true;
                }
            }
        }
        if (advanced) continue;
        if (starP == std::string::npos) return false;
        p = starP;
        // Lets the last '*' absorb one more character and tries again; for "*.txt" against
        // "a.txt", the '*' absorbs "a" and the rest matches.
        n = ++starN;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace qv
