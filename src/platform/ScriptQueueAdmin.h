#pragma once
// Printer administration on Windows through the printing administration
// scripts Windows ships in %systemroot%\system32 (prnport.vbs, prnmngr.vbs,
// prncnfg.vbs): a small batch file written into the temporary folder runs
// one of them through cscript, its output becomes a report file beside it,
// and only the completion marker in the report says that the script has run
// to its end. A created printer is looked for afterwards: neither the
// report nor the scripts' exit status is proof that it exists.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/QueueAdmin.h"

namespace qv {

// How long each script may run: as long as the polling for its report used
// to wait before giving up (about 13.5 s for the port list, 11 s for one
// printer's configuration, 35 s for creation).
inline constexpr int kPortListTimeoutMs = 13500;
inline constexpr int kPrinterInfoTimeoutMs = 11000;
inline constexpr int kCreationTimeoutMs = 35000;
// One start-up check asks for the queues several times in a row, and the
// scripts take seconds per printer: an answer this recent is given again.
inline constexpr std::chrono::milliseconds kQueuesReuse{10000};

// One Standard TCP/IP port of the port listing.
struct TcpipPort {
    std::string name;
    std::string host;
    std::string number;
};

class ScriptQueueAdmin : public QueueAdmin {
public:
    using PrinterList = std::function<std::vector<std::string>()>;

    // tempFolder ends in a separator. printers gives the installed printers'
    // names in the system's order; the spooler's list when not given.
    explicit ScriptQueueAdmin(std::string tempFolder, PrinterList printers = {},
                              std::chrono::milliseconds reuse = kQueuesReuse);

    // Every printer; the device of one on a local Standard TCP/IP port is
    // socket://host:number, of any other its port name (empty for a network
    // printer, which is never examined). nullopt when the scripts cannot be
    // written or the command processor cannot be started. An answer younger
    // than the reuse period is given again; creating a printer ends it.
    std::optional<std::vector<PrintQueue>> Queues(std::string& why) override;
    // Creates a port named after the printer on 127.0.0.1 and a "Generic /
    // Text Only" printer on it; deviceUri must be socket://127.0.0.1:PORT.
    // Success only when both are then found on the system.
    std::string AddRawQueue(const std::string& name, const std::string& deviceUri) override;

    // The batch files, lines ending in CR LF.
    static std::string PortListScript();
    static std::string PrinterInfoScript(const std::string& printer);
    static std::string CreationScript(const std::string& name, int port);

    // The local ports of a prnport.vbs -l report: a block counts when its
    // "Server name" is empty, it has a "Port number" and an empty line ends it.
    static std::vector<TcpipPort> ParsePortList(const std::string& report);
    // The value of the first "Port name" line of a prncnfg.vbs -g report.
    static std::string PrinterPortName(const std::string& report);
    // How a creation report ends: empty when the printer was created,
    // otherwise the reason.
    static std::string CreationOutcome(const std::string& report);

    // Empty when the port listing shows the port name on 127.0.0.1:port and
    // the spooler lists the printer name; otherwise what is missing.
    std::string ConfirmCreated(const std::string& name, int port) const;

    // Runs a script of the temporary folder; the report file gets its output.
    // Empty on success, otherwise why it could not be run.
    std::string RunScript(const std::string& script, const std::string& content, const std::string& report,
                          int timeoutMs, std::string& reportText) const;

private:
    std::string temp_;
    PrinterList printers_;
    std::chrono::milliseconds reuse_;
    std::mutex mutex_;  // one script at a time: they share their file names
    std::optional<std::vector<PrintQueue>> last_;
    std::chrono::steady_clock::time_point lastAt_;
};

}  // namespace qv
