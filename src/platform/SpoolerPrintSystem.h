#pragma once
// The installed printers of the Windows spooler. Paper copies are PDF
// documents, which the spooler cannot turn into pages by itself (that takes a
// renderer and a printer driver's device context), so printing one answers
// with an error text rather than sending the PDF's bytes to a printer that
// would print them as garbage.
#include <mutex>
#include <string>
#include <vector>

#include "platform/PrintSystem.h"

namespace qv {

class SpoolerPrintSystem : public PrintSystem {
public:
    std::vector<std::string> InstalledPrinters() override;
    // The printer set last, else the system's default.
    std::string CurrentPrinter() override;
    void SetCurrentPrinter(const std::string& name) override;
    // Printers on a Standard TCP/IP port that sends to 127.0.0.1 (or
    // localhost) at the given port number.
    std::vector<std::string> PrintersForPort(int port) override;
    std::string DefaultPrinter() override;
    std::string PrintDocument(const std::string& printer, const std::string& title, const std::string& pdf) override;

private:
    std::mutex mutex_;
    std::string current_;
};

}  // namespace qv
