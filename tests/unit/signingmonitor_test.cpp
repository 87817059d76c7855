// The signing-folder monitor: reading the recipient, stripping the header,
// placing the signature lines, and whole passes over a folder with a
// scripted token session.
#include "signing/SigningMonitor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <filesystem>
#include <fstream>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "delivery/ResolveServer.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "signing/SigningSession.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Builds a fresh, uniquely named folder under the system temp directory; mkdtemp fills in the six
// X characters in place, which is why the template is a mutable std::string. The result ends in
// "/" so callers can append file names directly.
std::string MakeTempFolder(const std::string& tag) {
    std::string tmpl = (fs::temp_directory_path() / ("qvsign-" + tag + "-XXXXXX")).string();
    return std::string(mkdtemp(tmpl.data())) + "/";
}

// The scripted session puts this line at the head of every signed result; the tests expect the
// monitor to replace it with the recipient line, or to drop it when the file has no header.
const std::string kMarker = "[[[------ SIGNED MESSAGE ------]]]";
// Two lines joined by CR LF. The prepared texts below expect the block to be inserted as "301 "
// followed by this value, so the first line gains a 301 number and the second already carries its
// own.
const std::string kBlock =
    "Signed by  : Jane Citizen <jane@clinic.org>, Hobart TAS\r\n"
    "301 Certificate: 0A1B Token: T1 issued by Fake Authority";

// Binary mode keeps CR LF and NUL bytes exactly as given, and trunc makes a rewrite replace the
// old contents rather than extend them.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Returns the whole file as bytes; a missing file yields an empty string because the failed
// stream's iterator equals the end iterator at once.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sorted, so tests can compare against a fixed vector whatever order the directory yields. Links,
// pipes and subfolders are listed too, not just regular files.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- MsgRecipientOf ----

struct RecipientCase {
    // Used as the generated test name, so it may hold only letters, digits and underscores.
    std::string name;
    // Written as the whole file, so everything after the first line is there only to show where
    // reading stops.
    std::string firstBytes;
    // The address MsgRecipientOf must return, or empty when the line is rejected.
    std::string expected;
};

