#pragma once
// The installed printers and the printer that paper copies go to.
#include <string>
#include <vector>

namespace qv {

class PrintSystem {
public:
    virtual ~PrintSystem() = default;
    virtual std::vector<std::string> InstalledPrinters() = 0;
    virtual std::string CurrentPrinter() = 0;
    virtual void SetCurrentPrinter(const std::string& name) = 0;
    // The queues printing to this program's job port (shown as "Virtual Printers").
    virtual std::vector<std::string> PrintersForPort(int port) = 0;
    // The system's default printer; empty when there is none.
    virtual std::string DefaultPrinter() { return {}; }
    // Prints a PDF document on the named printer. Empty on success, otherwise
    // "ERROR: " and the reason.
    virtual std::string PrintDocument(const std::string& printer, const std::string& title, const std::string& pdf) {
        return "ERROR: no print system is available";
    }
};

// Used where no print system can be reached: no printers at all.
class NoPrintSystem : public PrintSystem {
public:
    std::vector<std::string> InstalledPrinters() override { return {}; }
    std::string CurrentPrinter() override { return current_; }
    void SetCurrentPrinter(const std::string& name) override { current_ = name; }
    std::vector<std::string> PrintersForPort(int) override { return {}; }

private:
    std::string current_;
};

}  // namespace qv
