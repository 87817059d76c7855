/*
 * Works out where the program keeps its data and temporary files and where its executable lies,
 * using environment variables with fixed fallbacks; folder results end with a slash.
 */
#include "platform/Paths.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/Files.h"
#include "support/FileHelpers.h"

namespace qv {
namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

}  // namespace

std::string ResolveProgramFolder() {
    std::string folder = Env("QVPTR_HOME");
    if (folder.empty()) {
        std::string data = Env("XDG_DATA_HOME");
        // For example, with HOME=/home/u and no other variables set, the folder becomes
        // /home/u/.local/share/Quorvel; with neither variable set it becomes /tmp/Quorvel.
        if (data.empty()) data = Env("HOME").empty() ? std::string("/tmp") : Env("HOME") + "/.local/share";
        folder = data + "/Quorvel";
    }
    // Created before it is returned so that callers can write into it at once.
    ForceDirectories(folder);
    return IncludeTrailingSlash(folder);
}

std::string ResolveTempFolder(const std::string& programFolder) {
    std::string t = Env("TMP");
    if (t.empty()) t = Env("TEMP");
    if (t.empty()) t = programFolder;
    return IncludeTrailingSlash(t);
}

std::string ExecutablePath() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so the returned length n builds the string.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string ExecutableFolder() {
    std::string exe = ExecutablePath();
    size_t slash = exe.rfind('/');
    // The slash is kept, so "/opt/q/bin/q" gives "/opt/q/bin/"; an empty or slashless path gives
    // "./".
    return slash == std::string::npos ? std::string("./") : exe.substr(0, slash + 1);
}

}  // namespace qv
