/*
 * These tests cover printer queue administration. They check how socket device URIs, port numbers
 * and printer names are parsed, and how queues are listed, found and created. PrinterAdmin is
 * built over a SettingsModel, an ActivityLog, ScriptedPrompts and an in-memory QueueAdmin, and a
 * save callback counts how often it asks for settings to be saved. Most tests check their results
 * through the prompts shown, the log lines and the create calls the queue admin recorded. The
 * later tests run CupsQueueAdmin against an lpadmin script placed first on PATH, and they call
 * RunProgram and FindProgram directly.
 */
#include "admin/PrinterAdmin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "platform/CupsQueueAdmin.h"
#include "platform/QueueAdmin.h"
#include "platform/RunProgram.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// QueueAdmin kept in memory. It records every listing and every create call, and it adds a queue
// to the listing only when the matching error string is empty. Later listings therefore see the
// queues created earlier in the same test.
class FakeQueues : public QueueAdmin {
public:
    // Every call is counted, even one that fails, so a test can prove that no listing happened at
    // all. When reachable is false, the reason is written into why and nullopt comes back.
    std::optional<std::vector<PrintQueue>> Queues(std::string& why) override {
        ++listings;
        if (!reachable) {
            why = "the print system at test cannot be reached";
            return std::nullopt;
        }
        return queues;
    }
    // The call is recorded whether or not it succeeds. A non-empty addError is returned as the
    // failure text, and then the queue is left out of the listing.
    std::string AddRawQueue(const std::string& name, const std::string& uri) override {
        added.push_back({name, uri});
        if (addError.empty()) queues.push_back({name, uri});
        return addError;
    }

    // Follows the same rule as AddRawQueue but keeps separate records, so a test can tell IPP
    // Everywhere attempts apart from raw ones.
    std::string AddEverywhereQueue(const std::string& name, const std::string& uri) override {
        everywhere.push_back({name, uri});
        if (everywhereError.empty()) queues.push_back({name, uri});
        return everywhereError;
    }

    // added and everywhere hold every create that was attempted, while queues holds only what a
    // listing returns: the starting queues plus the creates that succeeded.
    bool reachable = true;
    std::vector<PrintQueue> queues;
    std::vector<PrintQueue> added;
    std::vector<PrintQueue> everywhere;
    std::string addError;
    std::string everywhereError;
    int listings = 0;
};

class PrinterAdminTest : public ::testing::Test {
protected:
    // available goes straight to the constructor; with false, the tests expect no listing, no
    // create and no prompt. The save callback does nothing but count calls in saves_.
    std::unique_ptr<PrinterAdmin> Make(bool available = true) {
        auto admin = std::make_unique<PrinterAdmin>(settings_, log_, prompts_, queues_, available);
        admin->SetSaveSettings([this] { ++saves_; });
        return admin;
    }
    // Keeps only message box texts and filters input prompts out by their kind.
    std::vector<std::string> Messages() const {
        std::vector<std::string> texts;
        for (const auto& s : prompts_.Seen())
            if (s.kind == "box") texts.push_back(s.text);
        return texts;
    }
    std::vector<std::string> InputTitles() const {
        std::vector<std::string> titles;
        for (const auto& s : prompts_.Seen())
            if (s.kind == "input") titles.push_back(s.title);
        return titles;
    }
    // Matches a substring of each log line, so a test only needs a distinctive part of the logged
    // text.
    bool Logged(const std::string& text) const {
        for (const auto& line : log_.Lines())
            if (Contains(line, text)) return true;
        return false;
    }

    SettingsModel settings_;
    ActivityLog log_;
    ScriptedPrompts prompts_;
    FakeQueues queues_;
    int saves_ = 0;
};

