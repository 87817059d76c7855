/*
 * Drives the main window's logic. It loads settings from the SettingsStore over built-in defaults,
 * opens the job listener whose connections go to a JobIntake, and answers menu commands, timer
 * ticks and shutdown. FormCreate fixes the start-up order: the info list, the intake, then
 * settings and listening (which also starts the IPP printer and runs the printer check), then
 * journal recovery on its own thread. Menu handlers change the shared SettingsModel, save and
 * refresh the view. stateMutex_ guards the indicator, status text, check marks and printer list;
 * hooks_ entries connect other parts and are skipped when unset.
 */
#include "app/Application.h"

#include "platform/Autostart.h"
#include "platform/DateOrder.h"
#include "platform/Files.h"
#include "platform/MemoryRelease.h"
#include "platform/SettingsStore.h"
#include "platform/UserPrompts.h"
#include "support/DateTime.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// Registry value names, in the order they are written.
constexpr const char* kPort = "Port";
constexpr const char* kPortName = "PortName";
constexpr const char* kReportPrinter = "Report Printer";
constexpr const char* kSaveMode = "Save Mode";
constexpr const char* kSavePath = "Save Path";
constexpr const char* kEntity = "Entity";
constexpr const char* kMsgRecipient = "MsgRecipient";
constexpr const char* kQuorvelServer = "QuorvelServer";
constexpr const char* kHeSATokens = "HeSA Tokens";
constexpr const char* kMonitorSigningPath = "Monitor Signing Path";
constexpr const char* kMonitorPath = "Monitor Path";
constexpr const char* kLetterheadPath = "Letterhead Path";
// Keys this build adds.
constexpr const char* kAcceptRemoteJobs = "Accept Remote Jobs";
constexpr const char* kAcceptPeers = "Accept Peers";
constexpr const char* kShortDateOrder = "Short Date Order";
constexpr const char* kStorePassword = "Store Password";
constexpr const char* kServedAddresses = "Served Addresses";
constexpr const char* kPinFile = "PIN File";
constexpr const char* kDiscoveryPort = "Discovery Port";
constexpr const char* kRetryInterval = "Retry Interval";
constexpr const char* kPdfPageLimit = "PDF Page Limit";
constexpr const char* kJobSizeLimit = "Job Size Limit";
constexpr const char* kJobIdleTimeout = "Job Idle Timeout";
constexpr const char* kMaxConnectionsKey = "Max Connections";
constexpr const char* kMaxConnectionsPerSenderKey = "Max Connections Per Sender";
constexpr const char* kPdfTimeLimit = "PDF Time Limit";
constexpr const char* kIppPort = "IPP Port";
constexpr const char* kIppDnsSd = "IPP DNS-SD";
constexpr const char* kIppQueue = "IPP Queue";

// Offered as the default server in the prompt. Accepting it unchanged is treated like a cancel.
constexpr const char* kDefaultServer = "QVPCOMPUTER:9105";

// Accepts an optional leading '-' and at most 11 characters, so stoll cannot overflow; the result
// is then checked against int's range. " 42 " gives 42 and "-5" gives -5. "-", "4.2" and "" give
// nullopt, so the caller's default stays.
std::optional<int> ReadNumber(const SettingsStore::Values& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    std::string t = Trim(it->second);
    if (t.empty()) return std::nullopt;
    size_t i = t[0] == '-' ? 1 : 0;
    if (i == t.size() || t.size() > 11 || t.find_first_not_of("0123456789", i) != std::string::npos) return std::nullopt;
    long long n = std::stoll(t);
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return static_cast<int>(n);
}

