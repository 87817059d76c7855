/*
 * Tests three spool-intake functions: ReadSpoolText, MergeOverprint and CopyBinaryBody.
 * ReadSpoolText must turn each bare CR (a CR with no LF after it) into the overprint mark and
 * leave every other byte as it was, including a trailing CR, NULs and high bytes. MergeOverprint
 * folds the passes of a line, separated by that mark, into one line ending in CRLF. CopyBinaryBody
 * copies whatever follows the first ETX of a spool file into a target file. The file-based tests
 * make their inputs with WriteTemp and unlink them when done.
 */
#include "intake/Spool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Files.h"
#include "support/FileHelpers.h"

namespace qv {
namespace {

// mkstemp rewrites the XXXXXX in tmpl with a unique name, so tmpl ends up holding the path that is
// returned. The caller must unlink the file. A short write fails the test but still hands back the
// path.
std::string WriteTemp(const std::string& content) {
    char tmpl[] = "/tmp/qvspool.XXXXXX";
    int fd = mkstemp(tmpl);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    return tmpl;
}

// Only a bare CR changes; underscores are left for the composer, which
// keeps them in the header (addresses) and blanks them in the message text.
TEST(ReadSpoolText, BareCarriageReturnsBecomeOverprintMarks) {
    struct C {
        std::string raw, expected;
    } cases[] = {
        {"plain\r\ntext_after\r\n", "plain\r\ntext_after\r\n"},
        {"first_line_keeps\r\nsecond_line\r\n", "first_line_keeps\r\nsecond_line\r\n"},
        {"Recipient Email : john_smith@clinic.example.org\r\n",
         "Recipient Email : john_smith@clinic.example.org\r\n"},
        {"bold\rbold\r\n", "bold\xFF" "bold\r\n"},
        {"Plan\r____\r\n", "Plan\xFF____\r\n"},
        {"ends with CR\r", "ends with CR\r"},
        {std::string("nul\0byte\r\n", 11), std::string("nul\0byte\r\n", 11)},
        {"\xFF\xFE_\r\n_", "\xFF\xFE_\r\n_"},
        {"", ""},
    };
    // Each case goes through a real file so the read path itself is exercised, embedded NUL
    // included. The raw text is printed if a case fails.
    for (const auto& c : cases) {
        std::string path = WriteTemp(c.raw);
        EXPECT_EQ(ReadSpoolText(path), c.expected) << c.raw;
        unlink(path.c_str());
    }
    // A file that cannot be opened reads as empty text; it does not raise an error.
    EXPECT_EQ(ReadSpoolText("/nonexistent/spool.prn"), "");
}

TEST(MergeOverprint, LaterCharactersWinBlanksNeverErase) {
    const char ff = kOverprint;
    EXPECT_EQ(MergeOverprint({std::string("Bold") + ff + "Bold"}), "Bold\r\n");
    // The X in the fifth column lands on a blank, and the blanks of the second pass leave "Name"
    // standing, which gives "NameX".
    EXPECT_EQ(MergeOverprint({std::string("Name  ") + ff + "    X"}), "NameX\r\n");
    EXPECT_EQ(MergeOverprint({std::string("abc") + ff + "  Z"}), "abZ\r\n");
    // Only the second line has an overprint mark. The first line keeps its trailing blanks, and
    // each line gets its own CRLF. Here A and B print over underscores, and the third underscore
    // stays.
    EXPECT_EQ(MergeOverprint({"keep   ", std::string("___") + ff + "AB"}), "keep   \r\nAB_\r\n");
    // A line holding only the mark merges to an empty line.
    EXPECT_EQ(MergeOverprint({std::string(1, ff)}), "\r\n");
}

// The driver underlines by printing underscores over the text: they never
// replace a character, while an underscore printed on its own (or printed
// twice, in bold) stays one.
TEST(MergeOverprint, UnderlineNeverReplacesTheTextUnderIt) {
    const char ff = kOverprint;
    // Each case is one input line, with its passes joined by the mark, and the merged result
    // expected for it.
    struct C {
        std::string line, merged;
    } cases[] = {
        {std::string("Plan") + ff + "____", "Plan\r\n"},
        {std::string("____") + ff + "Plan", "Plan\r\n"},
        {std::string("john_smith@x.org") + ff + "john_smith@x.org", "john_smith@x.org\r\n"},
        {std::string("a b") + ff + "___", "a_b\r\n"},
        {std::string("Name: A") + ff + "      _" + ff + "          __", "Name: A   __\r\n"},
    };
    // In "a b" over "___", the underscore fills only the blank column, giving "a_b". In the
    // three-pass case, the underscore in column seven falls on A and is dropped. The two
    // underscores past the end of the text are kept after blanks, giving "Name: A   __".
    for (const auto& c : cases) EXPECT_EQ(MergeOverprint({c.line}), c.merged) << c.line;
}

// The body holds every byte value plus 200000 more bytes, so any text-mode translation or
// truncated copy shows up. Success is an empty string. Failure is text beginning with "ERROR:",
// for a missing source and for a target folder that does not exist; rfind with position 0 checks
// only that prefix.
TEST(CopyBinaryBody, CopiesEverythingAfterTheFirstEtx) {
    std::string body;
    for (int i = 0; i < 256; ++i) body += static_cast<char>(i);
    body += std::string(200000, 'z');
    std::string spool = WriteTemp(std::string("\x02name:BIN:.rtf\x03") + body);
    std::string target = spool + ".out";
    EXPECT_EQ(CopyBinaryBody(spool, target), "");
    std::string got;
    ASSERT_TRUE(ReadWholeFile(target, got));
    EXPECT_EQ(got, body);
    EXPECT_EQ(CopyBinaryBody("/nonexistent", target).rfind("ERROR:", 0), 0u);
    EXPECT_EQ(CopyBinaryBody(spool, "/nonexistent/dir/out").rfind("ERROR:", 0), 0u);
    unlink(spool.c_str());
    unlink(target.c_str());
}

}  // namespace
}  // namespace qv
