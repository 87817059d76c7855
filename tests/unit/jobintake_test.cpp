#include "intake/JobIntake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/ActivityLog.h"
#include "app/Settings.h"
#include "intake/Spool.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

sockaddr_storage Peer(const char* ipv4) {
    sockaddr_storage s{};
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ipv4, &a.sin_addr);
    return s;
}

class JobIntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvintake.XXXXXX";
        root_ = mkdtemp(tmpl);
        home_ = root_ + "/home/";
        temp_ = root_ + "/tmp/";
        out_ = root_ + "/out/";
        fs::create_directories(home_);
        fs::create_directories(temp_);
        fs::create_directories(out_);
        settings_.Update([&](Settings& s) {
            s.SaveMode = kSaveModeFile;
            s.SavePath = out_;
        });
        services_.handleHealthMessage = [this](const std::string& job) {
            jobs_.push_back(job);
            return result_;
        };
        services_.deliverMessage = [this](const std::vector<std::string>& lines, const std::vector<std::string>& signedLines,
                                          const std::string& ext, const std::string& name) {
            delivered_.push_back({lines, signedLines, ext, name});
        };
    }
    void TearDown() override { fs::remove_all(root_); }

    // Sends bytes as one connection from peer and returns what the program answered.
    std::string Run(const std::string& bytes, const char* peer = "127.0.0.1") {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::thread writer([&] {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = send(sv[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            shutdown(sv[1], SHUT_WR);
        });
        JobIntake intake(settings_, log_, prompts_, home_, temp_, services_);
        {
            Connection c(sv[0], Peer(peer));
            intake.IdTCPServer1Connect(c);
        }
        writer.join();
        std::string reply;
        char buf[256];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
        close(sv[1]);
        return reply;
    }

    bool LogHas(const std::string& text) const {
        for (const auto& l : log_.Lines())
            if (Contains(l, text)) return true;
        return false;
    }
    size_t FilesIn(const std::string& dir) const {
        size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
        return n;
    }

    struct Delivery {
        std::vector<std::string> lines, signedLines;
        std::string ext, name;
    };
    std::string root_, home_, temp_, out_;
    SettingsModel settings_;
    ActivityLog log_;
    ScriptedPrompts prompts_;
    JobIntake::Services services_;
    std::string result_;
    std::vector<std::string> jobs_;
    std::vector<Delivery> delivered_;
};

TEST_F(JobIntakeTest, UnusableDocumentIsReportedAndSpoolRemoved) {
    Run("Hello_world\r\nsecond_line\r\n");
    ASSERT_EQ(jobs_.size(), 1u);
    EXPECT_EQ(jobs_[0], "Hello_world\r\nsecond line\r\n");
    EXPECT_TRUE(LogHas("New job.."));
    EXPECT_TRUE(LogHas("Printed document could not be handled by QVP."));
    auto seen = prompts_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Quorvel Virtual Printer Error.");
    EXPECT_EQ(seen[0].icon, MsgIcon::Error);
    EXPECT_EQ(seen[0].text,
              "Printed document was not a  Health message and no suitable Ostrel header was found.\r\n\r\n"
              "Please check that the document uses a monospace font like \"Courier New\" and that each line of "
              "text is of the same size.");
    EXPECT_EQ(FilesIn(temp_), 0u);
}

TEST_F(JobIntakeTest, EmptyConnectionLeavesNothing) {
    Run("");
    EXPECT_TRUE(jobs_.empty());
    EXPECT_TRUE(prompts_.Seen().empty());
    EXPECT_EQ(FilesIn(temp_), 0u);
}

TEST_F(JobIntakeTest, OverprintedLinesAreMerged) {
    Run("Title\rTitle\r\nName  \r    X\r\n");
    ASSERT_EQ(jobs_.size(), 1u);
    EXPECT_EQ(jobs_[0], "Title\r\nNameX\r\n");
}

TEST_F(JobIntakeTest, ServerQueryRepliesByMode) {
    services_.servedList = [] { return std::optional<std::string>("a@x.org,b@y.org"); };
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeServer; s.Port = 9105; });
    EXPECT_EQ(Run("SVRINFO\r\n"), std::string("DOMAINS:9105\x01") + "a@x.org,b@y.org\r\n");
    EXPECT_TRUE(LogHas("Return Domain list"));
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeFile; });
    EXPECT_EQ(Run("SVRINFO\r\n"), "Not in QVP Server mode.\r\n");
    // Only at the start of a connection (or after a NUL byte).
    EXPECT_EQ(Run("xxSVRINFO\r\n"), "");
    EXPECT_EQ(Run(std::string("junk\0SVRINFO\r\n", 14)), "Not in QVP Server mode.\r\n");
    // Queries are never handed on as print jobs, and leave no file.
    EXPECT_EQ(jobs_.size(), 2u);  // "xxSVRINFO" and the NUL one are ordinary jobs
    EXPECT_EQ(FilesIn(temp_), 0u);
    EXPECT_EQ(FilesIn(out_), 0u);
}