// Each case gets its own temp folder, so no case can see another's file.
class MsgRecipientOfTest : public ::testing::TestWithParam<RecipientCase> {
   protected:
    void SetUp() override { dir_ = MakeTempFolder("recipient"); }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_P(MsgRecipientOfTest, ReadsAndChecksTheFirstLine) {
    WriteFile(dir_ + "f.txt", GetParam().firstBytes);
    EXPECT_EQ(MsgRecipientOf(dir_ + "f.txt"), GetParam().expected);
}

// Worked cases from the table: a bare user "jo" comes back as "jo@", a domain without a dot is
// rejected, and any key is accepted as long as its value holds an "@". In EndsAtNul the explicit
// length 26 keeps the NUL: 21 characters of header, the NUL, then "junk", and reading stops at the
// NUL.
std::vector<RecipientCase> RecipientCases() {
    std::vector<RecipientCase> cases = {
        {"Plain", "MsgRecipient=jo@clinic.org.au\r\n001 text", "jo@clinic.org.au"},
        {"AnyCaseAndBlanks", "msgRECIPIENT =  jo@clinic.org \nrest", "jo@clinic.org"},
        {"UserOnlyGetsAnAt", "MsgRecipient=jo\r\n", "jo@"},
        {"DomainWithoutDot", "MsgRecipient=jo@localhost\r\n", ""},
        {"OtherKeyKeepsItsValue", "To=bob@x.org\r\n", "bob@x.org"},
        {"OtherKeyWithoutAt", "To=bob\r\n", ""},
        {"NoKeyButAnAddress", "bob@x.org\r\n", "bob@x.org"},
        {"PitLine", "001 report\r\n", ""},
        {"Empty", "", ""},
        {"EndsAtNul", std::string("MsgRecipient=jo@x.org\0junk", 26), "jo@x.org"},
        {"EndsAtBareCr", "MsgRecipient=jo@x.org\rjunk@y.org", "jo@x.org"},
        {"AtInDomainOnly", "MsgRecipient=@x.org\r\n", "@x.org"},
    };
    // Each of the 13 characters a user part may not hold.
    for (char c : std::string(" |\\/?<>[]()\"'")) {
        // The character code names the case, because test names cannot hold these characters; a
        // space gives "Forbidden32". The bad character sits inside the user part, before the "@".
        cases.push_back({"Forbidden" + std::to_string(static_cast<int>(c)),
                         std::string("MsgRecipient=jo") + c + "x@clinic.org\r\n", ""});
    }
    // Twelve fixed cases plus the thirteen generated ones.
    return cases;
}

// The fourth argument turns each case's name field into the printed test name.
INSTANTIATE_TEST_SUITE_P(Lines, MsgRecipientOfTest, ::testing::ValuesIn(RecipientCases()),
                         [](const auto& info) { return info.param.name; });

// A file that cannot be opened gives an empty recipient instead of an error.
TEST(MsgRecipientOfFileTest, MissingFileHasNoRecipient) { EXPECT_EQ(MsgRecipientOf("/nonexistent/qv/f.txt"), ""); }

// ---- StripRecipientHeader ----

struct StripCase {
    const char* name;
    std::string source;
    std::string expected;
};

// No fixture is needed: StripRecipientHeader works on strings only.
class StripRecipientHeaderTest : public ::testing::TestWithParam<StripCase> {};

// The target starts non-empty, so the Empty case also proves the target is overwritten, not
// appended to.
TEST_P(StripRecipientHeaderTest, DropsTheHeaderAndAcknowledges) {
    std::string target = "left over";
    StripRecipientHeader(GetParam().source, target);
    EXPECT_EQ(target, GetParam().expected);
}

// The recipient line is dropped only when it is the first line, together with any blank lines
// after it. An Author line is dropped only when it directly follows, matched in any case anywhere
// in that line. Only the first "009 " line that starts a line is marked: the mark overwrites its
// first 12 characters, so "009 ----------" becomes "009 --- ACK --", and the shorter "009 ---" is
// extended to 12 characters. A NUL does not stop the search for the line.
INSTANTIATE_TEST_SUITE_P(
    Sources, StripRecipientHeaderTest,
    ::testing::Values(
        StripCase{"RecipientLine", "MsgRecipient=a@b.org\r\nline 2\r\n", "line 2\r\n"},
        StripCase{"BlankLinesAfterIt", "MsgRecipient=a@b.org\r\n\r\n\nline 2", "line 2"},
        StripCase{"AuthorLine", "MsgRecipient=a@b.org\r\nAuthor=Dr X\r\nline 3\r\n", "line 3\r\n"},
        StripCase{"AuthorAnyCaseAnywhere", "msgrecipient=a@b.org\nby AUTHOR=x\n\nline 3", "line 3"},
        StripCase{"AuthorNotSecond", "MsgRecipient=a@b.org\r\nline 2\r\nAuthor=x\r\n", "line 2\r\nAuthor=x\r\n"},
        StripCase{"NoRecipientLine", "Hello\r\nMsgRecipient=a@b.org\r\n", "Hello\r\nMsgRecipient=a@b.org\r\n"},
        StripCase{"OnlyTheRecipientLine", "MsgRecipient=a@b.org", ""},
        StripCase{"AckMarked", "001 a\r\n009 -------------\r\n999\r\n", "001 a\r\n009 --- ACK -----\r\n999\r\n"},
        StripCase{"AckAlreadyThere", "009 --- ACK -----\r\n", "009 --- ACK -----\r\n"},
        StripCase{"OnlyTheFirstAckLine", "009 ----------\r\n009 ----------\r\n",
                  "009 --- ACK --\r\n009 ----------\r\n"},
        StripCase{"AckLineNotAtLineStart", "x009 ----------\r\n", "x009 ----------\r\n"},
        StripCase{"AckAfterNul", std::string("a") + '\0' + "009 --------", std::string("a") + '\0' + "009 --- ACK "},
        StripCase{"AckAtTheEnd", "009 ---", "009 --- ACK "}, StripCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- InsertSignatureLines ----

struct InsertCase {
    const char* name;
    std::string line;
    std::string text;
    std::string expected;
};

// Like the strip tests, these run on strings alone, so there is no folder fixture.
class InsertSignatureLinesTest : public ::testing::TestWithParam<InsertCase> {};

TEST_P(InsertSignatureLinesTest, FollowsTheLastLineOfEachRunOf301Lines) {
    EXPECT_EQ(InsertSignatureLines(GetParam().line, GetParam().text), GetParam().expected);
}

// The signature line goes after the last 301 line of each run. A run ends at the next numbered
// line; free text does not end it. When a later 100 line starts another message, earlier runs are
// left unsigned. Every output line ends in CR LF, even from bare LF input. The final line is never
// examined as a run end, so a run closing the text gets no signature.
INSTANTIATE_TEST_SUITE_P(
    Texts, InsertSignatureLinesTest,
    ::testing::Values(InsertCase{"EmptyLineChangesNothing", "", "a\nb", "a\nb"},
                      InsertCase{"OneRun", "SIG", "001 h\r\n100 x\r\n301 a\r\n301 b\r\n999 e\r\n",
                                 "001 h\r\n100 x\r\n301 a\r\n301 b\r\nSIG\r\n999 e\r\n"},
                      InsertCase{"TwoRuns", "SIG", "100 x\r\n301 a\r\n200 y\r\n301 b\r\n301 c\r\n999",
                                 "100 x\r\n301 a\r\nSIG\r\n200 y\r\n301 b\r\n301 c\r\nSIG\r\n999\r\n"},
                      InsertCase{"OnlyTheLastMessage", "SIG", "100 m1\r\n301 a\r\n050 next\r\n100 m2\r\n301 b\r\n999",
                                 "100 m1\r\n301 a\r\n050 next\r\n100 m2\r\n301 b\r\nSIG\r\n999\r\n"},
                      InsertCase{"UnnumberedLinesDoNotEndARun", "SIG", "100 x\r\n301 a\r\nfree text\r\n301 b\r\n999",
                                 "100 x\r\n301 a\r\nfree text\r\n301 b\r\nSIG\r\n999\r\n"},
                      InsertCase{"LastLineIsNotLookedAt", "SIG", "100 x\r\n301 a", "100 x\r\n301 a\r\n"},
                      InsertCase{"NoNumberedLines", "SIG", "hello\nworld", "hello\r\nworld\r\n"},
                      InsertCase{"TwoLineBlock", "301 Signed by  : J\r\n301 Certificate: 1", "100 x\r\n301 a\r\n999",
                                 "100 x\r\n301 a\r\n301 Signed by  : J\r\n301 Certificate: 1\r\n999\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- passes over a folder ----

// A token session that answers from a script. Without a scripted answer the
// block is kBlock and the signed text is the frame around the message.
class ScriptedSession : public SigningSession {
   public:
    // Counts every call and runs the hook first. The reentrancy test uses the hook to fire a tick
    // while a signature is being built. Scripted blocks are used in order, and kBlock once they
    // run out. An empty block means "unsigned by choice"; "ERROR: CANCEL" and "ERROR: PRINT" mean
    // a refusal.
    std::string BuildSignatureBlock() override {
        ++builds;
        if (onBuild) onBuild();
        if (blocks.empty()) return kBlock;
        std::string b = blocks.front();
        blocks.pop_front();
        return b;
    }
    // Records what was asked to be signed, preferring the stream over the text when one is given.
    // One failure flag is consumed per call, and alwaysFail overrides the queue. A failed
    // signature is an empty string. The headers end in "\r\n\n", and the tests expect "\r\n\r\n"
    // in the saved file, so the line ends are normalised after signing.
    std::string SignMessage(const std::string& from, const std::string& to, const std::string& subject,
                            const std::string& fileName, const std::string& text, const std::string* stream) override {
        ++signs;
        calls.push_back({from, to, subject, fileName, stream ? *stream : text});
        bool fail = false;
        if (!failures.empty()) {
            fail = failures.front();
            failures.pop_front();
        }
        if (fail || alwaysFail) return {};
        return kMarker + "\r\nFrom: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
               "\r\n\nSIGNED:" + (stream ? *stream : text);
    }
    // The retry tests expect one clear between each failed attempt and the next.
    void ClearTokenInfo() override { ++clears; }

    struct Call {
        std::string from, to, subject, fileName, content;
    };
    // Blocks handed out in order by BuildSignatureBlock before it falls back to kBlock.
    std::deque<std::string> blocks;
    // Per-call failure flags for SignMessage, consumed front first; false entries let a call
    // succeed.
    std::deque<bool> failures;
    bool alwaysFail = false;
    // Empty unless a test sets it; when set, it runs inside each build before the block is
    // returned.
    std::function<void()> onBuild;
    int builds = 0, signs = 0, clears = 0;
    // One entry per SignMessage call, in call order, holding what the session was asked to sign.
    std::vector<Call> calls;
};

// A numbered message with a recipient header, an unmarked "009" line and one 301 run, used by most
// pass tests.
const std::string kPit =
    "MsgRecipient=jo@clinic.org\r\n001 head\r\n009 ----------\r\n100 msg\r\n301 text\r\n999 end\r\n";
// kPit as it is delivered: no recipient line, the ACK mark, the signature after the 301 line.
const std::string kPitPrepared =
    "001 head\r\n009 --- ACK --\r\n100 msg\r\n301 text\r\n301 " + kBlock + "\r\n999 end\r\n";

// Wires a SigningMonitor to temp folders and fakes. Each service records its calls and answers
// from fields the test can change: server_ for resolution, libraryWhy_ for library availability,
// and sendAnswers_ for transfers.
class MonitorPassTest : public ::testing::Test {
   protected:
    // Watch and output folders exist before the first tick. The settings switch monitoring on,
    // save to files and enable token signing, so a dropped file with a recipient is signed and
    // saved by default.
    void SetUp() override {
        root_ = MakeTempFolder("monitor");
        watch_ = root_ + "watch/";
        out_ = root_ + "out/";
        fs::create_directories(watch_);
        fs::create_directories(out_);
        settings_.Update([&](Settings& s) {
            s.MonitorSigningPath = true;
            s.MonitorPath = watch_;
            s.SavePath = out_;
            s.SaveMode = kSaveModeFile;
            s.HeSATokens = true;
        });
        // Every lookup is recorded, so tests can tell whether the recipient was resolved and how
        // often.
        services_.resolveServer = [this](const std::string& address) {
            resolved_.push_back(address);
            return server_;
        };
        // The library counts as available exactly when libraryWhy_ is empty; the reason text is
        // what the log quotes.
        services_.libraryAvailable = [this](std::string& why) {
            why = libraryWhy_;
            return libraryWhy_.empty();
        };
        // Text and stream transfers append to one list, so the order across both kinds is visible;
        // each call takes the next queued answer, and "OK" once the queue is empty.
        services_.sendText = [this](const std::string& name, const std::string& text, const ServerAddress&) {
            sent_.push_back({name, text});
            return sendAnswers_.empty() ? std::string("OK") : Pop(sendAnswers_);
        };
        services_.sendStream = [this](const std::string& name, const std::string& bytes, const ServerAddress&) {
            sent_.push_back({name, bytes});
            return sendAnswers_.empty() ? std::string("OK") : Pop(sendAnswers_);
        };
        services_.saveSettings = [this] { ++saves_; };
        // The outbox lives under its own home folder, so it never mixes with the watch or output
        // folders.
        outbox_ = std::make_unique<Outbox>(log_, root_ + "home/");
        services_.outbox = outbox_.get();
    }
    void TearDown() override { fs::remove_all(root_); }

    // Assumes a non-empty queue; the callers check that first.
    static std::string Pop(std::deque<std::string>& q) {
        std::string v = q.front();
        q.pop_front();
        return v;
    }
    // Built on first use, so a test can change settings and services, such as replacing
    // resolveServer, before the monitor exists.
    SigningMonitor& Monitor() {
        if (!monitor_) monitor_ = std::make_unique<SigningMonitor>(settings_, log_, prompts_, session_, services_);
        return *monitor_;
    }
    // A dropped file is taken on the tick after the one that first saw it unchanged.
    void Ticks(int n) {
        // With the rule above, a file written before the first tick needs two ticks: one to see
        // it, one to take it.
        for (int i = 0; i < n; ++i) Monitor().ScanMonitorPath();
    }
    // Counts log lines containing the text, each line at most once, so tests can check that a
    // message was logged once rather than on every tick.
    int LogCount(const std::string& text) const {
        int n = 0;
        for (const auto& l : log_.Lines()) n += l.find(text) != std::string::npos;
        return n;
    }

    std::string root_, watch_, out_;
    SettingsModel settings_;
    ActivityLog log_;
    ScriptedPrompts prompts_;
    ScriptedSession session_;
    SigningMonitor::Services services_;
    std::unique_ptr<Outbox> outbox_;
    std::unique_ptr<SigningMonitor> monitor_;
    // The default answer is a server, so forwarding goes to the send fakes unless a test swaps it
    // for Declined or a folder.
    Resolution server_ = Resolution::AtServer({"127.0.0.1", 9105});
    std::string libraryWhy_;
    std::vector<std::string> resolved_;
    std::vector<std::pair<std::string, std::string>> sent_;
    std::deque<std::string> sendAnswers_;
    int saves_ = 0;
};

TEST_F(MonitorPassTest, SignsSavesBothFilesAndRemovesTheDroppedOne) {
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(1);
    EXPECT_TRUE(fs::exists(watch_ + "report.pit"));  // first seen: may still be growing
    EXPECT_EQ(session_.builds, 0);
    Ticks(1);
    EXPECT_FALSE(fs::exists(watch_ + "report.pit"));
    ASSERT_EQ(Names(out_), (std::vector<std::string>{"report.pit", "report.pit.sign.eml"}));
    // The saved message keeps its recipient line in front of the prepared text.
    EXPECT_EQ(ReadFile(out_ + "report.pit"), "MsgRecipient=jo@clinic.org\r\n" + kPitPrepared);
    // The frame line became the recipient line; every line ends in CR LF.
    EXPECT_EQ(ReadFile(out_ + "report.pit.sign.eml"),
              "MsgRecipient=jo@clinic.org\r\nFrom: jane@clinic.org\r\nTo: jo@clinic.org\r\nSubject: File report.pit\r\n"
              "\r\nSIGNED:" +
                  kPitPrepared);
    ASSERT_EQ(session_.calls.size(), 1u);
    EXPECT_EQ(session_.calls[0].fileName, "report.pit");
    // With nothing left unprocessed, the caption carries no count.
    EXPECT_EQ(Monitor().View().signingPathGroupCaption, "Monitor Path for Signing");
}

// The file has no header line, so only its name can supply the address the signed part is sent to.
TEST_F(MonitorPassTest, NameGivesTheRecipientWhenTheFileHasNoHeader) {
    WriteFile(watch_ + "jo@clinic.org_4711.txt", "Dear Jo,\nresults attached.\n");
    Ticks(2);
    ASSERT_EQ(Names(out_), (std::vector<std::string>{"jo@clinic.org_4711.txt", "jo@clinic.org_4711.txt.sign.eml"}));
    // No header: the frame line is removed, the message has no recipient line, no numbered lines: no signature lines.
    EXPECT_EQ(ReadFile(out_ + "jo@clinic.org_4711.txt"), "Dear Jo,\r\nresults attached.\r\n");
    EXPECT_EQ(
        ReadFile(out_ + "jo@clinic.org_4711.txt.sign.eml").rfind("From: jane@clinic.org\r\nTo: jo@clinic.org\r\n", 0),
        0u);
}

// Three ticks leave time for both files to be seen unchanged and rejected; each stays in place and
// adds to the count shown in the caption.
TEST_F(MonitorPassTest, FileWithoutRecipientStaysAndIsCounted) {
    WriteFile(watch_ + "letter.txt", "no header here\r\n");
    WriteFile(watch_ + "other.txt", "none either\r\n");
    Ticks(3);
    EXPECT_TRUE(fs::exists(watch_ + "letter.txt"));
    EXPECT_TRUE(Names(out_).empty());
    EXPECT_EQ(Monitor().View().UnprocessedCount, 2);
    EXPECT_EQ(Monitor().View().signingPathGroupCaption, "Monitor Path for Signing - 2 unprocessed.");
}

// Ticks between the two drops let the first copy be taken before the name reappears.
TEST_F(MonitorPassTest, SameNameTwiceGivesDistinctFiles) {
    WriteFile(watch_ + "a.pit", kPit);
    Ticks(2);
    WriteFile(watch_ + "a.pit", kPit);
    Ticks(2);
    auto names = Names(out_);
    ASSERT_EQ(names.size(), 4u);
    int signedCount = 0;
    // 9 is the length of ".sign.eml", so this counts names ending in it.
    for (const auto& n : names) signedCount += n.size() > 9 && n.substr(n.size() - 9) == ".sign.eml";
    EXPECT_EQ(signedCount, 2);
    // The second pair shares one unique stem: "a.<unique>.pit" and "a.<unique>.pit.sign.eml".
    std::string second;
    // Skips the first pair and every companion, leaving the second message file.
    for (const auto& n : names)
        if (n != "a.pit" && n != "a.pit.sign.eml" && n.find(".sign.eml") == std::string::npos) second = n;
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second.rfind("a.", 0), 0u);
    EXPECT_TRUE(fs::exists(out_ + second + ".sign.eml"));
}

// The append between ticks changes the size, so the second tick counts as a new first sighting and
// only the third takes the file.
TEST_F(MonitorPassTest, GrowingFileWaitsUntilItIsStill) {
    WriteFile(watch_ + "report.pit", "MsgRecipient=jo@clinic.org\r\n001 head\r\n");
    Ticks(1);
    { std::ofstream(watch_ + "report.pit", std::ios::app) << "100 more\r\n"; }
    Ticks(1);
    EXPECT_TRUE(fs::exists(watch_ + "report.pit"));
    EXPECT_EQ(session_.builds, 0);
    Ticks(1);
    EXPECT_FALSE(fs::exists(watch_ + "report.pit"));
    EXPECT_NE(ReadFile(out_ + "report.pit").find("100 more"), std::string::npos);
}

// An exclusive flock on an open descriptor. The test expects the file to stay while it is held;
// after close, one tick is enough because the file was already seen unchanged.
TEST_F(MonitorPassTest, LockedFileIsLeftForALaterTick) {
    WriteFile(watch_ + "report.pit", kPit);
    int fd = open((watch_ + "report.pit").c_str(), O_RDONLY);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    Ticks(3);
    EXPECT_TRUE(fs::exists(watch_ + "report.pit"));
    EXPECT_TRUE(Names(out_).empty());
    close(fd);
    Ticks(1);
    EXPECT_FALSE(fs::exists(watch_ + "report.pit"));
}

struct IdleCase {
    const char* name;
    bool signingOn;
    std::string libraryWhy;
    std::string logged;
};

// Runs the pass fixture once per reason signing cannot happen.
class MonitorIdleTest : public MonitorPassTest, public ::testing::WithParamInterface<IdleCase> {};

// Four ticks while signing is impossible must leave the file byte for byte and never resolve or
// build, yet count it as unprocessed.
TEST_P(MonitorIdleTest, NothingIsTouchedWhenNothingCanSign) {
    settings_.Update([&](Settings& s) { s.HeSATokens = GetParam().signingOn; });
    libraryWhy_ = GetParam().libraryWhy;
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(4);
    EXPECT_EQ(ReadFile(watch_ + "report.pit"), kPit);
    EXPECT_TRUE(Names(out_).empty());
    EXPECT_EQ(session_.builds, 0);
    EXPECT_TRUE(resolved_.empty());
    EXPECT_EQ(LogCount(GetParam().logged), 1);  // said once, not on every tick
    EXPECT_EQ(Monitor().View().UnprocessedCount, 1);
    // Once signing is possible the file is signed.
    settings_.Update([&](Settings& s) { s.HeSATokens = true; });
    libraryWhy_.clear();
    Ticks(1);
    EXPECT_FALSE(fs::exists(watch_ + "report.pit"));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, MonitorIdleTest,
    ::testing::Values(IdleCase{"SigningOff", false, "", "are left unsigned: signing is switched off"},
                      IdleCase{"NoLibrary", true, "QV ZOV PKI Library missing",
                               "are left unsigned: the signing library is not available (QV ZOV PKI Library missing)"}),
    [](const auto& info) { return std::string(info.param.name); });

// With monitoring off nothing happens. A missing folder turns the path label red and still builds
// nothing.
TEST_F(MonitorPassTest, MonitoringOffOrNoFolderDoesNothing) {
    WriteFile(watch_ + "report.pit", kPit);
    settings_.Update([](Settings& s) { s.MonitorSigningPath = false; });
    Ticks(3);
    EXPECT_TRUE(fs::exists(watch_ + "report.pit"));
    settings_.Update([&](Settings& s) {
        s.MonitorSigningPath = true;
        s.MonitorPath = root_ + "absent/";
    });
    Ticks(2);
    EXPECT_TRUE(Monitor().View().monitorPathLabelRed);
    EXPECT_EQ(session_.builds, 0);
}

// In client mode the signed part is sent before the message, nothing is written to the output
// folder, and each transfer logs its answer.
TEST_F(MonitorPassTest, ForwardsSignedThenMessageAndRemovesTheFile) {
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeClient; });
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(2);
    EXPECT_EQ(resolved_, std::vector<std::string>{"jo@clinic.org"});
    ASSERT_EQ(sent_.size(), 2u);
    EXPECT_EQ(sent_[0].first, "report.pit.sign.eml");
    EXPECT_EQ(sent_[0].second.rfind("MsgRecipient=jo@clinic.org\r\nFrom: jane@clinic.org\r\n", 0), 0u);
    EXPECT_EQ(sent_[1].first, "report.pit");
    EXPECT_EQ(sent_[1].second, kPitPrepared);  // the message itself carries no recipient line
    EXPECT_FALSE(fs::exists(watch_ + "report.pit"));
    EXPECT_TRUE(Names(out_).empty());
    EXPECT_EQ(LogCount("Transfer to Quorvel for sending :OK"), 2);
}

// Answers are consumed by the transfers in order; sends is how many transfers happen before the
// pass stops.
struct SendFailureCase {
    const char* name;
    std::deque<std::string> answers;
    size_t sends;
};

class ForwardFailureTest : public MonitorPassTest, public ::testing::WithParamInterface<SendFailureCase> {};

// Whichever transfer is refused, the dropped file keeps its original bytes and the refusal is
// logged once.
TEST_P(ForwardFailureTest, FailedTransferKeepsTheFileAndEndsThePass) {
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeClient; });
    sendAnswers_ = GetParam().answers;
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(2);
    EXPECT_EQ(sent_.size(), GetParam().sends);
    EXPECT_EQ(ReadFile(watch_ + "report.pit"), kPit);
    EXPECT_EQ(LogCount("Transfer to Quorvel for sending :ERROR: refused"), 1);
}

INSTANTIATE_TEST_SUITE_P(Parts, ForwardFailureTest,
                         ::testing::Values(SendFailureCase{"SignedPart", {"ERROR: refused"}, 1},
                                           SendFailureCase{"MessagePart", {"OK", "ERROR: refused"}, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Four ticks ask the resolver only once for the unchanged file. Rewriting it with new contents
// makes it a new candidate, so after two more ticks it is asked again.
TEST_F(MonitorPassTest, DeclinedAddressKeepsTheFileAndIsNotAskedAgainUntilItChanges) {
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeClient; });
    server_ = Resolution::Declined();
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(4);
    EXPECT_EQ(resolved_.size(), 1u);
    EXPECT_EQ(ReadFile(watch_ + "report.pit"), kPit);
    EXPECT_EQ(Monitor().View().UnprocessedCount, 1);
    WriteFile(watch_ + "report.pit", kPit + "999 again\r\n");
    Ticks(2);
    EXPECT_EQ(resolved_.size(), 2u);
    EXPECT_TRUE(fs::exists(watch_ + "report.pit"));
}

// A folder answer bypasses the senders: both files are written there and the dropped file is
// removed.
TEST_F(MonitorPassTest, ChosenFolderTakesTheFile) {
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeClient; });
    const std::string chosen = root_ + "chosen";
    fs::create_directories(chosen);
    server_ = Resolution::IntoFolder(chosen + "/");
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(2);
    EXPECT_EQ(Names(chosen), (std::vector<std::string>{"report.pit", "report.pit.sign.eml"}));
    EXPECT_TRUE(sent_.empty());
    EXPECT_FALSE(fs::exists(watch_ + "report.pit"));
}

