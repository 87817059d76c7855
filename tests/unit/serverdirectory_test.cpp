// The server directory: the "SVRINFO" query against scripted servers on
// loopback, the DomainList, the server look-up and the addressing question.
// No test here gives the directory a running locator, so nothing broadcasts.
#include "delivery/ServerDirectory.h"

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
#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "delivery/ServedAddresses.h"
#include "platform/doubles/LoopbackPorts.h"
#include "platform/doubles/ScriptedPrompts.h"

namespace qv {
namespace {

using namespace std::string_literals;

// A copy's job port as seen by the query: reads the request, then behaves.
class ScriptedServer {
public:
    // Reply sends the scripted reply in one send. Silent sends nothing and waits for the client to
    // close. Endless sends 4096-byte chunks of 'D', a line that never ends, until a send fails.
    // Trickle sends the reply one byte at a time with up to 400 ms between bytes.
    enum class Mode { Reply, Silent, Endless, Trickle };

    // The socket is listening before the thread starts. A client may connect as soon as the
    // constructor returns, and its connection waits in the backlog of 16 until Serve accepts it.
    ScriptedServer(std::string reply, Mode mode = Mode::Reply) : reply_(std::move(reply)), mode_(mode) {
        listen_ = BindAnyLoopbackPort(&port_);
        listen(listen_, 16);
        thread_ = std::thread([this] { Serve(); });
    }
    // Serve and the Silent, Endless and Trickle loops check stop_ between short polls. Reading a
    // request does not check it, and each of its polls may wait up to 5 s.
    ~ScriptedServer() {
        stop_.store(true);
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Returns a copy taken under the lock, because the server thread appends to requests_ while
    // the test reads.
    std::vector<std::string> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    // Handle copies reply_ only after a request has been read, so a new reply applies from the
    // next connection on.
    void SetReply(std::string reply) {
        std::lock_guard<std::mutex> lock(mutex_);
        reply_ = std::move(reply);
    }

private:
    // True only when poll reports an event within ms; a timeout or a poll error gives false. A
    // peer that has closed also counts, since its socket polls readable.
    bool Wait(int fd, short events, int ms) {
        pollfd p{fd, events, 0};
        return poll(&p, 1, ms) > 0;
    }
    // Handles one connection at a time. accept is called only after poll reports a waiting
    // connection, so while idle the loop returns to stop_ every 50 ms. A failed accept is skipped.
    void Serve() {
        while (!stop_.load()) {
            if (!Wait(listen_, POLLIN, 50)) continue;
            int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            Handle(c);
            close(c);
        }
    }
    void Handle(int c) {
        std::string request;
        char buf[256];
        // Reads until the request holds a newline, recv returns 0 or less, or 5 s pass without
        // data. Whatever arrived, even nothing, is recorded below, so Requests counts connections
        // rather than complete requests.
        while (request.find('\n') == std::string::npos && Wait(c, POLLIN, 5000)) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            request.append(buf, static_cast<size_t>(n));
        }
        std::string reply;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            reply = reply_;
        }
        switch (mode_) {
            case Mode::Reply:
                send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                break;
            case Mode::Silent:
                // Holds the connection until the client gives up.
                while (!stop_.load() && !Wait(c, POLLIN, 50)) {}
                break;
            case Mode::Endless: {
                const std::string chunk(4096, 'D');
                // The loop ends on the first failed send, once the client has closed. MSG_NOSIGNAL
                // keeps that send from raising SIGPIPE in the test process.
                while (!stop_.load() && send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {}
                break;
            }
            case Mode::Trickle:
                // The 35-byte reply of the "answers too slowly" case takes about 14 s this way if
                // the client never leaves.
                for (char ch : reply) {
                    if (stop_.load() || send(c, &ch, 1, MSG_NOSIGNAL) <= 0) break;
                    if (Wait(c, POLLIN, 400)) break;  // the client closed
                }
                break;
        }
    }

