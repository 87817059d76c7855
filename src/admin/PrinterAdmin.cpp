#include "admin/PrinterAdmin.h"

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "platform/QueueAdmin.h"
#include "platform/UserPrompts.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// CUPS refuses longer queue names.
constexpr size_t kMaxPrinterName = 127;

// Matches names starting with two backslashes, or containing "(from " in any letter case.
// FindPortPrinters leaves such queues out of its result.
bool IsNetworkOrRemote(const std::string& name) {
    return StartsWith(name, "\\\\") || Contains(LowerCase(name), "(from ");
}

// Like SplitLines, but empty lines are dropped, so a trailing CR LF adds no entry.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : SplitLines(text))
        if (!line.empty()) out.push_back(line);
    return out;
}

}  // namespace

std::optional<SocketAddress> ParseSocketUri(const std::string& uri) {
    if (LowerCase(uri.substr(0, 9)) != "socket://") return std::nullopt;
    std::string rest = uri.substr(9);
    rest = rest.substr(0, rest.find_first_of("/?"));
    std::string host;
    std::string portText;
    if (StartsWith(rest, "[")) {  // an IPv6 literal
        const size_t close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        // The brackets stay in the host. The port must follow ']' directly after a ':'.
        host = rest.substr(0, close + 1);
        if (rest.size() <= close + 1 || rest[close + 1] != ':') return std::nullopt;
        portText = rest.substr(close + 2);
    } else {
        // Splits at the last ':', so the host is everything before the final colon.
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
    }
    const std::optional<int> port = ParsePortNumber(portText);
    if (host.empty() || !port) return std::nullopt;
    return SocketAddress{host, *port};
}

std::string JobPortDeviceUri(int port) { return "socket://127.0.0.1:" + std::to_string(port); }

// The checks run in order: empty, length, allowed characters, first character. For example,
// "Quorvel 2" fails on the space. Because c is unsigned char, every byte of 128 or above is
// refused too.
std::string PrinterNameProblem(const std::string& name) {
    if (name.empty()) return "the name is empty";
    if (name.size() > kMaxPrinterName) return "the name is longer than 127 characters";
    for (unsigned char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return "a printer name may hold only letters, digits, '-', '_' and '.'";
    }
    if (name[0] == '-' || name[0] == '.') return "a printer name must not begin with '-' or '.'";
    return {};
}

std::optional<int> ParsePortNumber(const std::string& text) {
    const std::string t = Trim(text);
    // At most five digits, so stoi cannot overflow. A sign or inner space is refused; leading and
    // trailing spaces are trimmed. "0" and "70000" then fail the range check.
    if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const int n = std::stoi(t);
    if (n < 1 || n > 65535) return std::nullopt;
    return n;
}

// The objects are held by reference, so each must outlive this PrinterAdmin.
PrinterAdmin::PrinterAdmin(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, QueueAdmin& queues,
                           bool creationAvailable)
    : settings_(settings), log_(log), prompts_(prompts), queues_(queues), available_(creationAvailable) {}

std::string PrinterAdmin::ListPrinterPorts() {
    if (!available_) return {};
    std::string why;
    Busy(true);
    const auto queues = queues_.Queues(why);
    Busy(false);
    if (!queues) return {};
    std::string text;
    for (const PrintQueue& q : *queues) {
        const auto address = ParseSocketUri(q.deviceUri);
        if (!address) continue;
        text += std::to_string(address->port) + "=" + q.name + "," + address->host + "\r\n";
    }
    return text;
}

std::string PrinterAdmin::FindPortPrinters(const std::string& entry) {
    if (!available_) return {};
    std::string why;
    Busy(true);
    const auto queues = queues_.Queues(why);
    Busy(false);
    if (!queues) return {};
    const std::string portName = LowerCase(TextBefore(entry, ","));
    std::optional<SocketAddress> port;
    for (const PrintQueue& q : *queues) {
        if (LowerCase(q.name) == portName) {
            port = ParseSocketUri(q.deviceUri);
            break;
        }
    }
    if (!port) return {};
    std::string text;
    // Lists every local queue whose port matches and whose host matches in any letter case,
    // including the named queue itself.
    for (const PrintQueue& q : *queues) {
        if (IsNetworkOrRemote(q.name)) continue;
        const auto address = ParseSocketUri(q.deviceUri);
        if (address && address->port == port->port && LowerCase(address->host) == LowerCase(port->host))
            text += q.name + "\r\n";
    }
    return text;
}

std::string PrinterAdmin::CreatePrinter(int port, const std::string& name) {
    const std::string uri = JobPortDeviceUri(port);
    // The lambda captures by reference, which is sound because AddQueue calls it before returning.
    return AddQueue(name, "on " + uri, [&] { return queues_.AddRawQueue(name, uri); }, true);
}

std::string PrinterAdmin::CreateIppPrinter(const std::string& name, const std::string& printerUri) {
    // No box when it fails: the raw queue is made instead, and that says how it went.
    return AddQueue(name, "as an IPP Everywhere printer on " + printerUri,
                    [&] { return queues_.AddEverywhereQueue(name, printerUri); }, false);
}

