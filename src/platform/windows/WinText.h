#pragma once
// Texts between the core (UTF-8 bytes) and the wide-character Windows API,
// system error texts, and command lines as the C run-time splits them.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN  // keeps commdlg.h's ReplaceText macro away from the core's ReplaceText
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

namespace qv::win32 {

// UTF-8 to UTF-16; bytes that are not UTF-8 come out as U+FFFD.
std::wstring Widen(const std::string& text);
// UTF-16 to UTF-8.
std::string Narrow(const std::wstring& text);
std::string Narrow(const wchar_t* text);

// An open registry key, closed when it goes.
struct RegistryKey {
    HKEY h = nullptr;
    RegistryKey() = default;
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() {
        if (h) RegCloseKey(h);
    }
};

// "<code>: <the system's message>" for a Win32 error code.
std::string ErrorText(DWORD code);

// One argument quoted so that CommandLineToArgvW and the C run-time give it
// back unchanged: blanks, tabs, quotes and the backslashes before them.
std::string QuoteArgument(const std::string& argument);
// The command line of an argument vector (argv[0] included).
std::string CommandLine(const std::vector<std::string>& argv);

// An environment variable as UTF-8; empty when unset.
std::string Environment(const char* name);

}  // namespace qv::win32