    // reply_ and requests_ are shared with the server thread and touched only under mutex_. mode_
    // is fixed at construction and read without the lock. stop_ is set by the destructor and
    // polled by the thread.
    std::string reply_;
    Mode mode_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Members are built in declaration order, so directory gets references to settings, log and
// prompts that already exist. Moving directory above them would hand it unconstructed objects.
struct Fixture {
    SettingsModel settings;
    ActivityLog log;
    ScriptedPrompts prompts;
    ServerDirectory directory{settings, log, prompts};
    // Never started: the list is only filled by what the test does.
    std::shared_ptr<TQVPtrLocator> locator = std::make_shared<TQVPtrLocator>(true, 0, 9105, true);

    // Every test starts with the locator attached; tests of the no-locator paths detach it with
    // SetLocator(nullptr).
    Fixture() { directory.SetLocator(locator); }
    size_t LogCount(const std::string& part) {
        auto lines = log.Lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        }));
    }
};

// ---- ServedAddresses ----

TEST(ServedAddresses, OneLowerCaseAddressALine) {
    // Commas, semicolons, CR and LF separate addresses, and spaces and tabs around them are
    // trimmed. Empty pieces are dropped, and each address is lower-cased and ended by CRLF. So
    // input made only of separators gives the empty string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Jo@A.org", "jo@a.org\r\n"},
        {"jo@a.org, mo@b.net", "jo@a.org\r\nmo@b.net\r\n"},
        {"jo@a.org;mo@b.net;", "jo@a.org\r\nmo@b.net\r\n"},
        {"jo@a.org\nmo@b.net\r\nx@y.z\r", "jo@a.org\r\nmo@b.net\r\nx@y.z\r\n"},
        {" ,;\r\n\t, ", ""},
        {"\tWard@Hospital.Example ,,", "ward@hospital.example\r\n"},
    };
    for (const auto& [setting, expected] : cases) EXPECT_EQ(ServedAddresses(setting), expected) << setting;
}

TEST(ServedAddresses, BecomeTheCommaFormOfTheAnswers) {
    TQVPtrLocator l(true, 0, 9105, false);
    // The CRLF lines become one comma-separated string, and every address is followed by a comma,
    // the last one included.
    l.SetServedList(ServedAddresses("Jo@A.org; mo@b.net\nx@y.z"));
    EXPECT_EQ(l.ServedList(), "jo@a.org,mo@b.net,x@y.z,");
}

TEST(ServerDirectory, ServedListFollowsTheSettingAndIsAbsentWithoutALocator) {
    Fixture f;
    // SetServedList reads the ServedAddresses setting at the time of the call, so the setting is
    // changed first. With no locator, ServedList is nullopt and SetServedList does nothing.
    f.settings.Update([](Settings& s) { s.ServedAddresses = "Jo@A.org;mo@b.net"; });
    f.directory.SetServedList();
    EXPECT_EQ(f.directory.ServedList(), std::optional<std::string>("jo@a.org,mo@b.net,"));
    f.directory.SetLocator(nullptr);
    EXPECT_EQ(f.directory.ServedList(), std::nullopt);
    f.directory.SetServedList();  // nothing to set: no crash
}

TEST(ServerDirectory, ClientFlagFollowsTheMode) {
    Fixture f;
    f.directory.SetLocatorClientFlag(false);
    EXPECT_EQ(f.locator->ClientFlag(), 0);
    f.directory.SetLocatorClientFlag(true);
    EXPECT_EQ(f.locator->ClientFlag(), 1);
}

// ---- QueryServer ----

