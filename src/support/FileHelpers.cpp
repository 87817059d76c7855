#include "support/FileHelpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "support/TextHelpers.h"

namespace qv {
namespace {

std::atomic<int> gNameCounter{222};

constexpr int kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrDirectory = 0x10, kAttrArchive = 0x20;

int64_t ToFileTime(const struct timespec& ts) {
    // 100 ns units since 1601-01-01; 11644473600 s lie between 1601 and 1970.
    return (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

std::string FormatFileTime(const struct timespec& ts) {
    std::string fmt = ShortDateFormat();
    if (!Contains(fmt, "yyyy")) {
        size_t p = fmt.find("yy");
        if (p != std::string::npos) fmt.replace(p, 2, "yyyy");
    }
    return FormatDateTime(fmt + " hh:nn", FileTimeToLocal(ToFileTime(ts)));
}

int AttributesOf(const std::string& name, const struct stat& st) {
    int a = 0;
    if (S_ISDIR(st.st_mode)) a |= kAttrDirectory;
    else a |= kAttrArchive;
    if (!name.empty() && name[0] == '.') a |= kAttrHidden;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) a |= kAttrReadOnly;
    return a;
}

}  // namespace

std::string ListFiles(const std::string& mask, int attr, int fields) {
    std::string folder = ".", pattern = mask;
    size_t slash = mask.rfind('/');
    if (slash != std::string::npos) {
        folder = slash == 0 ? "/" : mask.substr(0, slash);
        pattern = mask.substr(slash + 1);
    }
    std::string records;
    int count = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
            struct stat st {};
            if (lstat((folder + "/" + name).c_str(), &st) != 0) continue;
            if (S_ISLNK(st.st_mode)) stat((folder + "/" + name).c_str(), &st);
            int a = AttributesOf(name, st);
            if (attr == 0) {
                if (a & kAttrDirectory) continue;
            } else if (attr != 63) {
                if ((a & attr) != attr) continue;
            }
            ++count;
            if (fields & 0x01) records += name + "\n";
            if (fields & 0x02) records += name + "\n";
            if (fields & 0x04) records += FormatFileTime(st.st_mtim) + "\n";
            if (fields & 0x08) records += FormatFileTime(st.st_ctim) + "\n";
            if (fields & 0x10) records += FormatFileTime(st.st_atim) + "\n";
            if (fields & 0x20) records += std::to_string(st.st_size) + "\n";
            if (fields & 0x40) records += std::to_string(a) + "\n";
            records += "\r";
        }
        closedir(dir);
    }
    if (count == 0) return "0\r";
    return std::to_string(count) + "\r" + records;
}

TDateTime FileTimeToLocal(int64_t fileTime) {
    return static_cast<double>(fileTime) / 864000000000.0 - 109205.0 - CurrentUtcBiasMinutes() / 1440.0;
}

std::string UniqueName(const std::string& suffix) {
    std::string digits = FormatDateTime("yyyymmddhhnnsszzz", NowLocal());
    unsigned long long value = std::stoull(digits);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llX", value);
    return std::string(hex) + std::to_string(gNameCounter.fetch_add(1)) + suffix;
}

void SetNameCounter(int value) { gNameCounter.store(value); }

bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ForceDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return DirectoryExists(path);
}

std::string IncludeTrailingSlash(const std::string& path) {
    if (path.empty() || path.back() == '/') return path;
    return path + "/";
}

std::string ExtractFileName(const std::string& path) {
    size_t p = path.find_last_of('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    out.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Sized once: growing by doubling would hold a long job twice on the way.
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { ok = false; break; }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return ok;
}

std::string ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out) {
    out.clear();
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ELOOP ? std::string("it is a symbolic link") : LastErrorText();
    struct stat st {};
    std::string why;
    if (fstat(fd, &st) != 0) {
        why = LastErrorText();
    } else if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file";
    } else if (static_cast<uintmax_t>(st.st_size) > maxBytes) {
        why = "it is larger than " + std::to_string(maxBytes) + " bytes";
    } else {
        out.reserve(static_cast<size_t>(st.st_size));
        char buf[65536];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                why = LastErrorText();
                break;
            }
            if (n == 0) break;
            out.append(buf, static_cast<size_t>(n));
            // A file still growing while we read is held to the same limit.
            if (out.size() > maxBytes) {
                why = "it is larger than " + std::to_string(maxBytes) + " bytes";
                break;
            }
        }
    }
    close(fd);
    if (!why.empty()) out.clear();
    return why;
}

std::string RealPath(const std::string& path) {
    if (path.empty()) return {};
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string result(resolved);
    free(resolved);
    return result;
}

namespace {

bool WriteAllAndSync(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return fsync(fd) == 0;
}

}  // namespace

bool WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode) {
    std::string tmp = path + ".tmp" + std::to_string(getpid()) + "_" + UniqueName("");
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = WriteAllAndSync(fd, content);
    int saved = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
    saved = errno ? errno : saved;
    unlink(tmp.c_str());
    errno = saved;
    return false;
}

std::string WriteNewFile(const std::string& path, const std::string& content) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return "ERROR: " + LastErrorText();
    bool ok = WriteAllAndSync(fd, content);
    std::string err = ok ? "" : LastErrorText();
    if (close(fd) != 0 && ok) {
        ok = false;
        err = LastErrorText();
    }
    if (!ok) {
        unlink(path.c_str());
        return "ERROR: " + err;
    }
    return {};
}

std::string MoveIntoPlace(const std::string& from, const std::string& finalPath, std::string& errorText) {
    errorText.clear();
    // link() refuses to replace an existing name, which rename() would do silently.
    if (link(from.c_str(), finalPath.c_str()) == 0) {
        unlink(from.c_str());
        return finalPath;
    }
    if (errno != EEXIST) {
        // File systems without hard links: fall back to a rename that checks first.
        if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK) {
            if (!FileExists(finalPath) && rename(from.c_str(), finalPath.c_str()) == 0) return finalPath;
        }
        if (errno != EEXIST && !FileExists(finalPath)) {
            errorText = LastErrorText();
            return {};
        }
    }
    // The final name is taken: keep the new message beside it under a unique name.
    std::string folder, name = finalPath;
    size_t slash = finalPath.rfind('/');
    if (slash != std::string::npos) {
        folder = finalPath.substr(0, slash + 1);
        name = finalPath.substr(slash + 1);
    }
    // The extension starts at the first dot after the last '_', so that a
    // name like "jo@clinic.org_5E1020.pit.sign.eml" keeps its address whole.
    size_t under = name.rfind('_');
    size_t dot = name.find('.', under == std::string::npos ? 0 : under);
    std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string alt = folder + stem + "." + UniqueName("") + ext;
        if (link(from.c_str(), alt.c_str()) == 0) {
            unlink(from.c_str());
            return alt;
        }
        if (errno != EEXIST) break;
    }
    errorText = LastErrorText();
    return {};
}

std::string LastErrorText() { return std::strerror(errno); }

}  // namespace qv
