/*
 * Talks to the CUPS scheduler over IPP to list print queues, find the default printer and submit
 * PDF jobs. Each call opens its own connection through Connect, which turns off password prompts
 * and bounds the connect and request times; the Http pointer closes it again. Queue listings are
 * parsed by QueuesFromReply, which CupsQueueAdmin also uses. The chosen printer is held under a
 * mutex and falls back to the scheduler's default. Errors come back as text starting with "ERROR:
 * ", and an empty string means success.
 */
#include "platform/CupsPrintSystem.h"

#include <cups/cups.h>

#include <cstring>
#include <memory>

#include "support/TextHelpers.h"

namespace qv {
namespace {

// Closing through unique_ptr deleters means no early return can leak the connection or the reply.
struct HttpCloser {
    void operator()(http_t* h) const { httpClose(h); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;

struct IppDeleter {
    void operator()(ipp_t* r) const { ippDelete(r); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// libcups would ask for a password on the terminal; a job thread has none to ask.
const char* NoPassword(const char*, http_t*, const char*, const char*, void*) { return nullptr; }

Http Connect(std::string* error) {
    cupsSetPasswordCB2(NoPassword, nullptr);
    http_t* h =
        httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kCupsConnectTimeoutMs, nullptr);
    if (!h) {
        // Only PrintDocument asks for the error text; the listing calls pass null and just end up
        // with an empty result.
        if (error) *error = std::string("ERROR: the print system at ") + cupsServer() + " cannot be reached";
        return nullptr;
    }
    httpSetTimeout(h, kCupsRequestTimeoutSeconds, nullptr, nullptr);
    return Http(h);
}

std::string LastCupsError() {
    const char* e = cupsLastErrorString();
    // Falls back to a general message when libcups has none.
    return std::string("ERROR: ") + (e && *e ? e : "the print system refused the job");
}

}  // namespace

// Converts a Windows-1252 title to UTF-8 for the job name. Bytes below 0x80 pass unchanged, 0x80
// to 0x9F map through kHigh (where a 0 entry becomes '?'), and bytes from 0xA0 up are already
// their own code points. For example, 0xE9 gives 0xC3 0xA9.
std::string Windows1252ToUtf8(const std::string& text) {
    static constexpr char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                           0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    for (unsigned char c : text) {
        char32_t cp = c;
        if (c >= 0x80 && c < 0xA0) cp = kHigh[c - 0x80] ? kHigh[c - 0x80] : U'?';
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

bool CupsPrintSystem::DeviceUsesPort(const std::string& deviceUri, int port) {
    const std::string uri = LowerCase(deviceUri);
    const std::string suffix = ":" + std::to_string(port);
    for (const char* host : {"socket://127.0.0.1", "socket://localhost"}) {
        const std::string prefix = host + suffix;
        if (uri == prefix || StartsWith(uri, prefix + "/") || StartsWith(uri, prefix + "?")) return true;
    }
    return false;
}

// The reply lists each printer as a run of printer-group attributes, with attributes of another
// group between runs. Each separator closes the current queue, queues without a name are dropped,
// and only the first value of each attribute is read.
std::vector<PrintQueue> QueuesFromReply(ipp_t* reply) {
    std::vector<PrintQueue> queues;
    if (!reply) return queues;
    PrintQueue q;
    for (ipp_attribute_t* a = ippFirstAttribute(reply); a; a = ippNextAttribute(reply)) {
        if (ippGetGroupTag(a) != IPP_TAG_PRINTER) {
            if (!q.name.empty()) queues.push_back(q);
            q = PrintQueue{};
            continue;
        }
        const char* name = ippGetName(a);
        const char* value = ippGetString(a, 0, nullptr);
        // An attribute without a name or without a string value is skipped.
        if (!name || !value) continue;
        if (std::strcmp(name, "printer-name") == 0) q.name = value;
        if (std::strcmp(name, "device-uri") == 0) q.deviceUri = value;
    }
    if (!q.name.empty()) queues.push_back(q);
    return queues;
}

std::vector<PrintQueue> CupsPrintSystem::Queues() {
    Http http = Connect(nullptr);
    // An unreachable scheduler gives an empty list, the same as having no queues.
    if (!http) return {};
    // cupsDoRequest frees the request itself, so only the response needs a deleter.
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr, kQueueAttributes);
    Ipp response(cupsDoRequest(http.get(), request, "/"));
    return QueuesFromReply(response.get());
}

std::vector<std::string> CupsPrintSystem::InstalledPrinters() {
    std::vector<std::string> names;
    for (const PrintQueue& q : Queues()) names.push_back(q.name);
    return names;
}

std::vector<std::string> CupsPrintSystem::PrintersForPort(int port) {
    std::vector<std::string> names;
    for (const PrintQueue& q : Queues())
        if (DeviceUsesPort(q.deviceUri, port)) names.push_back(q.name);
    return names;
}

std::string CupsPrintSystem::DefaultPrinter() {
    Http http = Connect(nullptr);
    if (!http) return {};
    const char* name = cupsGetDefault2(http.get());
    return name ? std::string(name) : std::string();
}

// The lock is released before DefaultPrinter runs, so the network call does not hold the mutex.
std::string CupsPrintSystem::CurrentPrinter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // An empty name means none has been chosen, so the scheduler's default is used.
        if (!current_.empty()) return current_;
    }
    return DefaultPrinter();
}

void CupsPrintSystem::SetCurrentPrinter(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    current_ = name;
}

// Creates a job, streams the whole PDF as a single document and then closes it. Returns an empty
// string on success or an error text.
std::string CupsPrintSystem::PrintDocument(const std::string& printer, const std::string& title,
                                           const std::string& pdf) {
    std::string error;
    Http http = Connect(&error);
    if (!http) return error;
    const std::string name = Windows1252ToUtf8(title);
    const int job = cupsCreateJob(http.get(), printer.c_str(), name.c_str(), 0, nullptr);
    // Job ids are positive, so 0 or less signals failure.
    if (job <= 0) return LastCupsError();
    if (cupsStartDocument(http.get(), printer.c_str(), job, name.c_str(), CUPS_FORMAT_PDF, 1) != HTTP_STATUS_CONTINUE ||
        cupsWriteRequestData(http.get(), pdf.data(), pdf.size()) != HTTP_STATUS_CONTINUE) {
        // The error is taken before the cleanup calls, which would replace the last error. Closing
        // the document and then cancelling the job leaves no partial job queued.
        error = LastCupsError();
        cupsFinishDocument(http.get(), printer.c_str());
        cupsCancelJob2(http.get(), printer.c_str(), job, 0);
        return error;
    }
    // Any status up to ok-conflicting counts as success.
    if (cupsFinishDocument(http.get(), printer.c_str()) > IPP_STATUS_OK_CONFLICTING) return LastCupsError();
    return {};
}

}  // namespace qv
