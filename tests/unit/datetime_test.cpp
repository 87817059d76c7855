/*
 * Tests the date and time helpers, which work on a floating-point day count: whole days plus a
 * fraction of a day. The tests cover encoding and decoding dates and times, formatting with
 * picture strings, and reading numeric dates in DMY, MDY or YMD order. They also cover finding
 * that order from a locale or a format string, and converting between UTC parts, Unix seconds and
 * local time. SetShortDateOrderOverride and the TZ and LC_ALL variables are process-wide state, so
 * each test that changes them resets them before it ends.
 */
#include "platform/DateOrder.h"
#include "support/DateTime.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Records a failure in the calling test if TryEncodeDate rejects the date.
TDateTime Date(int y, int m, int d) {
    TDateTime v = 0;
    EXPECT_TRUE(TryEncodeDate(y, m, d, v));
    return v;
}

TEST(DateTime, SerialsAndCalendar) {
    EXPECT_EQ(Date(1899, 12, 30), 0.0);
    EXPECT_EQ(Date(1970, 1, 1), 25569.0);
    EXPECT_EQ(Date(2000, 2, 29), 36585.0);
    TDateTime v = 0;
    // Rejected: a century year not divisible by 400 has no leap day, year 0 is out of range, a
    // 31st is past April's end, and hour 24 is past the last hour.
    EXPECT_FALSE(TryEncodeDate(1900, 2, 29, v));
    EXPECT_FALSE(TryEncodeDate(2023, 2, 29, v));
    EXPECT_FALSE(TryEncodeDate(0, 1, 1, v));
    EXPECT_FALSE(TryEncodeDate(2020, 4, 31, v));
    EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, v));
    // The fraction is seconds of the day over 86400; 14:15:30 is 51330/86400. The extra 0.123 s
    // must decode as 123 ms rather than be lost to rounding.
    DateParts p = DecodeDateTime(Date(2008, 12, 6) + (14 * 3600 + 15 * 60 + 30) / 86400.0 + 0.123 / 86400.0);
    EXPECT_EQ(p.year, 2008);
    EXPECT_EQ(p.month, 12);
    EXPECT_EQ(p.day, 6);
    EXPECT_EQ(p.hour, 14);
    EXPECT_EQ(p.minute, 15);
    EXPECT_EQ(p.second, 30);
    EXPECT_EQ(p.msec, 123);
}

TEST(DateTime, Formats) {
    TDateTime t = Date(2008, 12, 6) + (14 * 3600 + 5 * 60 + 9) / 86400.0;
    // In these pictures "nn" is minutes and "mm" the month, "zzz" gives milliseconds, "mmm" and
    // "mmmm" give short and long month names, and "ddd" gives the short weekday.
    EXPECT_EQ(FormatDateTime("dd/mm/yyyy hh:nn", t), "06/12/2008 14:05");
    EXPECT_EQ(FormatDateTime("yymmddhhnnss", t), "081206140509");
    EXPECT_EQ(FormatDateTime("yyyymmddhhnnsszzz", t), "20081206140509000");
    EXPECT_EQ(FormatDateTime("dd-mmm-yyyy", Date(1950, 3, 5)), "05-Mar-1950");
    EXPECT_EQ(FormatDateTime("ddd, d mmmm", Date(2026, 12, 13)), "Sun, 13 December");
}

