/*
 * Tests the renderer that turns an RTF document's layout into a PDF. Byte-level checks on the
 * cross-reference table, the font mapping and the drawn lines always run. The PdfToolsTest cases
 * pipe the output through the poppler command-line tools pdftotext and pdfinfo, and are skipped
 * when pdftotext is not installed. Pdf parses, lays out and renders in one step, and
 * CrossReferenceIsExact checks the file's structure before any tool reads it.
 */
#include "compose/LetterPdf.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "admin/LetterheadLibrary.h"
#include "compose/Rtf.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The document title defaults to Letter.
std::string Pdf(const std::string& rtf, const std::string& title = "Letter") {
    return RenderLetterPdf(RtfDocument(rtf).Layout(), title);
}

// Every offset of the cross-reference table points at its object, and
// startxref at the table: what a strict reader checks first.
::testing::AssertionResult CrossReferenceIsExact(const std::string& pdf) {
    if (!StartsWith(pdf, "%PDF-1.4\n")) return ::testing::AssertionFailure() << "no header";
    // rfind finds the last startxref, the one a reader uses. The keyword and its newline take ten
    // characters, so the offset number starts at sx + 10, and stoul stops at the newline after the
    // digits.
    const size_t sx = pdf.rfind("startxref\n");
    if (sx == std::string::npos || pdf.substr(pdf.size() - 6) != "%%EOF\n")
        return ::testing::AssertionFailure() << "no trailer";
    const size_t xref = std::stoul(pdf.substr(sx + 10));
    if (pdf.compare(xref, 5, "xref\n") != 0) return ::testing::AssertionFailure() << "startxref is off";
    std::smatch m;
    const std::string table = pdf.substr(xref);
    if (!std::regex_search(table, m, std::regex("^xref\n0 (\\d+)\n")))
        return ::testing::AssertionFailure() << "bad xref header";
    const int count = std::stoi(m[1]);
    // Each cross-reference entry is 20 bytes wide, and entry 0 is the free entry, so the check
    // starts at object 1. For example, with the 9-byte header "xref", newline, "0 5", newline,
    // object 1's offset is read at position 29 of the table.
    size_t pos = m[0].length() + 20;  // past the free entry
    for (int n = 1; n < count; ++n, pos += 20) {
        const size_t off = std::stoul(table.substr(pos, 10));
        // The stored offset must land exactly on the object number followed by " 0 obj" and a
        // newline.
        const std::string expected = std::to_string(n) + " 0 obj\n";
        if (pdf.compare(off, expected.size(), expected) != 0)
            return ::testing::AssertionFailure() << "object " << n << " is not at " << off;
    }
    return ::testing::AssertionSuccess();
}

class PdfToolsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // If pdftotext is missing, SetUp returns before mkdtemp, so dir_ stays empty and TearDown
        // skips the removal.
        if (access("/usr/bin/pdftotext", X_OK) != 0) GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
        char tmpl[] = "/tmp/qvpdf.XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    std::string Run(const std::string& tool, const std::string& pdf, const std::string& args = "") {
        const std::string file = dir_ + "/x.pdf";
        std::ofstream(file, std::ios::binary) << pdf;
        // pdftotext writes to a file unless given "-" as the output name, so its text is sent to
        // standard output; pdfinfo prints there anyway.
        const std::string toStdout = tool == "pdftotext" ? " -" : "";
        // Standard error is merged in so a failing tool's message appears in the assertion text.
        FILE* p = popen((tool + " " + args + " " + file + toStdout + " 2>&1").c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        // pclose returns the command's exit status; a nonzero status fails the test, but the
        // output is still returned.
        EXPECT_EQ(pclose(p), 0) << tool << ": " << out;
        return out;
    }
    std::string Text(const std::string& pdf) { return Run("pdftotext", pdf, "-enc UTF-8"); }
    int Pages(const std::string& pdf) {
        const std::string file = dir_ + "/p.pdf";
        std::ofstream(file, std::ios::binary) << pdf;
        FILE* p = popen(("pdfinfo " + file + " 2>&1").c_str(), "r");
        char line[512];
        // Stays -1 if pdfinfo prints no Pages: line.
        int pages = -1;
        while (fgets(line, sizeof line, p))
            if (StartsWith(line, "Pages:")) pages = std::atoi(line + 6);
        pclose(p);
        return pages;
    }
    std::string dir_;
};

