/*
 * Tests Application and ActivityLog. Each fixture test gets a fresh temp folder that serves as the
 * program and temp folders, an in-memory settings store, scripted prompts and a fake autostart.
 * The test then drives the app through FormCreate or LoadSettingsAndListen, menu click handlers
 * and Timer1Timer ticks. Hooks on the app stand in for the printer check, peer probes, server
 * queries and folder scans, so tests can count calls or capture settings. Most tests store a free
 * loopback port as Port so the real listener can start, and every test that loads settings ends
 * with Shutdown.
 */
#include "app/Application.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "platform/Autostart.h"
#include "platform/doubles/LoopbackPorts.h"
#include "platform/doubles/MemorySettingsStore.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "platform/Files.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Enable records the path unless failWrite is set, in which case it returns false and nothing
// changes. A non-empty disableError is returned by Disable and leaves the switch enabled.
class FakeAutostart : public Autostart {
public:
    bool IsEnabled() override { return enabled; }
    bool Enable(const std::string& path) override {
        if (failWrite) return false;
        enabled = true;
        lastPath = path;
        return true;
    }
    std::string Disable() override {
        if (!disableError.empty()) return disableError;
        enabled = false;
        return {};
    }
    // Public so tests can set failures and read back what Enable received.
    bool enabled = false, failWrite = false;
    std::string disableError, lastPath;
};

class ApplicationTest : public ::testing::Test {
protected:
    // mkdtemp fills in the template in place. root_ has no trailing slash, while programFolder and
    // tempFolder end in one, because tests append file names straight onto them.
    void SetUp() override {
        char tmpl[] = "/tmp/qvapp.XXXXXX";
        root_ = mkdtemp(tmpl);
        env_.programFolder = root_ + "/home/";
        env_.tempFolder = root_ + "/";
        env_.executablePath = "/opt/qvptr/bin/qvptr";
        env_.printerCreationAvailable = true;
        fs::create_directories(env_.programFolder);
        // Stored as Port by most tests, which keeps the listener off the default 9105.
        port_ = FreeLoopbackPort();
    }
    // Removes the save folders that loads created along with everything else.
    void TearDown() override { fs::remove_all(root_); }
    // Each call builds a new app over the same store, prompts and autostart, so a later app sees
    // what an earlier one saved.
    std::unique_ptr<Application> Make() {
        return std::make_unique<Application>(env_, store_, prompts_, autostart_);
    }
    // Loads the settings (and starts listening) and returns them as the
    // printer check, the first thing to use them, sees them.
    static Settings LoadedSettings(Application& app) {
        Settings s;
        // The lambda captures s by reference, so s only gets a value if the hook runs during
        // LoadSettingsAndListen.
        app.GetHooks().checkPrinterPort = [&](Application& a) {
            s = a.CurrentSettings();
            return std::vector<std::string>{};
        };
        app.LoadSettingsAndListen();
        return s;
    }

    std::string root_;
    Application::Environment env_;
    MemorySettingsStore store_;
    ScriptedPrompts prompts_;
    FakeAutostart autostart_;
    int port_ = 0;
};

TEST_F(ApplicationTest, FirstStartWithoutStoredSettings) {
    store_.exists = false;
    store_.failAfterWrites = 0;  // keep the listener off the default port: nothing loads, so defaults hold
    auto app = Make();
    // With no printers returned, the check has nothing to report.
    app->GetHooks().checkPrinterPort = [](Application&) { return std::vector<std::string>{}; };
    // Defaults, checked before the listener starts on 9105.
    app->LoadSettingsAndListen();
    Settings s = app->CurrentSettings();
    EXPECT_EQ(s.Port, 9105);
    EXPECT_EQ(s.PortName, "Quorvel");
    EXPECT_EQ(s.ReportPrinter, "Quorvel");
    EXPECT_EQ(s.SaveMode, 0);
    // The default output folder is VirtualPrinter under the program folder, with a trailing slash.
    EXPECT_EQ(s.SavePath, env_.programFolder + "VirtualPrinter/");
    EXPECT_TRUE(s.HeSATokens);
    EXPECT_FALSE(s.MsgRecipient);
    EXPECT_EQ(s.LetterheadPath, env_.programFolder);
    app->Shutdown();
}