// Unlike ReadNumber, a key that is present returns its text even when that text is empty.
std::optional<std::string> ReadOptionalText(const SettingsStore::Values& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// These are exactly the 17 keys that LoadSettingsAndListen reads through ReadNumber; the rest are
// read as text.
std::set<std::string> NumberSettingNames() {
    return {kPort,
            kSaveMode,
            kMsgRecipient,
            kHeSATokens,
            kMonitorSigningPath,
            kAcceptRemoteJobs,
            kDiscoveryPort,
            kRetryInterval,
            kPdfPageLimit,
            kJobSizeLimit,
            kJobIdleTimeout,
            kMaxConnectionsKey,
            kMaxConnectionsPerSenderKey,
            kPdfTimeLimit,
            kIppPort,
            kIppDnsSd,
            kIppQueue};
}

Application::Application(Environment env, SettingsStore& store, UserPrompts& prompts, Autostart& autostart)
    : env_(std::move(env)),
      store_(store),
      prompts_(prompts),
      autostart_(autostart),
      listener_([this](Connection& c) {
          // intake_ is only created in FormCreate, before the listener is first started. A
          // connection with no intake does nothing.
          if (intake_) intake_->IdTCPServer1Connect(c);
      }) {
    listener_.SetLogger([this](const std::string& line) { log_.AddLogLine(line); });
}

// Stops the listener before joining recovery, so no new connection reaches the intake while it
// winds down. Destroying a still-joinable std::thread would call std::terminate.
Application::~Application() {
    listener_.Stop();
    if (recovery_.joinable()) recovery_.join();
}

void Application::SetJobServices(JobIntake::Services services) { services_ = std::move(services); }

bool Application::HandleDocument(const std::string& sender, const std::string& bytes) {
    // Returns false until FormCreate has created the intake.
    return intake_ && intake_->HandleDocument(sender, bytes);
}

void Application::LoadInfoList() {
    std::string content;
    // Reads vxptr.inf, but SaveSettings writes QVptr.inf.
    if (ReadWholeFile(env_.programFolder + "vxptr.inf", content)) {
        infoList_ = SplitLines(content);
        return;
    }
    infoList_ = {"ostrel=" + env_.programFolder + "ostrel40.exe", "safeseal=" + env_.programFolder + "ndxsafeseal.exe",
                 "ptrport=9105", "rtfletter=" + env_.programFolder + "QVPTRDefault.rtf", "hesatokens=Y"};
    SaveSettings();  // does nothing yet: settings have not been loaded
}

void Application::FormCreate() {
    LoadInfoList();
    JobIntake::Services services = services_;
    // Services passed through SetJobServices take priority; the hooks only fill the two that are
    // missing. Both must therefore be set before FormCreate.
    if (!services.probePeers && hooks_.probePeers) services.probePeers = hooks_.probePeers;
    if (!services.servedList && hooks_.servedList) services.servedList = hooks_.servedList;
    intake_ = std::make_unique<JobIntake>(settings_, log_, prompts_, env_.programFolder, env_.tempFolder, services);
    LoadSettingsAndListen();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        indicatorTag_ = 2;
        indicatorColour_ = IndicatorColour::Red;
        autoStartChecked_ = autostart_.IsEnabled();
    }
    if (hooks_.formCreated) hooks_.formCreated();
    // What the last run left behind: half-written files go to the undelivered
    // folder; whole jobs are handled again, off this thread (they may ask questions).
    if (hooks_.recoverOutbox) hooks_.recoverOutbox();
    // The thread uses intake_ and this object. Shutdown and the destructor join it.
    recovery_ = std::thread([this] { intake_->RecoverJournal(); });
    Notify();
}

