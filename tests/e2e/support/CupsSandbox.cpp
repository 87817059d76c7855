/*
 * Runs a throwaway cupsd for one test. The constructor makes a private temporary folder, and
 * Start() checks what the scheduler needs, writes both configuration files into that folder, hands
 * the folder to the lp group, forks cupsd and polls lpstat until it answers. Run() uses the
 * server_ address that Start() sets, so it only reaches this scheduler after Start() has
 * succeeded. The destructor stops the child and removes the folder.
 */
#include "support/CupsSandbox.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/Program.h"

namespace qv::e2e {

namespace fs = std::filesystem;

CupsSandbox::CupsSandbox() {
    char tmpl[] = "/tmp/qvcups.XXXXXX";
    // mkdtemp fills in the X's in place and creates the folder with access for its owner only;
    // Start() later opens it up for lp.
    dir_ = mkdtemp(tmpl);
}

CupsSandbox::~CupsSandbox() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // SIGTERM gets up to about two seconds (100 polls 20 ms apart) to end the scheduler, then
        // SIGKILL and a blocking wait reap it either way.
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    // QV_KEEP_E2E keeps the folder for a look after a failure; the error_code overload keeps the
    // destructor from throwing.
    if (!getenv("QV_KEEP_E2E")) fs::remove_all(dir_, ec);
}

std::string CupsSandbox::Start() {
    // Each unmet precondition returns its reason instead of an empty string, so the caller can
    // skip the test.
    if (!InPrivateNetworkNamespace()) return "not in a private network namespace";
    if (access("/usr/sbin/cupsd", X_OK) != 0) return "cupsd is not installed";
    if (geteuid() != 0) return "cupsd needs root to drop to its lp user";
    for (const char* d : {"spool/tmp", "cache", "log", "state", "ppd"}) fs::create_directories(dir_ + "/" + d);
    int port = FreePort();
    server_ = "127.0.0.1:" + std::to_string(port);
    std::ofstream(dir_ + "/cupsd.conf") << "Listen " << server_ << "\n"
                                        << "Browsing Off\nBrowseLocalProtocols none\nDefaultAuthType None\n"
                                           "LogLevel warn\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                           "<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>\n";
    std::ofstream(dir_ + "/cups-files.conf") << "ServerRoot " << dir_ << "\nRequestRoot " << dir_ << "/spool\n"
                                             << "CacheDir " << dir_ << "/cache\nStateDir " << dir_ << "/state\n"
                                             << "TempDir " << dir_ << "/spool/tmp\nErrorLog " << dir_ << "/log/error_log\n"
                                             << "AccessLog " << dir_ << "/log/access_log\nPageLog " << dir_
                                             << "/log/page_log\nUser lp\nGroup lp\nSystemGroup root\n"
                                                "Sandboxing relaxed\nFileDevice Yes\n";
    // cupsd drops to lp (User lp above), so lp's group needs write access to every subfolder, and
    // the owner-only root from mkdtemp must become traversable.
    std::string prep = "chown -R root:lp '" + dir_ + "' && chmod -R g+rwX '" + dir_ + "' && chmod 755 '" + dir_ + "'";
    if (std::system(prep.c_str()) != 0) return "cannot hand the scheduler's folders to lp";
    pid_ = fork();
    if (pid_ == 0) {
        std::string conf = dir_ + "/cupsd.conf", files = dir_ + "/cups-files.conf";
        // -f keeps cupsd in the foreground, so pid_ is the scheduler itself and the destructor's
        // signals and waitpid reach it.
        execl("/usr/sbin/cupsd", "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // Set in this process so that libcups and tools started from here reach the sandbox and not
    // the machine's scheduler.
    setenv("CUPS_SERVER", server_.c_str(), 1);
    // Up to 100 tries 100 ms apart, about ten seconds, before giving up with the error log.
    for (int i = 0; i < 100; ++i) {
        // lpstat -r ends with 0 whether or not the scheduler answers: read what it says.
        std::string said;
        // The reply must begin with the phrase; LC_ALL=C keeps lpstat's wording in English.
        if (Run("LC_ALL=C lpstat -r", &said) == 0 && said.find("scheduler is running") == 0) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::string log;
    std::ifstream f(dir_ + "/log/error_log");
    // A '\0' delimiter makes getline read the whole log in one go.
    std::getline(f, log, '\0');
    return "cupsd did not start: " + log;
}

int CupsSandbox::Run(const std::string& commandLine, std::string* output) {
    // 2>&1 puts error messages into the captured output too.
    std::string cmd = "CUPS_SERVER=" + server_ + " " + commandLine + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = pclose(p);
    if (output) *output = out;
    // -1 also covers a tool ended by a signal, not only a failed popen.
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace qv::e2e