TEST(QueryServer, RepliesThatSetTheServerLine) {
    struct Case {
        std::string name;
        std::string reply;
        std::string value;  // the value of the server's line afterwards
    };
    // The query sends "SVRINFO\r\n" and takes only a first line that starts with DOMAINS: in any
    // letter case and ends in LF or CRLF. Everything after the colon, without the line ending,
    // becomes the value of the line named after the server address plus ":0". The value is not
    // checked for the SOH separator.
    const std::vector<Case> cases = {
        {"well formed", "DOMAINS:9105\x01jo@a.org,mo@b.net,\r\n"s, "9105\x01jo@a.org,mo@b.net,"s},
        {"LF only", "DOMAINS:9200\x01x@y.z\n"s, "9200\x01x@y.z"s},
        {"lower case keyword", "domains:9105\x01x@y.z\r\n"s, "9105\x01x@y.z"s},
        {"malformed: no SOH", "DOMAINS:garbage\r\n"s, "garbage"},
        {"more after the line", "DOMAINS:9105\x01x@y.z\r\nsecond line\r\n"s, "9105\x01x@y.z"s},
    };
    for (const auto& c : cases) {
        Fixture f;
        ScriptedServer server(c.reply);
        f.directory.QueryServer(server.Address());
        const std::vector<std::string> expected = {server.Address() + ":0=" + c.value};
        EXPECT_EQ(f.locator->Peers(), expected) << c.name;
        EXPECT_EQ(f.settings.Snapshot().QuorvelServer, server.Address()) << c.name;
        ASSERT_EQ(server.Requests().size(), 1u) << c.name;
        EXPECT_EQ(server.Requests()[0], "SVRINFO\r\n") << c.name;
    }
}

TEST(QueryServer, RepliesAndServersThatChangeNothing) {
    struct Case {
        std::string name;
        std::string reply;
        ScriptedServer::Mode mode;
    };
    // Every row must leave the peers empty, the setting unchanged and no prompt shown. The rows
    // cover a reply without a line ending, a keyword not at the first byte, a misspelt keyword, a
    // close with no data, and servers that stay silent, never end the line or answer too slowly.
    const std::vector<Case> cases = {
        {"not a server", "Not in QVP Server mode.\r\n", ScriptedServer::Mode::Reply},
        {"closes without a word", "", ScriptedServer::Mode::Reply},
        {"line without its end", "DOMAINS:9105\x01x@y.z"s, ScriptedServer::Mode::Reply},
        {"DOMAIN without S", "DOMAIN:9105\x01x@y.z\r\n"s, ScriptedServer::Mode::Reply},
        {"keyword later in the line", " DOMAINS:9105\x01x@y.z\r\n"s, ScriptedServer::Mode::Reply},
        {"accepts and never answers", "", ScriptedServer::Mode::Silent},
        {"endless line", "", ScriptedServer::Mode::Endless},
        {"answers too slowly", "DOMAINS:9105\x01" "abcdefghijklmnop@q.r\r\n"s, ScriptedServer::Mode::Trickle},
    };
    for (const auto& c : cases) {
        Fixture f;
        // A non-empty setting before the query shows that a failed query keeps it rather than
        // clearing it.
        f.settings.Update([](Settings& s) { s.QuorvelServer = "before:1"; });
        ScriptedServer server(c.reply, c.mode);
        f.directory.QueryServer(server.Address());
        EXPECT_TRUE(f.locator->Peers().empty()) << c.name;
        EXPECT_EQ(f.settings.Snapshot().QuorvelServer, "before:1") << c.name;
        EXPECT_TRUE(f.prompts.Seen().empty()) << c.name;
    }
}

TEST(QueryServer, NoServerChangesNothing) {
    // Covers a port nobody listens on, port 0, a port past 65535, a missing host and an empty
    // address. None may add a line or set the setting.
    const std::vector<std::string> servers = {
        "127.0.0.1:" + std::to_string(FreeLoopbackPort()),
        "127.0.0.1:0",
        "127.0.0.1:70000",
        ":9105",
        "",
    };
    for (const auto& s : servers) {
        Fixture f;
        f.directory.QueryServer(s);
        EXPECT_TRUE(f.locator->Peers().empty()) << s;
        EXPECT_TRUE(f.settings.Snapshot().QuorvelServer.empty()) << s;
    }
}

