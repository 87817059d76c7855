// Copies on separate hosts: each copy runs in a network namespace of its own,
// joined to the others by a veth pair and a bridge that live in this test's
// private namespace, on a test subnet nothing else uses. Discovery is by
// broadcast only (no configured server), and every datagram is checked byte
// for byte by an observer host on the same bridge.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/Program.h"
#include "support/TextHelpers.h"

namespace qv::e2e {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

constexpr const char* kSubnet = "10.213.7.";
constexpr int kDiscovery = 21021;
const std::string kRequest = "\x02" "100\x01VPPortRequest\x03"s;

bool Run(const std::string& command, std::string* failed) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    if (failed && failed->empty()) *failed = command;
    return false;
}

bool ProcessAlive(int pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// Hosts on one bridge. Each host is a named namespace "qvpeers-<pid>-<n>"
// (the names are seen machine-wide, so they carry our pid) with eth0 at
// 10.213.7.<n>/24 and a default route out of eth0, so that a broadcast to
// 255.255.255.255 goes onto the bridge and nowhere else.
class Lan {
public:
    explicit Lan(const std::vector<int>& hosts) {
        RemoveStaleNamespaces();
        if (!Run("ip link add qvlan0 type bridge", &failed_) ||
            !Run("ip link set qvlan0 type bridge forward_delay 0", &failed_) || !Run("ip link set qvlan0 up", &failed_))
            return;
        for (int n : hosts) {
            const std::string ns = Name(n), side = "qvh" + std::to_string(n);
            if (!Run("ip netns add " + ns, &failed_)) return;
            made_.push_back(ns);
            if (!Run("ip link add " + side + " type veth peer name eth0 netns " + ns, &failed_) ||
                !Run("ip link set " + side + " master qvlan0", &failed_) || !Run("ip link set " + side + " up", &failed_) ||
                !Run("ip -n " + ns + " link set lo up", &failed_) ||
                !Run("ip -n " + ns + " addr add " + Ip(n) + "/24 dev eth0", &failed_) ||
                !Run("ip -n " + ns + " link set eth0 up", &failed_) ||
                !Run("ip -n " + ns + " route add default dev eth0", &failed_))
                return;
        }
        ok_ = true;
    }
    ~Lan() {
        for (const auto& ns : made_) Run("ip netns del " + ns, nullptr);
        Run("ip link del qvlan0", nullptr);
    }
    bool ok() const { return ok_; }
    const std::string& failed() const { return failed_; }

    static std::string Name(int n) { return "qvpeers-" + std::to_string(getpid()) + "-" + std::to_string(n); }
    static std::string Ip(int n) { return kSubnet + std::to_string(n); }
    static std::vector<std::string> Launcher(int n) { return {"nsenter", "--net=/run/netns/" + Name(n), "--"}; }

private:
    // Namespaces left by an earlier run of this test that was killed.
    static void RemoveStaleNamespaces() {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/run/netns", ec)) {
            const std::string name = e.path().filename().string();
            if (!StartsWith(name, "qvpeers-")) continue;
            const int pid = std::atoi(TextBetween(name, "-", "-").c_str());
            if (pid > 0 && pid != getpid() && !ProcessAlive(pid)) Run("ip netns del " + name, nullptr);
        }
    }

    bool ok_ = false;
    std::string failed_;
    std::vector<std::string> made_;
};

// Runs f on a thread that has entered host n's namespace.
template <class F>
void OnHost(int n, F f) {
    std::thread t([&] {
        const int fd = open(("/run/netns/" + Lan::Name(n)).c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
        ASSERT_TRUE(entered) << "cannot enter " << Lan::Name(n);
        f();
    });
    t.join();
}

struct Datagram {
    std::string from;
    int port = 0;
    std::string bytes;
};

// A host on the LAN that listens on the discovery port, records every
// datagram it hears and can send a request of its own.
class Observer {
public:
    explicit Observer(int host) : host_(host) {
        thread_ = std::thread([this] { Listen(); });
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return ready_; });
    }
    ~Observer() {
        stop_.store(true);
        thread_.join();
    }
    bool ok() const { return fd_ >= 0; }
    void SendRequest() { sendRequest_.store(true); }
    std::vector<Datagram> Heard() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heard_;
    }
    // Waits until pred holds for what has been heard; false after timeoutMs.
    template <class Pred>
    bool WaitUntil(Pred pred, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(heard_); });
    }

private:
    void Listen() {
        const int ns = open(("/run/netns/" + Lan::Name(host_)).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) {
            fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(kDiscovery);
            if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                close(fd_);
                fd_ = -1;
            }
        }
        if (ns >= 0) close(ns);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_ = true;
        }
        changed_.notify_all();
        if (fd_ < 0) return;
        char buf[70000];
        while (!stop_.load()) {
            if (sendRequest_.exchange(false)) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
                to.sin_port = htons(kDiscovery);
                sendto(fd_, kRequest.data(), kRequest.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                heard_.push_back({ip, ntohs(from.sin_port), std::string(buf, static_cast<size_t>(n))});
            }
            changed_.notify_all();
        }
        close(fd_);
    }

    int host_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> sendRequest_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    std::vector<Datagram> heard_;
};

