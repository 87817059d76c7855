/*
 * Drives the real program as a child process for end-to-end tests. A Program builds a temporary
 * root and INI; Start() forks the binary with its environment pointed into that root and its
 * stdout and stderr on a pipe. A reader thread splits that pipe into lines_ under mutex_ and
 * signals changed_, which WaitForLog, CountLog and Output read; Stop() and Kill() reap the child
 * and join that thread. The free functions act as print-queue clients over loopback, read a
 * process's /proc figures, and poll folders until they settle.
 */
#include "support/Program.h"

#include "intake/JobJournal.h"
#include "platform/Files.h"
#include "platform/doubles/LoopbackPorts.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qv::e2e {

namespace fs = std::filesystem;

bool InPrivateNetworkNamespace() {
    struct stat self {}, init {};
    if (stat("/proc/self/ns/net", &self) != 0) return false;
    // Compares the inode and device of this process's network namespace with pid 1's; unreadable
    // own namespace means false.
    if (stat("/proc/1/ns/net", &init) != 0) return true;  // pid 1 not visible: a namespace of our own
    return self.st_ino != init.st_ino || self.st_dev != init.st_dev;
}

int FreePort() { return FreeLoopbackPort(); }

// The port is free only at this moment; another process could take it before the program binds it.
Program::Program(std::map<std::string, std::string> ini) : port_(FreePort()) {
    char tmpl[] = "/tmp/qve2e.XXXXXX";
    root_ = mkdtemp(tmpl);
    for (const char* d : {"home", "cfg/NDX", "run", "tmp", "out", "data"}) fs::create_directories(root_ + "/" + d);
    // Env() points XDG_RUNTIME_DIR here, and that standard expects a folder only its owner can
    // use.
    chmod((root_ + "/run").c_str(), 0700);
    ini_ = {{"Port", std::to_string(port_)},
            {"PortName", "Quorvel"},
            {"Report Printer", "Quorvel"},
            {"Save Mode", "1"},
            {"Save Path", out()},
            {"Letterhead Path", home()},
            // Every copy's IPP printer on a port of its own, so copies in one namespace never collide.
            {"IPP Port", std::to_string(FreePort())}};
    // Values passed in overwrite the presets of the same key.
    for (auto& [k, v] : ini) ini_[k] = v;
    // Every later WriteIni merges into ini_ and rewrites the whole file, so earlier values stay.
    WriteIni({});
}

Program::~Program() {
    if (pid_ > 0) Stop(2000);
    if (getenv("QV_KEEP_E2E")) {
        // Kept for a look after a failure, with what the program logged.
        std::ofstream log(root_ + "/program.log");
        for (const auto& l : Output()) log << l << "\n";
    } else {
        std::error_code ec;  // a folder a test still has mounted stays; never throw from here
        fs::remove_all(root_, ec);
    }
}

void Program::WriteIni(const std::map<std::string, std::string>& values) {
    for (auto& [k, v] : values) ini_[k] = v;
    // Truncated and rewritten each time; keys come out in the map's sorted order.
    std::ofstream f(root_ + "/cfg/NDX/Quorvel.ini", std::ios::trunc);
    f << "[Quorvel Virtual Printer]\n";
    for (auto& [k, v] : ini_) f << k << "=" << v << "\n";
}

std::map<std::string, std::string> Program::Env() const {
    return {{"QVPTR_HOME", root_ + "/home"}, {"XDG_CONFIG_HOME", root_ + "/cfg"}, {"XDG_DATA_HOME", root_ + "/data"},
            {"XDG_RUNTIME_DIR", root_ + "/run"}, {"TMP", root_ + "/tmp"},         {"TEMP", root_ + "/tmp"},
            {"HOME", root_}};
}

