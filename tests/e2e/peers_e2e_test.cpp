// Copies finding one another inside a private network namespace: a client
// copy asks the server it is configured with ("SVRINFO") and forwards each
// message to it; the addressing question when no server answers; the
// discovery socket and broadcast on interfaces this test makes itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "delivery/ServerDirectory.h"
#include "platform/doubles/LoopbackPorts.h"
#include "platform/UserPrompts.h"
#include "support/Program.h"
#include "support/TextHelpers.h"

namespace qv::e2e {
namespace {

using namespace std::string_literals;

// Every job in these tests goes to this address. Its domain, harbourside.example.org, is what each
// client looks up, what the DomainList lines show and what kQuestionBox names.
const std::string kRecipient = "john.smith@harbourside.example.org";
constexpr const char* kQuestionBox =
    "Box \"Addressing Problem\": I was unable to find a server able to accept messages for harbourside.example.org";

std::string Job(const std::string& email, const std::string& format = "PIT") {
    std::string job = ReadFile(std::string(QV_TEST_DATA) + "/jobs/referral.txt");
    for (const auto& [label, value] : {std::pair<std::string, std::string>{"Recipient Email :", email},
                                       std::pair<std::string, std::string>{"Message Format  :", format}}) {
        size_t p = job.find(label);
        EXPECT_NE(p, std::string::npos) << label;
        job.replace(p, job.find("\r\n", p) - p, label + " " + value);
    }
    return job;
}

// A UDP port free on this namespace's loopback right now.
int FreeUdpPort() {
    // Binds UDP port 0 on any address so the kernel picks a port, then reads the port back and
    // closes the socket. The port is known to be free only at that moment.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A copy in Save Mode 2 that serves the given addresses. It gets a discovery port of its own,
// taken from FreeUdpPort.
std::map<std::string, std::string> ServerIni(const std::string& served) {
    return {{"Save Mode", "2"}, {"Served Addresses", served}, {"Short Date Order", "DMY"},
            {"Discovery Port", std::to_string(FreeUdpPort())}};
}

// A copy in Save Mode 0 whose QuorvelServer setting is the given text. An empty string leaves it
// with no configured server.
std::map<std::string, std::string> ClientIni(const std::string& server) {
    return {{"Save Mode", "0"}, {"QuorvelServer", server}, {"Short Date Order", "DMY"},
            {"Discovery Port", std::to_string(FreeUdpPort())}};
}

// Checks that the test runs inside a private network namespace. The tests below bind fixed ports
// such as 9105 and 21021 and add links with ip.
TEST(PeersE2E, RunsInAPrivateNetworkNamespace) { ASSERT_TRUE(InPrivateNetworkNamespace()); }

TEST(PeersE2E, ServerAnswersTheQueryWithItsServedAddresses) {
    Program server(ServerIni("John.Smith@Harbourside.Example.org; mo@b.example.net ,x@c.example.com"));
    ASSERT_TRUE(server.Start());
    EXPECT_EQ(SendJob(server.port(), "SVRINFO\r\n"),
              "DOMAINS:" + std::to_string(server.port()) +
                  "\x01john.smith@harbourside.example.org,mo@b.example.net,x@c.example.com,\r\n");
}

TEST(PeersE2E, ConfiguredServerGetsTheClientsMessagesByteForByte) {
    Program server(ServerIni(kRecipient + ", mo@b.example.net"));
    ASSERT_TRUE(server.Start());
    Program client(ClientIni("127.0.0.1:" + std::to_string(server.port())));
    ASSERT_TRUE(client.Start());
    // One DomainList item for each served address's domain, with the server's IP in brackets.
    // Waiting for this line means the client knows the server before the first job is sent.
    ASSERT_TRUE(client.WaitForLog("DomainList: harbourside.example.org (127.0.0.1); b.example.net (127.0.0.1)"));

    for (const std::string format : {"PIT", "HL7"}) {
        const size_t before = FilesIn(server.out()).size();
        SendJob(client.port(), Job(kRecipient, format));
        // Both output folders start empty and gain one file per format, so the server's count
        // before the job also fits the client's folder.
        ASSERT_TRUE(WaitForFiles(server.out(), before + 1)) << format;
        ASSERT_TRUE(WaitForFiles(client.out(), before + 1)) << format;
    }
    // The server holds exactly what the client kept as its own copy.
    const auto atServer = Contents(server.out());
    // Compares file names and bytes: the server's copy must carry the same name as the client's
    // own.
    EXPECT_EQ(atServer, Contents(client.out()));
    ASSERT_EQ(atServer.size(), 2u);
    for (const auto& [name, bytes] : atServer) {
        EXPECT_TRUE(StartsWith(name, kRecipient + "_")) << name;
        EXPECT_TRUE(Contains(bytes, "Thank you for seeing Jane")) << name;
    }
    EXPECT_EQ(client.CountLog("Transfer to Quorvel for sending :OK"), 2u);
    EXPECT_EQ(server.CountLog("Accepted Message for " + kRecipient), 2u);
    EXPECT_EQ(client.CountLog("Addressing Problem"), 0u);
    EXPECT_TRUE(WaitForNoJobsLeft(client.tmp()));
    EXPECT_TRUE(WaitForNoJobsLeft(server.tmp()));
}

TEST(PeersE2E, AServedDomainTakesEveryAddressInIt) {
    // "harbourside.example.org" without "@" once served nobody: the client
    // found no server for john.smith@harbourside.example.org.
    Program server(ServerIni("Harbourside.Example.org"));
    ASSERT_TRUE(server.Start());
    Program client(ClientIni("127.0.0.1:" + std::to_string(server.port())));
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(client.WaitForLog("DomainList: harbourside.example.org (127.0.0.1)"));
    SendJob(client.port(), Job(kRecipient));
    ASSERT_TRUE(WaitForFiles(server.out(), 1));
    // Saved files are named after the recipient followed by "_". Here that shows the whole-domain
    // entry matched the full address.
    EXPECT_TRUE(StartsWith(FilesIn(server.out())[0], kRecipient + "_")) << FilesIn(server.out())[0];
    EXPECT_TRUE(client.WaitForLog("Transfer to Quorvel for sending :OK"));
    EXPECT_EQ(client.CountLog("Addressing Problem"), 0u);
}

TEST(PeersE2E, AServerSettingWithoutAPortIsAskedOn9105) {
    auto ini = ServerIni(kRecipient);
    ini["Port"] = "9105";  // free: this namespace is ours
    Program server(ini);
    ASSERT_TRUE(server.Start());
    // The server setting has no port, so the client only finds the server on 9105 if it falls back
    // to that port. The DomainList line shows that it did.
    Program client(ClientIni("127.0.0.1"));
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(client.WaitForLog("DomainList: harbourside.example.org (127.0.0.1)"));
    SendJob(client.port(), Job(kRecipient));
    ASSERT_TRUE(WaitForFiles(server.out(), 1));
    ASSERT_TRUE(WaitForFiles(client.out(), 1));
    EXPECT_EQ(Contents(server.out()), Contents(client.out()));
}

TEST(PeersE2E, NoServerAnsweringLeadsToTheAddressingQuestion) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> answers;
        bool savedInOut;      // the default folder is the output folder
        bool savedInChosen;
    };
    // The three cases are as follows. With no answer set, the question takes its default Yes and
    // the folder question takes the output folder. "No" saves nothing. "Yes" plus a folder answer
    // saves into that folder.
    const std::vector<Case> cases = {
        {"default answer saves in the output folder", {}, true, false},
        {"no saves nothing", {{"Headless Answer Addressing Problem", "No"}}, false, false},
        {"yes with a folder saves there",
         {{"Headless Answer Addressing Problem", "Yes"}, {"Headless Folder Select a Output path for your Message", ""}},
         false, true},
    };
    for (const auto& c : cases) {
        // The server was stopped before the client came up: nobody answers.
        Program server(ServerIni(kRecipient));
        ASSERT_TRUE(server.Start());
        // The port of a server that was started and then stopped, so a connection there finds
        // nobody listening.
        const int deadPort = server.port();
        ASSERT_EQ(server.Stop(), 0);
        Program client(ClientIni("127.0.0.1:" + std::to_string(deadPort)));
        const std::string chosen = client.root() + "/chosen/";
        std::filesystem::create_directories(chosen);
        auto answers = c.answers;
        // The folder answer in the table is empty because the chosen path is only known once this
        // client's root exists.
        if (answers.count("Headless Folder Select a Output path for your Message"))
            answers["Headless Folder Select a Output path for your Message"] = chosen;
        client.WriteIni(answers);
        ASSERT_TRUE(client.Start()) << c.name;
        SendJob(client.port(), Job(kRecipient));
        ASSERT_TRUE(client.WaitForLog(kQuestionBox)) << c.name;
        EXPECT_TRUE(client.WaitForLog("Cant find an Quorvel able to send to harbourside.example.org")) << c.name;
        if (c.savedInOut || c.savedInChosen) {
            EXPECT_TRUE(client.WaitForLog("Saved message for " + kRecipient)) << c.name;
        } else {
            // With "No" there is no log line to wait for. Stop waits for the job to end, so the
            // file counts below are final.
            EXPECT_EQ(client.Stop(), 0) << c.name;  // waits for the job to end
        }
        EXPECT_EQ(FilesIn(client.out()).size(), c.savedInOut ? 1u : 0u) << c.name;
        EXPECT_EQ(FilesIn(chosen).size(), c.savedInChosen ? 1u : 0u) << c.name;
        // Only the question was asked; the client never tried to transfer the job.
        EXPECT_EQ(client.CountLog("Transfer to Quorvel for sending"), 0u) << c.name;
        EXPECT_TRUE(FilesIn(server.out()).empty()) << c.name;
        if (::testing::Test::HasFailure())
            for (const auto& line : client.Output()) std::cerr << "client: " << line << "\n";
    }
}

TEST(PeersE2E, AKnownServerThatStoppedKeepsTheLocalCopy) {
    Program server(ServerIni(kRecipient));
    ASSERT_TRUE(server.Start());
    Program client(ClientIni("127.0.0.1:" + std::to_string(server.port())));
    ASSERT_TRUE(client.Start());
    ASSERT_TRUE(client.WaitForLog("DomainList: harbourside.example.org (127.0.0.1)"));
    // The server is stopped only after the client has listed it. The client still takes it for a
    // server, so it tries the transfer instead of asking the question.
    ASSERT_EQ(server.Stop(), 0);
    SendJob(client.port(), Job(kRecipient));
    ASSERT_TRUE(client.WaitForLog("Transfer to Quorvel for sending :ERROR: "));
    EXPECT_TRUE(client.WaitForLog("Sorry, the message could not be transferred to Quorvel for transmission."));
    ASSERT_TRUE(client.WaitForLog("Saved message for " + kRecipient));
    EXPECT_TRUE(WaitForFiles(client.out(), 1));
    EXPECT_EQ(client.CountLog("Addressing Problem"), 0u);
}

TEST(PeersE2E, ACopyThatDoesNotServeIsNoServer) {
    Program notServer(ClientIni(""));
    // This copy is given served addresses but Save Mode 1, not the 2 the servers use. It still
    // replies to the query ("Return Domain list"), but the client finds no server in that reply.
    notServer.WriteIni({{"Save Mode", "1"}, {"Served Addresses", kRecipient}});
    ASSERT_TRUE(notServer.Start());
    Program client(ClientIni("127.0.0.1:" + std::to_string(notServer.port())));
    client.WriteIni({{"Headless Answer Addressing Problem", "No"}});
    ASSERT_TRUE(client.Start());
    SendJob(client.port(), Job(kRecipient));
    ASSERT_TRUE(client.WaitForLog(kQuestionBox));
    EXPECT_TRUE(client.WaitForLog("DomainList: Cant find Quorvel!"));
    EXPECT_TRUE(notServer.WaitForLog("Return Domain list"));
}

TEST(PeersE2E, TwoCopiesShareTheDiscoveryPort) {
    const std::map<std::string, std::string> sharedPort = {{"Discovery Port", "21021"}};
    Program first(sharedPort);
    Program second(sharedPort);
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    // Neither copy logs a failure to open port 21021. Both hold it at once, unlike the exclusive
    // holder in the next test.
    EXPECT_EQ(first.CountLog("could not be opened"), 0u);
    EXPECT_EQ(second.CountLog("could not be opened"), 0u);
    EXPECT_EQ(first.Stop(), 0);
    EXPECT_EQ(second.Stop(), 0);
}

TEST(PeersE2E, ADiscoveryPortHeldElsewhereIsLoggedAndTheProgramRuns) {
    // Without SO_REUSEADDR this socket keeps the port to itself.
    int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 on any address, so the kernel picks the port. Its number is then read back and handed
    // to the program.
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
    Program p(std::map<std::string, std::string>{{"Discovery Port", std::to_string(ntohs(a.sin_port))}});
    ASSERT_TRUE(p.Start());
    EXPECT_TRUE(p.WaitForLog("Discovery of other copies is unavailable: UDP port " + std::to_string(ntohs(a.sin_port))));
    // No Save Mode is given, so the copy is not a server and answers the query with this refusal.
    // The print port still works without discovery.
    EXPECT_EQ(SendJob(p.port(), "SVRINFO\r\n"), "Not in QVP Server mode.\r\n");
    EXPECT_EQ(p.Stop(), 0);
    // The holder is closed only after Stop, so the port stays taken for the program's whole run.
    close(holder);
}

TEST(PeersE2E, AServerThatNeverAnswersDoesNotHoldUpTheEnd) {
    // Accepts and never says a word.
    int silentPort = 0;
    int silent = BindAnyLoopbackPort(&silentPort);
    ASSERT_NE(silentPort, 0);  // bound
    // The kernel completes connects from its backlog, but nothing is ever read or written. The
    // client therefore runs into its own connect and read time-outs.
    listen(silent, 8);
    Program client(ClientIni("127.0.0.1:" + std::to_string(silentPort)));
    client.WriteIni({{"Headless Answer Addressing Problem", "No"}});
    ASSERT_TRUE(client.Start());
    // A job waits out the query (its connect and read time-outs), then asks.
    SendJob(client.port(), Job(kRecipient));
    EXPECT_TRUE(client.WaitForLog(kQuestionBox, 20000));
    // And the start-up probe's query does not keep SIGTERM waiting.
    Program again(ClientIni("127.0.0.1:" + std::to_string(silentPort)));
    ASSERT_TRUE(again.Start());
    EXPECT_EQ(again.Stop(5000), 0);
    EXPECT_EQ(client.Stop(5000), 0);
    close(silent);
}

// One discovery answer to the copy's discovery port, sent from the given loopback address.
void SendAnswer(const std::string& from, int discoveryPort, const std::string& answer) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Only the source address is set. Port 0 lets the kernel choose the source port, and any
    // 127.x.x.x address is local on the loopback device, so the bind succeeds.
    inet_pton(AF_INET, from.c_str(), &a.sin_addr);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(discoveryPort));
    EXPECT_EQ(sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(answer.size()));
    close(fd);
}