TEST(QueryServer, EmptyReplyRemovesTheServersLine) {
    Fixture f;
    ScriptedServer server("DOMAINS:\r\n");
    // Of the two lines set beforehand, the empty list removes only the one named after the queried
    // server. The setting is still saved.
    f.locator->SetPeer("10.0.0.1:21021:0", "9105\x01" "a@b.c,"s);
    f.locator->SetPeer(server.Address() + ":0", "9105\x01" "x@y.z,"s);
    f.directory.QueryServer(server.Address());
    const std::vector<std::string> expected = {"10.0.0.1:21021:0=9105\x01" "a@b.c,"s};
    EXPECT_EQ(f.locator->Peers(), expected);
    EXPECT_EQ(f.settings.Snapshot().QuorvelServer, server.Address());
}

TEST(QueryServer, ALaterReplyReplacesTheLineInPlace) {
    Fixture f;
    f.locator->SetPeer("first:1:0", "1\x01"s);
    ScriptedServer server("DOMAINS:9105\x01old@a.org,\r\n"s);
    f.directory.QueryServer(server.Address());
    f.locator->SetPeer("last:1:0", "1\x01"s);
    server.SetReply("DOMAINS:9106\x01new@a.org,\r\n"s);
    f.directory.QueryServer(server.Address());
    // The second reply overwrites the server's line where the first put it, between the other two,
    // instead of moving it to the end.
    const std::vector<std::string> expected = {"first:1:0=1\x01"s, server.Address() + ":0=9106\x01new@a.org,"s,
                                               "last:1:0=1\x01"s};
    EXPECT_EQ(f.locator->Peers(), expected);
}

TEST(QueryServer, WorksWithoutALocator) {
    Fixture f;
    f.directory.SetLocator(nullptr);
    ScriptedServer server("DOMAINS:9105\x01x@y.z\r\n"s);
    f.directory.QueryServer(server.Address());
    EXPECT_EQ(f.settings.Snapshot().QuorvelServer, server.Address());
}

TEST(QueryServer, ShowsBusyWhileItWaits) {
    Fixture f;
    std::vector<bool> calls;
    f.directory.SetBusyHook([&](bool busy) { calls.push_back(busy); });
    f.directory.QueryServer("127.0.0.1:" + std::to_string(FreeLoopbackPort()));
    ScriptedServer server("DOMAINS:9105\x01x@y.z\r\n"s);
    f.directory.QueryServer(server.Address());
    // The hook gets true before and false after each query, even when the connection is refused,
    // so two queries give four calls.
    EXPECT_EQ(calls, (std::vector<bool>{true, false, true, false}));
}

TEST(QueryServer, ShutdownEndsAWaitingQuery) {
    Fixture f;
    ScriptedServer server("", ScriptedServer::Mode::Silent);
    std::atomic<bool> returned{false};
    std::thread query([&] {
        f.directory.QueryServer(server.Address());
        returned.store(true);
    });
    while (server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above waits until the server has recorded the request, so Shutdown reaches a query
    // already waiting on the silent connection.
    f.directory.Shutdown();
    query.join();
    EXPECT_TRUE(returned.load());
    EXPECT_TRUE(f.locator->Peers().empty());
}

TEST(ProbePeers, AsksTheConfiguredServerOnlyWhenThereIsOne) {
    Fixture f;
    f.directory.SetLocator(nullptr);  // no broadcast in a unit test
    ScriptedServer server("DOMAINS:9105\x01x@y.z\r\n"s);
    // Nothing is sent while no server is configured. The second check has no wait, so the request
    // must already be recorded when ProbePeers returns.
    f.directory.ProbePeers();
    EXPECT_TRUE(server.Requests().empty());
    f.settings.Update([&](Settings& s) { s.QuorvelServer = server.Address(); });
    f.directory.ProbePeers();
    EXPECT_EQ(server.Requests(), std::vector<std::string>{"SVRINFO\r\n"});
}

// ---- DomainList ----

TEST(DomainList, ItemsFromServerLines) {
    struct Case {
        std::string name;
        std::string lines;
        std::vector<std::string> items;
    };
    const std::vector<Case> cases = {
        {"nothing", "", {}},
        {"two domains, trailing comma", "10.0.0.5:21021:0=9105\x01jo@a.org,mo@b.net,\r\n"s,
         {"a.org (10.0.0.5)", "b.net (10.0.0.5)"}},
        {"no trailing comma", "h:9105:0=9105\x01jo@a.org\r\n"s, {"a.org (h)"}},
        {"blanks trimmed", "h:9105:0=9105\x01jo@ a.org ,\r\n"s, {"a.org (h)"}},
        {"empty item ends the line", "h:1:0=1\x01jo@a.org,,mo@b.net,\r\n"s, {"a.org (h)"}},
        // An entry without "@" is a domain the server serves whole.
        {"item without @", "h:1:0=1\x01harbourside.example.org,jo@a.org,\r\n"s,
         {"harbourside.example.org (h)", "a.org (h)"}},
        {"no served list", "h:1:0=1\x01\r\n"s, {}},
        {"two lines", "h1:1:0=1\x01jo@a.org,\r\nh2:1:0=1\x01mo@b.net,\r\n"s, {"a.org (h1)", "b.net (h2)"}},
        {"malformed line", "garbage\r\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ServerDirectory::DomainItems(c.lines), c.items) << c.name;
}

TEST(DomainList, FillReplacesTheItems) {
    Fixture f;
    std::vector<std::vector<std::string>> heard;
    f.directory.DomainList().SetListener([&](const std::vector<std::string>& items) { heard.push_back(items); });
    f.directory.FillDomainList("h:1:0=1\x01jo@a.org,\r\n"s);
    // Three fills, the second identical to the first, give two notifications, the last one with an
    // empty list.
    f.directory.FillDomainList("h:1:0=1\x01jo@a.org,\r\n"s);  // no change: nobody is told
    f.directory.FillDomainList("");
    EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"a.org (h)"}, {}}));
}