// The host comes back exactly as written, with its case and brackets. The scheme is matched
// regardless of case, and a trailing slash or query is allowed. There is no address when the port
// is missing, empty, not all digits or above 65535, when the host is empty, or when the scheme is
// not socket.
TEST(ParseSocketUri, ReadsHostAndPort) {
    struct Case {
        const char* uri;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"socket://127.0.0.1:9105", true, "127.0.0.1", 9105},
        {"SOCKET://LocalHost:9106/", true, "LocalHost", 9106},
        {"socket://printer.example.org:9100?waiteof=false", true, "printer.example.org", 9100},
        {"socket://[::1]:9105", true, "[::1]", 9105},
        {"socket://127.0.0.1", false, "", 0},
        {"socket://127.0.0.1:", false, "", 0},
        {"socket://127.0.0.1:91x5", false, "", 0},
        {"socket://127.0.0.1:70000", false, "", 0},
        {"socket://:9105", false, "", 0},
        {"ipp://127.0.0.1:631/printers/x", false, "", 0},
        {"file:///tmp/x", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto a = ParseSocketUri(c.uri);
        ASSERT_EQ(a.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
    }
}

// The passing names use letters, digits, underscore, hyphen and dot, and a name of 127 characters
// passes while 128 fails. A leading hyphen or dot, whitespace, shell or path characters, quotes,
// @, # and the non-ASCII byte each give a non-empty problem text.
TEST(PrinterNameProblem, AcceptsPlainNamesOnly) {
    struct Case {
        std::string name;
        bool ok;
    } cases[] = {
        {"Quorvel", true},         {"Quorvel2", true},        {"Q_v-1.2", true},         {"", false},
        {"two words", false},      {"a;reboot", false},       {"$(touch x)", false},     {"`id`", false},
        {"a|b", false},            {"a&b", false},            {"a/b", false},            {"a\\b", false},
        {"a#b", false},            {"a@host", false},         {"-E", false},             {".hidden", false},
        {"quote'd", false},        {"new\nline", false},      {"tab\tbed", false},       {std::string(127, 'q'), true},
        {std::string(128, 'q'), false}, {"caf\xe9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(PrinterNameProblem(c.name).empty(), c.ok) << "name: " << c.name;
}

// Spaces around the digits are allowed. A sign, a decimal point, letters, 0, anything above 65535
// and a very long digit string give no value. value_or(0) turns that missing value into the 0 used
// in the table.
TEST(ParsePortNumber, WholeNumbersThatCanBePorts) {
    struct Case {
        const char* text;
        int port;  // 0: not a port
    } cases[] = {{"9106", 9106}, {" 9300 ", 9300}, {"1", 1},      {"65535", 65535}, {"0", 0},   {"65536", 0},
                 {"91x6", 0},    {"-9106", 0},     {"+9106", 0},  {"9106.0", 0},    {"", 0},    {"99999999999", 0}};
    for (const auto& c : cases) {
        const auto p = ParsePortNumber(c.text);
        EXPECT_EQ(p.value_or(0), c.port) << c.text;
    }
}

// Only queues whose URI parses as a socket address appear, each on its own CRLF-ended line in the
// form "port=name,host". The ipp queue and the socket URI without a port are left out.
TEST_F(PrinterAdminTest, PortListHoldsTheSocketQueues) {
    queues_.queues = {{"Quorvel", "socket://127.0.0.1:9105"},
                      {"Office", "ipp://printer.example.org/ipp/print"},
                      {"Label", "socket://10.0.0.7:9100/"},
                      {"Broken", "socket://127.0.0.1"}};
    auto admin = Make();
    EXPECT_EQ(admin->ListPrinterPorts(), "9105=Quorvel,127.0.0.1\r\n9100=Label,10.0.0.7\r\n");
}

// The name in the key matches regardless of case. Only Quorvel and quorvel-b come back: the other
// two queues at that address have a backslash or parentheses in their names, and the rest use
// another port or host. An unknown name gives empty text.
TEST_F(PrinterAdminTest, FindPortPrintersListsTheQueuesOnTheSameAddress) {
    queues_.queues = {{"Quorvel", "socket://127.0.0.1:9105"},  {"\\\\server\\Quorvel", "socket://127.0.0.1:9105"},
                      {"Copy (From Host)", "socket://127.0.0.1:9105"}, {"quorvel-b", "socket://127.0.0.1:9105/"},
                      {"Other", "socket://127.0.0.1:9106"},   {"Elsewhere", "socket://10.0.0.7:9105"}};
    auto admin = Make();
    EXPECT_EQ(admin->FindPortPrinters("QUORVEL,127.0.0.1"), "Quorvel\r\nquorvel-b\r\n");
    EXPECT_EQ(admin->FindPortPrinters("NoSuchQueue,127.0.0.1"), "");
}

// With creation unavailable, every call returns empty without touching the queue admin or showing
// any prompt.
TEST_F(PrinterAdminTest, WithoutCreationNothingIsAskedOrMade) {
    queues_.queues = {{"Quorvel", "socket://127.0.0.1:9105"}};
    auto admin = Make(false);
    EXPECT_EQ(admin->ListPrinterPorts(), "");
    EXPECT_EQ(admin->FindPortPrinters("Quorvel,127.0.0.1"), "");
    EXPECT_EQ(admin->CreatePrinter(9106, "Q2"), "");
    EXPECT_TRUE(admin->CheckPrinterPort().empty());
    EXPECT_EQ(queues_.listings, 0);
    EXPECT_TRUE(queues_.added.empty());
    EXPECT_TRUE(prompts_.Seen().empty());
}

TEST_F(PrinterAdminTest, CreatePrinterOutcomes) {
    struct Case {
        const char* name;
        std::string queueName;
        bool reachable;
        std::string addError;
        const char* result;
        bool lpadminRun;
        const char* message;
        const char* logged;
    } cases[] = {
        {"Created", "Q2", true, "", "OK", true, "Printer Created successfully", "created on socket://127.0.0.1:9106"},
        {"ToolFails", "Q2", true, "lpadmin: Forbidden", "ERROR", true,
         "There was a problem creating the Printer object.", "lpadmin: Forbidden"},
        {"NameTaken", "quorvel", true, "", "ERROR", false, "There was a problem creating the Printer object.",
         "exists already"},
        {"BadName", "a;rm -rf x", true, "", "ERROR", false, "There was a problem creating the Printer object.",
         "may hold only"},
        {"NoScheduler", "Q2", false, "", "ERROR", false, "There was a problem creating the Printer object.",
         "cannot be reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeQueues queues;
        queues.queues = {{"Quorvel", "socket://127.0.0.1:9105"}};
        queues.reachable = c.reachable;
        queues.addError = c.addError;
        ScriptedPrompts prompts;
        ActivityLog log;
        auto admin = std::make_unique<PrinterAdmin>(settings_, log, prompts, queues, true);
        EXPECT_EQ(admin->CreatePrinter(9106, c.queueName), c.result);
        ASSERT_EQ(queues.added.size(), c.lpadminRun ? 1u : 0u);
        if (c.lpadminRun) {
            EXPECT_EQ(queues.added[0].name, c.queueName);
            EXPECT_EQ(queues.added[0].deviceUri, "socket://127.0.0.1:9106");
        }
        ASSERT_EQ(prompts.Seen().size(), 1u);
        EXPECT_EQ(prompts.Seen()[0].text, c.message);
        EXPECT_EQ(prompts.Seen()[0].title, "Quorvel Virtual Printer");
        EXPECT_TRUE(Contains(log.Lines().at(0), c.logged)) << log.Lines().at(0);
    }
}

// The configured port 9105 is matched against the socket queues, and every queue on it is returned
// in listing order. Nothing is created or asked, and one save is requested.
TEST_F(PrinterAdminTest, CheckFindsThePortAndListsItsPrintersOnce) {
    settings_.Update([](Settings& s) {
        s.Port = 9105;
        s.PortName = "Quorvel";
    });
    queues_.queues = {{"Office", "socket://10.0.0.7:9100"},
                      {"Quorvel", "socket://127.0.0.1:9105"},
                      {"Quorvel-copy", "socket://127.0.0.1:9105"}};
    auto admin = Make();
    EXPECT_EQ(admin->CheckPrinterPort(), (std::vector<std::string>{"Quorvel", "Quorvel-copy"}));
    EXPECT_TRUE(queues_.added.empty());
    EXPECT_TRUE(prompts_.Seen().empty());
    EXPECT_EQ(saves_, 1);
    // The list is made once per run; a re-enabled listener keeps it.
    queues_.queues.push_back({"Third", "socket://127.0.0.1:9105"});
    EXPECT_EQ(admin->CheckPrinterPort(), (std::vector<std::string>{"Quorvel", "Quorvel-copy"}));
    EXPECT_EQ(saves_, 2);
}

// A queue on another host still counts as found when its port matches the configured one.
TEST_F(PrinterAdminTest, CheckCountsAPortOnAnotherHostAsFound) {
    settings_.Update([](Settings& s) { s.Port = 9105; });
    queues_.queues = {{"Remote", "socket://10.0.0.7:9105"}};
    auto admin = Make();
    EXPECT_EQ(admin->CheckPrinterPort(), std::vector<std::string>{"Remote"});
    EXPECT_TRUE(queues_.added.empty());
}

TEST_F(PrinterAdminTest, CheckCreatesThePrinterWhenNoQueueUsesThePort) {
    settings_.Update([](Settings& s) {
        s.Port = 9107;
        s.PortName = "QuorvelTest";
    });
    queues_.queues = {{"Quorvel", "socket://127.0.0.1:9105"}};
    auto admin = Make();
    EXPECT_TRUE(admin->CheckPrinterPort().empty()) << "the list stays empty until the next check";
    ASSERT_EQ(queues_.added.size(), 1u);
    EXPECT_EQ(queues_.added[0].name, "QuorvelTest");
    EXPECT_EQ(queues_.added[0].deviceUri, "socket://127.0.0.1:9107");
    EXPECT_EQ(Messages(), std::vector<std::string>{"Printer Created successfully"});
    EXPECT_EQ(saves_, 0);
    // The next check finds the new queue.
    EXPECT_EQ(admin->CheckPrinterPort(), std::vector<std::string>{"QuorvelTest"});
    EXPECT_EQ(queues_.added.size(), 1u);
}

// The reason returned by Queues is logged after "skipped: ", and no create or prompt follows.
TEST_F(PrinterAdminTest, CheckWithoutAReachablePrintSystemCreatesNothing) {
    queues_.reachable = false;
    auto admin = Make();
    EXPECT_TRUE(admin->CheckPrinterPort().empty());
    EXPECT_TRUE(queues_.added.empty());
    EXPECT_TRUE(prompts_.Seen().empty());
    EXPECT_TRUE(Logged("skipped: the print system at test cannot be reached"));
}

// Each case scripts its answers to the input boxes in order, where nullopt means cancel, and then
// checks which titles were shown. A port that does not parse is asked for again, while an empty or
// cancelled port ends the command. Spaces are removed from the name, so "My Printer " becomes
// MyPrinter. A name of only spaces is asked for again. A refused name shows one box and is asked
// for again. A port outside the hinted range is still used.
TEST_F(PrinterAdminTest, CreateCommandAsksAgainUntilTheAnswersAreUsable) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> inputs;
        std::vector<std::string> titles;  // boxes shown, in order
        bool created;
        int port;
        const char* queueName;
        size_t refusals;  // messages about an unusable name
    } cases[] = {
        {"CancelPort", {std::nullopt}, {"Create Quorvel Printer: TCP Port Number"}, false, 0, "", 0},
        {"EmptyPort", {""}, {"Create Quorvel Printer: TCP Port Number"}, false, 0, "", 0},
        {"LettersInPort",
         {"91o6", "9106", "Q2"},
         {"Create Quorvel Printer: TCP Port Number", "Create Quorvel Printer: TCP Port Number",
          "Create Quorvel Printer: Port Name"},
         true, 9106, "Q2", 0},
        {"OutsideTheHintedRange", {"9300", "Q3"}, {"Create Quorvel Printer: TCP Port Number", "Create Quorvel Printer: Port Name"}, true, 9300, "Q3", 0},
        {"SpacesRemoved", {"9106", "My Printer "}, {"Create Quorvel Printer: TCP Port Number", "Create Quorvel Printer: Port Name"}, true, 9106, "MyPrinter", 0},
        {"OnlySpacesAsksAgain",
         {"9106", "   ", "Q4"},
         {"Create Quorvel Printer: TCP Port Number", "Create Quorvel Printer: Port Name",
          "Create Quorvel Printer: Port Name"},
         true, 9106, "Q4", 0},
        {"ShellCharactersRefused",
         {"9106", "x;touch /tmp/owned", std::nullopt},
         {"Create Quorvel Printer: TCP Port Number", "Create Quorvel Printer: Port Name",
          "Create Quorvel Printer: Port Name"},
         false, 0, "", 1},
        {"CancelName", {"9106", std::nullopt}, {"Create Quorvel Printer: TCP Port Number", "Create Quorvel Printer: Port Name"}, false, 0, "", 0},
    };
    // The queues and prompts are new for each case, while log_ and settings_ come from the fixture
    // and are shared by all cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeQueues queues;
        ScriptedPrompts prompts;
        for (const auto& i : c.inputs) prompts.QueueInput(i);
        auto admin = std::make_unique<PrinterAdmin>(settings_, log_, prompts, queues, true);
        admin->CreateQuorvelPrinter1Click();
        std::vector<std::string> titles;
        size_t refusals = 0;
        for (const auto& s : prompts.Seen()) {
            if (s.kind == "input") titles.push_back(s.title);
            if (s.kind == "box" && Contains(s.text, "cannot be the name of a printer")) ++refusals;
        }
        EXPECT_EQ(titles, c.titles);
        EXPECT_EQ(refusals, c.refusals);
        ASSERT_EQ(queues.added.size(), c.created ? 1u : 0u);
        if (c.created) {
            EXPECT_EQ(queues.added[0].name, c.queueName);
            EXPECT_EQ(queues.added[0].deviceUri, "socket://127.0.0.1:" + std::to_string(c.port));
        }
    }
    // The settings are not changed by the command.
    EXPECT_EQ(settings_.Snapshot().Port, 9105);
    EXPECT_EQ(settings_.Snapshot().PortName, "Quorvel");
}

// The first input shows the hinted port range, and the second tells the user the name must be
// unique.
TEST_F(PrinterAdminTest, CreateCommandShowsItsPromptsAndDefaults) {
    prompts_.QueueInput("9106");
    prompts_.QueueInput("Quorvel2");
    Make()->CreateQuorvelPrinter1Click();
    const auto seen = prompts_.Seen();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].title, "Create Quorvel Printer: TCP Port Number");
    EXPECT_TRUE(Contains(seen[0].text, "Enter a number between 9100 and 9200"));
    EXPECT_EQ(seen[1].title, "Create Quorvel Printer: Port Name");
    EXPECT_TRUE(Contains(seen[1].text, "Enter a name for the port (must be unique on this computer)"));
}

