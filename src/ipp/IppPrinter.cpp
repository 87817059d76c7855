#include "ipp/IppPrinter.h"

#include <pappl/pappl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/ActivityLog.h"
#include "ipp/DocumentGate.h"
#include "platform/Files.h"
#include "support/FileHelpers.h"

namespace qv {
namespace {

// Our printer has no device of its own: what it prints goes to the job handling.
constexpr const char* kDeviceScheme = "qvptr";
constexpr const char* kDeviceUri = "qvptr:///intake";
constexpr const char* kDriverName = "qvptr";
constexpr const char* kMakeAndModel = "Quorvel Virtual Printer";
constexpr const char* kDeviceId = "MFG:Quorvel;MDL:Virtual Printer;CMD:PDF,TXT;";
// PAPPL's loop sleeps until its next timer; a tick this often bounds how
// long a shutdown request waits to be seen.
constexpr int kWakeSeconds = 1;
// Jobs that may wait at once: a client's Create-Job holds one until its
// last document, and one such job must not keep every other client out.
constexpr int kMaxActiveJobs = 20;
// PAPPL's own log, kept beside its state; rotated at this size.
constexpr size_t kMaxPapplLogBytes = 1024 * 1024;

const char* const kImageMessage =
    "The document is an image and carries no text; print the health message as text or PDF.";

bool DeviceOpen(pappl_device_t*, const char*, const char*) { return true; }
void DeviceClose(pappl_device_t*) {}
ssize_t DeviceRead(pappl_device_t*, void*, size_t) { return 0; }
ssize_t DeviceWrite(pappl_device_t*, const void*, size_t bytes) { return static_cast<ssize_t>(bytes); }
pappl_preason_t DeviceStatus(pappl_device_t*) { return PAPPL_PREASON_NONE; }
bool DeviceList(pappl_device_cb_t, void*, pappl_deverror_cb_t, void*) { return false; }

void RegisterDeviceScheme() {
    static std::once_flag once;
    std::call_once(once, [] {
        papplDeviceAddScheme(kDeviceScheme, PAPPL_DEVTYPE_CUSTOM_LOCAL, DeviceList, DeviceOpen, DeviceClose,
                             DeviceRead, DeviceWrite, DeviceStatus, nullptr);
    });
}

}  // namespace

std::string IppPrinterUri(int port) { return "ipp://127.0.0.1:" + std::to_string(port) + kIppResource; }

DocumentKind KindOfFormat(const std::string& mimeType) {
    return mimeType.rfind("image/", 0) == 0 ? DocumentKind::Image : DocumentKind::Text;
}

std::string RefusalOf(DocumentKind kind, size_t bytes, const std::string& mimeType) {
    if (bytes > kMaxIppDocumentBytes)
        return "The document has " + std::to_string(bytes) + " bytes, more than the " +
               std::to_string(kMaxIppDocumentBytes / (1024 * 1024)) + " MiB a document may have.";
    if (kind == DocumentKind::Image) return std::string(kImageMessage) + " (" + mimeType + ")";
    return {};
}

struct IppPrinter::State {
    ActivityLog& log;
    DocumentHandler handler;
    Config config;
    std::string stateFile;
    pappl_system_t* system = nullptr;
    std::unique_ptr<DocumentGate> gate;
    std::thread loop;
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;

    State(ActivityLog& l, DocumentHandler h) : log(l), handler(std::move(h)) {}

    std::string Sender() const { return config.acceptRemote ? "0.0.0.0" : "127.0.0.1"; }

    // The job's document, handed to the job handling; the job's state follows the outcome.
    bool HandleJob(pappl_job_t* job) {
        const int id = papplJobGetID(job);
        const char* formatText = papplJobGetFormat(job);
        const std::string format = formatText ? formatText : "application/octet-stream";
        const char* filename = papplJobGetFilename(job);
        const std::string what = "IPP job " + std::to_string(id) + " (" + format + ")";
        struct stat st {};
        if (!filename || stat(filename, &st) != 0) {
            log.AddLogLine(what + " has no document to read.");
            papplJobSetMessage(job, "The document could not be read.");
            return false;
        }
        const std::string refusal = RefusalOf(KindOfFormat(format), static_cast<size_t>(st.st_size), format);
        if (!refusal.empty()) return Abort(job, what, refusal);
        std::string bytes;
        if (!ReadWholeFile(filename, bytes)) return Abort(job, what, "The document could not be read.");
        DocumentOutcome outcome = handler ? handler(Sender(), bytes) : DocumentOutcome{false, "Nothing handles documents."};
        if (!outcome.completed) return Abort(job, what, outcome.message);
        log.AddLogLine(what + " completed: " + outcome.message);
        papplJobSetMessage(job, "%s", outcome.message.c_str());
        return true;
    }

