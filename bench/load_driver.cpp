// Measures the running program beside a minimal reference in one run:
//  - spooling a 64 MiB job vs a bare reader that writes the same bytes to a file;
//  - the end-to-end rate of small PIT jobs vs intake alone (unusable documents);
//  - peak resident memory with many connections at once.
// Runs inside a private network namespace (bench/run takes care of it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/Program.h"

using namespace qv::e2e;
using Clock = std::chrono::steady_clock;

namespace {

int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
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

// Sends the job and waits until the receiver has read it all and closed.
double SendTimed(int port, const std::string& job) {
    auto t0 = Clock::now();
    int fd = Connect(port);
    size_t done = 0;
    while (done < job.size()) {
        ssize_t n = send(fd, job.data() + done, std::min<size_t>(job.size() - done, 1 << 20), MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char b;
    while (recv(fd, &b, 1, 0) > 0) {
    }
    close(fd);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The reference: accept one connection, copy it to a file in 64 KiB reads, close.
void MinimalReader(int listenFd, const std::string& path) {
    int c = accept(listenFd, nullptr, nullptr);
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> buf(64 * 1024);
    for (;;) {
        ssize_t n = recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (write(out, buf.data(), static_cast<size_t>(n)) != n) break;
    }
    close(out);
    close(c);
}

long PeakRssKb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

double Rate(Program& p, const std::string& job, int jobs, int clients, const char* doneLog) {
    size_t before = p.CountLog(doneLog);
    std::atomic<int> next{0};
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < clients; ++c)
        ts.emplace_back([&] {
            while (next.fetch_add(1) < jobs) SendJob(p.port(), job, 0);
        });
    for (auto& t : ts) t.join();
    while (p.CountLog(doneLog) < before + static_cast<size_t>(jobs) &&
           Clock::now() - t0 < std::chrono::seconds(300))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return jobs / secs;
}

std::string Fixture() {
    std::ifstream f(QV_TEST_DATA "/jobs/referral.txt", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

int main() {
    if (!InPrivateNetworkNamespace()) {
        fprintf(stderr, "load_driver: run me through tests/e2e/run-in-netns\n");
        return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // 1. Spooling 64 MiB.
    {
        std::string job;
        job.reserve(64u << 20);
        while (job.size() < (64u << 20)) job += "A long print job line, the same for every byte we send here.\r\n";
        job.resize(64u << 20);
        Program p;
        if (!p.Start()) return 1;
        double best = 1e9, bestRef = 1e9;
        for (int run = 0; run < 3; ++run) {
            int lfd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
            listen(lfd, 1);
            std::thread reader(MinimalReader, lfd, p.tmp() + "reference.out");
            bestRef = std::min(bestRef, SendTimed(ntohs(a.sin_port), job));
            reader.join();
            close(lfd);
            unlink((p.tmp() + "reference.out").c_str());
            // The program's own handling of the previous job must be over, or it competes for the cores.
            const size_t handled = p.CountLog("Printed document could not be handled");
            best = std::min(best, SendTimed(p.port(), job));
            for (int wait = 0; wait < 6000 && p.CountLog("Printed document could not be handled") == handled; ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double mib = 64.0;
        printf("spool 64 MiB:      program %.0f MiB/s, minimal reader %.0f MiB/s, ratio %.2f (goal >= 0.90)\n",
               mib / best, mib / bestRef, bestRef / best);
    }

    // 2. Small jobs end to end.
    {
        Program p(std::map<std::string, std::string>{{"Short Date Order", "DMY"}});
        if (!p.Start()) return 1;
        const int n = 600;
        double intake = Rate(p, "an ordinary letter, not a health message\r\n", n, 16, "Printed document could not be handled");
        double pit = Rate(p, Fixture(), n, 16, "Saved message for");
        printf("small jobs, 16 clients: PIT end to end %.0f jobs/s, intake only %.0f jobs/s, ratio %.2f (goal >= 0.50)\n",
               pit, intake, pit / intake);
    }

    // 3. Memory with many connections.
    {
        Program p;
        if (!p.Start()) return 1;
        pid_t pid = p.pid();
        long idle = ResidentKb(pid);
        Rate(p, "small job\r\n", 64, 64, "Printed document could not be handled");
        long after64 = PeakRssKb(pid);
        std::vector<int> open;
        for (int i = 0; i < 256; ++i) open.push_back(OpenJob(p.port(), "held open\r\n"));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        long held = ResidentKb(pid);
        for (int fd : open) close(fd);
        printf("memory: idle %ld KiB, peak after 64 concurrent jobs %ld KiB (goal < 65536), "
               "256 open connections %ld KiB (%.1f KiB each)\n",
               idle, after64, held, (held - idle) / 256.0);
    }
    return 0;
}
