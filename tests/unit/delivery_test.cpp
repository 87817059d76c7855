/*
 * Tests MessageDelivery and Outbox end to end against real temporary folders and loopback sockets.
 * DeliveryTest wires together a settings model, an activity log, scripted prompts and an outbox
 * rooted in a temporary program folder. It adds a resolver lambda that records each domain asked
 * and returns the Resolution the test chose, then hands composed messages to DeliverMessage. File
 * and server modes save into the configured folder. Client mode resolves the recipient's domain
 * and forwards each file to a server copy as a frame, then also saves locally when a path is set.
 * Helper servers record frames, refuse connections, or accept and never read, while a file-size
 * limit makes writes fail.
 */
#include "delivery/Delivery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "platform/doubles/LoopbackPorts.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "support/Base64.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Reads a whole file as raw bytes.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string kAddress = "ward@hospital.example";
const std::string kStem = "18C2A4F1B3E81020";
// Message files are named address, '_' and the stem, followed by the extension.
const std::string kName = kAddress + "_" + kStem;
const std::vector<std::string> kPitLines = {"ward@hospital.example:PIT", "PIT line 1", "PIT line 2"};
// The saved and forwarded body is the lines after the address line, each ended by CRLF.
const std::string kPitBody = "PIT line 1\r\nPIT line 2\r\n";
// Four- and three-line signed companions: both are saved, but the client tests show only the
// four-line one is forwarded.
const std::vector<std::string> kSigned4 = {"[[[------ SIGNED MESSAGE ------]]]", "From: a", "To: b", "QUJD"};
const std::vector<std::string> kSigned3 = {"[[[------ SIGNED MESSAGE ------]]]", "From: a", "QUJD"};
const std::string kWriteFailed = "Unable to write electronic message to destination \r\n";

// mkdtemp creates a unique empty folder. The stored path ends in '/', so names append directly,
// and the whole tree is removed on destruction with errors ignored.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/qv_delivery_XXXXXX";
        path_ = std::string(mkdtemp(pattern)) + "/";
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename().string());
        // Sorted so that comparisons do not depend on directory order.
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(path_ + name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void Write(const std::string& name, const std::string& content) const {
        std::ofstream(path_ + name, std::ios::binary) << content;
    }

private:
    std::string path_;
};

// A server copy's job port as far as forwarding sees it: takes connections on
// 127.0.0.1 and keeps every byte each one sent until it closed.
class FrameCatcher {
public:
    // Binds a free loopback port, listens with a backlog of 8 and starts the accept thread. The
    // pipe lets Collect wake a poll that otherwise waits forever.
    FrameCatcher() {
        listen_ = BindAnyLoopbackPort(&port_);
        EXPECT_NE(port_, 0);  // bound
        EXPECT_EQ(listen(listen_, 8), 0);
        EXPECT_EQ(pipe(wake_), 0);
        thread_ = std::thread([this] { Run(); });
    }
    ~FrameCatcher() {
        // Stopping and joining the thread comes before closing the sockets it polls.
        Collect();
        close(listen_);
        close(wake_[0]);
        close(wake_[1]);
    }
    int Port() const { return port_; }
    // Every frame received so far, in arrival order; stops the catcher.
    std::vector<std::string> Collect() {
        // Only the first call stops the thread. Later calls return the frames already kept, which
        // the joined thread no longer changes.
        if (thread_.joinable()) {
            EXPECT_EQ(write(wake_[1], "x", 1), 1);
            thread_.join();
        }
        return frames_;
    }

private:
    void Run() {
        for (;;) {
            pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) continue;
            // A pending connection is served before the wake byte is looked at.
            if (fds[0].revents & POLLIN) {
                TakeOne();
                continue;
            }
            // Told to stop: take what is still queued, then end.
            fcntl(listen_, F_SETFL, O_NONBLOCK);
            while (TakeOne()) {
            }
            return;
        }
    }
    // Reads one connection until the sender closes it, so a frame is everything sent on one
    // connection. Returns false when no connection could be accepted.
    bool TakeOne() {
        int conn = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return false;
        std::string frame;
        char buf[65536];
        ssize_t n;
        while ((n = read(conn, buf, sizeof buf)) > 0) frame.append(buf, static_cast<size_t>(n));
        close(conn);
        frames_.push_back(frame);
        return true;
    }

    int listen_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread thread_;
    std::vector<std::string> frames_;
};

