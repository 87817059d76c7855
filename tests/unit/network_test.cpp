// The socket layer on loopback: address text, what a receive reports, what
// the peer sees of a reset, waking the listener, and datagrams.
#include "platform/Network.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "own_network.h"
#include "platform/doubles/LoopbackPorts.h"

namespace qv {
namespace {

// Generous bounds for things that happen at once on loopback; never a measure.
constexpr int kPatienceMs = 10000;

TEST(IpEndpointTest, TextAndFamilyOfParsedAddresses) {
    struct Case {
        const char* text;
        bool valid;
        IpEndpoint::Family family;      // as parsed
        IpEndpoint::Family plainFamily; // after Unmapped()
        const char* shown;
    } cases[] = {
        {"192.168.1.2", true, IpEndpoint::Family::IPv4, IpEndpoint::Family::IPv4, "192.168.1.2"},
        {"::ffff:192.168.1.2", true, IpEndpoint::Family::IPv6, IpEndpoint::Family::IPv4, "192.168.1.2"},
        {"::ffff:127.0.0.1", true, IpEndpoint::Family::IPv6, IpEndpoint::Family::IPv4, "127.0.0.1"},
        {"::1", true, IpEndpoint::Family::IPv6, IpEndpoint::Family::IPv6, "::1"},
        {"2001:db8::1", true, IpEndpoint::Family::IPv6, IpEndpoint::Family::IPv6, "2001:db8::1"},
        {"fe80::1", true, IpEndpoint::Family::IPv6, IpEndpoint::Family::IPv6, "fe80::1"},
        {"", false, {}, {}, ""},
        {"nonsense", false, {}, {}, ""},
        {"1.2.3", false, {}, {}, ""},
        {"256.1.1.1", false, {}, {}, ""},
        {"localhost", false, {}, {}, ""},
    };
    for (const Case& c : cases) {
        // The IPv4-mapped forms report IPv6 as parsed but print in dotted form, and report IPv4
        // only after Unmapped. "localhost" fails because only numeric text is accepted here.
        const std::optional<IpEndpoint> a = IpEndpoint::Parse(c.text, 9105);
        ASSERT_EQ(a.has_value(), c.valid) << c.text;
        if (!a) continue;
        EXPECT_EQ(a->GetFamily(), c.family) << c.text;
        EXPECT_EQ(a->Unmapped().GetFamily(), c.plainFamily) << c.text;
        EXPECT_EQ(a->Text(), c.shown) << c.text;
        EXPECT_EQ(a->Port(), 9105) << c.text;
        EXPECT_EQ(a->Unmapped().Port(), 9105) << c.text;
    }
    // A default endpoint prints as 0.0.0.0.
    EXPECT_EQ(IpEndpoint().Text(), "0.0.0.0");
    EXPECT_EQ(IpEndpoint::IPv4Broadcast(21021).Text(), "255.255.255.255");
}

// A connection from a client to a listener, both ends in hand.
struct Pair {
    TcpListener listener;
    TcpConnection client;
    TcpConnection server;
};

// Port 0 lets the system choose a free port, read back with Port(). An ASSERT failure in this void
// helper returns only from the helper, while the test itself goes on.
void Connect(Pair& p, TcpListener::Interfaces where, const std::string& host) {
    ASSERT_EQ(p.listener.Bind(where, 0), "");
    ASSERT_EQ(p.listener.Listen(4), "");
    ASSERT_NE(p.listener.Port(), 0);
    std::string error;
    p.client = TcpConnection::Connect(host, p.listener.Port(), kPatienceMs, error);
    ASSERT_TRUE(p.client.IsOpen()) << error;
    EXPECT_EQ(error, "");
    // Wait confirms a pending connection before Accept takes it.
    ASSERT_EQ(p.listener.Wait(kPatienceMs), TcpListener::Event::Connection);
    p.server = p.listener.Accept();
    ASSERT_TRUE(p.server.IsOpen());
}

// Reads 64-byte pieces until Receive reports anything but Data (closed, timed out or failed), so
// the result holds only what arrived before that.
std::string ReceiveAll(TcpConnection& c) {
    c.SetReceiveTimeout(kPatienceMs);
    std::string bytes;
    char buffer[64];
    for (Received r = c.Receive(buffer, sizeof buffer); r.kind == Received::Kind::Data;
         r = c.Receive(buffer, sizeof buffer))
        bytes.append(buffer, r.size);
    return bytes;
}

TEST(TcpTest, AnIPv4PeerOfTheDualStackListenerReadsAsDottedIPv4) {
    Pair p;
    Connect(p, TcpListener::Interfaces::All, "127.0.0.1");
    // The listener bound to all interfaces accepts IPv4 clients, whose address prints as dotted
    // IPv4 rather than in IPv6 form.
    EXPECT_EQ(p.server.Peer().Text(), "127.0.0.1");
    EXPECT_EQ(p.client.Peer().Text(), "127.0.0.1");
    EXPECT_EQ(p.client.Peer().Port(), p.listener.Port());
}

TEST(TcpTest, AnIPv6PeerKeepsItsIPv6Text) {
    Pair p;
    ASSERT_EQ(p.listener.Bind(TcpListener::Interfaces::All, 0), "");
    ASSERT_EQ(p.listener.Listen(4), "");
    std::string error;
    p.client = TcpConnection::Connect("::1", p.listener.Port(), kPatienceMs, error);
    // Skipped, not failed, where the host has no IPv6 loopback.
    if (!p.client.IsOpen()) GTEST_SKIP() << "no IPv6 loopback here: " << error;
    ASSERT_EQ(p.listener.Wait(kPatienceMs), TcpListener::Event::Connection);
    p.server = p.listener.Accept();
    EXPECT_EQ(p.server.Peer().Text(), "::1");
}

TEST(TcpTest, BothPartsArriveInOrder) {
    struct Case {
        std::string first, second;
    } cases[] = {{"\x02name:.pit\x03", "body\r\n"}, {"", "only the second"}, {"only the first", ""}, {"", ""}};
    for (const Case& c : cases) {
        Pair p;
        Connect(p, TcpListener::Interfaces::Loopback, "127.0.0.1");
        EXPECT_EQ(p.client.SendAll(c.first, c.second), "");
        // The client closes before reading, so ReceiveAll ends on Closed instead of waiting for
        // the timeout.
        EXPECT_EQ(p.client.Close(), "");
        EXPECT_EQ(ReceiveAll(p.server), c.first + c.second);
    }
}

TEST(TcpTest, ASilentPeerIsReportedAsTimedOutNotAsClosed) {
    Pair p;
    Connect(p, TcpListener::Interfaces::Loopback, "127.0.0.1");
    char buffer[16];
    // A 50 ms limit with nothing sent must report TimedOut with error text, not Closed.
    p.server.SetReceiveTimeout(50);
    const Received waited = p.server.Receive(buffer, sizeof buffer);
    EXPECT_EQ(waited.kind, Received::Kind::TimedOut);
    EXPECT_NE(waited.error, "");
    // ReceiveWithin takes its own limit in place of the one set on the connection.
    const Received within = p.server.ReceiveWithin(buffer, sizeof buffer, 50);
    EXPECT_EQ(within.kind, Received::Kind::TimedOut);
    // Still usable afterwards: the bytes that come later are read.
    ASSERT_EQ(p.client.SendAll("late"), "");
    const Received late = p.server.ReceiveWithin(buffer, sizeof buffer, kPatienceMs);
    ASSERT_EQ(late.kind, Received::Kind::Data);
    EXPECT_EQ(std::string(buffer, late.size), "late");
}

TEST(TcpTest, TheClosingSideDecidesBetweenResetAndNormalEnd) {
    struct Case {
        const char* name;
        bool resetOn;
        bool thenOff;
        Received::Kind seen;
    } cases[] = {
        {"plain close", false, false, Received::Kind::Closed},
        {"reset on close", true, false, Received::Kind::Failed},
        {"reset switched off again", true, true, Received::Kind::Closed},
    };
    for (const Case& c : cases) {
        Pair p;
        Connect(p, TcpListener::Interfaces::Loopback, "127.0.0.1");
        // Reset on close makes the client's next receive report Failed; switching it off again
        // restores a normal end, seen as Closed.
        if (c.resetOn) p.server.SetResetOnClose(true);
        if (c.thenOff) p.server.SetResetOnClose(false);
        EXPECT_EQ(p.server.Close(), "") << c.name;
        char buffer[16];
        p.client.SetReceiveTimeout(kPatienceMs);
        const Received r = p.client.Receive(buffer, sizeof buffer);
        EXPECT_EQ(r.kind, c.seen) << c.name << ": " << r.error;
    }
}

TEST(TcpTest, SendingToAResetPeerIsAnErrorNotTheEndOfTheProgram) {
    Pair p;
    Connect(p, TcpListener::Interfaces::Loopback, "127.0.0.1");
    p.server.SetResetOnClose(true);
    p.server.Close();
    // Sending up to 100 chunks of 64 KiB gives the reset time to arrive; the loop stops at the
    // first error.
    const std::string chunk(1 << 16, 'x');
    std::string error;
    // The first send may still be taken before the reset has arrived.
    for (int i = 0; i < 100 && error.empty(); ++i) error = p.client.SendAll(chunk);
    EXPECT_NE(error, "");
}

TEST(TcpTest, ShutdownEndsAReceiveWaitingInAnotherThread) {
    Pair p;
    Connect(p, TcpListener::Interfaces::Loopback, "127.0.0.1");
    p.server.SetReceiveTimeout(kPatienceMs);
    Received r;
    std::thread reader([&] {
        char buffer[16];
        r = p.server.Receive(buffer, sizeof buffer);
    });
    // Shutdown from this thread must end the reader's receive long before its timeout, so the
    // result is neither Data nor TimedOut.
    p.server.Shutdown();
    reader.join();
    EXPECT_NE(r.kind, Received::Kind::Data);
    EXPECT_NE(r.kind, Received::Kind::TimedOut);
}

TEST(TcpTest, ConnectFailuresSayWhy) {
    int port = 0;
    // The port is bound but not listening, so a connection to it is refused; the error text comes
    // from the system and only its presence is checked.
    const NativeSocket bound = BindAnyLoopbackPort(&port);  // bound, not listening: refuses
    ASSERT_NE(port, 0);
    struct Case {
        const char* host;
        int port;
        const char* error;  // exact where the text is ours
    } cases[] = {{"127.0.0.1", port, nullptr}, {"127.0.0.1", 0, "Invalid port 0"}, {"127.0.0.1", 65536, "Invalid port 65536"}};
    for (const Case& c : cases) {
        std::string error;
        const TcpConnection conn = TcpConnection::Connect(c.host, c.port, kPatienceMs, error);
        EXPECT_FALSE(conn.IsOpen()) << c.port;
        EXPECT_NE(error, "") << c.port;
        if (c.error) {
            EXPECT_EQ(error, c.error);
        }
    }
    TcpConnection(bound, IpEndpoint{}).Close();  // taken over only to be closed
}

TEST(TcpListenerTest, WaitTellsConnectionFromWakeAndFromNothing) {
    TcpListener listener;
    ASSERT_EQ(listener.Bind(TcpListener::Interfaces::Loopback, 0), "");
    ASSERT_EQ(listener.Listen(4), "");
    // Wait(0) returns at once and reports Nothing before any client has connected.
    EXPECT_EQ(listener.Wait(0), TcpListener::Event::Nothing);
    std::string error;
    TcpConnection client = TcpConnection::Connect("127.0.0.1", listener.Port(), kPatienceMs, error);
    ASSERT_TRUE(client.IsOpen()) << error;
    EXPECT_EQ(listener.Wait(kPatienceMs), TcpListener::Event::Connection);
    // Wake is called from another thread.
    std::thread waker([&] { listener.Wake(); });
    waker.join();
    // Woken wins over a waiting connection, and stays until the listener closes.
    EXPECT_EQ(listener.Wait(kPatienceMs), TcpListener::Event::Woken);
    // A zero wait still reports Woken, so the wake state persists.
    EXPECT_EQ(listener.Wait(0), TcpListener::Event::Woken);
}

TEST(TcpListenerTest, ABusyPortCannotBeBoundTwice) {
    BusyLoopbackPort busy;
    ASSERT_NE(busy.port, 0);
    TcpListener second;
    const std::string error = second.Bind(TcpListener::Interfaces::Loopback, busy.port);
    // rfind at position 0 checks only that the error starts with the prefix; the system's text
    // follows it.
    EXPECT_EQ(error.rfind("Could not bind socket. ", 0), 0u) << error;
    // A failed bind leaves the listener closed.
    EXPECT_FALSE(second.IsOpen());
}

TEST(UdpTest, DatagramsCarryTheirSenderAndOversizedOnesAreDropped) {
    UdpSocket a, b;
    ASSERT_EQ(a.Bind(0), "");
    ASSERT_EQ(b.Bind(0), "");
    ASSERT_NE(b.LocalPort(), 0);
    const IpEndpoint toB = *IpEndpoint::Parse("127.0.0.1", b.LocalPort());
    bool truncated = true;
    // An empty socket with a zero wait gives no datagram and clears truncated, which starts as
    // true.
    EXPECT_FALSE(b.Receive(0, 64, &truncated).has_value());
    EXPECT_FALSE(truncated);

    // The 65-byte datagram exceeds the 64-byte limit, so the first receive drops it and sets
    // truncated; the next receive gets the following datagram.
    ASSERT_TRUE(a.SendTo(std::string(65, 'x'), toB));
    ASSERT_TRUE(a.SendTo("\x02" "100\x01VPPortRequest\x03", toB));
    EXPECT_FALSE(b.Receive(kPatienceMs, 64, &truncated).has_value());
    EXPECT_TRUE(truncated);
    const std::optional<Datagram> d = b.Receive(kPatienceMs, 64, &truncated);
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(truncated);
    EXPECT_EQ(d->bytes, "\x02" "100\x01VPPortRequest\x03");
    EXPECT_EQ(d->sender.Text(), "127.0.0.1");
    EXPECT_EQ(d->sender.Port(), a.LocalPort());

    // An answer goes back to the sender exactly as seen.
    ASSERT_TRUE(b.SendTo("answer", d->sender));
    const std::optional<Datagram> back = a.Receive(kPatienceMs, 64);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->bytes, "answer");
    EXPECT_EQ(back->sender.Port(), b.LocalPort());

    EXPECT_FALSE(a.SendTo("x", *IpEndpoint::Parse("::1", b.LocalPort())));  // the socket is IPv4 only
    a.Close();
    // Once closed, the socket can no longer send.
    EXPECT_FALSE(a.SendTo("x", toB));
}

}  // namespace
}  // namespace qv
