/*
 * Tests for the health-message header parser and the helpers that turn its record into a file
 * name, a recipient line, a signer identity and a signature notice. Each print job is built as
 * CRLF-ended lines and parsed through the fixture with a fixed "now" and a day-first date order,
 * so the results don't depend on the clock or the machine's locale. The parameterised suites
 * derive from the fixture, so they share Parse and FullJobWith, and FullJobWith changes one
 * labelled line of the complete header at a time. The validation tests feed parsed records to
 * ValidateMessage and read what it showed from a ScriptedPrompts double.
 */
#include "compose/HeaderParser.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/doubles/ScriptedPrompts.h"
#include "platform/DateOrder.h"
#include "support/DateTime.h"

namespace qv {
namespace {

using Lines = std::vector<std::string>;

// Every line, the last included, is followed by CRLF, so {"a", "b"} gives "a\r\nb\r\n" and an
// empty list gives an empty job.
std::string Job(const Lines& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\r\n";
    return s;
}

// Both parts start at 0 and are added, so the time becomes a fraction of the day on top of the
// date. EXPECT_TRUE records a failed encode but doesn't return, so the test goes on with whatever
// was encoded.
TDateTime Date(int y, int m, int d, int h = 0, int n = 0, int s = 0) {
    TDateTime date = 0, time = 0;
    EXPECT_TRUE(TryEncodeDate(y, m, d, date));
    EXPECT_TRUE(TryEncodeTime(h, n, s, 0, time));
    return date + time;
}

// A complete header as a practice application prints it.
const Lines kFullJob = {
    "Quorvel Electronic Health Message V1.5",
    "Message Date    : 06/12/2008 14:15",
    "Letter Head     : Standard Letter ",
    "Report Printer  : Office Laser",
    "Digital Signing : Y",
    "Practice        : Hillside Clinic",
    "Message Title   : Referral",
    "Print Paper Copy: Yes",
    "Recipient Name  : Dr Smith, John Provider: 123456AB",
    "Recipient Addr1 : 1 Main St, Suite 2",
    "Recipient Addr2 : Springfield, NSW",
    "Recipient Addr3 : 2000, Australia",
    "Recipient Email : john.smith@example.org",
    "Message Format  : PIT",
    "Recipient Phone : 02 9999 0000",
    "Sender          : Prof Jones, Mary Provider: 654321CD",
    "Sender Address  : 10 High Street",
    "                  Springfield  NSW 2000",
    "Sender Email    : mary.jones@example.org",
    "Patient Name    : Citizen , Jane Anne",
    "Patient Address : 5 Low Road",
    "                  Springfield",
    "Patient Phone   : 02 8888 1111",
    "Patient DOB/Sex : 12/03/1950 Sex: F",
    "Message Text    :",
    "",
    "Dear John,",
    "",
    "  Thank you for seeing Jane.",
    "",
    "   ",
    "",
};

// SetUp and TearDown bracket every test, including each instance of the derived parameterised
// suites, so a test that changes the date order doesn't leak it into the next.
class HeaderParserTest : public ::testing::Test {
   protected:
    // Day-first order makes "06/12/2008" read as 6 December. TearDown puts the override back to
    // empty so that suites outside this fixture don't inherit it.
    void SetUp() override { SetShortDateOrderOverride("DMY"); }
    void TearDown() override { SetShortDateOrderOverride(""); }

    // Goes through the overload that takes a time, so undated and unreadable dates resolve to kNow
    // and the results repeat. The hesa flag defaults to true, as the signing tests need it.
    ParsedHeader Parse(const std::string& job, bool hesa = true) {
        ParsedHeader h;
        ParseHealthHeader(job, hesa, kNow, h);
        return h;
    }
    // The full job with one line replaced (or, with an empty replacement, left out).
    static std::string FullJobWith(const std::string& labelStart, const std::string& replacement) {
        // Labels are a fixed 17 characters (for example, "Practice" plus eight blanks plus the
        // colon), so passing that padded label picks exactly one line of the full job.
        Lines lines;
        for (const auto& l : kFullJob) {
            // A prefix test: every line that starts with labelStart is dropped, and the comparison
            // is case-sensitive. Unlabelled continuation lines such as the second sender-address
            // line stay in place, which the address-joining tests rely on.
            if (l.rfind(labelStart, 0) == 0) {
                if (!replacement.empty()) lines.push_back(replacement);
            } else {
                lines.push_back(l);
            }
        }
        return Job(lines);
    }

