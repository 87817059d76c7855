#pragma once
// Finding and creating the printer the program needs: a queue whose device
// sends to the job port. On CUPS a queue with a socket:// device stands for a
// Windows printer port (its number, the queue's name, its host), and the
// printer is a raw queue on socket://127.0.0.1:PORT.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class ActivityLog;
class QueueAdmin;
class SettingsModel;
class UserPrompts;

struct SocketAddress {
    std::string host;
    int port = 0;
};

// Host and port of a socket:// device URI ("socket://host:port", maybe
// followed by "/" or "?" and options); nullopt for any other URI.
std::optional<SocketAddress> ParseSocketUri(const std::string& uri);

// The device URI of the program's own printer.
std::string JobPortDeviceUri(int port);

// Why a name cannot be given to a new printer; empty when it can. The name
// goes to lpadmin as one argument, but it must still never read as an
// option or carry characters CUPS refuses in a queue name.
std::string PrinterNameProblem(const std::string& name);

// A whole decimal number that can be a TCP port; nullopt otherwise.
std::optional<int> ParsePortNumber(const std::string& text);

class PrinterAdmin {
public:
    PrinterAdmin(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, QueueAdmin& queues,
                 bool creationAvailable);

    // Settings are saved through this after the port check found the port,
    // and after a letter printer was chosen.
    void SetSaveSettings(std::function<void()> saveSettings) { saveSettings_ = std::move(saveSettings); }
    // Told while the print system is being waited for (the hourglass).
    void SetBusyHook(std::function<void(bool busy)> busy) { busy_ = std::move(busy); }
    // The URI of the program's IPP printer while it runs, else empty. With
    // it, the start-up check makes an IPP Everywhere queue for that printer
    // rather than a raw one, and counts such a queue as the program's own.
    void SetIppPrinterUri(std::function<std::string()> uri) { ippPrinterUri_ = std::move(uri); }

    bool CreationAvailable() const { return available_; }

    // One line per queue with a socket:// device: port "=" queue "," host CR LF.
    std::string ListPrinterPorts();
    // The queues printing to the same address as the queue the entry
    // (queue "," host) names, one per line ending in CR LF.
    std::string FindPortPrinters(const std::string& entry);
    // Adds the raw queue for the port; "OK", "ERROR", or empty when creation
    // is not available here. The user is told the outcome.
    std::string CreatePrinter(int port, const std::string& name);
    // Adds the IPP Everywhere queue for the program's IPP printer; "OK", or
    // "ERROR" with the reason logged (no message: the raw queue follows).
    std::string CreateIppPrinter(const std::string& name, const std::string& printerUri);
    // Start-up check: finds the queues on the configured port (the
    // virtual-printer list, computed once) or creates the printer.
    std::vector<std::string> CheckPrinterPort();
    // The menu command "&Create Quorvel Printer".
    void CreateQuorvelPrinter1Click();

    // The letter printer chosen in the print dialog. Refused with a message
    // when it is one of the virtual printers; otherwise stored as the Report
    // Printer setting and saved. True when stored.
    bool LetterPrinterChosen(const std::string& printer);

    std::vector<std::string> VirtualPrinters() const;
    // Every queue name; empty when the print system cannot be reached.
    std::vector<std::string> InstalledPrinters();

private:
    // Makes a queue of a new name with add(); where: how the log names its device.
    std::string AddQueue(const std::string& name, const std::string& where, const std::function<std::string()>& add,
                         bool boxOnFailure);
    void Busy(bool busy) {
        if (busy_) busy_(busy);
    }

    SettingsModel& settings_;
    ActivityLog& log_;
    UserPrompts& prompts_;
    QueueAdmin& queues_;
    const bool available_;
    std::function<void()> saveSettings_;
    std::function<void(bool)> busy_;
    std::function<std::string()> ippPrinterUri_;

    mutable std::mutex mutex_;
    std::vector<std::string> virtualPrinters_;
};

}  // namespace qv
