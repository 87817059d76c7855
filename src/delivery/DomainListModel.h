#pragma once
// What the "I can send to these domains" list shows, and its re-probe
// counter. The server directory fills it from any thread; the window (or the
// headless runner) is told of each change and reads the items.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qv {

inline constexpr const char* kCantFindQuorvel = "Cant find Quorvel!";
// The counter's value when the window is made: the first re-probe comes on
// the 16th refresh rather than the 31st.
inline constexpr int kDomainListInitialTag = 15;

class DomainListModel {
public:
    using Listener = std::function<void(const std::vector<std::string>& items)>;

    std::vector<std::string> Items() const;
    // Replaces the items; the listener hears of it only when they changed.
    void SetItems(std::vector<std::string> items);
    void Clear() { SetItems({}); }

    int Tag() const;
    void SetTag(int tag);
    // Adds one and gives the new value.
    int IncrementTag();

    // Called outside the lock, on the thread that made the change.
    void SetListener(Listener listener);

private:
    mutable std::mutex mutex_;
    std::vector<std::string> items_;
    int tag_ = kDomainListInitialTag;
    Listener listener_;
};

}  // namespace qv