void Application::LoadSettingsAndListen() {
    // Defaults first; the server and monitor folder survive a reload.
    Settings s = settings_.Snapshot();
    // Every field except the server and monitor folder starts from Settings' defaults, so a key
    // removed from the store falls back to its default on reload.
    Settings d;
    d.QuorvelServer = s.QuorvelServer;
    d.MonitorPath = s.MonitorPath;
    d.SavePath = env_.programFolder + "VirtualPrinter/";
    d.LetterheadPath = env_.programFolder;
    // From here on SaveSettings writes; the earlier call from LoadInfoList returned at once.
    savingAllowed_ = true;

    if (auto values = store_.Load()) {
        const auto& v = *values;
        // A missing key keeps its default; a value that is present, even an
        // empty one, is taken as it is.
        if (auto n = ReadNumber(v, kPort)) d.Port = *n;
        if (auto t = ReadOptionalText(v, kPortName)) d.PortName = *t;
        if (auto t = ReadOptionalText(v, kReportPrinter)) d.ReportPrinter = *t;
        // A Save Mode outside 0 to 2 keeps the default, as does any bounded number out of its
        // range.
        if (auto n = ReadNumber(v, kSaveMode); n && *n >= 0 && *n <= 2) d.SaveMode = *n;
        // An empty Save Path stays empty ("No save path set!") rather than
        // becoming the root folder.
        if (auto t = ReadOptionalText(v, kSavePath)) d.SavePath = IncludeTrailingSlash(*t);
        if (auto t = ReadOptionalText(v, kEntity)) d.Entity = *t;
        // Any non-zero number counts as on, for each flag read this way.
        if (auto n = ReadNumber(v, kMsgRecipient)) d.MsgRecipient = *n != 0;
        if (auto t = ReadOptionalText(v, kQuorvelServer)) d.QuorvelServer = *t;
        if (auto n = ReadNumber(v, kHeSATokens)) d.HeSATokens = *n != 0;
        if (auto n = ReadNumber(v, kMonitorSigningPath)) d.MonitorSigningPath = *n != 0;
        if (auto t = ReadOptionalText(v, kMonitorPath)) d.MonitorPath = *t;
        if (auto t = ReadOptionalText(v, kLetterheadPath)) d.LetterheadPath = *t;
        if (auto n = ReadNumber(v, kAcceptRemoteJobs)) d.AcceptRemoteJobs = *n != 0;
        if (auto t = ReadOptionalText(v, kAcceptPeers)) d.AcceptPeers = *t;
        if (auto t = ReadOptionalText(v, kShortDateOrder)) d.ShortDateOrder = *t;
        if (auto t = ReadOptionalText(v, kStorePassword)) d.StorePassword = *t;
        if (auto t = ReadOptionalText(v, kServedAddresses)) d.ServedAddresses = *t;
        if (auto t = ReadOptionalText(v, kPinFile)) d.PinFile = *t;
        if (auto n = ReadNumber(v, kDiscoveryPort); n && *n >= 1 && *n <= 65535) d.DiscoveryPort = *n;
        if (auto n = ReadNumber(v, kRetryInterval); n && *n >= 1) d.RetryInterval = *n;
        if (auto n = ReadNumber(v, kPdfPageLimit); n && *n >= 1) d.PdfPageLimit = *n;
        if (auto n = ReadNumber(v, kJobSizeLimit); n && *n >= 1) d.JobSizeLimit = *n;
        if (auto n = ReadNumber(v, kJobIdleTimeout); n && *n >= 1) d.JobIdleTimeout = *n;
        if (auto n = ReadNumber(v, kMaxConnectionsKey); n && *n >= 1) d.MaxConnections = *n;
        if (auto n = ReadNumber(v, kMaxConnectionsPerSenderKey); n && *n >= 1) d.MaxConnectionsPerSender = *n;
        if (auto n = ReadNumber(v, kPdfTimeLimit); n && *n >= 1) d.PdfTimeLimit = *n;
        // Unlike the other ports, 0 is accepted here.
        if (auto n = ReadNumber(v, kIppPort); n && *n >= 0 && *n <= 65535) d.IppPort = *n;
        if (auto n = ReadNumber(v, kIppDnsSd)) d.IppDnsSd = *n != 0;
        if (auto n = ReadNumber(v, kIppQueue)) d.IppQueue = *n != 0;
    }
    // The date-order override is applied before the log line that describes the order now in
    // force.
    SetShortDateOrderOverride(d.ShortDateOrder);
    log_.AddLogLine(DescribeShortDateOrder());
    settings_.Update([&](Settings& cur) {
        std::string storePassword = cur.StorePassword;
        cur = d;
        if (cur.StorePassword.empty()) cur.StorePassword = storePassword;  // the signing part's default stays
    });

    // The folder is only created in file and server modes. A failure is logged and start-up
    // continues.
    if ((d.SaveMode == kSaveModeFile || d.SaveMode == kSaveModeServer) && !d.SavePath.empty() &&
        !DirectoryExists(d.SavePath)) {
        if (!ForceDirectories(d.SavePath)) log_.AddLogLine("Unable to create the output folder " + d.SavePath);
    }

    // The listener starts before the printer check: the check may end with a
    // box ("Printer Created successfully"), and with nobody at the desk jobs
    // must not wait on it.
    listener_.SetLimits({static_cast<size_t>(d.MaxConnections), static_cast<size_t>(d.MaxConnectionsPerSender),
                         d.JobIdleTimeout});
    // Start returns empty text on success, otherwise the reason.
    std::string error = listener_.Start(settings_.Snapshot().Port);
    if (error.empty()) {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            enabledChecked_ = true;
        }
        SetStatusText("Listening to " + settings_.Snapshot().PortName + " port");
        log_.AddLogLine("Listening on port " + std::to_string(listener_.Port()));
    } else {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            enabledChecked_ = false;
        }
        SetStatusText("Error " + error);
        log_.AddLogLine("The job port " + std::to_string(settings_.Snapshot().Port) + " could not be opened: " + error);
    }
    if (hooks_.startIppPrinter) hooks_.startIppPrinter();
    // After the IPP printer is up: a queue made for it asks it what it can do.
    if (hooks_.checkPrinterPort) {
        std::vector<std::string> printers = hooks_.checkPrinterPort(*this);
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The check's result replaces the printer list that View shows.
        virtualPrinters_ = std::move(printers);
    }
    RefreshSettingsDisplay();
}

