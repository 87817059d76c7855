/*
 * Finds other running copies on the local network through UDP broadcast and keeps a bounded, aging
 * list of those that answered. Start launches a thread running Run, which opens the datagram
 * endpoint and passes each received datagram to HandleDatagram until Stop sets terminated_.
 * BroadcastRequest sends a request and records a probe round. A request from an accepted sender
 * gets an answer with this copy's print port, client flag and served list, and an answer becomes
 * or refreshes a peer entry through SetPeer. Peers that have been quiet too long and missed enough
 * later probe rounds are hidden and dropped, except the configured one.
 */
#include "delivery/QVPtrLocator.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "support/TextHelpers.h"

namespace qv {

// An optional sign must be followed by digits only. An empty text, a lone sign, or any other
// character gives nullopt.
std::optional<int> ParseSignedDecimal(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i == text.size()) return std::nullopt;
    long long value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Stopping once the magnitude exceeds 2147483648 keeps the long long from overflowing,
        // while still admitting that value for "-2147483648".
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    // "2147483648" passes the loop but fails here. "-2147483648" becomes the smallest int.
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<int>(value);
}

TQVPtrLocator::TQVPtrLocator(bool createSuspended, int datagramPort, int printPort, bool clientFlag, LogFn log)
    : datagramPort_(datagramPort),
      log_(std::move(log)),
      FPrintPort(printPort),
      FClientFlag(clientFlag ? 1 : 0),
      acceptRanges_(ParseRanges(kDefaultAcceptPeers)) {
    // A suspended locator has no thread until Start is called.
    if (!createSuspended) Start();
}

TQVPtrLocator::~TQVPtrLocator() { Stop(); }

void TQVPtrLocator::Start() {
    std::lock_guard<std::mutex> lock(runMutex_);
    // Start does nothing if a thread already exists or after Stop, so a stopped locator never runs
    // again.
    if (thread_.joinable() || terminated_.load()) return;
    thread_ = std::thread([this] { Run(); });
}

void TQVPtrLocator::Stop() {
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        // terminated_ is set under runMutex_, so Run's timed wait cannot test the predicate and
        // then miss this notification.
        terminated_.store(true);
    }
    stopRequested_.notify_all();
    std::thread running;
    {
        std::lock_guard<std::mutex> lock(runMutex_);
        running = std::move(thread_);
    }
    // The thread is joined outside the lock. The join is skipped when Stop runs on the worker
    // itself, since a thread cannot join itself.
    if (running.joinable() && running.get_id() != std::this_thread::get_id()) running.join();
    std::lock_guard<std::mutex> lock(endpointMutex_);
    FUDP.Close();
}

void TQVPtrLocator::Log(const std::string& text) const {
    if (log_) log_(text);
}

void TQVPtrLocator::OpenEndpoint() {
    std::lock_guard<std::mutex> lock(endpointMutex_);
    // The port is opened at most once, and never after Stop.
    if (terminated_.load() || FUDP.IsOpen()) return;
    const std::string error = FUDP.Open(datagramPort_);
    if (error.empty()) return;
    bool first;
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        // Only the first failure to open is logged, however often Run or BroadcastRequest retries.
        first = !openFailureNoted_;
        openFailureNoted_ = true;
    }
    if (first)
        Log("Discovery of other copies is unavailable: UDP port " + std::to_string(datagramPort_) +
            " could not be opened (" + error + ")");
}

void TQVPtrLocator::Run() {
    OpenEndpoint();
    while (!terminated_.load()) {
        // While the port is open, the receive timeout sets how quickly a stop is noticed.
        if (FUDP.IsOpen()) {
            // The wait is the stop poll: at most kLocatorPollMs.
            if (auto d = FUDP.Receive(kLocatorPollMs)) HandleDatagram(d->bytes, d->sender);
        } else {
            // BroadcastRequest may open the socket later; look again then.
            std::unique_lock<std::mutex> lock(runMutex_);
            stopRequested_.wait_for(lock, std::chrono::milliseconds(kLocatorPollMs),
                                    [this] { return terminated_.load(); });
        }
    }
    std::lock_guard<std::mutex> lock(endpointMutex_);
    FUDP.Close();
}

void TQVPtrLocator::BroadcastRequest() {
    if (terminated_.load()) return;
    OpenEndpoint();
    const IpEndpoint to = IpEndpoint::IPv4Broadcast(datagramPort_);
    // A copy on a host with no network cannot broadcast; that is no error,
    // but nobody could answer, so it is no probe either.
    if (FUDP.Broadcast(BuildMessage(1), to)) NoteProbe();
}

namespace {

// Enough rounds to tell a silent copy, with room for a few still unanswered.
constexpr size_t kProbeRoundsKept = kPeerMissedProbes + 2;

}  // namespace

