/*
 * Holds the shared locator and uses it to learn which copies serve which domains. A probe
 * refreshes the locator's served list in server mode, broadcasts the request and sends SVRINFO to
 * the configured server. The server's DOMAINS: reply is stored as a configured peer line. A probe
 * runs directly, on one background worker, or throttled for jobs. FindServer and DomainItems read
 * the locator's server lines, taking the part after SOH and its comma-separated entries. mutex_
 * guards the locator pointer, worker and busy hook; once Shutdown sets stopping_, later probes
 * return at once, and no lock is held across a connection, a locator stop or a prompt.
 */
#include "delivery/ServerDirectory.h"

#include <chrono>
#include <utility>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "delivery/ResolveServer.h"
#include "delivery/ServedAddresses.h"
#include "platform/Network.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices this long so that shutting down need not wait
// out a slow server.
constexpr int kWaitSliceMs = 100;

// Clamped at zero so a passed deadline reads as "no time left" rather than a negative timeout.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A connected socket within timeoutMs for all the host's addresses together.
TcpConnection ConnectWithin(const std::string& host, int port, int timeoutMs, const std::atomic<bool>& stop) {
    // An empty host or a port outside 1..65535 gives a closed connection without trying.
    if (host.empty() || port < 1 || port > 65535) return {};
    std::string error;
    return TcpConnection::Connect(host, port, timeoutMs, error, &stop);
}

bool SendAllWithin(TcpConnection& connection, const std::string& bytes, Clock::time_point deadline,
                   const std::atomic<bool>& stop) {
    if (stop.load() || MsLeft(deadline) == 0) return false;
    // The send gets only what is left of the shared deadline, so sending and reading together stay
    // within kQueryReadTimeoutMs.
    connection.SetSendTimeout(MsLeft(deadline));
    return connection.SendAll(bytes).empty();
}

// One line ending in LF, without the LF and a CR before it; nullopt when the
// peer closes first, the time is up or the line grows beyond any reply.
std::optional<std::string> ReadLineWithin(TcpConnection& connection, Clock::time_point deadline,
                                          const std::atomic<bool>& stop) {
    std::string line;
    char buffer[1024];
    for (;;) {
        if (stop.load()) return std::nullopt;
        const int left = MsLeft(deadline);
        if (left == 0) return std::nullopt;
        // Each wait lasts at most kWaitSliceMs, so stop is seen within about 100 ms even while the
        // deadline is seconds away.
        const Received r = connection.ReceiveWithin(buffer, sizeof buffer, left < kWaitSliceMs ? left : kWaitSliceMs);
        if (r.kind == Received::Kind::TimedOut) continue;
        // Anything but data or a timed-out slice (the peer closing, an error) ends the read with
        // no line.
        if (r.kind != Received::Kind::Data) return std::nullopt;
        // Bytes after the first LF in the same chunk are dropped; only one reply line is wanted.
        for (size_t i = 0; i < r.size; ++i) {
            if (buffer[i] == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            line += buffer[i];
        }
        // Checked after each chunk, so a line can exceed the limit by at most one buffer before
        // being refused.
        if (line.size() > kMaxQueryReplyLine) return std::nullopt;
    }
}

// Whether a server line's value serves the domain: the domain of one of its
// addresses, or one of its entries without "@" (a whole domain).
bool ServesDomain(const std::string& line, const std::string& domain) {
    const std::string wanted = LowerCase(Trim(domain));
    if (wanted.empty()) return false;
    const std::string served = PieceOf(line, kSOH, 2);
    size_t start = 0;
    // The "<=" also examines the empty entry after a trailing comma; an empty entry never matches,
    // since wanted is never empty here.
    while (start <= served.size()) {
        size_t comma = served.find(',', start);
        if (comma == std::string::npos) comma = served.size();
        const std::string address = served.substr(start, comma - start);
        // An address serves its own domain; an entry without "@" is a domain
        // and serves every address in it.
        const std::string entryDomain = Contains(address, "@") ? TextAfter(address, "@") : address;
        if (LowerCase(Trim(entryDomain)) == wanted) return true;
        start = comma + 1;
    }
    return false;
}

}  // namespace

ServerDirectory::ServerDirectory(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts)
    : settings_(settings), log_(log), prompts_(prompts) {}

ServerDirectory::~ServerDirectory() { Shutdown(); }

