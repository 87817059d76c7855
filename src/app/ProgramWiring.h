#pragma once
// Connects the program's parts to the controller: composition and delivery
// for the jobs, and the periodic work of the tick. Shared by the headless
// runner and the desktop front end.
#include <memory>

namespace qv {

class Application;
class PrinterAdmin;
class ServerDirectory;
class SigningMonitor;
class TokenSession;

// True when printers can be created here (the CUPS admin tool is present).
bool PrinterCreationAvailable();

class ProgramWiring {
public:
    explicit ProgramWiring(Application& app);
    ~ProgramWiring();

    // The server directory, whose DomainList a front end shows.
    ServerDirectory& Directory();
    // The printer check and creation, and the letter printer choice.
    PrinterAdmin& Printers();
    // The token session and the signing-folder monitor, whose state a front end shows.
    TokenSession& Signing();
    SigningMonitor& Monitor();

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace qv