// A loopback port that is bound but not listening: connecting is refused.
class RefusingPort {
public:
    // Bound but never listening, so connection attempts to this port are refused.
    RefusingPort() {
        fd_ = BindAnyLoopbackPort(&port_);
        EXPECT_NE(port_, 0);  // bound
    }
    ~RefusingPort() { close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A server copy that takes the connection and then never reads: the kernel
// accepts on the listening socket, so the sender fills the small buffers and
// waits.
class StallingPort {
public:
    StallingPort() {
        fd_ = BindAnyLoopbackPort(&port_);
        EXPECT_NE(port_, 0);  // bound
        const int small = 4096;  // before listen, so accepted connections get it too
        // With a 4 KiB receive buffer the unread data piles up quickly, and the sender's writes
        // block.
        EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        EXPECT_EQ(listen(fd_, 8), 0);
    }
    ~StallingPort() { close(fd_); }
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// STX, the base name, a kind marker (":" for text, ":BIN:" for binary), the extension, ETX, then
// the body; e.g. Frame("a", ":", ".pit", "b") is "\x02a:.pit\x03b".
std::string Frame(const std::string& base, const std::string& kind, const std::string& ext, const std::string& body) {
    return "\x02" + base + kind + ext + "\x03" + body;
}

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

class DeliveryTest : public ::testing::Test {
protected:
    void Configure(int mode, bool msgRecipient, const std::string& savePath) {
        settings_.Update([&](Settings& s) {
            // The tests use SaveMode for the mode, MsgRecipient for whether saved files start with
            // a "MsgRecipient=" line, and SavePath for the output folder.
            s.SaveMode = mode;
            s.MsgRecipient = msgRecipient;
            s.SavePath = savePath;
        });
    }
    // The message as composition hands it over, from its address line, body
    // lines (a letter's as Base64) and signed lines.
    static ComposedMessage Message(const std::vector<std::string>& lines, const std::vector<std::string>& signedLines,
                                   const std::string& extension) {
        ComposedMessage m;
        if (!lines.empty()) m.recipient = PieceOf(lines[0], ':', 1);
        // The extension picks the format. Anything other than .rtf or .hl7 counts as PIT.
        m.format = extension == ".rtf" ? MessageFormat::RTF : extension == ".hl7" ? MessageFormat::HL7 : MessageFormat::PIT;
        // The body is every line after the address line. With no lines at all, both iterators are
        // end and the body is empty.
        const std::vector<std::string> body(lines.empty() ? lines.end() : lines.begin() + 1, lines.end());
        // An RTF body is Base64 spread over lines. The lines are joined with no separator and
        // decoded into the binary document.
        if (m.format == MessageFormat::RTF) {
            std::string base64;
            for (const auto& l : body) base64 += l;
            Base64DecodeToStream(base64, m.document);
        } else if (!body.empty()) {
            m.document = JoinLinesCrLf(body);
        }
        if (!signedLines.empty()) m.signedCompanion = JoinLinesCrLf(signedLines);
        return m;
    }
    void Deliver(const std::vector<std::string>& lines, const std::vector<std::string>& signedLines,
                 const std::string& extension) {
        delivery_.DeliverMessage(Message(lines, signedLines, extension), kStem);
    }
    void UseServer(const ServerAddress& server) { resolution_ = Resolution::AtServer(server); }
    bool LogHas(const std::string& part) const {
        const auto logs = LogTexts();
        return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return Contains(l, part); });
    }
    // Log texts without their time stamps, oldest first.
    std::vector<std::string> LogTexts() const {
        std::vector<std::string> texts;
        // Inserting each line at the front reverses the log's order. substr(9) cuts off the time
        // stamp.
        for (const auto& line : log_.Lines()) texts.insert(texts.begin(), line.substr(9));
        return texts;
    }
    std::vector<std::string> Shown() const {
        std::vector<std::string> texts;
        for (const auto& s : prompts_.Seen()) texts.push_back(s.text);
        return texts;
    }
    std::string SavedLog(const std::string& folder) const {
        // The log text of a successful save, with its line break before " to".
        return "Saved message for " + kAddress + "\r\n to " + folder;
    }

    SettingsModel settings_;
    ActivityLog log_;
    ScriptedPrompts prompts_;
    TempFolder out_;
    TempFolder home_;  // the program folder, where undelivered messages wait
    // Members are built in declaration order, so log_ and home_ exist before outbox_, and every
    // collaborator exists before delivery_.
    Outbox outbox_{log_, home_.Path()};
    Resolution resolution_;
    std::vector<std::string> resolved_;
    // The resolver records each domain it is asked for and answers with resolution_, which tests
    // set through UseServer or directly.
    MessageDelivery delivery_{settings_, log_, prompts_, outbox_, [this](const std::string& domain) {
                                  resolved_.push_back(domain);
                                  return resolution_;
                              }};
};

// ---- saving into the output folder ----

class SaveModeTest : public DeliveryTest, public ::testing::WithParamInterface<std::tuple<int, bool>> {};

// In both file and server modes the message is saved locally and the resolver is never asked. Only
// the header line depends on MsgRecipient.
TEST_P(SaveModeTest, WritesMessageWithCrLfLines) {
    const auto [mode, msgRecipient] = GetParam();
    Configure(mode, msgRecipient, out_.Path());
    Deliver(kPitLines, {}, ".pit");

    ASSERT_EQ(out_.Files(), std::vector<std::string>{kName + ".pit"});
    const std::string header = msgRecipient ? "MsgRecipient=" + kAddress + "\r\n" : "";
    EXPECT_EQ(out_.Read(kName + ".pit"), header + kPitBody);
    EXPECT_EQ(LogTexts(), std::vector<std::string>{SavedLog(out_.Path())});
    EXPECT_TRUE(Shown().empty());
    EXPECT_TRUE(resolved_.empty());  // only client mode looks for a server
}

INSTANTIATE_TEST_SUITE_P(FileAndServerModes, SaveModeTest,
                         ::testing::Combine(::testing::Values(kSaveModeFile, kSaveModeServer), ::testing::Bool()));

// An address line with no body produces no file, no log entry and no prompt.
TEST_F(DeliveryTest, OneLineResultWritesNothing) {
    Configure(kSaveModeFile, true, out_.Path());
    Deliver({"ward@hospital.example:PIT"}, {}, ".pit");
    EXPECT_TRUE(out_.Files().empty());
    EXPECT_TRUE(LogTexts().empty());
    EXPECT_TRUE(Shown().empty());
}

// The emptiness check comes before client mode's domain lookup, so no domain is resolved.
TEST_F(DeliveryTest, EmptyMessageDoesNothingEvenInClientMode) {
    Configure(kSaveModeClient, false, out_.Path());
    Deliver({"ward@hospital.example:PIT"}, {}, ".pit");
    EXPECT_TRUE(resolved_.empty());
    EXPECT_TRUE(out_.Files().empty());
}

TEST_F(DeliveryTest, SignedCompanionNeedsMoreThanTwoLines) {
    struct Case {
        std::vector<std::string> signedLines;
        bool saved;
    };
    // Empty and two-line companions are dropped. Three- and four-line ones are saved next to the
    // message as .sign.eml, with the same header line.
    const Case cases[] = {{{}, false}, {{"a", "b"}, false}, {kSigned3, true}, {kSigned4, true}};
    for (const Case& c : cases) {
        TempFolder folder;
        Configure(kSaveModeFile, true, folder.Path());
        Deliver(kPitLines, c.signedLines, ".pit");
        std::vector<std::string> expected = {kName + ".pit"};
        if (c.saved) expected.push_back(kName + ".pit.sign.eml");
        EXPECT_EQ(folder.Files(), expected) << c.signedLines.size();
        if (c.saved) {
            EXPECT_EQ(folder.Read(kName + ".pit.sign.eml"),
                      "MsgRecipient=" + kAddress + "\r\n" + JoinLinesCrLf(c.signedLines));
        }
    }
}

TEST_F(DeliveryTest, RtfLetterIsDecodedWithoutRecipientLine) {
    // Random high bytes and a final NUL show that the letter is written as raw bytes.
    const std::string letter = "{\\rtf1\\ansi Dear colleague,\\par}" + RandomBytes(500, 9) + std::string(1, '\0');
    const std::string base64 = Base64EncodeString(letter);
    // As one run (how results carry it) and wrapped over several lines.
    const std::vector<std::vector<std::string>> bodies = {{base64}, SplitLines(WrapLines(base64, 76))};
    for (const auto& body : bodies) {
        TempFolder folder;
        Configure(kSaveModeFile, true, folder.Path());
        std::vector<std::string> lines = {"ward@hospital.example:RTF"};
        lines.insert(lines.end(), body.begin(), body.end());
        Deliver(lines, kSigned4, ".rtf");

        ASSERT_EQ(folder.Files(), (std::vector<std::string>{kName + ".rtf", kName + ".rtf.sign.eml"}));
        // The letter file holds only the decoded bytes, with no MsgRecipient line even though the
        // setting is on.
        EXPECT_EQ(folder.Read(kName + ".rtf"), letter) << body.size() << " lines";
        // The companion still names the recipient.
        EXPECT_TRUE(StartsWith(folder.Read(kName + ".rtf.sign.eml"), "MsgRecipient=" + kAddress + "\r\n"));
    }
}

TEST_F(DeliveryTest, ExistingFinalNameKeepsBothMessages) {
    Configure(kSaveModeFile, false, out_.Path());
    // A file already under the final name is left untouched. The new message goes under another
    // .pit name, which the log reports.
    out_.Write(kName + ".pit", "older message\r\n");
    Deliver(kPitLines, {}, ".pit");

    const auto files = out_.Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(out_.Read(kName + ".pit"), "older message\r\n");
    const std::string other = files[0] == kName + ".pit" ? files[1] : files[0];
    EXPECT_TRUE(other.size() > 4 && other.substr(other.size() - 4) == ".pit") << other;
    EXPECT_EQ(out_.Read(other), kPitBody);
    const auto logs = LogTexts();
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
        return Contains(l, kName + ".pit already exists") && Contains(l, other);
    }));
    EXPECT_TRUE(Shown().empty());
}