// Once a check has found Quorvel on port 9105, choosing it as the Letter printer is refused with a
// box and no save. Choosing Office is stored in ReportPrinter and saved, and empty text is stored
// as well.
TEST_F(PrinterAdminTest, LetterPrinterCannotBeTheVirtualPrinter) {
    settings_.Update([](Settings& s) { s.Port = 9105; });
    queues_.queues = {{"Quorvel", "socket://127.0.0.1:9105"}, {"Office", "ipp://x/ipp/print"}};
    auto admin = Make();
    admin->CheckPrinterPort();
    const int savesBefore = saves_;

    EXPECT_FALSE(admin->LetterPrinterChosen("Quorvel"));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Your Letter printer cannot be the Virtual Printer!"});
    EXPECT_EQ(settings_.Snapshot().ReportPrinter, "Quorvel") << "unchanged from its default";
    EXPECT_EQ(saves_, savesBefore);

    EXPECT_TRUE(admin->LetterPrinterChosen("Office"));
    EXPECT_EQ(settings_.Snapshot().ReportPrinter, "Office");
    EXPECT_EQ(saves_, savesBefore + 1);
    EXPECT_TRUE(admin->LetterPrinterChosen(""));
    EXPECT_EQ(settings_.Snapshot().ReportPrinter, "");
}

