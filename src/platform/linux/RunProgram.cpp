/*
 * Runs a helper program and returns its combined output, exit status or failure. RunProgram spawns
 * the program with stdin on /dev/null and stdout and stderr sharing one pipe, reads that pipe up
 * to kMaxProgramOutput bytes until end of file or the deadline, then waits for the process under
 * the same deadline and kills it if time runs out. FindProgram looks up a bare name in absolute
 * PATH folders and the sbin folders.
 */
#include "platform/RunProgram.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qv {

// path is run as given, with no PATH search; argv[0] is passed separately as the program's own
// name.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& argv, int timeoutMs) {
    ProgramRun run;
    if (argv.empty()) {
        run.error = "no program arguments";
        return run;
    }
    int out[2];
    // O_CLOEXEC keeps the child from inheriting the read end; the dup2 copies on fds 1 and 2 do
    // not carry the flag and survive the exec.
    if (pipe2(out, O_CLOEXEC) != 0) {
        run.error = std::strerror(errno);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The program blocks its end signals and ignores SIGPIPE; a helper must not inherit that.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    // Each listed signal is reset to its default action in the child.
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write end must be closed, or read would never see end of file and every run
    // would last until the deadline.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        run.error = path + ": " + std::strerror(rc);
        return run;
    }
    // Marks that a process exists, even if the later steps time out.
    run.started = true;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            run.timedOut = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        // A poll failure other than EINTR also just loops, so the deadline check still ends the
        // loop.
        if (ready <= 0) continue;  // the deadline is checked above
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // End of file: every writer of the pipe has closed it, normally because the program
        // exited.
        if (n <= 0) break;
        // Output past the cap is still read and discarded, so the program never stalls on a full
        // pipe; if 100 bytes of room remain and 4096 arrive, only 100 are kept.
        if (run.output.size() < kMaxProgramOutput)
            run.output.append(buffer, std::min(static_cast<size_t>(n), kMaxProgramOutput - run.output.size()));
    }
    close(out[0]);
    // A program may close its output and still run; it gets the same deadline.
    int status = 0;
    bool reaped = false;
    while (!run.timedOut) {
        // Polls without blocking every 10 ms so the deadline is still honoured.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reaped = true;
            break;
        }
        // If waitpid fails for another reason, no exit status or error is recorded.
        if (r < 0 && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) run.timedOut = true;
        else usleep(10 * 1000);
    }
    if (run.timedOut) {
        // The blocking waitpid after SIGKILL reaps the process so that it is not left behind as a
        // zombie.
        kill(pid, SIGKILL);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Whole seconds only: a 2500 ms limit is reported as 2 s.
        run.error = path + " did not finish within " + std::to_string(timeoutMs / 1000) + " s";
    } else if (reaped && WIFEXITED(status)) {
        run.exitStatus = WEXITSTATUS(status);
    } else if (reaped && WIFSIGNALED(status)) {
        run.error = path + " ended on signal " + std::to_string(WTERMSIG(status));
    }
    return run;
}

// Returns the full path of the first executable match, or an empty string; a name containing '/'
// is refused.
std::string FindProgram(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) return {};
    const char* path = std::getenv("PATH");
    // An unset or empty PATH falls back to the standard bin folders; the sbin folders are always
    // searched last.
    std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // Only absolute folders: a relative PATH entry would run whatever the current folder holds.
        if (!dir.empty() && dir[0] == '/') {
            const std::string candidate = dir + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

}  // namespace qv
