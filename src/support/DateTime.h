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

// The orders in which numeric dates are written (the user's choice of them
// is in platform/DateOrder.h).
enum class DateOrder { DMY, MDY, YMD };

// The local calendar date and time of a Unix time, with the minutes west of
// UTC in force then (daylight saving included); false when the C runtime
// cannot convert it.
bool LocalTimeOf(int64_t unixSeconds, DateParts& local, int& biasMinutes);
// The Unix time of a calendar date and time read as UTC.
int64_t UnixSecondsOfUtc(const DateParts& utc);

}  // namespace qv
