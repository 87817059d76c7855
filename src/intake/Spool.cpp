/*
 * Reads print-job spool files back in three ways. It can give text with bare carriage returns
 * marked as overprint, merge such lines into one, or return the raw body after the first ETX byte,
 * in memory or streamed into another file.
 */
#include "intake/Spool.h"

#include "platform/Files.h"

namespace qv {

std::string ReadSpoolText(const std::string& path) {
    std::string raw;
    // A failed read gives the same empty text as an empty file.
    if (!ReadWholeFile(path, raw)) return {};
    MarkOverprint(raw);
    return raw;
}

void MarkOverprint(std::string& job) {
    // In place: each mark depends only on the byte after it, which is not yet changed.
    const size_t n = job.size();
    // The last byte is never marked, so a CR ending the job stays a CR: AB, CR, CD, CR LF becomes
    // AB, 0xFF, CD, CR LF.
    for (size_t i = 0; i + 1 < n; ++i)
        if (job[i] == '\r' && job[i + 1] != '\n') job[i] = kOverprint;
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
                // Each mark sends the column back to 0, and blanks move it without erasing, so
                // "ab", 0xFF, two blanks and "c" merge to "abc".
                if (c == kOverprint) col = 0;
                else if (c == ' ') ++col;
                else {
                    // The driver underlines by printing underscores over the text.
                    const bool underline = c == '_' && col < merged.size() && merged[col] != ' ';
                    if (col < merged.size() && !underline) merged[col] = c;
                    ++col;
                }
            }
            // Trailing blanks are dropped only from merged lines; lines without a mark pass
            // through as they are.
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
    // A file with no ETX still returns true, with an empty body; false comes only when the file
    // cannot be read.
    body = etx == std::string::npos ? std::string() : raw.substr(etx + 1);
    return true;
}

std::string CopyBinaryBody(const std::string& spoolPath, const std::string& targetPath) {
    FileHandle in = FileHandle::ForReading(spoolPath);
    if (!in.IsOpen()) return "ERROR:" + LastErrorText();
    std::string error;
    FileHandle out;
    char buf[65536];
    bool afterEtx = false;
    for (;;) {
        const long n = in.Read(buf, sizeof buf);
        if (n < 0) { error = LastErrorText(); break; }
        if (n == 0) break;
        size_t start = 0;
        if (!afterEtx) {
            size_t i = 0;
            while (i < static_cast<size_t>(n) && buf[i] != kETX) ++i;
            // Chunks before the ETX are skipped, and the target is created only once the ETX is
            // found.
            if (i == static_cast<size_t>(n)) continue;
            afterEtx = true;
            start = i + 1;
            out = FileHandle::CreateOrReplace(targetPath);
            if (!out.IsOpen()) { error = LastErrorText(); break; }
        }
        if (!out.WriteAll(buf + start, static_cast<size_t>(n) - start)) {
            error = LastErrorText();
            break;
        }
    }
    if (!afterEtx && error.empty()) {
        // A frame without its body still yields an (empty) file, as a peer would expect.
        out = FileHandle::CreateOrReplace(targetPath);
        if (!out.IsOpen()) error = LastErrorText();
    }
    const bool created = out.IsOpen();
    if (created) {
        if (error.empty() && !out.Sync()) error = LastErrorText();
        if (!out.Close() && error.empty()) error = LastErrorText();
    }
    in.Close();
    if (!error.empty()) {
        // The partly written target is removed, so a failure leaves no truncated copy.
        if (created) RemoveFile(targetPath);
        return "ERROR:" + error;
    }
    return {};
}

}  // namespace qv
