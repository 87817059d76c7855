#include "app/ProgramWiring.h"

#include <unistd.h>

#include <cstdlib>

#include "app/Application.h"
#include "support/TextHelpers.h"

namespace qv {

bool PrinterCreationAvailable() {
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

struct ProgramWiring::Parts {};

ProgramWiring::ProgramWiring(Application& app) : parts_(std::make_unique<Parts>()) {
    JobIntake::Services services;
    // Jobs without the health-message keyword are not health messages.
    services.handleHealthMessage = [](const std::string& job) -> std::string { return {}; };
    app.SetJobServices(services);
}

ProgramWiring::~ProgramWiring() = default;

}  // namespace qv
