#include "platform/DateOrder.h"

// Without the rarely used parts, whose macros (ReplaceText and the like) clash with our names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "platform/windows/WidePath.h"

namespace qv {

// Windows has no C locale of its own: "" is the user's locale, any other
// name a locale name such as "en-AU" ("C" and "POSIX" give no order, as on Linux).
std::optional<DateOrder> LocaleDateOrder(const std::string& locale, std::string& name) {
    name = locale;
    if (locale == "C" || locale == "POSIX" || (locale.size() > 2 && locale[0] == 'C' && locale[1] == '.'))
        return std::nullopt;
    std::wstring wideName;
    if (!locale.empty()) wideName = wide::Widen(locale);
    const wchar_t* which = locale.empty() ? LOCALE_NAME_USER_DEFAULT : wideName.c_str();
    wchar_t format[128] = {};
    if (GetLocaleInfoEx(which, LOCALE_SSHORTDATE, format, static_cast<int>(sizeof format / sizeof format[0])) == 0)
        return std::nullopt;
    if (locale.empty()) {
        wchar_t own[LOCALE_NAME_MAX_LENGTH] = {};
        if (GetUserDefaultLocaleName(own, LOCALE_NAME_MAX_LENGTH) > 0) name = wide::Narrow(own);
    }
    // The short date format is a picture such as "d/MM/yyyy".
    return DateOrderOfFormat(wide::Narrow(format));
}

}  // namespace qv
