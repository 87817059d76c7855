/*
 * Turns a PDF job into fixed-column text. Under one process-wide lock, poppler loads the document,
 * and each page's words are converted to the 8-bit code page, grouped into lines by their tops and
 * padded to the column their horizontal position gives. PdfToText does this in memory, and
 * ConvertSpoolPdf applies it to a spool file in place. SpoolPdfToText instead runs the reader
 * program found by PdfReaderPath under a time limit. A spool file without the PDF signature passes
 * through both spool paths unchanged, as success.
 */
#include "intake/PdfText.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/Files.h"
#include "platform/Paths.h"
#include "platform/RunProgram.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// Two words whose tops differ by less than this share a line, as a share of
// the glyph height; a line below them starts a new one.
constexpr double kSameLineShare = 0.5;

// poppler keeps global state; in one process documents are read one at a
// time. Jobs read theirs in processes of their own (SpoolPdfToText), so this
// never makes one job wait for another's document.
std::mutex& PopplerMutex() {
    static std::mutex m;
    return m;
}

// Poppler reports problems on stderr; a job's failure is logged by us instead.
void QuietPoppler(const std::string&, void*) {}

// Code points below 0x80 and from 0xA0 to 0xFF keep their value as the byte; the rest are looked
// up in the table, and any not found become '?'.
char ToWindows1252(unsigned cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    static constexpr struct {
        unsigned cp;
        unsigned char byte;
    } kHigh[] = {{0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86},
                 {0x2021, 0x87}, {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C},
                 {0x017D, 0x8E}, {0x2018, 0x91}, {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95},
                 {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98}, {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B},
                 {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
    for (const auto& h : kHigh)
        if (h.cp == cp) return static_cast<char>(h.byte);
    return '?';
}

// A high surrogate followed by another unit consumes both and gives one '?', and any other
// surrogate unit is also '?', so a character outside the basic plane costs one output byte.
std::string ToCodePage(const poppler::ustring& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) ++i;  // outside the code page either way
        out += (cp >= 0xD800 && cp <= 0xDFFF) ? '?' : ToWindows1252(cp);
    }
    return out;
}

struct Word {
    double x, y, width, height;
    std::string text;
};

// Takes a copy so sorting leaves the caller's data alone. For an even count it returns the upper
// middle value, so {1, 2, 3, 4} gives 3; empty gives 0, which each caller checks for.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One page as lines of text, every word at the column its position gives.
std::string PageText(const poppler::page& page) {
    std::vector<Word> words;
    for (const poppler::text_box& box : page.text_list()) {
        const poppler::rectf r = box.bbox();
        std::string text = ToCodePage(box.text());
        if (text.empty()) continue;
        words.push_back({r.x(), r.y(), r.width(), r.height(), std::move(text)});
    }
    if (words.empty()) return {};

    std::vector<double> charWidths, heights;
    double left = words.front().x;
    for (const Word& w : words) {
        // Width per byte of the converted text, never empty here: a word 30 wide with 5 bytes
        // gives 6. Words of zero width add no sample.
        if (w.width > 0) charWidths.push_back(w.width / static_cast<double>(w.text.size()));
        heights.push_back(w.height);
        left = std::min(left, w.x);
    }
    const double charWidth = Median(charWidths);
    // With a median height of 10, a word joins a line whose first top lies less than 5 away; the
    // floor of 0.5 keeps the threshold positive when every height is zero.
    const double sameLine = std::max(Median(heights) * kSameLineShare, 0.5);

    std::stable_sort(words.begin(), words.end(), [](const Word& a, const Word& b) { return a.y < b.y; });
    std::vector<std::vector<const Word*>> lines;
    std::vector<double> tops;
    for (const Word& w : words) {
        // Each word is compared with the top of the line's first word, not with the previous word,
        // so a slow drift in tops cannot chain several rows into one line.
        if (lines.empty() || w.y - tops.back() >= sameLine) {
            lines.emplace_back();
            tops.push_back(w.y);
        }
        lines.back().push_back(&w);
    }
    // The usual distance between lines tells how many blank lines a wider gap held.
    std::vector<double> gaps;
    for (size_t i = 1; i < tops.size(); ++i) gaps.push_back(tops[i] - tops[i - 1]);
    const double pitch = Median(gaps);

    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0 && pitch > 0) {
            // With a pitch of 12, a gap of 36 rounds to 3 and so adds 2 empty lines; a gap under
            // 1.5 pitches adds none.
            const long blanks = std::lround((tops[i] - tops[i - 1]) / pitch) - 1;
            for (long b = 0; b < blanks; ++b) out += "\r\n";
        }
        auto& line = lines[i];
        std::stable_sort(line.begin(), line.end(), [](const Word* a, const Word* b) { return a->x < b->x; });
        std::string text;
        for (const Word* w : line) {
            size_t column = text.size();
            if (charWidth > 0) {
                // Columns count from the leftmost word on the page: with left 72 and a char width
                // of 6, a word at x 168 goes to column 16. A word whose column falls inside text
                // already placed is appended right after it.
                const long c = std::lround((w->x - left) / charWidth);
                if (c > 0) column = std::max(column, static_cast<size_t>(c));
            }
            // Words the page places over each other still stay apart.
            if (column == text.size() && !text.empty() && charWidth <= 0) ++column;
            text.append(column - text.size(), ' ');
            text += w->text;
        }
        out += text;
        out += "\r\n";
    }
    return out;
}

}  // namespace

