// The peer locator: datagram bytes, the peer list, who is answered, and the
// socket on loopback. Nothing here broadcasts: that is tested inside a
// network namespace of its own (tests/e2e/peers_e2e_test.cpp).
#include "delivery/QVPtrLocator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "own_network.h"
#include "support/TextHelpers.h"
namespace qv {
namespace {

using namespace std::string_literals;

// A request datagram is STX, the code 100, SOH, the request word and ETX: 19 bytes in all.
const std::string kRequest = "\x02" "100\x01VPPortRequest\x03"s;

// An address that does not parse gives a default endpoint instead of failing, so the tests pass
// only valid literal addresses.
IpEndpoint Addr(const char* ip, int port) { return IpEndpoint::Parse(ip, port).value_or(IpEndpoint{}); }

// The same address for the test's own sockets, which bypass the code under test.
sockaddr_in RawAddr(const char* ip, int port) {
    // Address and port are both in network byte order; port 0 lets bind choose a free port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

std::string Answer(const std::string& printPort, const std::string& flag, const std::string& served) {
    // An answer is code 101, then the response word, then print port and client flag joined by
    // ';', then the served list. SOH separates the fields.
    return "\x02" "101\x01VPPortResponse\x01"s + printPort + ";" + flag + "\x01" + served + "\x03";
}

struct Sent {
    std::string bytes;
    std::string to;
    int port = 0;
};

// Collects what HandleDatagram would send, without a socket.
struct Recorder {
    std::mutex mutex;
    std::vector<Sent> sent;
    // Every reply is recorded and reported as sent; the mutex lets several threads share one
    // recorder.
    TQVPtrLocator::ReplyFn Fn() {
        return [this](const std::string& bytes, const IpEndpoint& to) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.push_back({bytes, to.Text(), to.Port()});
            return true;
        };
    }
};

struct LogLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    TQVPtrLocator::LogFn Fn() {
        return [this](const std::string& l) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(l);
        };
    }
    // Counts lines that contain part anywhere, under the lock, since the locator may log from its
    // own thread.
    size_t Count(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }
};

// ---- datagram bytes ----

TEST(Locator, RequestIsNineteenBytes) {
    TQVPtrLocator l(true, 0, 9105, true);
    // Kind 1 builds the request.
    const std::string request = l.BuildMessage(1);
    EXPECT_EQ(request.size(), 19u);
    EXPECT_EQ(request, kRequest);
}

TEST(Locator, AnswerCarriesPortFlagAndServedList) {
    struct Case {
        int printPort;
        bool client;
        std::string served;  // as given to SetServedList
        std::string expected;
    };
    // A served list given with CR LF separators is sent with commas, one comma for each CR LF. The
    // client flag appears as 1 or 0.
    const std::vector<Case> cases = {
        {9105, true, "", Answer("9105", "1", "")},
        {9105, false, "jo@a.org\r\nmo@b.net\r\n", Answer("9105", "0", "jo@a.org,mo@b.net,")},
        {40123, false, "x@y.z", Answer("40123", "0", "x@y.z")},
    };
    for (const auto& c : cases) {
        TQVPtrLocator l(true, 0, c.printPort, c.client);
        if (!c.served.empty()) l.SetServedList(c.served);
        EXPECT_EQ(l.BuildMessage(2), c.expected) << c.printPort;
    }
}

TEST(Locator, OtherKindsBuildNothing) {
    TQVPtrLocator l(true, 0, 9105, true);
    // Only kinds 1 and 2 build a message; any other kind gives an empty string.
    for (int kind : {0, 3, -1, 100}) EXPECT_EQ(l.BuildMessage(kind), "") << kind;
}

TEST(Locator, ClientFlagFollowsTheMode) {
    TQVPtrLocator l(true, 0, 9105, true);
    l.SetClientFlag(false);
    EXPECT_EQ(l.BuildMessage(2), Answer("9105", "0", ""));
    l.SetClientFlag(true);
    EXPECT_EQ(l.BuildMessage(2), Answer("9105", "1", ""));
}