TEST_F(ApplicationTest, LoadReadsEveryValueAndCreatesTheSavePath) {
    store_.Set("Port", std::to_string(port_));
    store_.Set("Save Mode", "1");
    // Stored without a trailing slash. Loading adds one and creates both nested folders.
    store_.Set("Save Path", root_ + "/deep/out");
    store_.Set("PortName", "Lab");
    store_.Set("MsgRecipient", "1");
    store_.Set("HeSA Tokens", "0");
    store_.Set("Monitor Path", "/watch");
    auto app = Make();
    app->FormCreate();
    Settings s = app->CurrentSettings();
    EXPECT_EQ(s.SavePath, root_ + "/deep/out/");
    EXPECT_TRUE(fs::is_directory(root_ + "/deep/out"));
    EXPECT_TRUE(s.MsgRecipient);
    EXPECT_FALSE(s.HeSATokens);
    EXPECT_EQ(s.ReportPrinter, "Quorvel");  // a missing text value keeps its default
    // The status text names PortName ("Lab"), not the report printer.
    EXPECT_EQ(app->StatusText(), "Listening to Lab port");
    EXPECT_TRUE(app->ListenerActive());
    SettingsView v = app->View();
    EXPECT_TRUE(v.enabledChecked);
    EXPECT_TRUE(v.msgRecipientChecked);
    EXPECT_EQ(v.saveToPathCaption, root_ + "/deep/out/");
    // This caption belongs to Save Mode 1; mode 0 shows "Quorvel Location" instead.
    EXPECT_EQ(v.filePathGroupCaption, "File Path for outbound files");
    EXPECT_FALSE(v.domainListVisible);
    EXPECT_EQ(v.monitorPathCaption, "/watch");
    app->Shutdown();
}

// A settings file holding only "Save Mode=1" once blanked the printer name,
// the report printer and the output folder.
TEST_F(ApplicationTest, MissingTextValuesKeepTheirDefaults) {
    store_.Set("Save Mode", "1");
    store_.Set("Port", std::to_string(port_));  // a number, kept off the default port
    auto app = Make();
    const Settings s = LoadedSettings(*app);
    EXPECT_EQ(s.SaveMode, 1);
    EXPECT_EQ(s.PortName, "Quorvel");
    EXPECT_EQ(s.ReportPrinter, "Quorvel");
    EXPECT_EQ(s.SavePath, env_.programFolder + "VirtualPrinter/");
    EXPECT_EQ(s.LetterheadPath, env_.programFolder);
    EXPECT_EQ(s.StorePassword, "KestrelMoon");
    // The default output folder is created on load even though no Save Path was stored.
    EXPECT_TRUE(fs::is_directory(env_.programFolder + "VirtualPrinter"));
    EXPECT_EQ(app->View().saveToPathCaption, env_.programFolder + "VirtualPrinter/");
    app->Shutdown();
}

// The printer check may end with a box; jobs must not wait on it.
TEST_F(ApplicationTest, JobPortIsOpenBeforeThePrinterCheck) {
    store_.Set("Port", std::to_string(port_));
    auto app = Make();
    bool listening = false;
    // ListenerActive is read at the moment of the check, which proves the listener started first.
    // The returned list becomes the view's printerList.
    app->GetHooks().checkPrinterPort = [&](Application& a) {
        listening = a.ListenerActive();
        return std::vector<std::string>{"Quorvel"};
    };
    app->FormCreate();
    EXPECT_TRUE(listening);
    EXPECT_EQ(app->View().printerList, (std::vector<std::string>{"Quorvel"}));
    EXPECT_EQ(app->StatusText(), "Listening to Quorvel port");
    app->Shutdown();
}