bool LooksLikePdf(std::string_view bytes) { return bytes.substr(0, 5) == "%PDF-"; }

std::optional<std::string> PdfToText(const std::string& pdf, std::string* why, int pageLimit) {
    // The lock also covers setting poppler's error handler and reading every page, not only the
    // loading.
    std::lock_guard<std::mutex> lock(PopplerMutex());
    poppler::set_debug_error_function(QuietPoppler, nullptr);
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(pdf.data(), static_cast<int>(std::min<size_t>(pdf.size(), INT32_MAX))));
    if (!doc) {
        if (why) *why = "the PDF document is damaged or not a PDF document";
        return std::nullopt;
    }
    if (doc->is_locked()) {
        if (why) *why = "the PDF document is protected by a password";
        return std::nullopt;
    }
    const int pages = doc->pages();
    if (pages <= 0) {
        if (why) *why = "the PDF document has no pages";
        return std::nullopt;
    }
    // The page count is checked before any page is read, so an oversized document costs only its
    // loading.
    if (pages > pageLimit) {
        if (why)
            *why = "the PDF document has " + std::to_string(pages) + " pages, more than the " +
                   std::to_string(pageLimit) + " read (PDF Page Limit)";
        return std::nullopt;
    }
    std::string text;
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (page) text += PageText(*page);
    }
    return text;
}

// Whether the spool file opens as a PDF document does.
bool SpoolIsPdf(const std::string& spoolPath) {
    // A file that cannot be opened, fails to read, or is shorter than five bytes counts as no PDF.
    char head[5] = {};
    size_t got = 0;
    if (FileHandle spool = FileHandle::ForReading(spoolPath); spool.IsOpen()) {
        const long n = spool.Read(head, sizeof head);
        got = n > 0 ? static_cast<size_t>(n) : 0;
    }
    return LooksLikePdf(std::string_view(head, got));
}

bool ConvertSpoolPdf(const std::string& spoolPath, int pageLimit, std::string* why) {
    // A non-PDF spool file is success with nothing done.
    if (!SpoolIsPdf(spoolPath)) return true;
    std::string pdf;
    if (!ReadWholeFile(spoolPath, pdf)) {
        if (why) *why = "the spool file could not be read: " + LastErrorText();
        return false;
    }
    std::optional<std::string> text = PdfToText(pdf, why, pageLimit);
    if (!text) return false;
    if (!WriteFileAtomic(spoolPath, *text, 0600)) {
        if (why) *why = "the spool file could not be written: " + LastErrorText();
        return false;
    }
    return true;
}

std::string PdfReaderPath() {
    // Candidates are tried in order and the first executable one wins; the build-folder path, when
    // compiled in, comes last.
    std::vector<std::string> candidates{ExecutableFolder() + kPdfReaderName,
                                        ExecutableFolder() + "../lib/qvptr/" + kPdfReaderName};
#ifdef QVPTR_BUILD_PDF_READER
    candidates.push_back(QVPTR_BUILD_PDF_READER);
#endif
    for (const std::string& c : candidates)
        if (IsExecutableFile(c)) return c;
    return {};
}

bool SpoolPdfToText(const std::string& spoolPath, std::string* why, int pageLimit, int timeLimitSeconds) {
    if (!SpoolIsPdf(spoolPath)) return true;
    const std::string reader = PdfReaderPath();
    if (reader.empty()) {
        if (why) *why = std::string("the PDF reader ") + kPdfReaderName + " is missing (beside the program or in lib/qvptr/)";
        return false;
    }
    // The reader gets the spool path and the page limit as arguments. The limit is passed in
    // milliseconds and is at least one second, so 0 or a negative limit still allows 1000 ms.
    const ProgramRun run = RunProgram(reader, {reader, spoolPath, std::to_string(pageLimit)},
                                      std::max(timeLimitSeconds, 1) * 1000);
    if (run.timedOut) {
        if (why)
            *why = "reading the PDF document took longer than " + std::to_string(timeLimitSeconds) +
                   " s (PDF Time Limit)";
        return false;
    }
    if (run.started && run.exitStatus == 0) return true;
    // A positive exit status with output makes the reader's trimmed output the reason; any other
    // failure gets the start error, the run error or the bare exit status.
    if (why) {
        if (!run.started)
            *why = "the PDF reader could not be started: " + run.error;
        else if (run.exitStatus > 0 && !run.output.empty())
            *why = Trim(run.output);
        else
            *why = "the PDF reader failed: " + (run.error.empty() ? "exit status " + std::to_string(run.exitStatus)
                                                                  : run.error);
    }
    return false;
}

}  // namespace qv