std::string Job(const std::string& email) {
    std::string job = ReadFile(std::string(QV_TEST_DATA) + "/jobs/referral.txt");
    const std::string label = "Recipient Email :";
    size_t p = job.find(label);
    EXPECT_NE(p, std::string::npos);
    job.replace(p, job.find("\r\n", p) - p, label + " " + email);
    return job;
}

// The items of the newest "DomainList:" line, in any order.
std::set<std::string> DomainItems(Program& p) {
    std::set<std::string> items;
    for (const auto& line : p.Output()) {
        const size_t at = line.find("DomainList: ");
        if (at == std::string::npos) continue;
        items.clear();
        std::string rest = line.substr(at + 12);
        while (!rest.empty()) {
            items.insert(TextBefore(rest, "; "));
            rest = TextAfter(rest, "; ");
        }
    }
    return items;
}

bool WaitForDomains(Program& p, const std::set<std::string>& expected, int timeoutMs = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (DomainItems(p) != expected) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

std::string Answer(int printPort, int flag, const std::string& served) {
    return "\x02" "101\x01VPPortResponse\x01"s + std::to_string(printPort) + ";" + std::to_string(flag) + "\x01" +
           served + "\x03";
}

enum Host { kServerA = 1, kServerB = 2, kClientC = 3, kClientD = 4, kObserver = 9 };

const std::string kToA = "john.smith@harbourside.example.org";
const std::string kToB = "mary@example.net";
// Served by B: its text holds A's domain, which must not draw A's mail.
const std::string kTrapB = "jo@notharbourside.example.org";

class PeersOnALan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InPrivateNetworkNamespace());
        lan_ = std::make_unique<Lan>(std::vector<int>{kServerA, kServerB, kClientC, kClientD, kObserver});
        if (!lan_->ok()) GTEST_SKIP() << "network namespaces joined by veth and a bridge cannot be made here ("
                                      << lan_->failed() << ")";
    }
    void TearDown() override {
        if (HasFailure())
            for (auto& [n, p] : programs_)
                for (const auto& line : p->Output()) std::cerr << "host " << n << ": " << line << "\n";
        programs_.clear();  // every copy ends before its namespace goes
        lan_.reset();
    }

    Program& Start(int host, std::map<std::string, std::string> ini) {
        ini["Short Date Order"] = "DMY";
        auto p = std::make_unique<Program>(ini);
        p->SetLauncher(Lan::Launcher(host));
        Program& ref = *p;
        programs_[host] = std::move(p);
        EXPECT_TRUE(ref.Start()) << "host " << host;
        return ref;
    }
    Program& Copy(int host) { return *programs_.at(host); }

    std::unique_ptr<Lan> lan_;
    std::map<int, std::unique_ptr<Program>> programs_;
};

