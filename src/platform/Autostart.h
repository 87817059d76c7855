#pragma once
// Starting with the session: an XDG autostart entry named QVPtr on Linux, the
// value "QVPtr" of the Run key on Windows.
#include <string>

namespace qv {

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual bool IsEnabled() = 0;
    // False when the entry could not be written.
    virtual bool Enable(const std::string& executablePath) = 0;
    // Empty on success, otherwise the error text.
    virtual std::string Disable() = 0;
};

class XdgAutostart : public Autostart {
public:
    // $XDG_CONFIG_HOME/autostart/QVPtr.desktop (default ~/.config).
    XdgAutostart();
    explicit XdgAutostart(std::string entryPath) : path_(std::move(entryPath)) {}

    bool IsEnabled() override;
    bool Enable(const std::string& executablePath) override;
    std::string Disable() override;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// The value of the Run key ("SOFTWARE\Microsoft\Windows\CurrentVersion\Run"):
// the local machine's, or the current user's.
class RunKeyAutostart : public Autostart {
public:
    enum class Hive { LocalMachine, CurrentUser };
    explicit RunKeyAutostart(Hive hive = Hive::LocalMachine, std::string valueName = "QVPtr")
        : hive_(hive), name_(std::move(valueName)) {}

    bool IsEnabled() override;
    // The value is the executable's full path, quoted when it holds a blank.
    bool Enable(const std::string& executablePath) override;
    std::string Disable() override;

    static constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

private:
    Hive hive_;
    std::string name_;
};

}  // namespace qv
