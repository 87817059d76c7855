#include "intake/JobListener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>

#include "intake/PeerPolicy.h"

namespace qv {

Connection::~Connection() { Close(); }

long Connection::Read(char* buffer, size_t size) {
    for (;;) {
        ssize_t n = recv(fd_, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            timedOut_ = true;
            errno = ETIMEDOUT;
        }
        return n < 0 ? -1 : static_cast<long>(n);
    }
}

void Connection::SetIdleTimeout(int seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 || seconds <= 0) return;
    timeval tv{seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool Connection::WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void Connection::SetAbortOnClose(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return;
    linger l{on ? 1 : 0, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void Connection::Shutdown() {
    stopped_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void Connection::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

JobListener::~JobListener() { Stop(); }

std::string JobListener::Start(int port) {
    if (active_) Stop();
    if (port < 1 || port > 65535) return "Invalid port " + std::to_string(port);
    // One dual-stack socket serves IPv4 and IPv6; fall back to IPv4 alone
    // where IPv6 is switched off.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, zero = 0;
    if (fd >= 0) {
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            int err = errno;
            close(fd);
            fd = -1;
            if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return std::string("Could not bind socket. ") + std::strerror(err);
        }
    }
    if (fd < 0) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::strerror(errno);
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::string err = std::string("Could not bind socket. ") + std::strerror(errno);
            close(fd);
            return err;
        }
    }
    if (listen(fd, 128) != 0) {
        std::string err = std::strerror(errno);
        close(fd);
        return err;
    }
    if (pipe2(wakePipe_, O_CLOEXEC) != 0) {
        std::string err = std::strerror(errno);
        close(fd);
        return err;
    }
    listenFd_ = fd;
    port_ = port;
    active_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return {};
}

void JobListener::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int r = poll(fds, 2, 1000);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (fds[1].revents & POLLIN)) break;
        ReapFinished();
        if (!(fds[0].revents & POLLIN)) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int cfd = accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (cfd < 0) {
            // Out of descriptors or a connection reset before accept: keep serving.
            if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        accepted_.fetch_add(1);
        const std::string sender = PeerAddressText(peer);
        if (!Admit(sender)) {
            // Turned away at once, so the backlog keeps moving for everyone else.
            linger reset{1, 0};
            setsockopt(cfd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(cfd);
            continue;
        }
        auto conn = std::make_shared<Connection>(cfd, peer);
        std::lock_guard<std::mutex> lock(jobsMutex_);
        conn->SetIdleTimeout(limits_.idleTimeoutSeconds);
        jobs_.emplace_back();
        Job& job = jobs_.back();
        job.connection = conn;
        job.sender = sender;
        auto it = std::prev(jobs_.end());
        job.thread = std::thread([this, conn, it] {
            try {
                handler_(*conn);
            } catch (...) {
                // The handler logs its own failures; a stray exception must not end the program.
            }
            conn->Close();
            std::lock_guard<std::mutex> l(jobsMutex_);
            it->done = true;
            jobsChanged_.notify_all();
        });
    }
}

bool JobListener::Admit(const std::string& sender) {
    std::string refusal;
    std::function<void(const std::string&)> log;
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        log = log_;
        size_t all = 0, fromSender = 0;
        // Only open connections count: a job whose sender is done holds no
        // socket while it is composed and delivered.
        for (const auto& j : jobs_) {
            if (j.done || !j.connection->IsOpen()) continue;
            ++all;
            if (j.sender == sender) ++fromSender;
        }
        if (all >= limits_.maxConnections)
            refusal = "Connection from " + sender + " refused: " + std::to_string(all) +
                      " connections are open, the most served at once.";
        else if (fromSender >= limits_.maxPerSender)
            refusal = "Connection from " + sender + " refused: it has " + std::to_string(fromSender) +
                      " connections open, the most served for one sender.";
        if (refusal.empty()) {
            refusing_ = false;
            return true;
        }
        if (refusing_) return false;  // said once per burst
        refusing_ = true;
    }
    if (log) log(refusal + " Further refusals are not logged until a connection is served again.");
    return false;
}

void JobListener::SetLimits(Limits limits) {
    // An open connection holds its socket and its spool file; leave room for
    // the program's own files and sockets and for jobs still delivering.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY) {
        const size_t room = nofile.rlim_cur > 128 ? (nofile.rlim_cur - 64) / 2 : 16;
        limits.maxConnections = std::min(limits.maxConnections, room);
    }
    limits.maxConnections = std::max<size_t>(limits.maxConnections, 1);
    limits.maxPerSender = std::max<size_t>(std::min(limits.maxPerSender, limits.maxConnections), 1);
    std::lock_guard<std::mutex> lock(jobsMutex_);
    limits_ = limits;
}

JobListener::Limits JobListener::CurrentLimits() const {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    return limits_;
}

void JobListener::SetLogger(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    log_ = std::move(log);
}

void JobListener::ReapFinished() {
    std::list<Job> finished;
    {
        std::lock_guard<std::mutex> lock(jobsMutex_);
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            auto next = std::next(it);
            if (it->done) finished.splice(finished.end(), jobs_, it);
            it = next;
        }
    }
    for (auto& j : finished)
        if (j.thread.joinable()) j.thread.join();
}

size_t JobListener::RunningJobs() const {
    std::lock_guard<std::mutex> lock(jobsMutex_);
    size_t n = 0;
    for (const auto& j : jobs_)
        if (!j.done) ++n;
    return n;
}

size_t JobListener::Stop(int waitMs) {
    if (acceptThread_.joinable()) {
        char b = 1;
        [[maybe_unused]] ssize_t ignored = write(wakePipe_[1], &b, 1);
        acceptThread_.join();
    }
    if (listenFd_ >= 0) close(listenFd_);
    listenFd_ = -1;
    for (int& fd : wakePipe_) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    active_ = false;
    // Jobs still reading are ended the way a closing peer would end them;
    // jobs already composing or delivering are left to finish.
    {
        std::unique_lock<std::mutex> lock(jobsMutex_);
        for (auto& j : jobs_)
            if (!j.done) j.connection->Shutdown();
        jobsChanged_.wait_for(lock, std::chrono::milliseconds(waitMs), [this] {
            for (const auto& j : jobs_)
                if (!j.done) return false;
            return true;
        });
    }
    ReapFinished();
    std::lock_guard<std::mutex> lock(jobsMutex_);
    // Threads still running keep their own reference to the connection; they
    // are detached so that stopping never hangs on a job waiting for an answer.
    size_t running = 0;
    for (auto& j : jobs_) {
        if (j.thread.joinable()) j.thread.detach();
        ++running;
    }
    return running;
}

}  // namespace qv
