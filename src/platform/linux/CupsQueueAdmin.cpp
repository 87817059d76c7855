/*
 * Lists and creates CUPS print queues. Queues asks the scheduler directly and returns nullopt with
 * a reason in why on failure, but it treats a scheduler that has no queues as an empty list rather
 * than a failure. Creating a queue runs the lpadmin program with arguments built by the public
 * Add...Arguments methods. RunLpadmin returns an empty string on success, or otherwise a one-line
 * reason.
 */
#include "platform/CupsQueueAdmin.h"

#include <cups/cups.h>

#include <cstring>
#include <memory>

#include "platform/CupsPrintSystem.h"
#include "platform/RunProgram.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

struct HttpCloser {
    void operator()(http_t* h) const { httpClose(h); }
};
struct IppDeleter {
    void operator()(ipp_t* r) const { ippDelete(r); }
};

// libcups would ask for a password on the terminal; there is none to ask.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

}  // namespace

std::optional<std::vector<PrintQueue>> CupsQueueAdmin::Queues(std::string& why) {
    // Without this, libcups could wait for a password that nobody can enter.
    cupsSetPasswordCB2(NoPassword, nullptr);
    std::unique_ptr<http_t, HttpCloser> http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC,
                                                          cupsEncryption(), 1, kCupsConnectTimeoutMs, nullptr));
    if (!http) {
        why = std::string("the print system at ") + cupsServer() + " cannot be reached";
        return std::nullopt;
    }
    // Bounds each request, so a scheduler that stops answering cannot hold the caller
    // indefinitely.
    httpSetTimeout(http.get(), kCupsRequestTimeoutSeconds, nullptr, nullptr);
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kQueueAttributes);
    std::unique_ptr<ipp_t, IppDeleter> response(cupsDoRequest(http.get(), request, "/"));
    // A scheduler without any queue answers "not found".
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) return std::vector<PrintQueue>{};
    // The not-found case has already returned above, because its status lies past ok-conflicting
    // and would land here. Any other such status, or no reply at all, is a failure.
    if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
        const char* e = cupsLastErrorString();
        why = std::string("the print system did not list its printers: ") + (e && *e ? e : "no answer");
        return std::nullopt;
    }
    return QueuesFromReply(response.get());
}

std::vector<std::string> CupsQueueAdmin::AddQueueArguments(const std::string& name, const std::string& deviceUri) {
    // -E after -p enables the queue and lets it accept jobs; a raw queue
    // passes text and PDF to the job port unchanged.
    return {"lpadmin", "-p", name, "-E", "-v", deviceUri, "-m", "raw"};
}

std::vector<std::string> CupsQueueAdmin::AddEverywhereQueueArguments(const std::string& name,
                                                                     const std::string& printerUri) {
    // The same as a raw queue but with the everywhere model, where CUPS queries the IPP printer at
    // printerUri for its capabilities.
    return {"lpadmin", "-p", name, "-E", "-v", printerUri, "-m", "everywhere"};
}

std::string CupsQueueAdmin::AddRawQueue(const std::string& name, const std::string& deviceUri) {
    return RunLpadmin(AddQueueArguments(name, deviceUri));
}

std::string CupsQueueAdmin::AddEverywhereQueue(const std::string& name, const std::string& printerUri) {
    return RunLpadmin(AddEverywhereQueueArguments(name, printerUri));
}

std::string CupsQueueAdmin::RunLpadmin(const std::vector<std::string>& arguments) {
    const std::string lpadmin = FindProgram("lpadmin");
    // Looked up first, so a missing program gives a clear reason instead of a failed start.
    if (lpadmin.empty()) return "lpadmin is not installed";
    // lpadmin finds the scheduler through the same CUPS_SERVER libcups uses.
    const ProgramRun run = RunProgram(lpadmin, arguments, kLpadminTimeoutMs);
    // The output is folded onto one line so it can end the reason text.
    const std::string report = Trim(ReplaceText(run.output, "\n", " "));
    // A program that never started has only run.error to report.
    if (!run.started) return run.error;
    if (run.timedOut || run.exitStatus != 0) {
        // A timeout or a non-zero status prefers RunProgram's own error and otherwise names the
        // status. For example, status 1 with output "x" gives "lpadmin ended with status 1: x".
        std::string why = run.error.empty() ? "lpadmin ended with status " + std::to_string(run.exitStatus) : run.error;
        return report.empty() ? why : why + ": " + report;
    }
    return {};
}

}  // namespace qv
