// PIT report writer: the fixed layout, the column padding and the wrapping of
// the message text into "301 " lines.
#include "compose/PitWriter.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "compose/PitFile.h"
#include "support/DateTime.h"

namespace qv {
namespace {

// Column widths in the expected rows are written as counts through these helpers, so each field's
// padding can be read straight off the expectation.
std::string Sp(int n) { return std::string(static_cast<size_t>(n), ' '); }
std::string Dash(int n) { return std::string(static_cast<size_t>(n), '-'); }

// 6 December 2008, 14:15:30.
TDateTime ReportTime() {
    // Both parts start at zero, so a failed encode leaves a recorded failure and a zero part; the
    // report stamp is the sum of the two.
    TDateTime date = 0, time = 0;
    EXPECT_TRUE(TryEncodeDate(2008, 12, 6, date));
    EXPECT_TRUE(TryEncodeTime(14, 15, 30, 0, time));
    return date + time;
}

// Exactly 64 characters: all of it fits in line 001, nothing after it does.
constexpr char kPractice64[] = "Riverside Family Medical Centre and Specialist Consulting Rooms ";
// sizeof counts the terminating NUL, hence the minus one; the assertion keeps the 64-character
// claim true if the text is edited.
static_assert(sizeof(kPractice64) - 1 == 64);

// Exercises the trimming and padding rules: an over-long practice name, a title with its own
// trailing space, an address with a CRLF break and a trailing space, and date and copy-to texts
// wrapped in spaces.
TPitFile TypicalRecord() {
    TPitFile pit;
    pit.Practice = std::string(kPractice64) + "of the Upper Valley";
    pit.EnquiryPhone = "03 9999 0000";
    pit.Referrer().Title = "Dr ";
    pit.Referrer().GivenNames = "John";
    pit.Referrer().Surname = "Smith";
    pit.Referrer().ProviderNumber = "123456AB";
    pit.Referrer().Code = "C7";
    // The sender is a copy of the referrer, so the 010 row and the 121 row describe the same
    // person.
    pit.Sender() = pit.Referrer();
    pit.Recipient.Title = "Prof ";
    pit.Recipient.GivenNames = "Mary Anne";
    pit.Recipient.Surname = "Jones";
    pit.Recipient.ProviderNumber = "7654321X";
    pit.PatientSurname = "Montgomery-Smythe";
    pit.PatientGivenNames = "Alexandra Elizabeth";
    pit.PatientDobText = "12 MAR 1950";
    pit.PatientSex = "F";
    pit.PatientAddress = "12 High St\r\nSpringfield 3000 ";
    pit.YourReference = "YR1";
    pit.LabReference = "LAB-42";
    pit.MedicareNumber = "2123456701";
    pit.MessageTitle = "Referral to cardiologist";
    pit.RequestedText = " 05/12/2008 10:00 ";
    pit.CollectedText = "05/12/2008 10:00  ";
    pit.CopyTo = "  Dr Who  ";
    pit.Specimen = "Blood";
    // The first entry becomes the marked heading and the empty entry becomes a bare 301 row.
    pit.MessageText = {"Referral", "Dear Mary,", "", "Thank you."};
    pit.AckLine = true;
    pit.SignatureLine = true;
    return pit;
}

// Only the overlapping lines are compared, so a length mismatch cannot index past either vector;
// the size difference is then reported on its own, and each differing line is tagged with its
// index.
void ExpectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected) {
    for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i)
        EXPECT_EQ(actual[i], expected[i]) << "line " << i;
    EXPECT_EQ(actual.size(), expected.size());
}