    bool Abort(pappl_job_t* job, const std::string& what, const std::string& why) {
        log.AddLogLine(what + " aborted: " + why);
        papplJobSetMessage(job, "%s", why.c_str());
        return false;
    }

    // Raster pages hold no text to read a health message from.
    bool RefuseRaster(pappl_job_t* job) {
        const char* format = papplJobGetFormat(job);
        return Abort(job, "IPP job " + std::to_string(papplJobGetID(job)) + " (" + (format ? format : "raster") + ")",
                     kImageMessage);
    }

    static State* Of(pappl_job_t* job) {
        pappl_pr_driver_data_t data;
        if (!papplPrinterGetDriverData(papplJobGetPrinter(job), &data)) return nullptr;
        return static_cast<State*>(data.extension);
    }

    static bool PrintFile(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*) {
        State* s = Of(job);
        return s && s->HandleJob(job);
    }
    static bool Filter(pappl_job_t* job, pappl_device_t*, void* data) {
        return static_cast<State*>(data)->HandleJob(job);
    }
    static bool RasterStart(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*) {
        State* s = Of(job);
        return s && s->RefuseRaster(job);
    }
    static bool RasterEnd(pappl_job_t*, pappl_pr_options_t*, pappl_device_t*) { return true; }
    static bool RasterPage(pappl_job_t*, pappl_pr_options_t*, pappl_device_t*, unsigned) { return true; }
    static bool RasterLine(pappl_job_t*, pappl_pr_options_t*, pappl_device_t*, unsigned, const unsigned char*) {
        return true;
    }
    static bool Status(pappl_printer_t*) { return true; }
    // There is nothing to flash or sound; the request is logged by PAPPL.
    static void Identify(pappl_printer_t*, pappl_identify_actions_t, const char*) {}
    static bool Wake(pappl_system_t*, void*) { return true; }
    // A document sent untyped (a raw print queue) that holds no NUL byte is
    // text; PAPPL itself knows PDF and images by their first bytes.
    static const char* TypeOf(const unsigned char* header, size_t size, void*) {
        return std::memchr(header, 0, size) ? nullptr : "text/plain";
    }

