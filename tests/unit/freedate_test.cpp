/*
 * Parameterised tests for ParseFreeDate, which turns typed free-form date text into a TDateTime,
 * or into 0 when no calendar date can be read. Expected builds each case's wanted value by
 * encoding the date and the time separately and adding them. Describe prints both sides of a
 * failed comparison. The FreeDateDmy fixture forces day-first numeric dates before every case and
 * resets the override afterwards, so results do not depend on the host's locale. The two plain
 * tests at the end set and reset the order themselves.
 */
#include "compose/FreeDate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DateTime.h"

namespace qv {
namespace {

// One input text and the date and time it should give; time fields left out default to zero, so a
// date-only case expects midnight.
struct DateCase {
    const char* text;
    int year, month, day;  // year 0: the text must give 0
    int hour = 0, minute = 0, second = 0, msec = 0;
};

// Lets gtest print a case as its quoted text in failure messages.
std::ostream& operator<<(std::ostream& os, const DateCase& c) { return os << '"' << c.text << '"'; }

// A TDateTime is a day count plus a fraction of a day, so the two parts are encoded apart and
// summed: 22:30 adds 22.5/24 = 0.9375. A case with invalid fields fails here instead of quietly
// expecting 0.
TDateTime Expected(const DateCase& c) {
    if (c.year == 0) return 0;
    TDateTime d = 0, t = 0;
    EXPECT_TRUE(TryEncodeDate(c.year, c.month, c.day, d)) << c;
    EXPECT_TRUE(TryEncodeTime(c.hour, c.minute, c.second, c.msec, t)) << c;
    return d + t;
}

// Zero is printed as is, since it is the parser's no-date answer and not a day worth formatting.
std::string Describe(TDateTime v) { return v == 0 ? std::string("0") : FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v); }

// Numeric dates in these cases are written day first.
class FreeDateDmy : public ::testing::TestWithParam<DateCase> {
   protected:
    void SetUp() override { SetShortDateOrderOverride("DMY"); }
    // TearDown runs even after a failed case, so the override is always reset.
    void TearDown() override { SetShortDateOrderOverride(""); }
};

TEST_P(FreeDateDmy, Parses) {
    const DateCase& c = GetParam();
    const TDateTime got = ParseFreeDate(c.text);
    const TDateTime want = Expected(c);
    // EXPECT_DOUBLE_EQ allows only a few units in the last place, so the parsed time must round
    // the same way as Expected's sum.
    EXPECT_DOUBLE_EQ(got, want) << c << " gave " << Describe(got) << ", wanted " << Describe(want);
}

// Mixed examples: numeric dates, abbreviated and full month words, ordinals with OF, and
// twelve-hour times. Here 12 MAR 10 already follows the century rule below and gives 1910.
INSTANTIATE_TEST_SUITE_P(Examples, FreeDateDmy,
                         ::testing::Values(DateCase{"12/03/1950", 1950, 3, 12}, DateCase{"12-Mar-50", 1950, 3, 12},
                                           DateCase{"12 MAR 1950", 1950, 3, 12},
                                           DateCase{"MARCH 12, 1950", 1950, 3, 12},
                                           DateCase{"3RD MARCH 05", 2005, 3, 3}, DateCase{"12 MAR 50", 1950, 3, 12},
                                           DateCase{"12 MAR 10", 1910, 3, 12},
                                           DateCase{"TUESDAY, 3RD OF MARCH 1998", 1998, 3, 3},
                                           DateCase{"Tuesday, 3rd of March 1998", 1998, 3, 3},
                                           DateCase{"15/03/2008 10:30 PM", 2008, 3, 15, 22, 30},
                                           DateCase{"March 14, 1950 10:30 PM", 1950, 3, 14, 22, 30}));

// Dots, dashes and slashes separate numbers alike. Surrounding blanks, runs of blanks and a line
// break between words are skipped, and a one-digit month is accepted.
INSTANTIATE_TEST_SUITE_P(Separators, FreeDateDmy,
                         ::testing::Values(DateCase{"12.03.1950", 1950, 3, 12}, DateCase{"12-03-1950", 1950, 3, 12},
                                           DateCase{"  12/03/1950  ", 1950, 3, 12}, DateCase{"12/3/1950", 1950, 3, 12},
                                           DateCase{"12 MAR\r\n1950", 1950, 3, 12},
                                           DateCase{"12  MAR   1950", 1950, 3, 12},
                                           DateCase{"12-MARCH-1950", 1950, 3, 12},
                                           DateCase{"12.Mar.1950", 1950, 3, 12}));

// Full names and three-letter forms such as JUN and JUL are read, while the two-letter JU and JA
// give 0.
INSTANTIATE_TEST_SUITE_P(MonthWords, FreeDateDmy,
                         ::testing::Values(DateCase{"5 JAN 1950", 1950, 1, 5}, DateCase{"5 FEBRUARY 1950", 1950, 2, 5},
                                           DateCase{"5 MAR 1950", 1950, 3, 5}, DateCase{"5 APRIL 1950", 1950, 4, 5},
                                           DateCase{"5 MAY 1950", 1950, 5, 5}, DateCase{"5 JUNE 1950", 1950, 6, 5},
                                           DateCase{"5 JULY 1950", 1950, 7, 5}, DateCase{"5 AUGUST 1950", 1950, 8, 5},
                                           DateCase{"5 SEPTEMBER 1950", 1950, 9, 5},
                                           DateCase{"5 OCTOBER 1950", 1950, 10, 5},
                                           DateCase{"5 NOVEMBER 1950", 1950, 11, 5},
                                           DateCase{"5 DECEMBER 1950", 1950, 12, 5}, DateCase{"5 JUN 1950", 1950, 6, 5},
                                           DateCase{"5 JUL 1950", 1950, 7, 5}, DateCase{"5 JU 1950", 0, 0, 0},
                                           DateCase{"5 JA 1950", 0, 0, 0}));

// With the month word first the day comes next, optionally followed by a comma; a missing year or
// a day that is not a number gives 0.
INSTANTIATE_TEST_SUITE_P(MonthFirst, FreeDateDmy,
                         ::testing::Values(DateCase{"JANUARY 5 1950", 1950, 1, 5},
                                           DateCase{"JANUARY 05 1950", 1950, 1, 5},
                                           DateCase{"January 5, 1950", 1950, 1, 5},
                                           DateCase{"DEC 25 2001", 2001, 12, 25}, DateCase{"MARCH 1 2011", 2011, 3, 1},
                                           DateCase{"MARCH 12", 0, 0, 0}, DateCase{"MARCH XX 1950", 0, 0, 0}));

// The ordinal suffixes ST, ND, RD and TH after the day are ignored in either case and in either
// word order.
INSTANTIATE_TEST_SUITE_P(
    Ordinals, FreeDateDmy,
    ::testing::Values(DateCase{"1ST JANUARY 2000", 2000, 1, 1}, DateCase{"2ND FEBRUARY 2000", 2000, 2, 2},
                      DateCase{"23RD APRIL 2000", 2000, 4, 23}, DateCase{"4TH JULY 1976", 1976, 7, 4},
                      DateCase{"22nd August 1990", 1990, 8, 22}, DateCase{"31st December 1999", 1999, 12, 31},
                      DateCase{"MARCH 3RD, 1998", 1998, 3, 3},
                      // A suffix letter stuck to the month name is dropped ...
                      DateCase{"2 NDECEMBER 2000", 2000, 12, 2}, DateCase{"1 SJANUARY 2000", 2000, 1, 1},
                      DateCase{"3 RMARCH 2000", 2000, 3, 3}, DateCase{"4 TAPRIL 2000", 2000, 4, 4},
                      DateCase{"1 NAUGUST 2000", 2000, 8, 1}, DateCase{"1 SOCTOBER 2000", 2000, 10, 1},
                      DateCase{"1 NOCTOBER 2000", 2000, 10, 1}, DateCase{"1 TFEBRUARY 2000", 2000, 2, 1},
                      // ... but never the N of NOVEMBER or the S of SEPTEMBER.
                      DateCase{"1 NOVEMBER 2000", 2000, 11, 1}, DateCase{"1 SEPTEMBER 2000", 2000, 9, 1}));

// Weekday names, full or short (THUR included), and an OF before the month are skipped. The
// weekday is never checked against the date: 12 March 1950 was a Sunday, yet MON 12/03/1950
// parses. An unknown word such as THE makes the whole text give 0.
INSTANTIATE_TEST_SUITE_P(
    WeekdaysAndOf, FreeDateDmy,
    ::testing::Values(DateCase{"MONDAY 1 JANUARY 2001", 2001, 1, 1}, DateCase{"Tue 2 Jan 2001", 2001, 1, 2},
                      DateCase{"WEDNESDAY, 3 JAN 2001", 2001, 1, 3}, DateCase{"WED 3 JAN 2001", 2001, 1, 3},
                      DateCase{"THURSDAY 4 JAN 2001", 2001, 1, 4}, DateCase{"THUR 4 JAN 2001", 2001, 1, 4},
                      DateCase{"THU 4 JAN 2001", 2001, 1, 4}, DateCase{"FRIDAY 5 JAN 2001", 2001, 1, 5},
                      DateCase{"Sat, 6 Jan 2001", 2001, 1, 6}, DateCase{"SUNDAY 7TH OF JANUARY 2001", 2001, 1, 7},
                      DateCase{"MON 12/03/1950", 1950, 3, 12}, DateCase{"12 OF MARCH 1950", 1950, 3, 12},
                      DateCase{"Friday, the 13th of October 2006", 0, 0, 0}));

// A year of one or two digits from 0 to 9 lands in the 2000s, and one from 10 to 99 in the 1900s:
// 09 and 9 give 2009, 10 gives 1910, 50 gives 1950. Four-digit years are kept as written.
INSTANTIATE_TEST_SUITE_P(TwoDigitYears, FreeDateDmy,
                         ::testing::Values(
                             // One or two digits are raised; a year written in full stays.
                             DateCase{"12 MAR 09", 2009, 3, 12}, DateCase{"12 MAR 9", 2009, 3, 12},
                             DateCase{"12 MAR 00", 2000, 3, 12}, DateCase{"12 MAR 10", 1910, 3, 12},
                             DateCase{"12 MAR 99", 1999, 3, 12}, DateCase{"12 MAR 1900", 1900, 3, 12},
                             DateCase{"12 MAR 1885", 1885, 3, 12}, DateCase{"12 MAR 1066", 1066, 3, 12},
                             DateCase{"MARCH 12 09", 2009, 3, 12}, DateCase{"MARCH 12 10", 1910, 3, 12},
                             DateCase{"MARCH 12 50", 1950, 3, 12}, DateCase{"MARCH 12 1885", 1885, 3, 12},
                             DateCase{"MARCH 12 1879", 1879, 3, 12}));

// AM and PM in either case, with or without a blank, shift the hour: 12 AM becomes 0, 12 PM stays
// 12, 01 PM becomes 13, and 13 PM is left at 13. Seconds and milliseconds are optional.
INSTANTIATE_TEST_SUITE_P(
    TimesOfDay, FreeDateDmy,
    ::testing::Values(
        DateCase{"12/03/1950 10:30", 1950, 3, 12, 10, 30}, DateCase{"12/03/1950 10:30 AM", 1950, 3, 12, 10, 30},
        DateCase{"12/03/1950 10:30 am", 1950, 3, 12, 10, 30}, DateCase{"12/03/1950 12:00 AM", 1950, 3, 12, 0, 0},
        DateCase{"12/03/1950 12:45 AM", 1950, 3, 12, 0, 45}, DateCase{"12/03/1950 12:00 PM", 1950, 3, 12, 12, 0},
        DateCase{"12/03/1950 01:15 PM", 1950, 3, 12, 13, 15}, DateCase{"12/03/1950 13:00 PM", 1950, 3, 12, 13, 0},
        DateCase{"12/03/1950 10:30PM", 1950, 3, 12, 22, 30}, DateCase{"12/03/1950 10:30:15", 1950, 3, 12, 10, 30, 15},
        DateCase{"12/03/1950 10:30:15.250", 1950, 3, 12, 10, 30, 15, 250},
        DateCase{"12 MAR 1950 23:59:59", 1950, 3, 12, 23, 59, 59},
        // Out-of-range parts become 0 one by one.
        DateCase{"12/03/1950 24:30", 1950, 3, 12, 0, 30}, DateCase{"12/03/1950 10:75:30", 1950, 3, 12, 10, 0, 30},
        DateCase{"12/03/1950 10:30:99", 1950, 3, 12, 10, 30, 0},
        // A time needs a two-digit hour.
        DateCase{"12/03/1950 9:30", 1950, 3, 12, 0, 0}, DateCase{"9:30", 0, 0, 0},
        DateCase{"12/03/1950 AB:CD", 1950, 3, 12, 0, 0}));

// A text that begins with its time has its date read after the time.
INSTANTIATE_TEST_SUITE_P(TimeBeforeDate, FreeDateDmy,
                         ::testing::Values(DateCase{"10:30 12/03/1950", 1950, 3, 12, 10, 30},
                                           DateCase{"10:30 PM 12/03/1950", 1950, 3, 12, 22, 30},
                                           DateCase{"10:30PM 12 MAR 1950", 1950, 3, 12, 22, 30},
                                           DateCase{"12:15 AM TUESDAY, 3RD OF MARCH 1998", 1998, 3, 3, 0, 15},
                                           DateCase{"AT 10:30 12/03/1950", 1950, 3, 12, 10, 30},
                                           DateCase{"10:30", 0, 0, 0}, DateCase{"10:30 PM", 0, 0, 0},
                                           DateCase{":30 12/03/1950", 1950, 3, 12}));

// The date must exist on the calendar: 1900 is not a leap year but 2000 is. Year 0, month 13, a
// trailing word, a missing year and oversized numbers all give 0.
INSTANTIATE_TEST_SUITE_P(NoCalendarDate, FreeDateDmy,
                         ::testing::Values(DateCase{"31 FEB 1950", 0, 0, 0}, DateCase{"31/02/1950", 0, 0, 0},
                                           DateCase{"29 FEB 1900", 0, 0, 0}, DateCase{"29 FEB 2000", 2000, 2, 29},
                                           DateCase{"31 APRIL 1950", 0, 0, 0}, DateCase{"0 MAR 1950", 0, 0, 0},
                                           DateCase{"12/03/0000", 0, 0, 0}, DateCase{"12/13/1950", 0, 0, 0},
                                           DateCase{"12 MAR XYZ", 0, 0, 0}, DateCase{"12 MAR", 0, 0, 0},
                                           DateCase{"12 MAR 1950 EXTRA", 0, 0, 0},
                                           DateCase{"99999999999999999999 MAR 1950", 0, 0, 0},
                                           DateCase{"MARCH 99999999999 1950", 0, 0, 0},
                                           DateCase{"12 MAR 99999", 0, 0, 0}));

// Texts with no readable date give 0: bare separators, a lone number, a colon with nothing after
// it, and three numbers separated only by blanks.
INSTANTIATE_TEST_SUITE_P(Nonsense, FreeDateDmy,
                         ::testing::Values(DateCase{"", 0, 0, 0}, DateCase{"UNKNOWN", 0, 0, 0},
                                           DateCase{"unknown", 0, 0, 0}, DateCase{"   ", 0, 0, 0},
                                           DateCase{"HELLO WORLD", 0, 0, 0}, DateCase{"12", 0, 0, 0},
                                           DateCase{"/", 0, 0, 0}, DateCase{"///", 0, 0, 0}, DateCase{":", 0, 0, 0},
                                           DateCase{"::::", 0, 0, 0}, DateCase{"-", 0, 0, 0}, DateCase{"12:", 0, 0, 0},
                                           DateCase{"A:B", 0, 0, 0}, DateCase{"12 03 1950", 0, 0, 0},
                                           DateCase{"\t\r\n", 0, 0, 0}, DateCase{"X 12 1950", 0, 0, 0}));

// The numeric field order follows the override: under MDY, 03/04/1950 is 4 March, and under DMY
// the same text is 3 April.
TEST(FreeDateOrder, MonthFirstOrderReadsNumericDatesMonthFirst) {
    SetShortDateOrderOverride("MDY");
    TDateTime want = 0;
    ASSERT_TRUE(TryEncodeDate(1950, 3, 4, want));
    EXPECT_DOUBLE_EQ(ParseFreeDate("03/04/1950"), want);
    EXPECT_DOUBLE_EQ(ParseFreeDate("03-04-1950"), want);
    // Word dates do not depend on the order.
    EXPECT_DOUBLE_EQ(ParseFreeDate("4 MARCH 1950"), want);
    // Under MDY the first field is the month, and there is no month 13, so the result is 0.
    EXPECT_DOUBLE_EQ(ParseFreeDate("13/04/1950"), 0);
    SetShortDateOrderOverride("DMY");
    ASSERT_TRUE(TryEncodeDate(1950, 4, 3, want));
    EXPECT_DOUBLE_EQ(ParseFreeDate("03/04/1950"), want);
    // This test has no fixture, so the order is reset by hand at the end.
    SetShortDateOrderOverride("");
}

// Whatever is typed, the parser answers and never throws; every piece of
// these texts is tried, which walks the colon and separator positions through
// every place in the text.
TEST(FreeDateRobustness, NeverThrowsOnAnyPieceOfText) {
    // Every substring of each sample is parsed, the empty one included: a text of length L gives
    // (L+1)(L+2)/2 calls, which is 10 for three characters.
    SetShortDateOrderOverride("DMY");
    const std::vector<std::string> samples = {"Tuesday, 3rd of March 1998 10:30:15.250 PM",
                                              "12/03/1950 Sex: F",
                                              "::/--..,,OF  \t\r\n",
                                              "MARCH 14, 1950 10:30 PM",
                                              "1 NOC 2 SAP 3 TAU : : 12",
                                              "9999999999:99999999999/999999999/99"};
    for (const auto& s : samples) {
        for (size_t i = 0; i <= s.size(); ++i) {
            for (size_t n = 0; i + n <= s.size(); ++n) {
                EXPECT_NO_THROW(ParseFreeDate(s.substr(i, n))) << s.substr(i, n);
            }
        }
    }
    SetShortDateOrderOverride("");
}

}  // namespace
}  // namespace qv
