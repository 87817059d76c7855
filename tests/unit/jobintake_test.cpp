/*
 * Drives JobIntake end to end over a Unix socketpair. Each Run sends the bytes from a writer
 * thread, hands the other end to IdTCPServer1Connect as a TcpConnection with a chosen peer
 * address, and then collects the reply. The composer and message delivery are lambdas that record
 * what they receive. Forwarded frames and kept spools go through a real Outbox and MessageDelivery
 * rooted in a fresh temporary folder. Tests then check log lines, scripted prompts, and the files
 * left in the temp, out, queue and undelivered folders. Recovery tests first seed spool files or a
 * JobJournal in temp_ and then call RecoverJournal.
 */
#include "intake/JobIntake.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "delivery/Delivery.h"
#include "intake/Spool.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "platform/Files.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// An address that does not parse becomes a default-constructed IpEndpoint instead of failing the
// test.
IpEndpoint Peer(const char* ipv4) { return IpEndpoint::Parse(ipv4).value_or(IpEndpoint{}); }

// Each test gets its own mkdtemp root holding home, tmp and out folders, and TearDown removes all
// of it. Settings start in file save mode with the Save Path pointing at out_.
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
        // Records every job text offered to the composer and returns result_. Tests set result_
        // before Run to choose the outcome; left untouched, it is default-constructed.
        services_.handleHealthMessage = [this](const std::string& job) {
            jobs_.push_back(job);
            return result_;
        };
        // Records the message, the job stem, and whether this is a second attempt, so tests can
        // check them without a real transport.
        services_.deliverMessage = [this](const ComposedMessage& message, const std::string& stem, bool again) {
            delivered_.push_back({message, stem, again});
        };
        // Forwarded messages and kept spools go through the real outbox.
        outbox_ = std::make_unique<Outbox>(log_, home_);
        delivery_ = std::make_unique<MessageDelivery>(settings_, log_, prompts_, *outbox_, nullptr);
        // The boolean retry flag is mapped onto Attempt::Again or Attempt::First for the real
        // delivery code.
        services_.placeForwarded = [this](const std::string& folder, const std::string& name, const std::string& bytes,
                                          bool again) {
            delivery_->SaveForwarded(folder, name, bytes, again ? Attempt::Again : Attempt::First);
        };
        services_.keep = [this](const std::string& path, const std::string& suffix) {
            return outbox_->Keep(path, suffix);
        };
    }
    void TearDown() override { fs::remove_all(root_); }

    // Sends bytes as one connection from peer and returns what the program answered.
    std::string Run(const std::string& bytes, const char* peer = "127.0.0.1") {
        // The job travels over a stream socketpair standing in for a TCP connection: the intake
        // reads sv[0], and the test writes and reads sv[1].
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Writing on its own thread keeps a large job from stalling on a full socket buffer while
        // the intake reads on this thread. MSG_NOSIGNAL turns an early close by the intake into an
        // error return instead of SIGPIPE.
        std::thread writer([&] {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = send(sv[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            // Shutting down only the write side gives the intake end-of-file, as a finished print
            // client would, while the reply can still be read.
            shutdown(sv[1], SHUT_WR);
        });
        JobIntake intake(settings_, log_, prompts_, home_, temp_, services_);
        {
            Connection c(TcpConnection(sv[0], Peer(peer)));
            // The call returns only when the intake has finished with the connection, and the
            // Connection leaves scope before the reply is read.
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

    // A substring match, so tests can check a fragment of a longer log line.
    bool LogHas(const std::string& text) const {
        for (const auto& l : log_.Lines())
            if (Contains(l, text)) return true;
        return false;
    }
    // Counts only the top-level entries of dir, files and folders alike.
    size_t FilesIn(const std::string& dir) const {
        size_t n = 0;
        for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
        return n;
    }

    struct Delivery {
        ComposedMessage message;
        std::string stem;
        bool again = false;
    };
    std::string root_, home_, temp_, out_;
    SettingsModel settings_;
    ActivityLog log_;
    ScriptedPrompts prompts_;
    JobIntake::Services services_;
    ComposeResult result_;
    std::unique_ptr<Outbox> outbox_;
    std::unique_ptr<MessageDelivery> delivery_;
    std::vector<std::string> jobs_;
    std::vector<Delivery> delivered_;
};

TEST_F(JobIntakeTest, UnusableDocumentIsReportedAndSpoolRemoved) {
    // A small job without the keyword line shows what it is from its bytes:
    // reported at once, never handed to the composer.
    Run("Hello_world\r\nsecond_line\r\n");
    EXPECT_TRUE(jobs_.empty());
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
    // The spool leaves nothing behind in the temp folder even though the job was refused.
    EXPECT_EQ(FilesIn(temp_), 0u);
    // With the keyword line it goes to the composer, underscores and all: only
    // the composer's message text turns them into blanks.
    const std::string health = "Quorvel Electronic Health Message V1.5\r\nHello_world\r\nsecond_line\r\n";
    Run(health);
    ASSERT_EQ(jobs_.size(), 1u);
    // The composer receives the job text byte for byte.
    EXPECT_EQ(jobs_[0], health);
    EXPECT_EQ(FilesIn(temp_), 0u);
}

// Only a small job whose bytes show it is no health message ends in memory;
// anything that could become one, or is too big to hold, goes the spool's way
// and reaches the composer.
TEST_F(JobIntakeTest, OnlyPlainlyUnusableSmallJobsEndInMemory) {
    const struct {
        const char* name;
        std::string bytes;
        bool composerAsked;
    } cases[] = {
        {"plain text", "Dear Sir,\r\nthe letter.\r\n", false},
        {"unix line ends", "Dear Sir,\nthe letter.\n", false},
        {"keyword line", "Quorvel Electronic Health Message V1.5\r\n", true},
        {"overprinted line", "Quorvel Electronic Health Mess\rQuorvel Electronic Health Message V1.5\r\n", true},
        {"over the size held", std::string(70 * 1024, 'x') + "\r\n", true},
    };
    for (const auto& c : cases) {
        const size_t before = jobs_.size();
        Run(c.bytes);
        // Whichever route a job takes, the temp folder ends up empty.
        EXPECT_EQ(jobs_.size() - before, c.composerAsked ? 1u : 0u) << c.name;
        EXPECT_EQ(FilesIn(temp_), 0u) << c.name;
    }
}

// A connection that closes without sending a byte produces no job, no prompt and no file.
TEST_F(JobIntakeTest, EmptyConnectionLeavesNothing) {
    Run("");
    EXPECT_TRUE(jobs_.empty());
    EXPECT_TRUE(prompts_.Seen().empty());
    EXPECT_EQ(FilesIn(temp_), 0u);
}

// A bare CR prints the next pass over the same line. "Title" over "Title" stays "Title", and "
// X" over "Name  " fills the blank column and drops the trailing blank, giving "NameX". Although
// there is no keyword line, the merged job reaches the composer.
TEST_F(JobIntakeTest, OverprintedLinesAreMerged) {
    Run("Title\rTitle\r\nName  \r    X\r\n");
    ASSERT_EQ(jobs_.size(), 1u);
    EXPECT_EQ(jobs_[0], "Title\r\nNameX\r\n");
}

TEST_F(JobIntakeTest, ServerQueryRepliesByMode) {
    services_.servedList = [] { return std::optional<std::string>("a@x.org,b@y.org"); };
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeServer; s.Port = 9105; });
    // In server mode the reply is "DOMAINS:", the configured port, a \x01 separator, and the
    // served list, ending with CRLF.
    EXPECT_EQ(Run("SVRINFO\r\n"), std::string("DOMAINS:9105\x01") + "a@x.org,b@y.org\r\n");
    EXPECT_TRUE(LogHas("Return Domain list"));
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeFile; });
    EXPECT_EQ(Run("SVRINFO\r\n"), "Not in QVP Server mode.\r\n");
    // Only at the start of a connection (or after a NUL byte).
    EXPECT_EQ(Run("xxSVRINFO\r\n"), "");
    // The explicit length of 14 keeps the NUL byte in the string; a plain literal would stop at
    // it.
    EXPECT_EQ(Run(std::string("junk\0SVRINFO\r\n", 14)), "Not in QVP Server mode.\r\n");
    // Queries are never handed on as print jobs, and leave no file;
    // "xxSVRINFO" and the NUL one are ordinary (unusable) print jobs.
    EXPECT_TRUE(jobs_.empty());
    size_t unusable = 0;
    for (const auto& l : log_.Lines()) unusable += Contains(l, "Printed document could not be handled by QVP.");
    // Exactly two unusable reports: one for "xxSVRINFO" and one for the job holding the NUL.
    EXPECT_EQ(unusable, 2u);
    EXPECT_EQ(FilesIn(temp_), 0u);
    EXPECT_EQ(FilesIn(out_), 0u);
}