// A stand-in lpadmin records the arguments it was given, one per line.
class FakeLpadmin : public ::testing::Test {
protected:
    // The script folder goes first on PATH, so a lookup by name finds the lpadmin written by
    // Install. TearDown puts the old PATH back.
    void SetUp() override {
        char tmpl[] = "/tmp/qvlpadmin->XXXXXX";
        dir_ = mkdtemp(tmpl);
        oldPath_ = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
    }
    void TearDown() override {
        setenv("PATH", oldPath_.c_str(), 1);
        fs::remove_all(dir_);
    }
    void Install(const std::string& body) {
        const std::string path = dir_ + "/lpadmin";
        // The script writes each argument on its own line to args before running body, so Args
        // shows exactly how the words were split.
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << dir_ << "/args'\n" << body << "\n";
        chmod(path.c_str(), 0755);
    }
    std::string Args() {
        std::ifstream f(dir_ + "/args");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    std::string dir_, oldPath_;
};

// The name with $( ), backticks and a semicolon arrives as a single argument, and no file named x
// appears. The words follow the order -p name -E -v uri -m raw.
TEST_F(FakeLpadmin, NameReachesLpadminAsOneArgument) {
    Install("exit 0");
    auto admin = std::make_unique<CupsQueueAdmin>();
    EXPECT_EQ(admin->AddRawQueue("Q$(touch x);`id`", "socket://127.0.0.1:9106"), "");
    EXPECT_EQ(Args(), "-p\nQ$(touch x);`id`\n-E\n-v\nsocket://127.0.0.1:9106\n-m\nraw\n");
    EXPECT_FALSE(fs::exists("x"));
}

// A non-zero exit gives error text that carries both the exit status and what the script wrote to
// standard error.
TEST_F(FakeLpadmin, FailureCarriesWhatLpadminSaid) {
    Install("echo 'lpadmin: Unable to connect to server' >&2\nexit 1");
    auto admin = std::make_unique<CupsQueueAdmin>();
    const std::string error = admin->AddRawQueue("Q2", "socket://127.0.0.1:9106");
    EXPECT_TRUE(Contains(error, "status 1")) << error;
    EXPECT_TRUE(Contains(error, "Unable to connect to server")) << error;
}

// The first list element is the program's own name. The third element reaches printf as one word
// with its spaces, semicolon, $( ) and backticks untouched.
TEST(RunProgram, RunsWithoutAShell) {
    const std::string printf = FindProgram("printf");
    ASSERT_FALSE(printf.empty());
    const ProgramRun run = RunProgram(printf, {"printf", "[%s]", "a b;$(id)|`id`"}, 10000);
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.output, "[a b;$(id)|`id`]");
}