    // 6 December 2008 14:15:30. The parsed dates expected below are 14:15 with no seconds, so the
    // parser is expected to drop them.
    const TDateTime kNow = Date(2008, 12, 6, 14, 15, 30);
};

// Parses the complete header and checks each field. It is the baseline that FullJobWith and the
// validation tests vary.
TEST_F(HeaderParserTest, ReadsEveryFieldOfACompleteHeader) {
    const ParsedHeader h = Parse(Job(kFullJob));
    const TPitFile& p = h.record;

    EXPECT_TRUE(p.AckLine);
    EXPECT_TRUE(p.SignatureLine);
    // The text keeps the blank that follows the colon, unlike most values, which are trimmed.
    EXPECT_EQ(p.MessageDateText, " 06/12/2008 14:15");  // kept as printed
    EXPECT_DOUBLE_EQ(p.MessageDate, Date(2008, 12, 6, 14, 15));
    // With no separate request or collection date printed, both are expected to copy the message
    // date and its text.
    EXPECT_EQ(p.RequestedText, p.MessageDateText);
    EXPECT_EQ(p.CollectedText, p.MessageDateText);
    EXPECT_DOUBLE_EQ(p.RequestedDate, p.MessageDate);
    EXPECT_DOUBLE_EQ(p.CollectedDate, p.MessageDate);

    EXPECT_EQ(h.letterheadName, "Standard Letter");
    EXPECT_EQ(h.reportPrinter, "Office Laser");
    EXPECT_TRUE(h.signWish);
    EXPECT_TRUE(h.paperCopyWish);
    EXPECT_EQ(h.format, ParsedHeader::Format::PIT);
    EXPECT_EQ(p.Practice, "Hillside Clinic");
    EXPECT_EQ(p.MessageTitle, "Referral");

    // A title is expected to keep one trailing blank, so that it can be joined straight to the
    // surname.
    EXPECT_EQ(p.Recipient.Title, "Dr ");
    EXPECT_EQ(p.Recipient.Surname, "Smith");
    EXPECT_EQ(p.Recipient.GivenNames, "John");
    EXPECT_EQ(p.Recipient.ProviderNumber, "123456AB");
    // Commas of lines 1 and 2 become blanks; lines are then "CR , " separated.
    EXPECT_EQ(p.Recipient.Address, "1 Main St  Suite 2\r, Springfield  NSW\r, 2000, Australia");
    EXPECT_EQ(p.Recipient.Email, "john.smith@example.org");
    EXPECT_EQ(p.Recipient.Phone, "02 9999 0000");

    EXPECT_EQ(p.Sender().Title, "Prof ");
    EXPECT_EQ(p.Sender().Surname, "Jones");
    EXPECT_EQ(p.Sender().GivenNames, "Mary");
    EXPECT_EQ(p.Sender().ProviderNumber, "654321CD");
    EXPECT_EQ(p.Sender().Address, "10 High Street Springfield NSW 2000");
    EXPECT_EQ(p.Sender().Email, "mary.jones@example.org");

    // Referrer is expected to be a copy of the sender. The loop checks that every doctor slot past
    // the first two stays empty.
    const TDoctorRecord& r = p.Referrer();
    EXPECT_EQ(r.Title, "Prof ");
    EXPECT_EQ(r.Surname, "Jones");
    EXPECT_EQ(r.GivenNames, "Mary");
    EXPECT_EQ(r.ProviderNumber, "654321CD");
    EXPECT_EQ(r.Address, p.Sender().Address);
    EXPECT_EQ(r.Email, "mary.jones@example.org");
    for (size_t i = 2; i < p.Doctors.size(); ++i) EXPECT_TRUE(p.Doctors[i].Surname.empty()) << i;

    EXPECT_EQ(p.PatientSurname, "Citizen");
    EXPECT_EQ(p.PatientGivenNames, "Jane Anne");
    EXPECT_EQ(p.PatientAddress, "5 Low Road Springfield");
    EXPECT_EQ(p.PatientPhone, "02 8888 1111");
    EXPECT_EQ(p.PatientDobText, "12/03/1950");
    EXPECT_EQ(p.PatientSex, "F");
    EXPECT_DOUBLE_EQ(p.PatientDob, Date(1950, 3, 12));
    EXPECT_EQ(p.PatientAge, "00.0 ");

    // The trailing blank lines, including the whitespace-only "   ", are cut. The inner blank line
    // and the leading indent of "  Thank you" are kept.
    EXPECT_EQ(p.MessageText, (Lines{"Dear John,", "", "  Thank you for seeing Jane."}));
}

// The same ParsedHeader is reused. The second, keyword-only parse with hesa false must clear
// everything the first one filled, not just overwrite the labels it finds.
TEST_F(HeaderParserTest, ParsingResetsWhatAnEarlierJobLeft) {
    ParsedHeader h;
    ParseHealthHeader(Job(kFullJob), true, kNow, h);
    ParseHealthHeader(Job({kHealthMessageKeyword}), false, kNow, h);
    EXPECT_TRUE(h.record.PatientSurname.empty());
    EXPECT_TRUE(h.record.MessageText.empty());
    EXPECT_TRUE(h.letterheadName.empty());
    EXPECT_FALSE(h.signWish);
    EXPECT_FALSE(h.paperCopyWish);
}

// The parse runs under month-first order. The generated text is still written day-first, and the
// date is expected to read back as 6 December, not 12 June.
TEST_F(HeaderParserTest, UndatedJobKeepsTheRightDateInAMonthFirstLocale) {
    SetShortDateOrderOverride("MDY");
    const ParsedHeader h = Parse(Job({kHealthMessageKeyword}));
    SetShortDateOrderOverride("DMY");
    EXPECT_EQ(h.record.MessageDateText, "06/12/2008 14:15");
    EXPECT_DOUBLE_EQ(h.record.MessageDate, Date(2008, 12, 6, 14, 15));
}

// "Message Date : ASAP" once went out as 30 December 1899 (18991230000000 in ORC and OBR).
TEST_F(HeaderParserTest, UnreadableMessageDateIsDatedNowWithAWarning) {
    // A word, a phrase, an impossible 31 February and all zeros each fall back to kNow at minute
    // precision. Each gives exactly one warning, which quotes the value as printed.
    for (const std::string printed : {"ASAP", "as soon as possible", "31/02/2008", "00/00/0000"}) {
        const ParsedHeader h = Parse(FullJobWith("Message Date", "Message Date    : " + printed));
        const TPitFile& p = h.record;
        EXPECT_EQ(p.MessageDateText, "06/12/2008 14:15") << printed;
        EXPECT_DOUBLE_EQ(p.MessageDate, Date(2008, 12, 6, 14, 15)) << printed;
        EXPECT_DOUBLE_EQ(p.RequestedDate, p.MessageDate) << printed;
        EXPECT_DOUBLE_EQ(p.CollectedDate, p.MessageDate) << printed;
        EXPECT_EQ(p.RequestedText, p.MessageDateText) << printed;
        ASSERT_EQ(h.warnings.size(), 1u) << printed;
        EXPECT_EQ(h.warnings[0],
                  "The Message Date \"" + printed + "\" is not a date; the message is dated now, 06/12/2008 14:15.");
    }
}

// A missing label and a value of only blanks are both treated as "no date": dated now, but with no
// warning, unlike the unreadable values above.
TEST_F(HeaderParserTest, BlankOrReadableMessageDatesGiveNoWarning) {
    EXPECT_TRUE(Parse(Job(kFullJob)).warnings.empty());
    EXPECT_TRUE(Parse(Job({kHealthMessageKeyword})).warnings.empty());
    const ParsedHeader blank = Parse(FullJobWith("Message Date", "Message Date    :    "));
    EXPECT_TRUE(blank.warnings.empty());
    EXPECT_DOUBLE_EQ(blank.record.MessageDate, Date(2008, 12, 6, 14, 15));  // a blank date is no date: now
}

// Only the keyword line, so the date comes from kNow and every other field keeps its empty
// default.
TEST_F(HeaderParserTest, KeywordOnlyJobIsDatedNowAndLeavesEverythingElseEmpty) {
    const ParsedHeader h = Parse(Job({kHealthMessageKeyword}));
    const TPitFile& p = h.record;
    EXPECT_EQ(p.MessageDateText, "06/12/2008 14:15");
    EXPECT_DOUBLE_EQ(p.MessageDate, Date(2008, 12, 6, 14, 15));
    EXPECT_EQ(p.RequestedText, "06/12/2008 14:15");
    EXPECT_DOUBLE_EQ(p.CollectedDate, p.MessageDate);
    EXPECT_TRUE(h.letterheadName.empty());
    EXPECT_TRUE(h.reportPrinter.empty());
    EXPECT_FALSE(h.signWish);
    EXPECT_FALSE(h.paperCopyWish);
    EXPECT_EQ(h.format, ParsedHeader::Format::PIT);
    EXPECT_TRUE(p.Recipient.Surname.empty());
    EXPECT_TRUE(p.Recipient.Title.empty());
    EXPECT_EQ(p.Recipient.Address, "\r, \r, ");  // three empty lines in the composing form
    EXPECT_TRUE(p.Sender().Address.empty());
    EXPECT_TRUE(p.PatientSurname.empty());
    EXPECT_TRUE(p.PatientDobText.empty());
    // 0 is the "no valid date" value, the same one DobCase uses with year 0.
    EXPECT_DOUBLE_EQ(p.PatientDob, 0);
    EXPECT_TRUE(p.PatientSex.empty());
    EXPECT_TRUE(p.PatientAddress.empty());
    EXPECT_TRUE(p.MessageText.empty());
}

TEST_F(HeaderParserTest, JobWithoutADateUsesTheCurrentTime) {
    // The overload without a time reads the clock itself; the date it writes
    // must be the one the parser then reads back.
    ParsedHeader h;
    ParseHealthHeader(Job({kHealthMessageKeyword}), true, h);
    // "dd/mm/yyyy hh:nn" is 10 + 1 + 5 = 16 characters, with the first '/' at index 2 and the
    // blank at index 10.
    ASSERT_EQ(h.record.MessageDateText.size(), 16u);
    EXPECT_EQ(h.record.MessageDateText[2], '/');
    EXPECT_EQ(h.record.MessageDateText[10], ' ');
    EXPECT_EQ(h.record.MessageDateText, FormatDateTime("dd/mm/yyyy hh:nn", h.record.MessageDate));
}

TEST_F(HeaderParserTest, FirstOfTwoPrintedLabelsWins) {
    // The second group of lines comes after "Message Text    :", so it ends up in the message
    // text.
    std::string job = Job(kFullJob) + Job({"Practice        : Second Clinic", "Patient Name    : Other, Person",
                                           "Message Date    : 01/01/2001 01:01"});
    // The message text runs to the end of the job, so the repeated lines land
    // there; the header fields keep their first values.
    const ParsedHeader h = Parse(job);
    EXPECT_EQ(h.record.Practice, "Hillside Clinic");
    EXPECT_EQ(h.record.PatientSurname, "Citizen");
    EXPECT_DOUBLE_EQ(h.record.MessageDate, Date(2008, 12, 6, 14, 15));
}

// Each label that is absent leaves its field empty. It doesn't leave an error or take a value from
// a neighbouring line.
TEST_F(HeaderParserTest, MissingLabelsGiveEmptyValues) {
    const ParsedHeader h = Parse(Job({kHealthMessageKeyword, "Patient Name    : Citizen, Jane"}));
    EXPECT_EQ(h.record.PatientSurname, "Citizen");
    EXPECT_TRUE(h.record.Practice.empty());
    EXPECT_TRUE(h.record.MessageTitle.empty());
    EXPECT_TRUE(h.record.Recipient.Email.empty());
    EXPECT_TRUE(h.record.Sender().Surname.empty());
    EXPECT_TRUE(h.record.PatientPhone.empty());
}

// "Practice       :" has one blank too few, "PRACTICE" differs in case, and "Message Title :" is
// short. None of them is 17 characters of the exact label.
TEST_F(HeaderParserTest, LabelsAreMatchedExactly) {
    // Wrong padding or case is not the label.
    const ParsedHeader h =
        Parse(Job({kHealthMessageKeyword, "Practice       : Short", "PRACTICE        : Upper", "Message Title :"}));
    EXPECT_TRUE(h.record.Practice.empty());
    EXPECT_TRUE(h.record.MessageTitle.empty());
}

// There is no CRLF after the last value. The value still ends at the end of the job and is trimmed
// at both ends: "  Hillside  " gives "Hillside".
TEST_F(HeaderParserTest, ValueAtTheVeryEndOfTheJobWithoutLineEnd) {
    const ParsedHeader h = Parse(std::string(kHealthMessageKeyword) + "\r\nPractice        :  Hillside  ");
    EXPECT_EQ(h.record.Practice, "Hillside");
}

// Expected results for one name line. asSender picks the "Sender" label over "Recipient Name", and
// the title and name rules differ between the two.
struct NameCase {
    const char* value;
    bool asSender;
    const char* title;
    const char* surname;
    const char* given;
    const char* provider;
};

// Makes failures print which label and value the case used, rather than raw bytes.
std::ostream& operator<<(std::ostream& os, const NameCase& c) {
    return os << (c.asSender ? "sender " : "recipient ") << '"' << c.value << '"';
}

class NameRule : public HeaderParserTest, public ::testing::WithParamInterface<NameCase> {};

// Besides the split, a sender must also appear as Referrer, and the other party must stay empty,
// so one label never fills both records.
TEST_P(NameRule, SplitsTitleNamesAndProvider) {
    const NameCase& c = GetParam();
    const std::string line = std::string(c.asSender ? "Sender          : " : "Recipient Name  : ") + c.value;
    const ParsedHeader h = Parse(Job({kHealthMessageKeyword, line}));
    const TDoctorRecord& d = c.asSender ? h.record.Sender() : h.record.Recipient;
    EXPECT_EQ(d.Title, c.title);
    EXPECT_EQ(d.Surname, c.surname);
    EXPECT_EQ(d.GivenNames, c.given);
    EXPECT_EQ(d.ProviderNumber, c.provider);
    if (c.asSender) {
        EXPECT_EQ(h.record.Referrer().Title, c.title);
        EXPECT_EQ(h.record.Referrer().Surname, c.surname);
        EXPECT_TRUE(h.record.Recipient.Surname.empty());
    } else {
        EXPECT_TRUE(h.record.Sender().Surname.empty());
    }
}

// The cases show that "Dr." loses its period but keeps a trailing blank, that case is kept, that
// extra blanks are trimmed, and that "Provider:" is matched case-sensitively: "provider: 12"
// leaves the value whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameRule,
    ::testing::Values(NameCase{"Dr Smith, John Provider: 123456AB", false, "Dr ", "Smith", "John", "123456AB"},
                      NameCase{"Dr Smith, John Provider: 123456AB", true, "Dr ", "Smith", "John", "123456AB"},
                      NameCase{"Dr. Smith, John Provider: 1", false, "Dr ", "Smith", "John", "1"},
                      NameCase{"dr smith Provider: 1", false, "dr ", "smith", "", "1"},
                      NameCase{"Mrs White, Ann Provider: 5", true, "Mrs ", "White", "Ann", "5"},
                      NameCase{"Miss White Provider: 5", true, "Miss ", "White", "", "5"},
                      NameCase{"Jones, Mary Provider: X9", false, "", "Jones", "Mary", "X9"},
                      NameCase{"Jones, Mary Provider: X9", true, "", "Jones", "Mary", "X9"},
                      NameCase{"  Dr   Smith ,  John   Provider:   12  ", false, "Dr ", "Smith", "John", "12"},
                      // Without "Provider:" the value is left whole.
                      NameCase{"Smith, John", false, "", "Smith, John", "", ""},
                      NameCase{"Dr Smith, John", true, "", "Dr Smith, John", "", ""},
                      NameCase{"Smith, John provider: 12", false, "", "Smith, John provider: 12", "", ""},
                      // A recipient's title may be any piece of the title list; a sender's must be a whole word.
                      NameCase{"M Smith Provider: 1", false, "M ", "Smith", "", "1"},
                      NameCase{"M Smith Provider: 1", true, "", "M Smith", "", "1"},
                      NameCase{"Professor Brown Provider: 9", false, "Professor ", "Brown", "", "9"},
                      NameCase{"Professor Brown Provider: 9", true, "", "Professor Brown", "", "9"},
                      NameCase{"Prof Brown, Amy Provider: 9", true, "Prof ", "Brown", "Amy", "9"},
                      // Only the first ten characters are looked at for a title.
                      NameCase{"Professorial Brown Provider: 9", false, "", "Professorial Brown", "", "9"},
                      // Nothing before "Provider:": no title for a recipient, a blank one for a sender.
                      NameCase{"Provider: 77", false, "", "", "", "77"},
                      NameCase{"Provider: 77", true, " ", "", "", "77"}, NameCase{"Provider:", false, "", "", "", ""}));

// One replacement line for "Print Paper Copy:" and whether a paper copy is then wished for.
struct PaperCase {
    const char* line;
    bool wanted;
};

class PaperCopy : public HeaderParserTest, public ::testing::WithParamInterface<PaperCase> {};

// The label is matched in any case. Y or Yes in any case, with blanks around it or none, counts as
// wanted. A blank before the colon makes it no label at all, and an empty line removes the label.
TEST_P(PaperCopy, LabelInAnyCase) {
    const ParsedHeader h = Parse(FullJobWith("Print Paper Copy:", GetParam().line));
    EXPECT_EQ(h.paperCopyWish, GetParam().wanted) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PaperCopy,
    ::testing::Values(PaperCase{"print paper copy: Yes", true}, PaperCase{"PRINT PAPER COPY: Yes", true},
                      PaperCase{"Print Paper Copy: y", true}, PaperCase{"pRiNt PaPeR cOpY:Y", true},
                      PaperCase{"PRINT PAPER COPY:   Y  ", true}, PaperCase{"Print Paper Copy: No", false},
                      PaperCase{"Print Paper Copy: N", false}, PaperCase{"Print Paper Copy:", false},
                      PaperCase{"", false}, PaperCase{"Print Paper Copy : Yes", false}));

// One replacement "Message Format" line and the format the parser should choose.
struct FormatCase {
    const char* line;
    ParsedHeader::Format format;
};

class FormatChoice : public HeaderParserTest, public ::testing::WithParamInterface<FormatCase> {};

// The match is case-insensitive and looks for the name anywhere in the value. RTF is checked
// first, so "HL7 or RTF" gives RTF. Anything else, or a missing label, gives PIT.
TEST_P(FormatChoice, RtfBeforeHl7ElsePit) {
    const ParsedHeader h = Parse(FullJobWith("Message Format  :", GetParam().line));
    EXPECT_EQ(h.format, GetParam().format) << GetParam().line;
}

INSTANTIATE_TEST_SUITE_P(Cases, FormatChoice,
                         ::testing::Values(FormatCase{"Message Format  : RTF", ParsedHeader::Format::RTF},
                                           FormatCase{"Message Format  : rtf", ParsedHeader::Format::RTF},
                                           FormatCase{"Message Format  : HL7", ParsedHeader::Format::HL7},
                                           FormatCase{"Message Format  :hl7", ParsedHeader::Format::HL7},
                                           FormatCase{"Message Format  : HL7 or RTF", ParsedHeader::Format::RTF},
                                           FormatCase{"Message Format  : rtf, hl7", ParsedHeader::Format::RTF},
                                           FormatCase{"Message Format  : PIT", ParsedHeader::Format::PIT},
                                           FormatCase{"Message Format  : Word", ParsedHeader::Format::PIT},
                                           FormatCase{"Message Format  :", ParsedHeader::Format::PIT},
                                           FormatCase{"", ParsedHeader::Format::PIT}));

// A replacement signing line, the hesa flag passed to Parse, and whether signing should be wished
// for.
struct SignCase {
    const char* line;
    bool hesa;
    bool wanted;
};

class SignWish : public HeaderParserTest, public ::testing::WithParamInterface<SignCase> {};

// Signing is wished for only when hesa is true and the value is Y or yes. With hesa false even "Y"
// gives false.
TEST_P(SignWish, OnlyWithTokensInUse) {
    const ParsedHeader h = Parse(FullJobWith("Digital Signing :", GetParam().line), GetParam().hesa);
    EXPECT_EQ(h.signWish, GetParam().wanted) << GetParam().line << " hesa=" << GetParam().hesa;
}

INSTANTIATE_TEST_SUITE_P(Cases, SignWish,
                         ::testing::Values(SignCase{"Digital Signing : Y", true, true},
                                           SignCase{"Digital Signing : yes", true, true},
                                           SignCase{"Digital Signing : Y", false, false},
                                           SignCase{"Digital Signing : yes", false, false},
                                           SignCase{"Digital Signing : N", true, false},
                                           SignCase{"Digital Signing :", true, false}, SignCase{"", true, false}));

// Expected date text, sex and date for one "Patient DOB/Sex" value.
struct DobCase {
    const char* value;
    const char* dobText;
    const char* sex;
    int year, month, day;  // year 0: no valid date
};

class DobSex : public HeaderParserTest, public ::testing::WithParamInterface<DobCase> {};

// The label in the replacement has no padding after the colon, so each value starts exactly as
// written in the case.
TEST_P(DobSex, SplitsDateAndSex) {
    const DobCase& c = GetParam();
    const ParsedHeader h = Parse(FullJobWith("Patient DOB/Sex :", std::string("Patient DOB/Sex :") + c.value));
    EXPECT_EQ(h.record.PatientDobText, c.dobText);
    EXPECT_EQ(h.record.PatientSex, c.sex);
    EXPECT_DOUBLE_EQ(h.record.PatientDob, c.year ? Date(c.year, c.month, c.day) : 0.0);
}

// The date text is upper-cased ("12 mar 1950" gives "12 MAR 1950") but the sex keeps its case.
// "Sex" matches in any case, with any spacing before the colon. "5th March 1950" still parses, and
// "unknown" is kept as text with no date.
INSTANTIATE_TEST_SUITE_P(Cases, DobSex,
                         ::testing::Values(DobCase{" 12/03/1950 Sex: F", "12/03/1950", "F", 1950, 3, 12},
                                           DobCase{" 12/03/1950 SEX:M", "12/03/1950", "M", 1950, 3, 12},
                                           DobCase{" 12 mar 1950 sex : m", "12 MAR 1950", "m", 1950, 3, 12},
                                           DobCase{" 5th March 1950", "5TH MARCH 1950", "", 1950, 3, 5},
                                           DobCase{" 12/03/1950 Sex:", "12/03/1950", "", 1950, 3, 12},
                                           DobCase{" Sex: F", "", "F", 0, 0, 0},
                                           DobCase{" unknown Sex: U", "UNKNOWN", "U", 0, 0, 0},
                                           DobCase{"", "", "", 0, 0, 0}));

// Without a comma the whole trimmed value is the surname, blanks inside it included.
TEST_F(HeaderParserTest, PatientNameWithoutCommaIsAllSurname) {
    const ParsedHeader h = Parse(FullJobWith("Patient Name    :", "Patient Name    :  Citizen Jane "));
    EXPECT_EQ(h.record.PatientSurname, "Citizen Jane");
    EXPECT_TRUE(h.record.PatientGivenNames.empty());
}

// The line after the label is an unlabelled continuation, "Springfield  NSW 2000". Its runs of
// blanks, and those of "Unit 4,  7", shrink to one blank each. The sender's commas are kept,
// unlike the recipient's.
TEST_F(HeaderParserTest, SenderAddressOverTwoLinesIsJoined) {
    const ParsedHeader h = Parse(FullJobWith("Sender Address  :", "Sender Address  :   Unit 4,  7 Long Lane  "));
    EXPECT_EQ(h.record.Sender().Address, "Unit 4, 7 Long Lane Springfield NSW 2000");
}

// With no "Patient Phone" label to stop it, the address takes in the following lines up to the end
// of the job.
TEST_F(HeaderParserTest, PatientAddressRunsToTheEndWithoutPhoneLabel) {
    const ParsedHeader h = Parse(Job({kHealthMessageKeyword, "Patient Address : 5 Low Road", "   Springfield"}));
    EXPECT_EQ(h.record.PatientAddress, "5 Low Road Springfield");
    EXPECT_TRUE(h.record.PatientPhone.empty());
}

// Blank and whitespace-only lines, " \t" included, are cut from both ends only. The inner lines, "
// " and the trailing blanks of "Last  " among them, are kept as printed.
TEST(ExtractMessageText, TrimsBlankLinesAtBothEndsOnly) {
    const std::string job =
        Job({kHealthMessageKeyword, "Message Text    :", "", " \t", "First", "", "  ", "Last  ", "", "   ", ""});
    EXPECT_EQ(ExtractMessageText(job), (Lines{"First", "", "  ", "Last  "}));
}

// Whatever follows the colon on the label line, its leading blank included, becomes the first
// line.
TEST(ExtractMessageText, RestOfTheLabelLineIsTheFirstLine) {
    const std::string job = Job({"Message Text    : Inline start", "second"});
    EXPECT_EQ(ExtractMessageText(job), (Lines{" Inline start", "second"}));
}

// Once the text has started, a second label is just another line of text.
TEST(ExtractMessageText, OnlyTheFirstLabelCounts) {
    const std::string job = Job({"Message Text    : one", "Message Text    : two"});
    EXPECT_EQ(ExtractMessageText(job), (Lines{" one", "Message Text    : two"}));
}

// No label, only blank lines after it, or a label with no line end at all: each gives no text.
TEST(ExtractMessageText, EmptyWhenMissingOrBlank) {
    EXPECT_TRUE(ExtractMessageText(Job({kHealthMessageKeyword})).empty());
    EXPECT_TRUE(ExtractMessageText(Job({"Message Text    :", "", "  ", ""})).empty());
    EXPECT_TRUE(ExtractMessageText("Message Text    :").empty());
}

// Underscores in the message text are the driver's underlining or ruled
// lines; they print as blanks.
TEST(ExtractMessageText, UnderscoresBecomeBlanks) {
    // Job lines as printed and the message lines expected from them.
    struct C {
        Lines printed, expected;
    } cases[] = {
        {{"Message Text    :", "See ECG_2024 attached."}, {"See ECG 2024 attached."}},
        {{"Message Text    :", "Signed: ____________"}, {"Signed:             "}},
        {{"Message Text    : __x__", "a_b"}, {"   x  ", "a b"}},
        // A ruled line alone is blank, so trimmed like any blank line.
        {{"Message Text    :", "______", "Text", "______"}, {"Text"}},
    };
    // printed[1] names the case in a failure, so every case needs at least two lines. "__x__"
    // after the colon's blank gives "   x  ", and "Signed: " followed by twelve underscores gives
    // twelve blanks.
    for (const auto& c : cases) EXPECT_EQ(ExtractMessageText(Job(c.printed)), c.expected) << c.printed[1];
}

// field picks which parsed value to compare, so one test body covers fields of both ParsedHeader
// and TPitFile.
struct UnderscoreCase {
    const char* name;
    std::string line;  // replaces the full job's line with the same label
    std::function<std::string(const ParsedHeader&)> field;
    std::string expected;
};

class HeaderUnderscoreTest : public HeaderParserTest, public ::testing::WithParamInterface<UnderscoreCase> {};

// The header's values are addresses and names: an underscore is part of them.
TEST_P(HeaderUnderscoreTest, ValuesKeepTheirUnderscores) {
    const UnderscoreCase& c = GetParam();
    // The first 17 characters are the padded label with its colon, for example "Recipient Email
    // :", which is what FullJobWith needs to replace the matching line.
    const std::string label = c.line.substr(0, 17);
    const ParsedHeader h = Parse(FullJobWith(label, c.line));
    EXPECT_EQ(c.field(h), c.expected);
}

// The last argument names each instance after its case's name, so failures say which field lost
// its underscore.
INSTANTIATE_TEST_SUITE_P(
    Fields, HeaderUnderscoreTest,
    ::testing::Values(
        UnderscoreCase{"RecipientEmail", "Recipient Email : john_smith@clinic.example.org",
                       [](const ParsedHeader& h) { return h.record.Recipient.Email; }, "john_smith@clinic.example.org"},
        UnderscoreCase{"SenderEmail", "Sender Email    : mary_jones@hillside.example.org",
                       [](const ParsedHeader& h) { return h.record.Sender().Email; },
                       "mary_jones@hillside.example.org"},
        UnderscoreCase{"ReferrerEmail", "Sender Email    : mary_jones@hillside.example.org",
                       [](const ParsedHeader& h) { return h.record.Referrer().Email; },
                       "mary_jones@hillside.example.org"},
        UnderscoreCase{"PatientName", "Patient Name    : O_Brien, Jane",
                       [](const ParsedHeader& h) { return h.record.PatientSurname; }, "O_Brien"},
        UnderscoreCase{"MessageTitle", "Message Title   : Referral_cardiology",
                       [](const ParsedHeader& h) { return h.record.MessageTitle; }, "Referral_cardiology"},
        UnderscoreCase{"Practice", "Practice        : HILLSIDE_GP",
                       [](const ParsedHeader& h) { return h.record.Practice; }, "HILLSIDE_GP"},
        UnderscoreCase{"Letterhead", "Letter Head     : clinic_letter.rtf",
                       [](const ParsedHeader& h) { return h.letterheadName; }, "clinic_letter.rtf"},
        UnderscoreCase{"ProviderNumber", "Recipient Name  : Dr Smith, John Provider: 1234_56AB",
                       [](const ParsedHeader& h) { return h.record.Recipient.ProviderNumber; }, "1234_56AB"}),
    [](const auto& info) { return std::string(info.param.name); });

// Shares the parsing fixture, so the records under test come from real parses with the same date
// order and now.
class Validation : public HeaderParserTest {};

// The return value counts only the CRITICAL lines, four here. The DESIRABLE line for the address
// is listed in the same single error box but isn't counted.
TEST_F(Validation, KeywordOnlyJobIsStoppedWithTheFourCriticalLines) {
    const ParsedHeader h = Parse(Job({kHealthMessageKeyword}));
    ScriptedPrompts prompts;
    EXPECT_EQ(ValidateMessage(h.record, prompts), 4);
    const auto seen = prompts.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, "box");
    EXPECT_EQ(seen[0].title, "Quorvel Printer Error");
    EXPECT_EQ(seen[0].icon, MsgIcon::Error);
    EXPECT_EQ(seen[0].buttons, MsgButtons::Ok);
    EXPECT_EQ(seen[0].text,
              "There is critical information missing.\r\n"
              "CRITICAL Patient Surname\r\n"
              "CRITICAL Patient DOB Invalid: \"\"\r\n"
              "CRITICAL Recipient Surname\r\n"
              "CRITICAL Recipient E-mail Address\r\n"
              "DESIRABLE Patient Address\r\n"
              "\r\n"
              "Please Correct the problem before retrying.");
}

