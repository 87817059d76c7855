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
std::string JoinLinesCrLf(const std::vector<std::string>& lines);

}  // namespace qv
