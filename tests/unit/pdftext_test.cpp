/*
 * Tests how printed PDF documents are recognised and turned into text: in memory with PdfToText,
 * in a spool file through the separate reader program, and end to end through JobIntake. Documents
 * come from the test data folder or are generated by pdf_samples.h, with long ones to exceed the
 * page limit and one whose drawing never ends to hit the time limit. Each fixture class works in a
 * fresh folder under /tmp that TearDown removes. PdfJobTest feeds a job's bytes over a socket pair
 * to the intake's connection handler and captures each job it hands on.
 */
#include "intake/PdfText.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "intake/JobIntake.h"
#include "pdf_samples.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "platform/Files.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using test::ManyPagesPdf;
using test::NeverEndingPdf;

// Reads a file from the test data folder. A failed read is reported as a test failure naming the
// file.
std::string Fixture(const std::string& name) {
    std::string bytes;
    EXPECT_TRUE(ReadWholeFile(std::string(QV_TEST_DATA) + "/" + name, bytes)) << name;
    return bytes;
}

// Strips trailing blanks only, so lines are compared with their column padding ignored but their
// leading spaces kept.
std::string RightTrimmed(const std::string& line) {
    std::string s = line;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Only "%PDF-" with the dash, at offset 0, counts. "%PDF" alone and a leading blank both fail.
TEST(LooksLikePdf, OnlyTheMagicAtTheStart) {
    struct {
        std::string bytes;
        bool pdf;
    } cases[] = {{"%PDF-1.4\n...", true}, {"%PDF-", true},   {"%PDF", false},
                 {" %PDF-1.4", false},   {"Quorvel", false}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(LooksLikePdf(c.bytes), c.pdf) << c.bytes;
}

// referral.pdf is referral.txt printed through CUPS's texttopdf filter in a
// monospace font; its text must come back with every column in place.
TEST(PdfToText, MonospacePageKeepsItsColumns) {
    const auto text = PdfToText(Fixture("jobs/referral.pdf"));
    ASSERT_TRUE(text.has_value());
    std::vector<std::string> got;
    for (const auto& line : SplitLines(*text)) got.push_back(RightTrimmed(line));
    std::vector<std::string> want;
    for (const auto& line : SplitLines(Fixture("jobs/referral.txt"))) want.push_back(RightTrimmed(line));
    while (!want.empty() && want.back().empty()) want.pop_back();
    while (!got.empty() && got.back().empty()) got.pop_back();
    EXPECT_EQ(got, want);
    EXPECT_TRUE(Contains(*text, "\r\nRecipient Name  : Dr Smith, John Provider: 123456AB\r\n"));
    // Every LF belongs to a CR LF pair.
    EXPECT_EQ(CountOf(*text, "\n"), CountOf(*text, "\r\n")) << "every line ends in CR LF";
}

TEST(PdfToText, UnreadableDocumentsSayWhy) {
    const std::string good = Fixture("jobs/referral.pdf");
    // A header alone, the bare magic, the first third of a good file, a header followed by zero
    // bytes, and a catalog with no pages. Each must fail and give a reason.
    const std::string cases[] = {"%PDF-1.4\nnothing else", "%PDF-", good.substr(0, good.size() / 3),
                                 std::string("%PDF-1.7\n") + std::string(4096, '\0'),
                                 "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"};
    for (const auto& bytes : cases) {
        std::string why;
        EXPECT_FALSE(PdfToText(bytes, &why).has_value());
        EXPECT_FALSE(why.empty());
    }
}

// A document of exactly the limit is read. One page more fails with a message naming both counts.
// The limit can be passed in, as with 1 here.
TEST(PdfToText, PageLimit) {
    const struct {
        int pages;
        int limit;
        const char* why;  // empty: read
    } cases[] = {
        {3, kPdfPageLimit, ""},
        {kPdfPageLimit, kPdfPageLimit, ""},
        {kPdfPageLimit + 1, kPdfPageLimit, "the PDF document has 501 pages, more than the 500 read (PDF Page Limit)"},
        {1000, kPdfPageLimit, "the PDF document has 1000 pages, more than the 500 read (PDF Page Limit)"},
        {2, 1, "the PDF document has 2 pages, more than the 1 read (PDF Page Limit)"},
    };
    for (const auto& c : cases) {
        std::string why;
        const auto text = PdfToText(ManyPagesPdf(c.pages), &why, c.limit);
        EXPECT_EQ(text.has_value(), std::string(c.why).empty()) << c.pages;
        EXPECT_EQ(why, c.why) << c.pages;
        if (text) {
            // A read document holds its first and its last page's text.
            EXPECT_TRUE(Contains(*text, "Page 1\r\n")) << c.pages;
            EXPECT_TRUE(Contains(*text, "Page " + std::to_string(c.pages) + "\r\n")) << c.pages;
        }
    }
}

class SpoolPdfTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvpdfspool.XXXXXX";
        root_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string Spool(const std::string& name, const std::string& bytes) {
        const std::string path = root_ + "/" + name;
        EXPECT_TRUE(WriteFileAtomic(path, bytes, 0600));
        return path;
    }
    std::string root_;
};

// On success the spool file holds the text in place of the PDF. Plain text is left as it is and
// counts as success. On failure the file keeps its PDF bytes and the reason is returned.
TEST_F(SpoolPdfTest, TheReaderProgramReplacesTheJobByItsText) {
    ASSERT_FALSE(PdfReaderPath().empty()) << "the reader program was not built";
    const std::string text = Fixture("jobs/referral.txt");
    const struct {
        std::string name;
        std::string bytes;
        int pageLimit;
        std::string why;     // empty: converted
        std::string result;  // in the spool file afterwards
    } cases[] = {
        {"referral", Fixture("jobs/referral.pdf"), kPdfPageLimit, "", "Recipient Name  : Dr Smith, John"},
        {"text", text, kPdfPageLimit, "", text},
        {"long", ManyPagesPdf(1000), kPdfPageLimit,
         "the PDF document has 1000 pages, more than the 500 read (PDF Page Limit)", "%PDF-1.4"},
        {"damaged", "%PDF-1.4\nthis is no document at all\n", kPdfPageLimit,
         "the PDF document is damaged or not a PDF document", "%PDF-1.4"},
    };
    for (const auto& c : cases) {
        const std::string path = Spool(c.name, c.bytes);
        std::string why;
        EXPECT_EQ(SpoolPdfToText(path, &why, c.pageLimit), c.why.empty()) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
        std::string after;
        ASSERT_TRUE(ReadWholeFile(path, after));
        EXPECT_TRUE(Contains(after, c.result)) << c.name;
    }
}

// A document that keeps the reader busy is stopped at the time limit, and
// other jobs' documents are read meanwhile instead of waiting for it.
TEST_F(SpoolPdfTest, ADocumentThatNeverEndsIsStoppedAndOthersDoNotWait) {
    const std::string endless = Spool("endless", NeverEndingPdf());
    constexpr int kLimit = 5;
    std::atomic<bool> endlessDone{false};
    std::string endlessWhy;
    bool endlessRead = true;
    // The endless document is read on its own thread with a 5 s limit, while this thread reads a
    // normal document.
    std::thread job([&] {
        endlessRead = SpoolPdfToText(endless, &endlessWhy, kPdfPageLimit, kLimit);
        endlessDone = true;
    });
    const std::string other = Spool("referral", Fixture("jobs/referral.pdf"));
    std::string why;
    EXPECT_TRUE(SpoolPdfToText(other, &why)) << why;
    // The normal read must finish while the endless one is still running.
    EXPECT_FALSE(endlessDone.load()) << "the other job waited for the endless document";
    job.join();
    EXPECT_FALSE(endlessRead);
    EXPECT_EQ(endlessWhy, "reading the PDF document took longer than 5 s (PDF Time Limit)");
    std::string after;
    ASSERT_TRUE(ReadWholeFile(endless, after));
    EXPECT_EQ(after, NeverEndingPdf()) << "the job is left as it was";
}

class PdfJobTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvpdfjob.XXXXXX";
        root_ = mkdtemp(tmpl);
        for (const char* d : {"/home/", "/tmp/", "/out/"}) fs::create_directories(root_ + d);
        settings_.Update([&](Settings& s) {
            s.SaveMode = kSaveModeFile;
            s.SavePath = root_ + "/out/";
        });
        // Jobs are captured here instead of being composed, and an empty ComposeResult is
        // returned.
        services_.handleHealthMessage = [this](const std::string& job) {
            jobs_.push_back(job);
            return ComposeResult{};
        };
    }
    void TearDown() override { fs::remove_all(root_); }

    // A writer thread sends all bytes and then shuts down its write side, so the intake sees the
    // end of the job. The intake reads the other end on this thread.
    void Print(const std::string& bytes) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread writer([&] {
            size_t done = 0;
            while (done < bytes.size()) {
                // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of
                // SIGPIPE.
                const ssize_t n = send(sv[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            shutdown(sv[1], SHUT_WR);
        });
        const IpEndpoint peer = IpEndpoint::Parse("127.0.0.1").value_or(IpEndpoint{});
        JobIntake intake(settings_, log_, prompts_, root_ + "/home/", root_ + "/tmp/", services_);
        {
            Connection c(TcpConnection(sv[0], peer));
            intake.IdTCPServer1Connect(c);
        }
        writer.join();
        close(sv[1]);
    }

    std::string root_;
    SettingsModel settings_;
    ActivityLog log_;
    ScriptedPrompts prompts_;
    JobIntake::Services services_;
    std::vector<std::string> jobs_;
};

// The PDF job arrives as text recognised as a PIT health message, and its spool file is gone.
TEST_F(PdfJobTest, PdfJobIsRecognisedByItsText) {
    Print(Fixture("jobs/referral.pdf"));
    ASSERT_EQ(jobs_.size(), 1u);
    EXPECT_TRUE(StartsWith(jobs_[0], "Quorvel Electronic Health Message V1.5\r\n"));
    EXPECT_TRUE(Contains(jobs_[0], "\r\nMessage Format  : PIT\r\n"));
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp/")) << "the spool file is removed";
}

TEST_F(PdfJobTest, TextJobIsUntouched) {
    const std::string text = Fixture("jobs/referral.txt");
    Print(text);
    ASSERT_EQ(jobs_.size(), 1u);
    // A text job reaches the handler with its lines rejoined by CR LF.
    EXPECT_EQ(jobs_[0], JoinLinesCrLf(SplitLines(text)));
}

TEST_F(PdfJobTest, UnreadablePdfIsReportedAsAnUnusableDocumentWithTheReason) {
    const struct {
        std::string bytes;
        std::string why;
    } cases[] = {
        {"%PDF-1.4\nthis is no document at all\n", "the PDF document is damaged or not a PDF document"},
        {ManyPagesPdf(kPdfPageLimit + 1), "the PDF document has 501 pages, more than the 500 read (PDF Page Limit)"},
    };
    for (const auto& c : cases) {
        // Prompts pile up across loop rounds, so exactly one new prompt is expected per job.
        const size_t before = prompts_.Seen().size();
        Print(c.bytes);
        EXPECT_TRUE(jobs_.empty());
        const auto seen = prompts_.Seen();
        ASSERT_EQ(seen.size(), before + 1);
        EXPECT_EQ(seen.back().title, "Quorvel Virtual Printer Error.");
        bool logged = false;
        // The log line carries the same reason the reader gave.
        for (const auto& line : log_.Lines()) logged |= Contains(line, "The printed PDF document could not be read: " + c.why);
        EXPECT_TRUE(logged) << c.why;
        EXPECT_TRUE(fs::is_empty(root_ + "/tmp/"));
    }
}

}  // namespace
}  // namespace qv
