#pragma once
// Who may use the job port: print jobs come from this computer unless remote
// jobs are allowed; forwarded messages and server queries come from the
// address ranges of the "Accept Peers" setting.
#include <string>
#include <vector>

#include "platform/Network.h"

namespace qv {

struct NetRange {
    IpEndpoint::Family family = IpEndpoint::Family::None;
    std::array<unsigned char, 16> addr{};
    int prefix = 0;
};

// Loopback, private and link-local ranges.
inline constexpr const char* kDefaultAcceptPeers =
    "127.0.0.0/8, ::1/128, 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16, fc00::/7, fe80::/10";

// Ranges separated by commas, semicolons, blanks or new lines; a bare address
// is a range of one. Entries that cannot be read are skipped and named in bad.
std::vector<NetRange> ParseRanges(const std::string& text, std::vector<std::string>* bad = nullptr);
bool InRanges(const IpEndpoint& peer, const std::vector<NetRange>& ranges);
bool IsLoopback(const IpEndpoint& peer);
// Dotted IPv4 for IPv4 and IPv4-mapped peers, the usual text otherwise.
std::string PeerAddressText(const IpEndpoint& peer);
// The address PeerAddressText wrote; false when text is no address.
bool ParsePeerAddress(const std::string& text, IpEndpoint& peer);

}  // namespace qv
