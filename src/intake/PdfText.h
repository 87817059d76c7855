#pragma once
// Applications on Linux print PDF, and a raw queue hands it to us unchanged.
// The health-message header is fixed-width text ("Label :" in 16 columns), so
// a PDF job is turned back into text that keeps every character in its
// column: words are placed by their position on the page, not by the spaces
// a text extractor guesses.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// True when the bytes are a PDF document ("%PDF-" at the start).
bool LooksLikePdf(std::string_view bytes);

// The text of every page, one page after the other, each line ending in
// CR LF, in the program's 8-bit code page (Windows-1252; characters it lacks
// become '?'). nullopt when the document cannot be read; why says why.
std::optional<std::string> PdfToText(const std::string& pdf, std::string* why = nullptr);

// Replaces a spooled PDF job by its text. A spool file that is no PDF is
// left alone. False when the PDF cannot be read or the text not written.
bool SpoolPdfToText(const std::string& spoolPath, std::string* why = nullptr);

}  // namespace qv