TEST_F(ApplicationTest, EmptyTextValuesThatArePresentStayEmpty) {
    // Keys that are present but empty stay empty rather than falling back to defaults. An empty
    // save path shows "No save path set!".
    for (const char* key : {"PortName", "Report Printer", "Save Path", "Letterhead Path", "Entity"}) store_.Set(key, "");
    store_.Set("Port", std::to_string(port_));
    auto app = Make();
    const Settings s = LoadedSettings(*app);
    EXPECT_EQ(s.PortName, "");
    EXPECT_EQ(s.ReportPrinter, "");
    EXPECT_EQ(s.SavePath, "");
    EXPECT_EQ(s.LetterheadPath, "");
    EXPECT_EQ(app->View().saveToPathCaption, "No save path set!");
    app->Shutdown();
}

TEST_F(ApplicationTest, UnreadableNumbersKeepDefaults) {
    // Each of these fails to read as its setting and falls back to its default: 9105, 0 and true.
    // The checks run inside the hook, before the listener starts.
    store_.Set("Port", "91x5");
    store_.Set("Save Mode", "7");
    store_.Set("HeSA Tokens", "yes");
    store_.failAfterWrites = 0;
    auto app = Make();
    app->GetHooks().checkPrinterPort = [&](Application& a) {
        Settings s = a.CurrentSettings();
        EXPECT_EQ(s.Port, 9105);
        EXPECT_EQ(s.SaveMode, 0);
        EXPECT_TRUE(s.HeSATokens);
        return std::vector<std::string>{};
    };
    app->LoadSettingsAndListen();
    app->Shutdown();
}

TEST_F(ApplicationTest, SigningStorePasswordAndPinFile) {
    store_.Set("Port", std::to_string(port_));
    auto app = Make();
    app->FormCreate();
    EXPECT_EQ(app->CurrentSettings().StorePassword, "KestrelMoon");  // the built-in value when not stored
    EXPECT_EQ(app->CurrentSettings().PinFile, "");
    app->Shutdown();
    // The first app is destroyed before the second Make reads the updated store.
    app.reset();

    store_.Set("Store Password", "Heron Sky");
    store_.Set("PIN File", "/home/u/.config/NDX/pin");
    app = Make();
    app->FormCreate();
    EXPECT_EQ(app->CurrentSettings().StorePassword, "Heron Sky");
    EXPECT_EQ(app->CurrentSettings().PinFile, "/home/u/.config/NDX/pin");
    app->Shutdown();
}

TEST_F(ApplicationTest, NothingIsSavedBeforeTheFirstLoad) {
    auto app = Make();
    // Before any load, saving writes neither the store nor QVptr.inf.
    app->SaveSettings();
    EXPECT_TRUE(store_.Snapshot().empty());
    EXPECT_FALSE(FileExists(env_.programFolder + "QVptr.inf"));
}

TEST_F(ApplicationTest, SaveWritesInOrderAndStopsAtTheFirstFailure) {
    store_.Set("Port", std::to_string(port_));
    auto app = Make();
    app->FormCreate();
    // failAfterWrites 3 lets three writes succeed and fails the fourth. SavetoFile1Click switches
    // to Save Mode 1 and saves, and a value of -1 lifts the limit again.
    store_.failAfterWrites = 3;
    app->SavetoFile1Click();
    auto values = store_.Snapshot();
    EXPECT_EQ(values.count("Report Printer"), 1u);  // the first three were written
    EXPECT_EQ(values.count("Save Mode"), 0u);       // the fourth failed, and nothing after it was tried
    EXPECT_EQ(app->CurrentSettings().SaveMode, 1);  // the change holds for this run
    store_.failAfterWrites = -1;
    app->SaveSettings();
    EXPECT_EQ(store_.Snapshot()["Save Mode"], "1");
    // The info list goes along with every save: defaults, as there is no vxptr.inf.
    std::string info;
    // The ptrport line reads 9105 although Port holds port_.
    ASSERT_TRUE(ReadWholeFile(env_.programFolder + "QVptr.inf", info));
    EXPECT_EQ(info, "ostrel=" + env_.programFolder + "ostrel40.exe\r\nsafeseal=" + env_.programFolder +
                        "ndxsafeseal.exe\r\nptrport=9105\r\nrtfletter=" + env_.programFolder +
                        "QVPTRDefault.rtf\r\nhesatokens=Y\r\n");
    app->Shutdown();
}