TEST_F(JobIntakeTest, HealthResultIsSplitAtTheSignedMarker) {
    result_ = "doc@clinic.example.org:PIT\r\n001 line\r\n999 end\r\n[[[------ SIGNED MESSAGE ------]]]\r\nFrom: a\r\nTo: b\r\n";
    Run("Quorvel Electronic Health Message V1.5\r\n");
    ASSERT_EQ(delivered_.size(), 1u);
    const auto& d = delivered_[0];
    EXPECT_EQ(d.lines, (std::vector<std::string>{"doc@clinic.example.org:PIT", "001 line", "999 end"}));
    EXPECT_EQ(d.signedLines, (std::vector<std::string>{"From: a", "To: b"}));
    EXPECT_EQ(d.ext, ".pit");
    EXPECT_TRUE(StartsWith(d.name, "doc@clinic.example.org_")) << d.name;
    EXPECT_TRUE(d.name.size() > 4 && d.name.compare(d.name.size() - 4, 4, "1020") == 0) << d.name;
    EXPECT_TRUE(LogHas("Generated Message for transmission."));
    EXPECT_EQ(FilesIn(temp_), 0u);
}

TEST_F(JobIntakeTest, AddressCannotNameAFolder) {
    result_ = "../../etc/evil@x.org:PIT\r\nbody\r\n";
    Run("job\r\n");
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0].name.find('/'), std::string::npos) << delivered_[0].name;
}

TEST_F(JobIntakeTest, ComposeErrorIsLoggedAndShown) {
    services_.handleHealthMessage = [](const std::string&) -> std::string { throw std::runtime_error("bad header"); };
    Run("job\r\n");
    EXPECT_TRUE(LogHas("bad header"));
    ASSERT_EQ(prompts_.Seen().size(), 1u);
    EXPECT_EQ(prompts_.Seen()[0].title, "Quorvel Printer Error");
    EXPECT_EQ(FilesIn(temp_), 0u);
}

TEST_F(JobIntakeTest, ForwardedFramesInServerMode) {
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeServer; });
    // Text: saved with exactly the bytes sent, underscores included.
    const std::string text = "MsgRecipient=a_b@x.org\r\nline_two with_underscores\r\n";
    Run(std::string("\x02") + "a_b@x.org_ABC1020:.pit\x03" + text);
    std::string got;
    ASSERT_TRUE(ReadWholeFile(out_ + "a_b@x.org_ABC1020.pit", got));
    EXPECT_EQ(got, text);
    EXPECT_TRUE(LogHas("Accepted Message for a"));
    // Binary: byte for byte, CR and 0xFF untouched.
    std::string bin = "{\\rtf1 \r\x01\xFF\x00_tail";
    bin += std::string(1, '\0');
    Run(std::string("\x02") + "x@y.org_DEF1020:BIN:.rtf\x03" + bin);
    ASSERT_TRUE(ReadWholeFile(out_ + "x@y.org_DEF1020.rtf", got));
    EXPECT_EQ(got, bin);
    // A name already taken gets a unique stem; the first file stays.
    Run(std::string("\x02") + "a_b@x.org_ABC1020:.pit\x03" + "second\r\n");
    ASSERT_TRUE(ReadWholeFile(out_ + "a_b@x.org_ABC1020.pit", got));
    EXPECT_EQ(got, text);
    EXPECT_EQ(FilesIn(out_), 3u);
    EXPECT_EQ(jobs_.size(), 3u);  // offered as jobs first, as any print
    EXPECT_TRUE(prompts_.Seen().empty());
    EXPECT_EQ(FilesIn(temp_), 0u);
}

TEST_F(JobIntakeTest, FrameNamesCannotLeaveTheSavePath) {
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeServer; });
    struct C {
        std::string frame;
        std::string expectFile;  // empty: refused
    } cases[] = {
        {"../../escape:.pit", "escape.pit"},
        {"..\\..\\win:.pit", "win.pit"},
        {"/abs/path/name:BIN:/../.rtf", "name.rtf"},
        {"..:.pit", ""},
        {":.pit", ""},
        {"ok:../x/.eml", "ok.eml"},
    };
    for (const auto& c : cases) {
        fs::remove_all(out_);
        fs::create_directories(out_);
        Run("\x02" + c.frame + "\x03" + "body");
        if (c.expectFile.empty()) {
            EXPECT_EQ(FilesIn(out_), 0u) << c.frame;
            EXPECT_TRUE(LogHas("Refused forwarded message")) << c.frame;
        } else {
            EXPECT_TRUE(FileExists(out_ + c.expectFile)) << c.frame;
            EXPECT_EQ(FilesIn(out_), 1u) << c.frame;
        }
    }
    EXPECT_FALSE(fs::exists(root_ + "/escape.pit"));
    EXPECT_FALSE(fs::exists("/tmp/escape.pit"));
}

