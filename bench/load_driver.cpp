// Measures the running program from outside, beside minimal references run
// as processes of their own on the same machine in the same run:
//  - a raw receiver: accepts, reads every byte of a connection, closes;
//  - a durable writer: reads the job, writes it to a temporary file, fsync,
//    rename, fsync of the folder, then closes.
// The load comes from this process (16 client threads). A job counts as done
// when the program or the reference closes the connection, and for end-to-end
// figures when the program's output file appears (inotify on the output
// folder); only the 64 MiB unusable job, which leaves no file, ends at the
// program's report of it, and start-up at its "Ready" line. Prints each figure with its
// reference and the ratio, the program's peak resident size, and its time
// from start to accepting connections. Runs inside a private network
// namespace (bench/run takes care of it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/doubles/LoopbackPorts.h"
#include "support/Program.h"

using namespace qv::e2e;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kClients = 16;

// One job as a print queue sends it: all bytes, our side shut, then wait
// until the receiver closes.
bool SendJobWaitClose(int port, const std::string& job) { return PrintFrom("127.0.0.1", "127.0.0.1", port, job); }

// Jobs per second for n jobs from kClients threads, done when every
// connection was closed by the receiver (and, with waitFiles, when that many
// files ending in suffix appeared in folder).
double Rate(int port, const std::string& job, int n, const std::string& folder = {}, const char* suffix = nullptr) {
    int watch = -1;
    if (suffix) {
        watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(watch, folder.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    std::atomic<int> next{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            while (next.fetch_add(1) < n) SendJobWaitClose(port, job);
        });
    for (auto& t : clients) t.join();
    if (watch >= 0) {
        int seen = 0;
        alignas(inotify_event) char buf[64 * 1024];
        while (seen < n && Clock::now() - t0 < std::chrono::seconds(300)) {
            pollfd p{watch, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t len = read(watch, buf, sizeof buf);
            for (ssize_t i = 0; i < len;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + i);
                const std::string name = e->len ? e->name : "";
                if (name.size() > std::strlen(suffix) && name.compare(name.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
                    ++seen;
                i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        close(watch);
    }
    return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

// A reference receiver in a process of its own on a free loopback port:
// durable = false spools each connection to a file in folder as it reads it
// and removes the file after (no flush: the minimal raw receiver);
// durable = true writes each job to a temporary file in folder, fsync,
// rename, fsync of the folder.
struct Reference {
    pid_t pid = -1;
    int port = 0;
    ~Reference() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

void Serve(int listenFd, bool durable, const std::string& folder) {
    std::atomic<unsigned long> counter{0};
    for (;;) {
        const int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([c, durable, &folder, &counter] {
            std::vector<char> buf(64 * 1024);
            std::string job;
            const std::string spool = folder + "spool" + std::to_string(counter.fetch_add(1));
            const int out = durable ? -1 : open(spool.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            for (;;) {
                const ssize_t n = recv(c, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                if (durable) job.append(buf.data(), static_cast<size_t>(n));
                if (out >= 0 && write(out, buf.data(), static_cast<size_t>(n)) != n) perror("write");
            }
            if (out >= 0) {
                close(out);
                unlink(spool.c_str());
            }
            if (durable) {
                const std::string name = folder + "job" + std::to_string(counter.fetch_add(1));
                const int f = open((name + ".tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                if (f >= 0) {
                    if (write(f, job.data(), job.size()) != static_cast<ssize_t>(job.size())) perror("write");
                    fsync(f);
                    close(f);
                    rename((name + ".tmp").c_str(), (name + ".out").c_str());
                    const int d = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    fsync(d);
                    close(d);
                }
            }
            close(c);
        }).detach();
    }
}

void StartReference(Reference& r, bool durable, const std::string& folder) {
    const int fd = qv::BindAnyLoopbackPort(&r.port);
    listen(fd, 256);
    r.pid = fork();
    if (r.pid == 0) {
        Serve(fd, durable, folder);
        _exit(0);
    }
    close(fd);
}

long StatusKb(pid_t pid, const char* key) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
    return -1;
}

std::string Fixture() {
    std::ifstream f(QV_TEST_DATA "/jobs/referral.txt", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void Line(const char* what, double ours, double reference, const char* unit, double goal) {
    printf("%-44s program %8.0f %s, reference %8.0f %s, ratio %.2f (goal >= %.2f)\n", what, ours, unit, reference,
           unit, ours / reference, goal);
}

}  // namespace

int main(int argc, char** argv) {
    // Names of the figures to take (start unusable pit peak big health); all without any.
    auto wanted = [&](const char* name) {
        if (argc < 2) return true;
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], name) == 0) return true;
        return false;
    };
    if (!InPrivateNetworkNamespace()) {
        fprintf(stderr, "load_driver: run me through tests/e2e/run-in-netns\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGPIPE, SIG_IGN);

    // Start-up: from the start of the process to accepting connections.
    if (wanted("start")) {
        Program p;
        const auto t0 = Clock::now();
        if (!p.Start()) return 1;
        double best = 1e9;
        for (int i = 0; i < 3; ++i) {
            p.Stop();
            const auto t = Clock::now();
            if (!p.Start()) return 1;
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
        }
        (void)t0;
        printf("%-44s %.0f ms\n", "start to accepting connections:", best * 1000);
    }

    Program p(std::map<std::string, std::string>{{"Short Date Order", "DMY"}});
    if (!p.Start()) return 1;
    Reference raw, durable;
    const std::string rawFolder = p.root() + "/raw/", refFolder = p.root() + "/reference/";
    std::filesystem::create_directories(rawFolder);
    std::filesystem::create_directories(refFolder);
    StartReference(raw, false, rawFolder);
    StartReference(durable, true, refFolder);

    // 1. Small unusable jobs: the job port itself.
    if (wanted("unusable")) {
        const std::string job = "an ordinary letter, not a health message\r\n";
        Rate(p.port(), job, 200);  // warm-up
        Rate(raw.port, job, 200);
        const double ours = Rate(p.port(), job, 3000);
        const double ref = Rate(raw.port, job, 3000);
        Line("small unusable jobs, 16 clients (vs raw):", ours, ref, "jobs/s", 0.8);
    }
    // 2. Small PIT jobs end to end: until the message file is in the output folder.
    if (wanted("pit")) {
        const std::string job = Fixture();
        const int n = 1500;
        const double ours = Rate(p.port(), job, n, p.out(), ".pit");
        const double ref = Rate(durable.port, job, n, refFolder, ".out");
        Line("small PIT jobs end to end (vs durable):", ours, ref, "jobs/s", 1.0);
    }
    // 3. Peak resident size after 6000 small jobs from 16 clients.
    if (wanted("peak")) {
        Program q(std::map<std::string, std::string>{{"Short Date Order", "DMY"}});
        if (!q.Start()) return 1;
        const std::string job = Fixture();
        Rate(q.port(), job, 6000, q.out(), ".pit");
        printf("%-44s %ld KiB (goal < 49152)\n", "peak resident after 6000 small jobs:", StatusKb(q.pid(), "VmHWM:"));
    }
    // 4. One 64 MiB job end to end against the raw receiver spooling it.
    if (wanted("big")) {
        Program q;
        if (!q.Start()) return 1;
        std::string job;
        job.reserve(64u << 20);
        while (job.size() < (64u << 20)) job += "A long print job line, the same for every byte we send here.\r\n";
        job.resize(64u << 20);
        const size_t reported = q.CountLog("Printed document could not be handled");
        const auto t0 = Clock::now();
        SendJobWaitClose(q.port(), job);
        q.WaitForLog("Printed document could not be handled", 120000, 0);
        while (q.CountLog("Printed document could not be handled") == reported) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const double ours = std::chrono::duration<double>(Clock::now() - t0).count();
        const auto t1 = Clock::now();
        SendJobWaitClose(raw.port, job);
        const double ref = std::chrono::duration<double>(Clock::now() - t1).count();
        Line("64 MiB job end to end (vs spooling it):", 64.0 / ours, 64.0 / ref, "MiB/s", 0.5);
        printf("%-44s %ld KiB (goal < 196608)\n", "peak resident with the 64 MiB job:", StatusKb(q.pid(), "VmHWM:"));
    }
    // 5. 64 MiB health messages (a referral whose text runs on): one, then 8 at
    //    once, each until its message file is in the output folder.
    if (wanted("health")) {
        std::string job = Fixture();
        const std::string line = "The patient's history runs on for many pages in this long referral letter.\r\n";
        while (job.size() < (64u << 20)) job += line;
        for (const int n : {1, 8}) {
            Program q(std::map<std::string, std::string>{{"Short Date Order", "DMY"}});
            if (!q.Start()) return 1;
            const auto t0 = Clock::now();
            Rate(q.port(), job, n, q.out(), ".pit");
            const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
            size_t placed = 0;
            for (const auto& e : std::filesystem::directory_iterator(q.out()))
                if (e.path().extension() == ".pit") ++placed;
            printf("%-44s %zu of %d placed in %.1f s, peak resident %ld KiB (goal < 196608 for one)\n",
                   n == 1 ? "one 64 MiB health message:" : "8 concurrent 64 MiB health messages:", placed, n, secs,
                   StatusKb(q.pid(), "VmHWM:"));
        }
    }
    return 0;
}