// Three outcomes are checked. A path that does not exist is never started, and its error names the
// path. A failing program starts and reports a non-zero status. A 30-second sleep under a limit of
// 200 is marked timedOut with exitStatus -1.
TEST(RunProgram, ReportsWhatWentWrong) {
    const ProgramRun missing = RunProgram("/nonexistent/lpadmin", {"lpadmin"}, 10000);
    EXPECT_FALSE(missing.started);
    EXPECT_TRUE(Contains(missing.error, "/nonexistent/lpadmin")) << missing.error;

    const ProgramRun failing = RunProgram(FindProgram("false"), {"false"}, 10000);
    EXPECT_TRUE(failing.started);
    EXPECT_NE(failing.exitStatus, 0);

    const ProgramRun hanging = RunProgram(FindProgram("sleep"), {"sleep", "30"}, 200);
    EXPECT_TRUE(hanging.timedOut);
    EXPECT_EQ(hanging.exitStatus, -1);
}

// A name with a slash and an empty name both give empty text, and so does a name that is not
// found.
TEST(FindProgram, OnlyPlainNamesOnAbsoluteFolders) {
    EXPECT_FALSE(FindProgram("sh").empty());
    EXPECT_EQ(FindProgram("no-such-program-qv"), "");
    EXPECT_EQ(FindProgram("../bin/sh"), "");
    EXPECT_EQ(FindProgram(""), "");
}

