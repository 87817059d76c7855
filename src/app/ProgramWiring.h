#pragma once
// Connects the program's parts to the controller: composition and delivery
// for the jobs, and the periodic work of the tick. Shared by the headless
// runner and the desktop front end.
#include <memory>

#include "app/Application.h"

namespace qv {

class PrinterAdmin;
class ServerDirectory;
class SigningMonitor;
class TokenSession;

// Holds the end requests (SIGINT, SIGTERM and SIGHUP; on Windows the
// console's) for the runner to take itself, in this thread and so in every
// thread started later, and keeps a closed connection from ending the program.
void BlockEndSignals();

// This run's program and temporary folders, executable and printer creation.
Application::Environment RunEnvironment();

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
