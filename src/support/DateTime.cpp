#include "support/DateTime.h"

#include <langinfo.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <clocale>
#include <cmath>
#include <ctime>
#include <mutex>
#include <vector>

namespace qv {
namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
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

std::string Two(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

std::mutex gOrderMutex;
std::string gOrderOverride;

// C.UTF-8 and the like: the C locale with another character set.
bool StartsWithC(const std::string& name) { return name.size() > 2 && name[0] == 'C' && name[1] == '.'; }

}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& out) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    int limit = kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
    if (day > limit) return false;
    out = static_cast<TDateTime>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                                 kUnixEpochSerial);
    return true;
}

bool TryEncodeTime(int hour, int minute, int second, int msec, TDateTime& out) {
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || msec < 0 || msec > 999)
        return false;
    out = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + msec) / 86400000.0;
    return true;
}

DateParts DecodeDateTime(TDateTime value) {
    DateParts p;
    double whole = std::floor(value);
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
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    localtime_r(&t, &tm);
    TDateTime d = 0, tod = 0;
    TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, d);
    TryEncodeTime(tm.tm_hour, tm.tm_min, tm.tm_sec > 59 ? 59 : tm.tm_sec, msec, tod);
    return d + tod;
}

TDateTime NowLocal() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    return FromUnixLocal(ms / 1000, static_cast<int>(ms % 1000));
}

std::string FormatDateTime(const std::string& f, TDateTime value) {
    const DateParts p = DecodeDateTime(value);
    // Day of week: serial 1 (31 Dec 1899) was a Sunday.
    int64_t serial = static_cast<int64_t>(std::floor(value));
    int dow = static_cast<int>(((serial - 1) % 7 + 7) % 7);
    std::string out;
    size_t i = 0;
    auto starts = [&](const char* tok) { return f.compare(i, std::char_traits<char>::length(tok), tok) == 0; };
    while (i < f.size()) {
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

int CurrentUtcBiasMinutes() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return static_cast<int>(-tm.tm_gmtoff / 60);
}

void SetShortDateOrderOverride(const std::string& setting) {
    std::lock_guard<std::mutex> lock(gOrderMutex);
    gOrderOverride.clear();
    for (char c : setting)
        if (!std::isspace(static_cast<unsigned char>(c))) gOrderOverride += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

std::optional<DateOrder> LocaleDateOrder(const std::string& locale, std::string& name) {
    name.clear();
    locale_t loc = newlocale(LC_TIME_MASK, locale.c_str(), static_cast<locale_t>(nullptr));
    if (!loc) {
        name = locale;
        return std::nullopt;
    }
    name = nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), loc);
    const std::string fmt = nl_langinfo_l(D_FMT, loc);
    freelocale(loc);
    if (name == "C" || name == "POSIX" || StartsWithC(name)) return std::nullopt;
    // The locale's own date format tells the order in which %d, %m and %y stand.
    size_t d = fmt.find("%d"), m = fmt.find("%m"), y = fmt.find_first_of("yY");
    if (d == std::string::npos) d = fmt.find("%e");
    if (y != std::string::npos && d != std::string::npos && y < d) return DateOrder::YMD;
    if (m != std::string::npos && d != std::string::npos && m < d) return DateOrder::MDY;
    if (fmt == "%D") return DateOrder::MDY;
    return DateOrder::DMY;
}

namespace {

struct LocaleOrder {
    std::optional<DateOrder> order;
    std::string name;
};

// The environment's locale, looked at once: it does not change while we run.
const LocaleOrder& EnvironmentLocaleOrder() {
    static const LocaleOrder cached = [] {
        LocaleOrder o;
        o.order = LocaleDateOrder("", o.name);
        return o;
    }();
    return cached;
}

std::optional<DateOrder> OverrideOrder(std::string& setting) {
    std::lock_guard<std::mutex> lock(gOrderMutex);
    setting = gOrderOverride;
    if (gOrderOverride == "DMY") return DateOrder::DMY;
    if (gOrderOverride == "MDY") return DateOrder::MDY;
    if (gOrderOverride == "YMD") return DateOrder::YMD;
    return std::nullopt;
}

}  // namespace

DateOrder ShortDateOrder() {
    std::string setting;
    if (auto order = OverrideOrder(setting)) return *order;
    return EnvironmentLocaleOrder().order.value_or(DateOrder::DMY);
}

std::string DescribeShortDateOrder() {
    auto words = [](DateOrder o) -> std::string {
        switch (o) {
            case DateOrder::MDY: return "month first (MDY)";
            case DateOrder::YMD: return "year first (YMD)";
            default: return "day first (DMY)";
        }
    };
    std::string setting;
    if (auto order = OverrideOrder(setting))
        return "Numeric dates are read " + words(*order) + ", from the Short Date Order setting.";
    std::string text;
    if (!setting.empty())
        text = "The Short Date Order setting \"" + setting + "\" is not DMY, MDY or YMD and is not used. ";
    const LocaleOrder& locale = EnvironmentLocaleOrder();
    if (locale.order)
        return text + "Numeric dates are read " + words(*locale.order) + ", from the locale " + locale.name + ".";
    return text + "Numeric dates are read " + words(DateOrder::DMY) + ", from the locale: " +
           (locale.name.empty() ? std::string("it") : locale.name) + " gives no date order, so day first is used.";
}

std::string ShortDateFormat() {
    switch (ShortDateOrder()) {
        case DateOrder::MDY: return "mm/dd/yyyy";
        case DateOrder::YMD: return "yyyy/mm/dd";
        default: return "dd/mm/yyyy";
    }
}

bool TryStrToDate(const std::string& text, TDateTime& out) {
    // Numeric fields separated by '/', blanks allowed around a field but not inside one.
    std::vector<std::string> parts(1);
    std::vector<bool> closed(1, false);
    for (char c : text) {
        if (c == '/') {
            parts.emplace_back();
            closed.push_back(false);
        } else if (c == ' ') {
            if (!parts.back().empty()) closed.back() = true;
        } else if (std::isdigit(static_cast<unsigned char>(c)) && !closed.back()) {
            parts.back() += c;
        } else {
            return false;
        }
    }
    if (parts.size() < 2 || parts.size() > 3) return false;
    for (auto& p : parts)
        if (p.empty() || p.size() > 4) return false;
    auto num = [](const std::string& s) { return std::stoi(s); };
    DateOrder order = ShortDateOrder();
    int y = 0, m = 0, d = 0;
    bool yearGiven = parts.size() == 3;
    std::string yearText;
    if (order == DateOrder::YMD) {
        if (yearGiven) { yearText = parts[0]; m = num(parts[1]); d = num(parts[2]); }
        else { m = num(parts[0]); d = num(parts[1]); }
    } else if (order == DateOrder::MDY) {
        m = num(parts[0]); d = num(parts[1]);
        if (yearGiven) yearText = parts[2];
    } else {
        d = num(parts[0]); m = num(parts[1]);
        if (yearGiven) yearText = parts[2];
    }
    if (!yearGiven) {
        std::time_t t = std::time(nullptr);
        std::tm now{};
        localtime_r(&t, &now);
        y = now.tm_year + 1900;
    } else {
        y = num(yearText);
        // Two-digit years fall between 1930 and 2029, the desktop's usual
        // window: a printed date of birth "12/03/50" is 1950, not 2050.
        if (yearText.size() <= 2) y += y < 30 ? 2000 : 1900;
    }
    return TryEncodeDate(y, m, d, out);
}

}  // namespace qv
