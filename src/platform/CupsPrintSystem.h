#pragma once
// The installed printers and printing through CUPS (libcups), on the
// scheduler libcups chooses (CUPS_SERVER, client.conf, the local socket).
// When the scheduler cannot be reached it behaves as if there were no
// printers: empty lists, and printing answers with an error text.
#include <cups/ipp.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/PrintSystem.h"
#include "platform/QueueAdmin.h"

namespace qv {

// A scheduler on this machine answers at once; a remote one that is down must not hold a job up for long.
inline constexpr int kCupsConnectTimeoutMs = 3000;
// Sending a letter-sized document takes well under this; past it the scheduler is taken as hung.
inline constexpr double kCupsRequestTimeoutSeconds = 20.0;

class CupsPrintSystem : public PrintSystem {
   public:
    std::vector<std::string> InstalledPrinters() override;
    // The printer set last, else the system's default.
    std::string CurrentPrinter() override;
    void SetCurrentPrinter(const std::string& name) override;
    // Queues whose device is socket://127.0.0.1:port (or localhost).
    std::vector<std::string> PrintersForPort(int port) override;
    std::string DefaultPrinter() override;
    std::string PrintDocument(const std::string& printer, const std::string& title, const std::string& pdf) override;

    // True when a queue's device URI sends to the given port on this machine.
    static bool DeviceUsesPort(const std::string& deviceUri, int port);

   private:
    std::vector<PrintQueue> Queues();

    std::mutex mutex_;
    std::string current_;
};

// The queues (name and device URI) of a CUPS-Get-Printers reply; the request
// asks for "printer-name" and "device-uri" (kQueueAttributes).
std::vector<PrintQueue> QueuesFromReply(ipp_t* reply);
inline constexpr const char* kQueueAttributes[] = {"printer-name", "device-uri"};

// Windows-1252 text as UTF-8, which IPP requires of names such as the job title.
std::string Windows1252ToUtf8(const std::string& text);

}  // namespace qv