TEST_F(JobIntakeTest, ComposedMessageIsHandedOnWithTheJobStem) {
    result_.status = ComposeStatus::Composed;
    result_.message.recipient = "doc@clinic.example.org";
    result_.message.document = "001 line\r\n999 end\r\n";
    result_.message.signedCompanion = "From: a\r\nTo: b\r\n";
    Run("Quorvel Electronic Health Message V1.5\r\n");
    ASSERT_EQ(delivered_.size(), 1u);
    const auto& d = delivered_[0];
    EXPECT_EQ(d.message.recipient, "doc@clinic.example.org");
    EXPECT_EQ(d.message.document, result_.message.document);
    EXPECT_EQ(d.message.signedCompanion, result_.message.signedCompanion);
    // Only the last four characters of the stem are checked, since the rest comes from the intake.
    EXPECT_TRUE(d.stem.size() > 4 && d.stem.compare(d.stem.size() - 4, 4, "1020") == 0) << d.stem;
    // A job delivered straight from a connection is a first attempt, not a retry.
    EXPECT_FALSE(d.again);
    EXPECT_TRUE(LogHas("Generated Message for transmission."));
    EXPECT_EQ(FilesIn(temp_), 0u);
}

// A Stopped result is an outcome the composer chose, so neither a delivery nor an
// unusable-document report nor a prompt follows.
TEST_F(JobIntakeTest, StoppedHealthMessageIsNotReportedAsUnusable) {
    result_.status = ComposeStatus::Stopped;
    Run("Quorvel Electronic Health Message V1.5\r\n");
    EXPECT_TRUE(delivered_.empty());
    EXPECT_FALSE(LogHas("Printed document could not be handled by QVP."));
    EXPECT_TRUE(prompts_.Seen().empty());
    EXPECT_EQ(FilesIn(temp_), 0u);
}