TEST_F(Validation, CompleteRecordPassesSilently) {
    const ParsedHeader h = Parse(Job(kFullJob));
    ScriptedPrompts prompts;
    EXPECT_EQ(ValidateMessage(h.record, prompts), 0);
    EXPECT_TRUE(prompts.Seen().empty());
}

// A DESIRABLE gap alone gives 0 and shows no box at all, so desirable lines appear only alongside
// a critical one.
TEST_F(Validation, MissingPatientAddressAloneIsNoReasonToStop) {
    TPitFile p = Parse(Job(kFullJob)).record;
    p.PatientAddress.clear();
    ScriptedPrompts prompts;
    EXPECT_EQ(ValidateMessage(p, prompts), 0);
    EXPECT_TRUE(prompts.Seen().empty());
}

// The date text is kept but the date fails to parse, so the DOB line quotes the text as printed.
TEST_F(Validation, UnreadableBirthDateIsQuotedAsPrinted) {
    const ParsedHeader h = Parse(FullJobWith("Patient DOB/Sex :", "Patient DOB/Sex : 31/02/1950 Sex: F"));
    ScriptedPrompts prompts;
    EXPECT_EQ(ValidateMessage(h.record, prompts), 1);
    ASSERT_EQ(prompts.Seen().size(), 1u);
    EXPECT_EQ(prompts.Seen()[0].text,
              "There is critical information missing.\r\n"
              "CRITICAL Patient DOB Invalid: \"31/02/1950\"\r\n"
              "\r\n"
              "Please Correct the problem before retrying.");
}

