/*
 * Keeps the order in which numeric dates are read and reads such dates. ShortDateOrder looks first
 * at the "Short Date Order" override, which SetShortDateOrderOverride stores under a mutex so
 * threads may set and read it at any time. It then falls back to the environment locale's order,
 * computed once and cached, and uses day first when neither gives one. DescribeShortDateOrder
 * walks the same chain in words for the log, ShortDateFormat turns the order into a picture, and
 * TryStrToDate splits "d/m/y" text by it.
 */
#include "platform/DateOrder.h"

#include <cctype>
#include <mutex>
#include <vector>

namespace qv {
namespace {

// Guards gOrderOverride, which holds the setting with blanks removed and in upper case.
std::mutex gOrderMutex;
std::string gOrderOverride;

struct LocaleOrder {
    std::optional<DateOrder> order;
    std::string name;
};

// The environment's locale, looked at once: it does not change while we run.
const LocaleOrder& EnvironmentLocaleOrder() {
    // A function-local static is built once even with several threads calling, so the locale is
    // asked only on the first call.
    static const LocaleOrder cached = [] {
        LocaleOrder o;
        o.order = LocaleDateOrder("", o.name);
        return o;
    }();
    return cached;
}

// setting receives the stored text even when it names no order, so DescribeShortDateOrder can
// report an unusable value.
std::optional<DateOrder> OverrideOrder(std::string& setting) {
    std::lock_guard<std::mutex> lock(gOrderMutex);
    setting = gOrderOverride;
    if (gOrderOverride == "DMY") return DateOrder::DMY;
    if (gOrderOverride == "MDY") return DateOrder::MDY;
    if (gOrderOverride == "YMD") return DateOrder::YMD;
    return std::nullopt;
}

}  // namespace

void SetShortDateOrderOverride(const std::string& setting) {
    std::lock_guard<std::mutex> lock(gOrderMutex);
    gOrderOverride.clear();
    // " dmy " is stored as "DMY", so the comparisons in OverrideOrder ignore blanks and case.
    for (char c : setting)
        if (!std::isspace(static_cast<unsigned char>(c))) gOrderOverride += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

DateOrder DateOrderOfFormat(const std::string& fmt) {
    size_t d = std::string::npos, m = std::string::npos, y = std::string::npos;
    if (fmt.find('%') != std::string::npos) {
        // strftime's conversions: the order in which %d, %m and %y stand.
        d = fmt.find("%d");
        m = fmt.find("%m");
        // Any 'y' or 'Y' counts as the year, so "%Y-%m-%d" gives y=1, d=7 and so YMD.
        y = fmt.find_first_of("yY");
        if (d == std::string::npos) d = fmt.find("%e");
        if (fmt == "%D") return DateOrder::MDY;
    } else {
        // A picture such as "dd/MM/yyyy": d day, M month, y year; text in quotes is literal.
        bool quoted = false;
        for (size_t i = 0; i < fmt.size(); ++i) {
            const char c = fmt[i];
            if (c == '\'') quoted = !quoted;
            if (quoted) continue;
            if (c == 'd' && d == std::string::npos) d = i;
            if (c == 'M' && m == std::string::npos) m = i;
            if ((c == 'y' || c == 'Y') && y == std::string::npos) y = i;
        }
    }
    // The year before the day means YMD. Otherwise the month before the day means MDY: "%m/%d/%y"
    // gives m=0, d=3. Anything else, including a format where no field is found, is DMY.
    if (y != std::string::npos && d != std::string::npos && y < d) return DateOrder::YMD;
    if (m != std::string::npos && d != std::string::npos && m < d) return DateOrder::MDY;
    return DateOrder::DMY;
}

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
            // A blank after digits closes the field, so "1 2/3" fails when the next digit reaches
            // the else branch. Leading blanks are skipped.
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
        // In YMD with only two fields there is no year, so they are read as month then day.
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
        y = DecodeDateTime(NowLocal()).year;
    } else {
        y = num(yearText);
        // Two-digit years fall between 1930 and 2029, the desktop's usual
        // window: a printed date of birth "12/03/50" is 1950, not 2050.
        if (yearText.size() <= 2) y += y < 30 ? 2000 : 1900;
    }
    // Whether the month and day exist is left to TryEncodeDate.
    return TryEncodeDate(y, m, d, out);
}

}  // namespace qv