TEST(PitWriterLayout, TypicalRecordLineByLine) {
    TPitFile pit = TypicalRecord();
    BuildPitAt(pit, ReportTime());

    // Widths traced from the rows: in 010 the name field is 34 wide (John Smith is 10, plus 24
    // spaces) and the code field is 10 (C7 plus 8); in 021 the fields are 12, 31 and 15 wide; in
    // 104 the birthdate takes 15 (11 plus 4); in 121 and 123 the given names and surname are
    // padded to 34 after the title (Mary Anne Jones is 15, plus 19); 001 is 4 + 64 + 2 = 70
    // characters.
    const std::vector<std::string> expected = {
        "001 " + std::string(kPractice64) + "05",
        "002",
        "003 Report Run Number :0001 Created:    06/12/2008      at    14:15:30",
        "004 Surgery: T       Reports:",
        "009 " + Dash(56) + "-- ACK ---",
        "010 John Smith" + Sp(24) + "C7" + Sp(8) + "123456AB",
        "019 " + Dash(66),
        "020 Your Ref.   Patient Name                   Lab Ref.       Test",
        // The name column holds 31 characters: the given names are cut.
        "021 YR1" + Sp(9) + "Montgomery-Smythe,Alexandra Eli" + "LAB-42" + Sp(9) + "Referral to cardiologist",
        "029 " + Dash(66),
        "100 Start Patient  :      Montgomery-Smythe,Alexandra Elizabeth",
        "101                       12 High St Springfield 3000",
        "104                       Birthdate: 12 MAR 1950" + Sp(4) + "Age: Y00.0 Sex: F",
        "109",
        "110 Your Reference :      YR1",
        "111 Lab Reference  :      LAB-42",
        "112 Medicare Number:      2123456701",
        "115 Phone Enquiries:      03 9999 0000",
        "119",
        // The title carries its own trailing space, so two spaces follow it.
        "121 Referred By    :      Dr  John Smith" + Sp(24) + "123456AB",
        "122 Copy To        :      Dr Who",
        "123 Addressee      :      Prof  Mary Anne Jones" + Sp(19) + "7654321X",
        "129",
        "200 Start of Result:      ",
        "201        Specimen:      Blood",
        "203       Requested:      05/12/2008 10:00",
        "204       Collected:      05/12/2008 10:00",
        "205    Name of Test:      Referral to cardiologist",
        "206        Reported:      06/12/2008 14:15:30",
        "207    Confidential:      ",
        "208   Test Category:      ",
        "210   Normal Result:      ",
        "299",
        "301 " + Dash(66),
        "301 ~SUNDFG01~Referral~EUNDFG99~",
        "301 Dear Mary,",
        "301 ",
        "301 Thank you.",
        "301 <#SIGNATURE DETAILS>",
        "309",
        "390 End of Report  :",
        "399 " + Dash(66),
        "999 END OF LISTING - Run Number:0001  06/12/2008  14:15:30",
    };
    ExpectLines(pit.PitLines, expected);
    EXPECT_EQ(pit.PitLines.front().size(), 70u);
}

// With no title, code, ack or signature the same rows still appear with blank fields; the typical
// record has 43 rows, and this one has 4 fewer because it has one message line instead of four and
// no signature row.
TEST(PitWriterLayout, PlainRecordWithoutTitlesAckOrSignature) {
    TPitFile pit;
    pit.Referrer().GivenNames = "Ann";
    pit.Referrer().Surname = "Lee";
    pit.Referrer().ProviderNumber = "111";
    pit.Recipient.Surname = "Brown";
    pit.Practice = "Short Practice";
    pit.MessageText = {"Hello"};
    BuildPitAt(pit, ReportTime());

    ASSERT_EQ(pit.PitLines.size(), 39u);
    EXPECT_EQ(pit.PitLines[0], "001 Short Practice" + Sp(50) + "05");
    // Without the ack flag all 66 dashes are written; with it the last 10 give way to the ACK tag,
    // 56 + 10 = 66.
    EXPECT_EQ(pit.PitLines[4], "009 " + Dash(66));
    // An empty code still takes its 10 columns before the provider number.
    EXPECT_EQ(pit.PitLines[5], "010 Ann Lee" + Sp(27) + Sp(10) + "111");
    // With every field empty, the comma between surname and given names still sits inside the
    // 31-column name field, between the 12 columns of the reference and the 15 of the lab
    // reference.
    EXPECT_EQ(pit.PitLines[8], "021 " + Sp(12) + "," + Sp(30) + Sp(15));
    EXPECT_EQ(pit.PitLines[12], "104                       Birthdate: " + Sp(15) + "Age: Y00.0 Sex: ");
    // Index 19 is the 121 row; with no title the name starts right after the label padding, with
    // no extra space.
    EXPECT_EQ(pit.PitLines[19], "121 Referred By    :      Ann Lee" + Sp(27) + "111");
    // Empty given names still leave the space before the surname.
    EXPECT_EQ(pit.PitLines[21], "123 Addressee      :      " + std::string(" Brown") + Sp(28));
    EXPECT_EQ(pit.PitLines[33], "301 " + Dash(66));
    EXPECT_EQ(pit.PitLines[34], "301 ~SUNDFG01~Hello~EUNDFG99~");
    EXPECT_EQ(pit.PitLines[35], "309");
}