TEST(LetterPdf, CrossReferenceAndFonts) {
    // Each RTF font is mapped by family and style to a standard PDF base font. The trailing space
    // in the expected name stops Helvetica from matching Helvetica-Bold. A font number with no
    // font table falls back to Helvetica, and an empty document gets no font at all.
    const struct {
        const char* rtf;
        const char* font;
    } cases[] = {
        {"{\\rtf1{\\fonttbl{\\f0\\fswiss Arial;}}\\f0 plain}", "/BaseFont /Helvetica "},
        {"{\\rtf1{\\fonttbl{\\f0\\fswiss Verdana;}}\\f0\\b bold}", "/BaseFont /Helvetica-Bold "},
        {"{\\rtf1{\\fonttbl{\\f0\\froman Times New Roman;}}\\f0\\b\\i x}", "/BaseFont /Times-BoldItalic "},
        {"{\\rtf1{\\fonttbl{\\f0\\fmodern Courier New;}}\\f0 x}", "/BaseFont /Courier "},
        {"{\\rtf1{\\fonttbl{\\f0\\fswiss Microsoft Sans Serif;}}\\f0 x}", "/BaseFont /Helvetica "},
        {"{\\rtf1\\f7 no font table}", "/BaseFont /Helvetica "},
        {"{\\rtf1}", ""},
    };
    for (const auto& c : cases) {
        const std::string pdf = Pdf(c.rtf);
        EXPECT_TRUE(CrossReferenceIsExact(pdf)) << c.rtf;
        EXPECT_TRUE(Contains(pdf, c.font)) << c.rtf;
        // A document with text has exactly one font entry; the empty document has none.
        EXPECT_EQ(CountOf(pdf, "/BaseFont"), *c.font ? 1 : 0) << c.rtf;
    }
}

TEST(LetterPdf, RulesAndUnderlinesAreDrawnOnlyWhereAsked) {
    // " l S" is a line-to followed by a stroke. Plain text draws none, while an underline or a
    // bottom paragraph border draws one.
    EXPECT_FALSE(Contains(Pdf("{\\rtf1 plain\\par}"), " l S"));
    EXPECT_TRUE(Contains(Pdf("{\\rtf1 \\ul under\\par}"), " l S"));
    EXPECT_TRUE(Contains(Pdf("{\\rtf1\\pard\\brdrb\\brdrs\\brdrw10\\brsp20 \\par}"), " l S"));
}

TEST_F(PdfToolsTest, FilledDefaultLetterReadsBack) {
    RtfDocument doc(DefaultLetterheadText());
    // Searches again after each replacement, because a replacement shifts the positions of any
    // later occurrences.
    auto put = [&](const std::string& placeholder, const std::string& value) {
        while (auto at = doc.FindVisible(placeholder)) doc.ReplaceVisible(*at, placeholder.size(), value);
    };
    // \xfc is u-umlaut in the template's code page 1252, and pdftotext is asked for UTF-8, so it
    // must read back as the bytes C3 BC. The parentheses test escaping in PDF strings.
    put("<<Patient Demographics:Surname>>", "M\xfcller (Jnr)");
    // The backslash and braces must come out as text, not be taken as RTF control words or PDF
    // string escapes.
    put("<<Addressee:Surname>>", "Smith \\ {Jones}");
    const std::string pdf = RenderLetterPdf(doc.Layout(), "M\xfcller (Jnr) for Smith");
    EXPECT_TRUE(CrossReferenceIsExact(pdf));
    const std::string text = Text(pdf);
    EXPECT_TRUE(Contains(text, "M\xc3\xbcller (Jnr),")) << text;
    // Addressee:Title was never filled, so its placeholder remains visible just before the
    // surname.
    EXPECT_TRUE(Contains(text, "Dear <<Addressee:Title>>Smith \\ {Jones},")) << text;
    EXPECT_TRUE(Contains(text, "Quorvel V1.5")) << text;
    // The title goes into the PDF's document information, where pdfinfo must also show the umlaut;
    // the spaces after "Title:" are pdfinfo's fixed label column.
    EXPECT_TRUE(Contains(Run("pdfinfo", pdf), "Title:           M\xc3\xbcller (Jnr) for Smith"));
    EXPECT_EQ(Pages(pdf), 1);
}