// Each change breaks one critical field of an otherwise complete record, and must give a count of
// 1 and a box with exactly that one line. The DOB check looks at PatientDob, since the text stays
// "12/03/1950".
TEST_F(Validation, EachCriticalFieldCounts) {
    const TPitFile full = Parse(Job(kFullJob)).record;
    struct Change {
        const char* name;
        void (*apply)(TPitFile&);
        const char* line;
    };
    const Change changes[] = {
        {"surname", [](TPitFile& p) { p.PatientSurname.clear(); }, "CRITICAL Patient Surname\r\n"},
        {"dob", [](TPitFile& p) { p.PatientDob = 0; }, "CRITICAL Patient DOB Invalid: \"12/03/1950\"\r\n"},
        {"recipient", [](TPitFile& p) { p.Recipient.Surname.clear(); }, "CRITICAL Recipient Surname\r\n"},
        {"email", [](TPitFile& p) { p.Recipient.Email.clear(); }, "CRITICAL Recipient E-mail Address\r\n"},
    };
    for (const auto& c : changes) {
        TPitFile p = full;
        c.apply(p);
        ScriptedPrompts prompts;
        EXPECT_EQ(ValidateMessage(p, prompts), 1) << c.name;
        ASSERT_EQ(prompts.Seen().size(), 1u) << c.name;
        EXPECT_EQ(prompts.Seen()[0].text, std::string("There is critical information missing.\r\n") + c.line +
                                              "\r\nPlease Correct the problem before retrying.")
            << c.name;
    }
}

