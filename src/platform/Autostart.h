#pragma once
// Starting with the desktop session: an XDG autostart entry named QVPtr.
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

}  // namespace qv