// An empty folder counts as cancelled. No block is built, which shows resolution happens before
// signing.
TEST_F(MonitorPassTest, CancelledFolderChoiceEndsThePass) {
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeClient; });
    server_ = Resolution::IntoFolder("");
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(2);
    EXPECT_TRUE(fs::exists(watch_ + "report.pit"));
    EXPECT_EQ(session_.builds, 0);
}

// The "Addressing Problem" box itself, as the program asks it when no server
// copy serves the recipient: only a folder actually chosen takes the file.
struct AddressingCase {
    const char* name;
    MsgAnswer answer;
    // With chooseFolder false the prompts double has no folder queued for the chooser to return.
    bool chooseFolder;  // after Yes: a folder is chosen (else the choice is cancelled)
    bool fileStays;
};

class AddressingProblemTest : public MonitorPassTest, public ::testing::WithParamInterface<AddressingCase> {};

// Uses the real ResolveServer with a lookup that always returns an empty ServerAddress. The tests
// expect that to raise the Addressing Problem box, whose answers come from the prompts double.
TEST_P(AddressingProblemTest, OnlyAChosenFolderTakesTheFile) {
    const AddressingCase& c = GetParam();
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeClient; });
    int asked = 0;
    services_.resolveServer = [this, &asked](const std::string& address) {
        ++asked;
        return ResolveServer(address, [](const std::string&) { return ServerAddress{}; }, log_, prompts_);
    };
    const std::string chosen = root_ + "chosen/";
    fs::create_directories(chosen);
    prompts_.QueueAnswer(c.answer);
    if (c.chooseFolder) prompts_.QueueFolder(chosen);
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(2);

    // The first box must be the addressing question, with the recipient taken from the file's
    // header.
    const auto seen = prompts_.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].title, "Addressing Problem");
    EXPECT_EQ(seen[0].text, "I was unable to find a server able to accept messages for jo@clinic.org\r\n\r\nDo you want "
                            "to save the Electronic Message instead?");
    EXPECT_TRUE(sent_.empty());
    EXPECT_TRUE(Names(out_).empty());
    // Every path that keeps the file leaves it untouched, unsigned and out of the chosen folder.
    // Three more ticks still leave it in place.
    if (c.fileStays) {
        EXPECT_EQ(ReadFile(watch_ + "report.pit"), kPit);  // untouched
        EXPECT_TRUE(Names(chosen).empty());
        EXPECT_EQ(session_.signs, 0);
        Ticks(3);
        EXPECT_TRUE(fs::exists(watch_ + "report.pit"));
        // A declined address is not asked about again while the file is unchanged.
        if (c.answer == MsgAnswer::No) {
            EXPECT_EQ(asked, 1);
        }
    } else {
        EXPECT_FALSE(fs::exists(watch_ + "report.pit"));
        EXPECT_EQ(Names(chosen), (std::vector<std::string>{"report.pit", "report.pit.sign.eml"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, AddressingProblemTest,
                         ::testing::Values(AddressingCase{"NoKeepsTheFile", MsgAnswer::No, false, true},
                                           AddressingCase{"YesWithAFolderSavesThere", MsgAnswer::Yes, true, false},
                                           AddressingCase{"YesWithoutAFolderKeepsTheFile", MsgAnswer::Yes, false,
                                                          true}),
                         [](const auto& info) { return std::string(info.param.name); });

// What happens to the files that were counted as unprocessed.
struct EmptiedCase {
    const char* name;
    // Removes both unprocessed files from the watch folder, the second argument giving the rename
    // cases a target.
    std::function<void(const std::string& watch, const std::string& elsewhere)> empty;
};

class CaptionTest : public MonitorPassTest, public ::testing::WithParamInterface<EmptiedCase> {};

// Two ticks leave both headerless files counted. Emptying the folder by either way must reset the
// caption and count on the next tick and notify the window.
TEST_P(CaptionTest, EmptyFolderShowsThePlainCaptionAgain) {
    int changes = 0;
    services_.viewChanged = [&changes] { ++changes; };
    WriteFile(watch_ + "letter.txt", "no header here\r\n");
    WriteFile(watch_ + "other.txt", "none either\r\n");
    Ticks(2);
    ASSERT_EQ(Monitor().View().signingPathGroupCaption, "Monitor Path for Signing - 2 unprocessed.");
    ASSERT_EQ(Monitor().View().UnprocessedCount, 2);

    const std::string elsewhere = root_ + "elsewhere/";
    fs::create_directories(elsewhere);
    GetParam().empty(watch_, elsewhere);
    // Reset before the tick, so only notifications from this tick are counted.
    changes = 0;
    Ticks(1);
    EXPECT_EQ(Monitor().View().signingPathGroupCaption, "Monitor Path for Signing");
    EXPECT_EQ(Monitor().View().UnprocessedCount, 0);
    EXPECT_GT(changes, 0);  // the window is told to show it
}

INSTANTIATE_TEST_SUITE_P(
    Ways, CaptionTest,
    ::testing::Values(EmptiedCase{"Deleted",
                                  [](const std::string& watch, const std::string&) {
                                      fs::remove(watch + "letter.txt");
                                      fs::remove(watch + "other.txt");
                                  }},
                      EmptiedCase{"MovedAway",
                                  [](const std::string& watch, const std::string& elsewhere) {
                                      fs::rename(watch + "letter.txt", elsewhere + "letter.txt");
                                      fs::rename(watch + "other.txt", elsewhere + "other.txt");
                                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Removing one file lowers the count on the next tick; giving the other a header lets it be signed
// after two more ticks, and the count clears.
TEST_F(MonitorPassTest, CaptionCountsWhatIsLeftAsFilesGo) {
    WriteFile(watch_ + "letter.txt", "no header here\r\n");
    WriteFile(watch_ + "other.txt", "none either\r\n");
    Ticks(2);
    EXPECT_EQ(Monitor().View().signingPathGroupCaption, "Monitor Path for Signing - 2 unprocessed.");
    fs::remove(watch_ + "letter.txt");
    Ticks(1);
    EXPECT_EQ(Monitor().View().signingPathGroupCaption, "Monitor Path for Signing - 1 unprocessed.");
    // Given a recipient, the last one is signed and taken.
    WriteFile(watch_ + "other.txt", kPit);
    Ticks(2);
    EXPECT_FALSE(fs::exists(watch_ + "other.txt"));
    EXPECT_EQ(Monitor().View().signingPathGroupCaption, "Monitor Path for Signing");
}

class SigningRefusedTest : public MonitorPassTest, public ::testing::WithParamInterface<const char*> {};

// A refusal from the block switches monitoring off and saves the settings once. The third tick
// then does nothing, and the message is never signed.
TEST_P(SigningRefusedTest, CancelOrPrintSwitchesMonitoringOffAndKeepsTheFile) {
    session_.blocks = {GetParam()};
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(3);
    EXPECT_FALSE(settings_.Snapshot().MonitorSigningPath);
    EXPECT_EQ(saves_, 1);
    EXPECT_EQ(ReadFile(watch_ + "report.pit"), kPit);
    EXPECT_TRUE(Names(out_).empty());
    EXPECT_EQ(session_.signs, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, SigningRefusedTest, ::testing::Values("ERROR: CANCEL", "ERROR: PRINT"));

// An empty block sends the file unsigned. It is stripped and ACK-marked but gets no signature
// lines, and no .sign.eml companion is written.
TEST_F(MonitorPassTest, UnsignedByChoiceIsSavedWithoutACompanion) {
    session_.blocks = {""};
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(2);
    EXPECT_EQ(Names(out_), std::vector<std::string>{"report.pit"});
    EXPECT_EQ(ReadFile(out_ + "report.pit"),
              "MsgRecipient=jo@clinic.org\r\n001 head\r\n009 --- ACK --\r\n100 msg\r\n301 text\r\n999 end\r\n");
    EXPECT_FALSE(fs::exists(watch_ + "report.pit"));
    EXPECT_EQ(LogCount("is sent without a signature, as chosen"), 1);
}

// The first SignMessage fails and the second succeeds, with the token cleared in between and the
// block built again. No box is shown, and the rebuilt block is inserted once, not on top of the
// first.
TEST_F(MonitorPassTest, FailedSignatureIsTriedAgainWithAFreshLogon) {
    session_.failures = {true};
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(2);
    EXPECT_EQ(session_.signs, 2);
    EXPECT_EQ(session_.clears, 1);
    EXPECT_EQ(session_.builds, 2);
    EXPECT_TRUE(prompts_.Seen().empty());
    EXPECT_EQ(ReadFile(out_ + "report.pit"),
              "MsgRecipient=jo@clinic.org\r\n" + kPitPrepared);  // one signature, not two
}

struct GiveUpCase {
    const char* name;
    MsgAnswer answer;
    bool delivered;
};

class SigningGivesUpTest : public MonitorPassTest, public ::testing::WithParamInterface<GiveUpCase> {};

// Every attempt fails, so signing stops after kMaxMonitorSigningAttempts and clears the token
// before each retry, one fewer time than it signs. Yes saves the file unsigned and keeps
// monitoring on; No and Cancel keep the file and switch monitoring off.
TEST_P(SigningGivesUpTest, AfterTheBoundTheUserDecides) {
    session_.alwaysFail = true;
    prompts_.QueueAnswer(GetParam().answer);
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(2);
    EXPECT_EQ(session_.signs, kMaxMonitorSigningAttempts);
    EXPECT_EQ(session_.clears, kMaxMonitorSigningAttempts - 1);
    EXPECT_EQ(LogCount("could not be signed after " + std::to_string(kMaxMonitorSigningAttempts) + " attempts"), 1);
    auto seen = prompts_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Digital Signing");
    EXPECT_EQ(seen[0].text,
              "QVP is not able to Sign this message.\r\n  The signing token did not sign the message."
              "\r\n\r\nWould you like to send the message without signing?");
    EXPECT_EQ(seen[0].buttons, MsgButtons::YesNoCancel);
    EXPECT_EQ(fs::exists(watch_ + "report.pit"), !GetParam().delivered);
    EXPECT_EQ(settings_.Snapshot().MonitorSigningPath, GetParam().delivered);
    EXPECT_EQ(Names(out_), GetParam().delivered ? std::vector<std::string>{"report.pit"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Answers, SigningGivesUpTest,
                         ::testing::Values(GiveUpCase{"YesSendsUnsigned", MsgAnswer::Yes, true},
                                           GiveUpCase{"NoKeeps", MsgAnswer::No, false},
                                           GiveUpCase{"CancelKeeps", MsgAnswer::Cancel, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The output folder cannot be made because its parent is a regular file. Over four ticks the file
// stays intact and the failure is logged once, not on every tick.
TEST_F(MonitorPassTest, UnwritableOutputKeepsTheFileAndLeavesNoHalf) {
    // An output folder that cannot be made: its parent is a file.
    WriteFile(root_ + "blocker", "x");
    settings_.Update([&](Settings& s) { s.SavePath = root_ + "blocker/out/"; });
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(4);
    EXPECT_EQ(ReadFile(watch_ + "report.pit"), kPit);
    EXPECT_EQ(LogCount("Unable to write electronic message to destination"), 1);
}

// A missing output folder is created, and the usual pair is saved in it.
TEST_F(MonitorPassTest, MissingOutputFolderIsCreated) {
    settings_.Update([&](Settings& s) { s.SavePath = root_ + "new-out/"; });
    WriteFile(watch_ + "report.pit", kPit);
    Ticks(2);
    EXPECT_FALSE(fs::exists(watch_ + "report.pit"));
    EXPECT_EQ(Names(root_ + "new-out/"), (std::vector<std::string>{"report.pit", "report.pit.sign.eml"}));
}

// A file already in the output folder under the "report.___" name is neither read nor overwritten
// nor removed, and the pair is still written beside it.
TEST_F(MonitorPassTest, StaleTemporaryFileIsNeitherUsedNorTouched) {
    WriteFile(watch_ + "report.pit", kPit);
    // Another writer's temporary file of the message's name.
    WriteFile(out_ + "report.___", "someone else's");
    Ticks(2);
    EXPECT_FALSE(fs::exists(watch_ + "report.pit"));
    EXPECT_EQ(Names(out_), (std::vector<std::string>{"report.___", "report.pit", "report.pit.sign.eml"}));
    EXPECT_EQ(ReadFile(out_ + "report.___"), "someone else's");
}

// Symlinks, whether to a file outside the folder or inside it, and a named pipe are skipped and
// logged once each. Only the regular file is signed.
TEST_F(MonitorPassTest, LinksAndOtherNonFilesAreLeftAlone) {
    // A link to a private file elsewhere, and a link to a file inside the folder.
    WriteFile(root_ + "private.txt", "MsgRecipient=jo@clinic.org\r\nsecret\r\n");
    fs::create_symlink(root_ + "private.txt", watch_ + "outside.pit");
    WriteFile(watch_ + "inside.txt", kPit);
    fs::create_symlink(watch_ + "inside.txt", watch_ + "inside-link.pit");
    // A named pipe that nothing writes to, so the folder holds a non-file entry.
    ASSERT_EQ(mkfifo((watch_ + "pipe.pit").c_str(), 0600), 0);
    Ticks(3);
    EXPECT_TRUE(fs::is_symlink(watch_ + "outside.pit"));
    EXPECT_TRUE(fs::is_symlink(watch_ + "inside-link.pit"));
    EXPECT_TRUE(fs::exists(watch_ + "pipe.pit"));
    EXPECT_EQ(Names(out_), (std::vector<std::string>{"inside.txt", "inside.txt.sign.eml"}));
    for (const char* name : {"outside.pit", "inside-link.pit", "pipe.pit"})
        EXPECT_EQ(LogCount("The entry " + std::string(name) + " in the monitor folder is not a regular file"), 1) << name;
}

// The hook fires a tick during the first build. That nested tick must return at once, so the block
// is built only once and one pair is saved.
TEST_F(MonitorPassTest, TickDuringAPassReturnsAtOnce) {
    WriteFile(watch_ + "report.pit", kPit);
    int nested = 0;
    session_.onBuild = [&] {
        ++nested;
        Monitor().ScanMonitorPath();  // the timer firing while a box is up
    };
    Ticks(2);
    EXPECT_EQ(nested, 1);
    EXPECT_EQ(session_.builds, 1);
    EXPECT_EQ(Names(out_).size(), 2u);
}

// A picked folder is stored with a trailing slash. The second click finds no queued folder and
// changes nothing. Each menu click toggles monitoring. Three saves means the folder pick and two
// toggles; the cancelled pick saves nothing.
TEST_F(MonitorPassTest, MenuAndFolderButton) {
    prompts_.QueueFolder(root_ + "picked");
    Monitor().MonitorFileBtnClick();
    EXPECT_EQ(settings_.Snapshot().MonitorPath, root_ + "picked/");
    ASSERT_FALSE(prompts_.Seen().empty());
    EXPECT_EQ(prompts_.Seen().back().title, "Select a path to monitor for Files to sign");
    Monitor().MonitorFileBtnClick();  // cancelled: unchanged
    EXPECT_EQ(settings_.Snapshot().MonitorPath, root_ + "picked/");
    Monitor().MonitorPathforfilestoSign1Click();
    EXPECT_FALSE(settings_.Snapshot().MonitorSigningPath);
    Monitor().MonitorPathforfilestoSign1Click();
    EXPECT_TRUE(settings_.Snapshot().MonitorSigningPath);
    EXPECT_EQ(saves_, 3);
}

}  // namespace
}  // namespace qv
