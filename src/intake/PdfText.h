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

// A PDF job of more pages than this is refused: a referral is a few pages,
// and every page costs time. The "PDF Page Limit" setting.
inline constexpr int kPdfPageLimit = 500;
// Reading one PDF job may take this long; a document that takes longer
// (however it was made) is refused. The "PDF Time Limit" setting, seconds.
inline constexpr int kPdfTimeLimitSeconds = 30;
// The program that reads PDF jobs, installed beside qvptr or in lib/qvptr/.
inline constexpr const char* kPdfReaderName = "qvptr-pdftext";

// True when the bytes are a PDF document ("%PDF-" at the start).
bool LooksLikePdf(std::string_view bytes);

// The text of every page, one page after the other, each line ending in
// CR LF, in the program's 8-bit code page (Windows-1252; characters it lacks
// become '?'). nullopt when the document cannot be read or has more than
// pageLimit pages; why says why. Reads in this process, with no time limit.
std::optional<std::string> PdfToText(const std::string& pdf, std::string* why = nullptr,
                                     int pageLimit = kPdfPageLimit);

// Replaces a spooled PDF job by its text, in this process (the reader
// program's work). A spool file that is no PDF is left alone. False when the
// PDF cannot be read or the text not written.
bool ConvertSpoolPdf(const std::string& spoolPath, int pageLimit, std::string* why = nullptr);

// The same for a job: the reader program does it in a process of its own, so
// that jobs never wait for one another's documents, and is stopped when it
// takes longer than timeLimitSeconds. False (with why) when it failed, was
// stopped, or the reader program is missing.
bool SpoolPdfToText(const std::string& spoolPath, std::string* why = nullptr, int pageLimit = kPdfPageLimit,
                    int timeLimitSeconds = kPdfTimeLimitSeconds);

// The reader program: beside this program, in ../lib/qvptr/, or the build
// folder's; empty when there is none.
std::string PdfReaderPath();

}  // namespace qv
