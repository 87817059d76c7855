#pragma once
// Pieces of the PIT report writer that tests reach directly. TPitFile::BuildPit
// is the entry point the rest of the program uses.
#include <functional>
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
std::vector<std::string> WrappedMessageText(const LineList& lines);

// Receives report lines one at a time, so that a long report can go straight
// into the text it ends up in.
using LineSink = std::function<void(std::string_view)>;

// The wrapped message text, a line at a time.
void EmitWrappedMessageText(const LineList& lines, const LineSink& emit);
// Every line of the record's PIT report, in order, read at now; the
// signature line carries its placeholder.
void EmitPitLines(const TPitFile& pit, TDateTime now, const LineSink& emit);
// The PIT report as delivered: every line ended by CR LF, the signature
// placeholder replaced by the details (no line when they are empty).
std::string PitDocument(const TPitFile& pit, TDateTime now, const std::string& signatureDetails);
// Calls emit for the lines that line stands for once the placeholder in it is
// replaced by the details.
void EmitWithSignature(std::string_view line, const std::string& signatureDetails, const LineSink& emit);

// BuildPit with the time reading given, so that the dated lines can be checked.
void BuildPitAt(TPitFile& pit, TDateTime now);

}  // namespace qv
