#include "compose/OwnPrinterGuard.h"

#include "base/Settings.h"
#include "support/TextHelpers.h"

namespace qv {

bool IsOwnPrinter(const std::string& printer, const std::string& portName, const std::vector<std::string>& onJobPort) {
    const std::string name = LowerCase(Trim(printer));
    if (name.empty()) return false;
    if (name == LowerCase(Trim(portName))) return true;
    for (const std::string& queue : onJobPort)
        if (LowerCase(queue) == name) return true;
    return false;
}

std::string OwnPrinterGuard::PrintDocument(const std::string& printer, const std::string& title,
                                           const std::string& pdf) {
    const Settings s = settings_.Snapshot();
    // The name first: it needs no print system, and with the defaults it is the one that matches.
    if (IsOwnPrinter(printer, s.PortName, {}) || IsOwnPrinter(printer, {}, printers_.PrintersForPort(s.Port)))
        return "ERROR: " + printer + " is this program's own printer.";
    return printers_.PrintDocument(printer, title, pdf);
}

}  // namespace qv
