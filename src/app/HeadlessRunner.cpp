#include "app/HeadlessRunner.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/Application.h"
#include "app/ProgramWiring.h"
#include "delivery/ServerDirectory.h"
#include "platform/Autostart.h"
#include "platform/EndSignals.h"
#include "platform/HeadlessPrompts.h"
#include "platform/InstanceLock.h"
#include "platform/PlatformFactory.h"
#include "platform/SettingsStore.h"

namespace qv {
namespace {

// The controller's tick, between which end requests are looked for.
constexpr int kTickMs = 1000;

// One log entry is one output line: line breaks inside it are written as \n.
void EchoLine(const std::string& line) {
    static std::mutex outMutex;
    std::string out;
    out.reserve(line.size() + 1);
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\r' || c == '\n') {
            out += "\\n";
            if (c == '\r' && i + 1 < line.size() && line[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    out += '\n';
    std::lock_guard<std::mutex> lock(outMutex);
    fwrite(out.data(), 1, out.size(), stdout);
    fflush(stdout);
}

}  // namespace

int RunHeadless() {
    // The signals that end the program are taken synchronously by the main
    // loop; every thread started later inherits the blocked mask.
    BlockEndSignals();

    InstanceLock instance;
    if (!instance.Acquire()) return 0;  // another copy runs in this session: end silently

    const Application::Environment env = RunEnvironment();

    const std::unique_ptr<SettingsStore> storage = MakeSettingsStore(NumberSettingNames());
    SettingsStore& store = *storage;
    const std::unique_ptr<Autostart> startWithSession = MakeAutostart();
    Autostart& autostart = *startWithSession;
    Application* appPtr = nullptr;
    HeadlessPrompts prompts([&appPtr](const std::string& text) { if (appPtr) appPtr->Log().AddLogLine(text); },
                            [&store](const std::string& key) -> std::optional<std::string> {
                                auto values = store.Load();
                                if (!values) return std::nullopt;
                                auto it = values->find(key);
                                if (it == values->end()) return std::nullopt;
                                return it->second;
                            },
                            // A folder question answered by default saves into the output folder.
                            [&appPtr]() { return appPtr ? appPtr->CurrentSettings().SavePath : std::string(); });
    Application app(env, store, prompts, autostart);
    appPtr = &app;
    store.SetProblemListener([&app](const std::string& text) { app.Log().AddLogLine(text); });
    app.Log().SetListener(EchoLine);
    app.Log().AddLogLine("Quorvel Virtual Printer " QVPTR_VERSION " started headless; program folder " +
                         env.programFolder);

    ProgramWiring wiring(app);
    // With no window to show the domains a client can send to, say so in the log when they change.
    wiring.Directory().DomainList().SetListener([&app](const std::vector<std::string>& items) {
        std::string text;
        for (const auto& item : items) text += (text.empty() ? "" : "; ") + item;
        app.Log().AddLogLine("DomainList: " + text);
    });
    app.FormCreate();
    // Scripts and tests wait for this line: from here on every part is running.
    app.Log().AddLogLine(app.ListenerActive() ? "Ready: waiting for print jobs" : "Ready: not listening");

    for (;;) {
        const int sig = WaitForEndRequest(kTickMs);
        if (sig > 0) {
            app.Log().AddLogLine("Ending on signal " + std::to_string(sig));
            break;
        }
        app.Timer1Timer();
    }
    app.Shutdown();
    app.Log().AddLogLine("Quorvel Virtual Printer ended");
    fflush(stdout);
    if (app.RunningJobs() > 0) std::_Exit(0);  // never wait on a job stuck in its own work at exit
    return 0;
}

}  // namespace qv