void ServerDirectory::StartLocator(int printPort) {
    if (stopping_.load()) return;
    const Settings s = settings_.Snapshot();
    // Created suspended so the accepted ranges are set before the thread can hear anything; the
    // client flag is set unless the mode is server.
    auto locator = std::make_shared<TQVPtrLocator>(true, s.DiscoveryPort, printPort, s.SaveMode != kSaveModeServer,
                                                   [this](const std::string& text) { log_.AddLogLine(text); });
    locator->SetAcceptPeers(s.AcceptPeers);
    locator->Start();
    SetLocator(std::move(locator));
}

void ServerDirectory::SetLocator(std::shared_ptr<TQVPtrLocator> locator) {
    std::shared_ptr<TQVPtrLocator> old;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::exchange(locator_, std::move(locator));
    }
    // Stopped outside the lock: Stop waits for the locator's thread, and Locator() callers must
    // not block meanwhile.
    if (old) old->Stop();
}

std::shared_ptr<TQVPtrLocator> ServerDirectory::Locator() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return locator_;
}

void ServerDirectory::Shutdown() {
    // Set first so no probe or background worker starts while the locator and worker are being
    // taken down.
    stopping_.store(true);
    SetLocator(nullptr);
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        worker = std::move(worker_);
    }
    // Joined outside mutex_, because the worker's probe calls Locator(), which takes that mutex.
    if (worker.joinable()) worker.join();
}

void ServerDirectory::ProbePeers() {
    if (stopping_.load()) return;
    const Settings s = settings_.Snapshot();
    if (auto locator = Locator()) {
        // Refreshed before the broadcast so answers to our own peers carry the current list.
        if (s.SaveMode == kSaveModeServer) locator->SetServedList(ServedAddresses(s.ServedAddresses));
        locator->BroadcastRequest();
    }
    if (!s.QuorvelServer.empty()) QueryServer(s.QuorvelServer);
}

void ServerDirectory::ProbePeersForJob() {
    std::unique_lock<std::mutex> lock(jobProbeMutex_);
    if (jobProbeRunning_) {
        // A job arriving mid-probe waits for that probe's answers instead of starting another.
        jobProbeDone_.wait(lock, [this] { return !jobProbeRunning_; });
        return;
    }
    const auto now = Clock::now();
    // The zero time point marks "never probed", so the first job always probes; with probes at 0
    // s, a job at 3 s skips and one at 6 s probes again.
    if (lastJobProbe_ != Clock::time_point{} && now - lastJobProbe_ < std::chrono::milliseconds(kJobProbeIntervalMs))
        return;
    jobProbeRunning_ = true;
    lastJobProbe_ = now;
    ++jobProbesStarted_;
    // Unlocked during the probe so further jobs can enter and wait on jobProbeDone_.
    lock.unlock();
    ProbePeers();
    lock.lock();
    jobProbeRunning_ = false;
    jobProbeDone_.notify_all();
}

void ServerDirectory::ProbePeersInBackground() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.load() || workerRunning_.load()) return;
    // Assigning to a joinable std::thread terminates the program, so the previous, already
    // finished worker is joined first.
    if (worker_.joinable()) worker_.join();  // finished: it cleared workerRunning_
    workerRunning_.store(true);
    worker_ = std::thread([this] {
        ProbePeers();
        workerRunning_.store(false);
    });
}

void ServerDirectory::QueryServer(const std::string& server) {
    if (stopping_.load()) return;
    // "srv:9200" gives host "srv" and port 9200; "srv", or a non-numeric port, falls back to
    // kDefaultServerPort.
    const int port = ParseSignedDecimal(TextAfter(server, ":")).value_or(kDefaultServerPort);
    const std::string host = Contains(server, ":") ? TextBefore(server, ":") : server;

    std::function<void(bool)> busy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copied under the lock and called outside it, so the hook can be replaced while a query
        // blocks.
        busy = busyHook_;
    }
    if (busy) busy(true);
    // Calls busy(false) on every return path, including the early return when no valid reply came.
    struct BusyEnd {
        const std::function<void(bool)>& busy;
        ~BusyEnd() {
            if (busy) busy(false);
        }
    } busyEnd{busy};

    std::optional<std::string> line;
    if (TcpConnection connection = ConnectWithin(host, port, kQueryConnectTimeoutMs, stopping_); connection.IsOpen()) {
        // One deadline covers both the send and the whole reply line.
        const auto deadline = Clock::now() + std::chrono::milliseconds(kQueryReadTimeoutMs);
        if (SendAllWithin(connection, "SVRINFO\r\n", deadline, stopping_))
            line = ReadLineWithin(connection, deadline, stopping_);
    }
    // The prefix is compared ignoring case; anything else leaves the peer list and settings as
    // they were.
    if (!line || UpperCase(line->substr(0, 8)) != "DOMAINS:") return;  // not a server copy, or no answer: nothing changes

    const std::string used = host + ":" + std::to_string(port);
    if (auto locator = Locator()) {
        // A server the user named is kept even when forged answers filled the list.
        locator->SetPeer(used + ":0", TextAfter(*line, ":"), true);
    }
    // Stored with the port made explicit, so "srv" becomes "srv:9105".
    settings_.Update([&](Settings& s) { s.QuorvelServer = used; });
}

