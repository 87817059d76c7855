// The job port's listener: worker threads are kept for the next connection,
// yet no connection waits for another's job, and stopping never hangs on a
// job stuck in its handler.
#include "intake/JobListener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "own_network.h"
#include "platform/doubles/LoopbackPorts.h"

namespace qv {
namespace {

// Generous bounds for things that happen at once on loopback; never a measure.
constexpr int kPatienceMs = 10000;
constexpr auto kPatience = std::chrono::seconds(30);

// Each worker thread takes a number of its own the first time it serves. A
// thread's id can come back for a new thread that reuses an old one's stack;
// a thread_local is fresh in every new thread. Its end is counted too.
std::atomic<int> g_workersSeen{0};
std::atomic<int> g_workersEnded{0};
struct WorkerMark {
    int number = ++g_workersSeen;
    ~WorkerMark() { ++g_workersEnded; }
};
int ThisWorker() {
    thread_local WorkerMark mark;
    return mark.number;
}

bool Eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TcpConnection Dial(int port) {
    std::string error;
    TcpConnection c = TcpConnection::Connect("127.0.0.1", port, kPatienceMs, error);
    EXPECT_TRUE(c.IsOpen()) << error;
    return c;
}

// What the peer sent until it closed; nullopt when it never did.
std::optional<std::string> ReadToEnd(TcpConnection& c) {
    c.SetReceiveTimeout(kPatienceMs);
    std::string bytes;
    char buffer[64];
    for (;;) {
        const Received r = c.Receive(buffer, sizeof buffer);
        if (r.kind == Received::Kind::Closed) return bytes;
        if (r.kind != Received::Kind::Data) return std::nullopt;
        bytes.append(buffer, r.size);
    }
}

// Holds handlers until opened, and counts those that came in.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    bool open = false;