TEST_F(PeersOnALan, CopiesFindEachOtherAndMessagesReachTheRightServer) {
    Observer observer(kObserver);
    ASSERT_TRUE(observer.ok());
    Program& a = Start(kServerA, {{"Save Mode", "2"}, {"Served Addresses", kToA}});
    Program& b = Start(kServerB, {{"Save Mode", "2"}, {"Served Addresses", kToB + ";" + kTrapB}});
    Program& c = Start(kClientC, {{"Save Mode", "0"}});
    Program& d = Start(kClientD, {{"Save Mode", "0"}});
    ASSERT_FALSE(HasFailure());

    // Discovery by broadcast alone fills each client's DomainList.
    const std::set<std::string> domains = {"harbourside.example.org (" + Lan::Ip(kServerA) + ")",
                                           "example.net (" + Lan::Ip(kServerB) + ")",
                                           "notharbourside.example.org (" + Lan::Ip(kServerB) + ")"};
    EXPECT_TRUE(WaitForDomains(c, domains));
    EXPECT_TRUE(WaitForDomains(d, domains));

    // Every copy's start-up request, byte for byte, from the discovery port.
    for (int host : {kServerA, kServerB, kClientC, kClientD}) {
        EXPECT_TRUE(observer.WaitUntil([&](const std::vector<Datagram>& heard) {
            return std::any_of(heard.begin(), heard.end(), [&](const Datagram& g) {
                return g.from == Lan::Ip(host) && g.port == kDiscovery && g.bytes == kRequest;
            });
        })) << "request from host " << host;
    }
    // Every copy answers a request, to where it came from, byte for byte.
    const std::map<int, std::string> answers = {
        {kServerA, Answer(a.port(), 0, kToA + ",")},
        {kServerB, Answer(b.port(), 0, kToB + "," + kTrapB + ",")},
        {kClientC, Answer(c.port(), 1, "")},
        {kClientD, Answer(d.port(), 1, "")},
    };
    observer.SendRequest();
    for (const auto& [host, bytes] : answers) {
        EXPECT_TRUE(observer.WaitUntil([&, h = host, want = bytes](const std::vector<Datagram>& heard) {
            return std::any_of(heard.begin(), heard.end(), [&](const Datagram& g) {
                return g.from == Lan::Ip(h) && g.port == kDiscovery && g.bytes == want;
            });
        })) << "answer from host " << host;
    }
    // Nothing but requests and answers of that form ever went over the LAN.
    for (const auto& g : observer.Heard()) {
        const bool known = g.bytes == kRequest || std::any_of(answers.begin(), answers.end(), [&](const auto& e) {
                               return e.second == g.bytes;
                           });
        EXPECT_TRUE(known) << g.from << ":" << g.port << " sent " << g.bytes.size() << " unexpected bytes";
    }

    // A print job on each client reaches the server of its recipient's domain.
    OnHost(kClientC, [&] { SendJob(c.port(), Job(kToA)); });
    ASSERT_TRUE(WaitForFiles(a.out(), 1, 15000));
    ASSERT_TRUE(WaitForFiles(c.out(), 1, 15000));
    OnHost(kClientD, [&] { SendJob(d.port(), Job(kToB)); });
    ASSERT_TRUE(WaitForFiles(b.out(), 1, 15000));
    ASSERT_TRUE(WaitForFiles(d.out(), 1, 15000));
    EXPECT_EQ(Contents(a.out()), Contents(c.out()));
    EXPECT_EQ(Contents(b.out()), Contents(d.out()));
    EXPECT_TRUE(StartsWith(FilesIn(a.out())[0], kToA + "_"));
    EXPECT_TRUE(StartsWith(FilesIn(b.out())[0], kToB + "_"));
    EXPECT_TRUE(c.WaitForLog("Transfer to Quorvel for sending :OK"));
    EXPECT_TRUE(d.WaitForLog("Transfer to Quorvel for sending :OK"));
    EXPECT_TRUE(a.WaitForLog("Accepted Message for " + kToA));
    EXPECT_TRUE(b.WaitForLog("Accepted Message for " + kToB));
}

TEST_F(PeersOnALan, AStoppedServerLeadsToTheAddressingQuestionOrTheSorryMessage) {
    Program& a = Start(kServerA, {{"Save Mode", "2"}, {"Served Addresses", kToA}});
    Program& b = Start(kServerB, {{"Save Mode", "2"}, {"Served Addresses", kToB}});
    Program& c = Start(kClientC, {{"Save Mode", "0"}});
    ASSERT_FALSE(HasFailure());
    const std::set<std::string> both = {"harbourside.example.org (" + Lan::Ip(kServerA) + ")",
                                        "example.net (" + Lan::Ip(kServerB) + ")"};
    ASSERT_TRUE(WaitForDomains(c, both));
    ASSERT_EQ(b.Stop(), 0);

    // C still lists B: the transfer fails, C says so and keeps its own copy.
    OnHost(kClientC, [&] { SendJob(c.port(), Job(kToB)); });
    EXPECT_TRUE(c.WaitForLog("Transfer to Quorvel for sending :ERROR: "));
    EXPECT_TRUE(c.WaitForLog("Sorry, the message could not be transferred to Quorvel for transmission."));
    EXPECT_TRUE(c.WaitForLog("Saved message for " + kToB));
    EXPECT_EQ(c.CountLog("Addressing Problem"), 0u);

    // D comes up after B stopped: it finds only A, and asks what to do.
    Program& d = Start(kClientD, {{"Save Mode", "0"}, {"Headless Answer Addressing Problem", "No"}});
    ASSERT_TRUE(WaitForDomains(d, {"harbourside.example.org (" + Lan::Ip(kServerA) + ")"}));
    OnHost(kClientD, [&] { SendJob(d.port(), Job(kToB)); });
    EXPECT_TRUE(d.WaitForLog("Box \"Addressing Problem\": I was unable to find a server able to accept messages for "
                             "example.net"));
    EXPECT_TRUE(d.WaitForLog("-> No (setting)"));
    EXPECT_EQ(d.Stop(), 0);  // lets the job end
    EXPECT_TRUE(FilesIn(d.out()).empty());
    EXPECT_EQ(d.CountLog("Transfer to Quorvel for sending"), 0u);
    EXPECT_TRUE(FilesIn(a.out()).empty());
    EXPECT_TRUE(FilesIn(b.out()).empty());
}

}  // namespace
}  // namespace qv::e2e
