/*
 * Tests the MIME helpers: RFC 822 dates with a numeric zone offset, header lines that carry 8-bit
 * text as windows-1252 Q encoded words and fold long values, and whole attachment blocks with
 * base64 bodies. ZoneTest switches TZ through setenv and tzset for each case and restores the
 * caller's value in TearDown, so any test that reads local time sees a fixed zone. HeaderLines
 * splits a built block at the blank line into header lines and body. DecodedHeaderValue undoes
 * folding and Q encoding, so a round trip can be compared with the original input.
 */
#include "support/Mime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>

#include "support/Base64.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// Runs each test under a chosen TZ and puts the caller's zone back afterwards.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // getenv gives null when TZ is unset, so saved_ stays empty; an empty TZ is saved as "".
        // This lets TearDown tell the two apart and restore exactly.
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    void TearDown() override {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        // tzset makes the C library reread TZ; without it, local-time conversions in the next test
        // would keep this test's zone.
        tzset();
    }
    static void UseZone(const std::string& tz) {
        // The overwrite flag 1 replaces any TZ already set, and tzset applies the new rule before
        // the next conversion.
        setenv("TZ", tz.c_str(), 1);
        tzset();
    }
    static TDateTime At(int y, int m, int d, int hh, int nn, int ss) {
        TDateTime date = 0, time = 0;
        // EXPECT rather than ASSERT, because ASSERT cannot return from a function that has a
        // value; a bad date fails the test but still returns a value.
        EXPECT_TRUE(TryEncodeDate(y, m, d, date));
        EXPECT_TRUE(TryEncodeTime(hh, nn, ss, 0, time));
        return date + time;
    }
    // The offset is always the last five characters, e.g. "+1000" from "Mon, 15 Jul 2024 09:05:03
    // +1000".
    static std::string ZoneOf(const std::string& date) { return date.substr(date.size() - 5); }

private:
    std::optional<std::string> saved_;
};

struct ZoneCase {
    const char* tz;
    int month;
    const char* zone;
};

TEST_F(ZoneTest, ZoneOffsetSignAndDigits) {
    // POSIX rule strings, so the cases hold without a time-zone database.
    const ZoneCase cases[] = {
        {"AEST-10", 7, "+1000"},                       // ten hours ahead
        {"NST3:30", 7, "-0330"},                       // three and a half behind
        {"IST-5:30", 1, "+0530"},                      // minutes ahead
        {"UTC0", 7, "-0000"},                          // UTC reads as "not ahead"
        {"GMT0BST,M3.5.0/1,M10.5.0", 7, "+0100"},      // summer time on a zero standard offset
        {"GMT0BST,M3.5.0/1,M10.5.0", 1, "-0000"},      // the same zone in winter
        {"EST5EDT,M3.2.0,M11.1.0", 1, "-0500"},
        {"EST5EDT,M3.2.0,M11.1.0", 7, "-0400"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1, "+1100"},  // southern summer is in January
    };
    for (const ZoneCase& c : cases) {
        UseZone(c.tz);
        // Noon on the 15th lies well clear of any summer-time change, so the offset depends only
        // on the month; the streamed zone and month identify a failing case.
        EXPECT_EQ(ZoneOf(Rfc822Date(At(2024, c.month, 15, 12, 0, 0))), c.zone) << c.tz << " month " << c.month;
    }
}

TEST_F(ZoneTest, OffsetAroundTheChangeIsTheOneInForceAtThatTime) {
    UseZone("EST5EDT,M3.2.0,M11.1.0");  // summer time from 2:00 on 10 March 2024
    // Half past one on the change day is still standard time, so -0500; half past three is after
    // the jump to -0400.
    EXPECT_EQ(ZoneOf(Rfc822Date(At(2024, 3, 10, 1, 30, 0))), "-0500");
    EXPECT_EQ(ZoneOf(Rfc822Date(At(2024, 3, 10, 3, 30, 0))), "-0400");
    // The clocks went back an hour earlier, so 3:00 is standard time again and reads -0500.
    EXPECT_EQ(ZoneOf(Rfc822Date(At(2024, 11, 3, 3, 0, 0))), "-0500");  // back at 2:00 on 3 November
}