// The stem is surname, date of birth as dd-Mmm-yyyy, and title, joined by '_', then the time as
// yymmddhhnnss: 14:15:30 on 6 December 2008 gives 081206141530.
TEST(FileStem, ExampleFromAReferral) {
    TPitFile p;
    p.PatientSurname = "Smith";
    ASSERT_TRUE(TryEncodeDate(1950, 3, 5, p.PatientDob));
    p.MessageTitle = "Referral";
    EXPECT_EQ(MakeFileStem(p, Date(2008, 12, 6, 14, 15, 30)), "Smith_05-Mar-1950_Referral_081206141530");
}

struct StemCase {
    const char* surname;
    const char* title;
    const char* stem;
};

// Uses plain TestWithParam, not the fixture, because MakeFileStem is given its time and no date
// parsing is involved.
class FileStemCases : public ::testing::TestWithParam<StemCase> {};

TEST_P(FileStemCases, CutAndCleaned) {
    TPitFile p;
    p.PatientSurname = GetParam().surname;
    ASSERT_TRUE(TryEncodeDate(1950, 3, 5, p.PatientDob));
    p.MessageTitle = GetParam().title;
    EXPECT_EQ(MakeFileStem(p, Date(2008, 12, 6, 14, 15, 30)), GetParam().stem);
}