bool Program::Start(int waitMs) {
    if (!InPrivateNetworkNamespace()) {
        fprintf(stderr, "refusing to start the program outside a private network namespace (use run-in-netns)\n");
        return false;
    }
    int out[2];
    if (pipe(out) != 0) return false;
    size_t before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // lines_ keeps output from earlier runs, so after Kill() and a new Start() the waits below
        // search only from this count.
        before = lines_.size();
    }
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        // stderr goes into the same pipe, so sanitizer reports end up in lines_ for Stop() to
        // scan.
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        for (auto& [k, v] : Env()) setenv(k.c_str(), v.c_str(), 1);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        // The program adds its print queue when none serves its port; a test
        // that brings no scheduler of its own must never reach the machine's.
        if (!getenv("CUPS_SERVER")) setenv("CUPS_SERVER", "127.0.0.1:1", 1);
        if (!launcher_.empty()) {
            std::vector<char*> argv;
            for (auto& a : launcher_) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(const_cast<char*>(QVPTR_BINARY));
            argv.push_back(const_cast<char*>("--headless"));
            argv.push_back(nullptr);
            // execvp finds the launcher's first word on PATH; the binary and --headless follow the
            // prefix.
            execvp(argv[0], argv.data());
            // _exit rather than exit, so the forked copy of the test runs none of its inherited
            // exit handlers.
            _exit(127);
        }
        execl(QVPTR_BINARY, QVPTR_BINARY, "--headless", static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's write end closed, read() returns 0 once every writer in the child is gone,
    // which ends Reader.
    close(out[1]);
    // A thread from an earlier run must be joined before it is replaced; assigning over a joinable
    // thread terminates the process.
    if (reader_.joinable()) reader_.join();
    reader_ = std::thread([this, fd = out[0]] { Reader(fd); });
    if (!WaitForLog("Ready: ", waitMs, before)) return false;
    // A zero timeout checks the predicate once: the listening line must already be there when
    // Ready appears.
    return WaitForLog("Listening on port", 0, before);
}

void Program::Reader(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // A partial line stays in pending until its newline arrives; text after the last newline
        // at end of stream is never added.
        std::lock_guard<std::mutex> lock(mutex_);
        while ((nl = pending.find('\n')) != std::string::npos) {
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        changed_.notify_all();
    }
    close(fd);
}

// waitpid with WNOHANG returns 0 while the child is still running.
bool Program::Running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

void Program::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    // The blocking wait reaps the child before pid_ is cleared, so Start() can run again.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
}

int Program::Stop(int waitMs) {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    int result = -1;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // A signal death maps to 128 plus the signal number, as a shell reports it; a child
            // killed after the deadline leaves -1.
            result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > end) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    // Joined after reaping so that every line, including a final sanitizer report, is in lines_
    // before the scan.
    if (reader_.joinable()) reader_.join();
    // In a sanitizer build the program reports on its own output and may
    // carry on; a test that passed over such a report would hide it.
    for (const auto& line : Output()) {
        if (line.find("ThreadSanitizer") != std::string::npos || line.find("AddressSanitizer") != std::string::npos ||
            line.find("LeakSanitizer") != std::string::npos || line.find("runtime error:") != std::string::npos) {
            ADD_FAILURE() << "the program reported: " << line;
            break;
        }
    }
    return result;
}

bool Program::WaitForLog(const std::string& text, int timeoutMs, size_t from) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate rescans from `from` on each wake-up; the result is its value when the wait
    // ends.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (size_t i = from; i < lines_.size(); ++i)
            if (lines_[i].find(text) != std::string::npos) return true;
        return false;
    });
}

