#pragma once
// Printer administration on CUPS: the queues come from the scheduler libcups
// chooses (CUPS_SERVER, client.conf, the local socket); a queue is added by
// lpadmin, run from an argument vector without a shell.
#include <string>

#include "platform/QueueAdmin.h"

namespace qv {

// How long lpadmin may take to add a queue: the longest the printer
// creation of the Windows program waited for its script's report.
inline constexpr int kLpadminTimeoutMs = 35000;

class CupsQueueAdmin : public QueueAdmin {
public:
    std::optional<std::vector<PrintQueue>> Queues(std::string& why) override;
    std::string AddRawQueue(const std::string& name, const std::string& deviceUri) override;
    std::string AddEverywhereQueue(const std::string& name, const std::string& printerUri) override;

    // The lpadmin command line that adds the queue, argv[0] included.
    static std::vector<std::string> AddQueueArguments(const std::string& name, const std::string& deviceUri);
    static std::vector<std::string> AddEverywhereQueueArguments(const std::string& name, const std::string& printerUri);

private:
    static std::string RunLpadmin(const std::vector<std::string>& arguments);
};

}  // namespace qv
