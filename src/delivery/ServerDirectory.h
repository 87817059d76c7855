#pragma once
// What a copy knows of the server copies on its network: it probes for them
// (broadcast and the configured server), shows the domains they serve, and
// finds the server for a recipient's domain. Safe to use from the main
// thread and from job threads at once; no lock is held across network I/O
// or a question to the user.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "delivery/Delivery.h"
#include "delivery/DomainListModel.h"
#include "delivery/QVPtrLocator.h"

namespace qv {

class ActivityLog;
class SettingsModel;
class UserPrompts;

// The job port a configured server is asked on when the setting names none.
inline constexpr int kDefaultServerPort = 9105;
// "SVRINFO" query: a server on the LAN accepts at once; one that does not
// within this is taken to be absent.
inline constexpr int kQueryConnectTimeoutMs = 2000;
// The whole reply line must arrive within this, however slowly it trickles.
inline constexpr int kQueryReadTimeoutMs = 3000;
// A served list is a few addresses; a reply line longer than this is not a
// reply from a copy of ours.
inline constexpr size_t kMaxQueryReplyLine = 65536;
// The DomainList counter above which the network is probed again.
inline constexpr int kReprobeAfterRefreshes = 30;

// Jobs in client mode refresh what is known of the server copies; a burst of
// jobs needs that once, not once per job (each probe is a broadcast and a
// connection to the configured server).
inline constexpr int kJobProbeIntervalMs = 5000;

class ServerDirectory {
public:
    ServerDirectory(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts);
    ~ServerDirectory();
    ServerDirectory(const ServerDirectory&) = delete;
    ServerDirectory& operator=(const ServerDirectory&) = delete;

    // Creates the locator on the "Discovery Port" setting, answering with
    // printPort and the current mode.
    void StartLocator(int printPort);
    // Uses a locator made elsewhere (tests); null drops the current one.
    void SetLocator(std::shared_ptr<TQVPtrLocator> locator);
    std::shared_ptr<TQVPtrLocator> Locator() const;
    // Stops the locator and any probe still running; nothing is probed after.
    void Shutdown();

    // Server mode: refreshes the served list. Then broadcasts the request and
    // asks the configured server.
    void ProbePeers();
    // The same on a thread of the directory's own, unless one is running, so
    // that a server that never answers cannot hold up the caller.
    void ProbePeersInBackground();
    // The probe a job makes in client mode: at most one runs at a time (a job
    // that comes while one runs waits for its answers) and none starts within
    // kJobProbeIntervalMs of the last, however many jobs arrive. The number
    // of probes it started, for tests.
    void ProbePeersForJob();
    uint64_t JobProbesStarted() const { return jobProbesStarted_.load(); }
    // True while that background probe runs (a new one is not started meanwhile).
    bool ProbeInBackgroundRunning() const { return workerRunning_.load(); }
    // "SVRINFO" to host ":" port (9105 when no number follows the colon).
    void QueryServer(const std::string& server);

    // One refresh of DomainList: re-read from the server lines while nothing
    // useful is shown, and probe again every so often.
    void RefreshDomainList();
    // One DomainList item per served address of the server lines in text.
    void FillDomainList(const std::string& text);
    static std::vector<std::string> DomainItems(const std::string& serverLines);
    void ClearDomainList() { domainList_.Clear(); }
    DomainListModel& DomainList() { return domainList_; }

    // Host and print port of the first server line that serves the domain
    // (compared ignoring case with the domain of each served address); empty
    // host when there is none.
    ServerAddress FindServer(const std::string& domain);
    // FindServer with the "Addressing Problem" question when none is known.
    Resolution ResolveServer(const std::string& address);

    // The mode changed: the answers tell peers whether we are a server.
    void SetLocatorClientFlag(bool client);
    // The served list from the "Served Addresses" setting.
    void SetServedList();
    // nullopt while there is no locator.
    std::optional<std::string> ServedList() const;

    // Shown while a query blocks its thread (the hourglass of the window).
    void SetBusyHook(std::function<void(bool busy)> hook);

private:
    SettingsModel& settings_;
    ActivityLog& log_;
    UserPrompts& prompts_;
    DomainListModel domainList_;

    mutable std::mutex mutex_;  // the locator reference, the worker, the busy hook
    std::shared_ptr<TQVPtrLocator> locator_;
    std::function<void(bool)> busyHook_;
    std::thread worker_;
    std::atomic<bool> workerRunning_{false};
    std::mutex jobProbeMutex_;
    std::condition_variable jobProbeDone_;
    bool jobProbeRunning_ = false;
    std::chrono::steady_clock::time_point lastJobProbe_{};
    std::atomic<uint64_t> jobProbesStarted_{0};
    std::atomic<bool> stopping_{false};
};

}  // namespace qv
