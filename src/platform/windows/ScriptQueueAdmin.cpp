#include "platform/ScriptQueueAdmin.h"

#include "platform/RunProgram.h"
#include "platform/windows/WinPrinters.h"
#include "platform/windows/WinText.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

constexpr const char* kCreationScript = "createQVptr.bat";
constexpr const char* kCreationReport = "QVptrReport.txt";
constexpr const char* kPrinterInfoScript = "ListQVptrinfo.bat";
constexpr const char* kPrinterInfoReport = "PTRINFO.txt";
constexpr const char* kPortListScript = "ListQVptrPorts.bat";
constexpr const char* kPortListReport = "TCPIPPORTS.txt";

// Every line, the last included, ends in CR LF.
std::string CrLf(std::initializer_list<const char*> lines) {
    std::string text;
    for (const char* line : lines) text += std::string(line) + "\r\n";
    return text;
}

// A name goes into a batch file between quotes: the command processor would
// still expand a percent sign there.
std::string ForBatch(const std::string& name) { return ReplaceText(name, "%", "%%"); }

// A name is placed between double quotes on a script line. A quote would end the quoting early,
// and a CR or LF would start a new command, so names with either are refused.
bool UsableInScript(const std::string& name) { return name.find_first_of("\"\r\n") == std::string::npos; }

// Printers matched here are left out of the per-printer scan in Queues and keep an empty device
// URI.
bool IsNetworkOrRemote(const std::string& name) {
    return StartsWith(name, "\\\\") || Contains(LowerCase(name), "(from ");
}

// False with the system's error code left for GetLastError.
bool WriteWholeFile(const std::string& path, const std::string& content) {
    // CREATE_ALWAYS empties any earlier file, so a shorter script never keeps the tail of a longer
    // one.
    HANDLE file = CreateFileW(win32::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
                    written == content.size();
    // CloseHandle may change the last error, so the error is saved and restored for the caller's
    // ErrorText.
    const DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return ok;
}

std::string CommandProcessor() {
    const std::string comspec = win32::Environment("ComSpec");
    if (!comspec.empty()) return comspec;
    return win32::Environment("SystemRoot") + "\\system32\\cmd.exe";
}

}  // namespace

ScriptQueueAdmin::ScriptQueueAdmin(std::string tempFolder, PrinterList printers, std::chrono::milliseconds reuse)
    : temp_(std::move(tempFolder)), printers_(std::move(printers)), reuse_(reuse) {
    // The trailing separator lets RunScript join folder and file name by concatenation. An empty
    // folder stays empty, so the files are then relative to the current folder.
    if (!temp_.empty() && temp_.back() != '\\' && temp_.back() != '/') temp_ += '\\';
    // Without a list function, the spooler's own list is used.
    if (!printers_) printers_ = win32::PrinterNames;
}

std::string ScriptQueueAdmin::PortListScript() {
    return CrLf({"@echo Off", "REM ----- QUORVEL List Printer Ports Utility ---",
                 "REM --------------------------------------------", "cscript %systemroot%\\system32\\prnport.vbs -l",
                 "@echo PORTLIST Completed?@cls"});
}

// %printername% is not a batch variable: it is replaced as text before the script is written. Any
// percent sign in the name is doubled so that cmd reads it back as one: "50%" becomes "50%%".
std::string ScriptQueueAdmin::PrinterInfoScript(const std::string& printer) {
    return ReplaceText(CrLf({"@echo Off", "REM ----- QUORVEL List Printer Info Utility ---",
                             "REM --------------------------------------------",
                             "cscript %systemroot%\\system32\\prncnfg.vbs -g -p \"%printername%\"",
                             "@echo PTRLIST Completed?@cls"}),
                       "%printername%", ForBatch(printer));
}