TEST(Locator, ParseMessage) {
    struct Case {
        std::string name;
        std::string datagram;
        int kind;
        std::string payload;
    };
    // Parsing starts at the first STX and reads up to the next ETX, or to the end if there is
    // none. The code before the first SOH must be plain decimal with value 100 or 101, so "0100"
    // counts but a sign, blank, hex prefix, NUL or overflow does not. The request word is never
    // checked. For answers, the payload is the second and third fields joined by SOH, and any
    // later fields are dropped.
    const std::vector<Case> cases = {
        {"request", kRequest, 1, ""},
        {"request without ETX", "\x02" "100\x01VPPortRequest"s, 1, ""},
        {"request with junk around", "junk\x02" "100\x01VPPortRequest\x03more\x02" "101"s, 1, ""},
        {"code with leading zero", "\x02" "0100\x01x\x03"s, 1, ""},
        {"request word is not checked", "\x02" "100\x01\x03"s, 1, ""},
        {"answer", Answer("9105", "0", "a@b.org,c@d.net,"), 2, "9105;0\x01" "a@b.org,c@d.net,"s},
        {"answer without served list", "\x02" "101\x01VPPortResponse\x01" "9105;1\x03"s, 2, "9105;1\x01"s},
        {"answer cut after the word", "\x02" "101\x01VPPortResponse"s, 2, "\x01"s},
        {"answer with extra fields", "\x02" "101\x01w\x01p;0\x01s\x01" "extra\x03"s, 2, "p;0\x01s"s},
        {"no STX", "100\x01VPPortRequest\x03"s, 0, ""},
        {"ETX before STX", "\x03\x02" "100\x01x\x03"s, 1, ""},
        {"no SOH", "\x02" "100VPPortRequest\x03"s, 0, ""},
        {"empty body", "\x02\x03"s, 0, ""},
        {"empty datagram", "", 0, ""},
        {"only STX", "\x02"s, 0, ""},
        {"letters for a code", "\x02" "abc\x01VPPortRequest\x03"s, 0, ""},
        {"empty code", "\x02\x01VPPortRequest\x03"s, 0, ""},
        {"blank before the code", "\x02 100\x01VPPortRequest\x03"s, 0, ""},
        {"hex code", "\x02" "$64\x01VPPortRequest\x03"s, 0, ""},
        {"unknown code", "\x02" "102\x01VPPortRequest\x03"s, 0, ""},
        {"negative code", "\x02-100\x01VPPortRequest\x03"s, 0, ""},
        {"code beyond 32 bits", "\x02" "4294967396\x01VPPortRequest\x03"s, 0, ""},
        {"NUL inside the code", "\x02" "10\0" "0\x01VPPortRequest\x03"s, 0, ""},
    };
    for (const auto& c : cases) {
        const auto m = TQVPtrLocator::ParseMessage(c.datagram);
        EXPECT_EQ(m.kind, c.kind) << c.name;
        EXPECT_EQ(m.payload, c.payload) << c.name;
    }
}

TEST(Locator, BuiltMessagesParseBack) {
    TQVPtrLocator l(true, 0, 9105, false);
    l.SetServedList("a@b.org\r\n");
    EXPECT_EQ(TQVPtrLocator::ParseMessage(l.BuildMessage(1)).kind, 1);
    const auto answer = TQVPtrLocator::ParseMessage(l.BuildMessage(2));
    EXPECT_EQ(answer.kind, 2);
    EXPECT_EQ(answer.payload, "9105;0\x01" "a@b.org,"s);
}

TEST(Locator, SetServedList) {
    // CR LF and ';' both separate names and each becomes a comma. Spaces are removed everywhere,
    // even inside a name, and a bare LF is dropped without separating.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\r\nb\r\nc\r\n", "a,b,c,"},
        {"jo@a.org", "jo@a.org"},
        {"jo@a.org;mo@b.net", "jo@a.org,mo@b.net"},
        {"  jo @a.org \r\n", "jo@a.org,"},
        {"a\nb\n", "ab"},  // a bare LF is no separator here; the provider gives CR LF
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        TQVPtrLocator l(true, 0, 9105, false);
        l.SetServedList(in);
        EXPECT_EQ(l.ServedList(), out) << in;
    }
}