// A store that keeps types (the Windows registry) writes these names as
// 32-bit integers and refuses a value that is not one.
TEST_F(ApplicationTest, NumberSettingsAreSavedAsNumbersAndTextsAreNot) {
    store_.Set("Port", std::to_string(port_));
    auto app = Make();
    app->FormCreate();
    app->SaveSettings();
    // Every stored name in the number set must be non-empty and made only of digits and minus
    // signs.
    const std::set<std::string> numbers = NumberSettingNames();
    for (const auto& [name, value] : store_.Snapshot()) {
        if (!numbers.count(name)) continue;
        EXPECT_FALSE(value.empty()) << name;
        EXPECT_EQ(value.find_first_not_of("-0123456789"), std::string::npos) << name << "=" << value;
    }
    // These two loops pin the number set in both directions: these names are in it and the texts
    // below are not.
    for (const char* name : {"Port", "Save Mode", "MsgRecipient", "HeSA Tokens", "Monitor Signing Path",
                             "Accept Remote Jobs", "Discovery Port", "Retry Interval", "IPP Port"})
        EXPECT_EQ(numbers.count(name), 1u) << name;
    for (const char* name : {"PortName", "Report Printer", "Save Path", "Entity", "QuorvelServer", "Monitor Path",
                             "Letterhead Path", "Accept Peers", "Short Date Order", "Store Password",
                             "Served Addresses", "PIN File"})
        EXPECT_EQ(numbers.count(name), 0u) << name;
    app->Shutdown();
}

TEST_F(ApplicationTest, InfoListIsReadFromTheProgramFolder) {
    // The info list is vxptr.inf split at CR LF, with the line ends dropped.
    ASSERT_TRUE(WriteFileAtomic(env_.programFolder + "vxptr.inf", "a=1\r\nb=2\r\n"));
    store_.Set("Port", std::to_string(port_));
    auto app = Make();
    app->FormCreate();
    EXPECT_EQ(app->InfoList(), (std::vector<std::string>{"a=1", "b=2"}));
    app->Shutdown();
}

TEST_F(ApplicationTest, ModesAndTheirView) {
    store_.Set("Port", std::to_string(port_));
    store_.Set("Save Path", env_.programFolder + "VirtualPrinter");
    auto app = Make();
    int probes = 0, served = 0;
    bool clientFlag = true;
    // The hooks count peer probes and served-list updates and capture the locator's client flag.
    app->GetHooks().probePeers = [&] { ++probes; };
    app->GetHooks().setServedList = [&] { ++served; };
    app->GetHooks().setLocatorClientFlag = [&](bool c) { clientFlag = c; };
    app->FormCreate();
    // This sets checkedMode 2, clears the client flag and updates the served list once.
    // UseQuorvelVirtualPrinter1Click then sets checkedMode 0, sets the flag and probes peers once.
    app->QuorvelClientMode1Click();
    EXPECT_EQ(app->View().checkedMode, 2);
    EXPECT_FALSE(clientFlag);
    EXPECT_EQ(served, 1);
    app->UseQuorvelVirtualPrinter1Click();
    SettingsView v = app->View();
    EXPECT_EQ(v.checkedMode, 0);
    EXPECT_EQ(v.filePathGroupCaption, "Quorvel Location");
    EXPECT_TRUE(v.domainListVisible);
    EXPECT_FALSE(v.saveToPathLabelVisible);
    EXPECT_TRUE(clientFlag);
    EXPECT_EQ(probes, 1);
    // Switching to save-to-file does not create a missing Save Path; the next load does.
    fs::remove_all(env_.programFolder + "VirtualPrinter");
    app->SavetoFile1Click();
    EXPECT_FALSE(fs::exists(env_.programFolder + "VirtualPrinter"));
    app->Enable1Click();  // off
    EXPECT_EQ(app->StatusText(), "Disabled");
    EXPECT_FALSE(app->ListenerActive());
    app->Enable1Click();  // on: everything reloaded
    EXPECT_TRUE(app->ListenerActive()) << app->StatusText();
    // The reload on enabling creates the Save Path removed above.
    EXPECT_TRUE(fs::is_directory(env_.programFolder + "VirtualPrinter")) << app->CurrentSettings().SaveMode << " " << app->CurrentSettings().SavePath;
    app->Shutdown();
}

