// The real program, started headless in a private network namespace, fed
// over loopback the way a print queue or another copy feeds it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "../unit/pdf_samples.h"
#include "support/Program.h"

namespace qv::e2e {
namespace {

// Each unusable job writes this line once, so the tests count it to tell how many jobs were taken
// and judged.
constexpr const char* kUnusableLog = "Printed document could not be handled by QVP.";
// Matched as a substring of the log, so its text and spacing must stay exactly as the program
// writes them.
constexpr const char* kUnusableBox = "Box \"Quorvel Virtual Printer Error.\": Printed document was not a  Health message";

TEST(IntakeE2E, RunsInAPrivateNetworkNamespace) { ASSERT_TRUE(InPrivateNetworkNamespace()); }

TEST(IntakeE2E, StartsListensAndEndsOnSigterm) {
    Program p;
    ASSERT_TRUE(p.Start());
    auto t0 = std::chrono::steady_clock::now();
    // Stop returns the exit code; 0, together with the elapsed time staying under the five-second
    // wait, shows the program ended on the signal by itself.
    EXPECT_EQ(p.Stop(5000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(p.CountLog("Quorvel Virtual Printer ended"), 1u);
}

TEST(IntakeE2E, SecondCopyEndsSilently) {
    Program p;
    ASSERT_TRUE(p.Start());
    // The second copy gets the first copy's environment, so it sees the same settings and port;
    // timeout bounds a copy that would not end.
    std::string cmd = "timeout 10 env";
    for (auto& [k, v] : p.Env()) cmd += " " + k + "='" + v + "'";
    cmd += std::string(" ") + QVPTR_BINARY + " --headless > " + p.root() + "/second.out 2>&1";
    int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0);
    // Silent means nothing at all on stdout or stderr, and the first copy must keep running.
    EXPECT_EQ(ReadFile(p.root() + "/second.out"), "");
    EXPECT_TRUE(p.Running());
}

TEST(IntakeE2E, UnusableDocumentIsReportedAndNothingIsLeft) {
    Program p;
    ASSERT_TRUE(p.Start());
    SendJob(p.port(), "Just a letter_with underscores\r\nand no header\r\n");
    ASSERT_TRUE(p.WaitForLog(kUnusableBox));
    EXPECT_EQ(p.CountLog(kUnusableLog), 1u);
    // One "New job.." shows the whole connection was taken as a single job.
    EXPECT_EQ(p.CountLog("New job.."), 1u);
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
    // An empty connection shows nothing and leaves nothing.
    SendJob(p.port(), "");
    SendJob(p.port(), "x");
    ASSERT_TRUE(p.WaitForLog(kUnusableBox, 10000, 0));
    // Gives any job from the empty connection time to be logged; a count of 2 means one from the
    // first job and one from "x", none from the empty one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(p.CountLog(kUnusableLog), 2u);
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp(), 0));
    EXPECT_TRUE(FilesIn(p.out()).empty());
}

// PDF jobs are read by the reader program: a print-out over the page limit
// is refused with the reason, and a referral printed as PDF still becomes a
// message.
TEST(IntakeE2E, PdfJobsOverThePageLimitAreReportedAndOthersRead) {
    Program p;
    ASSERT_TRUE(p.Start());
    // A 1000-page PDF against the 500-page limit named in the expected log line.
    SendJob(p.port(), test::ManyPagesPdf(1000));
    ASSERT_TRUE(p.WaitForLog("The printed PDF document could not be read: the PDF document has 1000 pages, more "
                             "than the 500 read (PDF Page Limit)",
                             20000));
    EXPECT_TRUE(p.WaitForLog(kUnusableBox));
    SendJob(p.port(), ReadFile(std::string(QV_TEST_DATA) + "/jobs/referral.pdf"));
    // The referral printed as PDF still yields one saved message.
    EXPECT_TRUE(WaitForFiles(p.out(), 1, 20000));
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
    EXPECT_TRUE(p.Running());
}

TEST(IntakeE2E, ServerQueryIsAnswered) {
    Program p;
    ASSERT_TRUE(p.Start());
    // The query is answered on the job port itself, not taken as a job.
    EXPECT_EQ(SendJob(p.port(), "SVRINFO\r\n"), "Not in QVP Server mode.\r\n");
    EXPECT_TRUE(p.WaitForLog("Return Domain list"));
    // With a leading byte the text is no query: no answer comes, and it is handled as an unusable
    // job.
    EXPECT_EQ(SendJob(p.port(), "xSVRINFO\r\n", 500), "");
    EXPECT_TRUE(p.WaitForLog(kUnusableLog));
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
}

TEST(IntakeE2E, ForwardedFramesAreSavedByteForByteInServerMode) {
    // Save Mode 2 is server mode: frames of the form \x02name:ext\x03body are saved under
    // name.ext, and a BIN: marker carries binary bodies.
    Program p(std::map<std::string, std::string>{{"Save Mode", "2"}});
    ASSERT_TRUE(p.Start());
    const std::string text = "MsgRecipient=jo_smith@example.org\r\n001 some_text\r\n999 end\r\n";
    SendJob(p.port(), "\x02jo_smith@example.org_ABCD1020:.pit\x03" + text);
    std::string binary;
    for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 31) % 256);
    SendJob(p.port(), "\x02jo_smith@example.org_ABCD1020:BIN:.rtf\x03" + binary);
    // Only the last part of the ../ path is kept, so the frame lands as escape.pit inside the
    // output folder.
    SendJob(p.port(), "\x02../../../escape:.pit\x03" + text);
    for (const char* f : {"jo_smith@example.org_ABCD1020.pit", "jo_smith@example.org_ABCD1020.rtf", "escape.pit"})
        ASSERT_TRUE(WaitForPath(p.out() + f)) << f;
    EXPECT_EQ(ReadFile(p.out() + "jo_smith@example.org_ABCD1020.pit"), text);
    // Compared with == so a failure reports only the size, not the 70000 bytes.
    EXPECT_TRUE(ReadFile(p.out() + "jo_smith@example.org_ABCD1020.rtf") == binary) << "saved bytes differ from the " << binary.size() << " sent";
    EXPECT_EQ(ReadFile(p.out() + "escape.pit"), text);
    EXPECT_TRUE(p.WaitForLog("Accepted Message for jo"));
    EXPECT_EQ(p.CountLog(kUnusableLog), 0u);
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
}