TEST(DomainList, ShowsCantFindWhileNoServerIsKnown) {
    Fixture f;
    f.locator->SetPeer("10.0.0.6:21021:1", "9105\x01jo@a.org,"s);  // a client copy: not listed
    // Only a line whose last name field is 0 counts as a server. With none, and also with no
    // locator, the list is the single kCantFindQuorvel item.
    f.directory.RefreshDomainList();
    EXPECT_EQ(f.directory.DomainList().Items(), std::vector<std::string>{kCantFindQuorvel});
    f.directory.SetLocator(nullptr);
    f.directory.RefreshDomainList();
    EXPECT_EQ(f.directory.DomainList().Items(), std::vector<std::string>{kCantFindQuorvel});
}

TEST(DomainList, FillsOnceAServerIsKnownAndIsThenLeftAlone) {
    Fixture f;
    f.directory.RefreshDomainList();
    f.locator->SetPeer("10.0.0.5:21021:0", "9105\x01jo@a.org,mo@b.net,"s);
    f.directory.RefreshDomainList();
    const std::vector<std::string> two = {"a.org (10.0.0.5)", "b.net (10.0.0.5)"};
    EXPECT_EQ(f.directory.DomainList().Items(), two);
    f.locator->SetPeer("10.0.0.7:21021:0", "9105\x01x@c.com,"s);
    // Once the list holds real items, later refreshes leave it alone even when a new server
    // appears.
    f.directory.RefreshDomainList();
    EXPECT_EQ(f.directory.DomainList().Items(), two);
    // Cleared (client mode chosen again): read afresh.
    f.directory.ClearDomainList();
    f.directory.RefreshDomainList();
    EXPECT_EQ(f.directory.DomainList().Items().size(), 3u);
}

TEST(DomainList, ASingleRealItemIsLeftAlone) {
    Fixture f;
    // One real item set by hand counts as filled, so the refresh does not replace it with the
    // server's c.com.
    f.directory.DomainList().SetItems({"a.org (h)"});
    f.locator->SetPeer("10.0.0.5:21021:0", "9105\x01x@c.com,"s);
    f.directory.RefreshDomainList();
    EXPECT_EQ(f.directory.DomainList().Items(), std::vector<std::string>{"a.org (h)"});
}