TEST(DateTime, NumericDatesInEachOrder) {
    struct C {
        const char* order;
        const char* text;
        int y, m, d;  // y == 0: not a date
    } cases[] = {
        {"DMY", "12/03/1950", 1950, 3, 12}, {"DMY", "03/04/1950", 1950, 4, 3},   {"MDY", "03/04/1950", 1950, 3, 4},
        {"YMD", "1950/03/04", 1950, 3, 4},  {"DMY", "12/03/50", 1950, 3, 12},    {"DMY", "12/03/29", 2029, 3, 12},
        {"DMY", "12/03/30", 1930, 3, 12},   {"DMY", " 12 / 03 / 1950 ", 1950, 3, 12},
        {"DMY", "1 2/03/1950", 0, 0, 0},    {"DMY", "12/03/50 10", 0, 0, 0},     {"DMY", "31/02/1950", 0, 0, 0},
        {"DMY", "12/13/1950", 0, 0, 0},     {"DMY", "12", 0, 0, 0},              {"DMY", "a/b/c", 0, 0, 0},
        {"DMY", "1/2/3/4", 0, 0, 0},
    };
    // The cases expect a two-digit year of 29 to be read as 2029 and 30 as 1930. Spaces around
    // numbers and separators are allowed. Spaces inside a number, extra parts, too few parts,
    // letters or an impossible day or month all fail.
    for (const auto& c : cases) {
        SetShortDateOrderOverride(c.order);
        TDateTime v = 0;
        bool ok = TryStrToDate(c.text, v);
        if (c.y == 0) {
            EXPECT_FALSE(ok) << c.text;
        } else {
            ASSERT_TRUE(ok) << c.order << " " << c.text;
            EXPECT_EQ(v, Date(c.y, c.m, c.d)) << c.order << " " << c.text;
        }
    }
    // The override is process-wide, so it is cleared before the test ends.
    SetShortDateOrderOverride("");
}

TEST(DateTime, ShortDateFormatFollowsTheOrder) {
    // Lower case is accepted as well.
    SetShortDateOrderOverride("dmy");
    EXPECT_EQ(ShortDateFormat(), "dd/mm/yyyy");
    SetShortDateOrderOverride("MDY");
    EXPECT_EQ(ShortDateFormat(), "mm/dd/yyyy");
    SetShortDateOrderOverride("YMD");
    EXPECT_EQ(ShortDateFormat(), "yyyy/mm/dd");
    SetShortDateOrderOverride("");
}

TEST(DateTime, LocalesWithoutADateOrderGiveNone) {
    std::string name;
    // The name out-parameter receives the locale that was examined, here "C" itself.
    EXPECT_EQ(LocaleDateOrder("C", name), std::nullopt);
    EXPECT_EQ(name, "C");
    EXPECT_EQ(LocaleDateOrder("POSIX", name), std::nullopt);
    EXPECT_EQ(LocaleDateOrder("C.UTF-8", name), std::nullopt);
    EXPECT_EQ(LocaleDateOrder("xx_NOWHERE.UTF-8", name), std::nullopt);  // not installed
}

// Under the C locale, with no Short Date Order, 12/03/1950 is 12 March.
// (Each test runs in a process of its own under ctest, so the locale set
// here is the one the program looks at.)
TEST(DateTime, CLocaleWithoutTheSettingReadsDayFirst) {
    // LC_ALL overrides the other locale variables, so C is the locale the program sees, whatever
    // else the environment holds.
    setenv("LC_ALL", "C", 1);
    SetShortDateOrderOverride("");
    EXPECT_EQ(ShortDateOrder(), DateOrder::DMY);
    TDateTime v = 0;
    ASSERT_TRUE(TryStrToDate("12/03/1950", v));
    EXPECT_EQ(v, Date(1950, 3, 12));
    EXPECT_EQ(DescribeShortDateOrder(),
              "Numeric dates are read day first (DMY), from the locale: C gives no date order, so day first is used.");
    SetShortDateOrderOverride("MDY");
    EXPECT_EQ(DescribeShortDateOrder(), "Numeric dates are read month first (MDY), from the Short Date Order setting.");
    // A value that is not one of the three orders is reported as unused, and the order falls back
    // to the locale's.
    SetShortDateOrderOverride("DDMMYY");
    EXPECT_EQ(DescribeShortDateOrder(),
              "The Short Date Order setting \"DDMMYY\" is not DMY, MDY or YMD and is not used. Numeric dates are read "
              "day first (DMY), from the locale: C gives no date order, so day first is used.");
    SetShortDateOrderOverride("");
}