TEST(PitWriterLayout, EmptyMessageTextKeepsTheSeparatorLine) {
    TPitFile pit = TypicalRecord();
    pit.MessageText.clear();
    BuildPitAt(pit, ReportTime());

    const auto& lines = pit.PitLines;
    ASSERT_GE(lines.size(), 7u);
    // Five rows follow the separator (signature, 309, 390, 399 and 999), so it sits six from the
    // end, and no heading row appears when there is no message text.
    const size_t sep = lines.size() - 6;
    EXPECT_EQ(lines[sep - 1], "299");
    EXPECT_EQ(lines[sep], "301 " + Dash(66));
    EXPECT_EQ(lines[sep + 1], "301 <#SIGNATURE DETAILS>");
    EXPECT_EQ(lines[sep + 2], "309");
}

TEST(PitWriterLayout, PatientAddressLinesAreJoinedWithSpaces) {
    TPitFile pit;
    // Leading spaces, a CRLF, a lone CR and a trailing LF: each break becomes one space and the
    // ends are trimmed. Index 11 is the 101 row.
    pit.PatientAddress = "  Unit 1\r\n12 High St\rSpringfield\n";
    BuildPitAt(pit, ReportTime());
    ASSERT_GT(pit.PitLines.size(), 11u);
    EXPECT_EQ(pit.PitLines[11], "101                       Unit 1 12 High St Springfield");
}

TEST(PitWriterLayout, MessageTextIsLeftAsFoundAndReRunsStartAfresh) {
    TPitFile pit = TypicalRecord();
    // A plain copy taken before the build, to show the build leaves the message text as it found
    // it.
    const std::vector<std::string> original = pit.MessageText.ToVector();
    // A leftover row that must not survive the build.
    pit.PitLines = {"stale line"};
    BuildPitAt(pit, ReportTime());
    EXPECT_EQ(pit.MessageText, original);
    const std::vector<std::string> first = pit.PitLines;
    EXPECT_EQ(first.front().substr(0, 4), "001 ");

    // A second build on the same record must give identical rows, so it neither appends to them
    // nor wraps the already-used text again.
    BuildPitAt(pit, ReportTime());
    EXPECT_EQ(pit.PitLines, first);
    EXPECT_EQ(pit.MessageText, original);
}