TEST_F(JobIntakeTest, FrameOutsideServerModeIsUnusable) {
    Run("\x02name:.pit\x03text");
    EXPECT_EQ(FilesIn(out_), 0u);
    EXPECT_TRUE(LogHas("Printed document could not be handled by QVP."));
}

TEST_F(JobIntakeTest, FrameWriteFailureIsLogged) {
    settings_.Update([&](Settings& s) { s.SaveMode = kSaveModeServer; s.SavePath = root_ + "/missing/"; });
    Run("\x02name:.pit\x03text");
    EXPECT_TRUE(LogHas("Unable to write electronic message to destination "));
    EXPECT_EQ(FilesIn(temp_), 0u);
}

TEST_F(JobIntakeTest, RemoteHostsMaySendFramesButNotPrintJobs) {
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeServer; });
    Run("\x02peer@x.org_1:.pit\x03text", "192.168.7.7");
    EXPECT_TRUE(FileExists(out_ + "peer@x.org_1.pit"));
    Run("Quorvel Electronic Health Message V1.5\r\n", "192.168.7.7");
    EXPECT_TRUE(jobs_.empty());
    EXPECT_TRUE(LogHas("Refused print job from 192.168.7.7"));
    EXPECT_TRUE(prompts_.Seen().empty());
    // Outside the accepted ranges nothing at all is taken.
    EXPECT_EQ(Run("SVRINFO\r\n", "203.0.113.5"), "");
    EXPECT_TRUE(LogHas("Refused connection from 203.0.113.5"));
    // Remote jobs can be allowed.
    settings_.Update([](Settings& s) { s.AcceptRemoteJobs = true; });
    Run("job", "192.168.7.7");
    EXPECT_EQ(jobs_.size(), 1u);
    EXPECT_EQ(FilesIn(temp_), 0u);
}

TEST_F(JobIntakeTest, QueueHookTakesMatchingJobs) {
    fs::create_directories(root_ + "/queue");
    ASSERT_TRUE(WriteFileAtomic(home_ + "lab.vxh", "formatcheck=  LAB-ORDER  \r\nSRCDIR=" + root_ + "/queue/\r\nFileType=ord\r\n"));
    ASSERT_TRUE(WriteFileAtomic(home_ + "empty.vxh", "FORMATCHECK=\r\nSRCDIR=/nowhere/\r\n"));
    Run("LAB-ORDER 17\nline_2\r\n");
    EXPECT_TRUE(jobs_.empty());
    std::vector<fs::path> queued;
    for (auto& e : fs::directory_iterator(root_ + "/queue")) queued.push_back(e.path());
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].extension(), ".ord");
    EXPECT_TRUE(StartsWith(queued[0].filename().string(), "127.0.0.1_"));
    std::string got;
    ASSERT_TRUE(ReadWholeFile(queued[0].string(), got));
    EXPECT_EQ(got, "LAB-ORDER 17\r\nline_2\r\n");
    // Jobs that do not match go on as usual.
    Run("other\r\n");
    EXPECT_EQ(jobs_.size(), 1u);
    EXPECT_EQ(FilesIn(temp_), 0u);
}

TEST_F(JobIntakeTest, QueueHookWriteFailureShowsTheWarning) {
    ASSERT_TRUE(WriteFileAtomic(home_ + "bad.vxh", "FORMATCHECK=MATCH\r\nSRCDIR=" + root_ + "/no/such/dir/\r\nFILETYPE=x\r\n"));
    Run("MATCH\r\n");
    ASSERT_EQ(prompts_.Seen().size(), 1u);
    EXPECT_EQ(prompts_.Seen()[0].title, "Quorvel Printer Error");
    EXPECT_TRUE(StartsWith(prompts_.Seen()[0].text, "Warning. A printed Quorvel document failed to queue properly.Error was "));
    EXPECT_TRUE(jobs_.empty());
}

TEST_F(JobIntakeTest, UnwritableTempFolderIsLogged) {
    temp_ = root_ + "/no-such-temp/";
    Run("job\r\n");
    EXPECT_TRUE(LogHas("Unable to create spool file"));
    EXPECT_TRUE(jobs_.empty());
}

TEST_F(JobIntakeTest, LargeJobWithEveryByteValue) {
    std::string job;
    for (int i = 0; i < 4 * 1024 * 1024; ++i) job += static_cast<char>(i % 251 == 13 ? 'x' : (i * 7) % 256);
    Run(job);
    ASSERT_EQ(jobs_.size(), 1u);
    EXPECT_GT(jobs_[0].size(), job.size() / 2);
    EXPECT_EQ(FilesIn(temp_), 0u);
}

}  // namespace
}  // namespace qv