TEST(DomainList, ProbesAgainOnTheSixteenthRefreshThenEveryThirtyFirst) {
    Fixture f;
    f.directory.SetLocator(nullptr);  // no broadcast in a unit test
    ScriptedServer server("Not in QVP Server mode.\r\n");
    f.settings.Update([&](Settings& s) { s.QuorvelServer = server.Address(); });
    auto waitForRequests = [&](size_t n) {
        for (int i = 0; i < 1000 && server.Requests().size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return server.Requests().size();
    };
    // The reply is not a DOMAINS line, so no probe fills the list and refreshes keep counting. The
    // tag rises by one per refresh: from 0, thirty refreshes reach 30. Fifteen from the initial
    // tag also reach 30, and the refresh that finds 30 resets it to 0 and starts a background
    // probe.
    EXPECT_EQ(f.directory.DomainList().Tag(), kDomainListInitialTag);
    for (int i = 0; i < 15; ++i) f.directory.RefreshDomainList();
    EXPECT_EQ(f.directory.DomainList().Tag(), 30);
    f.directory.RefreshDomainList();  // the 16th
    EXPECT_EQ(f.directory.DomainList().Tag(), 0);
    EXPECT_EQ(waitForRequests(1), 1u);
    // A probe still running is not started twice: let the first one end.
    for (int i = 0; i < 1000 && f.directory.ProbeInBackgroundRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(f.directory.ProbeInBackgroundRunning());
    for (int i = 0; i < 30; ++i) f.directory.RefreshDomainList();
    EXPECT_EQ(f.directory.DomainList().Tag(), 30);
    f.directory.RefreshDomainList();  // the 31st after the probe
    EXPECT_EQ(f.directory.DomainList().Tag(), 0);
    EXPECT_EQ(waitForRequests(2), 2u);
    f.directory.Shutdown();
    // After Shutdown the server has still seen only the two probes' requests.
    EXPECT_EQ(server.Requests().size(), 2u);
}

// ---- FindServer ----

TEST(FindServer, Table) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> peers;
        std::string domain;
        std::string host;
        int port;
    };
    // The domain is trimmed and compared, ignoring case, with the whole text after '@' of each
    // address, or with a whole entry without '@'. Subdomains, parent domains, user names and host
    // names never match. Lines are tried in order, and the first server line with an all-digit
    // print port wins. In the client-copy row the port still comes back as 9105 with an empty
    // host, so only host shows whether a server was found.
    const std::vector<Case> cases = {
        {"none known", {}, "a.org", "", 0},
        {"served domain", {{"10.0.0.5:21021:0", "9105\x01jo@a.org,"s}}, "a.org", "10.0.0.5", 9105},
        {"case ignored", {{"10.0.0.5:21021:0", "9105\x01Jo@A.Org,"s}}, "a.ORG", "10.0.0.5", 9105},
        {"second address of the line", {{"h:21021:0", "9300\x01jo@a.org,mo@b.net,"s}}, "b.net", "h", 9300},
        {"no trailing comma", {{"h:21021:0", "9300\x01jo@a.org"s}}, "a.org", "h", 9300},
        {"a domain inside another is no match",
         {{"10.0.0.1:21021:0", "9105\x01jo@nota.org,"s}, {"10.0.0.2:21021:0", "9106\x01jo@a.org,"s}},
         "a.org", "10.0.0.2", 9106},
        {"a subdomain is no match", {{"h:21021:0", "9105\x01jo@mail.a.org,"s}}, "a.org", "", 0},
        {"the domain as a user name is no match", {{"h:21021:0", "9105\x01" "a.org@b.net,"s}}, "a.org", "", 0},
        {"the domain in the host name is no match", {{"a.org:9105:0", "9105\x01jo@b.net,"s}}, "a.org", "", 0},
        {"first server line wins",
         {{"h1:21021:0", "9105\x01jo@a.org,"s}, {"h2:21021:0", "9106\x01mo@a.org,"s}}, "a.org", "h1", 9105},
        {"a client copy never wins", {{"h1:21021:1", "9105\x01jo@a.org,"s}}, "a.org", "", 9105},
        {"client line, then server line",
         {{"h1:21021:1", "9105\x01jo@a.org,"s}, {"h2:21021:0", "9107\x01jo@a.org,"s}}, "a.org", "h2", 9107},
        {"non-numeric print port is skipped",
         {{"h1:21021:0", "91x5\x01jo@a.org,"s}, {"h2:21021:0", "9108\x01jo@a.org,"s}}, "a.org", "h2", 9108},
        {"empty print port is skipped", {{"h1:21021:0", "\x01jo@a.org,"s}}, "a.org", "", 0},
        {"empty domain matches nothing", {{"h1:21021:0", "9105\x01jo@a.org,"s}}, "", "", 0},
        {"blanks around the domain", {{"h1:21021:0", "9105\x01jo@a.org ,"s}}, " a.org", "h1", 9105},
        {"configured server by name", {{"qvpserver:9105:0", "9105\x01jo@a.org,"s}}, "a.org", "qvpserver", 9105},
        {"a served domain serves every address in it",
         {{"h1:21021:0", "9105\x01harbourside.example.org,"s}}, "Harbourside.Example.ORG", "h1", 9105},
        {"a served domain among addresses", {{"h1:21021:0", "9105\x01jo@a.org, b.net ,"s}}, "b.net", "h1", 9105},
        {"a served domain is no subdomain match", {{"h1:21021:0", "9105\x01example.org,"s}}, "harbourside.example.org",
         "", 0},
        {"a served domain does not serve its parent", {{"h1:21021:0", "9105\x01mail.a.org,"s}}, "a.org", "", 0},
        {"an address with @ keeps the exact-domain rule", {{"h1:21021:0", "9105\x01a.org@b.net,"s}}, "a.org", "", 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        for (const auto& [name, value] : c.peers) f.locator->SetPeer(name, value);
        const ServerAddress found = f.directory.FindServer(c.domain);
        EXPECT_EQ(found.host, c.host) << c.name;
        EXPECT_EQ(found.port, c.port) << c.name;
    }
}

TEST(FindServer, LogsTheLineItSkips) {
    Fixture f;
    // The line with a non-numeric print port is skipped and logged once, and that log line names
    // both the peer and the bad value.
    f.locator->SetPeer("10.0.0.1:21021:0", "abc\x01jo@a.org,"s);
    EXPECT_EQ(f.directory.FindServer("a.org").host, "");
    EXPECT_EQ(f.LogCount("10.0.0.1"), 1u);
    EXPECT_EQ(f.LogCount("abc"), 1u);
}

TEST(FindServer, NothingWithoutALocator) {
    Fixture f;
    f.directory.SetLocator(nullptr);
    EXPECT_EQ(f.directory.FindServer("a.org").host, "");
}

// ---- ResolveServer ----

const char* const kQuestion =
    "I was unable to find a server able to accept messages for a.org\r\n\r\n"
    "Do you want to save the Electronic Message instead?";

TEST(ResolveServer, AKnownServerIsReturnedWithoutAQuestion) {
    Fixture f;
    f.locator->SetPeer("10.0.0.5:21021:0", "9105\x01jo@a.org,"s);
    // A server that FindServer knows is returned at once, and no prompt is shown.
    const Resolution r = f.directory.ResolveServer("a.org");
    EXPECT_EQ(r.kind, Resolution::Kind::Server);
    EXPECT_EQ(r.server.host, "10.0.0.5");
    EXPECT_EQ(r.server.port, 9105);
    EXPECT_TRUE(f.prompts.Seen().empty());
}

TEST(ResolveServer, TheAddressingQuestionAndItsOutcomes) {
    struct Case {
        std::string name;
        MsgAnswer answer;
        std::optional<std::string> folder;
        Resolution::Kind kind;
        std::string chosen;
    };
    // With only a client line no server is found, so the Yes/No error prompt appears. No gives
    // Cancelled, and Yes opens the folder picker, whose choice comes back with a trailing '/'. An
    // empty picker answer still gives Kind::Folder with an empty folder.
    const std::vector<Case> cases = {
        {"no", MsgAnswer::No, std::nullopt, Resolution::Kind::Cancelled, ""},
        {"yes and a folder", MsgAnswer::Yes, "/tmp/out", Resolution::Kind::Folder, "/tmp/out/"},
        {"yes, picker cancelled", MsgAnswer::Yes, "", Resolution::Kind::Folder, ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.locator->SetPeer("10.0.0.5:21021:1", "9105\x01jo@a.org,"s);  // a client copy serves nobody
        f.prompts.QueueAnswer(c.answer);
        if (c.folder) f.prompts.QueueFolder(*c.folder);
        const Resolution r = f.directory.ResolveServer("a.org");
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.folder, c.chosen) << c.name;
        const auto seen = f.prompts.Seen();
        ASSERT_GE(seen.size(), 1u) << c.name;
        EXPECT_EQ(seen[0].title, "Addressing Problem") << c.name;
        EXPECT_EQ(seen[0].text, kQuestion) << c.name;
        EXPECT_EQ(seen[0].buttons, MsgButtons::YesNo) << c.name;
        EXPECT_EQ(seen[0].icon, MsgIcon::Error) << c.name;
        EXPECT_EQ(seen.size(), c.folder ? 2u : 1u) << c.name;
        if (c.folder) {
            EXPECT_EQ(seen[1].title, "Select a Output path for your Message") << c.name;
        }
        EXPECT_EQ(f.LogCount("Cant find an Quorvel able to send to a.org"), 1u) << c.name;
    }
}

// ---- many threads at once ----

TEST(ServerDirectory, JobThreadsAndTheTickTogether) {
    // Four job threads each make 20 queries and add 20 client lines while another thread refreshes
    // the domain list without pause. The 4 × 20 queries plus the first give 81 requests. The 80
    // client lines plus the server's one line, replaced in place each time, give 81 peers. Client
    // lines never win, so all 80 look-ups find the server.
    Fixture f;
    ScriptedServer server("DOMAINS:9105\x01jo@a.org,\r\n"s);
    // Known before the tick runs, so the tick never gets to probe (and broadcast).
    f.directory.QueryServer(server.Address());
    std::atomic<bool> done{false};
    std::thread tick([&] {
        while (!done.load()) f.directory.RefreshDomainList();
    });
    std::vector<std::thread> jobs;
    std::atomic<int> found{0};
    for (int t = 0; t < 4; ++t) {
        jobs.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                f.directory.QueryServer(server.Address());
                // Names built from t and i are unique across threads, so no SetPeer overwrites
                // another thread's line. The trailing 1 marks them as client copies.
                f.locator->SetPeer("10.5." + std::to_string(t) + "." + std::to_string(i + 1) + ":21021:1", "1\x01"s);
                if (f.directory.FindServer("a.org").host == "127.0.0.1") found.fetch_add(1);
            }
        });
    }
    for (auto& j : jobs) j.join();
    done.store(true);
    tick.join();
    EXPECT_EQ(found.load(), 80);
    EXPECT_EQ(server.Requests().size(), 81u);
    EXPECT_EQ(f.locator->Peers().size(), 81u);
    EXPECT_EQ(f.directory.DomainList().Items(), std::vector<std::string>{"a.org (127.0.0.1)"});
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(ProbePeersForJob, ABurstOfJobsMakesOneProbe) {
    Fixture f;
    f.settings.Update([](Settings& s) { s.QuorvelServer = "127.0.0.1:1"; });  // refused at once
    std::vector<std::thread> jobs;
    // Sixteen threads ask at the same moment; the 100 calls below come only after all of them have
    // returned.
    for (int i = 0; i < 16; ++i) jobs.emplace_back([&] { f.directory.ProbePeersForJob(); });
    for (auto& t : jobs) t.join();
    for (int i = 0; i < 100; ++i) f.directory.ProbePeersForJob();
    // One probe in all: neither the concurrent calls nor the 100 later ones start another.
    EXPECT_EQ(f.directory.JobProbesStarted(), 1u);
}

}  // namespace
}  // namespace qv