TEST_F(DeliveryTest, MissingOutputFolderIsCreated) {
    // Two levels of missing folders: the whole path must be created and the creation logged.
    const std::string missing = out_.Path() + "gone/deeper/";
    Configure(kSaveModeFile, false, missing);
    Deliver(kPitLines, kSigned4, ".pit");

    EXPECT_EQ(fs::exists(missing + kName + ".pit"), true);
    EXPECT_EQ(fs::exists(missing + kName + ".pit.sign.eml"), true);
    EXPECT_TRUE(LogHas("Created the output folder " + missing));
    EXPECT_TRUE(Shown().empty());
}

TEST_F(DeliveryTest, MessageThatCannotBePlacedWaitsAndGoesOnceTheFolderIsBack) {
    // A folder that cannot be made: its parent is a file.
    out_.Write("blocker", "x");
    const std::string blocked = out_.Path() + "blocker/out/";
    Configure(kSaveModeFile, false, blocked);
    Deliver(kPitLines, kSigned4, ".pit");

    const auto shown = prompts_.Seen();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, kApplicationTitle);
    EXPECT_TRUE(StartsWith(shown[0].text, kWriteFailed)) << shown[0].text;
    // The unplaced message waits in the outbox under its final name, with a log line naming the
    // undelivered folder.
    ASSERT_EQ(outbox_.Waiting(), std::vector<std::string>{kName + ".pit"});
    EXPECT_TRUE(LogHas("The message " + kName + ".pit waits in " + outbox_.UndeliveredFolder()));

    // Still blocked: it keeps waiting, said once.
    outbox_.RetryWaiting(out_.Path(), nullptr, nullptr, nullptr, 1, true);
    outbox_.RetryWaiting(out_.Path(), nullptr, nullptr, nullptr, 1, true);
    EXPECT_EQ(outbox_.Waiting().size(), 1u);
    const auto logs = LogTexts();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return Contains(l, "still waits"); }),
              1);

    // With the blocking file gone, the retry creates the folder and places both the message and
    // its companion.
    fs::remove(out_.Path() + "blocker");
    outbox_.RetryWaiting(out_.Path(), nullptr, nullptr, nullptr, 1, true);
    EXPECT_TRUE(outbox_.Waiting().empty());
    EXPECT_EQ(ReadAll(blocked + kName + ".pit"), kPitBody);
    EXPECT_EQ(ReadAll(blocked + kName + ".pit.sign.eml"), JoinLinesCrLf(kSigned4));
    // The same job handled again after a restart: the message is not written twice.
    delivery_.DeliverMessage(Message(kPitLines, kSigned4, ".pit"), kStem, Attempt::Again);
    EXPECT_TRUE(LogHas("was already in " + blocked));
    EXPECT_EQ(std::distance(fs::directory_iterator(blocked), fs::directory_iterator{}), 2);
}