std::string ScriptQueueAdmin::CreationScript(const std::string& name, int port) {
    // cscript passes on the script's exit status: "if errorlevel 1" is true
    // for any status of 1 or more, so a failing step skips the rest.
    const std::string script = CrLf({
        "@echo Off",
        "REM ----- QUORVEL Printer Creation Utility ---",
        "REM ------------------------------------------",
        "@echo Step 1.  Create Printer Port",
        "cscript %systemroot%\\system32\\prnport.vbs -a -r \"%pname%\" -h 127.0.0.1 -o raw -n %pport%",
        "if errorlevel 1 goto PORTFAIL",
        "REM - Create Printer Device",
        "cscript %systemroot%\\system32\\prnmngr.vbs -a -p \"%pname%\" -m \"Generic / Text Only\" -r \"%pname%\"",
        "if errorlevel 1 goto PTRFAIL",
        "@echo Printer Created.",
        "goto END",
        ":PORTFAIL",
        "@echo Create Port FAILED.",
        "goto END",
        ":PTRFAIL",
        "@echo Printer Creation Failed",
        ":END",
        "endlocal",
        "@echo QVPTR Completed",
        "@cls",
    });
    return ReplaceText(ReplaceText(script, "%pname%", ForBatch(name)), "%pport%", std::to_string(port));
}

std::vector<TcpipPort> ScriptQueueAdmin::ParsePortList(const std::string& report) {
    std::vector<TcpipPort> ports;
    TcpipPort current;
    bool local = false;
    for (const std::string& line : SplitLines(report)) {
        if (line.empty()) {
            if (local && !current.number.empty()) ports.push_back(current);
            current = TcpipPort{};
            local = false;
        } else if (Contains(line, "Server name")) {
            // An empty server name marks a port on this machine.
            local = Trim(TextAfter(line, "Server name")).empty();
        } else if (Contains(line, "Port name")) {
            current.name = Trim(TextAfter(line, "Port name"));
        } else if (Contains(line, "Host address")) {
            current.host = Trim(TextAfter(line, "Host address"));
        } else if (Contains(line, "Port number")) {
            current.number = Trim(TextAfter(line, "Port number"));
        }
    }
    return ports;
}

// The first "Port name" line gives the port; the result is empty when there is none.
std::string ScriptQueueAdmin::PrinterPortName(const std::string& report) {
    for (const std::string& line : SplitLines(report))
        if (Contains(line, "Port name")) return Trim(TextAfter(line, "Port name"));
    return {};
}

// An empty result means success. The checks run in order, and the first match decides the message.
std::string ScriptQueueAdmin::CreationOutcome(const std::string& report) {
    // Every branch of the script echoes "QVPTR Completed" at :END, so its absence means the run
    // was cut off. RunScript returns the partial output without an error when its deadline ends
    // the run.
    if (!Contains(report, "QVPTR Completed")) return "the printer creation script did not finish";
    // cscript's "Input Error:" means a script it was to run could not be run.
    if (Contains(report, "Input Error:")) {
        const std::string line = TextAfter(report, "Input Error:");
        // Appending "\n" lets TextBefore stop even when the error is on the last line; only that
        // one line is kept.
        return "the printer creation script reported an input error:" + Trim(TextBefore(line + "\n", "\n"));
    }
    if (Contains(report, "Create Port FAILED.")) return "the printer creation script could not create the port";
    if (Contains(report, "Printer Creation Failed")) return "the printer creation script could not create the printer";
    if (!Contains(report, "Printer Created.")) return "the printer creation script reported a failure";
    return {};
}

std::string ScriptQueueAdmin::ConfirmCreated(const std::string& name, int port) const {
    // A script that says it made the printer is not proof of it (a system
    // without the administration scripts, a cscript that ends with 0 after
    // all): the port listing and the spooler must both show it.
    std::string listing;
    if (const std::string error = RunScript(kPortListScript, PortListScript(), kPortListReport, kPortListTimeoutMs,
                                            listing);
        !error.empty())
        return "the new port could not be looked for: " + error;
    bool portThere = false;
    for (const TcpipPort& p : ParsePortList(listing))
        if (LowerCase(p.name) == LowerCase(name) && p.host == "127.0.0.1" && p.number == std::to_string(port))
            portThere = true;
    if (!portThere)
        return "the printer creation script reported success, but no port \"" + name + "\" on 127.0.0.1:" +
               std::to_string(port) + " is listed";
    // Spooler printer names are also compared ignoring case.
    for (const std::string& printer : printers_())
        if (LowerCase(printer) == LowerCase(name)) return {};
    return "the printer creation script reported success, but the spooler lists no printer \"" + name + "\"";
}

