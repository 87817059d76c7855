#pragma once
// The program's controller: folders, settings and modes, the job listener,
// the one-second tick and the orderly ways out. The desktop window and the
// headless runner both drive this object; neither holds program logic.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "intake/JobIntake.h"
#include "intake/JobListener.h"

namespace qv {

class Autostart;
class SettingsStore;
class UserPrompts;

// The settings kept as numbers (switches included): a store that keeps types
// (the registry's 32-bit integers) writes these as numbers, the rest as text.
std::set<std::string> NumberSettingNames();

// What the status window shows, derived from the settings and the listener.
struct SettingsView {
    bool createPrinterEnabled = false;
    bool enabledChecked = false;
    bool autoStartChecked = false;
    bool msgRecipientChecked = false;
    bool signChecked = true;
    bool monitorChecked = false;
    std::string saveToPathCaption;
    std::string saveToPathHint;
    std::string filePathGroupCaption;
    int checkedMode = 0;
    bool domainListVisible = false;
    bool saveToPathLabelVisible = true;
    std::string reportPrinterCaption;
    std::string monitorPathCaption;
    std::vector<std::string> printerList;
    std::string portText = "9105";
};

enum class IndicatorColour { Red, Lime, ButtonFace };

class Application {
public:
    // Work that other parts of the program plug in; any may be left empty.
    struct Hooks {
        std::function<std::vector<std::string>(Application&)> checkPrinterPort;  // the virtual-printer list
        std::function<void()> probePeers;
        std::function<void()> refreshDomainList;
        std::function<void()> scanMonitorPath;
        std::function<void(const std::string& server)> queryServer;
        std::function<void(bool client)> setLocatorClientFlag;
        std::function<void()> setServedList;
        std::function<std::optional<std::string>()> servedList;
        std::function<void()> unloadPki;
        std::function<void()> viewChanged;
        std::function<void()> clearDomainList;
        std::function<void()> formCreated;  // once the settings are loaded and the listener is up
        std::function<void()> stopLocator;
        // A letter could not be filled: the window comes back from behind its icon (any thread).
        std::function<void()> restoreWindow;
        // Start-up: files a crash left half-written in the output folder.
        std::function<void()> recoverOutbox;
        // The tick: messages waiting in the undelivered folder are tried again.
        std::function<void()> retryUndelivered;
        // Runs work off the front end's thread, then done on it. A server
        // query may wait seconds on the network; the window must not freeze
        // meanwhile. Unset: both run at once on the caller's thread.
        std::function<void(std::function<void()> work, std::function<void()> done)> inBackground;
        // The IPP printer: started once the job listener is up (and before the
        // printer check, which may point a queue at it); stopped with the listener.
        std::function<void()> startIppPrinter;
        std::function<void()> stopIppPrinter;
    };

    struct Environment {
        std::string programFolder;  // ends in '/'
        std::string tempFolder;     // ends in '/'
        std::string executablePath;
        bool printerCreationAvailable = false;
    };

    Application(Environment env, SettingsStore& store, UserPrompts& prompts, Autostart& autostart);
    ~Application();

    ActivityLog& Log() { return log_; }
    SettingsModel& SettingsHolder() { return settings_; }
    Settings CurrentSettings() const { return settings_.Snapshot(); }
    UserPrompts& Prompts() { return prompts_; }
    const Environment& Env() const { return env_; }
    Hooks& GetHooks() { return hooks_; }
    void SetJobServices(JobIntake::Services services);
    // A document the IPP printer received, handled as a job from sender on the job port.
    bool HandleDocument(const std::string& sender, const std::string& bytes);
    const std::vector<std::string>& InfoList() const { return infoList_; }

    // Start-up: info list, settings, listener, indicator, menu states.
    void FormCreate();

    void LoadSettingsAndListen();
    void SaveSettings();
    SettingsView RefreshSettingsDisplay();
    SettingsView View() const;

    // Menu and control handlers.
    void Enable1Click();
    void AutoStartClick();
    void UseMsgRecipientHeader1Click();
    void SavetoFile1Click();
    void UseQuorvelVirtualPrinter1Click();
    void QuorvelClientMode1Click();
    void SaveToPathLabelClick();
    void LetterheadPathChosen(const std::string& folder);
    // Leaving the port edit box: after the user confirms, the listener moves
    // to the typed port (kept only when it can listen there). True when the
    // box is to show the configured port again; false when nothing changed.
    bool PortEditExit(const std::string& typed);

    // The one-second tick.
    void Timer1Timer();
    IndicatorColour IndicatorColourNow() const;
    int IndicatorTag() const;
    std::string StatusText() const;
    void SetStatusText(const std::string& text);

    // Ending: stops the listener and the plugged-in parts.
    void Shutdown();

    bool ListenerActive() const { return listener_.Active(); }
    int ListenerPort() const { return listener_.Port(); }
    size_t RunningJobs() const { return listener_.RunningJobs(); }

private:
    void LoadInfoList();
    void Notify();
    // Asks the network for server copies (query), then saves and shows what
    // it found, which may have rewritten the QuorvelServer setting.
    void RunServerQuery(std::function<void()> query);

    Environment env_;
    SettingsStore& store_;
    UserPrompts& prompts_;
    Autostart& autostart_;
    ActivityLog log_;
    SettingsModel settings_;
    Hooks hooks_;
    std::vector<std::string> infoList_;
    bool savingAllowed_ = false;
    std::vector<std::string> virtualPrinters_;
    std::unique_ptr<JobIntake> intake_;
    JobIntake::Services services_;
    JobListener listener_;
    std::thread recovery_;  // handles the jobs the last run left whole

    mutable std::mutex stateMutex_;
    std::string statusText_;
    int indicatorTag_ = 2;
    IndicatorColour indicatorColour_ = IndicatorColour::Red;
    bool enabledChecked_ = true;
    bool autoStartChecked_ = false;
    uint64_t acceptedAtLastRelease_ = 0;
};

}  // namespace qv