// Makes writes beyond a few bytes fail with EFBIG for the duration of a test.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // Ignoring SIGXFSZ turns an over-limit write into an EFBIG error instead of ending the
        // process. The destructor puts back the old handler and limit.
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        // Only the soft limit is lowered, which an ordinary process may raise again later.
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int) = nullptr;
};

TEST_F(DeliveryTest, WriteFailureLeavesNoTemporaryFile) {
    const std::string big = RandomBytes(64 * 1024, 5);
    struct Case {
        std::string extension;
        std::vector<std::string> lines;
    };
    // 64 KiB payloads are far past the 1 KiB limit, for both the text and the binary write.
    const Case cases[] = {
        {".pit", {"ward@hospital.example:PIT", Base64EncodeString(big)}},
        {".rtf", {"ward@hospital.example:RTF", Base64EncodeString(big)}},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        prompts_.Clear();
        Configure(kSaveModeFile, false, folder.Path());
        {
            FileSizeLimit limit(1024);
            Deliver(c.lines, {}, c.extension);
        }
        EXPECT_TRUE(folder.Files().empty()) << c.extension;
        const auto shown = Shown();
        ASSERT_EQ(shown.size(), 1u) << c.extension;
        EXPECT_TRUE(StartsWith(shown[0], kWriteFailed)) << shown[0];
        // The prompt names the temporary ".___" file being written, and nothing is left in the
        // folder.
        EXPECT_TRUE(Contains(shown[0], kName + ".___")) << shown[0];
    }
}