void Application::SaveSettings() {
    if (!savingAllowed_) return;
    const Settings s = settings_.Snapshot();
    // Only these twelve keys are written; the keys this build adds are only read.
    std::vector<std::pair<std::string, std::string>> values = {
        {kPort, std::to_string(s.Port)},
        {kPortName, s.PortName},
        {kReportPrinter, s.ReportPrinter},
        {kSaveMode, std::to_string(s.SaveMode)},
        {kSavePath, IncludeTrailingSlash(s.SavePath)},
        {kEntity, s.Entity},
        {kMsgRecipient, s.MsgRecipient ? "1" : "0"},
        {kQuorvelServer, s.QuorvelServer},
        {kHeSATokens, s.HeSATokens ? "1" : "0"},
        {kMonitorSigningPath, s.MonitorSigningPath ? "1" : "0"},
        {kMonitorPath, s.MonitorPath},
        {kLetterheadPath, s.LetterheadPath},
    };
    // Save reports how many values it wrote, in order. If it returns 4, "Save Mode" is named as
    // the first unsaved key, and it and all later keys are kept only for this run.
    size_t written = store_.Save(values);
    if (written < values.size())
        log_.AddLogLine("Settings could not be saved from \"" + values[written].first + "\" on; they hold for this run.");
    std::string info;
    for (const auto& line : infoList_) info += line + "\r\n";
    WriteFileAtomic(env_.programFolder + "QVptr.inf", info);
    // The locator is told to act as a client in every mode except server mode.
    if (hooks_.setLocatorClientFlag) hooks_.setLocatorClientFlag(s.SaveMode != kSaveModeServer);
}

SettingsView Application::View() const {
    // The snapshot is taken before stateMutex_ is locked, so the two locks are never held together
    // here.
    const Settings s = settings_.Snapshot();
    SettingsView v;
    std::lock_guard<std::mutex> lock(stateMutex_);
    v.createPrinterEnabled = env_.printerCreationAvailable;
    // Shown as enabled only while the flag is set and the listener really is active.
    v.enabledChecked = enabledChecked_ && listener_.Active();
    v.autoStartChecked = autoStartChecked_;
    v.msgRecipientChecked = s.MsgRecipient;
    v.signChecked = s.HeSATokens;
    v.monitorChecked = s.MonitorSigningPath;
    if (s.SavePath.empty()) {
        v.saveToPathCaption = v.saveToPathHint = "No save path set!";
    } else {
        v.saveToPathCaption = v.saveToPathHint = s.SavePath;
    }
    v.checkedMode = s.SaveMode;
    // Client mode shows the server domain list in place of the save-path label.
    if (s.SaveMode == kSaveModeClient) {
        v.filePathGroupCaption = "Quorvel Location";
        v.domainListVisible = true;
        v.saveToPathLabelVisible = false;
    } else {
        v.filePathGroupCaption = "File Path for outbound files";
        v.domainListVisible = false;
        v.saveToPathLabelVisible = true;
    }
    v.reportPrinterCaption = s.ReportPrinter;
    v.monitorPathCaption = s.MonitorPath.empty() ? "No Monitor File Path set" : s.MonitorPath;
    v.printerList = virtualPrinters_;
    v.portText = std::to_string(s.Port);
    return v;
}

SettingsView Application::RefreshSettingsDisplay() {
    // The domain list is only refreshed in client mode.
    if (settings_.Snapshot().SaveMode == kSaveModeClient && hooks_.refreshDomainList) hooks_.refreshDomainList();
    Notify();
    return View();
}

void Application::Notify() {
    if (hooks_.viewChanged) hooks_.viewChanged();
}

