// Bounded resources at the job port: a job over the size limit is refused, a
// sender that may not print is refused at its first bytes, a silent
// connection is cut short after the idle time-out, and a sender holding
// hundreds of idle connections does not keep another sender's referral out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/Program.h"
#include "support/TextHelpers.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;

std::string Referral() { return ReadFile(std::string(QV_TEST_DATA) + "/jobs/referral.txt"); }

bool NoSpoolFiles(const std::string& dir) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool none = true;
        for (const auto& f : FilesIn(dir))
            if (EndsWith(f, ".prn") || EndsWith(f, ".job")) none = false;
        if (none || std::chrono::steady_clock::now() > deadline) return none;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

TEST(LimitsE2E, JobOverTheSizeLimitIsRefusedAndItsSpoolRemoved) {
    Program p({{"Job Size Limit", "1"}, {"Short Date Order", "DMY"}});
    ASSERT_TRUE(p.Start());
    std::string job = Referral();
    while (job.size() < (3u << 20)) job += "More findings recorded on this line of the long report.\r\n";
    EXPECT_FALSE(PrintFrom("127.0.0.1", "127.0.0.1", p.port(), job));
    ASSERT_TRUE(p.WaitForLog("is larger than the Job Size Limit (1 MiB) and was refused."));
    EXPECT_TRUE(NoSpoolFiles(p.tmp()));
    EXPECT_FALSE(fs::exists(p.home() + "Undelivered"));  // refused, not kept
    EXPECT_EQ(p.CountLog("Saved message for"), 0u);
    // A job under the limit still goes.
    EXPECT_TRUE(PrintFrom("127.0.0.1", "127.0.0.1", p.port(), Referral()));
    EXPECT_TRUE(p.WaitForLog("Saved message for"));
}

TEST(LimitsE2E, SilentConnectionIsCutShortAfterTheIdleTimeOut) {
    Program p(std::map<std::string, std::string>{{"Job Idle Timeout", "1"}});
    ASSERT_TRUE(p.Start());
    const std::string job = Referral();
    const int fd = ConnectFrom("127.0.0.1", "127.0.0.1", p.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, job.data(), job.size() / 2, MSG_NOSIGNAL), static_cast<ssize_t>(job.size() / 2));
    ASSERT_TRUE(p.WaitForLog("was cut short (nothing arrived for 1 s)"));
    EXPECT_TRUE(p.WaitForLog("what arrived is kept in " + p.home() + "Undelivered/"));
    close(fd);
    EXPECT_TRUE(NoSpoolFiles(p.tmp()));
    EXPECT_EQ(p.CountLog("Saved message for"), 0u);
}

// A second address on this namespace, so a connection can come from a host
// that is not this computer.
class OtherHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "adding an address to the test's network namespace needs root";
        ASSERT_TRUE(InPrivateNetworkNamespace());
        // On the loopback interface, yet not a loopback address: to the program it is another host.
        ASSERT_EQ(std::system("ip addr add 10.77.0.1/32 dev lo"), 0);
    }
    void TearDown() override { [[maybe_unused]] int ignored = std::system("ip addr del 10.77.0.1/32 dev lo 2>/dev/null"); }
};

TEST_F(OtherHost, PrintJobFromAHostThatMayNotPrintIsRefusedAtItsFirstBytes) {
    // A server copy: Accept Remote Jobs is off, and 10.77.0.1, a private address, may forward messages.
    Program p(std::map<std::string, std::string>{{"Save Mode", "2"}});
    ASSERT_TRUE(p.Start());
    std::string big;
    while (big.size() < (64u << 20)) big += "A line of a very long print job, padded out to make it big.\r\n";
    const long before = ResidentKb(p.pid());
    EXPECT_FALSE(PrintFrom("10.77.0.1", "10.77.0.1", p.port(), big));
    ASSERT_TRUE(p.WaitForLog("Refused print job from 10.77.0.1: jobs are accepted from this computer only."));
    EXPECT_TRUE(NoSpoolFiles(p.tmp()));
    // The program never held the job: it grew by far less than the 64 MiB it was sent.
    EXPECT_LT(ResidentKb(p.pid()) - before, 16 * 1024);
    // A forwarded message from the same host is still taken.
    EXPECT_TRUE(PrintFrom("10.77.0.1", "10.77.0.1", p.port(), "\x02name:.pit\x03text"));
    EXPECT_TRUE(WaitForPath(p.out() + "name.pit"));
    EXPECT_EQ(ReadFile(p.out() + "name.pit"), "text");
}

TEST(LimitsE2E, SevenHundredIdleConnectionsFromOneSenderDoNotKeepAnotherOut) {
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    if (nofile.rlim_cur < 900) GTEST_SKIP() << "the test itself needs 900 descriptors";
    Program p(std::map<std::string, std::string>{{"Short Date Order", "DMY"}});
    ASSERT_TRUE(p.Start());
    std::vector<int> idle;
    for (int i = 0; i < 700; ++i) {
        const int fd = ConnectFrom("127.0.0.1", "127.0.0.1", p.port());
        if (fd >= 0) idle.push_back(fd);
    }
    ASSERT_TRUE(p.WaitForLog("Connection from 127.0.0.1 refused: it has 128 connections open"));
    // Another sender (another loopback address) prints a referral meanwhile.
    EXPECT_TRUE(PrintFrom("127.0.0.2", "127.0.0.1", p.port(), Referral()));
    EXPECT_TRUE(p.WaitForLog("Saved message for", 20000));
    EXPECT_LT(OpenDescriptors(p.pid()), 2u * 128 + 64);  // a socket and a spool file per connection served
    for (int fd : idle) close(fd);
    EXPECT_TRUE(p.Running());
}

}  // namespace
}  // namespace qv::e2e