// The companion alone would fit. Because the message cannot be written, neither file may remain,
// and one prompt is shown.
TEST_F(DeliveryTest, CompanionAndMessageArePlacedTogetherOrNotAtAll) {
    // The companion fits under the limit, the message does not.
    const std::string big(8 * 1024, 'x');
    Configure(kSaveModeFile, false, out_.Path());
    {
        FileSizeLimit limit(1024);
        Deliver({"ward@hospital.example:PIT", big}, kSigned3, ".pit");
    }
    EXPECT_TRUE(out_.Files().empty());
    ASSERT_EQ(Shown().size(), 1u);
}

// ---- client mode: forwarding to a server copy ----

TEST_F(DeliveryTest, ClientForwardsBothAndKeepsLocalCopy) {
    FrameCatcher server;
    UseServer({"127.0.0.1", server.Port()});
    Configure(kSaveModeClient, true, out_.Path());
    Deliver(kPitLines, kSigned4, ".pit");

    EXPECT_EQ(resolved_, std::vector<std::string>{"hospital.example"});
    EXPECT_EQ(server.Collect(), (std::vector<std::string>{
                                    Frame(kName + ".pit.sign", ":", ".eml", JoinLinesCrLf(kSigned4)),
                                    Frame(kName, ":", ".pit", kPitBody),
                                }));
    EXPECT_EQ(out_.Files(), (std::vector<std::string>{kName + ".pit", kName + ".pit.sign.eml"}));
    EXPECT_EQ(out_.Read(kName + ".pit"), "MsgRecipient=" + kAddress + "\r\n" + kPitBody);
    EXPECT_EQ(LogTexts(), (std::vector<std::string>{"Transfer to Quorvel for sending :OK",
                                                    "Transfer to Quorvel for sending :OK", SavedLog(out_.Path())}));
    EXPECT_TRUE(Shown().empty());
}