// "Discharge Summary" is cut to "Discharge ". In the long case, 26 letters plus "_" plus
// "05-Mar-1" is 35 characters. "A/B: \"x\"?" is cut to ten characters first, then loses '/', ':',
// '"' and '?'.
INSTANTIATE_TEST_SUITE_P(Cases, FileStemCases,
                         ::testing::Values(
                             // Only the first ten characters of the title.
                             StemCase{"Smith", "Discharge Summary", "Smith_05-Mar-1950_Discharge _081206141530"},
                             // Cut to 35 characters before the time is added.
                             StemCase{"Abcdefghijklmnopqrstuvwxyz", "Referral",
                                      "Abcdefghijklmnopqrstuvwxyz_05-Mar-1_081206141530"},
                             // Characters no file name may hold are removed after the cut.
                             StemCase{"O'Brien", "A/B: \"x\"?", "OBrien_05-Mar-1950_AB x_081206141530"},
                             StemCase{"Smith", "*|\\Re:ply", "Smith_05-Mar-1950_Reply_081206141530"},
                             StemCase{"", "", "_05-Mar-1950__081206141530"}));

// The name and provider number go inside quotes and the e-mail inside angle brackets. With every
// field empty the fixed pieces remain: quote, ", ", a blank, quote, " <>".
TEST(RecipientLine, QuotedNameProviderAndAddress) {
    TPitFile p;
    p.Recipient.Surname = "Smith";
    p.Recipient.GivenNames = "John";
    p.Recipient.ProviderNumber = "123456AB";
    p.Recipient.Email = "john.smith@example.org";
    EXPECT_EQ(MakeRecipientLine(p), "\"Smith, John 123456AB\" <john.smith@example.org>");
    p.Recipient = TDoctorRecord{};
    EXPECT_EQ(MakeRecipientLine(p), "\",  \" <>");
}

