#include "delivery/ServedAddresses.h"

#include "support/TextHelpers.h"

namespace qv {

std::string ServedAddresses(const std::string& setting) {
    std::string result;
    std::string entry;
    auto flush = [&] {
        std::string address = LowerCase(Trim(entry));
        if (!address.empty()) result += address + "\r\n";
        entry.clear();
    };
    for (char c : setting) {
        if (c == ',' || c == ';' || c == '\r' || c == '\n')
            flush();
        else
            entry += c;
    }
    // The last entry has no separator after it and would otherwise be lost.
    flush();
    return result;
}

}  // namespace qv
