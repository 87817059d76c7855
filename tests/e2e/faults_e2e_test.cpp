// Faults around delivery: an output folder that is missing, read-only or
// full, and a server copy that resets the connection in the middle of a
// message. Each is reported as written, nothing is reported as saved that was
// not, and no partial file is left under a final name.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/doubles/LoopbackPorts.h"
#include "support/Program.h"
#include "support/TextHelpers.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;

const char* kUnableLog = "Unable to write electronic message to destination \\n";
const char* kUnableBox = "Box \"Quorvel Virtual Printer\": Unable to write electronic message to destination \\n";

std::string Referral(size_t extraTextBytes = 0) {
    std::string job = ReadFile(std::string(QV_TEST_DATA) + "/jobs/referral.txt");
    std::string extra;
    while (extra.size() < extraTextBytes) extra += "More findings recorded on this line of the long report.\r\n";
    return job + extra;
}

std::map<std::string, std::string> Settings(std::map<std::string, std::string> more = {}) {
    more["Short Date Order"] = "DMY";
    more["Retry Interval"] = "1";
    return more;
}

TEST(FaultsE2E, OutputFolderRemovedWhileRunningIsMadeAgain) {
    Program p(Settings());
    ASSERT_TRUE(p.Start());
    fs::remove_all(p.out());
    SendJob(p.port(), Referral());
    ASSERT_TRUE(p.WaitForLog("Saved message for"));
    EXPECT_TRUE(p.WaitForLog("Created the output folder " + p.out()));
    EXPECT_EQ(p.CountLog(kUnableLog), 0u);
    EXPECT_TRUE(WaitForFiles(p.out(), 1));
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
}

TEST(FaultsE2E, OutputFolderThatCannotBeMadeKeepsTheMessageUntilItCan) {
    Program p(Settings());
    ASSERT_TRUE(p.Start());
    // The output folder's place is taken by a file: the folder cannot be made.
    fs::remove_all(p.out());
    { std::ofstream(p.out().substr(0, p.out().size() - 1)) << "in the way"; }
    SendJob(p.port(), Referral());
    ASSERT_TRUE(p.WaitForLog(kUnableBox));
    ASSERT_TRUE(p.WaitForLog("waits in " + p.home() + "Undelivered/"));
    EXPECT_EQ(p.CountLog("Saved message for"), 0u);
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
    fs::remove(p.out().substr(0, p.out().size() - 1));
    ASSERT_TRUE(p.WaitForLog("was delivered: saved to " + p.out(), 15000));
    EXPECT_TRUE(WaitForFiles(p.out(), 1));
    EXPECT_TRUE(FilesIn(p.home() + "Undelivered/").empty());
}

// A small file system mounted over a folder for one test, unmounted when the
// guard goes (declare it after the Program, so it goes first).
class ScopedMount {
public:
    ScopedMount(const std::string& dir, const char* options) : dir_(dir) {
        ok_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
        if (!ok_) error_ = std::strerror(errno);
    }
    ~ScopedMount() {
        if (ok_) umount2(dir_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }

private:
    std::string dir_;
    bool ok_ = false;
    std::string error_;
};

class MountedOutput : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    }
};