struct SignerCase {
    const char* details;
    const char* identity;
};

class Signer : public ::testing::TestWithParam<SignerCase> {};

// The cases expect the text between the first '<' and the next '>', the rest of the text when no
// '>' follows, and empty when there is no '<'.
TEST_P(Signer, AddressBetweenAngleBrackets) { EXPECT_EQ(SignerIdentity(GetParam().details), GetParam().identity); }

INSTANTIATE_TEST_SUITE_P(Cases, Signer,
                         ::testing::Values(SignerCase{"Signed by  : Mary Jones <mary@example.org>, Springfield NSW\r\n"
                                                      "301 Certificate: 0A1B Token: T1 issued by HeSA",
                                                      "mary@example.org"},
                                           SignerCase{"a <first> b <second>", "first"}, SignerCase{"no brackets", ""},
                                           SignerCase{"open <only", "only"}, SignerCase{"", ""}));

// Input for SignatureNotice and the text expected after its fixed first line.
struct NoticeCase {
    const char* details;
    const char* notice;  // after the fixed first line; nullptr: no notice at all
};

class Notice : public ::testing::TestWithParam<NoticeCase> {};

// A nullptr notice expects an empty result, which is different from a notice of "": that case
// still expects the fixed first line.
TEST_P(Notice, FlattenedToOneLine) {
    const std::string got = SignatureNotice(GetParam().details);
    if (GetParam().notice == nullptr) {
        EXPECT_EQ(got, "");
    } else {
        EXPECT_EQ(got,
                  std::string("Quorvel has prepared an electronic version of this document digitally signed by:\r\n") +
                      GetParam().notice);
    }
}

