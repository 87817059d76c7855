/*
 * Stamps each line with the local time and appends it to a buffer kept oldest first under the
 * mutex, then calls the listener copied under the lock once it is released; Lines returns the
 * buffer reversed.
 */
#include "base/ActivityLog.h"

#include "support/DateTime.h"

namespace qv {

void ActivityLog::AddLogLine(const std::string& text) {
    std::string line = FormatDateTime("hh:nn:ss ", NowLocal()) + text;
    Listener listener;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(line);
        // Past 500 lines only the newest 400 are kept: a 501st line drops the oldest 101.
        if (lines_.size() > kMaxLines) lines_.erase(lines_.begin(), lines_.end() - kTrimmedLines);
        listener = listener_;
    }
    if (listener) listener(line);
}

std::vector<std::string> ActivityLog::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {lines_.rbegin(), lines_.rend()};
}

void ActivityLog::SetListener(Listener listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listener_ = std::move(listener);
}

}  // namespace qv
