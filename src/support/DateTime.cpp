/*
 * Converts between calendar parts, Unix seconds and the program's day-serial date-time, and
 * formats serials as text. A serial is days plus a day fraction: dates come from day counts since
 * 1970 moved by kUnixEpochSerial, and times are milliseconds over 86400000. Local time comes from
 * the C runtime through LocalTimeOf, whose UTC offset is worked out by reading the local wall
 * clock back as if it were UTC.
 */
#include "support/DateTime.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace qv {
namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts the year from March, so a leap day falls at the end of its year: January and February
    // belong to the year before.
    y -= m <= 2;
    // Rounds toward minus infinity for negative years, so each 400-year era starts on a multiple
    // of 400.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day of the March-based year: month 3 maps to 0 and month 2 to 11, and the 153/5 term
    // gives the month lengths 31, 30, 31, 30, 31 repeating.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Example, 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080; 4 × 146097 +
    // 135080 − 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    // As in DaysFromCivil, the era is floored so that days before the era's start still give a doe
    // in 0..146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // Undoes the March-based month numbering; the year then moves forward again for January and
    // February.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

constexpr int64_t kUnixEpochSerial = 25569;  // 1970-01-01 as a day serial

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Pads to at least two digits: 5 gives "05", 123 stays "123".
std::string Two(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    // February takes 29 days only in leap years, so 2023-02-29 fails and 2024-02-29 passes.
    int limit = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
    if (day > limit) return false;
    // Example: 1970-01-01 gives 0 days plus 25569, so serial 25569.
    out = static_cast<TDateTime>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                                 kUnixEpochSerial);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
        return false;
    // Noon gives 43200000 / 86400000 = 0.5.
    out = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / 86400000.0;
    return true;
}

DateParts DecodeDateTime(TDateTime value) {
    DateParts p;
    double whole = std::floor(value);
    // A fraction just under one day, such as 0.9999999999, rounds to 86400000 ms; that case
    // becomes 00:00:00.000 of the next day.
    int64_t ms = std::llround((value - whole) * 86400000.0);
    if (ms >= 86400000) {  // rounding up into the next day
        ms -= 86400000;
        whole += 1;
    }
    CivilFromDays(static_cast<int64_t>(whole) - kUnixEpochSerial, p.year, p.month, p.day);
    p.hour = static_cast<int>(ms / 3600000);
    p.minute = static_cast<int>(ms / 60000 % 60);
    p.second = static_cast<int>(ms / 1000 % 60);
    p.msec = static_cast<int>(ms % 1000);
    return p;
}

TDateTime FromUnixLocal(int64_t seconds, int msec) {
    DateParts p;
    int bias = 0;
    if (!LocalTimeOf(seconds, p, bias)) return 0;
    TDateTime d = 0, tod = 0;
    TryEncodeDate(p.year, p.month, p.day, d);
    // The runtime can report a leap second as 60, which TryEncodeTime rejects, so the second is
    // held at 59. A failed TryEncodeDate leaves d at 0.
    TryEncodeTime(p.hour, p.minute, p.second > 59 ? 59 : p.second, msec, tod);
    return d + tod;
}

TDateTime NowLocal() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // Splits milliseconds into whole seconds and the rest: 1700000000123 ms gives 1700000000 s and
    // 123 ms.
    return FromUnixLocal(ms / 1000, static_cast<int>(ms % 1000));
}

std::string FormatDateTime(const std::string& f, TDateTime value) {
    const DateParts p = DecodeDateTime(value);
    // Day of week: serial 1 (31 Dec 1899) was a Sunday.
    int64_t serial = static_cast<int64_t>(std::floor(value));
    // The double modulo keeps the result in 0..6 for serials below 1. Serial 25569 gives 25568 % 7
    // = 4, Thursday.
    int dow = static_cast<int>(((serial - 1) % 7 + 7) % 7);
    std::string out;
    size_t i = 0;
    // Compares at position i without copying; a token running past the end of f simply does not
    // match.
    auto starts = [&](const char* tok) { return f.compare(i, std::char_traits<char>::length(tok), tok) == 0; };
    while (i < f.size()) {
        // The longer tokens are tried first, so "yyyy" is never read as two "yy" and "mmmm" never
        // as "mm" plus "mm". Every "m" run is the month; minutes are "n".
        if (starts("yyyy")) { std::string y = std::to_string(p.year); out += std::string(4 - std::min<size_t>(4, y.size()), '0') + y; i += 4; }
        else if (starts("yy")) { out += Two(p.year % 100); i += 2; }
        else if (starts("mmmm")) { out += kLongMonths[p.month - 1]; i += 4; }
        else if (starts("mmm")) { out += kShortMonths[p.month - 1]; i += 3; }
        else if (starts("mm")) { out += Two(p.month); i += 2; }
        else if (starts("m")) { out += std::to_string(p.month); i += 1; }
        else if (starts("dddd")) { out += kLongDays[dow]; i += 4; }
        else if (starts("ddd")) { out += kShortDays[dow]; i += 3; }
        else if (starts("dd")) { out += Two(p.day); i += 2; }
        else if (starts("d")) { out += std::to_string(p.day); i += 1; }
        else if (starts("hh")) { out += Two(p.hour); i += 2; }
        else if (starts("h")) { out += std::to_string(p.hour); i += 1; }
        else if (starts("nn")) { out += Two(p.minute); i += 2; }
        else if (starts("n")) { out += std::to_string(p.minute); i += 1; }
        else if (starts("ss")) { out += Two(p.second); i += 2; }
        else if (starts("s")) { out += std::to_string(p.second); i += 1; }
        else if (starts("zzz")) { std::string z = std::to_string(p.msec); out += std::string(3 - z.size(), '0') + z; i += 3; }
        else { out += f[i]; i += 1; }
    }
    return out;
}

// Falls back to 0 when the runtime cannot convert the current time.
int CurrentUtcBiasMinutes() {
    DateParts p;
    int bias = 0;
    return LocalTimeOf(static_cast<int64_t>(std::time(nullptr)), p, bias) ? bias : 0;
}

bool LocalTimeOf(int64_t unixSeconds, DateParts& local, int& biasMinutes) {
    const std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // The C runtimes name their re-entrant localtime differently; both read
    // the zone (TZ or the system's) without the shared buffer of localtime().
#ifdef _WIN32
    if (localtime_s(&tm, &t) != 0) return false;
#else
    if (!localtime_r(&t, &tm)) return false;
#endif
    local = DateParts{};
    local.year = tm.tm_year + 1900;
    local.month = tm.tm_mon + 1;
    local.day = tm.tm_mday;
    local.hour = tm.tm_hour;
    local.minute = tm.tm_min;
    local.second = tm.tm_sec;
    // The offset is what separates the wall clock, read as UTC, from the instant.
    biasMinutes = static_cast<int>((unixSeconds - UnixSecondsOfUtc(local)) / 60);
    return true;
}

int64_t UnixSecondsOfUtc(const DateParts& utc) {
    const int64_t days = DaysFromCivil(utc.year, static_cast<unsigned>(utc.month), static_cast<unsigned>(utc.day));
    // The time parts are widened before summing so the seconds of a far date do not overflow int.
    return days * 86400 + utc.hour * 3600LL + utc.minute * 60LL + utc.second;
}

}  // namespace qv
