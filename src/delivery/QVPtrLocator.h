#pragma once
// The peer locator: a thread that keeps the discovery socket open, answers
// every copy that asks who is there, and collects the answers into the peer
// list the server directory reads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "delivery/UdpEndpoint.h"
#include "intake/PeerPolicy.h"

namespace qv {

inline constexpr int kDiscoveryPort = 21021;
// How often the thread looks at its stop request.
inline constexpr int kLocatorPollMs = 100;
// Every answer from a new address or port adds a line; a LAN of copies stays
// far below this, a flood of forged answers does not get to eat our memory.
// When the list is full, the line heard from longest ago makes room, so a
// copy that starts late is still listed.
inline constexpr size_t kMaxPeers = 1024;
// A copy answers only when asked (our broadcasts at start, on a mode change,
// on a click, for every job in client mode and every 31 s while no server is
// known), so a quiet copy is not a gone one. A line ages out only when its
// copy has not been heard for kPeerMaxAgeSeconds and has also let
// kPeerMissedProbes of our probes, each at least kPeerProbeRoundSeconds
// after the one before, go unanswered; a live copy answers every probe within
// milliseconds on a LAN.
inline constexpr int kPeerMaxAgeSeconds = 600;
inline constexpr int kPeerMissedProbes = 3;
// Probes closer together than this are one round; an answer arrives well
// within it, so a probe younger than this is not yet a missed one.
inline constexpr int kPeerProbeRoundSeconds = 5;

inline constexpr char kSTX = '\x02';
inline constexpr char kETX = '\x03';
inline constexpr char kSOH = '\x01';

// Sign and digits only, within 32 bits.
std::optional<int> ParseSignedDecimal(std::string_view text);

class TQVPtrLocator {
public:
    using LogFn = std::function<void(const std::string&)>;
    // Sends one datagram back to where a request came from.
    using ReplyFn = std::function<bool(const std::string& bytes, const IpEndpoint& to)>;

    using Clock = std::chrono::steady_clock;
    using ClockFn = std::function<Clock::time_point()>;

    struct ParsedMessage {
        int kind = 0;  // 0 none, 1 request, 2 answer
        std::string payload;
    };

    // The thread starts at once unless createSuspended; Start() starts it then.
    TQVPtrLocator(bool createSuspended, int datagramPort, int printPort, bool clientFlag, LogFn log = {});
    ~TQVPtrLocator();
    TQVPtrLocator(const TQVPtrLocator&) = delete;
    TQVPtrLocator& operator=(const TQVPtrLocator&) = delete;

    void Start();
    // Asks the thread to stop and waits for it (within about kLocatorPollMs);
    // the socket is closed and nothing is sent from then on.
    void Stop();
    bool Terminated() const { return terminated_.load(); }

    // The request, to every host on the local networks.
    void BroadcastRequest();
    // A probe went out: copies that do not answer it come closer to ageing out.
    void NoteProbe();
    // Tests make time pass with a clock of their own.
    void SetClock(ClockFn clock);
    // Addresses one per line in, the comma form (as sent in answers) stored.
    void SetServedList(const std::string& text);
    std::string ServedList() const;
    void SetClientFlag(bool client) { FClientFlag.store(client ? 1 : 0); }
    uint8_t ClientFlag() const { return FClientFlag.load(); }
    // Who may ask us and answer us (ranges as in the "Accept Peers" setting;
    // empty: loopback, private and link-local). Loopback is always accepted.
    void SetAcceptPeers(const std::string& ranges);

    // Every server line (name "=" value), each followed by CR LF, in list order.
    std::string ListServers() const;
    std::string BuildMessage(int kind) const;
    static ParsedMessage ParseMessage(const std::string& text);

    // One datagram from sender: a request is answered through reply, an
    // answer sets its peer line.
    void HandleDatagram(const std::string& bytes, const IpEndpoint& sender, const ReplyFn& reply);
    // The same, answering from the locator's own socket.
    void HandleDatagram(const std::string& bytes, const IpEndpoint& sender);

    // Sets the value of the line of that name (names compared ignoring case)
    // and notes the copy as heard now; a line keeps its place, a new one goes
    // last, an empty value removes it. A full list first drops lines that aged
    // out, then the line heard from longest ago. configured: the line of the
    // server the user named (QuorvelServer), which is never aged out or
    // pushed out; the latest such line is the one kept. Always true.
    bool SetPeer(const std::string& name, const std::string& value, bool configured = false);
    // The peer list without the lines that aged out, one "name=value" a line.
    std::vector<std::string> Peers() const;

    int DatagramPort() const { return datagramPort_; }
    int PrintPort() const { return FPrintPort; }
    bool EndpointOpen() const { return FUDP.IsOpen(); }
    // The socket's own port once open (the datagram port unless that was 0).
    int EndpointPort() const { return FUDP.LocalPort(); }

private:
    struct Peer {
        std::string name;
        std::string value;
        Clock::time_point heard;
    };

    void Run();
    // Opens the socket unless open or stopping; logs the first failure.
    void OpenEndpoint();
    bool Accepted(const IpEndpoint& sender);
    void Log(const std::string& text) const;
    Clock::time_point Now() const;
    // Under peersMutex_.
    bool AgedOut(const Peer& peer, Clock::time_point now) const;
    size_t DropAgedOut(Clock::time_point now);
    void NoteAgedOut(size_t count) const;

    const int datagramPort_;
    LogFn log_;

    UdpEndpoint FUDP;
    const int FPrintPort;
    std::atomic<uint8_t> FClientFlag;

    mutable std::mutex stateMutex_;  // FServedList, the accepted ranges, the once-only notes
    std::string FServedList;
    std::vector<NetRange> acceptRanges_;
    bool refusalNoted_ = false;
    bool openFailureNoted_ = false;

    // Guards every set, enumeration and scan of the peer list; never held
    // across network I/O.
    mutable std::mutex peersMutex_;
    std::vector<Peer> FPeers;
    std::string configuredPeer_;                // lower case
    std::deque<Clock::time_point> probeRounds_;  // the latest, newest last
    ClockFn clock_;
    bool fullNoted_ = false;

    std::mutex endpointMutex_;  // opening against stopping
    std::mutex runMutex_;
    std::condition_variable stopRequested_;
    std::atomic<bool> terminated_{false};
    std::thread thread_;
};

}  // namespace qv
