#include "platform/DateOrder.h"

#include <langinfo.h>
#include <locale.h>

namespace qv {
namespace {

// C.UTF-8 and the like: the C locale with another character set.
bool StartsWithC(const std::string& name) { return name.size() > 2 && name[0] == 'C' && name[1] == '.'; }

}  // namespace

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
    // The locale's own date format tells the order in which day, month and year stand.
    return DateOrderOfFormat(fmt);
}

}  // namespace qv
