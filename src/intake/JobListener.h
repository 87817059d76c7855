#pragma once
// The TCP listener of the job port: every local interface, a thread of its
// own for every connection being served, so a job waiting on a question never
// holds up another job. The threads are kept for the next connections rather
// than started and ended for each: under a burst of small jobs that cost
// showed.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Network.h"

namespace qv {

// One accepted connection; closed when the handler returns.
class Connection {
public:
    explicit Connection(TcpConnection socket) : socket_(std::move(socket)), peer_(socket_.Peer()) {}
    // Read() fails (cut short) after this long without a byte; 0 waits for ever.
    void SetIdleTimeout(int seconds);
    bool TimedOut() const { return timedOut_.load(); }
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Bytes read, 0 at the peer's close, -1 on a failed read (ErrorText() says why).
    long Read(char* buffer, size_t size);
    std::string ErrorText() const { return error_; }
    bool WriteAll(const std::string& bytes);
    // Ends reading (used when the listener stops). A read then sees what
    // looks like the peer's close; Stopped() tells the two apart.
    void Shutdown();
    bool Stopped() const { return stopped_.load(); }
    // While on, a close - ours or the kernel's when the program dies - resets
    // the connection instead of ending it normally, so the sender can tell a
    // job we never took from one we did.
    void SetAbortOnClose(bool on);
    void Close();
    bool IsOpen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return socket_.IsOpen();
    }
    const IpEndpoint& Peer() const { return peer_; }

private:
    mutable std::mutex mutex_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> timedOut_{false};
    TcpConnection socket_;
    const IpEndpoint peer_;
    std::string error_;  // of the last failed read
};

// Most connections served at once, and from one sender: each takes a thread
// and, with its spool file, a few descriptors, so both stay well below the
// descriptor limit (and are lowered to fit it). A sender that opens many
// connections and sends nothing must not crowd out the others.
inline constexpr size_t kMaxConnections = 512;
inline constexpr size_t kMaxConnectionsPerSender = 128;
// A print driver sends without pauses; a connection silent this long was
// abandoned. Long enough for a slow driver rendering a big document.
inline constexpr int kJobIdleTimeoutSeconds = 300;
// A worker thread with no connection to serve waits this long for the next
// one, then ends, so a burst's threads do not stay for good.
inline constexpr int kJobWorkerIdleSeconds = 30;
// Most workers kept waiting; one more that comes free ends at once.
inline constexpr size_t kJobWorkersKeptIdle = 16;

class JobListener {
public:
    using Handler = std::function<void(Connection&)>;
    struct Limits {
        size_t maxConnections = kMaxConnections;
        size_t maxPerSender = kMaxConnectionsPerSender;
        int idleTimeoutSeconds = kJobIdleTimeoutSeconds;
    };

    explicit JobListener(Handler handler);
    ~JobListener();
    JobListener(const JobListener&) = delete;
    JobListener& operator=(const JobListener&) = delete;

    // Listens on every interface; empty on success, otherwise the error text.
    std::string Start(int port);
    // Stops accepting, ends the reading of open connections and waits up to
    // waitMs for running jobs. Returns the number of jobs still running.
    size_t Stop(int waitMs = 3000);
    bool Active() const { return active_.load(); }
    int Port() const { return port_.load(); }
    size_t RunningJobs() const;
    // Connections accepted since the start.
    uint64_t AcceptedCount() const { return accepted_.load(); }
    // Applies to connections accepted from now on; the caps are lowered to
    // what the descriptor limit allows.
    void SetLimits(Limits limits);
    Limits CurrentLimits() const;
    // Where the listener reports connections it turned away.
    void SetLogger(std::function<void(const std::string&)> log);

private:
    // The jobs and the workers. Workers hold it too: one that was left
    // running by Stop() may finish after the listener is gone.
    struct Shared;
    // Whether another connection from sender may be served now; logs a refusal once per burst.
    bool Admit(const std::string& sender);

    void AcceptLoop();
    // Hands the connection to a waiting worker, or to a new one when none waits.
    void Dispatch(std::shared_ptr<Connection> connection, const std::string& sender);
    // Joins the workers that ended for want of work.
    void ReapWorkers();

    const std::shared_ptr<Shared> shared_;
    std::atomic<bool> active_{false};
    std::atomic<int> port_{0};
    std::atomic<uint64_t> accepted_{0};
    TcpListener listener_;
    std::thread acceptThread_;
    // These three are guarded by the shared mutex, as Admit() reads them with the jobs.
    Limits limits_;
    std::function<void(const std::string&)> log_;
    bool refusing_ = false;  // a refusal was logged and no connection was admitted since
};

}  // namespace qv
