#include "intake/PdfText.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/ActivityLog.h"
#include "app/Settings.h"
#include "intake/JobIntake.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name) {
    std::string bytes;
    EXPECT_TRUE(ReadWholeFile(std::string(QV_TEST_DATA) + "/" + name, bytes)) << name;
    return bytes;
}

std::string RightTrimmed(const std::string& line) {
    std::string s = line;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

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
    EXPECT_EQ(CountOf(*text, "\n"), CountOf(*text, "\r\n")) << "every line ends in CR LF";
}

TEST(PdfToText, UnreadableDocumentsSayWhy) {
    const std::string good = Fixture("jobs/referral.pdf");
    const std::string cases[] = {"%PDF-1.4\nnothing else", "%PDF-", good.substr(0, good.size() / 3),
                                 std::string("%PDF-1.7\n") + std::string(4096, '\0'),
                                 "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n"};
    for (const auto& bytes : cases) {
        std::string why;
        EXPECT_FALSE(PdfToText(bytes, &why).has_value());
        EXPECT_FALSE(why.empty());
    }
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
        services_.handleHealthMessage = [this](const std::string& job) {
            jobs_.push_back(job);
            return ComposeResult{};
        };
    }
    void TearDown() override { fs::remove_all(root_); }

    void Print(const std::string& bytes) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread writer([&] {
            size_t done = 0;
            while (done < bytes.size()) {
                const ssize_t n = send(sv[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            shutdown(sv[1], SHUT_WR);
        });
        sockaddr_storage peer{};
        auto& a = reinterpret_cast<sockaddr_in&>(peer);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        JobIntake intake(settings_, log_, prompts_, root_ + "/home/", root_ + "/tmp/", services_);
        {
            Connection c(sv[0], peer);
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
    EXPECT_EQ(jobs_[0], JoinLinesCrLf(SplitLines(text)));
}

TEST_F(PdfJobTest, UnreadablePdfIsReportedAsAnUnusableDocument) {
    Print("%PDF-1.4\nthis is no document at all\n");
    EXPECT_TRUE(jobs_.empty());
    const auto seen = prompts_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Quorvel Virtual Printer Error.");
    bool logged = false;
    for (const auto& line : log_.Lines()) logged |= Contains(line, "The printed PDF document could not be read");
    EXPECT_TRUE(logged);
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp/"));
}

}  // namespace
}  // namespace qv
