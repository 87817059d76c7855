#include "intake/PeerPolicy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "support/TextHelpers.h"

namespace qv {
namespace {

// IPv4-mapped IPv6 peers are treated as the IPv4 address they carry.
bool Normalise(const sockaddr_storage& peer, int& family, unsigned char* bytes) {
    if (peer.ss_family == AF_INET) {
        family = AF_INET;
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in&>(peer).sin_addr, 4);
        return true;
    }
    if (peer.ss_family == AF_INET6) {
        const auto& a6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            family = AF_INET;
            std::memcpy(bytes, a6.s6_addr + 12, 4);
        } else {
            family = AF_INET6;
            std::memcpy(bytes, a6.s6_addr, 16);
        }
        return true;
    }
    return false;
}

bool PrefixMatches(const unsigned char* a, const unsigned char* b, int prefix) {
    int full = prefix / 8, rest = prefix % 8;
    if (std::memcmp(a, b, static_cast<size_t>(full)) != 0) return false;
    if (rest == 0) return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a[full] & mask) == (b[full] & mask);
}

}  // namespace

std::vector<NetRange> ParseRanges(const std::string& text, std::vector<std::string>* bad) {
    std::vector<NetRange> out;
    std::string cur;
    auto flush = [&] {
        std::string item = Trim(cur);
        cur.clear();
        if (item.empty()) return;
        NetRange r;
        std::string addr = TextBefore(item, "/");
        std::string prefix = TextAfter(item, "/");
        bool ok = false;
        if (inet_pton(AF_INET, addr.c_str(), r.addr) == 1) {
            r.family = AF_INET;
            r.prefix = 32;
            ok = true;
        } else if (inet_pton(AF_INET6, addr.c_str(), r.addr) == 1) {
            r.family = AF_INET6;
            r.prefix = 128;
            ok = true;
        }
        if (ok && Contains(item, "/")) {
            int max = r.prefix;
            ok = !prefix.empty() && prefix.size() <= 3 && prefix.find_first_not_of("0123456789") == std::string::npos;
            if (ok) {
                r.prefix = std::stoi(prefix);
                ok = r.prefix <= max;
            }
        }
        if (ok) out.push_back(r);
        else if (bad) bad->push_back(item);
    };
    for (char c : text) {
        if (c == ',' || c == ';' || c == ' ' || c == '\n' || c == '\r' || c == '\t') flush();
        else cur += c;
    }
    flush();
    return out;
}

bool InRanges(const sockaddr_storage& peer, const std::vector<NetRange>& ranges) {
    int family = 0;
    unsigned char bytes[16]{};
    if (!Normalise(peer, family, bytes)) return false;
    for (const auto& r : ranges)
        if (r.family == family && PrefixMatches(bytes, r.addr, r.prefix)) return true;
    return false;
}

bool IsLoopback(const sockaddr_storage& peer) {
    static const std::vector<NetRange> loopback = ParseRanges("127.0.0.0/8 ::1/128");
    return InRanges(peer, loopback);
}

std::string PeerAddressText(const sockaddr_storage& peer) {
    int family = 0;
    unsigned char bytes[16]{};
    if (!Normalise(peer, family, bytes)) return "0.0.0.0";
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes, buf, sizeof buf);
    return buf;
}

bool ParsePeerAddress(const std::string& text, sockaddr_storage& peer) {
    peer = sockaddr_storage{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&peer);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&peer);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        return true;
    }
    return false;
}

}  // namespace qv
