/*
 * Keeps settings in a map behind one mutex, so test threads can read and write together; Load
 * reports no store while exists is false, and Save can be cut short to imitate failing writes.
 */
#include "platform/doubles/MemorySettingsStore.h"

namespace qv {

std::optional<SettingsStore::Values> MemorySettingsStore::Load() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!exists) return std::nullopt;
    return values_;
}

size_t MemorySettingsStore::Save(const std::vector<std::pair<std::string, std::string>>& values) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& [k, v] : values) {
        // With failAfterWrites = 2 and three pairs, the first two are stored and Save returns 2;
        // with 0 nothing is stored and exists stays as it was.
        if (failAfterWrites >= 0 && static_cast<long>(n) >= failAfterWrites) break;
        values_[k] = v;
        ++n;
    }
    if (n > 0) exists = true;
    return n;
}

void MemorySettingsStore::Set(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
    exists = true;
}

SettingsStore::Values MemorySettingsStore::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
}

}  // namespace qv