// Only four-line companions are forwarded. The three-line one is still saved.
TEST_F(DeliveryTest, ThreeLineCompanionIsSavedButNotForwarded) {
    FrameCatcher server;
    UseServer({"127.0.0.1", server.Port()});
    Configure(kSaveModeClient, false, out_.Path());
    Deliver(kPitLines, kSigned3, ".pit");

    EXPECT_EQ(server.Collect(), std::vector<std::string>{Frame(kName, ":", ".pit", kPitBody)});
    EXPECT_EQ(out_.Files(), (std::vector<std::string>{kName + ".pit", kName + ".pit.sign.eml"}));
}

// RTF travels in a ":BIN:" frame carrying the decoded bytes, not the Base64 text.
TEST_F(DeliveryTest, RtfTravelsAsBinaryFrame) {
    FrameCatcher server;
    UseServer({"127.0.0.1", server.Port()});
    const std::string letter = "{\\rtf1 x}" + RandomBytes(3000, 11);
    Configure(kSaveModeClient, true, out_.Path());
    Deliver({"ward@hospital.example:RTF", Base64EncodeString(letter)}, {}, ".rtf");

    EXPECT_EQ(server.Collect(), std::vector<std::string>{Frame(kName, ":BIN:", ".rtf", letter)});
    EXPECT_EQ(out_.Read(kName + ".rtf"), letter);
}

// With an empty save path, client mode forwards the message and saves nothing locally.
TEST_F(DeliveryTest, ClientWithoutSavePathOnlyForwards) {
    FrameCatcher server;
    UseServer({"127.0.0.1", server.Port()});
    Configure(kSaveModeClient, false, "");
    Deliver(kPitLines, {}, ".pit");

    EXPECT_EQ(server.Collect().size(), 1u);
    EXPECT_EQ(LogTexts(), std::vector<std::string>{"Transfer to Quorvel for sending :OK"});
    EXPECT_TRUE(Shown().empty());
}

// A refused connection gives one prompt and, in this order, logs the error, puts the message in
// the outbox and still saves it locally.
TEST_F(DeliveryTest, RefusedConnectionStillSavesLocally) {
    RefusingPort refusing;
    UseServer({"127.0.0.1", refusing.Port()});
    Configure(kSaveModeClient, false, out_.Path());
    Deliver(kPitLines, {}, ".pit");

    EXPECT_EQ(Shown(), std::vector<std::string>{
                           "Sorry, the message could not be transferred to Quorvel for transmission."});
    const auto logs = LogTexts();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_TRUE(StartsWith(logs[0], "Transfer to Quorvel for sending :ERROR: ")) << logs[0];
    EXPECT_TRUE(StartsWith(logs[1], "The message " + kName + ".pit waits in ")) << logs[1];
    EXPECT_EQ(logs[2], SavedLog(out_.Path()));
    EXPECT_EQ(out_.Read(kName + ".pit"), kPitBody);
}

// The companion goes first. When it fails the message is not sent, so one transfer attempt is
// logged, yet both files are still saved.
TEST_F(DeliveryTest, RefusedCompanionStopsTheMessageToo) {
    RefusingPort refusing;
    UseServer({"127.0.0.1", refusing.Port()});
    Configure(kSaveModeClient, false, out_.Path());
    Deliver(kPitLines, kSigned4, ".pit");

    EXPECT_EQ(Shown(), std::vector<std::string>{
                           "Sorry, the Signed message could not be transferred to Quorvel for transmission."});
    const auto logs = LogTexts();
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string& l) { return StartsWith(l, "Transfer to Quorvel"); }),
              1);
    EXPECT_EQ(out_.Files(), (std::vector<std::string>{kName + ".pit", kName + ".pit.sign.eml"}));
}