// ---- HandleDatagram and the peer list ----

TEST(Locator, RequestIsAnsweredToTheSenderAsSeen) {
    TQVPtrLocator l(true, 0, 9105, false);
    l.SetServedList("jo@a.org\r\n");
    Recorder r;
    // The reply goes to the address and port the datagram came from, and a request on its own adds
    // no peer.
    l.HandleDatagram(kRequest, Addr("127.0.0.1", 40001), r.Fn());
    l.HandleDatagram(kRequest, Addr("10.1.2.3", 21021), r.Fn());
    ASSERT_EQ(r.sent.size(), 2u);
    EXPECT_EQ(r.sent[0].bytes, Answer("9105", "0", "jo@a.org,"));
    EXPECT_EQ(r.sent[0].to, "127.0.0.1");
    EXPECT_EQ(r.sent[0].port, 40001);
    EXPECT_EQ(r.sent[1].to, "10.1.2.3");
    EXPECT_EQ(r.sent[1].port, 21021);
    EXPECT_TRUE(l.Peers().empty());
}

TEST(Locator, BadDatagramsGetNoAnswerAndNoLine) {
    LogLines log;
    TQVPtrLocator quiet(true, 0, 9105, false, log.Fn());
    Recorder r;
    // Each of these is malformed or carries an unknown code, including the two 9000-byte ones.
    // None is answered, stored or logged.
    const std::vector<std::string> bad = {
        "",
        "100\x01VPPortRequest"s,
        "\x02" "100VPPortRequest\x03"s,
        "\x02" "x\x01VPPortRequest\x03"s,
        "\x02" "99\x01VPPortRequest\x03"s,
        std::string(9000, 'A'),
        "\x02" "10l"s + std::string(9000, '\x01') + "\x03",  // many SOH but a letter in the code
    };
    for (const auto& d : bad) {
        quiet.HandleDatagram(d, Addr("127.0.0.1", 40002), r.Fn());
    }
    EXPECT_TRUE(r.sent.empty());
    EXPECT_TRUE(quiet.Peers().empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST(Locator, AnswersMakeAndReplacePeerLines) {
    TQVPtrLocator l(true, 0, 9105, true);
    Recorder r;
    struct Step {
        const char* ip;
        int port;
        std::string datagram;
    };
    // Peer lines are named address:port:flag. An answer with a name already listed replaces that
    // line's value and keeps its place, while a different flag or port makes a new line.
    const std::vector<Step> steps = {
        {"10.0.0.5", 21021, Answer("9105", "0", "jo@a.org,")},
        {"10.0.0.6", 21021, Answer("9200", "1", "")},
        {"10.0.0.5", 21021, Answer("9106", "0", "jo@a.org,mo@b.net,")},  // same name: value replaced in place
        {"10.0.0.5", 21021, Answer("9105", "1", "")},                    // other flag: a second line
        {"10.0.0.5", 21022, Answer("9107", "0", "x@y.z,")},              // other port: a third line
    };
    for (const auto& s : steps) l.HandleDatagram(s.datagram, Addr(s.ip, s.port), r.Fn());
    EXPECT_TRUE(r.sent.empty());
    // Each line is the name, '=', the print port, SOH, then the served list.
    const std::vector<std::string> expected = {
        "10.0.0.5:21021:0=9106\x01" "jo@a.org,mo@b.net,"s,
        "10.0.0.6:21021:1=9200\x01"s,
        "10.0.0.5:21021:1=9105\x01"s,
        "10.0.0.5:21022:0=9107\x01" "x@y.z,"s,
    };
    EXPECT_EQ(l.Peers(), expected);
    // ListServers gives only lines whose flag is 0, each followed by CR LF.
    EXPECT_EQ(l.ListServers(), expected[0] + "\r\n" + expected[3] + "\r\n");
}

TEST(Locator, TruncatedAnswerStillMakesALine) {
    TQVPtrLocator l(true, 0, 9105, true);
    Recorder r;
    l.HandleDatagram("\x02" "101\x01VPPortResponse"s, Addr("10.0.0.9", 21021), r.Fn());
    // No print port, no flag: a line that no look-up treats as a server.
    const std::vector<std::string> expected = {"10.0.0.9:21021:=\x01"s};
    EXPECT_EQ(l.Peers(), expected);
    EXPECT_EQ(l.ListServers(), "");
}

TEST(Locator, ListServersIsEmptyWithoutServers) {
    TQVPtrLocator l(true, 0, 9105, true);
    EXPECT_EQ(l.ListServers(), "");
    Recorder r;
    l.HandleDatagram(Answer("9105", "1", "jo@a.org,"), Addr("10.0.0.5", 21021), r.Fn());
    EXPECT_EQ(l.ListServers(), "");
}

TEST(Locator, SetPeerNamesIgnoreCaseAndEmptyValueRemoves) {
    TQVPtrLocator l(true, 0, 9105, true);
    // Names are compared without regard to case, but a line keeps the spelling it was first stored
    // under. An empty value removes the line, and removing an absent name still returns true.
    EXPECT_TRUE(l.SetPeer("Server.Local:9105:0", "9105\x01" "a@b.c,"s));
    EXPECT_TRUE(l.SetPeer("other:9105:0", "1\x01"s));
    EXPECT_TRUE(l.SetPeer("server.local:9105:0", "9106\x01"s));
    std::vector<std::string> expected = {"Server.Local:9105:0=9106\x01"s, "other:9105:0=1\x01"s};
    EXPECT_EQ(l.Peers(), expected);
    EXPECT_TRUE(l.SetPeer("SERVER.LOCAL:9105:0", ""));
    expected = {"other:9105:0=1\x01"s};
    EXPECT_EQ(l.Peers(), expected);
    EXPECT_TRUE(l.SetPeer("absent:1:0", ""));
    EXPECT_EQ(l.Peers(), expected);
}

// A clock the test moves by hand.
struct TestClock {
    // Starts 1000 hours past the clock's epoch and moves only when Advance is called.
    TQVPtrLocator::Clock::time_point now{std::chrono::hours(1000)};
    TQVPtrLocator::ClockFn Fn() {
        return [this] { return now; };
    }
    void Advance(std::chrono::milliseconds d) { now += d; }
};

bool Listed(const TQVPtrLocator& l, const std::string& namePrefix) {
    const auto peers = l.Peers();
    // rfind from position 0 can match only at the start, so this is a prefix test. Callers end the
    // prefix with '=' so that one name is not matched by a longer one.
    return std::any_of(peers.begin(), peers.end(), [&](const std::string& p) { return p.rfind(namePrefix, 0) == 0; });
}

// A flood of forged answers from an accepted network must not lock out a
// copy that starts later, nor push out the server the user named.
TEST(Locator, AFullListDropsTheCopyHeardFromLongestAgo) {
    LogLines log;
    TQVPtrLocator l(true, 0, 9105, true, log.Fn());
    TestClock clock;
    l.SetClock(clock.Fn());
    Recorder r;
    // The final true marks this line as the named server, which a full list does not push out.
    EXPECT_TRUE(l.SetPeer("qvserver.harbourside.example.org:9105:0", "9105\x01" "jo@harbourside.example.org,"s, true));
    auto forged = [&](int i) {
        // Addresses run over 10.1.x.1 to 10.1.x.250, one distinct sender per index. Each answer
        // moves the clock on one millisecond, so every line has a distinct time it was last heard.
        const std::string ip = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        l.HandleDatagram(Answer("9105", "0", "x@harbourside.example.org,"), Addr(ip.c_str(), 21021), r.Fn());
        clock.Advance(std::chrono::milliseconds(1));
        return ip + ":21021:0";
    };
    const int senders = static_cast<int>(kMaxPeers) + 500;
    std::vector<std::string> names;
    for (int i = 0; i < senders; ++i) names.push_back(forged(i));
    EXPECT_EQ(l.Peers().size(), kMaxPeers);
    // The full list is logged once, naming the first line pushed out.
    EXPECT_EQ(log.Count("The list of known copies is full (1024); the copy heard from longest ago (10.1.0.1:21021:0)"),
              1u);
    EXPECT_TRUE(Listed(l, "qvserver.harbourside.example.org:9105:0="));
    // The oldest forged lines made room; the newest are all there.
    EXPECT_FALSE(Listed(l, names[0] + "="));
    EXPECT_FALSE(Listed(l, names[500] + "="));
    EXPECT_TRUE(Listed(l, names[501] + "="));
    EXPECT_TRUE(Listed(l, names.back() + "="));

    // A copy heard again is no longer the oldest: the next newcomer pushes out the one after it.
    l.HandleDatagram(Answer("9106", "0", "x@harbourside.example.org,"), Addr("10.1.2.2", 21021), r.Fn());
    ASSERT_EQ(names[501], "10.1.2.2:21021:0");
    l.HandleDatagram(Answer("9105", "0", "mo@late.example.net,"), Addr("192.168.7.20", 21021), r.Fn());
    EXPECT_TRUE(Listed(l, "10.1.2.2:21021:0=9106"));
    EXPECT_FALSE(Listed(l, names[502] + "="));
    EXPECT_TRUE(Listed(l, "192.168.7.20:21021:0="));
    EXPECT_TRUE(Contains(l.ListServers(), "192.168.7.20:21021:0=9105\x01" "mo@late.example.net,"s));
    EXPECT_TRUE(Listed(l, "qvserver.harbourside.example.org:9105:0="));
    EXPECT_EQ(l.Peers().size(), kMaxPeers);
    EXPECT_EQ(log.Count("full"), 1u);

    // Naming another server lets the old one go like any other line.
    for (int i = 0; i < senders; ++i) forged(10000 + i);
    EXPECT_TRUE(Listed(l, "qvserver.harbourside.example.org:9105:0="));
    // Another flood left the named server in place. Once a different server is named, the first
    // loses that protection and the next flood pushes it out.
    EXPECT_TRUE(l.SetPeer("other.harbourside.example.org:9105:0", "9105\x01"s, true));
    for (int i = 0; i < senders; ++i) forged(20000 + i);
    EXPECT_FALSE(Listed(l, "qvserver.harbourside.example.org:9105:0="));
    EXPECT_TRUE(Listed(l, "other.harbourside.example.org:9105:0="));
}

// Copies answer only when asked: silence alone never drops one, only
// probe rounds left unanswered over a long time do.
TEST(Locator, LinesAgeOutOnlyAfterUnansweredProbeRounds) {
    using std::chrono::seconds;
    const struct {
        const char* what;
        int quietBefore;  // seconds after the answer before the probes
        int probes;       // rounds, kPeerProbeRoundSeconds apart
        int probeGap;     // seconds between the probes
        bool answers;     // the copy answers every probe
        int quietAfter;   // seconds after the last probe
        bool configured;  // the copy is the server the user named
        bool listed;
    } cases[] = {
        {"quiet for a day, nobody asked", 86400, 0, 0, false, 0, false, true},
        {"asked three times and answered", 3600, 3, 31, true, 3600, false, true},
        {"missed two rounds in an hour", 3600, 2, 31, false, 3600, false, true},
        {"missed three rounds, heard five minutes ago", 200, 3, 31, false, 0, false, true},
        {"missed three rounds, silent for ten minutes", 600, 3, 31, false, kPeerProbeRoundSeconds, false, false},
        {"missed three rounds, silent for a day", 10, 3, 31, false, 86400, false, false},
        {"three probes within one round", 3600, 3, 1, false, 3600, false, true},
        {"the last probe still unanswered", 600, 3, 31, false, 0, false, true},
        {"the named server missed three rounds", 600, 3, 31, false, 3600, true, true},
    };
    // Each case gets a fresh locator and clock. The copy answers once, the clock waits, probe
    // rounds follow, and the clock waits again.
    for (const auto& c : cases) {
        LogLines log;
        TQVPtrLocator l(true, 0, 9105, true, log.Fn());
        TestClock clock;
        l.SetClock(clock.Fn());
        Recorder r;
        const std::string name = "10.0.0.5:21021:0";
        auto answer = [&] {
            l.HandleDatagram(Answer("9105", "0", "jo@a.org,"), Addr("10.0.0.5", 21021), r.Fn());
        };
        answer();
        if (c.configured) l.SetPeer(name, "9105\x01" "jo@a.org,"s, true);
        clock.Advance(seconds(c.quietBefore));
        for (int i = 0; i < c.probes; ++i) {
            if (i > 0) clock.Advance(seconds(c.probeGap));
            // The cases show that a line drops only after missing three probe rounds that are at
            // least a round apart, and only once a further round's time has passed since the last
            // probe. Probes closer together than a round count as one, and the named server stays
            // regardless.
            l.NoteProbe();
            if (c.answers) answer();
        }
        clock.Advance(seconds(c.quietAfter));
        EXPECT_EQ(Listed(l, name + "="), c.listed) << c.what;
        EXPECT_EQ(l.ListServers().empty(), !c.listed) << c.what;
        // The next round sweeps what aged out, and says so.
        l.NoteProbe();
        EXPECT_EQ(log.Count("Copies that stopped answering were dropped from the list of known copies: 1"),
                  c.listed ? 0u : 1u)
            << c.what;
        // A copy that answers again is listed again.
        answer();
        EXPECT_TRUE(Listed(l, name + "=")) << c.what;
    }
}

TEST(Locator, OnlyAcceptedPeersAreAnsweredAndListed) {
    struct Case {
        std::string ranges;
        const char* sender;
        bool accepted;
    };
    // With no ranges, loopback, private and link-local addresses are accepted and public ones
    // refused. A given range replaces those defaults, but loopback is still accepted.
    const std::vector<Case> cases = {
        {"", "127.0.0.1", true},       {"", "10.2.3.4", true},        {"", "192.168.7.7", true},
        {"", "172.16.0.9", true},      {"", "169.254.1.1", true},     {"", "203.0.113.5", false},
        {"", "8.8.8.8", false},        {"10.0.0.0/8", "10.2.3.4", true}, {"10.0.0.0/8", "192.168.7.7", false},
        {"10.0.0.0/8", "127.0.0.2", true},  // loopback always
    };
    for (const auto& c : cases) {
        LogLines log;
        TQVPtrLocator l(true, 0, 9105, false, log.Fn());
        l.SetAcceptPeers(c.ranges);
        Recorder r;
        l.HandleDatagram(kRequest, Addr(c.sender, 21021), r.Fn());
        l.HandleDatagram(Answer("9105", "0", "a@b.org,"), Addr(c.sender, 21021), r.Fn());
        l.HandleDatagram(kRequest, Addr(c.sender, 21021), r.Fn());
        const std::string label = c.ranges + " " + c.sender;
        // Accepted senders get one answer for each of the two requests.
        EXPECT_EQ(r.sent.size(), c.accepted ? 2u : 0u) << label;
        EXPECT_EQ(l.Peers().size(), c.accepted ? 1u : 0u) << label;
        // Refusals are noted once, not per datagram.
        EXPECT_EQ(log.Count("not in Accept Peers"), c.accepted ? 0u : 1u) << label;
    }
}

TEST(Locator, NoAnswerOnceStopped) {
    TQVPtrLocator l(false, 0, 9105, false);
    // After Stop, even a direct HandleDatagram call sends nothing.
    l.Stop();
    EXPECT_TRUE(l.Terminated());
    EXPECT_FALSE(l.EndpointOpen());
    Recorder r;
    l.HandleDatagram(kRequest, Addr("127.0.0.1", 40003), r.Fn());
    EXPECT_TRUE(r.sent.empty());
}

TEST(Locator, ParallelAnswersAndLookUpsKeepEveryLine) {
    TQVPtrLocator l(true, 0, 9105, true);
    // Four writers each add 200 lines from distinct addresses while a reader keeps calling both
    // look-ups. 800 lines is under the list's limit, so the final count shows that no line was
    // lost to a race.
    constexpr int kThreads = 4, kEach = 200;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done.load()) {
            (void)l.ListServers();
            (void)l.Peers();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            Recorder r;
            for (int i = 0; i < kEach; ++i) {
                const std::string ip = "10.9." + std::to_string(t) + "." + std::to_string(i % 250 + 1);
                l.HandleDatagram(Answer(std::to_string(i), "0", ""), Addr(ip.c_str(), 21021), r.Fn());
            }
        });
    }
    for (auto& w : writers) w.join();
    done.store(true);
    reader.join();
    EXPECT_EQ(l.Peers().size(), static_cast<size_t>(kThreads * kEach));
}