std::string PrinterAdmin::AddQueue(const std::string& name, const std::string& where,
                                   const std::function<std::string()>& add, bool boxOnFailure) {
    // When creation is unavailable, returns empty with no log line and no message.
    if (!available_) return {};
    std::string error = PrinterNameProblem(name);
    if (error.empty()) {
        // lpadmin would quietly re-point an existing queue at our port; the
        // name must be new, as a Windows port name had to be.
        std::string why;
        Busy(true);
        const auto queues = queues_.Queues(why);
        if (!queues) {
            error = why;
        } else {
            // Compares names in any letter case, so "quorvel" clashes with an existing "Quorvel".
            // A failed query puts QueueAdmin's reason into the error instead.
            for (const PrintQueue& q : *queues)
                if (LowerCase(q.name) == LowerCase(name)) error = "a printer named \"" + q.name + "\" exists already";
        }
        // add() is only called when every check passed. It returns empty text on success,
        // otherwise the reason.
        if (error.empty()) error = add();
        // Busy(false) sits inside the same branch as Busy(true), so a name refused up front never
        // touches the busy hook.
        Busy(false);
    }
    if (error.empty()) {
        log_.AddLogLine("Printer " + name + " created " + where);
        prompts_.ShowMessage("Printer Created successfully");
        return "OK";
    }
    log_.AddLogLine("Printer " + name + " could not be created " + where + ": " + error);
    if (boxOnFailure) prompts_.ShowMessage("There was a problem creating the Printer object.");
    return "ERROR";
}

std::vector<std::string> PrinterAdmin::CheckPrinterPort() {
    const Settings s = settings_.Snapshot();
    if (available_) {
        // A print system that cannot be asked says nothing about our queue;
        // creating one there would fail the same way.
        std::string why;
        Busy(true);
        const bool reachable = queues_.Queues(why).has_value();
        Busy(false);
        if (!reachable) {
            log_.AddLogLine("Printer check for port " + std::to_string(s.Port) + " skipped: " + why);
            return VirtualPrinters();
        }
    }
    // The port's decimal text is matched against the port part of each port=queue,host line.
    const std::string wanted = LowerCase(std::to_string(s.Port));
    std::optional<std::string> entry;
    for (const std::string& line : Lines(ListPrinterPorts())) {
        if (LowerCase(TextBefore(line, "=")) == wanted) {
            entry = TextAfter(line, "=");
            break;
        }
    }
    // Without creation available, ListPrinterPorts is empty, so control reaches the else branch.
    // There every create call returns empty at once.
    if (entry) {
        bool empty;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            empty = virtualPrinters_.empty();
        }
        // The list is computed only while it is empty. FindPortPrinters queries the print system,
        // so it runs outside the lock, and only the store is locked.
        if (empty) {
            std::vector<std::string> found = Lines(FindPortPrinters(*entry));
            std::lock_guard<std::mutex> lock(mutex_);
            virtualPrinters_ = std::move(found);
        }
        if (saveSettings_) saveSettings_();
    } else {
        // A queue made for the IPP printer in an earlier run is the program's printer too.
        const std::string ippUri = ippPrinterUri_ ? ippPrinterUri_() : std::string();
        std::vector<std::string> ippQueues;
        if (!ippUri.empty()) {
            std::string why;
            Busy(true);
            const auto queues = available_ ? queues_.Queues(why) : std::nullopt;
            Busy(false);
            if (queues)
                for (const PrintQueue& q : *queues)
                    if (q.deviceUri == ippUri) ippQueues.push_back(q.name);
        }
        if (!ippQueues.empty()) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // A list that is already filled is kept as it is.
                if (virtualPrinters_.empty()) virtualPrinters_ = ippQueues;
            }
            if (saveSettings_) saveSettings_();
        } else if (ippUri.empty() || CreateIppPrinter(s.PortName, ippUri) != "OK") {
            // The raw queue on the job port serves where IPP Everywhere cannot.
            CreatePrinter(s.Port, s.PortName);
        }
    }
    return VirtualPrinters();
}

void PrinterAdmin::CreateQuorvelPrinter1Click() {
    int port = 0;
    for (;;) {
        const auto answer = prompts_.InputBox("Create Quorvel Printer: TCP Port Number",
                                              "Enter a number between 9100 and 9200", "9106");
        // Cancel or an empty answer ends the command. Text that is not a valid port asks again
        // without a message; any port from 1 to 65535 is accepted.
        if (!answer || answer->empty()) return;
        if (const auto n = ParsePortNumber(*answer)) {
            port = *n;
            break;
        }
    }
    std::string name;
    for (;;) {
        const auto answer = prompts_.InputBox("Create Quorvel Printer: Port Name",
                                              "Enter a name for the port (must be unique on this computer)",
                                              "Quorvel2");
        if (!answer || answer->empty()) return;
        // Every space is removed, so "Quorvel 2" becomes "Quorvel2". An answer of only spaces asks
        // again without a message.
        name = StripChars(*answer, " ");
        if (name.empty()) continue;
        const std::string problem = PrinterNameProblem(name);
        if (problem.empty()) break;
        prompts_.ShowMessage("\"" + name + "\" cannot be the name of a printer: " + problem + ".");
    }
    CreatePrinter(port, name);
}

bool PrinterAdmin::LetterPrinterChosen(const std::string& printer) {
    for (const std::string& v : VirtualPrinters()) {
        // The comparison is exact and case-sensitive.
        if (v == printer) {
            prompts_.ShowMessage("Your Letter printer cannot be the Virtual Printer!");
            return false;
        }
    }
    settings_.Update([&](Settings& s) { s.ReportPrinter = printer; });
    if (saveSettings_) saveSettings_();
    return true;
}

std::vector<std::string> PrinterAdmin::VirtualPrinters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy taken under the lock, safe to use after the lock is released.
    return virtualPrinters_;
}

// Includes network and remote queues, unlike FindPortPrinters.
std::vector<std::string> PrinterAdmin::InstalledPrinters() {
    std::string why;
    Busy(true);
    const auto queues = queues_.Queues(why);
    Busy(false);
    std::vector<std::string> names;
    if (queues)
        for (const PrintQueue& q : *queues) names.push_back(q.name);
    return names;
}

}  // namespace qv