void ServerDirectory::RefreshDomainList() {
    const int tag = domainList_.IncrementTag();
    const std::vector<std::string> items = domainList_.Items();
    // Refreshes only while the list is empty or shows just the placeholder; a real list is left as
    // it is.
    if (items.size() > 1 || (items.size() == 1 && items[0] != kCantFindQuorvel)) return;
    const auto locator = Locator();
    std::vector<std::string> found = DomainItems(locator ? locator->ListServers() : std::string());
    if (!found.empty()) {
        domainList_.SetItems(std::move(found));
        return;
    }
    domainList_.SetItems({kCantFindQuorvel});
    // Once the counter passes kReprobeAfterRefreshes (e.g. 31), it is reset and a background probe
    // runs, so an empty list keeps asking the network without a probe on every refresh.
    if (tag > kReprobeAfterRefreshes) {
        domainList_.SetTag(0);
        ProbePeersInBackground();
    }
}

void ServerDirectory::FillDomainList(const std::string& text) { domainList_.SetItems(DomainItems(text)); }

std::vector<std::string> ServerDirectory::DomainItems(const std::string& serverLines) {
    std::vector<std::string> items;
    for (const std::string& line : SplitLines(serverLines)) {
        // rest is the served part after SOH; host is the text before the line's first colon.
        std::string rest = PieceOf(line, kSOH, 2);
        const std::string host = PieceOf(line, ':', 1);
        // An empty entry between two commas ends the line's items.
        for (std::string address = TextBefore(rest, ","); !address.empty(); address = TextBefore(rest, ",")) {
            const std::string domain = Contains(address, "@") ? TextAfter(address, "@") : address;
            items.push_back(Trim(domain) + " (" + host + ")");
            rest = TextAfter(rest, ",");
        }
    }
    return items;
}

ServerAddress ServerDirectory::FindServer(const std::string& domain) {
    ServerAddress result;
    const auto locator = Locator();
    if (!locator) return result;
    // Scanned from a copy taken under the list's lock.
    for (const std::string& line : locator->Peers()) {
        if (!ServesDomain(line, domain)) continue;
        const std::string key = ReplaceText(PieceOf(line, kSOH, 1), "=", ":");
        // A matching line that is not a server still yields an empty host with the default port,
        // which callers treat as not found, unless a later line is a server.
        if (PieceOf(key, ':', 3) != "0") {
            result = {std::string(), kDefaultServerPort};
            continue;
        }
        const auto printPort = ParseSignedDecimal(PieceOf(key, ':', 4));
        // A line whose print port does not parse is logged and skipped, so a later server for the
        // domain can still be used.
        if (!printPort) {
            log_.AddLogLine("Skipping the server " + PieceOf(key, ':', 1) + " for " + domain +
                            ": its print port \"" + PieceOf(key, ':', 4) + "\" is not a number");
            continue;
        }
        return {PieceOf(key, ':', 1), *printPort};
    }
    return result;
}

Resolution ServerDirectory::ResolveServer(const std::string& address) {
    return qv::ResolveServer(
        address, [this](const std::string& domain) { return FindServer(domain); }, log_, prompts_);
}

void ServerDirectory::SetLocatorClientFlag(bool client) {
    if (auto locator = Locator()) {
        locator->SetClientFlag(client);
        // The accepted ranges are reapplied from current settings along with the mode change.
        locator->SetAcceptPeers(settings_.Snapshot().AcceptPeers);
    }
}

void ServerDirectory::SetServedList() {
    if (auto locator = Locator()) locator->SetServedList(ServedAddresses(settings_.Snapshot().ServedAddresses));
}

std::optional<std::string> ServerDirectory::ServedList() const {
    if (auto locator = Locator()) return locator->ServedList();
    // nullopt tells "no locator" apart from a locator whose served list is empty.
    return std::nullopt;
}

void ServerDirectory::SetBusyHook(std::function<void(bool busy)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    busyHook_ = std::move(hook);
}

}  // namespace qv
