/*
 * Reads and rewrites one section of an INI file while keeping every other line as it was. ParseIni
 * tags each raw line with the section it falls under and, for key=value lines, its trimmed key.
 * Load takes the first value of each key in the configured section; Save rewrites those lines in
 * place, adds new keys at the section's end or creates the section, then replaces the file in one
 * atomic write. Values pass through EscapeValue and UnescapeValue so that each stays on one line,
 * and both public methods hold mutex_ for their whole run.
 */
#include "platform/IniSettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Files.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// One source line together with the section it sits in; a header line carries its own name as its
// section.
struct IniLine {
    std::string text;        // the raw line
    std::string section;     // the section it belongs to
    std::string key;         // empty for anything but key=value lines
};

// Lines before the first header get an empty section; blank lines, lines starting with ';' or '#',
// and lines without '=' get no key.
std::vector<IniLine> ParseIni(const std::string& content) {
    std::vector<IniLine> out;
    std::string section;
    for (auto& raw : SplitLines(content)) {
        IniLine l{raw, section, {}};
        std::string t = Trim(raw);
        if (!t.empty() && t.front() == '[' && t.back() == ']') {
            section = t.substr(1, t.size() - 2);
            l.section = section;
        } else if (!t.empty() && t[0] != ';' && t[0] != '#' && Contains(t, "=")) {
            // For example "  port = 80" gives the key "port".
            l.key = Trim(TextBefore(t, "="));
        }
        out.push_back(std::move(l));
    }
    return out;
}

// Values may hold line breaks (a list of served addresses); they are stored
// with \n and \\ escapes so that one key stays one line.
std::string EscapeValue(const std::string& v) {
    std::string out;
    for (char c : v) {
        // Backslashes are doubled so that a value holding a literal backslash followed by n is not
        // read back as a line break.
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

// Undoes EscapeValue; an unknown escape or a lone trailing backslash is kept as written.
std::string UnescapeValue(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[i + 1];
            if (n == 'n') { out += '\n'; ++i; continue; }
            if (n == 'r') { out += '\r'; ++i; continue; }
            if (n == '\\') { out += '\\'; ++i; continue; }
        }
        out += v[i];
    }
    return out;
}

}  // namespace

IniSettingsStore::IniSettingsStore(std::string path, std::string section)
    : path_(std::move(path)), section_(std::move(section)) {}

// Uses XDG_CONFIG_HOME, else $HOME/.config, else a .config folder relative to the current
// directory.
std::string IniSettingsStore::DefaultPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    if (xdg && *xdg) base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.config";
    else base = ".config";
    return base + "/NDX/Quorvel.ini";
}

// nullopt means the file could not be read or has no line in the section; a bare section header
// still yields an empty map.
std::optional<SettingsStore::Values> IniSettingsStore::Load() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string content;
    if (!ReadWholeFile(path_, content)) return std::nullopt;
    Values values;
    bool sectionSeen = false;
    for (const auto& l : ParseIni(content)) {
        if (l.section != section_) continue;
        sectionSeen = true;
        if (l.key.empty() || values.count(l.key)) continue;  // the first of a repeated key wins
        // The value is the text after the '=' of the trimmed line, unescaped.
        values[l.key] = UnescapeValue(TextAfter(Trim(l.text), "="));
    }
    if (!sectionSeen) return std::nullopt;
    return values;
}

// Returns values.size() when the file was written and 0 otherwise; a file that cannot be read is
// treated as empty.
size_t IniSettingsStore::Save(const std::vector<std::pair<std::string, std::string>>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string content;
    ReadWholeFile(path_, content);
    std::vector<IniLine> lines = ParseIni(content);

    // When a key is given twice in values, the map keeps its first value.
    std::map<std::string, std::string> pending(values.begin(), values.end());
    std::vector<std::string> out;
    bool inSection = false, sectionFound = false;
    // Appends the keys still pending, in the caller's order, each once.
    auto flushPending = [&] {
        for (const auto& [k, v] : values) {
            auto it = pending.find(k);
            if (it == pending.end()) continue;
            out.push_back(k + "=" + EscapeValue(it->second));
            pending.erase(it);
        }
    };
    // For example "[A]\nx=1\n[B]\n" with section A and values x=2, y=3 becomes
    // "[A]\nx=2\ny=3\n[B]\n": x is replaced in place and y is flushed just before the [B] header.
    for (const auto& l : lines) {
        bool header = !Trim(l.text).empty() && Trim(l.text).front() == '[';
        if (header && inSection) flushPending();
        if (header) {
            inSection = l.section == section_;
            sectionFound = sectionFound || inSection;
        }
        // Only the first occurrence of a key is replaced; later duplicates stay unchanged,
        // matching Load, which reads the first.
        if (inSection && !l.key.empty()) {
            auto it = pending.find(l.key);
            if (it != pending.end()) {
                out.push_back(l.key + "=" + EscapeValue(it->second));
                pending.erase(it);
                continue;
            }
        }
        out.push_back(l.text);
    }
    // Flushes here when the section is the last one in the file.
    if (inSection) flushPending();
    if (!sectionFound) {
        // A blank line separates a newly added section from the existing text.
        if (!out.empty() && !out.back().empty()) out.emplace_back();
        out.push_back("[" + section_ + "]");
        flushPending();
    }
    std::string text;
    for (const auto& l : out) text += l + "\n";

    std::error_code ec;
    // Errors are ignored here; a folder that still does not exist shows up as a failed write.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    // Mode 0600 leaves the file readable and writable only by its owner.
    return WriteFileAtomic(path_, text, 0600) ? values.size() : 0;
}

}  // namespace qv