TEST_F(ZoneTest, NamedZonesFromTheDatabase) {
    // Named zones come from the zoneinfo files, so the test is skipped rather than failed where
    // they are absent.
    if (access("/usr/share/zoneinfo/Europe/London", R_OK) != 0) GTEST_SKIP() << "no time-zone database";
    UseZone("Europe/London");
    EXPECT_EQ(ZoneOf(Rfc822Date(At(2024, 7, 15, 12, 0, 0))), "+0100");
    EXPECT_EQ(ZoneOf(Rfc822Date(At(2024, 12, 15, 12, 0, 0))), "-0000");
    UseZone("Australia/Sydney");
    EXPECT_EQ(ZoneOf(Rfc822Date(At(2024, 7, 15, 12, 0, 0))), "+1000");
}

TEST_F(ZoneTest, DateAndTimeFields) {
    UseZone("AEST-10");
    // Checks zero padding of the day, hour, minute and second and the weekday names; 29 Feb 2000
    // is a leap day in a century year.
    EXPECT_EQ(Rfc822Date(At(2024, 7, 15, 9, 5, 3)), "Mon, 15 Jul 2024 09:05:03 +1000");
    EXPECT_EQ(Rfc822Date(At(2024, 3, 5, 23, 59, 59)), "Tue, 05 Mar 2024 23:59:59 +1000");
    EXPECT_EQ(Rfc822Date(At(2000, 2, 29, 0, 0, 0)), "Tue, 29 Feb 2000 00:00:00 +1000");
}

// Body is everything after the first CR LF CR LF. The loop runs while at < end+2, so it includes
// the last header line, whose CR LF starts at end. For "A\r\nB\r\n\r\nX", end is 4, the lines are
// "A" and "B" and the body is "X". Folded continuations come back as separate entries.
std::vector<std::string> HeaderLines(const std::string& block, std::string& body) {
    const size_t end = block.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    body = block.substr(end + 4);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < end + 2) {
        size_t eol = block.find("\r\n", at);
        lines.push_back(block.substr(at, eol - at));
        at = eol + 2;
    }
    return lines;
}

TEST_F(ZoneTest, AttachmentHeaderLines) {
    UseZone("AEST-10");
    std::string body;
    const auto lines = HeaderLines(
        BuildMimeAttachment("dr.who@clinic.example", "ward@hospital.example", "Smith Discharge",
                            "/var/spool/out/ABC123.pit", "letter text", nullptr),
        body);
    // Nine lines: From, To, Subject and Date, then Content-Type, Content-Transfer-Encoding and
    // Content-Disposition, two of which fold onto a parameter line.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "From: dr.who@clinic.example");
    EXPECT_EQ(lines[1], "To: ward@hospital.example");
    EXPECT_EQ(lines[2], "Subject: Smith Discharge");
    // The Date header uses the current time, so only its shape and the +1000 offset that AEST-10
    // sets are checked.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex("Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                                                      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
                                                      "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-5][0-9] \\+1000")))
        << lines[3];
    EXPECT_EQ(lines[4], "Content-Type: application/octet-stream;");
    // Only the file name is kept; the folder part of the path is dropped.
    EXPECT_EQ(lines[5], "   name=\"ABC123.pit\"");
    EXPECT_EQ(lines[6], "Content-Transfer-Encoding: base64");
    EXPECT_EQ(lines[7], "Content-Disposition: attachment;");
    EXPECT_EQ(lines[8], "   filename=\"ABC123.pit\"");
    std::string decoded;
    // With a null stream pointer, the body is the base64 of the text argument.
    Base64DecodeToStream(body, decoded);
    EXPECT_EQ(decoded, "letter text");
}

