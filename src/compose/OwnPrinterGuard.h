#pragma once
// The printers paper copies go through. A paper copy printed on this
// program's own queue would come back to the job port as a print job of its
// own, so such a printer is refused: the one named like the PortName setting
// (the default Report Printer is that name) and every queue whose device is
// the job port (socket://127.0.0.1:<Port> or socket://localhost:<Port>).
#include <string>
#include <vector>

#include "platform/PrintSystem.h"

namespace qv {

class SettingsModel;

// Whether printer is this program's own: its name is portName (in any letter
// case) or one of the queues on the job port.
bool IsOwnPrinter(const std::string& printer, const std::string& portName, const std::vector<std::string>& onJobPort);

// A print system that passes everything on except printing on the program's own printer.
class OwnPrinterGuard : public PrintSystem {
public:
    OwnPrinterGuard(PrintSystem& printers, SettingsModel& settings) : printers_(printers), settings_(settings) {}

    std::vector<std::string> InstalledPrinters() override { return printers_.InstalledPrinters(); }
    std::string CurrentPrinter() override { return printers_.CurrentPrinter(); }
    void SetCurrentPrinter(const std::string& name) override { printers_.SetCurrentPrinter(name); }
    std::vector<std::string> PrintersForPort(int port) override { return printers_.PrintersForPort(port); }
    std::string DefaultPrinter() override { return printers_.DefaultPrinter(); }
    // "ERROR: <printer> is this program's own printer." for the own printer.
    std::string PrintDocument(const std::string& printer, const std::string& title, const std::string& pdf) override;

private:
    PrintSystem& printers_;
    SettingsModel& settings_;
};

}  // namespace qv