// ---- the socket, on loopback only ----

class LoopbackSocket {
public:
    LoopbackSocket() {
        // Bound to port 0 on loopback; getsockname then reads back the port the system chose.
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = RawAddr("127.0.0.1", 0);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~LoopbackSocket() { close(fd_); }
    int port() const { return port_; }
    bool SendTo(int port, const std::string& bytes) {
        sockaddr_in to = RawAddr("127.0.0.1", port);
        // True only when the whole datagram was sent.
        return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(bytes.size());
    }
    // One datagram, or empty after waitMs without one.
    std::string Receive(int waitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, waitMs) <= 0) return {};
        // Larger than any UDP datagram, so a received datagram is never truncated.
        char buf[70000];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Polls until pred holds; a generous limit only ends a failing test.
template <class Pred>
bool Eventually(Pred pred) {
    // Up to 1000 tries 10 ms apart, about ten seconds, then one last check.
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

TEST(LocatorSocket, AnswersARequestOverLoopback) {
    TQVPtrLocator l(false, 0, 9105, false);
    l.SetServedList("jo@a.org\r\n");
    // The socket opens asynchronously, so the test waits for it before sending.
    ASSERT_TRUE(Eventually([&] { return l.EndpointOpen(); }));
    LoopbackSocket peer;
    ASSERT_TRUE(peer.SendTo(l.EndpointPort(), kRequest));
    EXPECT_EQ(peer.Receive(10000), Answer("9105", "0", "jo@a.org,"));
}

TEST(LocatorSocket, StoresAnswersAndDropsDatagramsOverItsBuffer) {
    TQVPtrLocator l(false, 0, 9105, true);
    ASSERT_TRUE(Eventually([&] { return l.EndpointOpen(); }));
    // head ends where the served list begins. sized pads with 'a' so the whole datagram, ETX
    // included, is exactly total bytes.
    const std::string head = "\x02" "101\x01VPPortResponse\x01" "9105;0\x01"s;
    auto sized = [&](size_t total) {
        return head + std::string(total - head.size() - 1, 'a') + "\x03";
    };
    LoopbackSocket tooLong, longest, huge;
    // Sent in this order from three sockets. The 65000-byte datagram and the one a byte over the
    // buffer size are dropped, leaving the one exactly at the buffer size as the only peer.
    ASSERT_TRUE(huge.SendTo(l.EndpointPort(), sized(65000)));
    ASSERT_TRUE(tooLong.SendTo(l.EndpointPort(), sized(kDatagramBufferSize + 1)));
    ASSERT_TRUE(longest.SendTo(l.EndpointPort(), sized(kDatagramBufferSize)));
    const std::string longestName = "127.0.0.1:" + std::to_string(longest.port()) + ":0";
    ASSERT_TRUE(Eventually([&] { return !l.Peers().empty(); }));
    // Datagrams are handled in arrival order: the two before it were dropped.
    const auto peers = l.Peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].substr(0, longestName.size() + 1), longestName + "=");
    // The value is the 4-byte print port and SOH, 5 bytes in all, then the served list, which is
    // the datagram minus head and the ETX.
    EXPECT_EQ(peers[0].size(), longestName.size() + 1 + 5 + (kDatagramBufferSize - head.size() - 1));
}