    static bool Driver(pappl_system_t*, const char* driverName, const char*, const char*,
                       pappl_pr_driver_data_t* data, ipp_t** attrs, void* cbdata) {
        if (!driverName || std::strcmp(driverName, kDriverName) != 0) return false;
        data->extension = cbdata;
        data->printfile_cb = PrintFile;
        data->rstartjob_cb = RasterStart;
        data->rendjob_cb = RasterEnd;
        data->rstartpage_cb = RasterPage;
        data->rendpage_cb = RasterPage;
        data->rwriteline_cb = RasterLine;
        data->status_cb = Status;
        data->identify_cb = Identify;
        data->identify_supported = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
        data->identify_default = PAPPL_IDENTIFY_ACTIONS_DISPLAY;
        data->has_supplies = true;
        // Text is what the job handling reads; PDF and images arrive through filters.
        data->format = "text/plain";
        std::snprintf(data->make_and_model, sizeof(data->make_and_model), "%s", kMakeAndModel);
        data->ppm = 10;
        data->kind = PAPPL_KIND_DOCUMENT;
        data->color_supported = PAPPL_COLOR_MODE_AUTO | PAPPL_COLOR_MODE_MONOCHROME;
        data->color_default = PAPPL_COLOR_MODE_MONOCHROME;
        data->content_default = PAPPL_CONTENT_AUTO;
        data->quality_default = IPP_QUALITY_NORMAL;
        data->scaling_default = PAPPL_SCALING_AUTO;
        data->orient_default = IPP_ORIENT_PORTRAIT;
        data->raster_types = PAPPL_PWG_RASTER_TYPE_BLACK_1 | PAPPL_PWG_RASTER_TYPE_SGRAY_8;
        data->duplex = PAPPL_DUPLEX_NONE;
        data->sides_supported = PAPPL_SIDES_ONE_SIDED;
        data->sides_default = PAPPL_SIDES_ONE_SIDED;
        data->num_resolution = 1;
        data->x_resolution[0] = 300;
        data->y_resolution[0] = 300;
        data->x_default = 300;
        data->y_default = 300;
        data->left_right = 635;  // quarter-inch margins, in hundredths of millimetres
        data->bottom_top = 635;
        data->num_media = 2;
        data->media[0] = "iso_a4_210x297mm";
        data->media[1] = "na_letter_8.5x11in";
        data->num_source = 1;
        data->source[0] = "main";
        pappl_media_col_t& media = data->media_default;
        std::snprintf(media.size_name, sizeof(media.size_name), "%s", "iso_a4_210x297mm");
        std::snprintf(media.source, sizeof(media.source), "%s", "main");
        std::snprintf(media.type, sizeof(media.type), "%s", "stationery");
        media.size_width = 21000;
        media.size_length = 29700;
        media.left_margin = media.right_margin = data->left_right;
        media.bottom_margin = media.top_margin = data->bottom_top;
        data->media_ready[0] = media;
        data->num_type = 1;
        data->type[0] = "stationery";
        // What IPP Everywhere asks of every printer and PAPPL leaves to the driver.
        *attrs = ippNew();
        ippAddBoolean(*attrs, IPP_TAG_PRINTER, "preferred-attributes-supported", 0);
        static const char* const overrides[] = {"document-number", "pages"};
        ippAddStrings(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "overrides-supported", 2, nullptr, overrides);
        ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-default", nullptr, "auto");
        ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-rendering-intent-supported", nullptr, "auto");
        ippAddString(*attrs, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "pwg-raster-document-sheet-back", nullptr, "normal");
        return true;
    }

    void Loop() {
        papplSystemRun(system);
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
        ended.notify_all();
    }
};

IppPrinter::IppPrinter(ActivityLog& log, DocumentHandler handler)
    : state_(std::make_unique<State>(log, std::move(handler))) {}

IppPrinter::~IppPrinter() {
    Stop();
    if (state_->system) {
        // PAPPL's loop still runs a job and uses the state: both go with the process.
        state_->loop.detach();
        (void)state_.release();
    }
}

bool IppPrinter::Running() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->running;
}

int IppPrinter::Port() const { return Running() ? state_->config.port : 0; }

