#pragma once
// Date-time values as the rest of the program uses them: days since
// 30 December 1899, the time of day as the fraction, 0 meaning "no date".
#include <cstdint>
#include <optional>
#include <string>

namespace qv {

using TDateTime = double;

struct DateParts {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0, msec = 0;
};

// False (and out untouched) when year/month/day is not a real calendar date
// or the year lies outside 1..9999.
bool TryEncodeDate(int year, int month, int day, TDateTime& out);
// False when any part is out of range (hour > 23, minute/second > 59, msec > 999).
bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out);
DateParts DecodeDateTime(TDateTime value);

// Current local time.
TDateTime NowLocal();
// Converts a Unix time (seconds plus milliseconds) to a local date-time.
TDateTime FromUnixLocal(int64_t seconds, int msec);

// Formats with the tokens the program's formats use: yyyy yy mmmm mmm mm m
// dddd ddd dd d hh h nn n ss s zzz; anything else is copied. Month and day
// names are the English ones (the program's texts are English).
std::string FormatDateTime(const std::string& format, TDateTime value);

// Minutes west of UTC in force right now, daylight saving included
// (so UTC+10 gives -600).
int CurrentUtcBiasMinutes();

// The order in which numeric dates are written: the user's locale (LC_TIME)
// unless the "Short Date Order" setting overrides it. A locale that gives no
// order of its own (C, POSIX, or one that is not installed) reads day first.
enum class DateOrder { DMY, MDY, YMD };
DateOrder ShortDateOrder();
void SetShortDateOrderOverride(const std::string& setting);  // "DMY", "MDY", "YMD" or empty for the locale
// The order an LC_TIME locale gives ("" names the environment's); none for
// C, POSIX and C.UTF-8, whose "%m/%d/%y" is no one's preference, and for a
// locale that is not installed. name gets the locale's own name.
std::optional<DateOrder> LocaleDateOrder(const std::string& locale, std::string& name);
// The start-up log line: the order in force in words and where it came from,
// e.g. "Numeric dates are read day first (DMY), from the locale en_AU.UTF-8."
std::string DescribeShortDateOrder();
// The short date format of that order with a four-digit year, e.g. "dd/mm/yyyy".
std::string ShortDateFormat();

// Reads a numeric date such as "12/03/1950" or "3/4/50" in the short-date order;
// '/' separates. Two-digit years fall between 1930 and 2029.
bool TryStrToDate(const std::string& text, TDateTime& out);

}  // namespace qv