size_t Program::CountLog(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts over every line since construction, so callers compare counts taken before and after,
    // as the soak test does.
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(),
                                             [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

std::vector<std::string> Program::Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so callers can walk it while the reader keeps appending.
    return lines_;
}

namespace {

int Connect(int port) {
    // SOCK_CLOEXEC keeps these sockets from being inherited by a program forked later.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the test.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string SendJob(int port, const std::string& bytes, int readTimeoutMs) {
    int fd = Connect(port);
    if (fd < 0) return "<connect failed>";
    SendAll(fd, bytes);
    // Half-closing marks the end of the job while the read side stays open for any reply.
    shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // readTimeoutMs bounds each wait for data, not the whole read; silence, an error or the
        // peer's close ends it.
        if (poll(&p, 1, readTimeoutMs) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

int ConnectFrom(const char* from, const char* to, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, to, &remote.sin_addr);
    // Binding the local address first makes the connection come from `from` rather than an address
    // the system picks.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool PrintFrom(const char* from, const char* to, int port, const std::string& job) {
    const int fd = ConnectFrom(from, to, port);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < job.size()) {
        const ssize_t n = send(fd, job.data() + done, job.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    bool taken = false;
    // Only waits for the close when every byte went and the half-close worked; otherwise the job
    // counts as not taken.
    if (done == job.size() && shutdown(fd, SHUT_WR) == 0) {
        char b[256];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) break;
            const ssize_t n = recv(fd, b, sizeof b, 0);
            // Only an orderly close (recv returns 0) counts; any bytes received are read and
            // dropped, and a reset or timeout leaves false.
            if (n == 0) taken = true;
            if (n <= 0) break;
        }
    }
    close(fd);
    return taken;
}

int OpenJob(int port, const std::string& bytes) {
    int fd = Connect(port);
    // The caller owns the socket and must close it.
    if (fd >= 0) SendAll(fd, bytes);
    return fd;
}

long ResidentKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

size_t OpenDescriptors(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    // Counts entries of /proc/<pid>/fd; an error, as for a process that is gone, ends the count
    // where it stands.
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++n;
    return n;
}

std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file()) names.push_back(e.path().filename().string());
    // Sorted, so OnlyFile and Contents see names in a fixed order.
    std::sort(names.begin(), names.end());
    return names;
}

std::string ReadFile(const std::string& path) {
    // Binary mode keeps \r\n line ends as they are.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

namespace {

// Polls check until it holds or the time is up; its last answer.
template <class Check>
bool PollUntil(Check check, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so even a zero timeout checks once.
    return check();
}

}  // namespace

bool WaitForPath(const std::string& path, int timeoutMs) {
    return PollUntil([&] { return fs::exists(path); }, timeoutMs);
}

std::string Job(const std::string& name) { return ReadFile(std::string(QV_TEST_DATA) + "/jobs/" + name); }

std::string With(std::string job, const std::string& label, const std::string& value) {
    size_t p = job.find(label);
    EXPECT_NE(p, std::string::npos) << label;
    size_t end = job.find("\r\n", p);
    // Replaces from the label to the next \r\n (the rest of the job if none follows). "Patient
    // Name    : X\r\n" with value "Soak7, Jane" becomes "Patient Name    : Soak7, Jane\r\n".
    return job.replace(p, end - p, label + " " + value);
}

std::string OnlyFile(const std::string& dir, const std::string& suffix) {
    std::string found;
    for (const auto& f : FilesIn(dir))
        if (f.size() > suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) {
            // With several matches the test fails and the last one in sorted order is returned.
            EXPECT_TRUE(found.empty()) << "more than one " << suffix;
            found = f;
        }
    return found;
}

std::map<std::string, std::string> Contents(const std::string& dir) {
    std::map<std::string, std::string> files;
    // dir must end in a slash, as out() and tmp() do, since names are appended to it directly.
    for (const auto& f : FilesIn(dir)) files[f] = ReadFile(dir + f);
    return files;
}


bool WaitForNoJobsLeft(const std::string& dir, int timeoutMs) {
    return PollUntil(
        [&] {
            for (const auto& f : FilesIn(dir)) {
                // Any file that is not a journal is a job still waiting; a journal that cannot be
                // read counts as unfinished too.
                if (!qv::EndsWith(f, qv::kJournalSuffix)) return false;
                std::string bytes;
                if (!qv::ReadWholeFile(qv::IncludeTrailingSlash(dir) + f, bytes) ||
                    !qv::JobJournal::Unfinished(bytes).empty())
                    return false;
            }
            return true;
        },
        timeoutMs);
}

bool WaitForFiles(const std::string& dir, size_t n, int timeoutMs) {
    // A message is written under a name ending in ".___" and then renamed:
    // such a file is counted but means the folder is not settled yet.
    return PollUntil(
        [&] {
            const auto names = FilesIn(dir);
            return names.size() == n && std::none_of(names.begin(), names.end(), [](const std::string& f) {
                       return f.size() >= 4 && f.compare(f.size() - 4, 4, ".___") == 0;
                   });
        },
        timeoutMs);
}

}  // namespace qv::e2e