TEST_F(ApplicationTest, ServerChoiceInClientMode) {
    store_.Set("Port", std::to_string(port_));
    auto app = Make();
    std::vector<std::string> queried;
    app->GetHooks().queryServer = [&](const std::string& s) { queried.push_back(s); };
    app->FormCreate();
    // This input is refused and QuorvelServer stays empty. Next, nullopt cancels, and only the
    // third input is accepted, queried once and stored right away. All three clicks show the same
    // prompt.
    prompts_.QueueInput(std::string("QVPCOMPUTER:9105"));
    app->SaveToPathLabelClick();
    EXPECT_EQ(app->CurrentSettings().QuorvelServer, "");
    prompts_.QueueInput(std::nullopt);
    app->SaveToPathLabelClick();
    prompts_.QueueInput(std::string("server.local:9200"));
    app->SaveToPathLabelClick();
    EXPECT_EQ(app->CurrentSettings().QuorvelServer, "server.local:9200");
    EXPECT_EQ(queried, (std::vector<std::string>{"server.local:9200"}));
    EXPECT_EQ(store_.Snapshot()["QuorvelServer"], "server.local:9200");
    auto seen = prompts_.Seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].title, "Quorvel VP Server computer");
    EXPECT_EQ(seen[0].text, "Name or IP address and Port of Computer acting as Server");
    app->Shutdown();
}

TEST_F(ApplicationTest, OutputFolderChoice) {
    store_.Set("Port", std::to_string(port_));
    store_.Set("Save Mode", "1");
    auto app = Make();
    app->FormCreate();
    // The chosen folder gets a trailing slash. The second click has nothing queued, so it acts as
    // a cancel.
    prompts_.QueueFolder(root_ + "/chosen");
    app->SaveToPathLabelClick();
    EXPECT_EQ(app->CurrentSettings().SavePath, root_ + "/chosen/");
    EXPECT_EQ(prompts_.Seen().back().title, "Select a Output path for Messages");
    app->SaveToPathLabelClick();  // cancelled: unchanged
    EXPECT_EQ(app->CurrentSettings().SavePath, root_ + "/chosen/");
    app->Shutdown();
}

TEST_F(ApplicationTest, ListenerFailureShowsTheErrorAndBlinks) {
    // The socket binds and listens on the IPv6 wildcard at port_, so the app's listener fails to
    // start there.
    int blocker = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(blocker, 1), 0);
    store_.Set("Port", std::to_string(port_));
    auto app = Make();
    app->FormCreate();
    EXPECT_FALSE(app->ListenerActive());
    EXPECT_TRUE(StartsWith(app->StatusText(), "Error ")) << app->StatusText();
    EXPECT_FALSE(app->View().enabledChecked);
    std::vector<IndicatorColour> colours;
    // While the listener is down, each tick alternates ButtonFace and Red, starting with
    // ButtonFace. Once it is up, every tick shows Lime.
    for (int i = 0; i < 4; ++i) {
        app->Timer1Timer();
        colours.push_back(app->IndicatorColourNow());
    }
    EXPECT_EQ(colours, (std::vector<IndicatorColour>{IndicatorColour::ButtonFace, IndicatorColour::Red,
                                                      IndicatorColour::ButtonFace, IndicatorColour::Red}));
    // Closing the socket frees the port before the retry.
    close(blocker);
    app->Enable1Click();  // retries the whole load
    EXPECT_TRUE(app->ListenerActive());
    app->Timer1Timer();
    EXPECT_EQ(app->IndicatorColourNow(), IndicatorColour::Lime);
    app->Timer1Timer();
    EXPECT_EQ(app->IndicatorColourNow(), IndicatorColour::Lime);
    app->Shutdown();
}