// The value of a header line as a reader sees it: folds undone, encoded words decoded.
std::string DecodedHeaderValue(const std::string& line) {
    std::string value = line.substr(line.find(": ") + 2);
    // This must run before the next replacement: a fold between two encoded words is removed
    // entirely, while any other fold becomes one space.
    value = ReplaceText(value, "?=\r\n =?", "?==?");  // white space between encoded words is dropped
    value = ReplaceText(value, "\r\n ", " ");
    std::string out;
    for (size_t at = 0; at < value.size();) {
        const size_t start = value.find("=?windows-1252?Q?", at);
        if (start == std::string::npos) {
            out += value.substr(at);
            break;
        }
        out += value.substr(at, start - at);
        // 17 is the length of "=?windows-1252?Q?", so text is where the encoded characters begin.
        const size_t text = start + 17, end = value.find("?=", text);
        for (size_t i = text; i < end; ++i) {
            // In Q encoding "_" stands for a space and "=XX" for a hex byte, e.g. "=FC" gives
            // 0xFC; i += 2 skips the two digits and the loop's ++i steps past them.
            if (value[i] == '_') {
                out += ' ';
            } else if (value[i] == '=') {
                out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += value[i];
            }
        }
        // Resume after the closing "?=" so the plain text between encoded words is copied.
        at = end + 2;
    }
    return out;
}

TEST(MimeHeader, AsciiValuesAreWrittenAsTheyAre) {
    EXPECT_EQ(MimeHeaderLine("Subject", "Smith Discharge (File \"a.pit\")"), "Subject: Smith Discharge (File \"a.pit\")\r\n");
    EXPECT_EQ(MimeHeaderLine("To", "\"Smith, John 12\" <j@x.org>"), "To: \"Smith, John 12\" <j@x.org>\r\n");
    // An empty value still gets the colon, the space and the line end.
    EXPECT_EQ(MimeHeaderLine("Subject", ""), "Subject: \r\n");
}

TEST(MimeHeader, EightBitSubjectBecomesEncodedWords) {
    const std::string subject = "M\xFCller Discharge";
    // The space becomes "_" and the byte 0xFC becomes "=FC".
    EXPECT_EQ(MimeHeaderLine("Subject", subject), "Subject: =?windows-1252?Q?M=FCller_Discharge?=\r\n");
    // Windows-1252's own characters (the euro sign, curly quotes) travel too.
    EXPECT_EQ(MimeHeaderLine("Subject", "\x80 \x93x\x94"), "Subject: =?windows-1252?Q?=80_=93x=94?=\r\n");
}

TEST(MimeHeader, LongValuesAreFoldedWithinTheLineLimits) {
    std::string subject;
    // The literal is split so the hex escape after L cannot swallow the following "de" as extra
    // hex digits. Twelve copies make a value far longer than one line.
    for (int i = 0; i < 12; ++i) subject += "M\xFCller-L\xFC" "denscheid (File \"x.pit\") ";
    const std::string line = MimeHeaderLine("Subject", subject);
    ASSERT_TRUE(EndsWith(line, "\r\n"));
    size_t lines = 0;
    for (const std::string& l : SplitLines(line.substr(0, line.size() - 2))) {
        ++lines;
        EXPECT_LE(l.size(), 76u) << l;
        for (char c : l) EXPECT_LT(static_cast<unsigned char>(c), 0x80) << l;
        const size_t open = l.find("=?");
        ASSERT_NE(open, std::string::npos) << l;
        // An encoded word may be at most 75 characters, so each line has one word, measured from
        // its "=?".
        EXPECT_LE(l.size() - open, 75u) << l;  // one encoded word a line
        if (lines > 1) {
            // Continuation lines of a folded header must begin with white space.
            EXPECT_EQ(l[0], ' ') << l;
        }
    }
    EXPECT_GT(lines, 3u);
    EXPECT_EQ(DecodedHeaderValue(line.substr(0, line.size() - 2)), subject);
}

