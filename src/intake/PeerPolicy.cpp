/*
 * Parses the Accept Peers text into address ranges and tests peers against them. Each range keeps
 * its family, address bytes and prefix length. A peer matches when its unmapped address has the
 * range's family and its first prefix bits equal the range's.
 */
#include "intake/PeerPolicy.h"

#include <cstring>

#include "support/TextHelpers.h"

namespace qv {
namespace {

// Compares whole bytes first, then the top bits of the next byte: a prefix of 12 checks byte 0 and
// then byte 1 under mask 0xF0. A prefix of 0 matches any address of the family.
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
        const std::optional<IpEndpoint> parsed = IpEndpoint::Parse(addr);
        bool ok = parsed.has_value();
        if (ok) {
            r.family = parsed->GetFamily();
            r.addr = parsed->Bytes();
            // A bare address is a range of one: 32 bits for IPv4, 128 for IPv6.
            r.prefix = r.family == IpEndpoint::Family::IPv4 ? 32 : 128;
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

bool InRanges(const IpEndpoint& peer, const std::vector<NetRange>& ranges) {
    // IPv4-mapped IPv6 peers are treated as the IPv4 address they carry.
    const IpEndpoint plain = peer.Unmapped();
    if (plain.GetFamily() == IpEndpoint::Family::None) return false;
    for (const auto& r : ranges)
        if (r.family == plain.GetFamily() && PrefixMatches(plain.Bytes().data(), r.addr.data(), r.prefix)) return true;
    return false;
}

bool IsLoopback(const IpEndpoint& peer) {
    static const std::vector<NetRange> loopback = ParseRanges("127.0.0.0/8 ::1/128");
    return InRanges(peer, loopback);
}

std::string PeerAddressText(const IpEndpoint& peer) { return peer.Text(); }

bool ParsePeerAddress(const std::string& text, IpEndpoint& peer) {
    const std::optional<IpEndpoint> parsed = IpEndpoint::Parse(text);
    peer = parsed.value_or(IpEndpoint{});
    return parsed.has_value();
}

}  // namespace qv