// BuildPit takes no time argument; the date and time captured from row 003 must reappear in rows
// 206 and 999, so all three come from one reading. Index 28 is the 206 row.
TEST(PitWriterLayout, BuildPitStampsOneReadingOfTheClock) {
    TPitFile pit = TypicalRecord();
    pit.BuildPit();
    const auto& lines = pit.PitLines;
    ASSERT_GE(lines.size(), 30u);

    std::smatch m3, m206, m999;
    const std::string l003 = lines[2], l206 = lines[28], l999 = lines.back();
    ASSERT_TRUE(std::regex_match(
        l003, m3,
        std::regex(R"(003 Report Run Number :0001 Created:    (\d\d/\d\d/\d{4})      at    (\d\d:\d\d:\d\d))")));
    ASSERT_TRUE(std::regex_match(l206, m206, std::regex(R"(206        Reported:      (\S+) (\S+))")));
    ASSERT_TRUE(std::regex_match(l999, m999, std::regex(R"(999 END OF LISTING - Run Number:0001  (\S+)  (\S+))")));
    EXPECT_EQ(m206[1], m3[1]);
    EXPECT_EQ(m206[2], m3[2]);
    EXPECT_EQ(m999[1], m3[1]);
    EXPECT_EQ(m999[2], m3[2]);
}

TEST(PitWriterHelpers, Pad) {
    // Shorter text is padded with spaces and longer text is cut to the width; a width of 0 gives
    // an empty string.
    EXPECT_EQ(Pad(5, "abc"), "abc  ");
    EXPECT_EQ(Pad(3, "abcdef"), "abc");
    EXPECT_EQ(Pad(4, ""), "    ");
    EXPECT_EQ(Pad(0, "abc"), "");
}

struct VisibleCase {
    const char* word;
    int visible;
};

// Lets gtest print the word in failure messages instead of the struct's raw bytes.
void PrintTo(const VisibleCase& c, std::ostream* os) { *os << '"' << c.word << '"'; }

class VisibleLengthTest : public ::testing::TestWithParam<VisibleCase> {};

TEST_P(VisibleLengthTest, CountsWhatTheReaderSees) { EXPECT_EQ(VisibleLength(GetParam().word), GetParam().visible); }

// Worked case: in ab~Sxx~cd the span ~Sxx~ opens with ~S and closes at the next tilde, so its five
// characters drop and 4 remain; in x~Emark~y~S the span ~Emark~ drops, while the unclosed ~S
// counts, leaving x, y, ~ and S.
INSTANTIATE_TEST_SUITE_P(Marks, VisibleLengthTest,
                         ::testing::Values(VisibleCase{"", 0}, VisibleCase{"Referral", 8},
                                           VisibleCase{"~SUNDFG01~Referral~EUNDFG99~", 8},
                                           VisibleCase{"~SUNDFG01~Dear", 4}, VisibleCase{"Mary~EUNDFG99~", 4},
                                           VisibleCase{"ab~Sxx~cd", 4},
                                           // fewer than two tildes: every character counts
                                           VisibleCase{"a~Sb", 4},
                                           // "~" before anything but S or E counts with its partner
                                           VisibleCase{"~x~y", 4}, VisibleCase{"a~~Sb~c", 7},
                                           // a mark that never closes is counted as typed
                                           VisibleCase{"x~Emark~y~S", 4}));

struct WrapCase {
    const char* name;
    std::vector<std::string> input;
    std::vector<std::string> expected;
};

void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class WrapMessageTextTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(WrapMessageTextTest, Wraps) {
    std::vector<std::string> lines = GetParam().input;
    WrapMessageText(lines);
    ExpectLines(lines, GetParam().expected);
}

// 70 letters that are not a ruler.
const std::string kLongWord =
    "abcdefghij"
    "klmnopqrst"
    "uvwxyzABCD"
    "EFGHIJKLMN"
    "OPQRSTUVWX"
    "YZ01234567"
    "89abcdefgh";
// 54 characters chosen so that the 301 prefix, this word and a space use 59 columns, leaving
// exactly 5 before the 64-column limit.
const std::string k54 = kLongWord.substr(0, 54);
// A one-letter first line turns into this heading, so every case that starts with H expects it
// first.
const std::string kHead = "301 ~SUNDFG01~H~EUNDFG99~";

// Case names become test names, so each must be unique and made only of letters, digits and
// underscores.
std::string WrapName(const ::testing::TestParamInfo<WrapCase>& info) { return info.param.name; }

