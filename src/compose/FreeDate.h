#pragma once
// Dates as people type them into a printed header: "12/03/1950", "12-Mar-50",
// "Tuesday, 3rd of March 1998", "March 14, 1950 10:30 PM".
#include <string>

#include "platform/DateOrder.h"
#include "support/DateTime.h"

namespace qv {

// The date (and time of day, when one is written with a two-digit hour) of a
// free text; 0 when the text is empty, not understood, or names no real
// calendar date. Numeric dates are read in the short-date order
// (ShortDateOrder()). Never throws.
TDateTime ParseFreeDate(const std::string& text);

}  // namespace qv