TEST_F(ApplicationTest, TickRunsThePeriodicWork) {
    store_.Set("Port", std::to_string(port_));
    auto app = Make();
    int refreshes = 0, scans = 0;
    app->GetHooks().refreshDomainList = [&] { ++refreshes; };
    app->GetHooks().scanMonitorPath = [&] { ++scans; };
    app->FormCreate();
    // Refreshes are counted from after FormCreate. In client mode each tick refreshes once, after
    // the switch to save-to-file a tick refreshes nothing, and the scan runs on every tick in both
    // modes.
    int afterStart = refreshes;
    app->Timer1Timer();
    EXPECT_EQ(refreshes, afterStart + 1);  // client mode
    EXPECT_EQ(scans, 1);
    app->SavetoFile1Click();
    int afterSwitch = refreshes;
    app->Timer1Timer();
    EXPECT_EQ(refreshes, afterSwitch);
    EXPECT_EQ(scans, 2);
    app->Shutdown();
}

TEST_F(ApplicationTest, AutoStartSwitch) {
    store_.Set("Port", std::to_string(port_));
    auto app = Make();
    app->FormCreate();
    EXPECT_FALSE(app->View().autoStartChecked);
    // Each click toggles the switch, and enabling passes executablePath. When Disable returns an
    // error, the switch stays checked and exactly one box shows the wording checked below. When
    // failWrite is set, enabling leaves it unchecked.
    app->AutoStartClick();
    EXPECT_TRUE(app->View().autoStartChecked);
    EXPECT_EQ(autostart_.lastPath, "/opt/qvptr/bin/qvptr");
    autostart_.disableError = "Permission denied";
    app->AutoStartClick();
    EXPECT_TRUE(app->View().autoStartChecked);
    ASSERT_EQ(prompts_.Seen().size(), 1u);
    EXPECT_EQ(prompts_.Seen()[0].title, "Change Start-Up Settings");
    EXPECT_EQ(prompts_.Seen()[0].text, "Unabled to update Windows Startup\rYou may not have permission to make this change.");
    autostart_.disableError.clear();
    app->AutoStartClick();
    EXPECT_FALSE(app->View().autoStartChecked);
    autostart_.failWrite = true;
    app->AutoStartClick();
    EXPECT_FALSE(app->View().autoStartChecked);
    app->Shutdown();
}

TEST(ActivityLogTest, NewestFirstAndTrimmedTo400) {
    ActivityLog log;
    std::vector<std::string> echoed;
    log.SetListener([&](const std::string& l) { echoed.push_back(l); });
    // Up to 500 lines are kept untrimmed.
    for (int i = 1; i <= 500; ++i) log.AddLogLine("line " + std::to_string(i));
    EXPECT_EQ(log.Lines().size(), 500u);
    log.AddLogLine("line 501");
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 400u);
    EXPECT_EQ(lines.front().substr(9), "line 501");
    EXPECT_EQ(lines.back().substr(9), "line 102");
    // "hh:nn:ss " stamp
    EXPECT_EQ(lines.front()[2], ':');
    EXPECT_EQ(lines.front()[5], ':');
    EXPECT_EQ(lines.front()[8], ' ');
    EXPECT_EQ(echoed.size(), 501u);
}

TEST(ActivityLogTest, ConcurrentWriters) {
    ActivityLog log;
    // Four writers add 300 lines each. The exact count below only comes out if each AddLogLine is
    // applied whole.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&log, t] {
            for (int i = 0; i < 300; ++i) log.AddLogLine("t" + std::to_string(t));
        });
    // After the first trim, 699 lines remain to be added. Six more trims use 606 of them, which
    // leaves 400 + 93.
    for (auto& t : threads) t.join();
    // 1200 lines: trimmed to 400 at the 501st and after every further 101, so 493 remain.
    EXPECT_EQ(log.Lines().size(), 493u);
}

}  // namespace
}  // namespace qv