TEST(MimeHeader, OnlyTheDisplayNameOfAnAddressIsEncoded) {
    // The quotes around the display name are dropped and its comma becomes "=2C"; the address in
    // angle brackets stays plain.
    EXPECT_EQ(MimeHeaderLine("To", "\"M\xFCller, Hans 123\" <hans@x.org>"),
              "To: =?windows-1252?Q?M=FCller=2C_Hans_123?= <hans@x.org>\r\n");
    // Split literal again so "e" is not read as part of the \xE9 escape.
    EXPECT_EQ(MimeHeaderLine("From", "Ren\xE9" "e <renee@x.org>"), "From: =?windows-1252?Q?Ren=E9e?= <renee@x.org>\r\n");
    // Without an address in angle brackets the whole value is the text.
    EXPECT_EQ(MimeHeaderLine("From", "Ren\xE9" "e"), "From: =?windows-1252?Q?Ren=E9e?=\r\n");
}

TEST(MimeAttachment, EightBitHeadersAreEncodedInTheBlock) {
    const std::string block =
        BuildMimeAttachment("dr@x.org", "\"J\xF6rg, Anna 1\" <a@y.org>", "M\xFCller Discharge", "a.pit", "t", nullptr);
    // All three address and subject headers pass through the same encoding, in the order From, To,
    // Subject, Date.
    EXPECT_NE(block.find("From: dr@x.org\r\nTo: =?windows-1252?Q?J=F6rg=2C_Anna_1?= <a@y.org>\r\n"
                         "Subject: =?windows-1252?Q?M=FCller_Discharge?=\r\nDate: "),
              std::string::npos)
        << block;
}

TEST(MimeAttachment, FolderPartStrippedForBothSeparators) {
    // Backslash, slash, a mix of both, and a bare name all reduce to "x.rtf".
    for (const char* path : {"C:\\Letters\\x.rtf", "/a/b/x.rtf", "x.rtf", "dir/sub\\x.rtf"}) {
        const std::string block = BuildMimeAttachment("a", "b", "s", path, "t", nullptr);
        EXPECT_NE(block.find("\r\n   name=\"x.rtf\"\r\n"), std::string::npos) << path;
        EXPECT_NE(block.find("\r\n   filename=\"x.rtf\"\r\n"), std::string::npos) << path;
    }
}

TEST(MimeAttachment, StreamTakesPrecedenceOverText) {
    // The length is passed explicitly so the embedded NUL byte does not cut the string short.
    const std::string stream("{\\rtf1 \x00\xff}", 11);
    std::string body;
    HeaderLines(BuildMimeAttachment("a", "b", "s", "x.rtf", "ignored text", &stream), body);
    // The stream is short enough to fit on one base64 line, so the body has no CR LF and equals
    // the plain encoding.
    EXPECT_EQ(body, Base64EncodeString(stream));
}

TEST(MimeAttachment, BodyWrappedAtSeventySix) {
    struct Case {
        size_t bytes;
        size_t fullLines;
        size_t rest;  // characters after the last CR LF
    };
    // 57 bytes give exactly 76 characters; 58 give 80.
    const Case cases[] = {{0, 0, 0}, {57, 1, 0}, {58, 1, 4}, {114, 2, 0}, {200, 3, 40}};
    for (const Case& c : cases) {
        const std::string data(c.bytes, 'q');
        std::string body;
        HeaderLines(BuildMimeAttachment("a", "b", "s", "f", data, nullptr), body);
        EXPECT_EQ(body.size(), c.fullLines * 78 + c.rest) << c.bytes;
        EXPECT_EQ(CountOf(body, "\r\n"), static_cast<int>(c.fullLines)) << c.bytes;
        // A body that ends exactly on a line boundary still ends with CR LF; empty data gives an
        // empty body.
        if (c.rest == 0 && c.fullLines > 0) {
            EXPECT_EQ(body.substr(body.size() - 2), "\r\n");
        }
        // Removing the line breaks must leave exactly the unwrapped encoding.
        EXPECT_EQ(StripChars(body, "\r\n"), Base64EncodeString(data)) << c.bytes;
    }
}

}  // namespace
}  // namespace qv