// Returns an error only when the script cannot be written or the command processor cannot be
// started. A script that fails or runs out of time still returns empty, with whatever it printed
// in reportText. Callers judge the run by the markers in that text.
std::string ScriptQueueAdmin::RunScript(const std::string& script, const std::string& content,
                                        const std::string& report, int timeoutMs, std::string& reportText) const {
    reportText.clear();
    const std::string scriptPath = temp_ + script;
    const std::string reportPath = temp_ + report;
    if (!WriteWholeFile(scriptPath, content))
        return "the script " + scriptPath + " cannot be written: " + win32::ErrorText(GetLastError());
    // Removes any report left by an earlier run before this one starts.
    DeleteFileW(win32::Widen(reportPath).c_str());
    // "call" keeps the command processor's own quote rules away from the
    // script's path, which may hold blanks and brackets.
    const std::string cmd = CommandProcessor();
    // /d skips the command processor's AutoRun commands. "cmd.exe" is only argv[0]; cmd is the
    // program actually started.
    const ProgramRun run = RunProgram(cmd, {"cmd.exe", "/d", "/c", "call", scriptPath}, timeoutMs);
    if (!run.started) return run.error;
    reportText = run.output;
    // A failure to write the report is ignored; reportText remains the result.
    WriteWholeFile(reportPath, reportText);  // kept for whoever looks into what the script said
    return {};
}

// While the cached list is younger than reuse_, it is returned without touching why. Otherwise why
// receives RunScript's error, and nullopt is returned if the port listing could not be run.
std::optional<std::vector<PrintQueue>> ScriptQueueAdmin::Queues(std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - lastAt_ < reuse_) return last_;
    std::string report;
    why = RunScript(kPortListScript, PortListScript(), kPortListReport, kPortListTimeoutMs, report);
    if (!why.empty()) return std::nullopt;
    // A listing cut short still counts for the ports it holds.
    const std::vector<TcpipPort> ports = ParsePortList(report);

    std::vector<PrintQueue> queues;
    // After the first info script that cannot be run, the remaining printers are not scanned and
    // keep an empty device URI.
    bool scanning = true;
    for (const std::string& printer : printers_()) {
        PrintQueue queue{printer, {}};
        if (scanning && !IsNetworkOrRemote(printer) && UsableInScript(printer)) {
            std::string info;
            if (!RunScript(kPrinterInfoScript, PrinterInfoScript(printer), kPrinterInfoReport, kPrinterInfoTimeoutMs,
                           info)
                     .empty()) {
                scanning = false;  // a script that cannot be written now will not be written for the next one
            } else if (Contains(info, "PTRLIST Completed")) {
                const std::string portName = PrinterPortName(info);
                queue.deviceUri = portName;
                for (const TcpipPort& p : ports) {
                    if (LowerCase(p.name) == LowerCase(portName)) {
                        queue.deviceUri = "socket://" + p.host + ":" + p.number;
                        break;
                    }
                }
            }
        }
        queues.push_back(std::move(queue));
    }
    // The list is cached even when some printers could not be scanned.
    last_ = queues;
    lastAt_ = now;
    return queues;
}

std::string ScriptQueueAdmin::AddRawQueue(const std::string& name, const std::string& deviceUri) {
    const std::string prefix = "socket://127.0.0.1:";
    const std::string portText = StartsWith(LowerCase(deviceUri), prefix) ? deviceUri.substr(prefix.size()) : "";
    if (portText.empty() || portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return "only a raw port on 127.0.0.1 can be created here, not " + deviceUri;
    if (name.empty() || !UsableInScript(name)) return "the name \"" + name + "\" cannot be given to a script";
    std::lock_guard<std::mutex> lock(mutex_);
    // The cache is dropped first, so the next Queues call lists again whether or not creation
    // works.
    last_.reset();
    std::string report;
    const std::string error =
        RunScript(kCreationScript, CreationScript(name, std::stoi(portText)), kCreationReport, kCreationTimeoutMs,
                  report);
    if (!error.empty()) return error;
    if (std::string outcome = CreationOutcome(report); !outcome.empty()) return outcome;
    // This runs still under the lock, so the port listing for the check cannot overlap another
    // script run.
    return ConfirmCreated(name, std::stoi(portText));
}

}  // namespace qv
