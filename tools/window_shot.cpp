// Renders the status window, wired to the program's parts as qvptr wires
// them, into a PNG file once it has settled (scripts/screenshot.sh runs it
// under Xvfb for the README's picture).
#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "app/Application.h"
#include "platform/Paths.h"
#include "app/ProgramWiring.h"
#include "gui/AppIdentity.h"
#include "gui/QtPrompts.h"
#include "gui/VXPrinterHandlerForm.h"
#include "platform/Autostart.h"
#include "platform/IniSettingsStore.h"

namespace {

// Long enough for two ticks of the status display.
constexpr int kSettleMs = 2500;

class NoAutostart : public qv::Autostart {
public:
    bool IsEnabled() override { return false; }
    bool Enable(const std::string&) override { return false; }
    std::string Disable() override { return {}; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s output.png\n", argv[0]);
        return 2;
    }
    QApplication qapp(argc, argv);
    qv::gui::SetApplicationIdentity();
    QApplication::setQuitOnLastWindowClosed(false);

    qv::Application::Environment env;
    env.programFolder = qv::ResolveProgramFolder();
    env.tempFolder = qv::ResolveTempFolder(env.programFolder);
    env.executablePath = qv::ExecutablePath();
    env.printerCreationAvailable = qv::PrinterCreationAvailable();
    qv::IniSettingsStore store(qv::IniSettingsStore::DefaultPath(), qv::IniSettingsStore::kSection);
    NoAutostart autostart;
    qv::gui::QtPrompts prompts;
    qv::Application app(env, store, prompts, autostart);
    qv::ProgramWiring wiring(app);
    qv::gui::FormParts parts{&wiring.Directory(), &wiring.Signing(), &wiring.Monitor(), &wiring.Printers()};
    qv::gui::TVXPrinterHandlerForm form(app, parts);
    form.SetBeforeShutdown([&prompts] { prompts.Close(); });
    app.Log().AddLogLine("Quorvel Virtual Printer " QVPTR_VERSION " started; program folder " + env.programFolder);
    form.FormCreate();
    form.show();

    int rc = 1;
    QTimer::singleShot(kSettleMs, &form, [&] {
        rc = form.grab().save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
        form.Exit1Click();
    });
    QApplication::exec();
    return rc;
}