void TQVPtrLocator::NoteProbe() {
    size_t agedOut = 0;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        const Clock::time_point now = Now();
        // Stale peers are pruned on each probe, under the same lock that guards the rounds.
        agedOut = DropAgedOut(now);
        // Broadcasts closer together than kPeerProbeRoundSeconds count as one round, so rapid
        // requests cannot age a peer out early.
        if (probeRounds_.empty() || now - probeRounds_.back() >= std::chrono::seconds(kPeerProbeRoundSeconds))
            probeRounds_.push_back(now);
        while (probeRounds_.size() > kProbeRoundsKept) probeRounds_.pop_front();
    }
    NoteAgedOut(agedOut);
}

// The caller holds peersMutex_. The count returned is logged by NoteAgedOut after the lock is
// released.
size_t TQVPtrLocator::DropAgedOut(Clock::time_point now) {
    const size_t before = FPeers.size();
    std::erase_if(FPeers, [&](const Peer& p) { return AgedOut(p, now); });
    return before - FPeers.size();
}

void TQVPtrLocator::NoteAgedOut(size_t count) const {
    if (count > 0)
        Log("Copies that stopped answering were dropped from the list of known copies: " + std::to_string(count));
}

void TQVPtrLocator::SetClock(ClockFn clock) {
    std::lock_guard<std::mutex> lock(peersMutex_);
    clock_ = std::move(clock);
}

// A clock set through SetClock replaces the steady clock, so ageing can be driven by hand.
TQVPtrLocator::Clock::time_point TQVPtrLocator::Now() const { return clock_ ? clock_() : Clock::now(); }

// Both conditions are needed: the peer is older than kPeerMaxAgeSeconds, and at least
// kPeerMissedProbes rounds went by after it was last heard from. A round counts only once it is
// kPeerProbeRoundSeconds old, giving the peer time to answer.
bool TQVPtrLocator::AgedOut(const Peer& peer, Clock::time_point now) const {
    if (now - peer.heard < std::chrono::seconds(kPeerMaxAgeSeconds)) return false;
    // The configured server never ages out.
    if (LowerCase(peer.name) == configuredPeer_) return false;
    int missed = 0;
    for (const Clock::time_point probe : probeRounds_)
        if (probe > peer.heard && now - probe >= std::chrono::seconds(kPeerProbeRoundSeconds)) ++missed;
    return missed >= kPeerMissedProbes;
}

void TQVPtrLocator::SetServedList(const std::string& text) {
    // Carriage returns and semicolons become commas, and spaces and line feeds are handed to
    // StripChars, before the list is stored for answers.
    std::string list = ReplaceText(text, "\r", ",");
    list = StripChars(list, " \n");
    list = ReplaceText(list, ";", ",");
    std::lock_guard<std::mutex> lock(stateMutex_);
    FServedList = std::move(list);
}

std::string TQVPtrLocator::ServedList() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return FServedList;
}

void TQVPtrLocator::SetAcceptPeers(const std::string& ranges) {
    // An empty setting falls back to the default ranges. Parsing happens outside the lock.
    auto parsed = ParseRanges(ranges.empty() ? kDefaultAcceptPeers : ranges);
    std::lock_guard<std::mutex> lock(stateMutex_);
    acceptRanges_ = std::move(parsed);
}

bool TQVPtrLocator::Accepted(const IpEndpoint& sender) {
    // Loopback senders are accepted whatever the ranges say.
    if (IsLoopback(sender)) return true;
    std::lock_guard<std::mutex> lock(stateMutex_);
    return InRanges(sender, acceptRanges_);
}

std::string TQVPtrLocator::ListServers() const {
    std::string result;
    std::lock_guard<std::mutex> lock(peersMutex_);
    const Clock::time_point now = Now();
    for (const Peer& p : FPeers) {
        // Only peers whose third ':' piece of the name, the client flag taken from their answer,
        // is "0" are listed. Aged peers are skipped here but not removed, since the method is
        // const.
        if (PieceOf(p.name, ':', 3) == "0" && !AgedOut(p, now)) result += p.name + "=" + p.value + "\r\n";
    }
    return result;
}

std::string TQVPtrLocator::BuildMessage(int kind) const {
    std::string message;
    if (kind == 1) {
        message = std::string("100") + kSOH + "VPPortRequest";
    } else if (kind == 2) {
        message = std::string("101") + kSOH + "VPPortResponse" + kSOH + std::to_string(FPrintPort) + ";" +
                  std::to_string(static_cast<int>(FClientFlag.load())) + kSOH + ServedList();
    }
    // Any kind other than 1 or 2 yields an empty string, not a framed empty message.
    if (message.empty()) return {};
    return kSTX + message + kETX;
}

