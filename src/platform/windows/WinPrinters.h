#pragma once
// The spooler's list of printers, shared by the print system and the
// printer administration.
#include <string>
#include <vector>

namespace qv::win32 {

struct InstalledPrinter {
    std::string name;
    std::string port;  // the port name(s) the spooler gives, comma-separated
};

// Local printers and printer connections, in the spooler's order; empty
// when the spooler cannot be asked.
std::vector<InstalledPrinter> EnumeratePrinters();
std::vector<std::string> PrinterNames();

}  // namespace qv::win32
