/*
 * Turns starting at login on and off by writing or removing a desktop entry in the XDG autostart
 * folder. The existence of that one file is the only state.
 */
#include "platform/Autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/Files.h"
#include "support/FileHelpers.h"

namespace qv {

XdgAutostart::XdgAutostart() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // XDG_CONFIG_HOME wins when it is set and not empty, then $HOME/.config is used, and last a
    // .config relative to the working folder.
    if (xdg && *xdg) base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home) base = std::string(home) + "/.config";
    else base = ".config";
    path_ = base + "/autostart/QVPtr.desktop";
}

bool XdgAutostart::IsEnabled() { return FileExists(path_); }

bool XdgAutostart::Enable(const std::string& executablePath) {
    // Exec= takes a command line: quote the path so blanks and quotes in it stay literal.
    std::string quoted = "\"";
    for (char c : executablePath) {
        // Example: /opt/a b/$x becomes "/opt/a b/\$x"; the quotes keep the blank literal and the
        // backslash keeps the dollar literal.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += "\"";
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Quorvel Virtual Printer\n"
        "Comment=Turns printed health messages into signed electronic messages\n"
        "Exec=" + quoted + "\n"
        "Icon=qvptr\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    std::error_code ec;
    // Errors are ignored here, because a missing folder makes the atomic write below fail instead.
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path(), ec);
    return WriteFileAtomic(path_, entry, 0644);
}

std::string XdgAutostart::Disable() {
    // An entry that is already gone counts as disabled. Success returns an empty string, and any
    // other failure returns its error text.
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) return LastErrorText();
    return {};
}

}  // namespace qv
