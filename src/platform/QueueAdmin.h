#pragma once
// Printer administration: the print queues the print system holds, and
// adding the raw queue the program needs. A queue stands for a Windows
// printer and its device URI for the printer's port.
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct PrintQueue {
    std::string name;
    std::string deviceUri;
};

class QueueAdmin {
public:
    virtual ~QueueAdmin() = default;
    // Every queue, in the print system's order; nullopt when the print
    // system cannot be asked (why says why).
    virtual std::optional<std::vector<PrintQueue>> Queues(std::string& why) = 0;
    // Adds an enabled raw queue sending to deviceUri. Empty on success,
    // otherwise the reason (what the administration tool reported).
    virtual std::string AddRawQueue(const std::string& name, const std::string& deviceUri) = 0;
    // Adds an enabled IPP Everywhere queue for the IPP printer at printerUri
    // (the print system asks the printer what it can do). Empty on success,
    // otherwise the reason; a print system without the model says so.
    virtual std::string AddEverywhereQueue(const std::string& name, const std::string& printerUri) {
        return "IPP Everywhere queues cannot be made here";
    }
};

}  // namespace qv
