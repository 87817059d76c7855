// A job is delivered whole or not at all, and nothing the program accepted is
// lost: jobs cut short by a reset or a full spool folder are kept aside and
// never delivered, a crash in the middle of a burst loses no job whose sender
// saw it finish and delivers none twice, and a first run in client mode with
// no server anywhere still saves the referral.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/Program.h"
#include "support/TextHelpers.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;

std::string Referral() { return ReadFile(std::string(QV_TEST_DATA) + "/jobs/referral.txt"); }

std::map<std::string, std::string> Settings(std::map<std::string, std::string> more = {}) {
    more["Short Date Order"] = "DMY";
    more["Retry Interval"] = "1";
    return more;
}

int ConnectTo(int port) { return ConnectFrom("127.0.0.1", "127.0.0.1", port); }

// Prints a job as a print queue does: printed only when the program ended the connection normally.
bool Print(int port, const std::string& job) { return PrintFrom("127.0.0.1", "127.0.0.1", port, job); }

// Polls until the check holds or the time is up; the last outcome.
template <class F>
bool Eventually(F check, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!check() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return check();
}

std::vector<std::string> Matching(const std::string& dir, const std::vector<std::string>& suffixes) {
    std::vector<std::string> found;
    if (!fs::exists(dir)) return found;
    for (const auto& f : FilesIn(dir))
        for (const auto& s : suffixes)
            if (EndsWith(f, s)) found.push_back(f);
    return found;
}

TEST(OutboxE2E, ConnectionResetHalfWayIsNeverDelivered) {
    Program p(Settings());
    ASSERT_TRUE(p.Start());
    const std::string job = Referral();
    const int fd = ConnectTo(p.port());
    ASSERT_GE(fd, 0);
    const size_t half = job.size() / 2;
    ASSERT_EQ(send(fd, job.data(), half, MSG_NOSIGNAL), static_cast<ssize_t>(half));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it reach the spool
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close(fd);

    ASSERT_TRUE(p.WaitForLog("was cut short (the connection failed: Connection reset by peer)"));
    EXPECT_TRUE(p.WaitForLog("nothing of it was delivered; what arrived is kept in " + p.home() + "Undelivered/"));
    const auto kept = Matching(p.home() + "Undelivered/", {".prn.partial"});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(ReadFile(p.home() + "Undelivered/" + kept[0]), job.substr(0, half));
    // A whole job afterwards is delivered as usual: the reset cost nothing else.
    ASSERT_TRUE(Print(p.port(), job));
    ASSERT_TRUE(p.WaitForLog("Saved message for"));
    EXPECT_EQ(p.CountLog("Saved message for"), 1u);
    EXPECT_EQ(Matching(p.out(), {".pit"}).size(), 1u);
    EXPECT_TRUE(Eventually([&] { return Matching(p.tmp(), {".prn", ".job"}).empty(); }));
}

TEST(OutboxE2E, FullSpoolFolderCutsTheJobShort) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    Program p(Settings());
    ASSERT_EQ(mount("tmpfs", p.tmp().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{p.tmp()};
    ASSERT_TRUE(p.Start());
    std::string job = Referral();
    while (job.size() < 300 * 1024) job += "More findings recorded on this line of the long report.\r\n";
    EXPECT_FALSE(Print(p.port(), job));  // the sender is told: the connection is reset
    ASSERT_TRUE(p.WaitForLog("No space left on device): nothing of it was delivered; what arrived is kept in"));
    EXPECT_EQ(p.CountLog("Saved message for"), 0u);
    EXPECT_TRUE(Matching(p.out(), {".pit"}).empty());
    EXPECT_EQ(Matching(p.home() + "Undelivered/", {".prn.partial"}).size(), 1u);
    EXPECT_TRUE(Matching(p.tmp(), {".prn", ".job"}).empty());
    if (HasFailure())
        for (const auto& line : p.Output()) std::cerr << line << "\n";
}

TEST(OutboxE2E, CrashMidBurstLosesNoPrintedJobAndDeliversNoneTwice) {
    constexpr int kJobs = 400, kClients = 8;
    Program p(Settings());
    ASSERT_TRUE(p.Start());
    const std::string base = Referral();
    auto jobFor = [&](int n) { return With(base, "Patient Name    :", "Crash" + std::to_string(n) + ", Jane"); };

    std::atomic<int> next{0}, printedCount{0};
    std::mutex mutex;
    std::set<int> printed;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            for (int n; (n = next.fetch_add(1)) < kJobs;) {
                if (!Print(p.port(), jobFor(n))) continue;
                std::lock_guard<std::mutex> lock(mutex);
                printed.insert(n);
                ++printedCount;
            }
        });
    while (printedCount < kJobs / 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.Kill();
    for (auto& t : clients) t.join();
    ASSERT_LT(static_cast<int>(printed.size()), kJobs);  // the crash did come mid-burst

    // The same folders again: what the crash left is taken up.
    ASSERT_TRUE(p.Start());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline &&
           !(Matching(p.tmp(), {".prn", ".job", ".again"}).empty() && Matching(p.out(), {".___"}).empty()))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(Matching(p.tmp(), {".prn", ".job", ".again"}).empty());
    EXPECT_TRUE(Matching(p.out(), {".___"}).empty());
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));

    // Every output file is one whole job; every printed job is there exactly once.
    std::map<int, int> delivered;
    for (const auto& f : Matching(p.out(), {".pit"})) {
        const std::string text = ReadFile(p.out() + f);
        EXPECT_TRUE(Contains(text, "\r\n999 END OF LISTING")) << f;
        const size_t at = text.find("Crash");
        ASSERT_NE(at, std::string::npos) << f;
        ++delivered[std::stoi(text.substr(at + 5))];
    }
    for (const auto& [n, count] : delivered) EXPECT_EQ(count, 1) << "job " << n << " delivered " << count << " times";
    for (int n : printed) EXPECT_EQ(delivered.count(n), 1u) << "printed job " << n << " was lost";
    // What was not delivered was not printed either, and it is kept, not dropped silently.
    for (const auto& f : Matching(p.home() + "Undelivered/", {".partial"})) {
        const std::string text = ReadFile(p.home() + "Undelivered/" + f);
        const size_t at = text.find("Crash");
        if (at == std::string::npos) continue;
        EXPECT_EQ(printed.count(std::stoi(text.substr(at + 5))), 0u) << f;
    }
}

TEST(OutboxE2E, FirstRunInClientModeWithNoServerSavesIntoANewOutputFolder) {
    // No server copy anywhere, no output folder yet: "Addressing Problem" is
    // answered Yes (the default), and the folder question with the Save Path.
    Program p(Settings({{"Save Mode", "0"}}));
    fs::remove_all(p.out());
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(Print(p.port(), Referral()));
    ASSERT_TRUE(p.WaitForLog("Saved message for", 20000));
    EXPECT_TRUE(p.WaitForLog("Created the output folder " + p.out()));
    EXPECT_EQ(Matching(p.out(), {".pit"}).size(), 1u);
}

}  // namespace
}  // namespace qv::e2e
