/*
 * Tests the plain string helpers and LineList on fixed inputs, with a focus on the edges: empty
 * text, absent or leading delimiters, overlapping matches and every kind of line end. The first
 * group covers splitting around a delimiter, counting, stripping, replacing, taking numbered
 * fields, splitting into lines and trimming. The second group runs one shared table of line-end
 * cases through LineList::TakeLines and NormalizeLineEnds. Each must agree with SplitLines,
 * JoinLinesCrLf and the copying overload, so the routines that take text over cannot drift from
 * the simple ones.
 */
#include "support/TextHelpers.h"
#include "support/LineList.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// One row of a table-driven case: the input text, the delimiter, and the expected result.
struct Case3 {
    const char* s;
    const char* a;
    const char* expected;
};

TEST(TextBeforeAfter, EdgesOfTheDelimiter) {
    // TextBefore splits at the first delimiter ("a:b:c" gives "a"). With no delimiter it gives the
    // whole text, and with a leading delimiter it gives an empty string.
    const Case3 before[] = {{"a:b:c", ":", "a"}, {"abc", ":", "abc"}, {"", ":", ""}, {":x", ":", ""}, {"ab--cd", "--", "ab"}};
    for (const auto& c : before) EXPECT_EQ(TextBefore(c.s, c.a), c.expected) << c.s;
    // TextAfter also splits at the first delimiter, so "a:b:c" gives "b:c". It gives an empty
    // string when the delimiter is absent, unlike TextBefore.
    const Case3 after[] = {{"a:b:c", ":", "b:c"}, {"abc", ":", ""}, {"", ":", ""}, {"x:", ":", ""}, {"ab--cd", "--", "cd"}};
    for (const auto& c : after) EXPECT_EQ(TextAfter(c.s, c.a), c.expected) << c.s;
}

TEST(TextBetween, MissingDelimiters) {
    // A missing closing delimiter gives the rest of the text; a missing opening delimiter gives an
    // empty string. The last case reads the name between the STX and ETX of a spool header.
    EXPECT_EQ(TextBetween("k=v;w", "=", ";"), "v");
    EXPECT_EQ(TextBetween("k=v", "=", ";"), "v");
    EXPECT_EQ(TextBetween("v;w", "=", ";"), "");
    EXPECT_EQ(TextBetween("\x02name:.pit\x03rest", "\x02", "\x03"), "name:.pit");
}

TEST(CountOf, NonOverlapping) {
    // Matches do not overlap: after one "aa" is counted the search moves past it, so "aaaa" holds
    // two and "aaa" only one.
    EXPECT_EQ(CountOf("aaaa", "aa"), 2);
    EXPECT_EQ(CountOf("aaa", "aa"), 1);
    EXPECT_EQ(CountOf("abc", "x"), 0);
    EXPECT_EQ(CountOf("", "x"), 0);
}

TEST(StripChars, RemovesEveryListedCharacter) {
    EXPECT_EQ(StripChars("a-b c", "- "), "abc");
    // An empty set of characters removes nothing.
    EXPECT_EQ(StripChars("a-b c", ""), "a-b c");
    EXPECT_EQ(StripChars("", "abc"), "");
}

TEST(ReplaceText, NeverRescansReplacements) {
    // The scan resumes after each inserted replacement, so "aaa" becomes "ba". The backslashes
    // that the second case inserts are never matched again.
    EXPECT_EQ(ReplaceText("aaa", "aa", "b"), "ba");
    EXPECT_EQ(ReplaceText("a\\b", "\\", "\\E\\"), "a\\E\\b");
    EXPECT_EQ(ReplaceText("", "a", "b"), "");
    EXPECT_EQ(ReplaceText("xa", "ab", "Z"), "xa");  // a match may not run past the end
    EXPECT_EQ(ReplaceText("line\r\nnext\r\n", "\r\n", "\\.br\\"), "line\\.br\\next\\.br\\");
}

// Field numbers start at 1. Field 0, a field past the last one, or a NUL delimiter each give an
// empty string. A text with no delimiter is all of field 1, and an empty field between two
// delimiters stays empty.
TEST(PieceOf, FieldsAndTheirEdges) {
    struct C {
        const char* s;
        char d;
        int n;
        const char* expected;
    } cases[] = {
        {"a|b||d", '|', 3, ""}, {"a|b||d", '|', 4, "d"}, {"a|b", '|', 3, ""},   {"9105", ':', 1, "9105"},
        {"host:9105", ':', 2, "9105"}, {"", ':', 1, ""}, {"a:b", ':', 0, ""}, {"a:b", '\0', 1, ""},
        {"a:b:c", ':', 2, "b"}, {":x", ':', 1, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(PieceOf(c.s, c.d, c.n), c.expected) << c.s << " " << c.n;
}

TEST(SplitLines, EveryLineEnd) {
    // CRLF, a lone CR and a lone LF each end a line. A last line without an end still counts, but
    // a final line end adds no empty line. An empty text gives no lines at all.
    EXPECT_EQ(SplitLines("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(SplitLines("a\r\n\r\nb\r\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(SplitLines("").empty());
    // JoinLinesCrLf puts CRLF after every line, including an empty last line.
    EXPECT_EQ(JoinLinesCrLf({"a", ""}), "a\r\n\r\n");
}

TEST(Trim, BlanksAndControlCharacters) {
    // Control characters are trimmed as well as blanks, so text made only of control characters
    // trims to nothing.
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(Trim(""), "");
    EXPECT_EQ(Trim("\x01\x02"), "");
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Line ends of every kind, a missing last line end, empty lines, blanks.
const char* const kLineEndCases[] = {
    "",          "one",        "one\r\n",      "one\r\ntwo",  "one\ntwo\n", "one\rtwo\r", "a\r\n\r\nb\r\n",
    "\r\n",      "\n\n",       "mixed\r\nx\ny", "trailing\r", " \r\n  \r\n", "x\r\r\ny",
};

// For every table case, the lines taken over must equal what SplitLines gives, and the CRLF join
// must equal JoinLinesCrLf. The text is printed in quotes on failure so the blank cases stay
// readable. TakeLines with an offset starts reading at that character, so the leading blank of "
// first" is kept.
TEST(LineListTest, TakesLinesAsSplitLinesDoesAndKeepsRanges) {
    for (const char* text : kLineEndCases) {
        const LineList list = LineList::TakeLines(std::string(text));
        EXPECT_EQ(list, SplitLines(text)) << '"' << text << '"';
        EXPECT_EQ(list.JoinedCrLf(), JoinLinesCrLf(SplitLines(text))) << '"' << text << '"';
    }
    // From an offset, as the message text is taken from after its label.
    EXPECT_EQ(LineList::TakeLines("Label: first\r\nsecond", 6), (std::vector<std::string>{" first", "second"}));
    // KeepRange keeps a half-open range: (1, 3) keeps entries 1 and 2, and equal bounds empty the
    // list.
    LineList l{"a", "b", "c", "d"};
    l.KeepRange(1, 3);
    EXPECT_EQ(l, (std::vector<std::string>{"b", "c"}));
    l.KeepRange(1, 1);
    EXPECT_TRUE(l.empty());
}

// The overload that takes a std::string over must give exactly what the string_view overload
// gives.
TEST(NormalizeLineEndsTest, TakingTheTextOverGivesWhatCopyingGives) {
    for (const char* text : kLineEndCases)
        EXPECT_EQ(NormalizeLineEnds(std::string(text)), NormalizeLineEnds(std::string_view(text))) << '"' << text << '"';
}

}  // namespace
}  // namespace qv