    // Comes in, then waits until at least `until` came in or the gate opens.
    bool Pass(int until = 1 << 30) {
        std::unique_lock<std::mutex> lock(mutex);
        ++inside;
        changed.notify_all();
        return changed.wait_for(lock, kPatience, [&] { return open || inside >= until; });
    }
    bool WaitInside(int n) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kPatience, [&] { return inside >= n; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

class JobListenerTest : public ::testing::Test {
protected:
    struct Served {
        int worker;
        std::string text;
        bool stopped;
    };

    // Reads a line and answers "ok:" with it; "throw" makes the handler throw.
    void StartEchoing() {
        listener_ = std::make_unique<JobListener>([this](Connection& c) {
            const int worker = ThisWorker();
            std::string text;
            char buffer[64];
            while (text.find('\n') == std::string::npos) {
                const long n = c.Read(buffer, sizeof buffer);
                if (n <= 0) break;
                text.append(buffer, static_cast<size_t>(n));
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                served_.push_back({worker, text, c.Stopped()});
                changed_.notify_all();
            }
            if (text == "throw\n") throw std::runtime_error("a handler's fault");
            c.WriteAll("ok:" + text);
        });
        port_ = FreeLoopbackPort();
        ASSERT_EQ(listener_->Start(port_), "");
    }

    // One job, answered and closed; waits until its worker is free again
    // (until `running` jobs are left).
    std::optional<std::string> Exchange(const std::string& line, size_t running = 0) {
        TcpConnection c = Dial(port_);
        EXPECT_EQ(c.SendAll(line), "");
        std::optional<std::string> answer = ReadToEnd(c);
        EXPECT_TRUE(Eventually([&] { return listener_->RunningJobs() == running; }));
        return answer;
    }

    std::vector<Served> ServedSoFar() {
        std::lock_guard<std::mutex> lock(mutex_);
        return served_;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Served> served_;
    int port_ = 0;
    std::unique_ptr<JobListener> listener_;  // last, so it goes first
};

TEST_F(JobListenerTest, OneWorkerServesConnectionsInTurnEvenAfterAHandlerThrows) {
    StartEchoing();
    EXPECT_EQ(Exchange("one\n"), "ok:one\n");
    // The connection is closed although the handler never answered.
    EXPECT_EQ(Exchange("throw\n"), "");
    EXPECT_EQ(Exchange("three\n"), "ok:three\n");

    const std::vector<Served> served = ServedSoFar();
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[1].worker, served[0].worker);
    EXPECT_EQ(served[2].worker, served[0].worker);
    EXPECT_EQ(listener_->AcceptedCount(), 3u);
}

TEST_F(JobListenerTest, EveryConnectionIsServedAtOnceAndOnlySomeWorkersStayIdle) {
    constexpr int kClients = 20;
    static_assert(kClients > static_cast<int>(kJobWorkersKeptIdle));
    std::mutex mutex;
    std::vector<int> workers;
    Gate* gate = nullptr;  // the current wave's
    bool allInside = true;
    JobListener listener([&](Connection&) {
        const int worker = ThisWorker();
        Gate* g = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            workers.push_back(worker);
            g = gate;
        }
        // Returns only once every job of the wave is in a handler at the same time.
        const bool all = g->Pass(kClients);
        std::lock_guard<std::mutex> lock(mutex);
        allInside = allInside && all;
    });
    const int port = FreeLoopbackPort();
    ASSERT_EQ(listener.Start(port), "");

    auto wave = [&] {
        Gate g;
        {
            std::lock_guard<std::mutex> lock(mutex);
            workers.clear();
            gate = &g;
        }
        std::vector<TcpConnection> clients;
        for (int i = 0; i < kClients; ++i) clients.push_back(Dial(port));
        for (auto& c : clients) EXPECT_EQ(ReadToEnd(c), "");
        EXPECT_TRUE(Eventually([&] { return listener.RunningJobs() == 0; }));
        std::lock_guard<std::mutex> lock(mutex);
        return std::set<int>(workers.begin(), workers.end());
    };

    const std::set<int> first = wave();
    EXPECT_TRUE(allInside);
    EXPECT_EQ(first.size(), static_cast<size_t>(kClients));

    // Workers beyond those kept idle ended; the rest serve the next burst.
    const std::set<int> second = wave();
    EXPECT_TRUE(allInside);
    EXPECT_EQ(second.size(), static_cast<size_t>(kClients));
    size_t again = 0;
    for (int w : second) again += first.count(w);
    EXPECT_EQ(again, kJobWorkersKeptIdle);
    EXPECT_EQ(listener.AcceptedCount(), 2u * kClients);
}

TEST_F(JobListenerTest, StopLeavesAStuckJobRunningThatFinishesAfterTheListenerIsGone) {
    const int seenBefore = g_workersSeen;
    auto gate = std::make_shared<Gate>();
    // Held only by the handler, so it is gone once the last worker let go of the listener's state.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = token;
    auto listener = std::make_unique<JobListener>([gate, token](Connection& c) {
        ThisWorker();
        gate->Pass();  // stuck, as on a question nobody answers
        char buffer[16];
        c.Read(buffer, sizeof buffer);
        c.WriteAll("late");
    });
    token.reset();
    const int port = FreeLoopbackPort();
    ASSERT_EQ(listener->Start(port), "");
    TcpConnection client = Dial(port);
    ASSERT_TRUE(gate->WaitInside(1));

    EXPECT_EQ(listener->Stop(100), 1u);
    EXPECT_FALSE(listener->Active());
    EXPECT_EQ(listener->RunningJobs(), 1u);
    listener.reset();
    EXPECT_FALSE(watch.expired());

    gate->Open();
    EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(Eventually([&] { return g_workersEnded == g_workersSeen; }));
    EXPECT_EQ(g_workersSeen, seenBefore + 1);
}

TEST_F(JobListenerTest, StopEndsReadingJobsAndWaitingWorkersAndStartServesAgain) {
    StartEchoing();
    TcpConnection silent = Dial(port_);
    ASSERT_TRUE(Eventually([&] { return listener_->RunningJobs() == 1; }));
    // Served by a second worker, which then waits for work.
    EXPECT_EQ(Exchange("idle\n", 1), "ok:idle\n");

    EXPECT_EQ(listener_->Stop(kPatienceMs), 0u);
    EXPECT_FALSE(listener_->Active());
    // Every worker was ended and joined, the waiting one too.
    EXPECT_EQ(g_workersEnded, g_workersSeen);
    std::vector<Served> served = ServedSoFar();
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1].text, "");
    EXPECT_TRUE(served[1].stopped);

    port_ = FreeLoopbackPort();
    ASSERT_EQ(listener_->Start(port_), "");
    EXPECT_TRUE(listener_->Active());
    EXPECT_EQ(listener_->Port(), port_);
    EXPECT_EQ(Exchange("two\n"), "ok:two\n");
    EXPECT_EQ(Exchange("three\n"), "ok:three\n");
    served = ServedSoFar();
    ASSERT_EQ(served.size(), 4u);
    EXPECT_FALSE(served[2].stopped);
    EXPECT_EQ(served[3].worker, served[2].worker);
}

}  // namespace
}  // namespace qv