TEST(IntakeE2E, StalledClientDoesNotHoldUpOthers) {
    Program p;
    ASSERT_TRUE(p.Start());
    // The socket is left open with half a job, so this job never completes until it is closed.
    int stalled = OpenJob(p.port(), "half a job that never ends");
    ASSERT_GE(stalled, 0);
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) clients.emplace_back([&] { SendJob(p.port(), "short unusable job\r\n", 100); });
    for (auto& c : clients) c.join();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Polls for up to 15 s until all 16 short jobs have been judged despite the stalled one.
    while (p.CountLog(kUnusableLog) < 16 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p.CountLog(kUnusableLog), 16u);
    EXPECT_TRUE(WaitForFiles(p.tmp(), 0));  // a small job is held in memory while it arrives
    // Closing the stalled socket ends its job, which becomes the 17th unusable one.
    close(stalled);
    EXPECT_TRUE(p.WaitForLog(kUnusableLog, 5000, 0));
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (p.CountLog(kUnusableLog) < 17 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(p.CountLog(kUnusableLog), 17u);
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
    // A stalled client does not keep the program from ending either.
    int again = OpenJob(p.port(), "stalls");
    // Stop must still give exit code 0 within five seconds while a connection is held open.
    EXPECT_EQ(p.Stop(5000), 0);
    close(again);
}

TEST(IntakeE2E, HugeJobsAndResetConnections) {
    Program p;
    ASSERT_TRUE(p.Start());
    std::string huge;
    // 32 << 20 is 33554432 bytes, the minimum size built by the loop below.
    huge.reserve(32u << 20);
    while (huge.size() < (32u << 20)) huge += "A line of a very long print job, padded out to make it big.\r\n";
    SendJob(p.port(), huge, 100);
    // A connection reset in the middle of a job.
    int fd = OpenJob(p.port(), "partial job\r\n");
    // Linger on with a zero timeout makes close send a reset instead of a normal end.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
    // The reset job was cut short: kept aside, never handled as a whole job.
    EXPECT_TRUE(p.WaitForLog("was cut short (the connection failed: Connection reset by peer)", 60000));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (p.CountLog(kUnusableLog) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Only the huge job is judged; the reset one is kept aside, so the count stays at 1.
    EXPECT_EQ(p.CountLog(kUnusableLog), 1u);
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
    EXPECT_TRUE(p.Running());
}

TEST(IntakeE2E, UnwritableTemporaryFolderIsLogged) {
    Program p;
    ASSERT_TRUE(p.Start());
    // With the temporary folder gone, neither a journal nor a spool file can be created for the
    // next job.
    std::string cmd = "rm -rf " + p.tmp();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // A job that must be journalled: neither the journal nor a spool file can be made.
    SendJob(p.port(), "Quorvel Electronic Health Message V1.5\r\njob\r\n");
    EXPECT_TRUE(p.WaitForLog("Unable to create spool file"));
    // The failure is logged, and the program keeps running.
    EXPECT_TRUE(p.Running());
}

}  // namespace
}  // namespace qv::e2e
