// A private print spooler with no queue for the program's port: the program
// adds its raw queue at start, and whatever is printed to it, as text or as
// the PDF a Linux application prints, becomes a PIT file in the Save Path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "support/CupsSandbox.h"
#include "support/Program.h"
#include "support/TextHelpers.h"

namespace qv::e2e {
namespace {

constexpr const char* kTextToPdf = "/usr/lib/cups/filter/texttopdf";

std::string OnlyFileEndingIn(const std::string& dir, const std::string& suffix, const std::vector<std::string>& except) {
    std::string found;
    for (const auto& f : FilesIn(dir)) {
        if (!EndsWith(f, suffix) || std::find(except.begin(), except.end(), f) != except.end()) continue;
        EXPECT_TRUE(found.empty()) << "more than one new " << suffix;
        found = f;
    }
    return found;
}

// The lines of a PIT report that come from the printed job: everything but
// the report's run line and the times it was made and reported.
std::vector<std::string> JobLines(const std::string& pit) {
    std::vector<std::string> lines;
    for (const auto& l : SplitLines(pit))
        if (!StartsWith(l, "003 ") && !StartsWith(l, "206 ") && !StartsWith(l, "999 ")) lines.push_back(l);
    return lines;
}

TEST(PrinterE2E, ProgramAddsItsQueueAndPrintedTextAndPdfBecomePitFiles) {
    CupsSandbox cups;
    const std::string why = cups.Start();
    if (!why.empty()) GTEST_SKIP() << "cupsd cannot run here: " << why;
    std::string out;
    cups.Run("lpstat -v", &out);  // fails while there is no queue at all
    ASSERT_FALSE(Contains(out, "socket://")) << "the scheduler starts without queues: " << out;

    // With the IPP printer off the program falls back to the raw queue on the job port.
    Program p(std::map<std::string, std::string>{
        {"PortName", "QuorvelE2E"}, {"Short Date Order", "DMY"}, {"IPP Port", "0"}});
    // The queue is added before the listener starts.
    ASSERT_TRUE(p.Start(60000));
    EXPECT_TRUE(p.WaitForLog("Printer Created successfully"));
    ASSERT_EQ(cups.Run("lpstat -v QuorvelE2E", &out), 0) << out;
    EXPECT_TRUE(Contains(out, "socket://127.0.0.1:" + std::to_string(p.port()))) << out;

    const std::string referral = std::string(QV_TEST_DATA) + "/jobs/referral.txt";
    ASSERT_EQ(cups.Run("lp -d QuorvelE2E '" + referral + "'", &out), 0) << out;
    ASSERT_TRUE(WaitForFiles(p.out(), 1, 60000)) << "nothing arrived; scheduler folder " << cups.Dir();
    const std::string fromText = OnlyFileEndingIn(p.out(), ".pit", {});
    ASSERT_TRUE(StartsWith(fromText, "john.smith@harbourside.example.org_")) << fromText;
    const std::string textPit = ReadFile(p.out() + fromText);
    EXPECT_TRUE(Contains(textPit, "100 Start Patient  :      Citizen,Jane Anne"));

    // The same referral as a PDF in a monospace font, as an application prints it.
    if (access(kTextToPdf, X_OK) != 0) GTEST_SKIP() << "CUPS's texttopdf filter is not installed";
    const std::string pdf = p.root() + "/referral.pdf";
    ASSERT_EQ(std::system(("'" + std::string(kTextToPdf) + "' 1 tester referral 1 '' '" + referral + "' > '" + pdf +
                           "' 2>/dev/null")
                              .c_str()),
              0);
    ASSERT_TRUE(StartsWith(ReadFile(pdf), "%PDF-"));
    ASSERT_EQ(cups.Run("lp -d QuorvelE2E '" + pdf + "'", &out), 0) << out;
    ASSERT_TRUE(WaitForFiles(p.out(), 2, 60000)) << "the PDF job gave no message; log:\n"
                                                 << [&] {
                                                        std::string all;
                                                        for (const auto& l : p.Output()) all += l + "\n";
                                                        return all;
                                                    }();
    const std::string fromPdf = OnlyFileEndingIn(p.out(), ".pit", {fromText});
    ASSERT_TRUE(StartsWith(fromPdf, "john.smith@harbourside.example.org_")) << fromPdf;
    EXPECT_EQ(JobLines(ReadFile(p.out() + fromPdf)), JobLines(textPit));
    EXPECT_EQ(p.CountLog("Printed document could not be handled by QVP."), 0u);
}

TEST(PrinterE2E, UnreadablePdfIsReportedAndLeavesNothing) {
    CupsSandbox cups;
    const std::string why = cups.Start();
    if (!why.empty()) GTEST_SKIP() << "cupsd cannot run here: " << why;
    Program p(std::map<std::string, std::string>{{"IPP Port", "0"}});
    ASSERT_TRUE(p.Start(60000));
    std::string out;
    ASSERT_EQ(cups.Run("lpstat -v Quorvel", &out), 0) << "the default PortName names the queue: " << out;
    const std::string bad = p.root() + "/broken.pdf";
    {
        std::ofstream f(bad, std::ios::binary);
        f << "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n";
    }
    ASSERT_EQ(cups.Run("lp -d Quorvel -o raw '" + bad + "'", &out), 0) << out;
    EXPECT_TRUE(p.WaitForLog("Printed document could not be handled by QVP.", 60000));
    EXPECT_TRUE(p.WaitForLog("The printed PDF document could not be read"));
    EXPECT_TRUE(FilesIn(p.out()).empty());
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
}

}  // namespace
}  // namespace qv::e2e
