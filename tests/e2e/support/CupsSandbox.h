#pragma once
// A private CUPS scheduler for one test: its own folders, listening on
// 127.0.0.1 only, browsing and DNS-SD off. Must run inside the test's private
// network namespace. lp/lpadmin/lpstat and libcups reach it through
// CUPS_SERVER, which Start() sets for this process.
#include <sys/types.h>

#include <string>

namespace qv::e2e {

class CupsSandbox {
public:
    CupsSandbox();
    ~CupsSandbox();

    // Empty when cupsd runs and answers; otherwise why it cannot (the test skips).
    std::string Start();
    // Runs a CUPS command line tool against this scheduler; its exit status.
    int Run(const std::string& commandLine, std::string* output = nullptr);
    const std::string& Server() const { return server_; }
    const std::string& Dir() const { return dir_; }

private:
    std::string dir_;
    std::string server_;
    pid_t pid_ = -1;
};

}  // namespace qv::e2e