TEST_F(PdfToolsTest, LongLettersFlowOntoMorePagesWithoutLosingText) {
    // 150 paragraphs, a 400-character word and a forced page break; the test expects at least four
    // pages.
    std::string rtf = "{\\rtf1\\fs20 ";
    for (int i = 1; i <= 150; ++i) rtf += "Paragraph " + std::to_string(i) + " of a long letter.\\par ";
    // A 400-character word cannot fit on one line. Its distinct first and last letters show that
    // both ends survive being cut.
    std::string word(400, 'x');
    word[0] = 'A';
    word[399] = 'Z';
    rtf += word + "\\par ";
    rtf += "Before the break\\page After the break}";
    const std::string pdf = Pdf(rtf);
    const int pages = Pages(pdf);
    EXPECT_GE(pages, 4);
    const std::string text = Text(pdf);
    EXPECT_TRUE(Contains(text, "Paragraph 1 of a long letter."));
    EXPECT_TRUE(Contains(text, "Paragraph 150 of a long letter."));
    // Spaces, newlines and form feeds are stripped so the word reads back whole even though it
    // spans several lines.
    EXPECT_TRUE(Contains(StripChars(text, " \n\f"), word)) << "a word wider than the page is cut, not dropped";
    // The page break puts the last line on a page of its own.
    const size_t lastPage = text.rfind('\f', text.size() - 2);
    ASSERT_NE(lastPage, std::string::npos);
    EXPECT_EQ(Trim(text.substr(lastPage + 1)), "After the break");
}

// Sizes no letter should have still give a readable page with the text on it.
TEST_F(PdfToolsTest, AbsurdSizesStillPrintTheText) {
    // Zero, negative and huge paper sizes, margins, indents, tab stops, spacing, font sizes and
    // border widths. Each must still give a valid PDF whose text contains Marker.
    const char* cases[] = {
        "{\\rtf1\\paperw0\\paperh-5 Marker\\par}",
        "{\\rtf1\\paperw2000000000\\paperh2000000000 Marker\\par}",
        "{\\rtf1\\margl99999999\\margr99999999\\margt-5 Marker\\par}",
        "{\\rtf1\\pard\\li-99999\\ri99999\\fi99999 Marker\\par}",
        "{\\rtf1\\pard\\tx999999\\tab\\tab Marker\\tab\\par}",
        "{\\rtf1\\pard\\sb99999999\\sa99999999 one\\par Marker\\par}",
        "{\\rtf1\\fs3276 W Marker\\par}",
        "{\\rtf1\\fs1 Marker\\par}",
        "{\\rtf1\\brdrb\\brdrw99999\\brsp99999 x\\par Marker}",
    };
    for (const char* rtf : cases) {
        const std::string pdf = Pdf(rtf);
        EXPECT_TRUE(CrossReferenceIsExact(pdf)) << rtf;
        // Text may be split across lines or pages, so whitespace and form feeds are removed before
        // searching.
        EXPECT_TRUE(Contains(StripChars(Text(pdf), " \n\f"), "Marker")) << rtf;
    }
}

TEST_F(PdfToolsTest, AlignmentAndIndents) {
    // Letter paper is 12240 by 15840 twips with one-inch margins. At 20 twips a point, the left
    // margin is 72 points and the 2880-twip indent adds 144, giving 216. The text area runs from
    // 72 to 540 points, so centred text starts near the middle and right-aligned text starts past
    // 480.
    const std::string pdf =
        Pdf("{\\rtf1\\paperw12240\\paperh15840\\margl1440\\margr1440 \\pard\\ql Lefty\\par\\pard\\qc Middle\\par"
            "\\pard\\qr Righty\\par\\pard\\li2880 Indented\\par}");
    // -bbox prints every word with its bounding box, in points, as HTML.
    const std::string boxes = Run("pdftotext", pdf, "-bbox");
    auto xMin = [&](const std::string& word) {
        std::smatch m;
        const std::regex re("xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"([0-9.]+)\"[^>]*>" + word + "<");
        EXPECT_TRUE(std::regex_search(boxes, m, re)) << word;
        // -1 makes a missing word also fail the range checks that follow; the EXPECT above has
        // already reported it.
        return m.empty() ? -1.0 : std::stod(m[1]);
    };
    EXPECT_NEAR(xMin("Lefty"), 72.0, 1.0);
    EXPECT_NEAR(xMin("Indented"), 216.0, 1.0);
    const double middle = xMin("Middle");
    EXPECT_GT(middle, 250.0);
    EXPECT_LT(middle, 300.0);
    EXPECT_GT(xMin("Righty"), 480.0);
}

}  // namespace
}  // namespace qv