// Two widths are at play: an ordinary word may end at column 64, but a piece cut from an over-long
// word ends at column 60 with its hyphen. After Intro and a space, 10 columns are used, so the
// first piece is 49 characters plus the hyphen and the other 21 of the 70 go to the next row. On
// an empty row the piece is 55 characters. A run of 70 dashes or equals signs gets a row of its
// own and is cut to 60.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapMessageTextTest,
    ::testing::Values(
        WrapCase{"Empty", {}, {}},
        WrapCase{
            "HeadingMarksAroundTrimmedFirstLine", {"  Referral letter "}, {"301 ~SUNDFG01~Referral letter~EUNDFG99~"}},
        WrapCase{"HeadingMarksAddedOnce",
                 {"Note ~SUNDFG01~Referral~EUNDFG99~", "Body"},
                 {"301 Note ~SUNDFG01~Referral~EUNDFG99~", "301 Body"}},
        WrapCase{"EmptyLineInsideGivesBarePrefix",
                 {"First", "", "Second"},
                 {"301 ~SUNDFG01~First~EUNDFG99~", "301 ", "301 Second"}},
        // "301 ", 54 characters and a space use 59; a 5-character word fills the line to 64 exactly.
        WrapCase{"WordFillingTheLineExactlyFits", {"H", k54 + " 12345"}, {kHead, "301 " + k54 + " 12345"}},
        WrapCase{"OneMoreCharacterWraps", {"H", k54 + " 123456"}, {kHead, "301 " + k54 + " ", "301 123456"}},
        WrapCase{"WrappedWordCarriesOnTheNewLine",
                 {"H", k54 + " 123456 end"},
                 {kHead, "301 " + k54 + " ", "301 123456 end"}},
        // The marks take no width: 4 + 51 + 9 = 64 still fits on one line.
        WrapCase{"MarksTakeNoWidth",
                 {std::string(50, 'x').replace(0, 1, "y") + " tail12345"},
                 {"301 ~SUNDFG01~y" + std::string(49, 'x') + " tail12345~EUNDFG99~"}},
        WrapCase{"LongWordSplitOnEmptyLineRestThenSpace",
                 {"H", kLongWord + " next"},
                 {kHead, "301 " + kLongWord.substr(0, 55) + "-", "301 " + kLongWord.substr(55) + " next"}},
        WrapCase{"LongWordEndingItsLine",
                 {"H", kLongWord, "after"},
                 {kHead, "301 " + kLongWord.substr(0, 55) + "-", "301 " + kLongWord.substr(55), "301 after"}},
        // Used is 10 after "Intro ": the first part takes 59 - 10 characters.
        WrapCase{"LongWordSplitAfterAWord",
                 {"H", "Intro " + kLongWord},
                 {kHead, "301 Intro " + kLongWord.substr(0, 49) + "-", "301 " + kLongWord.substr(49)}},
        WrapCase{"RulerOnItsOwnLineIsCutTo60",
                 {"H", "Intro", std::string(70, '-'), "After"},
                 {kHead, "301 Intro", "301 " + Dash(60), "301 After"}},
        WrapCase{"RulerInsideALineStartsANewLine",
                 {"H", "Intro " + std::string(70, '=') + " After"},
                 {kHead, "301 Intro ", "301 " + std::string(60, '='), "301 After"}},
        WrapCase{"RulerAsVeryLastWordIsKept", {"H", std::string(70, '-')}, {kHead, "301 " + Dash(60)}}),
    WrapName);

// On a fresh row 4 + 55 + 1 = 60: the cut piece and its hyphen end exactly at column 60.
TEST(WrapMessageText, SplitLineIsSixtyColumnsWide) {
    std::vector<std::string> lines = {"H", kLongWord};
    WrapMessageText(lines);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1].size(), 60u);
    EXPECT_EQ(lines[1].back(), '-');
}

}  // namespace
}  // namespace qv
