/*
 * Finds the folders the program works in: the path and folder of the running executable, the
 * program folder, which is the executable's folder unless QVPTR_HOME names another that is then
 * created, and the temp folder. Folders come back ending in a separator, so callers can append
 * file names directly.
 */
#include "platform/Paths.h"

#include <filesystem>
#include <system_error>

#include "platform/windows/WinText.h"

namespace qv {
namespace {

bool EndsInSeparator(const std::string& path) { return !path.empty() && (path.back() == '\\' || path.back() == '/'); }

std::string WithBackslash(const std::string& path) { return EndsInSeparator(path) ? path : path + "\\"; }

}  // namespace

std::string ExecutablePath() {
    // Long paths: grow the buffer until the whole name fits.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // A result equal to the buffer size means the name was cut off; the buffer doubles from
        // 260 through 520 and on up to 33280 characters, after which an empty path is returned.
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return win32::Narrow(buffer);
        }
        if (buffer.size() >= 32768) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::string ExecutableFolder() {
    const std::string exe = ExecutablePath();
    const size_t separator = exe.find_last_of("\\/");
    // A path with no separator yields the current folder ".\"; otherwise the trailing separator is
    // kept.
    return separator == std::string::npos ? std::string(".\\") : exe.substr(0, separator + 1);
}

std::string ResolveProgramFolder() {
    // The folder of the .exe; QVPTR_HOME lets a test run keep its files apart.
    const std::string home = win32::Environment("QVPTR_HOME");
    if (home.empty()) return ExecutableFolder();
    std::error_code ec;
    // A failure to create the folder is ignored; the path is returned anyway.
    std::filesystem::create_directories(std::filesystem::path(win32::Widen(home)), ec);
    return WithBackslash(home);
}

std::string ResolveTempFolder(const std::string& programFolder) {
    std::string folder = win32::Environment("TMP");
    if (folder.empty()) folder = win32::Environment("TEMP");
    if (folder.empty()) folder = programFolder;
    return WithBackslash(folder);
}

}  // namespace qv
