#pragma once
// Pieces of the PIT report writer that tests reach directly. TPitFile::BuildPit
// is the entry point the rest of the program uses.
#include <string>
#include <string_view>
#include <vector>

#include "compose/PitFile.h"
#include "support/DateTime.h"

namespace qv {

// Columns of a wrapped report line, the "301 " prefix included.
constexpr int kPitReportWidth = 64;

// The text followed by n spaces, cut to its first n characters: a left-aligned
// fixed-width column (longer text is cut off).
std::string Pad(int n, std::string_view text);

// Characters a word shows on the report: "~S...~" and "~E...~" marks count
// nothing, any other "~x" pair counts two.
int VisibleLength(std::string_view word);

// Rewrites message lines in place into report lines of "301 " and text,
// wrapped at kPitReportWidth; the first line is put between the heading marks
// "~SUNDFG01~" and "~EUNDFG99~" unless it already carries them.
void WrapMessageText(std::vector<std::string>& lines);
std::vector<std::string> WrappedMessageText(const std::vector<std::string>& lines);

// BuildPit with the time reading given, so that the dated lines can be checked.
void BuildPitAt(TPitFile& pit, TDateTime now);

}  // namespace qv