std::string IppPrinter::Start(const Config& config) {
    State& s = *state_;
    if (Running()) {
        if (s.config.name == config.name && s.config.port == config.port &&
            s.config.acceptRemote == config.acceptRemote && s.config.dnssd == config.dnssd &&
            s.config.folder == config.folder)
            return {};
        Stop();
        if (Running()) return "the IPP printer that ran before is still finishing a job";
    }
    if (s.system) {
        // The last loop never ended in time; its system stays with it.
        s.system = nullptr;
        if (s.loop.joinable()) s.loop.detach();
    }
    s.config = config;
    if (!ForceDirectories(config.folder)) return "its folder " + config.folder + " could not be created";
    RegisterDeviceScheme();

    // No TLS: the printer serves this computer (or the practice's own
    // network), and certificates written into the program folder would
    // outlive any change of host name.
    pappl_system_t* system =
        papplSystemCreate(PAPPL_SOPTIONS_NO_TLS, config.name.c_str(), config.port, "_print,_universal",
                          config.folder.c_str(), (config.folder + "ipp.log").c_str(), PAPPL_LOGLEVEL_INFO, nullptr,
                          false);
    if (!system) return "PAPPL could not make the printer system";
    papplSystemSetMaxLogSize(system, kMaxPapplLogBytes);
    // PAPPL listens on a local socket only; clients reach it through the gate,
    // which passes on whole requests alone.
    const std::string socketPath = config.folder + "ipp.sock";
    if (socketPath.size() >= sizeof(sockaddr_un::sun_path)) {
        papplSystemDelete(system);
        return "the folder's path is too long for its socket " + socketPath;
    }
    unlink(socketPath.c_str());
    if (!papplSystemAddListeners(system, socketPath.c_str())) {
        papplSystemDelete(system);
        return "its socket " + socketPath + " could not be opened";
    }
    // PAPPL opens its socket to everyone; only the gate, in this process, is to use it.
    chmod(socketPath.c_str(), 0600);
    static pappl_pr_driver_t drivers[] = {{kDriverName, kMakeAndModel, kDeviceId, nullptr}};
    papplSystemSetPrinterDrivers(system, 1, drivers, nullptr, nullptr, State::Driver, &s);
    papplSystemSetMIMECallback(system, State::TypeOf, nullptr);
    for (const char* type : {"application/pdf", "application/octet-stream"})
        papplSystemAddMIMEFilter(system, type, "text/plain", State::Filter, &s);
    // Images are taken, as IPP Everywhere requires, and refused with a reason.
    for (const char* type : {"image/jpeg", "image/png"})
        papplSystemAddMIMEFilter(system, type, "text/plain", State::Filter, &s);

    s.stateFile = config.folder + "ipp.state";
    papplSystemLoadState(system, s.stateFile.c_str());
    pappl_printer_t* printer = papplSystemFindPrinter(system, kIppResource, 0, nullptr);
    if (printer && config.name != papplPrinterGetName(printer)) {
        papplPrinterDelete(printer);
        printer = nullptr;
    }
    if (!printer)
        printer = papplPrinterCreate(system, 0, config.name.c_str(), kDriverName, kDeviceId, kDeviceUri);
    if (!printer) {
        papplSystemDelete(system);
        return "PAPPL could not make the printer " + config.name;
    }
    papplSystemSetDefaultPrinterID(system, papplPrinterGetID(printer));
    // IPP Everywhere wants a supply to report; ours is the output folder, never used up.
    pappl_supply_t supply{};
    supply.color = PAPPL_SUPPLY_COLOR_NO_COLOR;
    std::snprintf(supply.description, sizeof(supply.description), "%s", "Health message output");
    supply.is_consumed = false;
    supply.level = 100;
    supply.type = PAPPL_SUPPLY_TYPE_OTHER;
    papplPrinterSetSupplies(printer, 1, &supply);
    papplPrinterSetMaxActiveJobs(printer, kMaxActiveJobs);
    // Never advertised unless asked for: a practice's network should not find
    // a printer that turns documents into health messages by chance.
    papplSystemSetDNSSDName(system, config.dnssd ? config.name.c_str() : nullptr);
    papplPrinterSetDNSSDName(printer, config.dnssd ? config.name.c_str() : nullptr);
    papplSystemSetSaveCallback(system, reinterpret_cast<pappl_save_cb_t>(papplSystemSaveState),
                               const_cast<char*>(s.stateFile.c_str()));
    papplSystemAddTimerCallback(system, 0, kWakeSeconds, State::Wake, nullptr);

    // Loopback only unless jobs from other hosts are accepted, as on the job port.
    s.gate = std::make_unique<DocumentGate>(kMaxIppDocumentBytes, socketPath,
                                            [&s](const std::string& line) { s.log.AddLogLine(line); });
    const std::string gateError = s.gate->Start(config.port, config.acceptRemote);
    if (!gateError.empty()) {
        s.gate.reset();
        papplSystemDelete(system);
        return "port " + std::to_string(config.port) + " could not be opened: " + gateError;
    }
    s.system = system;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.running = true;
    }
    s.loop = std::thread([&s] { s.Loop(); });
    return {};
}

void IppPrinter::Stop(int waitMs) {
    State& s = *state_;
    if (!s.system) return;
    if (s.gate) s.gate->Stop();
    s.gate.reset();
    papplSystemShutdown(s.system);
    std::unique_lock<std::mutex> lock(s.mutex);
    const bool ended = s.ended.wait_for(lock, std::chrono::milliseconds(waitMs), [&s] { return !s.running; });
    lock.unlock();
    if (!ended) {
        // A job still being handled holds PAPPL's loop; it ends with the program.
        s.log.AddLogLine("The IPP printer was still finishing a job when it was stopped.");
        return;
    }
    if (s.loop.joinable()) s.loop.join();
    papplSystemDelete(s.system);
    s.system = nullptr;
}

}  // namespace qv
