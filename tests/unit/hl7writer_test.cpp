// HL7 2.3.1 writer: the field formatters, the escaping of the report text and
// the order and field positions of the ten segments.
#include "compose/Hl7Writer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "compose/PitFile.h"
#include "compose/PitWriter.h"
#include "support/DateTime.h"

namespace qv {
namespace {

// Splits a segment at "|". For the header segments (MSH, FHS, BHS) the first
// "|" is field 1 itself, so their field n sits one place earlier.
std::string Field(const std::string& segment, int n) {
    // Collects the text between bars, so "PID|1||x" gives ["PID", "1", "", "x"] and parts[0] is
    // always the segment id.
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t bar = segment.find('|', start);
        parts.push_back(segment.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    const std::string id = segment.substr(0, 3);
    // For MSH, Field(msh, 2) reads parts[1], the text right after the first bar.
    const int index = (id == "MSH" || id == "FHS" || id == "BHS") ? n - 1 : n;
    // Returns a visible marker instead of throwing, so a short segment fails the comparison with a
    // readable message.
    if (index < 0 || index >= static_cast<int>(parts.size())) return "<missing field " + std::to_string(n) + ">";
    return parts[static_cast<size_t>(index)];
}

// Adds the date serial and the time fraction. Bad components are reported but still return a
// value, so the test keeps running.
TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
    TDateTime date = 0, time = 0;
    EXPECT_TRUE(TryEncodeDate(y, mo, d, date));
    EXPECT_TRUE(TryEncodeTime(h, mi, s, ms, time));
    return date + time;
}

struct PhoneCase {
    const char* number;
    const char* xtn;
};
// Lets gtest name each parameterised case by its phone number in failure output.
void PrintTo(const PhoneCase& c, std::ostream* os) { *os << '"' << c.number << '"'; }
class PhoneXtnTest : public ::testing::TestWithParam<PhoneCase> {};
TEST_P(PhoneXtnTest, SplitsCountryAreaAndLocal) { EXPECT_EQ(PhoneXtn(GetParam().number), GetParam().xtn); }
// Parsed numbers go into the fields after the fourth or fifth caret. When parsing fails, the
// digits follow six carets: "(03) 123 456" gives area 03 and local 123456 after five carets.
INSTANTIATE_TEST_SUITE_P(
    Numbers, PhoneXtnTest,
    ::testing::Values(PhoneCase{"(03) 123 456", "^^^^^03^123456"},              // brackets mark the area code
                      PhoneCase{"0412 345 678", "^^^^0^412^345678"},            // digits past the area code: country
                      PhoneCase{"02 9876 5432", "^^^^^02^98765432"},            // eight-digit local number
                      PhoneCase{"03  9876  5432", "^^^^^03^98765432"},          // double spaces are one separator
                      PhoneCase{"03 9876 5432-", "^^^^^^0398765432"},           // trailing hyphen: bare number
                      PhoneCase{"(03) 9876|5432 -", "^^^^^^0398765432"},        // fallback strips the symbols
                      PhoneCase{"1234567890123456", "^^^^^^1234567890123456"},  // 16 digits: too many
                      PhoneCase{"", "^^^^^^"}));

struct XcnCase {
    const char* family;
    const char* given;
    const char* third;
    const char* xcn;
};
// Prints the three name parts so failures show the inputs.
void PrintTo(const XcnCase& c, std::ostream* os) { *os << c.family << " / " << c.given << " / " << c.third; }
class XcnNameTest : public ::testing::TestWithParam<XcnCase> {};
TEST_P(XcnNameTest, Formats) {
    EXPECT_EQ(XcnName(GetParam().family, GetParam().given, GetParam().third), GetParam().xcn);
}
// The given names split at their first space into given and middle. "J.P." becomes "J P " and then
// "J^P ". Delimiters become spaces in family and given names but are dropped from the third part,
// so "Mi^d|d~le" becomes "Middle".
INSTANTIATE_TEST_SUITE_P(Names, XcnNameTest,
                         ::testing::Values(XcnCase{"Smith", "John Paul", "Dr ", "Smith^John^Paul^^Dr "},
                                           XcnCase{"Smith", "John", "Dr ", "Smith^John^^^Dr "},
                                           XcnCase{"Smith", "", "", "Smith^^^^"},
                                           // full stops and commas become spaces before the first space turns into "^"
                                           XcnCase{"Smith", "J.P.", "", "Smith^J^P ^^"},
                                           XcnCase{"Smith", "John, Paul", "", "Smith^John^ Paul^^"},
                                           XcnCase{"Smith", "Ann~Marie\\Jo|Li^Bo", "", "Smith^Ann^Marie Jo Li Bo^^"},
                                           XcnCase{"O|Brien^X~Y\\Z", "A", "Mi^d|d~le", "O Brien X Y Z^A^^^Middle"}));

TEST(Hl7Formatters, ProviderXcn) {
    TDoctorRecord doctor;
    doctor.Surname = "Smith";
    doctor.GivenNames = "John";
    doctor.ProviderNumber = "123456AB";
    doctor.Title = "Dr ";
    // The provider number comes before the XCN name parts; an empty record still yields five
    // carets.
    EXPECT_EQ(ProviderXcn(doctor), "123456AB^Smith^John^^^Dr ");
    EXPECT_EQ(ProviderXcn(TDoctorRecord{}), "^^^^^");
}

TEST(Hl7Formatters, AddressXad) {
    EXPECT_EQ(AddressXad("12 High St Springfield"), "^12 High St Springfield^^^^^");
    // The text is cut at each carriage return, keeping each leading comma. The second piece comes
    // first and the first piece second; a single-piece address sits after one caret.
    EXPECT_EQ(AddressXad("Unit 1\r, 12 High St\r, Springfield"), ", 12 High St^Unit 1^, Springfield^^^^");
    EXPECT_EQ(AddressXad(""), "^^^^^^");
}

TEST(Hl7Formatters, PatientIds) {
    TPitFile pit;
    // No identifiers gives an empty string. With both present, the SR reference comes first and
    // the MC number follows after "~".
    EXPECT_EQ(PatientIds(pit), "");
    pit.MedicareNumber = "2123456701";
    EXPECT_EQ(PatientIds(pit), "2123456701^^^^MC");
    pit.YourReference = "YR1";
    EXPECT_EQ(PatientIds(pit), "YR1^^^^SR~2123456701^^^^MC");
    pit.MedicareNumber.clear();
    EXPECT_EQ(PatientIds(pit), "YR1^^^^SR");
}

TEST(Hl7Formatters, ServiceIdentifier) {
    // Titles that look like letters map to LETTER in any case, including the "referal" spelling;
    // other titles pass through.
    EXPECT_EQ(ServiceIdentifier("Referral to cardiologist"), "^LETTER^^^^");
    EXPECT_EQ(ServiceIdentifier("referal"), "^LETTER^^^^");
    EXPECT_EQ(ServiceIdentifier("Discharge Summary"), "^LETTER^^^^");
    EXPECT_EQ(ServiceIdentifier("Letter to GP"), "^LETTER^^^^");
    EXPECT_EQ(ServiceIdentifier("CORRESPONDENCE"), "^LETTER^^^^");
    EXPECT_EQ(ServiceIdentifier("Echo report"), "^Echo report^^^^");
    EXPECT_EQ(ServiceIdentifier(""), "^^^^^");
}

TEST(Hl7Formatters, EscapePitTextKeepsReportLinesOnly) {
    const std::vector<std::string> lines = {"001 Practice", "029 ---",  "099 before", "100 first", "abc",
                                            "12",           "390 last", "391 after",  "999 END"};
    EXPECT_EQ(EscapePitText(lines), R"(\.nf\100 first\.br\390 last\.br\\.fi\)");
    // An empty list still gets the wrapper pair.
    EXPECT_EQ(EscapePitText({}), R"(\.nf\\.fi\)");
}

TEST(Hl7Formatters, EscapePitTextEscapesInOrder) {
    // The backslash goes first, so the sequences written after it stay single.
    EXPECT_EQ(EscapePitText({"301 C:\\dir"}), R"(\.nf\301 C:\E\dir\.br\\.fi\)");
    EXPECT_EQ(EscapePitText({"301 a|b^c&d\te"}), R"(\.nf\301 a\F\b\S\c\T\d\sk5\e\.br\\.fi\)");
    EXPECT_EQ(EscapePitText({"301 ~SUNDFG01~Referral~EUNDFG99~"}),
              R"(\.nf\301 \R\SUNDFG01\R\Referral\R\EUNDFG99\R\\.br\\.fi\)");
    // Text that already looks like an escape is escaped again rather than passed through.
    EXPECT_EQ(EscapePitText({"301 \\F\\"}), R"(\.nf\301 \E\F\E\\.br\\.fi\)");
}

// Builds a fully populated PIT at a fixed instant so every HL7 field is deterministic; each test
// then calls BuildHl7At with its own fixed instant.
class Hl7DocumentTest : public ::testing::Test {
   protected:
    void SetUp() override {
        pit.Practice = "Riverside Clinic";
        pit.Recipient.Email = "mary.jones@example.org";
        pit.Recipient.Title = "Prof ";
        pit.Recipient.GivenNames = "Mary Anne";
        pit.Recipient.Surname = "Jones";
        pit.Recipient.ProviderNumber = "7654321X";
        pit.Referrer().Title = "Dr ";
        pit.Referrer().GivenNames = "John";
        pit.Referrer().Surname = "Smith";
        pit.Referrer().ProviderNumber = "123456AB";
        pit.Sender().GivenNames = "Sue";
        pit.Sender().Surname = "Brown";
        pit.Sender().ProviderNumber = "999";
        pit.PatientSurname = "Citizen";
        pit.PatientGivenNames = "Jane Maree";
        pit.PatientMiddleName = "Q";
        pit.PatientDobText = "12 MAR 1950";
        pit.PatientSex = "F";
        pit.PatientAddress = "12 High St Springfield 3000";
        pit.PatientPhone = "(03) 123 456";
        pit.YourReference = "YR1";
        pit.MedicareNumber = "2123456701";
        pit.LabReference = "LAB42";
        pit.MessageTitle = "Echo report";
        pit.RequestedDate = At(2008, 12, 5, 10, 0, 0, 0);
        pit.CollectedDate = At(2008, 12, 4, 9, 30, 15, 0);
        pit.CopyTo = "Dr Who";
        pit.MessageText = {"Echo", "Normal | fine"};
        // BuildPitAt produces PitLines, which the OBX segment escapes.
        BuildPitAt(pit, At(2008, 12, 6, 14, 15, 30, 0));
    }
    TPitFile pit;
};

TEST_F(Hl7DocumentTest, TenSegmentsInOrder) {
    // Milliseconds of 123 let the 17-digit timestamp be checked down to its last digits.
    BuildHl7At(pit, At(2008, 12, 6, 14, 15, 30, 123));
    const std::vector<std::string> ids = {"FHS", "BHS", "MSH", "PID", "PV1", "ORC", "OBR", "OBX", "BTS", "FTS"};
    ASSERT_EQ(pit.Hl7Lines.size(), ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(pit.Hl7Lines[i].substr(0, 4), ids[i] + "|");
        // No segment may hold CR or LF, since those characters separate segments.
        EXPECT_EQ(pit.Hl7Lines[i].find_first_of("\r\n"), std::string::npos) << ids[i];
    }
    EXPECT_EQ(pit.Hl7Lines[8], "BTS|1||");
    EXPECT_EQ(pit.Hl7Lines[9], "FTS|1|");
}

TEST_F(Hl7DocumentTest, HeaderSegments) {
    BuildHl7At(pit, At(2008, 12, 6, 14, 15, 30, 123));
    // Year, month, day, hour, minute, second and milliseconds: 2008-12-06 14:15:30.123 gives
    // 20081206141530123.
    const std::string n = "20081206141530123";
    const std::string& fhs = pit.Hl7Lines[0];
    EXPECT_EQ(fhs, "FHS|^-\\&||Riverside Clinic||UNK|" + n + "||mary.jones@example.org_" + n + ".||||");
    // BHS matches FHS character for character after the segment id.
    EXPECT_EQ(pit.Hl7Lines[1], "BHS" + fhs.substr(3));

    const std::string& msh = pit.Hl7Lines[2];
    EXPECT_EQ(Field(msh, 2), "^-\\&");
    EXPECT_EQ(Field(msh, 3), "");
    EXPECT_EQ(Field(msh, 4), "Riverside Clinic");
    EXPECT_EQ(Field(msh, 6), "UNK");
    EXPECT_EQ(Field(msh, 7), n);
    EXPECT_EQ(Field(msh, 9), "");
    // The control ID puts a full stop between the eight date digits and the nine time digits.
    EXPECT_EQ(Field(msh, 10), "20081206.141530123");
    // Processing ID, version, sequence number, the two acknowledgment types and the country code
    // are constants.
    EXPECT_EQ(Field(msh, 11), "P");
    EXPECT_EQ(Field(msh, 12), "2.3.1");
    EXPECT_EQ(Field(msh, 13), "1");
    EXPECT_EQ(Field(msh, 15), "NE");
    EXPECT_EQ(Field(msh, 16), "AL");
    EXPECT_EQ(Field(msh, 17), "AU");
    EXPECT_EQ(Field(fhs, 9), "mary.jones@example.org_" + n + ".");
}

TEST(Hl7Formatters, Hl7EscapeLeavesPlainValuesAndHyphensAlone) {
    // A hyphen passes through untouched; each delimiter is replaced by one escape sequence.
    EXPECT_EQ(Hl7Escape("Riverside Clinic - North"), "Riverside Clinic - North");
    EXPECT_EQ(Hl7Escape("Smith & Jones | Partners"), "Smith \\T\\ Jones \\F\\ Partners");
    EXPECT_EQ(Hl7Escape("a^b\\c"), "a\\S\\b\\E\\c");  // the escape character is escaped once
    EXPECT_EQ(Hl7Escape(""), "");
}

// A practice named "Smith & Jones | Partners" once shifted every later MSH field.
TEST_F(Hl7DocumentTest, DelimitersInValuesAreEscapedInEverySegment) {
    // Every free-text value gets a delimiter, so a missed escape would shift later fields and
    // break the Field lookups below.
    pit.Practice = "Smith & Jones | Partners";
    pit.Recipient.Email = "a|b@example.org";
    pit.Recipient.ProviderNumber = "12^34";
    pit.Recipient.Surname = "Lee & Co";
    pit.Recipient.Title = "Dr\\";
    pit.PatientAddress = "1 High St | Rear ^ Lot & Co";
    pit.PatientSex = "F|M";
    pit.YourReference = "Y|R";
    pit.MedicareNumber = "21^23";
    pit.LabReference = "LAB|42";
    pit.MessageTitle = "Echo ^ report";
    pit.CopyTo = "Dr Who & Dr No";
    pit.PatientPhone = "03&9999\\0000-";  // ends in a hyphen: the stripped fallback
    BuildHl7At(pit, At(2008, 12, 6, 14, 15, 30, 123));
    const std::string n = "20081206141530123";
    const std::string& fhs = pit.Hl7Lines[0];
    EXPECT_EQ(Field(fhs, 4), "Smith \\T\\ Jones \\F\\ Partners");
    EXPECT_EQ(Field(fhs, 6), "UNK");
    EXPECT_EQ(Field(fhs, 9), "a\\F\\b@example.org_" + n + ".");
    const std::string& msh = pit.Hl7Lines[2];
    EXPECT_EQ(Field(msh, 4), "Smith \\T\\ Jones \\F\\ Partners");
    EXPECT_EQ(Field(msh, 6), "UNK");
    EXPECT_EQ(Field(msh, 7), n);
    EXPECT_EQ(Field(msh, 12), "2.3.1");
    const std::string& pid = pit.Hl7Lines[3];
    EXPECT_EQ(Field(pid, 3), "Y\\F\\R^^^^SR~21\\S\\23^^^^MC");
    EXPECT_EQ(Field(pid, 8), "F\\F\\M");
    EXPECT_EQ(Field(pid, 11), "^1 High St \\F\\ Rear \\S\\ Lot \\T\\ Co^^^^^");
    // The fallback drops the hyphen and keeps the other symbols, escaped.
    EXPECT_EQ(Field(pid, 13), "^^^^^^03\\T\\9999\\E\\0000");
    const std::string& pv1 = pit.Hl7Lines[4];
    // Recipient title "Dr\" ends in the escaped backslash \E\.
    EXPECT_EQ(Field(pv1, 9), "12\\S\\34^Lee \\T\\ Co^Mary^Anne^^Dr\\E\\");
    const std::string& obr = pit.Hl7Lines[6];
    EXPECT_EQ(Field(obr, 3), "LAB\\F\\42");
    EXPECT_EQ(Field(obr, 4), "^Echo \\S\\ report^^^^");
    EXPECT_EQ(Field(obr, 22), n);
    EXPECT_EQ(Field(obr, 28), "Dr Who \\T\\ Dr No");
}

TEST_F(Hl7DocumentTest, PatientAndVisit) {
    BuildHl7At(pit, At(2008, 12, 6, 14, 15, 30, 123));
    const std::string& pid = pit.Hl7Lines[3];
    EXPECT_EQ(Field(pid, 1), "1");
    EXPECT_EQ(Field(pid, 3), "YR1^^^^SR~2123456701^^^^MC");
    EXPECT_EQ(Field(pid, 5), "Citizen^Jane^Maree^^Q");
    // "12 MAR 1950" becomes a 17-digit timestamp with a zero time.
    EXPECT_EQ(Field(pid, 7), "19500312000000000");
    EXPECT_EQ(Field(pid, 8), "F");
    EXPECT_EQ(Field(pid, 11), "^12 High St Springfield 3000^^^^^");
    EXPECT_EQ(Field(pid, 13), "^^^^^03^123456");
    EXPECT_EQ(Field(pid, 20), "");
    // PID has exactly twenty fields; field 21 is past the end.
    EXPECT_EQ(Field(pid, 21), "<missing field 21>");

    const std::string& pv1 = pit.Hl7Lines[4];
    EXPECT_EQ(Field(pv1, 1), "1");
    EXPECT_EQ(Field(pv1, 2), "O");
    EXPECT_EQ(Field(pv1, 6), "");
    // The referrer fills both PV1-7 and PV1-8, and the recipient fills PV1-9.
    EXPECT_EQ(Field(pv1, 7), "123456AB^Smith^John^^^Dr ");
    EXPECT_EQ(Field(pv1, 8), "123456AB^Smith^John^^^Dr ");
    EXPECT_EQ(Field(pv1, 9), "7654321X^Jones^Mary^Anne^^Prof ");
}

TEST_F(Hl7DocumentTest, OrderAndRequest) {
    BuildHl7At(pit, At(2008, 12, 6, 14, 15, 30, 123));
    // k is digits 3 to 12 of the build instant: 20081206141530123 gives 0812061415. r and q are
    // the requested and collected dates as 14 digits.
    const std::string k = "0812061415";
    const std::string r = "20081205100000";
    const std::string q = "20081204093015";

    const std::string& orc = pit.Hl7Lines[5];
    EXPECT_EQ(Field(orc, 1), "NW");
    EXPECT_EQ(Field(orc, 2), k + "^UNK");
    EXPECT_EQ(Field(orc, 3), "3");
    EXPECT_EQ(Field(orc, 4), k + "^UNK");
    EXPECT_EQ(Field(orc, 5), "IP");
    EXPECT_EQ(Field(orc, 9), r);
    EXPECT_EQ(Field(orc, 10), "10");
    EXPECT_EQ(Field(orc, 11), "11");
    // The sender has no title, so its XCN ends in carets.
    EXPECT_EQ(Field(orc, 12), "999^Brown^Sue^^^");
    EXPECT_EQ(Field(orc, 15), r);

    const std::string& obr = pit.Hl7Lines[6];
    EXPECT_EQ(Field(obr, 1), "1");
    EXPECT_EQ(Field(obr, 2), k + "^^^");
    EXPECT_EQ(Field(obr, 3), "LAB42");
    EXPECT_EQ(Field(obr, 4), "^Echo report^^^^");
    EXPECT_EQ(Field(obr, 5), "");
    EXPECT_EQ(Field(obr, 6), r);
    EXPECT_EQ(Field(obr, 7), q);
    EXPECT_EQ(Field(obr, 8), q);
    EXPECT_EQ(Field(obr, 9), "O");
    EXPECT_EQ(Field(obr, 13), "123456AB^Smith^John^^^Dr ");
    EXPECT_EQ(Field(obr, 14), q);
    // OBR-22 is the build instant, and OBR ends at field 29.
    EXPECT_EQ(Field(obr, 22), "20081206141530123");
    EXPECT_EQ(Field(obr, 28), "Dr Who");
    EXPECT_EQ(Field(obr, 29), "");
    EXPECT_EQ(Field(obr, 30), "<missing field 30>");
}

TEST_F(Hl7DocumentTest, ObservationCarriesTheEscapedReport) {
    BuildHl7At(pit, At(2008, 12, 6, 14, 15, 30, 123));
    const std::string& obx = pit.Hl7Lines[7];
    const std::string text = EscapePitText(pit.PitLines);
    // The report rides in OBX-5 as formatted text, and the segment ends in "F".
    EXPECT_EQ(obx, "OBX|1|FT|^^PIT||" + text + "||||||||F");
    EXPECT_NE(text.find(R"(\.br\301 \R\SUNDFG01\R\Echo\R\EUNDFG99\R\\.br\301 Normal \F\ fine\.br\)"),
              std::string::npos);
    EXPECT_EQ(text.find("Riverside"), std::string::npos);  // line 001 stays out
    EXPECT_EQ(pit.PitLines.back().substr(0, 4), "999 ");   // and BuildHl7 leaves the PIT text alone
}

TEST_F(Hl7DocumentTest, StrayLineBreaksAreRemovedFromTheObservation) {
    // A CR or LF inside a line is removed and the pieces are joined.
    pit.PitLines = {"150 a\rb", "160 c\nd"};
    BuildHl7At(pit, At(2008, 12, 6, 14, 15, 30, 123));
    EXPECT_EQ(Field(pit.Hl7Lines[7], 5), R"(\.nf\150 ab\.br\160 cd\.br\\.fi\)");
}

TEST_F(Hl7DocumentTest, TitlesThatAreLettersShareOneIdentifier) {
    pit.MessageTitle = "Referral to cardiologist";
    BuildHl7At(pit, At(2008, 12, 6, 14, 15, 30, 123));
    // A letter-like title gives the shared LETTER identifier in OBR-4.
    EXPECT_EQ(Field(pit.Hl7Lines[6], 4), "^LETTER^^^^");
}

TEST_F(Hl7DocumentTest, AnUnreadableDateOfBirthLeavesTheFieldEmptyNot1899) {
    pit.PatientDobText = "unknown";
    BuildHl7At(pit, At(2008, 12, 6, 14, 15, 30, 123));
    // An unreadable date leaves PID-7 empty, and PID-8 still reading "F" shows that no field
    // moved.
    EXPECT_EQ(Field(pit.Hl7Lines[3], 7), "");
    EXPECT_EQ(Field(pit.Hl7Lines[3], 8), "F");
}

TEST_F(Hl7DocumentTest, NoDateOfBirthTextLeavesTheFieldEmpty) {
    pit.PatientDobText.clear();
    BuildHl7At(pit, At(2008, 12, 6, 14, 15, 30, 123));
    EXPECT_EQ(Field(pit.Hl7Lines[3], 7), "");
    EXPECT_EQ(Field(pit.Hl7Lines[3], 8), "F");
}

TEST_F(Hl7DocumentTest, BuildHl7StampsOneReadingAndReplacesTheLines) {
    // BuildHl7 reads the clock itself and must replace the stale line, not append to it.
    pit.Hl7Lines = {"stale"};
    pit.BuildHl7();
    ASSERT_EQ(pit.Hl7Lines.size(), 10u);
    const std::string& msh = pit.Hl7Lines[2];
    const std::string n = Field(msh, 7);
    ASSERT_TRUE(std::regex_match(n, std::regex(R"(\d{17})"))) << n;
    // Control ID: eight date digits, a full stop, nine time digits.
    EXPECT_EQ(Field(msh, 10), n.substr(0, 8) + "." + n.substr(8));
    EXPECT_TRUE(std::regex_match(Field(msh, 10), std::regex(R"(\d{8}\.\d{9})")));
    // FHS, MSH, ORC and OBR all use the same clock reading.
    EXPECT_EQ(Field(pit.Hl7Lines[0], 7), n);
    EXPECT_EQ(Field(pit.Hl7Lines[0], 9), "mary.jones@example.org_" + n + ".");
    // ORC-2 takes digits 3 to 12 of that reading, followed by "^UNK".
    EXPECT_EQ(Field(pit.Hl7Lines[5], 2), n.substr(2, 10) + "^UNK");
    EXPECT_EQ(Field(pit.Hl7Lines[6], 22), n);
}

}  // namespace
}  // namespace qv
