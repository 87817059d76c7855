#pragma once
// Small helpers the Windows tests share: a fresh folder per test, files,
// registry values read back raw, and environment variables set for a scope.
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/Paths.h"
#include "platform/windows/WinText.h"

namespace qvtest {

// A new empty folder under the system's temporary folder, removed at the end.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& name) {
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH, temp);
        path_ = std::filesystem::path(temp) / qv::win32::Widen(name + "-" + std::to_string(GetCurrentProcessId()));
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // UTF-8, ending in a backslash.
    std::string Path() const { return qv::win32::Narrow(path_.wstring()) + "\\"; }

private:
    std::filesystem::path path_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(qv::win32::Widen(path).c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(qv::win32::Widen(path).c_str(), std::ios::binary | std::ios::trunc);
    out << content;
}

inline bool FileExists(const std::string& path) {
    return GetFileAttributesW(qv::win32::Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

struct RawValue {
    DWORD type = REG_NONE;
    std::wstring text;  // REG_SZ
    DWORD number = 0;   // REG_DWORD
};

inline std::optional<RawValue> ReadRaw(HKEY root, const std::string& keyPath, const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, qv::win32::Widen(keyPath).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    BYTE data[2048] = {};
    DWORD size = sizeof data - 2, type = 0;
    const LSTATUS status = RegQueryValueExW(key, qv::win32::Widen(name).c_str(), nullptr, &type, data, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return std::nullopt;
    RawValue v;
    v.type = type;
    if (type == REG_SZ) v.text = reinterpret_cast<const wchar_t*>(data);
    if (type == REG_DWORD) std::memcpy(&v.number, data, sizeof v.number);
    return v;
}

inline void WriteRaw(HKEY root, const std::string& keyPath, const std::string& name, DWORD type, const void* data,
                     DWORD size) {
    HKEY key = nullptr;
    RegCreateKeyExW(root, qv::win32::Widen(keyPath).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
    RegSetValueExW(key, qv::win32::Widen(name).c_str(), 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
}

inline void DeleteKeyTree(HKEY root, const std::string& keyPath) {
    RegDeleteTreeW(root, qv::win32::Widen(keyPath).c_str());
    RegDeleteKeyW(root, qv::win32::Widen(keyPath).c_str());
}

// Sets (or, with nullopt, removes) an environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv(const std::string& name, const std::optional<std::string>& value) : name_(qv::win32::Widen(name)) {
        wchar_t buffer[32768];
        const DWORD n = GetEnvironmentVariableW(name_.c_str(), buffer, 32768);
        if (n > 0 && n < 32768) old_ = std::wstring(buffer, n);
        SetEnvironmentVariableW(name_.c_str(), value ? qv::win32::Widen(*value).c_str() : nullptr);
    }
    ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

// The test program itself, which also serves as the child the tests start.
inline std::string SelfPath() { return qv::ExecutablePath(); }

}  // namespace qvtest