// An exception from the composer is caught: its text goes to the log and one prompt is shown, and
// the spool is still cleaned up.
TEST_F(JobIntakeTest, ComposeErrorIsLoggedAndShown) {
    services_.handleHealthMessage = [](const std::string&) -> ComposeResult { throw std::runtime_error("bad header"); };
    Run("Quorvel Electronic Health Message V1.5\r\njob\r\n");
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
    // Appending a NUL puts at least one zero byte in the payload, so the check covers a byte that
    // C string handling would cut off.
    bin += std::string(1, '\0');
    Run(std::string("\x02") + "x@y.org_DEF1020:BIN:.rtf\x03" + bin);
    ASSERT_TRUE(ReadWholeFile(out_ + "x@y.org_DEF1020.rtf", got));
    EXPECT_EQ(got, bin);
    // A name already taken gets a unique stem; the first file stays.
    Run(std::string("\x02") + "a_b@x.org_ABC1020:.pit\x03" + "second\r\n");
    ASSERT_TRUE(ReadWholeFile(out_ + "a_b@x.org_ABC1020.pit", got));
    EXPECT_EQ(got, text);
    // Three files exist: the first .pit, the .rtf, and the second .pit under its new unique stem.
    EXPECT_EQ(FilesIn(out_), 3u);
    EXPECT_EQ(jobs_.size(), 3u);  // offered as jobs first, as any print
    EXPECT_TRUE(prompts_.Seen().empty());
    EXPECT_EQ(FilesIn(temp_), 0u);
}

// Only the last path component of the name is kept, and backslashes count as separators too, so
// "..\\..\\win" becomes "win.pit". Path parts before the extension are dropped as well. A name
// that is nothing but ".." or empty is refused and logged, and nothing is written.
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
        // The out folder is emptied before each case so that the file count reflects that case
        // alone.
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
    // Nothing may land beside the test root or directly in /tmp.
    EXPECT_FALSE(fs::exists(root_ + "/escape.pit"));
    EXPECT_FALSE(fs::exists("/tmp/escape.pit"));
}

TEST_F(JobIntakeTest, FrameOutsideServerModeIsUnusable) {
    // Outside server mode the frame is treated like an ordinary print job and reported as
    // unusable.
    Run("\x02name:.pit\x03text");
    EXPECT_EQ(FilesIn(out_), 0u);
    EXPECT_TRUE(LogHas("Printed document could not be handled by QVP."));
}

TEST_F(JobIntakeTest, FrameThatCannotBeWrittenWaitsInTheOutbox) {
    // The Save Path cannot be made: its parent is a file.
    ASSERT_TRUE(WriteFileAtomic(root_ + "/file", "x"));
    settings_.Update([&](Settings& s) { s.SaveMode = kSaveModeServer; s.SavePath = root_ + "/file/out/"; });
    Run("\x02name:.pit\x03text");
    EXPECT_TRUE(LogHas("Unable to write electronic message to destination "));
    // The frame waits in the outbox under the name it would have been saved as.
    EXPECT_EQ(outbox_->Waiting(), std::vector<std::string>{"name.pit"});
    EXPECT_EQ(FilesIn(temp_), 0u);
}

