/*
 * Keeps the program's settings as values of one key under HKEY_CURRENT_USER. Names listed in
 * numbers_ are stored as REG_DWORD and read back as signed decimal text; all others are REG_SZ
 * strings. Load returns each readable value, reporting and skipping those of the wrong type, and
 * Save writes values in order until the first failure. A mutex serializes Load and Save.
 */
#include "platform/RegistrySettingsStore.h"

#include <cstdint>
#include <cstring>

#include "platform/windows/WinText.h"

namespace qv {
namespace {

using Key = win32::RegistryKey;

const char* TypeName(DWORD type) {
    switch (type) {
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_DWORD: return "REG_DWORD";
        case REG_QWORD: return "REG_QWORD";
        case REG_BINARY: return "REG_BINARY";
        default: return "an unknown type";
    }
}

// A decimal integer that fits 32 bits, signed or not.
std::optional<uint32_t> ParseDword(const std::string& text) {
    // At most 11 characters, as in "-2147483648"; an optional leading minus, then digits only, so
    // "+5", "-" and "1.0" are refused. Negatives wrap: "-1" becomes 0xFFFFFFFF, while "4294967295"
    // is kept as is.
    if (text.empty() || text.size() > 11) return std::nullopt;
    const size_t digits = text[0] == '-' ? 1 : 0;
    if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos) return std::nullopt;
    const long long n = std::stoll(text);
    if (n < INT32_MIN || n > static_cast<long long>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(n);
}

}  // namespace

RegistrySettingsStore::RegistrySettingsStore(std::string keyPath, std::set<std::string> numberNames)
    : keyPath_(std::move(keyPath)), numbers_(std::move(numberNames)) {
    // The key is named from the hive's root; the registry API wants it without the leading backslash.
    while (!keyPath_.empty() && keyPath_.front() == '\\') keyPath_.erase(0, 1);
}

std::optional<SettingsStore::Values> RegistrySettingsStore::Load() {
    std::lock_guard<std::mutex> lock(mutex_);
    Key key;
    // A missing key gives nullopt, unlike an existing key with no values, which gives an empty
    // map.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, win32::Widen(keyPath_).c_str(), 0, KEY_READ, &key.h) != ERROR_SUCCESS)
        return std::nullopt;
    DWORD count = 0, longestName = 0, longestData = 0;
    if (RegQueryInfoKeyW(key.h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longestName,
                         &longestData, nullptr, nullptr) != ERROR_SUCCESS)
        return std::nullopt;
    Values values;
    // longestName counts characters without the NUL, so one more is added; each call is told the
    // full buffer size again.
    std::wstring name(longestName + 1, L'\0');
    // Room for a closing NUL the registry may not have stored.
    std::vector<BYTE> data(longestData + sizeof(wchar_t) * 2);
    for (DWORD i = 0; i < count; ++i) {
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataSize = static_cast<DWORD>(data.size() - sizeof(wchar_t) * 2);
        DWORD type = 0;
        // Zeroed each time so a string shorter than the previous one still ends in NUL, even when
        // the stored data has none.
        std::fill(data.begin(), data.end(), BYTE{0});
        // A value that fails to read, such as one grown longer since the sizes were queried, is
        // skipped without a report.
        if (RegEnumValueW(key.h, i, name.data(), &nameLength, nullptr, &type, data.data(), &dataSize) != ERROR_SUCCESS)
            continue;
        const std::string valueName = win32::Narrow(std::wstring(name.data(), nameLength));
        const bool number = numbers_.count(valueName) > 0;
        if (number && type == REG_DWORD && dataSize == sizeof(DWORD)) {
            DWORD n = 0;
            std::memcpy(&n, data.data(), sizeof n);
            // The DWORD is read as signed, so a stored 4294967295 loads as "-1"; saving that text
            // writes the same bits back.
            values[valueName] = std::to_string(static_cast<int32_t>(n));
        } else if (!number && (type == REG_SZ || type == REG_EXPAND_SZ)) {
            values[valueName] = win32::Narrow(reinterpret_cast<const wchar_t*>(data.data()));
        } else {
            ReportProblem("The setting \"" + valueName + "\" in the registry is " + TypeName(type) + ", not " +
                          (number ? "REG_DWORD" : "REG_SZ") + "; it keeps its default.");
        }
    }
    return values;
}

size_t RegistrySettingsStore::Save(const std::vector<std::pair<std::string, std::string>>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    Key key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, win32::Widen(keyPath_).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key.h, nullptr) != ERROR_SUCCESS)
        return 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const std::wstring name = win32::Widen(values[i].first);
        LSTATUS status;
        if (numbers_.count(values[i].first)) {
            const std::optional<uint32_t> n = ParseDword(values[i].second);
            if (!n) {
                ReportProblem("The setting \"" + values[i].first + "\" is not a number: \"" + values[i].second + "\".");
                // Stops at the first bad value: the return is the count written before it, e.g. 1
                // when the second of three is not a number, and later values are not written.
                return i;
            }
            const DWORD dword = *n;
            status = RegSetValueExW(key.h, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dword),
                                    sizeof dword);
        } else {
            const std::wstring text = win32::Widen(values[i].second);
            // The size includes the closing NUL.
            status = RegSetValueExW(key.h, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                    static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        }
        if (status != ERROR_SUCCESS) return i;
    }
    return values.size();
}

}  // namespace qv