std::string DiscoveryAnswer(int printPort, int flag, const std::string& served) {
    return "\x02" "101\x01VPPortResponse\x01"s + std::to_string(printPort) + ";" + std::to_string(flag) + "\x01" +
           served + "\x03";
}

// Forged answers from addresses loopback always accepts fill the client's
// list of known copies; a server that answers afterwards is still listed and
// gets the client's messages.
TEST(PeersE2E, AFloodOfForgedAnswersDoesNotHideALaterServer) {
    Program server(ServerIni(kRecipient));
    ASSERT_TRUE(server.Start());
    auto ini = ClientIni("");
    const int discoveryPort = std::stoi(ini["Discovery Port"]);
    Program client(ini);
    ASSERT_TRUE(client.Start());
    // Paced, so that the socket's buffer does not drop them; sent until the client says the list is full.
    for (int i = 0; i < 4000 && client.CountLog("The list of known copies is full") == 0; ++i) {
        SendAnswer("127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), discoveryPort,
                   DiscoveryAnswer(9105, 1, "x@elsewhere.example.net,"));
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The limit is 1024 copies, well under the 4000 addresses the loop can send.
    ASSERT_TRUE(client.WaitForLog("The list of known copies is full (1024)"));
    // The forged answers serve only elsewhere.example.net, so nothing has listed the real domain
    // yet.
    EXPECT_EQ(client.CountLog("DomainList: harbourside.example.org"), 0u);

    // The server's answer, as it would send it to each of the client's broadcasts (a
    // datagram may be dropped while the client still works through the flood).
    bool listed = false;
    // Up to 30 tries of one answer each, each followed by a wait of up to 1 s for the listing.
    for (int i = 0; i < 30 && !listed; ++i) {
        SendAnswer("127.0.0.1", discoveryPort, DiscoveryAnswer(server.port(), 0, kRecipient + ","));
        listed = client.WaitForLog("DomainList: harbourside.example.org (127.0.0.1)", 1000);
    }
    ASSERT_TRUE(listed);
    SendJob(client.port(), Job(kRecipient));
    EXPECT_TRUE(server.WaitForLog("Accepted Message for " + kRecipient, 20000));
    EXPECT_TRUE(client.WaitForLog("Transfer to Quorvel for sending :OK"));
    EXPECT_TRUE(WaitForFiles(server.out(), 1));
    EXPECT_EQ(client.CountLog("Addressing Problem"), 0u);
}

// ---- the directory's own network work, in this namespace ----

// These tests never get as far as asking.
class NoQuestions : public UserPrompts {
public:
    // Any message box fails the test. The input box and folder browser give no answer.
    MsgAnswer MessageBox(const std::string&, const std::string&, MsgIcon, MsgButtons) override {
        ADD_FAILURE() << "unexpected question";
        return MsgAnswer::No;
    }
    std::optional<std::string> InputBox(const std::string&, const std::string&, const std::string&, bool) override {
        return std::nullopt;
    }
    std::string BrowseForFolder(const std::string&, int) override { return {}; }
};

// Members are built in declaration order, so settings, log and prompts exist before the directory
// takes references to them.
struct Directory {
    SettingsModel settings;
    ActivityLog log;
    NoQuestions prompts;
    ServerDirectory directory{settings, log, prompts};
};

TEST(PeersE2E, AServerSettingWithoutAPortIsRememberedWithIt) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // SO_REUSEADDR lets 9105 be bound again while earlier tests' connections to it may still be in
    // TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(9105);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    listen(listener, 4);
    std::thread server([&] {
        // One connection only: it reads the query (up to 64 bytes), sends one DOMAINS reply and
        // closes.
        int c = accept(listener, nullptr, nullptr);
        char buf[64];
        (void)!recv(c, buf, sizeof buf, 0);
        const std::string reply = "DOMAINS:9105\x01jo@a.org,\r\n"s;
        (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        close(c);
    });
    Directory d;
    d.directory.SetLocator(std::make_shared<TQVPtrLocator>(true, 0, 9105, true));
    // No port is given. The assertions below show that the port was added and the reply
    // remembered.
    d.directory.QueryServer("127.0.0.1");
    server.join();
    close(listener);
    // The setting now carries the port the query went to.
    EXPECT_EQ(d.settings.Snapshot().QuorvelServer, "127.0.0.1:9105");
    EXPECT_EQ(d.directory.Locator()->Peers(), std::vector<std::string>{"127.0.0.1:9105:0=9105\x01jo@a.org,"s});
}

TEST(PeersE2E, ProbingInServerModeRefreshesTheServedList) {
    Directory d;
    d.settings.Update([](Settings& s) {
        s.SaveMode = kSaveModeServer;
        s.ServedAddresses = "Jo@A.org";
        s.DiscoveryPort = FreeUdpPort();
    });
    d.directory.StartLocator(9105);
    // Before a probe, the served list is present but empty. After Shutdown it is gone (nullopt).
    EXPECT_EQ(d.directory.ServedList(), std::optional<std::string>(""));
    d.directory.ProbePeers();  // the broadcast has no way out of this namespace: it fails quietly
    EXPECT_EQ(d.directory.ServedList(), std::optional<std::string>("jo@a.org,"));
    d.directory.Shutdown();
    EXPECT_EQ(d.directory.ServedList(), std::nullopt);
}

// A veth pair in this namespace gives the broadcast a way out that ends here.
class Veth {
public:
    Veth() {
        ok_ = std::system("ip link add qvpa type veth peer name qvpb && ip addr add 10.213.0.1/24 dev qvpa && "
                          "ip link set qvpa up && ip link set qvpb up && ip route add default dev qvpa") == 0;
    }
    // Deleting one end of a veth pair removes both ends.
    ~Veth() { (void)!std::system("ip link del qvpa 2>/dev/null"); }
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

TEST(PeersE2E, BroadcastRequestIsTheNineteenByteRequestFromTheDiscoveryPort) {
    ASSERT_TRUE(InPrivateNetworkNamespace());
    Veth veth;
    if (!veth.ok()) GTEST_SKIP() << "cannot make a veth pair in this namespace";
    const int port = FreeUdpPort();
    // Both sockets share the port, so both hear the broadcast.
    int capture = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(capture, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(capture, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    TQVPtrLocator locator(false, port, 9105, true);
    // Waits up to 5 s (500 × 10 ms) for the locator's discovery socket to open before
    // broadcasting.
    for (int i = 0; i < 500 && !locator.EndpointOpen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    locator.BroadcastRequest();
    pollfd p{capture, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    char buf[9000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(capture, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GT(n, 0);
    // 19 bytes: STX, "100", SOH, the 13 letters of "VPPortRequest", and ETX.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "\x02" "100\x01VPPortRequest\x03"s);
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    // The sender is qvpa's address, the interface on the default route. A source port equal to the
    // discovery port shows the request went out from the discovery socket itself.
    EXPECT_EQ(std::string(ip), "10.213.0.1");
    EXPECT_EQ(ntohs(from.sin_port), port);
    close(capture);
}

}  // namespace
}  // namespace qv::e2e
