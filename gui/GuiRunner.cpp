#include "gui/GuiRunner.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cstdlib>

#include "app/Application.h"
#include "app/ProgramWiring.h"
#include "gui/AppIdentity.h"
#include "gui/QVPSplash.h"
#include "gui/QtPrompts.h"
#include "gui/VXPrinterHandlerForm.h"
#include "platform/Autostart.h"
#include "platform/IniSettingsStore.h"
#include "platform/InstanceLock.h"
#include "platform/linux/EndSignalSet.h"

namespace qv {

bool DisplayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* v = std::getenv(name);
        if (v && *v) return true;
    }
    return false;
}

int RunGui(int argc, char** argv) {
    // The signals that end the program arrive on a descriptor the event loop
    // watches; every thread started later inherits the blocked mask.
    BlockEndSignals();
    const sigset_t endSignals = EndSignalSet();

    InstanceLock instance;
    if (!instance.Acquire()) return 0;  // another copy runs in this session: end silently

    QApplication qapp(argc, argv);
    gui::SetApplicationIdentity();
    QApplication::setQuitOnLastWindowClosed(false);

    const Application::Environment env = RunEnvironment();

    auto splash = std::make_unique<gui::TQVPSplash>(env.programFolder);
    splash->show();
    QApplication::processEvents();

    IniSettingsStore store(IniSettingsStore::DefaultPath(), IniSettingsStore::kSection);
    XdgAutostart autostart;
    gui::QtPrompts prompts;
    Application app(env, store, prompts, autostart);
    prompts.SetLog([&app](const std::string& line) { app.Log().AddLogLine(line); });

    ProgramWiring wiring(app);
    gui::FormParts parts;
    parts.directory = &wiring.Directory();
    parts.signing = &wiring.Signing();
    parts.monitor = &wiring.Monitor();
    parts.printers = &wiring.Printers();
    gui::TVXPrinterHandlerForm form(app, parts);
    form.SetBeforeShutdown([&prompts] { prompts.Close(); });
    app.Log().AddLogLine("Quorvel Virtual Printer " QVPTR_VERSION " started; program folder " + env.programFolder);
    form.FormCreate();
    // As headless: from here on every part is running.
    app.Log().AddLogLine(app.ListenerActive() ? "Ready: waiting for print jobs" : "Ready: not listening");
    splash->repaint();
    splash.reset();
    form.show();

    const int sigfd = signalfd(-1, &endSignals, SFD_CLOEXEC | SFD_NONBLOCK);
    QSocketNotifier notifier(sigfd, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &form, [&] {
        signalfd_siginfo info{};
        if (read(sigfd, &info, sizeof info) > 0)
            app.Log().AddLogLine("Ending on signal " + std::to_string(info.ssi_signo));
        form.Exit1Click();
    });

    const int rc = QApplication::exec();
    close(sigfd);
    if (app.RunningJobs() > 0) _exit(rc);  // never wait on a job stuck in its own work at exit
    return rc;
}

}  // namespace qv