// The cases expect each "301 " line prefix and everything up to the first colon to be removed, and
// each CRLF to become one blank, so "Signed by  : A\r\n\r\nmore" gives " A  more". Input with
// nothing but prefixes or line ends gives no notice.
INSTANTIATE_TEST_SUITE_P(
    Cases, Notice,
    ::testing::Values(
        // The block as signing returns it ...
        NoticeCase{"Signed by  : Mary Jones <mary@example.org>, Springfield NSW\r\n"
                   "301 Certificate: 0A1B Token: T1 issued by HeSA",
                   " Mary Jones <mary@example.org>, Springfield NSW Certificate: 0A1B Token: T1 issued by HeSA"},
        // ... and as placed in a PIT text, both lines being 301 lines.
        NoticeCase{"301 Signed by  : Mary Jones <m@x>\r\n301 Certificate: 0A1B\r\n",
                   " Mary Jones <m@x> Certificate: 0A1B"},
        NoticeCase{"301 \r\n301 Signed by  : A <a@x>", " A <a@x>"},
        NoticeCase{"Signed by  : A\r\n\r\nmore", " A  more"}, NoticeCase{"no colon", ""}, NoticeCase{"", nullptr},
        NoticeCase{"301 \r\n", nullptr}, NoticeCase{"\r\n\r\n", nullptr}));

}  // namespace
}  // namespace qv
