#pragma once
// A SettingsStore in memory, with a switch to make it unreadable and a
// point at which writes start to fail.
#include <mutex>

#include "platform/SettingsStore.h"

namespace qv {

class MemorySettingsStore : public SettingsStore {
public:
    std::optional<Values> Load() override;
    size_t Save(const std::vector<std::pair<std::string, std::string>>& values) override;

    void Set(const std::string& key, const std::string& value);
    Values Snapshot() const;
    bool exists = true;            // false: Load() finds no store
    long failAfterWrites = -1;     // >= 0: writes after this many (per save) fail

private:
    mutable std::mutex mutex_;
    Values values_;
};

}  // namespace qv
