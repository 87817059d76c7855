/*
 * Builds the program's working parts for one Application and plugs them into it. Parts owns the
 * print system, queue and printer admin, the signing chain, letterhead filler, composer, server
 * directory, outbox, delivery and signing monitor; each is built in declaration order, so later
 * parts can take references to earlier ones. The ProgramWiring constructor gives JobIntake its
 * compose, deliver, keep and probe services and fills the Application's hooks for the locator,
 * printer check, signing and tick work. With QVPTR_HAVE_IPP, an IPP printer's documents go through
 * Application::HandleDocument on the handing thread, and a thread-local record collects what
 * became of each one.
 */
#include "app/ProgramWiring.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <stdexcept>

#include "admin/PrinterAdmin.h"
#include "app/Application.h"
#include "platform/Paths.h"
#include "compose/HealthMessage.h"
#include "compose/Letterhead.h"
#include "compose/OwnPrinterGuard.h"
#include "delivery/Delivery.h"
#include "delivery/Outbox.h"
#include "delivery/ResolveServer.h"
#include "delivery/ServerDirectory.h"
#ifdef QVPTR_HAVE_IPP
#include "ipp/IppPrinter.h"
#endif
#include "platform/EndSignals.h"
#include "platform/Files.h"
#include "platform/MemoryRelease.h"
#include "platform/PlatformFactory.h"
#include "platform/PrintSystem.h"
#include "platform/QueueAdmin.h"
#include "signing/PinSource.h"
#include "signing/PkiLibrary.h"
#include "signing/SigningMonitor.h"
#include "signing/SigningSession.h"
#include "signing/TokenSession.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// What became of the IPP document being handled on this thread; the job
// handling runs on the thread that handed the document over.
struct IppDocumentRun {
    // composed and stopped mirror the composer's status; delivered turns true only once delivery
    // was handed the message.
    bool composed = false;
    bool stopped = false;
    bool delivered = false;
};
// Points at a live record only while the IPP callback is inside HandleDocument on this thread;
// jobs from the job port see null, so the services below record nothing for them.
thread_local IppDocumentRun* tIppDocument = nullptr;

#ifdef QVPTR_HAVE_IPP
// Checks in priority order: a failed spool, then delivered, then composed but undelivered, then
// stopped, else nothing found. For example, composed=true with delivered=false gives the
// undelivered text with success false; only delivered yields true.
DocumentOutcome OutcomeOf(const IppDocumentRun& run, bool journalled) {
    if (!journalled) return {false, "The document could not be spooled; the program's log says why."};
    if (run.delivered) return {true, "The health message was composed and handed to delivery."};
    if (run.composed) return {false, "The health message could not be delivered; the program's log says why."};
    if (run.stopped)
        return {false, "The health message was stopped (a header check, the user or signing); the program's log says why."};
    return {false,
            "The document holds no health message (its keyword line and header block), or it could not be read; "
            "the program's log says why."};
}
#endif

}  // namespace

void BlockEndSignals() {
    // Both runners come here first, before any thread exists.
    LimitAllocatorArenas();
    // Held before any thread starts, so every thread created later inherits the same handling and
    // the main loop alone takes the end requests.
    HoldEndRequests();
}

// The temp folder is derived from the program folder, so that folder is resolved first.
Application::Environment RunEnvironment() {
    Application::Environment env;
    env.programFolder = ResolveProgramFolder();
    env.tempFolder = ResolveTempFolder(env.programFolder);
    env.executablePath = ExecutablePath();
    env.printerCreationAvailable = PrinterCreationAvailable();
    return env;
}

struct ProgramWiring::Parts {
    // Members are initialised in declaration order, not list order: printSystem and printers come
    // first, so paperPrinters and composer get a bound PrintSystem, and delivery and monitor
    // capture parts already built.
    explicit Parts(Application& app)
        : queueAdmin(MakeQueueAdmin(app.Env().tempFolder)),
          pki(app.Env().programFolder, ExecutableFolder(),
              [&app](const std::string& line) { app.Log().AddLogLine(line); }),
          pins(app.SettingsHolder(), app.Prompts(), app.Log()),
          signing(pki, app.SettingsHolder(), app.Prompts(), app.Log(), pins, app.Env().programFolder),
          paperPrinters(printers, app.SettingsHolder()),
          letters(app.SettingsHolder(), app.Log(), app.Prompts(), paperPrinters, app.Env().programFolder,
                  LetterheadFiller::DefaultResourceFolders()),
          composer(app.SettingsHolder(), app.Log(), app.Prompts(), signing, letters, printers,
                   [&app] {
                       // The hook is looked up on each call, so it may be set after construction;
                       // left empty, nothing happens.
                       if (app.GetHooks().restoreWindow) app.GetHooks().restoreWindow();
                   }),
          directory(app.SettingsHolder(), app.Log(), app.Prompts()),
          outbox(app.Log(), app.Env().programFolder),
          delivery(app.SettingsHolder(), app.Log(), app.Prompts(), outbox,
                   [this](const std::string& domain) { return directory.ResolveServer(domain); }),
          monitor(app.SettingsHolder(), app.Log(), app.Prompts(), signing, MonitorServices(app)) {}

