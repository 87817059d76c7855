/*
 * Turns starting the program at logon on and off through a named string value under the Run key,
 * in either the current user's or the local machine's hive. Each method opens that key again with
 * only the rights it needs, so the calls may come in any order. IsEnabled checks only that the
 * value exists, not which command it holds.
 */
#include "platform/Autostart.h"

#include "platform/windows/WinText.h"

namespace qv {
namespace {

using Key = win32::RegistryKey;

HKEY Root(RunKeyAutostart::Hive hive) {
    return hive == RunKeyAutostart::Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

}  // namespace

// A Run key that cannot be opened reads as disabled.
bool RunKeyAutostart::IsEnabled() {
    Key key;
    if (RegOpenKeyExW(Root(hive_), win32::Widen(kRunKey).c_str(), 0, KEY_QUERY_VALUE, &key.h) != ERROR_SUCCESS)
        return false;
    return RegQueryValueExW(key.h, win32::Widen(name_).c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool RunKeyAutostart::Enable(const std::string& executablePath) {
    Key key;
    if (RegCreateKeyExW(Root(hive_), win32::Widen(kRunKey).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, &key.h, nullptr) != ERROR_SUCCESS)
        return false;
    // Unquoted, a path with a blank would be read as a shorter program
    // ("C:\Program") followed by arguments.
    const std::string command =
        executablePath.find(' ') != std::string::npos ? "\"" + executablePath + "\"" : executablePath;
    const std::wstring value = win32::Widen(command);
    // The size is in bytes and counts the terminating null that REG_SZ data carries. For example,
    // a 10-character command gives (10 + 1) * 2 = 22 bytes.
    return RegSetValueExW(key.h, win32::Widen(name_).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Returns an empty string on success, and otherwise the system's text for the status that failed.
std::string RunKeyAutostart::Disable() {
    Key key;
    LSTATUS status = RegOpenKeyExW(Root(hive_), win32::Widen(kRunKey).c_str(), 0, KEY_SET_VALUE, &key.h);
    if (status != ERROR_SUCCESS) return win32::ErrorText(static_cast<DWORD>(status));
    status = RegDeleteValueW(key.h, win32::Widen(name_).c_str());
    // A value that is not there is as good as deleted.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return win32::ErrorText(static_cast<DWORD>(status));
    return {};
}

}  // namespace qv
