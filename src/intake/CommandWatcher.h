#pragma once
// Watches the bytes of a job connection for the server query "SVRINFO".
// The rule: every byte but CR is collected; the collection is emptied after a
// NUL byte and whenever it grows past 240 bytes; at a CR, a collection of
// exactly "SVRINFO" is a query. In practice a query opens a connection or
// follows a NUL. This keeps only a count and the last seven bytes, and skips
// through the bytes with memchr, so watching costs next to nothing on a job
// of tens of MiB.
#include <cstddef>
#include <string>

namespace qv {

class CommandWatcher {
public:
    static constexpr size_t kLimit = 240;

    // Feeds the next bytes; returns how many queries they completed.
    int Feed(const char* data, size_t size);

private:
    void Collect(const char* span, size_t length);

    size_t count_ = 0;   // bytes collected since the last emptying, modulo kLimit + 1
    std::string last_;   // the last (up to) seven bytes collected
};

}  // namespace qv