void Application::Enable1Click() {
    bool nowChecked;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The flag is toggled first. Turning it on reloads every setting from the store, restarts
        // the listener and the IPP printer, and runs the printer check again.
        enabledChecked_ = !enabledChecked_;
        nowChecked = enabledChecked_;
    }
    if (nowChecked) {
        LoadSettingsAndListen();
    } else {
        listener_.Stop();
        if (hooks_.stopIppPrinter) hooks_.stopIppPrinter();
        SetStatusText("Disabled");
        log_.AddLogLine("Quorvel Printer disabled");
        Notify();
    }
}

void Application::AutoStartClick() {
    bool checked;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        checked = autoStartChecked_;
    }
    if (checked) {
        // Disable returns error text, while Enable returns a bool. The check mark changes only
        // when the call succeeded; a failed enable is only logged.
        std::string error = autostart_.Disable();
        if (!error.empty()) {
            log_.AddLogLine("Unable to remove the start-up entry: " + error);
            prompts_.MessageBox("Change Start-Up Settings",
                                "Unabled to update Windows Startup\rYou may not have permission to make this change.",
                                MsgIcon::Error, MsgButtons::Ok);
        } else {
            std::lock_guard<std::mutex> lock(stateMutex_);
            autoStartChecked_ = false;
        }
    } else if (autostart_.Enable(env_.executablePath)) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        autoStartChecked_ = true;
    } else {
        log_.AddLogLine("Unable to write the start-up entry.");
    }
    Notify();
}

void Application::UseMsgRecipientHeader1Click() {
    settings_.Update([](Settings& s) { s.MsgRecipient = !s.MsgRecipient; });
    SaveSettings();
    RefreshSettingsDisplay();
}

void Application::SavetoFile1Click() {
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeFile; });
    SaveSettings();
    RefreshSettingsDisplay();
}

void Application::RunServerQuery(std::function<void()> query) {
    auto apply = [this] {
        SaveSettings();
        RefreshSettingsDisplay();
    };
    // Without a background runner, the query runs on the calling thread, followed by save and
    // refresh.
    if (!hooks_.inBackground) {
        query();
        apply();
        return;
    }
    // The choice is kept at once, whatever the network answers and however long it takes.
    apply();
    hooks_.inBackground(std::move(query), apply);
}

void Application::UseQuorvelVirtualPrinter1Click() {
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeClient; });
    if (hooks_.clearDomainList) hooks_.clearDomainList();
    // The probe hook is copied into the lambda, so the query keeps the one in force now. Saving is
    // left to RunServerQuery.
    RunServerQuery([probe = hooks_.probePeers] {
        if (probe) probe();
    });
}

void Application::QuorvelClientMode1Click() {
    settings_.Update([](Settings& s) { s.SaveMode = kSaveModeServer; });
    SaveSettings();
    RefreshSettingsDisplay();
    // The served list is set only after the mode has been saved and shown.
    if (hooks_.setServedList) hooks_.setServedList();
}

void Application::SaveToPathLabelClick() {
    const Settings s = settings_.Snapshot();
    if (s.SaveMode == kSaveModeFile || s.SaveMode == kSaveModeServer) {
        std::string folder = BrowseForFolder(prompts_, "Select a Output path for Messages", 65);
        // A cancelled browse (empty folder) keeps the old path, but settings are still saved and
        // refreshed.
        if (!folder.empty()) settings_.Update([&](Settings& cur) { cur.SavePath = IncludeTrailingSlash(folder); });
    } else {
        std::string initial = s.QuorvelServer.empty() ? kDefaultServer : s.QuorvelServer;
        auto answer = prompts_.InputBox("Quorvel VP Server computer",
                                        "Name or IP address and Port of Computer acting as Server", initial);
        // Cancel, empty text or the unchanged default returns with nothing stored or saved.
        if (!answer || answer->empty() || *answer == kDefaultServer) return;
        settings_.Update([&](Settings& cur) { cur.QuorvelServer = *answer; });
        RunServerQuery([query = hooks_.queryServer, server = *answer] {
            if (query) query(server);
        });
        return;
    }
    SaveSettings();
    RefreshSettingsDisplay();
}

void Application::LetterheadPathChosen(const std::string& folder) {
    // Choosing the current folder again writes nothing.
    if (folder == settings_.Snapshot().LetterheadPath) return;
    settings_.Update([&](Settings& s) { s.LetterheadPath = folder; });
    SaveSettings();
}

