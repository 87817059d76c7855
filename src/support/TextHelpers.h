#pragma once
// Small text helpers used to take printed text, header lines, settings and
// network messages apart. Byte strings, exact (case-sensitive) comparisons;
// none of them throws for any text.
#include <string>
#include <string_view>
#include <vector>

namespace qv {

std::string TextBefore(std::string_view s, std::string_view delim);
std::string TextAfter(std::string_view s, std::string_view delim);
std::string TextBetween(std::string_view s, std::string_view startDelim, std::string_view endDelim);
int CountOf(std::string_view s, std::string_view sub);
std::string StripChars(std::string_view s, std::string_view charSet);
std::string ReplaceText(std::string_view s, std::string_view find, std::string_view repl);
std::string PieceOf(std::string_view s, char delim, int n);

// Removes leading and trailing blanks and control characters (<= ' ').
std::string Trim(std::string_view s);
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
bool Contains(std::string_view s, std::string_view sub);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);

// Splits text into lines at CR, LF or CR LF. A final line end adds no empty line.
std::vector<std::string> SplitLines(std::string_view text);
// Joins lines with CR LF after each one.
// JoinLinesCrLf(SplitLines(text)) without the list of lines: a big job's
// text is held once more, not once per line.
std::string NormalizeLineEnds(std::string_view text);
// The same, taking text over: already in that form (the usual print job), it
// is returned as it is, not copied.
std::string NormalizeLineEnds(std::string&& text);
// Calls f(line) for each line of text as SplitLines would split it.
template <class F>
void ForEachLine(std::string_view text, F&& f) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n') continue;
        f(text.substr(start, i - start));
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < text.size()) f(text.substr(start));
}
std::string JoinLinesCrLf(const std::vector<std::string>& lines);

}  // namespace qv