TEST_F(DeliveryTest, ServerThatStopsReadingStillSavesLocally) {
    StallingPort stalling;
    // A 24 MiB body cannot fit in the stalled peer's buffers, so sending blocks until it stops
    // with "Send timed out". The rest then goes as after a refusal.
    UseServer({"127.0.0.1", stalling.Port(), 300});
    Configure(kSaveModeClient, false, out_.Path());
    // Larger than every buffer between us and the stalled reader.
    const std::vector<std::string> lines = {kPitLines[0], std::string(24 << 20, 'x')};
    Deliver(lines, {}, ".pit");

    EXPECT_EQ(Shown(), std::vector<std::string>{
                           "Sorry, the message could not be transferred to Quorvel for transmission."});
    const auto logs = LogTexts();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs[0], "Transfer to Quorvel for sending :ERROR: Send timed out");
    EXPECT_TRUE(StartsWith(logs[1], "The message " + kName + ".pit waits in ")) << logs[1];
    EXPECT_EQ(logs[2], SavedLog(out_.Path()));
    // The local copy holds the single body line plus CRLF.
    EXPECT_EQ(out_.Read(kName + ".pit"), lines[1] + "\r\n");
}

// Resolutions without a server: a cancel, or a folder answer with no folder, loses the message
// with one log line. A chosen folder receives both files instead of the output folder.
TEST_F(DeliveryTest, ResolverAnswersWithoutServer) {
    TempFolder chosen;
    struct Case {
        Resolution::Kind kind;
        std::string folder;
        bool savedInChosen;
        std::string log;
    };
    const Case cases[] = {
        {Resolution::Kind::Cancelled, "", false, "was not delivered: saving it instead was declined."},
        {Resolution::Kind::Folder, "", false, "was not delivered: no folder was chosen."},
        {Resolution::Kind::Folder, chosen.Path(), true, SavedLog(chosen.Path())},
    };
    for (const Case& c : cases) {
        const size_t before = LogTexts().size();
        // Reset each round, so only the kind and folder of this case are set.
        resolution_ = Resolution{};
        resolution_.kind = c.kind;
        resolution_.folder = c.folder;
        Configure(kSaveModeClient, false, out_.Path());
        Deliver(kPitLines, kSigned4, ".pit");
        EXPECT_TRUE(out_.Files().empty()) << c.log;
        if (c.savedInChosen) {
            EXPECT_EQ(chosen.Files(), (std::vector<std::string>{kName + ".pit", kName + ".pit.sign.eml"}));
        } else {
            EXPECT_TRUE(chosen.Files().empty()) << c.log;
        }
        ASSERT_EQ(LogTexts().size(), before + 1) << c.log;
        EXPECT_TRUE(Contains(LogTexts().back(), c.log)) << LogTexts().back();
        // No server means no attempt to send, so no "could not be transferred" box.
        EXPECT_TRUE(Shown().empty()) << c.log;
    }
}

// The retry gets a finder and the real senders. The waiting message resolves its domain again,
// sends companion then message, and leaves the outbox empty.
TEST_F(DeliveryTest, FailedForwardWaitsForTheServerAndGoesWhenItIsBack) {
    RefusingPort refusing;
    UseServer({"127.0.0.1", refusing.Port()});
    Configure(kSaveModeClient, false, "");
    Deliver(kPitLines, kSigned4, ".pit");
    ASSERT_EQ(outbox_.Waiting(), std::vector<std::string>{kName + ".pit"});

    FrameCatcher server;
    std::vector<std::string> asked;
    auto find = [&](const std::string& domain) {
        asked.push_back(domain);
        return ServerAddress{"127.0.0.1", server.Port()};
    };
    outbox_.RetryWaiting("", find, SendToServer, SendToServerStream, 1, true);
    EXPECT_EQ(asked, std::vector<std::string>{"hospital.example"});
    EXPECT_TRUE(outbox_.Waiting().empty());
    EXPECT_EQ(server.Collect(), (std::vector<std::string>{
                                    Frame(kName + ".pit.sign", ":", ".eml", JoinLinesCrLf(kSigned4)),
                                    Frame(kName, ":", ".pit", kPitBody),
                                }));
}

