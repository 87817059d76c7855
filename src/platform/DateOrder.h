#pragma once
// The order in which the user writes numeric dates: the locale's (LC_TIME on
// Linux, the user's short date format on Windows) unless the "Short Date
// Order" setting overrides it. A locale that gives no order of its own (C,
// POSIX, or one that is not installed) reads day first.
#include <optional>
#include <string>

#include "support/DateTime.h"

namespace qv {

DateOrder ShortDateOrder();
void SetShortDateOrderOverride(const std::string& setting);  // "DMY", "MDY", "YMD" or empty for the locale
// The order a locale gives ("" names the environment's / the user's); none
// for C, POSIX and C.UTF-8, whose "%m/%d/%y" is no one's preference, and for
// a locale that is not installed. name gets the locale's own name.
std::optional<DateOrder> LocaleDateOrder(const std::string& locale, std::string& name);
// The order a short date format gives ("dd/MM/yyyy", "%d/%m/%y", "M/d/yyyy"):
// where the day, month and year fields stand; day first when it cannot tell.
DateOrder DateOrderOfFormat(const std::string& format);
// The start-up log line: the order in force in words and where it came from,
// e.g. "Numeric dates are read day first (DMY), from the locale en_AU.UTF-8."
std::string DescribeShortDateOrder();
// The short date format of that order with a four-digit year, e.g. "dd/mm/yyyy".
std::string ShortDateFormat();

// Reads a numeric date such as "12/03/1950" or "3/4/50" in the short-date order;
// '/' separates. Two-digit years fall between 1930 and 2029.
bool TryStrToDate(const std::string& text, TDateTime& out);

}  // namespace qv