TEST_F(JobIntakeTest, JobCutShortIsNeverHandedOnAndIsKept) {
    // The listener stops half-way through a referral: the read ends the way
    // a closing peer would end it, yet it is no whole job.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const std::string half = "Quorvel Electronic Health Message V1.5\r\nPatient : Jo";
    // The half job is written before the intake starts, and sv[1] stays open, so the read would
    // block for good without the stopper.
    ASSERT_EQ(send(sv[1], half.data(), half.size(), MSG_NOSIGNAL), static_cast<ssize_t>(half.size()));
    JobIntake intake(settings_, log_, prompts_, home_, temp_, services_);
    {
        Connection c(TcpConnection(sv[0], Peer("127.0.0.1")));
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Shutdown after 50 ms ends the blocked read the way a closing peer would. The intake
            // must still tell this apart from a job that ended properly.
            c.Shutdown();
        });
        intake.IdTCPServer1Connect(c);
        stopper.join();
    }
    // The test end is closed only after the intake has returned, so the peer never signalled the
    // end itself.
    close(sv[1]);
    EXPECT_TRUE(jobs_.empty());
    EXPECT_TRUE(delivered_.empty());
    EXPECT_TRUE(LogHas("was cut short (the job port was closed while it arrived)"));
    EXPECT_EQ(FilesIn(temp_), 0u);
    // The partial job is kept exactly once in the outbox's undelivered folder instead of being
    // thrown away.
    ASSERT_EQ(FilesIn(outbox_->UndeliveredFolder()), 1u);
    EXPECT_TRUE(prompts_.Seen().empty());
}

TEST_F(JobIntakeTest, RecoveryHandlesWholeJobsOnceAndKeepsTheRest) {
    result_.status = ComposeStatus::Composed;
    result_.message.recipient = "doc@clinic.example.org";
    result_.message.document = "001 line\r\n";
    // What a crash left: a whole job, one still arriving, one whose second try also ended in a crash.
    ASSERT_TRUE(WriteFileAtomic(temp_ + "127.0.0.1_AAA1020.job", "Quorvel Electronic Health Message V1.5\r\n", 0600));
    ASSERT_TRUE(WriteFileAtomic(temp_ + "127.0.0.1_BBB1020.prn", "Quorvel Electronic Health", 0600));
    ASSERT_TRUE(WriteFileAtomic(temp_ + "127.0.0.1_CCC1020.again", "Quorvel Electronic Health Message V1.5\r\n", 0600));
    JobIntake intake(settings_, log_, prompts_, home_, temp_, services_);
    // Only AAA is taken up, and as a retry; BBB and CCC are moved to the undelivered folder, which
    // gives the two files there.
    EXPECT_EQ(intake.RecoverJournal(), 1u);
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0].stem, "AAA1020");
    EXPECT_TRUE(delivered_[0].again);
    EXPECT_TRUE(LogHas("The job AAA1020 from 127.0.0.1 was complete when the last run ended"));
    EXPECT_TRUE(LogHas("The job BBB1020 was cut short (the program ended while it arrived)"));
    EXPECT_TRUE(LogHas("The job CCC1020 could not be finished after a restart either"));
    EXPECT_EQ(FilesIn(temp_), 0u);
    EXPECT_EQ(FilesIn(outbox_->UndeliveredFolder()), 2u);
    // A second start finds nothing left to do.
    EXPECT_EQ(intake.RecoverJournal(), 0u);
    EXPECT_EQ(delivered_.size(), 1u);
}