TQVPtrLocator::ParsedMessage TQVPtrLocator::ParseMessage(const std::string& text) {
    ParsedMessage m;
    // After the first STX up to the next ETX, or to the end when none follows.
    const std::string body = TextBetween(text, std::string(1, kSTX), std::string(1, kETX));
    // A kind of 0 tells the caller to ignore the datagram.
    if (body.empty() || !Contains(body, std::string(1, kSOH))) return m;
    const auto code = ParseSignedDecimal(TextBefore(body, std::string(1, kSOH)));
    if (!code) return m;
    if (*code == 100) {
        m.kind = 1;
    } else if (*code == 101) {
        m.kind = 2;
        // The payload joins the port-and-flag field and the served-list field with SOH, ready for
        // HandleDatagram to split again.
        m.payload = PieceOf(body, kSOH, 3) + kSOH + PieceOf(body, kSOH, 4);
    }
    return m;
}

void TQVPtrLocator::HandleDatagram(const std::string& bytes, const IpEndpoint& sender) {
    // The default reply goes out through the locator's own socket. The other overload takes any
    // reply function.
    HandleDatagram(bytes, sender, [this](const std::string& answer, const IpEndpoint& to) {
        return FUDP.SendTo(answer, to);
    });
}

void TQVPtrLocator::HandleDatagram(const std::string& bytes, const IpEndpoint& sender, const ReplyFn& reply) {
    const ParsedMessage m = ParseMessage(bytes);
    if (m.kind == 0) return;
    // Parsing comes first, so unreadable datagrams never trigger the refusal note.
    if (!Accepted(sender)) {
        bool first;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            first = !refusalNoted_;
            refusalNoted_ = true;
        }
        // Once per run: a noisy network must not fill the activity log.
        if (first)
            Log("Ignoring discovery datagrams from " + sender.Text() + " and others not in Accept Peers");
        return;
    }
    if (m.kind == 1) {
        const std::string answer = BuildMessage(2);
        // No answer is sent once Stop has begun.
        if (!terminated_.load() && reply) reply(answer, sender);  // a failure to send is of no consequence
        return;
    }
    const std::string head = PieceOf(m.payload, kSOH, 1);
    // The peer's name joins sender address, sender port and client flag. An answer carrying
    // "9100;0" from port 5000 becomes the name host + ":5000:0", with the value "9100", then SOH,
    // then the served list.
    const std::string name =
        sender.Text() + ":" + std::to_string(sender.Port()) + ":" + PieceOf(head, ';', 2);
    const std::string value = PieceOf(head, ';', 1) + kSOH + PieceOf(m.payload, kSOH, 2);
    SetPeer(name, value);
}

bool TQVPtrLocator::SetPeer(const std::string& name, const std::string& value, bool configured) {
    size_t agedOut = 0;
    std::string pushedOut;
    bool noteFull = false;
    {
        std::lock_guard<std::mutex> lock(peersMutex_);
        const Clock::time_point now = Now();
        const std::string key = LowerCase(name);
        if (configured) configuredPeer_ = key;
        // Names are compared case-insensitively, so the same copy is never listed twice under
        // different case.
        auto it = std::find_if(FPeers.begin(), FPeers.end(), [&](const Peer& p) { return LowerCase(p.name) == key; });
        if (it != FPeers.end()) {
            // An empty value removes a known peer. For an unknown one it changes nothing.
            if (value.empty()) {
                FPeers.erase(it);
            } else {
                it->value = value;
                it->heard = now;
            }
            return true;
        }
        if (value.empty()) return true;
        // Aged-out peers are pruned first, and a live peer is evicted only if the list is still
        // full.
        if (FPeers.size() >= kMaxPeers) agedOut = DropAgedOut(now);
        if (FPeers.size() >= kMaxPeers) {
            // The copy heard from longest ago; the configured server stays.
            auto oldest = FPeers.end();
            for (auto p = FPeers.begin(); p != FPeers.end(); ++p) {
                if (LowerCase(p->name) == configuredPeer_) continue;
                if (oldest == FPeers.end() || p->heard < oldest->heard) oldest = p;
            }
            pushedOut = oldest->name;
            FPeers.erase(oldest);
            // The full-list note is logged only once per run.
            noteFull = !fullNoted_;
            fullNoted_ = true;
        }
        FPeers.push_back({name, value, now});
    }
    NoteAgedOut(agedOut);
    // Once per run: a flood of forged answers must not fill the activity log.
    if (noteFull)
        Log("The list of known copies is full (" + std::to_string(kMaxPeers) + "); the copy heard from longest ago (" +
            pushedOut + ") and further such copies make room for new ones");
    return true;
}

// Aged-out peers are left out of the result but stay stored until a probe or a full list prunes
// them.
std::vector<std::string> TQVPtrLocator::Peers() const {
    std::lock_guard<std::mutex> lock(peersMutex_);
    const Clock::time_point now = Now();
    std::vector<std::string> lines;
    lines.reserve(FPeers.size());
    for (const Peer& p : FPeers)
        if (!AgedOut(p, now)) lines.push_back(p.name + "=" + p.value);
    return lines;
}

}  // namespace qv