// The formats locales give: glibc's D_FMT conversions and Windows' short
// date pictures, where "M" is the month and quoted text is literal.
TEST(DateTime, DateOrderOfLocaleFormats) {
    struct Case {
        const char* format;
        DateOrder order;
    };
    const Case cases[] = {
        {"%d/%m/%y", DateOrder::DMY},            // en_AU, en_GB
        {"%d.%m.%Y", DateOrder::DMY},            // de_DE
        {"%e/%m/%y", DateOrder::DMY},            // a day without its leading zero
        {"%m/%d/%Y", DateOrder::MDY},            // en_US
        {"%D", DateOrder::MDY},                  // the same, spelt short
        {"%Y-%m-%d", DateOrder::YMD},            // sv_SE
        {"%Y\xE5\xB9\xB4%m\xE6\x9C\x88%d\xE6\x97\xA5", DateOrder::YMD},  // ja_JP's digits and kanji
        {"d/MM/yyyy", DateOrder::DMY},           // en-AU
        {"dd.MM.yyyy", DateOrder::DMY},          // de-DE
        {"M/d/yyyy", DateOrder::MDY},            // en-US
        {"yyyy-MM-dd", DateOrder::YMD},          // sv-SE
        {"yyyy/MM/dd", DateOrder::YMD},          // ja-JP
        {"'day' d, M yyyy", DateOrder::DMY},     // quoted letters are no fields
        {"'month' M 'day' d yyyy", DateOrder::MDY},
        {"", DateOrder::DMY},                    // nothing to tell: day first
    };
    // In each case the relative place of the day, month and year fields decides the order. An
    // empty format gives DMY.
    for (const Case& c : cases) EXPECT_EQ(DateOrderOfFormat(c.format), c.order) << c.format;
}

TEST(DateTime, UtcConversionsFollowTheCalendar) {
    struct Case {
        DateParts utc;
        int64_t unix;
    };
    const Case cases[] = {
        {{1970, 1, 1, 0, 0, 0, 0}, 0},
        {{2000, 3, 1, 0, 0, 0, 0}, 951868800},          // after a leap day of a century's leap year
        {{1969, 12, 31, 23, 59, 59, 0}, -1},
        {{2038, 1, 19, 3, 14, 8, 0}, 2147483648LL},     // past 32-bit time
        {{1601, 1, 1, 0, 0, 0, 0}, -11644473600LL},     // the file-time epoch
    };
    // -1 is one second before the epoch. 2147483648 is 2^31, one past the largest signed 32-bit
    // value, so the result must be 64-bit.
    for (const Case& c : cases) EXPECT_EQ(UnixSecondsOfUtc(c.utc), c.unix) << c.unix;
}

TEST(DateTime, LocalTimeCarriesTheOffsetOfItsOwnMoment) {
    // Sydney: UTC+11 in summer (January), UTC+10 in winter (July).
    setenv("TZ", "AEST-10AEDT,M10.1.0,M4.1.0/3", 1);
    // tzset rereads TZ, so the new zone takes effect before the next local-time conversion.
    tzset();
    DateParts local;
    int bias = 0;
    ASSERT_TRUE(LocalTimeOf(UnixSecondsOfUtc({2024, 1, 15, 13, 30, 0, 0}), local, bias));
    // The bias is the minutes to add to local time to get UTC, so it is negative east of UTC.
    // UTC+11 gives -660, and 13:30 UTC becomes 00:30 on the next day.
    EXPECT_EQ(bias, -660);
    EXPECT_EQ(local.day, 16);
    EXPECT_EQ(local.hour, 0);
    EXPECT_EQ(local.minute, 30);
    ASSERT_TRUE(LocalTimeOf(UnixSecondsOfUtc({2024, 7, 15, 13, 30, 0, 0}), local, bias));
    EXPECT_EQ(bias, -600);
    // In winter the offset is +10, so the same UTC time is 23:30 on the same day.
    EXPECT_EQ(local.hour, 23);
    // West of UTC the bias is positive.
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    ASSERT_TRUE(LocalTimeOf(UnixSecondsOfUtc({2024, 1, 15, 3, 0, 0, 0}), local, bias));
    // Five hours west: 03:00 UTC is 22:00 the previous day, and the bias is +300.
    EXPECT_EQ(bias, 300);
    EXPECT_EQ(local.day, 14);
    EXPECT_EQ(local.hour, 22);
    // Unsetting TZ and calling tzset again puts back the default zone for any later test in the
    // process.
    unsetenv("TZ");
    tzset();
}

TEST(DateTime, UtcBias) {
    // A zone with no summer-time rule, so the current bias is -600 whatever the current date is.
    setenv("TZ", "AEST-10", 1);
    tzset();
    EXPECT_EQ(CurrentUtcBiasMinutes(), -600);
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(CurrentUtcBiasMinutes(), 0);
    unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace qv
