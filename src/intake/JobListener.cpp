#include "intake/JobListener.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <list>
#include <optional>
#include <system_error>
#include <vector>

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

struct JobListener::Shared {
    explicit Shared(Handler h) : handler(std::move(h)) {}

    struct Job {
        std::shared_ptr<Connection> connection;
        std::string sender;
    };
    struct Worker {
        std::thread thread;
        std::condition_variable wake;  // a job was handed over, or the listener stops
        std::optional<std::list<Job>::iterator> job;
        bool detached = false;  // left running by Stop(): ends after its job
        bool ended = false;     // the thread is past its last use of this record
    };

    // Set once; a worker calls it without the lock.
    const Handler handler;

    std::mutex mutex;
    std::condition_variable jobEnded;
    // Jobs being served, listed until their handler returns.
    std::list<Job> jobs;
    // The records stay put while their threads run, so a worker keeps a pointer to its own.
    std::list<Worker> workers;
    // Waiting workers, the one that came free last at the back: it takes the
    // next job, and those longest without work reach their end.
    std::vector<Worker*> idle;
    bool stopping = false;

    static void Run(std::shared_ptr<Shared> self, Worker* me);
};

void JobListener::Shared::Run(std::shared_ptr<Shared> self, Worker* me) {
    // Declared after self, so the lock is let go before the last reference may.
    std::unique_lock<std::mutex> lock(self->mutex);
    for (;;) {
        if (me->job) {
            const std::list<Job>::iterator job = *me->job;
            const std::shared_ptr<Connection> conn = job->connection;
            lock.unlock();
            try {
                self->handler(*conn);
            } catch (...) {
                // The handler logs its own failures; a stray exception must not end the program.
            }
            conn->Close();
            lock.lock();
            self->jobs.erase(job);
            me->job.reset();
            self->jobEnded.notify_all();
            if (me->detached || self->stopping || self->idle.size() >= kJobWorkersKeptIdle) break;
        }
        if (self->stopping) break;
        self->idle.push_back(me);
        me->wake.wait_for(lock, std::chrono::seconds(kJobWorkerIdleSeconds),
                          [&] { return me->job.has_value() || self->stopping; });
        if (!me->job) {
            // Nothing came, or the listener stops: only a worker handed no job is still listed.
            self->idle.erase(std::find(self->idle.begin(), self->idle.end(), me));
            break;
        }
    }
    // Nobody joins a detached worker, so it drops its own record.
    if (me->detached)
        self->workers.remove_if([me](const Worker& w) { return &w == me; });
    else
        me->ended = true;
}

JobListener::JobListener(Handler handler) : shared_(std::make_shared<Shared>(std::move(handler))) {
    SetLimits(Limits{});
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
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stopping = false;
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
        ReapWorkers();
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
        Dispatch(std::make_shared<Connection>(std::move(accepted)), sender);
    }
}

void JobListener::Dispatch(std::shared_ptr<Connection> conn, const std::string& sender) {
    Shared& s = *shared_;
    std::lock_guard<std::mutex> lock(s.mutex);
    conn->SetIdleTimeout(limits_.idleTimeoutSeconds);
    s.jobs.push_back(Shared::Job{conn, sender});
    const auto job = std::prev(s.jobs.end());
    if (!s.idle.empty()) {
        Shared::Worker* worker = s.idle.back();
        s.idle.pop_back();
        worker->job = job;
        worker->wake.notify_one();
        return;
    }
    s.workers.emplace_back();
    Shared::Worker& worker = s.workers.back();
    worker.job = job;
    try {
        // It waits for the lock held here before it looks at its job.
        worker.thread = std::thread(&Shared::Run, shared_, &worker);
    } catch (const std::system_error&) {
        // No thread to be had: the connection is turned away, reset like a
        // refused one so the sender knows the job was not taken, rather than
        // ending the program.
        conn->SetAbortOnClose(true);
        s.workers.pop_back();
        s.jobs.erase(job);
    }
}
bool JobListener::Admit(const std::string& sender) {
    std::string refusal;
    std::function<void(const std::string&)> log;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        log = log_;
        size_t all = 0, fromSender = 0;
        // Only open connections count: a job whose sender is done holds no
        // socket while it is composed and delivered.
        for (const auto& j : shared_->jobs) {
            if (!j.connection->IsOpen()) continue;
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
    std::lock_guard<std::mutex> lock(shared_->mutex);
    limits_ = limits;
}

JobListener::Limits JobListener::CurrentLimits() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return limits_;
}

void JobListener::SetLogger(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    log_ = std::move(log);
}

void JobListener::ReapWorkers() {
    std::list<Shared::Worker> ended;
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        auto& workers = shared_->workers;
        for (auto it = workers.begin(); it != workers.end();) {
            auto next = std::next(it);
            if (it->ended) ended.splice(ended.end(), workers, it);
            it = next;
        }
    }
    for (auto& w : ended)
        if (w.thread.joinable()) w.thread.join();
}

size_t JobListener::RunningJobs() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->jobs.size();
}

size_t JobListener::Stop(int waitMs) {
    if (acceptThread_.joinable()) {
        listener_.Wake();
        acceptThread_.join();
    }
    listener_.Close();
    active_ = false;
    Shared& s = *shared_;
    std::list<Shared::Worker> leaving;
    size_t running = 0;
    {
        // Jobs still reading are ended the way a closing peer would end them;
        // jobs already composing or delivering are left to finish.
        std::unique_lock<std::mutex> lock(s.mutex);
        for (auto& j : s.jobs) j.connection->Shutdown();
        s.jobEnded.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return s.jobs.empty(); });
        running = s.jobs.size();
        s.stopping = true;
        // A worker still in its handler is detached, so that stopping never
        // hangs on a job waiting for an answer; it holds the shared state and
        // its connection for as long as it runs. Every other worker ends now.
        for (auto it = s.workers.begin(); it != s.workers.end();) {
            auto next = std::next(it);
            if (it->job) {
                if (!it->detached) it->thread.detach();
                it->detached = true;
            } else {
                it->wake.notify_one();
                leaving.splice(leaving.end(), s.workers, it);
            }
            it = next;
        }
    }
    for (auto& w : leaving)
        if (w.thread.joinable()) w.thread.join();
    return running;
}

}  // namespace qv
