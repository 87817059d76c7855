#include "intake/JobListener.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "intake/PeerPolicy.h"

namespace qv {

Connection::~Connection() { Close(); }

long Connection::Read(char* buffer, size_t size) {
    const Received r = socket_.Receive(buffer, size);
    switch (r.kind) {
        case Received::Kind::Data:
            return static_cast<long>(r.size);
        case Received::Kind::Closed:
            return 0;
        case Received::Kind::TimedOut:
            timedOut_ = true;
            break;
        case Received::Kind::Failed:
            // Where ending both directions fails the waiting read instead
            // of ending it, the stop still reads as the end of the stream.
            if (stopped_.load()) return 0;
            break;
    }
    error_ = r.error;
    return -1;
}

void Connection::SetIdleTimeout(int seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!socket_.IsOpen() || seconds <= 0) return;
    socket_.SetReceiveTimeout(std::min(seconds, std::numeric_limits<int>::max() / 1000) * 1000);
}

bool Connection::WriteAll(const std::string& bytes) { return socket_.SendAll(bytes).empty(); }

void Connection::SetAbortOnClose(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_.SetResetOnClose(on);
}

void Connection::Shutdown() {
    stopped_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    socket_.Shutdown();
}

void Connection::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_.Close();
}

JobListener::~JobListener() { Stop(); }

std::string JobListener::Start(int port) {
    if (active_) Stop();
    if (port < 1 || port > 65535) return "Invalid port " + std::to_string(port);
    std::string error = listener_.Bind(TcpListener::Interfaces::All, port);
    if (error.empty()) error = listener_.Listen(128);
    if (!error.empty()) {
        listener_.Close();
        return error;
    }
    port_ = port;
    active_ = true;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return {};
}

void JobListener::AcceptLoop() {
    for (;;) {
        const TcpListener::Event event = listener_.Wait(1000);
        if (event == TcpListener::Event::Woken || event == TcpListener::Event::Failed) break;
        ReapFinished();
        if (event != TcpListener::Event::Connection) continue;
        bool outOfHandles = false;
        TcpConnection accepted = listener_.Accept(&outOfHandles);
        if (!accepted.IsOpen()) {
            // Out of descriptors or a connection reset before accept: keep serving.
            if (outOfHandles) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        accepted_.fetch_add(1);
        const std::string sender = PeerAddressText(accepted.Peer());
        if (!Admit(sender)) {
            // Turned away at once, so the backlog keeps moving for everyone else.
            accepted.SetResetOnClose(true);
            accepted.Close();
            continue;
        }
        auto conn = std::make_shared<Connection>(std::move(accepted));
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
    if (const std::optional<size_t> handles = OpenHandleLimit()) {
        const size_t room = *handles > 128 ? (*handles - 64) / 2 : 16;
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
        listener_.Wake();
        acceptThread_.join();
    }
    listener_.Close();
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
