#pragma once
// The settings in one registry key of the current user. Numbers and switches
// are 32-bit registry integers (REG_DWORD), texts registry strings (REG_SZ);
// which names are numbers is told by whoever makes the store.
#include <mutex>
#include <set>

#include "platform/SettingsStore.h"

namespace qv {

class RegistrySettingsStore : public SettingsStore {
public:
    // keyPath: below HKEY_CURRENT_USER, without a leading backslash.
    RegistrySettingsStore(std::string keyPath, std::set<std::string> numberNames);

    static constexpr const char* kKeyPath = "Software\\NDX\\Quorvel\\Quorvel Virtual Printer";

    // A number name that holds no REG_DWORD, or a text name that holds no
    // string, is left out (the setting keeps its default) and reported.
    std::optional<Values> Load() override;
    // A number name's value must be a decimal integer; one that is not ends
    // the save there, as a failed write does.
    size_t Save(const std::vector<std::pair<std::string, std::string>>& values) override;

    const std::string& KeyPath() const { return keyPath_; }

private:
    std::string keyPath_;
    std::set<std::string> numbers_;
    std::mutex mutex_;
};

}  // namespace qv