// The cases expect '/', '\\', ':' and control bytes to become '-', and each ".." to become ".-",
// so "../" turns into ".--" and the name cannot climb out of the folder or end in another
// extension.
TEST(MessageName, AddressCannotLeaveTheFolderOrChangeTheExtension) {
    const struct {
        std::string recipient, name;
    } cases[] = {
        {"ward@hospital.example", "ward@hospital.example_1020"},
        {"../../etc/evil@x.org", ".--.--etc-evil@x.org_1020"},
        {"x@y.org:a", "x@y.org-a_1020"},
        {"x@y.org:/../../x", "x@y.org--.--.--x_1020"},
        {"a\\b\x01" "c@x..org", "a-b-c@x.-org_1020"},
    };
    for (const auto& c : cases) EXPECT_EQ(MessageDelivery::MessageName(c.recipient, "1020"), c.name) << c.recipient;
}

// ---- the sending operation itself ----

TEST(SendToServer, FrameNameAndExtension) {
    struct Case {
        std::string fileName;
        std::string base;
        std::string extension;
    };
    const Case cases[] = {
        {"bob@x.org_1A2B.pit", "bob@x.org_1A2B", ".pit"},
        {"/var/out/bob@x.org_1A2B.pit.sign.eml", "bob@x.org_1A2B.pit.sign", ".eml"},
        {"C:\\Out\\letter.hl7", "letter", ".hl7"},
        {"noextension", "noextension", ""},
    };
    for (const Case& c : cases) {
        FrameCatcher server;
        EXPECT_EQ(SendToServer(c.fileName, "body\r\n", {"127.0.0.1", server.Port()}), "OK");
        // The stream sender carries any bytes, including NUL and ETX, in a ":BIN:" frame.
        EXPECT_EQ(SendToServerStream(c.fileName, std::string("\x00\x03\xff", 3), {"127.0.0.1", server.Port()}), "OK");
        EXPECT_EQ(server.Collect(), (std::vector<std::string>{
                                        Frame(c.base, ":", c.extension, "body\r\n"),
                                        Frame(c.base, ":BIN:", c.extension, std::string("\x00\x03\xff", 3)),
                                    }))
            << c.fileName;
    }
}

TEST(SendToServer, LargeStreamArrivesWhole) {
    FrameCatcher server;
    const std::string bytes = RandomBytes(3 << 20, 17);
    // 3 MiB must arrive as a single frame on one connection.
    EXPECT_EQ(SendToServerStream("big.rtf", bytes, {"127.0.0.1", server.Port()}), "OK");
    EXPECT_EQ(server.Collect(), std::vector<std::string>{Frame("big", ":BIN:", ".rtf", bytes)});
}

TEST(SendToServer, FailuresAnswerWithError) {
    RefusingPort refusing;
    // A refused port, and ports 0 and 70000, which lie outside the usable TCP range 1 to 65535.
    // Each answer must be "ERROR: " followed by some reason.
    const ServerAddress bad[] = {{"127.0.0.1", refusing.Port()}, {"127.0.0.1", 0}, {"127.0.0.1", 70000}};
    for (const ServerAddress& s : bad) {
        const std::string answer = SendToServer("x.pit", "t", s);
        EXPECT_TRUE(StartsWith(answer, "ERROR: ") && answer.size() > 7) << s.port << ": " << answer;
    }
    StallingPort stalling;
    EXPECT_EQ(SendToServerStream("big.rtf", RandomBytes(24 << 20, 5), {"127.0.0.1", stalling.Port(), 300}),
              "ERROR: Send timed out");
}

}  // namespace
}  // namespace qv
