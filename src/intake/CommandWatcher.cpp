/*
 * Detects the server query by keeping only a running byte count and the last seven collected
 * bytes, not the collection itself. Feed splits the input at CR and NUL bytes and hands each span
 * between them to Collect. A CR then tests for a query and a NUL resets the state. The state
 * persists across Feed calls, so a query split over two reads is still found.
 */
#include "intake/CommandWatcher.h"

#include <cstring>

namespace qv {
namespace {
constexpr const char kQuery[] = "SVRINFO";
constexpr size_t kQueryLength = sizeof kQuery - 1;
}  // namespace

void CommandWatcher::Collect(const char* span, size_t length) {
    if (length == 0) return;
    count_ = (count_ + length) % (kLimit + 1);
    if (length >= kQueryLength) {
        // A span of seven bytes or more replaces the tail outright; a shorter one is appended and
        // trimmed from the front, e.g. "ABCDEF" plus "GH" keeps "BCDEFGH".
        last_.assign(span + length - kQueryLength, kQueryLength);
    } else {
        last_.append(span, length);
        if (last_.size() > kQueryLength) last_.erase(0, last_.size() - kQueryLength);
    }
}

int CommandWatcher::Feed(const char* data, size_t size) {
    int queries = 0;
    const char* p = data;
    const char* end = data + size;
    const char* nextNul = static_cast<const char*>(std::memchr(p, '\0', size));
    while (p < end) {
        const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
        // The first NUL is found once and searched for again only after p has moved past it, so
        // the buffer is not rescanned at each CR.
        if (nextNul && nextNul < p) nextNul = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
        const char* stop = cr;
        if (nextNul && (!stop || nextNul < stop)) stop = nextNul;
        if (!stop) {
            Collect(p, static_cast<size_t>(end - p));
            break;
        }
        Collect(p, static_cast<size_t>(stop - p));
        if (*stop == '\r') {
            if (count_ == kQueryLength && last_ == kQuery) ++queries;
        } else {
            count_ = 0;  // the NUL is collected, then everything is emptied
            last_.clear();
        }
        p = stop + 1;
    }
    return queries;
}

}  // namespace qv
