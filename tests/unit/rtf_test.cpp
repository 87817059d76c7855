/*
 * Checks the RTF tokenizer, text escaping, visible-text extraction, case-insensitive search,
 * in-place replacement, serialization and layout parsing with table-driven cases. Describe and
 * Runs turn tokens and formatted runs into one compact string each, so every case is a single
 * expected string. IsWellFormed tokenizes serialized output again to check the group structure a
 * reader needs. Replacement tests go find, replace, serialize, then parse the written RTF again,
 * so they check what a fresh reader sees and not only the in-memory document.
 */
#include "compose/Rtf.h"

#include <gtest/gtest.h>

#include <string>

namespace qv {
namespace {

// Tokens as text: kind letter and the token's bytes, separated by "|".
std::string Describe(std::string_view src) {
    // Each token becomes one letter, picked by the integer value of its kind, followed by its
    // bytes sliced from src by begin and length. The letters must stay in RtfTokenKind's
    // declaration order, so a new kind needs a letter at its position. Example: "{\b0 x}" gives
    // "{{|W\b0 |Tx|}}", which shows that the space ending a control word belongs to the word
    // token.
    std::string out;
    for (const RtfToken& t : TokenizeRtf(src)) {
        static const char kKinds[] = "{}WSHTNB";
        if (!out.empty()) out += "|";
        out += kKinds[static_cast<int>(t.kind)];
        out += src.substr(t.begin, t.length);
    }
    return out;
}

// What a reader needs: one group from the first byte to the last, every
// brace matched, \binN followed by exactly N bytes.
::testing::AssertionResult IsWellFormed(const std::string& rtf) {
    if (rtf.compare(0, 5, "{\\rtf") != 0) return ::testing::AssertionFailure() << "no {\\rtf at the start";
    int depth = 0;
    const std::vector<RtfToken> tokens = TokenizeRtf(rtf);
    for (size_t i = 0; i < tokens.size(); ++i) {
        const RtfToken& t = tokens[i];
        if (t.kind == RtfTokenKind::GroupOpen) ++depth;
        if (t.kind == RtfTokenKind::GroupClose && --depth < 0) return ::testing::AssertionFailure() << "stray }";
        // Once the outer group closes, only Newline tokens may follow. So "{\rtf1 a}\r\n" passes,
        // while "{\rtf1 a} b" and a first group that closes early both fail.
        if (depth == 0 && i + 1 < tokens.size() && tokens[i + 1].kind != RtfTokenKind::Newline)
            return ::testing::AssertionFailure() << "text after the document's group";
        // begin + 1 skips the backslash. A name length of 3 keeps out longer words that merely
        // start with "bin", and a zero or negative parameter needs no payload.
        if (t.kind == RtfTokenKind::Word && rtf.compare(t.begin + 1, 3, "bin") == 0 && t.nameLength == 3 &&
            t.param > 0) {
            // The payload must be the very next token and hold exactly param bytes. "\bin9 ab"
            // gives a two-byte BinData and is reported as running past the end.
            const bool whole = i + 1 < tokens.size() && tokens[i + 1].kind == RtfTokenKind::BinData &&
                               tokens[i + 1].length == static_cast<size_t>(t.param);
            if (!whole) return ::testing::AssertionFailure() << "\\bin" << t.param << " runs past the end";
        }
    }
    if (depth != 0) return ::testing::AssertionFailure() << depth << " groups left open";
    return ::testing::AssertionSuccess();
}

TEST(RtfTokenizer, SplitsEveryKindOfToken) {
    // A '-' with no digit after it is text ("\b-x"), while a sign followed by digits is part of
    // the parameter ("\li-568"). A CRLF after a word is its own Newline token, not the word's
    // delimiter. Binary data swallows the braces it covers: "\bin3 a}c}" keeps "a}c" as data, and
    // only the last brace closes. A \bin longer than the input yields what is left.
    const struct {
        const char* in;
        const char* tokens;
    } cases[] = {
        {"{\\b0 x}", "{{|W\\b0 |Tx|}}"},
        {"\\b-x", "W\\b|T-x"},
        {"\\li-568 a", "W\\li-568 |Ta"},
        {"\\'e9\\'E9", "H\\'e9|H\\'E9"},
        {"\\\\\\{\\}\\~\\*", "S\\\\|S\\{|S\\}|S\\~|S\\*"},
        {"\\par\r\nx", "W\\par|N\r\n|Tx"},
        {"\\bin3 a}c}", "W\\bin3 |Ba}c|}}"},
        {"\\bin9 ab", "W\\bin9 |Bab"},
        {"\\'4x", "T4x"},  // a broken escape is dropped, the text after it stays
        {"ab\\", "Tab"},   // so is a lone backslash at the end
        {"\\'", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Describe(c.in), c.tokens) << c.in;
}

TEST(RtfTokenizer, ParametersAreReadAndClamped) {
    auto param = [](const char* in) { return TokenizeRtf(in).at(0).param; };
    EXPECT_EQ(param("\\u-3913?"), -3913);
    EXPECT_EQ(param("\\fs24"), 24);
    EXPECT_EQ(param("\\fs99999999999999999999 "), INT32_MAX);
    EXPECT_EQ(param("\\fs-99999999999999999999 "), INT32_MIN);
    EXPECT_FALSE(TokenizeRtf("\\par").at(0).hasParam);
}

// Braces and backslash get a backslash. Bytes from 0x80 up become \'hh in lower-case hex. Each
// line ending (CRLF counted once, or a lone CR or LF) becomes "\par ", and a tab becomes "\tab ".
// Other control bytes such as 0x07 are dropped, while the space after them stays.
TEST(RtfEscape, ValuesBecomeRtfText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain", "plain"},
        {"a{b}c\\d", "a\\{b\\}c\\\\d"},
        {"M\xfcller \x80", "M\\'fcller \\'80"},
        {"one\r\ntwo\rthree\nfour", "one\\par two\\par three\\par four"},
        {"a\tb", "a\\tab b"},
        {"bell\x07 nul", "bell nul"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeRtfText(c.in), c.out) << c.in;
}

TEST(RtfVisibleText, LeavesOutWhatReadersDoNotShow) {
    const struct {
        const char* in;
        const char* visible;
    } cases[] = {
        {"{\\rtf1{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0;}{\\stylesheet{\\s0 Normal;}}Hi}", "Hi"},
        {"{\\rtf1{\\info{\\title T}{\\author A}}{\\*\\generator G;}A{\\*\\unknown x}B}", "AB"},
        {"{\\rtf1 a{\\pict\\pngblip 89504e47}b{\\object{\\objdata 0102}}c}", "abc"},
        {"{\\rtf1 one\\par two\\tab three\\line four}", "one\ntwo\tthree\nfour"},
        {"{\\rtf1 \\'e9\\u8364?x}", "\xe9\x80x"},
        {"{\\rtf1\\uc2 \\u233\\'65\\'65x}", "\xe9x"},
        {"{\\rtf1\\uc0 \\u-4064 x}", "?x"},
        {"{\\rtf1 a\\~b\\_c\\-d\\{\\}\\\\}",
         "a\xa0"
         "b-cd{}\\"},
        {"{\\rtf1 {\\field{\\*\\fldinst HYPERLINK x}{\\fldrslt shown}}}", "shown"},
        {"{\\rtf1 a\\bin2 <<b}", "ab"},
    };
    for (const auto& c : cases) EXPECT_EQ(RtfDocument(c.in).VisibleText(), c.visible) << c.in;
}

TEST(RtfFind, IgnoresLetterCaseAndFormattingCodes) {
    // Offsets count visible bytes. The two \tab words give two tab characters, so the first "<<"
    // is at 2. That placeholder spans 30 bytes (2 to 31), then " and " follows, so "<<MESSAGE"
    // starts at 37. Searching from 38 starts inside it and finds nothing.
    RtfDocument doc("{\\rtf1\\tab\\tab <<\\b0 Patient Demographics:phone\\b >> and <<MESSAGE:Title>>}");
    EXPECT_EQ(doc.FindVisible("<<patient demographics:phone>>"), 2u);
    EXPECT_EQ(doc.FindVisible("<<message:title>>"), 37u);
    EXPECT_EQ(doc.FindVisible("<<message:title>>", 38), std::nullopt);
    EXPECT_EQ(doc.FindVisible("<<doctor:name>>"), std::nullopt);
    EXPECT_EQ(doc.FindVisible(""), std::nullopt);
}

// The runs of the document's text with their bold and italic state, as "text[b][i]|...".
std::string Runs(const RtfDocument& doc) {
    // Paragraph boundaries leave no mark, and underline or font changes are not shown. Only bold,
    // italic and the '|' after each run tell runs apart.
    std::string out;
    for (const RtfParagraph& p : doc.Layout().paragraphs)
        for (const RtfRun& r : p.runs)
            out += r.text + (r.format.bold ? "[b]" : "") + (r.format.italic ? "[i]" : "") + "|";
    return out;
}

void ReplaceFirst(RtfDocument& doc, const std::string& what, const std::string& value) {
    auto at = doc.FindVisible(what);
    ASSERT_TRUE(at) << what;
    doc.ReplaceVisible(*at, what.size(), value);
}

TEST(RtfReplace, ValueTakesTheFormattingOfTheStartAndTheRestKeepsItsOwn) {
    // The value takes the format in force at the placeholder's first byte, and format changes
    // inside the replaced range still apply after it. In "<<Na\b me>> after" the value is plain
    // and " after" stays bold. In the first case the bold "<<" makes "Smith" bold, joining ", x"
    // in one run. Written straight after "\b", "0 apples" would read as \b0, and "3000" after
    // "\fs24" would change the size.
    const struct {
        const char* in;
        const char* find;
        const char* value;
        const char* runs;
    } cases[] = {
        // The default letterhead's form: bold brackets around a plain name.
        {"{\\rtf1\\b <<\\b0 Name\\b >>, x\\b0  plain}", "<<Name>>", "Smith", "Smith, x[b]| plain|"},
        // A placeholder that starts plain and ends bold leaves the text after it bold.
        {"{\\rtf1 <<Na\\b me>> after}", "<<Name>>", "V", "V| after[b]|"},
        // Split across groups: the groups stay, only their text goes.
        {"{\\rtf1 x<<Na{\\i me}>>y}", "<<Name>>", "V", "xVy|"},
        {"{\\rtf1 {\\i x<<Na}{\\b me>>y}}", "<<Name>>", "V", "xV[i]|y[b]|"},
        // A control word that ended without a space must not swallow the value.
        {"{\\rtf1\\b<<X>>}", "<<X>>", "0 apples", "0 apples[b]|"},
        {"{\\rtf1\\fs24<<X>>}", "<<X>>", "3000", "3000|"},
        // The fall-back of a Unicode character inside the range goes with it.
        {"{\\rtf1\\uc1 <<\\u233?>>z}", "<<\xe9>>", "Q", "Qz|"},
        // An empty value leaves nothing behind.
        {"{\\rtf1 a<<X>>b}", "<<X>>", "", "ab|"},
    };
    for (const auto& c : cases) {
        RtfDocument doc(c.in);
        ReplaceFirst(doc, c.find, c.value);
        // As a reader sees it: from the RTF written.
        EXPECT_EQ(Runs(RtfDocument(doc.Serialize())), c.runs) << c.in;
        EXPECT_TRUE(IsWellFormed(doc.Serialize())) << c.in;
        // What is written reads back as the same text.
        EXPECT_EQ(RtfDocument(doc.Serialize()).VisibleText(), doc.VisibleText()) << c.in;
    }
}

TEST(RtfReplace, ValuesWithRtfSpecialsAreEscaped) {
    RtfDocument doc("{\\rtf1 <<X>>}");
    // The CRLF in the value becomes one real paragraph break, so the reread layout has two
    // paragraphs. The literal "\par" in the value stays visible text.
    ReplaceFirst(doc, "<<X>>", "a{b}\\c\xe9\r\nd\\par e");
    EXPECT_EQ(doc.VisibleText(), "a{b}\\c\xe9\nd\\par e");
    const std::string rtf = doc.Serialize();
    EXPECT_TRUE(IsWellFormed(rtf));
    EXPECT_EQ(RtfDocument(rtf).VisibleText(), "a{b}\\c\xe9\nd\\par e");
    ASSERT_EQ(RtfDocument(rtf).Layout().paragraphs.size(), 2u);
}

TEST(RtfReplace, UntouchedDocumentIsWrittenBackAsItWas) {
    const std::string in =
        "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red0;}\r\n\\f0\\fs20 Hello {\\b "
        "world}\\u8220?x\\par\r\n}\r\n";
    EXPECT_EQ(RtfDocument(in).Serialize(), in);
}

// Whatever comes in, what goes out is one well-formed group that reads back
// as the same text, and placeholders in it can still be filled.
TEST(RtfRobustness, AnyInputGivesWellFormedRtf) {
    std::string deep = "{\\rtf1 ";
    for (int i = 0; i < 100000; ++i) deep += "{";
    deep += "<<X>>";
    static const char kPng[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR<<X>>";
    // Built with an explicit length so the embedded NUL bytes are kept; the const char*
    // constructor would stop at the first one.
    const std::string kBinary(kPng, sizeof kPng - 1);
    const struct {
        const char* name;
        std::string in;
        const char* visible;  // after <<X>> became V
    } cases[] = {
        {"truncated", "{\\rtf1 {\\b <<X>> and more", "V and more"},
        {"stray closing braces", "{\\rtf1 a}}} b}", "a"},
        {"text after the document", "{\\rtf1 <<X>>}\r\ntrailing garbage {", "V"},
        {"leading blanks", " \r\n{\\rtf1 <<X>>}", "V"},
        {"not rtf", "Dear <<X>>,\r\nthanks {all}\\", "Dear V,\nthanks {all}\\"},
        {"empty", "", ""},
        {"only the opening", "{\\rtf", ""},
        {"broken escapes", "{\\rtf1 a\\'zz<<X>>\\'4", "azzV4"},
        {"cut short binary", "{\\rtf1 <<X>>{\\*\\blip\\bin100000 \x01\x02}}", "V"},
        {"negative binary", "{\\rtf1 <<X>>\\bin-5 x}", "Vx"},
        {"deep nesting", deep, "V"},
        {"binary text", kBinary, "\x89PNG\n\n\nIHDRV"},
    };
    // Text, stray braces and garbage after the outer group are dropped. Input that does not start
    // with a group is read as plain text, keeping its braces and backslash visible. A broken \'
    // escape is dropped but the text after it is kept. A \bin cut short or with a negative count
    // still leaves the surrounding text.
    for (const auto& c : cases) {
        RtfDocument doc(c.in);
        if (auto at = doc.FindVisible("<<X>>")) doc.ReplaceVisible(*at, 5, "V");
        const std::string out = doc.Serialize();
        EXPECT_TRUE(IsWellFormed(out)) << c.name;
        EXPECT_EQ(doc.VisibleText(), c.visible) << c.name;
        EXPECT_EQ(RtfDocument(out).VisibleText(), c.visible) << c.name;
    }
}

TEST(RtfRobustness, HugePicturesPassThroughUntouched) {
    std::string hex;
    hex.reserve(9u << 20);
    for (size_t i = 0; hex.size() < (8u << 20); ++i) {
        hex += "0123456789abcdef"[i % 16];
        if (i % 128 == 127) hex += "\r\n";
    }
    std::string binary(3u << 20, '\0');
    // 131 and 251 share no factor, so i * 131 % 251 walks every byte from 0 to 250. The payload
    // therefore holds NULs, braces and backslashes that only the \bin count keeps from being read
    // as RTF.
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 131 % 251);
    const std::string in = "{\\rtf1 <<Doctor:Name>>{\\pict\\pngblip\r\n" + hex + "}{\\*\\blob\\bin" +
                           std::to_string(binary.size()) + " " + binary + "}<<Doctor:Name>>}";
    RtfDocument doc(in);
    // The hex picture and the \bin payload add nothing visible. The lower-case needle below still
    // matches because search ignores case, and 15 is its length. The loop stops after two
    // replacements because "Mary Jones" does not contain the needle.
    EXPECT_EQ(doc.VisibleText(), "<<Doctor:Name>><<Doctor:Name>>");
    while (auto at = doc.FindVisible("<<doctor:name>>")) doc.ReplaceVisible(*at, 15, "Mary Jones");
    const std::string out = doc.Serialize();
    EXPECT_TRUE(IsWellFormed(out));
    EXPECT_EQ(out, "{\\rtf1 Mary Jones{\\pict\\pngblip\r\n" + hex + "}{\\*\\blob\\bin" + std::to_string(binary.size()) +
                       " " + binary + "}Mary Jones}");
}

TEST(RtfLayout, ParagraphsRunsAndFonts) {
    RtfDocument doc(
        "{\\rtf1\\ansi\\deff0\\deftab360{\\fonttbl{\\f0\\fswiss Arial;}{\\f1\\froman\\fprq2{\\*\\panose 0}Times New "
        "Roman;}}\\paperw11906\\paperh16838\\margl1000"
        "\\pard\\qc\\f1\\fs24 Title\\par"
        "\\pard\\li568\\ri100\\fi-200\\sb120\\sa240\\tx1000\\tx500 \\b bold\\b0  \\ul under\\ulnone\\tab x\\par"
        "\\pard\\brdrb\\brdrs\\brdrw10\\brsp20 \\par"
        "\\pard\\pagebb last\\page}");
    const RtfLayout layout = doc.Layout();
    ASSERT_EQ(layout.fonts.size(), 2u);
    EXPECT_EQ(layout.fonts[1].name, "Times New Roman");
    EXPECT_EQ(layout.fonts[1].family, "roman");
    EXPECT_EQ(layout.defaultTab, 360);
    EXPECT_EQ(layout.paperWidth, 11906);
    EXPECT_EQ(layout.marginLeft, 1000);
    ASSERT_EQ(layout.paragraphs.size(), 4u);
    const auto& p0 = layout.paragraphs[0];
    EXPECT_EQ(p0.format.align, RtfParaFormat::Align::Center);
    ASSERT_EQ(p0.runs.size(), 1u);
    EXPECT_EQ(p0.runs[0].format.font, 1);
    EXPECT_EQ(p0.runs[0].format.fontSize, 24);
    const auto& p1 = layout.paragraphs[1];
    EXPECT_EQ(p1.format.align, RtfParaFormat::Align::Left);
    EXPECT_EQ(p1.format.leftIndent, 568);
    EXPECT_EQ(p1.format.rightIndent, 100);
    EXPECT_EQ(p1.format.firstIndent, -200);
    EXPECT_EQ(p1.format.spaceBefore, 120);
    EXPECT_EQ(p1.format.spaceAfter, 240);
    EXPECT_EQ(p1.format.tabStops, (std::vector<int>{500, 1000}));
    ASSERT_EQ(p1.runs.size(), 4u);
    EXPECT_TRUE(p1.runs[0].format.bold);
    EXPECT_EQ(p1.runs[0].text, "bold");
    EXPECT_TRUE(p1.runs[2].format.underline);
    EXPECT_EQ(p1.runs[3].text, "\tx");
    EXPECT_TRUE(layout.paragraphs[2].format.borderBottom);
    EXPECT_EQ(layout.paragraphs[2].format.borderWidth, 10);
    EXPECT_EQ(layout.paragraphs[2].format.borderSpace, 20);
    EXPECT_TRUE(layout.paragraphs[3].format.pageBreakBefore);
    EXPECT_TRUE(layout.paragraphs[3].pageBreakAfter);
}

TEST(RtfUnicode, Windows1252Mapping) {
    const struct {
        int32_t cp;
        char byte;
    } cases[] = {{'A', 'A'},       {0xE9, '\xe9'}, {0x20AC, '\x80'}, {0x2014, '\x97'},
                 {0x0178, '\x9f'}, {0x4E2D, '?'},  {0x81, '?'},      {-1, '?'}};
    // ASCII and Latin-1 code points keep their byte, and characters that Windows-1252 places in
    // 0x80-0x9F map there (0x20AC to 0x80). Anything without a byte comes back as '?', including
    // U+0081, which the code page leaves unmapped, and negative values.
    for (const auto& c : cases) EXPECT_EQ(UnicodeToWindows1252(c.cp), c.byte) << c.cp;
}

}  // namespace
}  // namespace qv