TEST_F(MountedOutput, ReadOnlyOutputFolder) {
    Program p(Settings());
    ScopedMount m(p.out(), "size=1m");
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_EQ(mount(nullptr, p.out().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    ASSERT_TRUE(p.Start());
    SendJob(p.port(), Referral());
    ASSERT_TRUE(p.WaitForLog(kUnableBox));
    EXPECT_EQ(p.CountLog("Saved message for"), 0u);
    EXPECT_TRUE(FilesIn(p.out()).empty());
    // Writable again: the waiting message goes on the next try.
    ASSERT_TRUE(p.WaitForLog("waits in " + p.home() + "Undelivered/"));
    ASSERT_EQ(mount(nullptr, p.out().c_str(), nullptr, MS_REMOUNT, "size=1m"), 0) << std::strerror(errno);
    ASSERT_TRUE(p.WaitForLog("was delivered: saved to " + p.out(), 15000));
    EXPECT_TRUE(WaitForFiles(p.out(), 1));
}

TEST_F(MountedOutput, FullOutputFolderKeepsWhatWasDelivered) {
    Program p(Settings());
    ScopedMount m(p.out(), "size=256k");
    ASSERT_TRUE(m.ok()) << m.error();
    ASSERT_TRUE(p.Start());
    SendJob(p.port(), Referral());
    ASSERT_TRUE(p.WaitForLog("Saved message for"));
    const auto before = FilesIn(p.out());
    ASSERT_EQ(before.size(), 1u);
    const std::string first = ReadFile(p.out() + before[0]);
    // A message bigger than the space left.
    SendJob(p.port(), Referral(600 * 1024));
    ASSERT_TRUE(p.WaitForLog(kUnableBox, 20000));
    EXPECT_TRUE(p.WaitForLog("No space left on device"));
    EXPECT_EQ(p.CountLog("Saved message for"), 1u);
    EXPECT_EQ(FilesIn(p.out()), before);  // no partial or temporary file
    EXPECT_EQ(ReadFile(p.out() + before[0]), first);
    // Room again: the waiting message goes on the next try.
    ASSERT_EQ(mount(nullptr, p.out().c_str(), nullptr, MS_REMOUNT, "size=4m"), 0) << std::strerror(errno);
    ASSERT_TRUE(p.WaitForLog("was delivered: saved to " + p.out(), 15000));
    EXPECT_TRUE(WaitForFiles(p.out(), 2));
}

// A server copy that answers the domain query, then resets every message
// connection after reading a little of it.
class ResettingServer {
public:
    explicit ResettingServer(const std::string& domainAddress) {
        fd_ = BindAnyLoopbackPort(&port_);
        listen(fd_, 16);
        thread_ = std::thread([this, domainAddress] {
            while (!stop_) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) break;
                char buf[65536];
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n >= 7 && std::string(buf, 7) == "SVRINFO") {
                    std::string reply = "DOMAINS:" + std::to_string(port_) + "\x01" + domainAddress + "\r\n";
                    send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                    close(c);
                    continue;
                }
                if (taking_) {
                    std::string frame(buf, n > 0 ? static_cast<size_t>(n) : 0);
                    while ((n = recv(c, buf, sizeof buf, 0)) > 0) frame.append(buf, static_cast<size_t>(n));
                    close(c);
                    std::lock_guard<std::mutex> lock(mutex_);
                    frames_.push_back(frame);
                    continue;
                }
                ++resets_;
                linger l{1, 0};
                setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                close(c);
            }
        });
    }
    ~ResettingServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    int port() const { return port_; }
    int resets() const { return resets_; }
    // From now on messages are read whole, as a working server copy would.
    void TakeMessages() { taking_ = true; }
    std::vector<std::string> Frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }

private:
    std::atomic<bool> taking_{false};
    std::mutex mutex_;
    std::vector<std::string> frames_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> resets_{0};
    std::thread thread_;
};

TEST(FaultsE2E, ServerResettingMidMessageKeepsTheLocalCopy) {
    ResettingServer server("john.smith@harbourside.example.org");
    Program p(Settings({{"Save Mode", "0"}, {"QuorvelServer", "127.0.0.1:" + std::to_string(server.port())}}));
    ASSERT_TRUE(p.Start());
    // Larger than the socket buffers, so the reset reaches the sender while it still writes.
    SendJob(p.port(), Referral(24 << 20), 100);
    ASSERT_TRUE(p.WaitForLog("Sorry, the message could not be transferred to Quorvel for transmission.", 60000));
    EXPECT_TRUE(p.WaitForLog("Transfer to Quorvel for sending :ERROR: "));
    EXPECT_EQ(p.CountLog("Transfer to Quorvel for sending :OK"), 0u);
    // The copy in the Save Path is whole.
    ASSERT_TRUE(p.WaitForLog("Saved message for", 20000));
    std::string pit;
    for (const auto& f : FilesIn(p.out()))
        if (EndsWith(f, ".pit")) pit = f;
    ASSERT_FALSE(pit.empty());
    std::string text = ReadFile(p.out() + pit);
    EXPECT_TRUE(StartsWith(text, "001 Hillside Clinic"));
    EXPECT_TRUE(Contains(text, "\r\n999 END OF LISTING"));
    EXPECT_GE(server.resets(), 1);
}

TEST(FaultsE2E, MessageForAServerThatFailedGoesOnceTheServerTakesItAgain) {
    ResettingServer server("john.smith@harbourside.example.org");
    Program p(Settings({{"Save Mode", "0"}, {"QuorvelServer", "127.0.0.1:" + std::to_string(server.port())}}));
    ASSERT_TRUE(p.Start());
    // Larger than the socket buffers: the server's reset reaches the sender while it writes
    // (with no answer in the protocol, a small message counts as sent once written).
    SendJob(p.port(), Referral(24 << 20), 100);
    ASSERT_TRUE(p.WaitForLog("waits in " + p.home() + "Undelivered/", 60000));
    EXPECT_TRUE(p.WaitForLog("Saved message for"));  // the local copy, as before
    server.TakeMessages();
    ASSERT_TRUE(p.WaitForLog("was delivered: sent to 127.0.0.1:" + std::to_string(server.port()), 60000));
    const auto frames = server.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(StartsWith(frames[0], "\x02john.smith@harbourside.example.org_")) << frames[0].substr(0, 60);
    EXPECT_TRUE(Contains(frames[0], ":.pit\x03" "001 Hillside Clinic"));
    EXPECT_TRUE(Contains(frames[0], "\r\n999 END OF LISTING"));
    EXPECT_TRUE(FilesIn(p.home() + "Undelivered/").empty());
}

}  // namespace
}  // namespace qv::e2e
