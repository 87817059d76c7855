#include "platform/PlatformFactory.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/Autostart.h"
#include "platform/CupsPrintSystem.h"
#include "platform/CupsQueueAdmin.h"
#include "platform/IniSettingsStore.h"

namespace qv {

std::unique_ptr<SettingsStore> MakeSettingsStore(const std::set<std::string>&) {
    // An INI file keeps every value as text: numbers are written in decimal.
    return std::make_unique<IniSettingsStore>(IniSettingsStore::DefaultPath(), IniSettingsStore::kSection);
}

std::unique_ptr<Autostart> MakeAutostart() { return std::make_unique<XdgAutostart>(); }

std::unique_ptr<PrintSystem> MakePrintSystem() { return std::make_unique<CupsPrintSystem>(); }

std::unique_ptr<QueueAdmin> MakeQueueAdmin(const std::string&) { return std::make_unique<CupsQueueAdmin>(); }

bool PrinterCreationAvailable() {
    // Queues are added with lpadmin; without it there is nothing to create them with.
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    dirs += ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && access((dir + "/lpadmin").c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

}  // namespace qv
