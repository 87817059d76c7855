/*
 * Byte-wise string utilities that cut text at delimiters, count, strip and replace substrings,
 * trim and fold ASCII case, and split and rejoin lines. SplitLines, ForEachLine,
 * LineList::TakeLines and the two NormalizeLineEnds overloads all use the same line rule: CR, LF
 * or CR LF ends a line. The rvalue overload of NormalizeLineEnds checks whether its text already
 * ends every line with CR LF and, if not, hands the work to the view overload, which rebuilds the
 * text through ForEachLine.
 */
#include "support/TextHelpers.h"

#include <cctype>

namespace qv {

// Returns all of s when the delimiter is absent, whereas TextAfter returns an empty string. An
// empty delimiter matches at 0, so the result is then empty.
std::string TextBefore(std::string_view s, std::string_view delim) {
    size_t p = s.find(delim);
    return std::string(p == std::string_view::npos ? s : s.substr(0, p));
}

std::string TextAfter(std::string_view s, std::string_view delim) {
    size_t p = s.find(delim);
    if (p == std::string_view::npos) return {};
    return std::string(s.substr(p + delim.size()));
}

std::string TextBetween(std::string_view s, std::string_view startDelim, std::string_view endDelim) {
    // On views: the rest of a long job is not copied to find one short value in it.
    const size_t p = s.find(startDelim);
    // If the end delimiter is missing, find yields npos and the substr takes the rest of the text.
    if (p == std::string_view::npos) return {};
    const std::string_view rest = s.substr(p + startDelim.size());
    return std::string(rest.substr(0, rest.find(endDelim)));
}

// Matches do not overlap: "aa" occurs once in "aaa". An empty pattern counts 0 rather than looping
// forever.
int CountOf(std::string_view s, std::string_view sub) {
    if (sub.empty()) return 0;
    int count = 0;
    size_t pos = 0;
    while ((pos = s.find(sub, pos)) != std::string_view::npos) {
        ++count;
        pos += sub.size();
    }
    return count;
}

std::string StripChars(std::string_view s, std::string_view charSet) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (charSet.find(c) == std::string_view::npos) out += c;
    return out;
}

std::string ReplaceText(std::string_view s, std::string_view find, std::string_view repl) {
    if (s.empty() || find.empty()) return std::string(s);
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        // compare caps the length at the end of s, so a partial match in the tail compares
        // unequal.
        if (s.compare(i, find.size(), find) == 0 && i + find.size() <= s.size()) {
            out += repl;
            i += find.size();
        } else {
            out += s[i++];
        }
    }
    return out;
}

// Fields are 1-based and the text before the first delimiter is field 1. For example,
// PieceOf("a|b|c", '|', 2) finds the first '|' and returns "b". A field past the last delimiter
// returns an empty string.
std::string PieceOf(std::string_view s, char delim, int n) {
    if (s.empty() || n < 1 || delim == '\0') return {};
    if (n == 1) return TextBefore(s, std::string_view(&delim, 1));
    int seen = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != delim) continue;
        if (++seen == n - 1) {
            size_t end = s.find(delim, i + 1);
            // Without a following delimiter, the field runs to the end of s.
            return std::string(s.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1));
        }
    }
    return {};
}

// The unsigned cast keeps bytes of 0x80 and above, Windows-1252 letters for instance, from
// counting as blanks.
std::string Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return std::string(s.substr(b, e - b));
}

// Only A to Z change; 8-bit letters stay as they are.
std::string LowerCase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string UpperCase(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool Contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

// substr clamps to the size of s, so a prefix longer than s compares unequal rather than throwing.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool EndsWith(std::string_view s, std::string_view suffix) {
    // The size check comes first because a shorter s would make the subtraction wrap and substr
    // throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> SplitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            // The string is cleared after the move because a moved-from string has no guaranteed
            // contents. Empty lines between two line ends are kept, so "a\r\n\r\nb" gives "a", "",
            // "b".
            lines.push_back(std::move(cur));
            cur.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) lines.push_back(std::move(cur));
    return lines;
}

std::string NormalizeLineEnds(std::string&& text) {
    // Every CR must start a CR LF and every LF end one; then only a last line
    // without its line end differs.
    for (size_t at = text.find_first_of("\r\n"); at != std::string::npos; at = text.find_first_of("\r\n", at + 2)) {
        // Since a found CR LF skips two bytes, any LF found here is a lone one. That case, or a CR
        // not followed by LF, needs rebuilding.
        if (text[at] == '\n' || at + 1 == text.size() || text[at + 1] != '\n')
            return NormalizeLineEnds(std::string_view(text));
    }
    // After the loop every line end is CR LF, so only a missing final line end is left: "a\r\nb"
    // becomes "a\r\nb\r\n".
    if (!text.empty() && !(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)) text += "\r\n";
    return std::move(text);
}

std::string NormalizeLineEnds(std::string_view text) {
    size_t lines = 0;
    // The first pass only counts lines to size the buffer; the second builds the text.
    ForEachLine(text, [&](std::string_view) { ++lines; });
    std::string out;
    out.reserve(text.size() + lines);  // CR LF may replace a lone CR or LF
    ForEachLine(text, [&](std::string_view line) {
        out.append(line);
        out += "\r\n";
    });
    return out;
}

std::string JoinLinesCrLf(const std::vector<std::string>& lines) {
    // The exact size is computed first so the appends do not reallocate.
    size_t n = 0;
    for (const auto& l : lines) n += l.size() + 2;
    std::string out;
    out.reserve(n);
    for (const auto& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

}  // namespace qv
