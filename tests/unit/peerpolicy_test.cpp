/*
 * Checks the peer policy helpers: which addresses the default accept list lets in, how a typed
 * range list is split and which entries it rejects, loopback detection, and the text shown for a
 * peer. Each address goes through Addr, so a mistyped case fails with its text instead of stopping
 * the test.
 */
#include "intake/PeerPolicy.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// A failed parse is recorded with the text, and a default endpoint is returned so the remaining
// cases still run.
IpEndpoint Addr(const char* text) {
    const std::optional<IpEndpoint> a = IpEndpoint::Parse(text);
    EXPECT_TRUE(a.has_value()) << text;
    return a.value_or(IpEndpoint{});
}

TEST(PeerPolicy, DefaultRanges) {
    auto ranges = ParseRanges(kDefaultAcceptPeers);
    struct C {
        const char* addr;
        bool allowed;
    } cases[] = {{"127.0.0.1", true},  {"10.1.2.3", true},      {"172.16.0.1", true},  {"172.32.0.1", false},
                 {"192.168.1.9", true}, {"169.254.3.3", true},  {"8.8.8.8", false},    {"::1", true},
                 {"fe80::1", true},    {"2001:db8::1", false}, {"::ffff:10.0.0.5", true}, {"::ffff:1.2.3.4", false}};
    for (const auto& c : cases) EXPECT_EQ(InRanges(Addr(c.addr), ranges), c.allowed) << c.addr;
}

TEST(PeerPolicy, ParsingSeparatorsAndBadEntries) {
    std::vector<std::string> bad;
    // Semicolons, newlines and commas all separate entries, and a /40 prefix is too long for IPv4,
    // so two ranges survive and the two rejects come back in input order.
    auto ranges = ParseRanges("192.0.2.7; 198.51.100.0/24\nnonsense, 10.0.0.0/40", &bad);
    EXPECT_EQ(ranges.size(), 2u);
    EXPECT_EQ(bad, (std::vector<std::string>{"nonsense", "10.0.0.0/40"}));
    EXPECT_TRUE(InRanges(Addr("192.0.2.7"), ranges));
    EXPECT_FALSE(InRanges(Addr("192.0.2.8"), ranges));
    EXPECT_TRUE(InRanges(Addr("198.51.100.200"), ranges));
}

TEST(PeerPolicy, LoopbackAndAddressText) {
    EXPECT_TRUE(IsLoopback(Addr("127.0.0.1")));
    EXPECT_TRUE(IsLoopback(Addr("::ffff:127.0.0.1")));
    EXPECT_FALSE(IsLoopback(Addr("10.0.0.1")));
    // The ::ffff: wrapper is dropped, so a mapped peer prints as plain IPv4.
    EXPECT_EQ(PeerAddressText(Addr("::ffff:192.168.1.2")), "192.168.1.2");
    EXPECT_EQ(PeerAddressText(Addr("127.0.0.1")), "127.0.0.1");
}

}  // namespace
}  // namespace qv
