/*
 * Builds IpEndpoint values for each family and turns IPv4-mapped IPv6 addresses back into IPv4
 * ones.
 */
#include "platform/Network.h"

#include <algorithm>

namespace qv {
namespace {

// ::ffff:a.b.c.d
constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

IpEndpoint IpEndpoint::IPv4(const std::array<unsigned char, 4>& bytes, int port) {
    IpEndpoint a;
    a.family_ = Family::IPv4;
    // Only the first four bytes are written; the other twelve stay zero, so equal IPv4 endpoints
    // compare equal.
    std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
    a.port_ = port;
    return a;
}

IpEndpoint IpEndpoint::IPv6(const std::array<unsigned char, 16>& bytes, int port) {
    IpEndpoint a;
    a.family_ = Family::IPv6;
    a.bytes_ = bytes;
    a.port_ = port;
    return a;
}

IpEndpoint IpEndpoint::IPv4Broadcast(int port) { return IPv4({255, 255, 255, 255}, port); }

IpEndpoint IpEndpoint::Unmapped() const {
    // Only IPv6 addresses whose first twelve bytes match the mapped prefix change; bytes 12 to 15
    // become the IPv4 address, with the port kept.
    if (family_ != Family::IPv6 || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin()))
        return *this;
    return IPv4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]}, port_);
}

}  // namespace qv