// The vector is the full argument list, with lpadmin itself as the first element and raw as the
// model.
TEST(CupsQueueAdmin, AddsAnEnabledRawQueueOnTheDevice) {
    EXPECT_EQ(CupsQueueAdmin::AddQueueArguments("Quorvel", "socket://127.0.0.1:9105"),
              (std::vector<std::string>{"lpadmin", "-p", "Quorvel", "-E", "-v", "socket://127.0.0.1:9105", "-m",
                                        "raw"}));
}

// With the IPP printer running, the start-up check makes an IPP Everywhere
// queue for it, falls back to the raw queue, and counts an earlier IPP queue.
TEST_F(PrinterAdminTest, StartUpCheckPrefersAnIppEverywhereQueueForTheIppPrinter) {
    const std::string ipp = "ipp://127.0.0.1:8631/ipp/print";
    struct Case {
        const char* name;
        std::string ippUri;               // empty: the IPP printer does not run
        std::vector<PrintQueue> existing;
        std::string everywhereError;
        size_t everywhereTries;
        std::vector<PrintQueue> rawAdded;
        std::vector<std::string> virtualPrinters;
    } cases[] = {
        {"everywhere made", ipp, {}, "", 1, {}, {}},
        {"everywhere refused, raw made", ipp, {}, "lpadmin: Unable to query printer", 1,
         {{"Quorvel", "socket://127.0.0.1:9105"}}, {}},
        {"IPP printer off, raw made", "", {}, "", 0, {{"Quorvel", "socket://127.0.0.1:9105"}}, {}},
        {"earlier IPP queue counts", ipp, {{"Clinic", ipp}}, "", 0, {}, {"Clinic"}},
        {"IPP queue of another port does not count", ipp, {{"Other", "ipp://127.0.0.1:9999/ipp/print"}}, "", 1, {}, {}},
    };
    // queues_ is reset for each case so that creates from the previous case do not carry over. The
    // IPP printer URI is whatever the case supplies, and empty means the printer is not running.
    // With the printer running and no queue on it, an IPP Everywhere queue named Quorvel is tried
    // first, and the check still returns an empty list. When that attempt is refused, the error is
    // logged and a raw socket queue on port 9105 follows. A queue already on the same IPP URI is
    // returned and nothing is made, but one on another IPP port does not count.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queues_ = FakeQueues();
        queues_.queues = c.existing;
        queues_.everywhereError = c.everywhereError;
        auto admin = Make();
        admin->SetIppPrinterUri([&c] { return c.ippUri; });
        EXPECT_EQ(admin->CheckPrinterPort(), c.virtualPrinters);
        ASSERT_EQ(queues_.everywhere.size(), c.everywhereTries);
        if (c.everywhereTries) {
            EXPECT_EQ(queues_.everywhere[0].name, "Quorvel");
            EXPECT_EQ(queues_.everywhere[0].deviceUri, ipp);
        }
        ASSERT_EQ(queues_.added.size(), c.rawAdded.size());
        for (size_t i = 0; i < c.rawAdded.size(); ++i) {
            EXPECT_EQ(queues_.added[i].name, c.rawAdded[i].name);
            EXPECT_EQ(queues_.added[i].deviceUri, c.rawAdded[i].deviceUri);
        }
        if (!c.everywhereError.empty()) {
            EXPECT_TRUE(Logged("could not be created as an IPP Everywhere printer on " + ipp + ": " + c.everywhereError));
        }
    }
}

// Same argument list as the raw queue, except the model is everywhere.
TEST(CupsQueueAdmin, EverywhereQueueArguments) {
    EXPECT_EQ(CupsQueueAdmin::AddEverywhereQueueArguments("Quorvel", "ipp://127.0.0.1:8631/ipp/print"),
              (std::vector<std::string>{"lpadmin", "-p", "Quorvel", "-E", "-v", "ipp://127.0.0.1:8631/ipp/print", "-m",
                                        "everywhere"}));
}

}  // namespace
}  // namespace qv
