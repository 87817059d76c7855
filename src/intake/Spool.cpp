#include "intake/Spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/FileHelpers.h"

namespace qv {

std::string ReadSpoolText(const std::string& path) {
    std::string raw;
    if (!ReadWholeFile(path, raw)) return {};
    // In place: each mark depends only on the byte after it, which is not yet changed.
    const size_t n = raw.size();
    for (size_t i = 0; i + 1 < n; ++i)
        if (raw[i] == '\r' && raw[i + 1] != '\n') raw[i] = kOverprint;
    return raw;
}

std::string MergeOverprint(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (line.find(kOverprint) == std::string::npos) {
            out += line;
        } else {
            std::string merged(line.size(), ' ');
            size_t col = 0;
            for (char c : line) {
                if (c == kOverprint) col = 0;
                else if (c == ' ') ++col;
                else {
                    // The driver underlines by printing underscores over the text.
                    const bool underline = c == '_' && col < merged.size() && merged[col] != ' ';
                    if (col < merged.size() && !underline) merged[col] = c;
                    ++col;
                }
            }
            size_t end = merged.find_last_not_of(' ');
            merged.resize(end == std::string::npos ? 0 : end + 1);
            out += merged;
        }
        out += "\r\n";
    }
    return out;
}

bool ReadFrameBody(const std::string& spoolPath, std::string& body) {
    std::string raw;
    if (!ReadWholeFile(spoolPath, raw)) return false;
    size_t etx = raw.find(kETX);
    body = etx == std::string::npos ? std::string() : raw.substr(etx + 1);
    return true;
}

std::string CopyBinaryBody(const std::string& spoolPath, const std::string& targetPath) {
    int in = open(spoolPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return "ERROR:" + LastErrorText();
    std::string error;
    int out = -1;
    char buf[65536];
    bool afterEtx = false;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) { error = LastErrorText(); break; }
        if (n == 0) break;
        size_t start = 0;
        if (!afterEtx) {
            size_t i = 0;
            while (i < static_cast<size_t>(n) && buf[i] != kETX) ++i;
            if (i == static_cast<size_t>(n)) continue;
            afterEtx = true;
            start = i + 1;
            out = open(targetPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (out < 0) { error = LastErrorText(); break; }
        }
        size_t done = start;
        while (done < static_cast<size_t>(n)) {
            ssize_t w = write(out, buf + done, static_cast<size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) { error = LastErrorText(); break; }
            done += static_cast<size_t>(w);
        }
        if (!error.empty()) break;
    }
    if (!afterEtx && error.empty()) {
        // A frame without its body still yields an (empty) file, as a peer would expect.
        out = open(targetPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) error = LastErrorText();
    }
    if (out >= 0) {
        if (error.empty() && fsync(out) != 0) error = LastErrorText();
        if (close(out) != 0 && error.empty()) error = LastErrorText();
    }
    close(in);
    if (!error.empty()) {
        if (out >= 0) unlink(targetPath.c_str());
        return "ERROR:" + error;
    }
    return {};
}

}  // namespace qv