TEST(LocatorSocket, AFloodOfJunkDoesNotStopAnswers) {
    TQVPtrLocator l(false, 0, 9105, true);
    ASSERT_TRUE(Eventually([&] { return l.EndpointOpen(); }));
    LoopbackSocket junk, peer;
    // 2000 junk datagrams of 0 to 299 bytes, none of them well formed, sent without checking the
    // result.
    for (int i = 0; i < 2000; ++i) junk.SendTo(l.EndpointPort(), std::string(static_cast<size_t>(i % 300), 'x'));
    // A request can be lost while the socket's buffer is full of junk; one
    // sent after it must still be answered.
    std::string answer;
    // Requests are resent every 100 ms, up to 100 times, because one may be lost while the
    // socket's buffer is full.
    for (int i = 0; i < 100 && answer.empty(); ++i) {
        ASSERT_TRUE(peer.SendTo(l.EndpointPort(), kRequest));
        answer = peer.Receive(100);
    }
    EXPECT_EQ(answer, Answer("9105", "1", ""));
}

TEST(LocatorSocket, TwoCopiesShareThePort) {
    TQVPtrLocator first(false, 0, 9105, true);
    ASSERT_TRUE(Eventually([&] { return first.EndpointOpen(); }));
    // The second copy is given the first one's port and must still open it, so two copies can bind
    // the same port.
    TQVPtrLocator second(false, first.EndpointPort(), 9106, true);
    ASSERT_TRUE(Eventually([&] { return second.EndpointOpen(); }));
}