bool Application::PortEditExit(const std::string& typed) {
    const MsgAnswer a = prompts_.MessageBox("Change Printer Port",
                                            "Are you certain you want to manually change the printer port?\r\n"
                                            " You must have a Windows Printer configured for use with the new port \r\n"
                                            "before QVP can accept jobs.",
                                            MsgIcon::Error, MsgButtons::YesNo);
    // Declining is the only case that returns false. Every other path returns true, even when the
    // old port is kept.
    if (a != MsgAnswer::Yes) return false;
    const Settings s = settings_.Snapshot();
    int port = s.Port;
    const std::string t = Trim(typed);
    // Text that is not a port from 1 to 65535 keeps the current port, and the listener is
    // restarted on it.
    if (!t.empty() && t.size() <= 5 && t.find_first_not_of("0123456789") == std::string::npos) {
        const int n = std::stoi(t);
        if (n >= 1 && n <= 65535) port = n;
    }
    listener_.Stop();
    std::string error = listener_.Start(port);
    if (error.empty()) {
        // The new port is stored and saved only once the listener is really open on it.
        settings_.Update([&](Settings& cur) { cur.Port = port; });
        SaveSettings();
        SetStatusText("Listening to " + s.PortName + " port");
        log_.AddLogLine("Listening on port " + std::to_string(port));
    } else {
        log_.AddLogLine("The job port " + std::to_string(port) + " could not be opened: " + error);
        // Falls back to the old port. If that also fails, the Enabled check mark is cleared and
        // the status shows the error.
        error = listener_.Start(s.Port);
        if (error.empty()) {
            log_.AddLogLine("Listening on port " + std::to_string(s.Port));
        } else {
            std::lock_guard<std::mutex> lock(stateMutex_);
            enabledChecked_ = false;
        }
        if (!error.empty()) SetStatusText("Error " + error);
    }
    Notify();
    return true;
}

void Application::Timer1Timer() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // An active listener gives state 1 (lime) and leaves the tag as it is. Otherwise the tag
        // gains bits 0x02 and 0x20. For example, tag 2 becomes 0x22, then 0xE2 after the flip
        // (button face), then 0x22 on the next tick (red).
        int state = listener_.Active() ? 1 : (indicatorTag_ | 0x02 | 0x20);
        indicatorColour_ = (state & 0x01) ? IndicatorColour::Lime : IndicatorColour::Red;
        if (state & 0x20) {
            // An inactive listener blinks: button face and red on alternate ticks.
            state ^= 0x40 | 0x80;
            indicatorTag_ = state;
            indicatorColour_ = (state & 0x80) ? IndicatorColour::ButtonFace : IndicatorColour::Red;
        }
    }
    if (settings_.Snapshot().SaveMode == kSaveModeClient && hooks_.refreshDomainList) hooks_.refreshDomainList();
    if (hooks_.scanMonitorPath) hooks_.scanMonitorPath();
    if (hooks_.retryUndelivered) hooks_.retryUndelivered();
    // Once a burst of jobs is over, give what they freed back to the system.
    const uint64_t accepted = listener_.AcceptedCount();
    // Memory is released once per change in the accepted-job count, and only at a moment when no
    // job is running.
    if (accepted != acceptedAtLastRelease_ && listener_.RunningJobs() == 0) {
        acceptedAtLastRelease_ = accepted;
        ReleaseFreeMemory();
    }
}

IndicatorColour Application::IndicatorColourNow() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return indicatorColour_;
}

int Application::IndicatorTag() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return indicatorTag_;
}

std::string Application::StatusText() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return statusText_;
}

void Application::SetStatusText(const std::string& text) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    statusText_ = text;
}

void Application::Shutdown() {
    // Stops the IPP printer and listener first so no new work arrives, then waits for recovery.
    // The locator and PKI unload come last, after every job path has stopped.
    if (hooks_.stopIppPrinter) hooks_.stopIppPrinter();
    size_t running = listener_.Stop();
    if (recovery_.joinable()) recovery_.join();
    if (running > 0) log_.AddLogLine(std::to_string(running) + " job(s) were still running at exit.");
    if (hooks_.stopLocator) hooks_.stopLocator();
    if (hooks_.unloadPki) hooks_.unloadPki();
}

}  // namespace qv