// Small jobs are records of a shared journal: those a crash left unfinished
// are handled again like whole spool files; finished ones and this run's own
// records are not, and a record naming no usable sender is left alone.
TEST_F(JobIntakeTest, RecoveryTakesUpTheUnfinishedJobsOfAJournal) {
    result_.status = ComposeStatus::Composed;
    result_.message.recipient = "doc@clinic.example.org";
    result_.message.document = "001 line\r\n";
    {
        // The journal leaves scope before the intake is built, much as a previous run would have
        // ended.
        JobJournal crashed(temp_);
        std::string why;
        crashed.Done(crashed.Append("127.0.0.1", "DDD1020", "Quorvel Electronic Health Message V1.5\r\ndone\r\n", why));
        ASSERT_TRUE(crashed.Append("127.0.0.1", "EEE1020", "Quorvel Electronic Health Message V1.5\r\nopen\r\n", why));
        ASSERT_TRUE(crashed.Append("10.1.2.3", "FFF1020", "\x02peer@x.org_2:.pit\x03frame", why));
    }
    JobIntake intake(settings_, log_, prompts_, home_, temp_, services_);
    // EEE and FFF count toward the 2; DDD was marked done and is skipped. Only EEE reaches the
    // composer and delivery, while FFF is merely logged as complete.
    EXPECT_EQ(intake.RecoverJournal(), 2u);
    ASSERT_EQ(delivered_.size(), 1u);
    EXPECT_EQ(delivered_[0].stem, "EEE1020");
    EXPECT_TRUE(delivered_[0].again);
    EXPECT_EQ(jobs_, std::vector<std::string>{"Quorvel Electronic Health Message V1.5\r\nopen\r\n"});
    EXPECT_TRUE(LogHas("The job FFF1020 from 10.1.2.3 was complete when the last run ended"));
    EXPECT_EQ(FilesIn(temp_), 0u);
    EXPECT_EQ(intake.RecoverJournal(), 0u);

    // A record whose sender is no address makes no path: it stays where it is.
    {
        JobJournal crashed(temp_);
        std::string why;
        // A sender that is not an address cannot form a safe spool path, so the record is logged
        // and left in temp_, and it does not count.
        ASSERT_TRUE(crashed.Append("../../elsewhere", "GGG1020", "Quorvel Electronic Health Message V1.5\r\n", why));
    }
    EXPECT_EQ(intake.RecoverJournal(), 0u);
    EXPECT_TRUE(LogHas("names no usable sender or stem"));
    EXPECT_EQ(FilesIn(temp_), 1u);
    EXPECT_EQ(delivered_.size(), 1u);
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
    Run("Quorvel Electronic Health Message V1.5\r\njob", "192.168.7.7");
    EXPECT_EQ(jobs_.size(), 1u);
    EXPECT_EQ(FilesIn(temp_), 0u);
}

TEST_F(JobIntakeTest, QueueHookTakesMatchingJobs) {
    fs::create_directories(root_ + "/queue");
    // A .vxh file in home_ names a FORMATCHECK text, a SRCDIR and a FileType. The key is matched
    // without regard to case and the value is trimmed, so "  LAB-ORDER  " matches "LAB-ORDER 17".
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
    // The queued copy has its bare LF turned into CRLF, and it is not offered to the composer.
    EXPECT_EQ(got, "LAB-ORDER 17\r\nline_2\r\n");
    // Jobs that do not match go on as usual.
    Run("other\r\n");
    // "other" matches no hook; the empty FORMATCHECK in empty.vxh does not take it, so it goes to
    // the composer.
    EXPECT_EQ(jobs_.size(), 1u);
    EXPECT_EQ(FilesIn(temp_), 0u);
}

TEST_F(JobIntakeTest, QueueHookWriteFailureShowsTheWarning) {
    ASSERT_TRUE(WriteFileAtomic(home_ + "bad.vxh", "FORMATCHECK=MATCH\r\nSRCDIR=" + root_ + "/no/such/dir/\r\nFILETYPE=x\r\n"));
    // SRCDIR does not exist, so the queue write fails. A warning prompt is shown, and the job is
    // still not handed to the composer.
    Run("MATCH\r\n");
    ASSERT_EQ(prompts_.Seen().size(), 1u);
    EXPECT_EQ(prompts_.Seen()[0].title, "Quorvel Printer Error");
    EXPECT_TRUE(StartsWith(prompts_.Seen()[0].text, "Warning. A printed Quorvel document failed to queue properly.Error was "));
    EXPECT_TRUE(jobs_.empty());
}

TEST_F(JobIntakeTest, UnwritableTempFolderIsLogged) {
    // Run builds the JobIntake from temp_, so changing it here points the intake at a folder that
    // does not exist.
    temp_ = root_ + "/no-such-temp/";
    // Neither the journal nor a spool file can take it: the job is not handed on.
    Run("Quorvel Electronic Health Message V1.5\r\njob\r\n");
    EXPECT_TRUE(LogHas("could not be created"));
    EXPECT_TRUE(LogHas("Unable to create spool file"));
    EXPECT_TRUE(jobs_.empty());
    // A job plainly of no use needs neither.
    Run("job\r\n");
    EXPECT_TRUE(LogHas("Printed document could not be handled by QVP."));
}

// The 4 MiB job is far over what is held in memory and goes the spool's way. The check only
// requires that more than half of its bytes reach the composer.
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
