#pragma once
// Windows' W functions take UTF-16; the program's paths are UTF-8 bytes.
// Without the rarely used parts, whose macros (ReplaceText and the like) clash with our names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace qv::wide {

inline std::wstring Widen(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

inline std::string Narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Folders can be made only while their path is shorter than this (MAX_PATH
// less room for an 8.3 name); files a little beyond it.
inline constexpr size_t kShortPathLimit = 248;

// A path for the W functions: forward slashes become backslashes. A longer
// path is made full and given the \\?\ prefix, the form in which the
// system takes a path up to 32767 characters long; that form is taken
// literally, so "." and ".." are resolved first.
inline std::wstring WidePath(const std::string& path) {
    std::wstring out = Widen(path);
    for (wchar_t& c : out)
        if (c == L'/') c = L'\\';
    if (out.size() < kShortPathLimit || out.rfind(L"\\\\?\\", 0) == 0 || out.rfind(L"\\\\.\\", 0) == 0) return out;
    DWORD n = GetFullPathNameW(out.c_str(), 0, nullptr, nullptr);
    if (n == 0) return out;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(out.c_str(), n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return out;
    full.resize(n);
    if (full.rfind(L"\\\\.\\", 0) == 0) return full;  // a device, which has no long form
    if (full.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

}  // namespace qv::wide