    // The lambdas capture this, so Parts must stay where it is; ProgramWiring keeps it behind a
    // unique_ptr.
    SigningMonitor::Services MonitorServices(Application& app) {
        SigningMonitor::Services s;
        s.resolveServer = [this](const std::string& address) { return directory.ResolveServer(address); };
        s.libraryAvailable = [this](std::string& why) { return signing.LibraryAvailable(why); };
        s.saveSettings = [&app] { app.SaveSettings(); };
        s.outbox = &outbox;
        return s;
    }

    // Runs before the members are destroyed, so a retry pass still using outbox and directory
    // finishes first.
    ~Parts() {
        if (retry.joinable()) retry.join();
    }

    // The waiting messages are tried on a thread of their own: a server that
    // does not answer must not hold up the tick.
    void RetryUndelivered(Application& app) {
        // A copy goes into the thread, so a settings change during a pass does not affect it.
        const Settings s = app.CurrentSettings();
        // Skips while a pass is still running or before the outbox says the retry interval has
        // passed.
        if (retrying.load() || !outbox.RetryDue(s.RetryInterval)) return;
        // A finished pass still leaves a joinable thread; assigning a new std::thread over it
        // would call std::terminate.
        if (retry.joinable()) retry.join();
        // Set before the thread starts, so the next tick sees a pass in progress even if the
        // thread has not begun.
        retrying = true;
        retry = std::thread([this, s] {
            outbox.RetryWaiting(
                s.SavePath, [this](const std::string& domain) { return directory.FindServer(domain); },
                SendToServer, SendToServerStream, s.RetryInterval);
            // The thread is joined by the next due pass or by the destructor.
            retrying = false;
        });
    }

    // With no print system to reach it has no printers, like NoPrintSystem.
    std::unique_ptr<PrintSystem> printSystem{MakePrintSystem()};
    // Bound to the object printSystem owns; declared after it, so it is initialised second.
    PrintSystem& printers{*printSystem};
    std::unique_ptr<QueueAdmin> queueAdmin;
    // Null until the ProgramWiring constructor makes it, because it needs the Application's
    // services and the queue admin.
    std::unique_ptr<PrinterAdmin> printerAdmin;
    PkiLibrary pki;
    SettingsPinSource pins;
    TokenSession signing;
    // Paper copies never go to the program's own queue: they would come back as jobs.
    OwnPrinterGuard paperPrinters;
    LetterheadFiller letters;
    HealthMessageComposer composer;
    ServerDirectory directory;
    Outbox outbox;
    MessageDelivery delivery;
    SigningMonitor monitor;
    std::thread retry;
    // Atomic because the retry thread clears it while the tick thread reads it.
    std::atomic<bool> retrying{false};
#ifdef QVPTR_HAVE_IPP
    std::unique_ptr<IppPrinter> ipp;
#endif
};

