#pragma once
// The activity log every part of the program writes to: "hh:nn:ss text",
// newest line first, trimmed back to 400 lines once it passes 500.
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

class ActivityLog {
public:
    using Listener = std::function<void(const std::string& line)>;

    static constexpr size_t kMaxLines = 500;
    static constexpr size_t kTrimmedLines = 400;

    // Thread-safe; the listener (the headless echo, the window) is called
    // with each stamped line, outside the lock.
    void AddLogLine(const std::string& text);

    // Newest first.
    std::vector<std::string> Lines() const;
    void SetListener(Listener listener);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;  // oldest first internally: appending is cheap
    Listener listener_;
};

}  // namespace qv
