// A real print spooler feeding the program: a private cupsd with a raw queue
// whose device is the program's job port.
#include <gtest/gtest.h>

#include <fstream>

#include "support/CupsSandbox.h"
#include "support/Program.h"

namespace qv::e2e {
namespace {

TEST(CupsE2E, PrintedFileReachesTheListenerByteForByte) {
    CupsSandbox cups;
    std::string why = cups.Start();
    if (!why.empty()) GTEST_SKIP() << "cupsd cannot run here: " << why;

    // Server mode saves a forwarded binary frame exactly as received, so the
    // saved file shows whether the spooler passed every byte through.
    Program p(std::map<std::string, std::string>{{"Save Mode", "2"}});
    ASSERT_TRUE(p.Start());
    std::string out;
    ASSERT_EQ(cups.Run("lpadmin -p QuorvelTest -E -v socket://127.0.0.1:" + std::to_string(p.port()) + " -m raw", &out), 0)
        << out;
    std::string payload;
    for (int i = 0; i < 20000; ++i) payload += static_cast<char>((i * 13 + 7) % 256);
    payload += "\r\nlast line_with_underscores\r\n";
    const std::string file = p.root() + "/job.bin";
    std::ofstream(file, std::ios::binary) << "\x02printed@example.org_CUPS1020:BIN:.bin\x03" << payload;
    ASSERT_EQ(cups.Run("lp -d QuorvelTest -o raw '" + file + "'", &out), 0) << out;
    ASSERT_TRUE(WaitForPath(p.out() + "printed@example.org_CUPS1020.bin", 30000)) << "nothing arrived; cupsd log in " << cups.Dir();
    EXPECT_TRUE(ReadFile(p.out() + "printed@example.org_CUPS1020.bin") == payload) << "saved bytes differ from the " << payload.size() << " sent";

    // A plain text job arrives as a print job and is reported as unusable.
    std::ofstream(p.root() + "/letter.txt") << "Dear colleague,\nthis is no health message.\n";
    ASSERT_EQ(cups.Run("lp -d QuorvelTest '" + p.root() + "/letter.txt'", &out), 0) << out;
    EXPECT_TRUE(p.WaitForLog("Printed document could not be handled by QVP.", 30000));
}

}  // namespace
}  // namespace qv::e2e
