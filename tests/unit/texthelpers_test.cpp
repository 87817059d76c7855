#include "support/TextHelpers.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

struct Case3 {
    const char* s;
    const char* a;
    const char* expected;
};

TEST(TextBeforeAfter, EdgesOfTheDelimiter) {
    const Case3 before[] = {{"a:b:c", ":", "a"}, {"abc", ":", "abc"}, {"", ":", ""}, {":x", ":", ""}, {"ab--cd", "--", "ab"}};
    for (const auto& c : before) EXPECT_EQ(TextBefore(c.s, c.a), c.expected) << c.s;
    const Case3 after[] = {{"a:b:c", ":", "b:c"}, {"abc", ":", ""}, {"", ":", ""}, {"x:", ":", ""}, {"ab--cd", "--", "cd"}};
    for (const auto& c : after) EXPECT_EQ(TextAfter(c.s, c.a), c.expected) << c.s;
}

TEST(TextBetween, MissingDelimiters) {
    EXPECT_EQ(TextBetween("k=v;w", "=", ";"), "v");
    EXPECT_EQ(TextBetween("k=v", "=", ";"), "v");
    EXPECT_EQ(TextBetween("v;w", "=", ";"), "");
    EXPECT_EQ(TextBetween("\x02name:.pit\x03rest", "\x02", "\x03"), "name:.pit");
}

TEST(CountOf, NonOverlapping) {
    EXPECT_EQ(CountOf("aaaa", "aa"), 2);
    EXPECT_EQ(CountOf("aaa", "aa"), 1);
    EXPECT_EQ(CountOf("abc", "x"), 0);
    EXPECT_EQ(CountOf("", "x"), 0);
}

TEST(StripChars, RemovesEveryListedCharacter) {
    EXPECT_EQ(StripChars("a-b c", "- "), "abc");
    EXPECT_EQ(StripChars("a-b c", ""), "a-b c");
    EXPECT_EQ(StripChars("", "abc"), "");
}

TEST(ReplaceText, NeverRescansReplacements) {
    EXPECT_EQ(ReplaceText("aaa", "aa", "b"), "ba");
    EXPECT_EQ(ReplaceText("a\\b", "\\", "\\E\\"), "a\\E\\b");
    EXPECT_EQ(ReplaceText("", "a", "b"), "");
    EXPECT_EQ(ReplaceText("xa", "ab", "Z"), "xa");  // a match may not run past the end
    EXPECT_EQ(ReplaceText("line\r\nnext\r\n", "\r\n", "\\.br\\"), "line\\.br\\next\\.br\\");
}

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
    EXPECT_EQ(SplitLines("a\r\nb\rc\nd"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(SplitLines("a\r\n\r\nb\r\n"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_TRUE(SplitLines("").empty());
    EXPECT_EQ(JoinLinesCrLf({"a", ""}), "a\r\n\r\n");
}

TEST(Trim, BlanksAndControlCharacters) {
    EXPECT_EQ(Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(Trim(""), "");
    EXPECT_EQ(Trim("\x01\x02"), "");
}

}  // namespace
}  // namespace qv