ProgramWiring::ProgramWiring(Application& app) : parts_(std::make_unique<Parts>(app)) {
    JobIntake::Services services;
    services.handleHealthMessage = [this](std::string job) {
        // The result goes back to intake unchanged; only a document handed over by the IPP printer
        // leaves a record.
        ComposeResult result = parts_->composer.HandleHealthMessage(std::move(job));
        if (tIppDocument) {
            tIppDocument->composed = result.status == ComposeStatus::Composed;
            tIppDocument->stopped = result.status == ComposeStatus::Stopped;
        }
        return result;
    };
    services.deliverMessage = [this](ComposedMessage message, const std::string& stem, bool again) {
        parts_->delivery.DeliverMessage(std::move(message), stem, again ? Attempt::Again : Attempt::First);
        // Marked after DeliverMessage returns, whatever delivery then did with the message.
        if (tIppDocument) tIppDocument->delivered = true;
    };
    services.placeForwarded = [this](const std::string& folder, const std::string& fileName, const std::string& bytes,
                                     bool again) {
        parts_->delivery.SaveForwarded(folder, fileName, bytes, again ? Attempt::Again : Attempt::First);
    };
    services.keep = [this](const std::string& path, const std::string& suffix) {
        return parts_->outbox.Keep(path, suffix);
    };
    services.probePeers = [this] { parts_->directory.ProbePeersForJob(); };
    app.SetJobServices(services);

    // Printers: the start-up check finds the queues on the job port or creates one.
    parts_->printerAdmin = std::make_unique<PrinterAdmin>(app.SettingsHolder(), app.Log(), app.Prompts(),
                                                          *parts_->queueAdmin, app.Env().printerCreationAvailable);
    // The printer check may change settings, so it can save them through the Application.
    parts_->printerAdmin->SetSaveSettings([&app] { app.SaveSettings(); });

#ifdef QVPTR_HAVE_IPP
    // The IPP printer: its documents take the road of a job on the job port.
    parts_->ipp = std::make_unique<IppPrinter>(app.Log(), [&app](const std::string& sender, const std::string& bytes) {
        // The record lives on this frame, and the pointer is cleared before returning, so later
        // jobs on this thread record nothing.
        IppDocumentRun run;
        tIppDocument = &run;
        const bool journalled = app.HandleDocument(sender, bytes);
        tIppDocument = nullptr;
        return OutcomeOf(run, journalled);
    });
    IppPrinter& ipp = *parts_->ipp;
    // The print queue points at the IPP printer only when asked: CUPS turns plain text for an
    // IPP Everywhere queue into a PDF whose text cannot be read back, so the raw queue stays the default.
    parts_->printerAdmin->SetIppPrinterUri([&ipp, &app] {
        // Empty unless the IPP printer runs and IppQueue is set, which keeps the print queue raw.
        return ipp.Running() && app.CurrentSettings().IppQueue ? IppPrinterUri(ipp.Port()) : std::string();
    });
    app.GetHooks().startIppPrinter = [&app, &ipp] {
        const Settings s = app.CurrentSettings();
        // Zero or a negative port turns the IPP printer off, stopping it if it was running.
        if (s.IppPort <= 0) {
            if (ipp.Running()) ipp.Stop();
            app.Log().AddLogLine("The IPP printer is off (IPP Port=0).");
            return;
        }
        IppPrinter::Config config;
        config.name = s.PortName.empty() ? "Quorvel" : s.PortName;
        config.port = s.IppPort;
        config.acceptRemote = s.AcceptRemoteJobs;
        config.dnssd = s.IppDnsSd;
        config.folder = app.Env().programFolder + kIppFolder;
        // Taken before Start, so only a fresh start or a port change is logged; a restart on the
        // same port, say 8631 to 8631, stays quiet.
        const bool wasRunning = ipp.Running();
        const std::string error = ipp.Start(config);
        if (!error.empty())
            app.Log().AddLogLine("The IPP printer could not be started on port " + std::to_string(s.IppPort) + ": " +
                                 error);
        else if (!wasRunning || ipp.Port() != s.IppPort)
            app.Log().AddLogLine("IPP printer " + config.name + " at " + IppPrinterUri(s.IppPort) +
                                 (config.acceptRemote ? " (every interface)" : " (this computer only)"));
    };
    app.GetHooks().stopIppPrinter = [&ipp] { ipp.Stop(); };
#endif

    // Peers: the locator is made once the listener is up, so that answers carry its port.
    Application::Hooks& hooks = app.GetHooks();
    ServerDirectory& directory = parts_->directory;
    hooks.formCreated = [&app, &directory] {
        // Uses the port actually listened on; when the listener is not up (port 0), it falls back
        // to the configured Port.
        const int printPort = app.ListenerPort() > 0 ? app.ListenerPort() : app.CurrentSettings().Port;
        directory.StartLocator(printPort);
        // A server is asked for its domains from the first moment on.
        if (app.CurrentSettings().SaveMode == kSaveModeServer) directory.SetServedList();
        // Runs after the locator starts, so peers learn the print port.
        directory.ProbePeersInBackground();
    };
    hooks.stopLocator = [&directory] { directory.Shutdown(); };
    hooks.probePeers = [&directory] { directory.ProbePeers(); };
    hooks.refreshDomainList = [&directory] { directory.RefreshDomainList(); };
    hooks.queryServer = [&directory](const std::string& server) { directory.QueryServer(server); };
    hooks.setLocatorClientFlag = [&directory](bool client) { directory.SetLocatorClientFlag(client); };
    hooks.setServedList = [&directory] { directory.SetServedList(); };
    hooks.servedList = [&directory] { return directory.ServedList(); };
    hooks.clearDomainList = [&directory] { directory.ClearDomainList(); };
    // printerAdmin was created above, so by the time this hook is called it is never null.
    hooks.checkPrinterPort = [this](Application&) { return parts_->printerAdmin->CheckPrinterPort(); };

    // Signing: the library is loaded at start; the tick runs the folder monitor; closing releases the library.
    TokenSession& signing = parts_->signing;
    // Set before FormCreate, so the save callback is in place when loading runs.
    signing.SetSaveSettings([&app] { app.SaveSettings(); });
    signing.FormCreate();
    hooks.scanMonitorPath = [this] { parts_->monitor.ScanMonitorPath(); };
    // Reads SavePath when called, so it uses the folder loaded from the settings.
    hooks.recoverOutbox = [this, &app] { parts_->outbox.RecoverStrays(app.CurrentSettings().SavePath); };
    // Returns at once when no pass is due; the pass itself runs on the retry thread.
    hooks.retryUndelivered = [this, &app] { parts_->RetryUndelivered(app); };
    hooks.unloadPki = [&signing] { signing.FormClose(); };
}

ServerDirectory& ProgramWiring::Directory() { return parts_->directory; }

PrinterAdmin& ProgramWiring::Printers() { return *parts_->printerAdmin; }

TokenSession& ProgramWiring::Signing() { return parts_->signing; }

SigningMonitor& ProgramWiring::Monitor() { return parts_->monitor; }

// Defined here, where Parts is a complete type, as unique_ptr needs to destroy it.
ProgramWiring::~ProgramWiring() = default;

}  // namespace qv