TEST(LocatorSocket, APortItCannotOpenIsLoggedOnceAndStopStillWorks) {
    // A socket without SO_REUSEADDR keeps the port to itself.
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 on every address; getsockname reads back the port that was chosen.
    sockaddr_in a = RawAddr("0.0.0.0", 0);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);

    LogLines log;
    {
        // The locator tries the held port and cannot open it; Eventually waits for the single log
        // line.
        TQVPtrLocator l(false, port, 9105, true, log.Fn());
        ASSERT_TRUE(Eventually([&] { return log.Count("could not be opened") == 1; }));
        EXPECT_FALSE(l.EndpointOpen());
        // The logged line names the port that failed.
        EXPECT_TRUE(log.lines[0].find(std::to_string(port)) != std::string::npos);
        l.Stop();
        EXPECT_TRUE(l.Terminated());
    }
    // After the locator is destroyed there is still only one such line, so the failure was not
    // logged again.
    EXPECT_EQ(log.Count("could not be opened"), 1u);
    close(holder);
}

TEST(LocatorSocket, StopClosesTheSocket) {
    TQVPtrLocator l(false, 0, 9105, true);
    ASSERT_TRUE(Eventually([&] { return l.EndpointOpen(); }));
    const int port = l.EndpointPort();
    l.Stop();
    EXPECT_FALSE(l.EndpointOpen());
    LoopbackSocket peer;
    // After Stop, a request sent to the old port gets no answer within 300 ms.
    peer.SendTo(port, kRequest);
    EXPECT_EQ(peer.Receive(300), "");
}

TEST(ParseSignedDecimal, Table) {
    // ParseSignedDecimal accepts an optional sign followed only by digits within the int range.
    // Empty text, a lone sign, any blank, a letter, a hex prefix or overflow gives no value.
    // -2147483648 is written as -2147483647 - 1 because the literal 2147483648 does not fit in an
    // int.
    const std::vector<std::pair<std::string, std::optional<int>>> cases = {
        {"0", 0},           {"9105", 9105},         {"-12", -12},    {"+7", 7},
        {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", std::nullopt},
        {"", std::nullopt}, {"-", std::nullopt},    {"12a", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"$10", std::nullopt}, {"99999999999999999999", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ParseSignedDecimal(text), value) << text;
}

}  // namespace
}  // namespace qv
