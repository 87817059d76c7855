#pragma once
#include <mutex>

#include "platform/SettingsStore.h"

namespace qv {

// One section of an INI file, rewritten whole through a temporary file and a
// rename so a crash never leaves half a settings file.
class IniSettingsStore : public SettingsStore {
public:
    IniSettingsStore(std::string path, std::string section);

    // $XDG_CONFIG_HOME/NDX/Quorvel.ini (default ~/.config).
    static std::string DefaultPath();
    static constexpr const char* kSection = "Quorvel Virtual Printer";

    std::optional<Values> Load() override;
    size_t Save(const std::vector<std::pair<std::string, std::string>>& values) override;

    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string section_;
    std::mutex mutex_;
};

}  // namespace qv
