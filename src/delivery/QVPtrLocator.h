#pragma once
// The peer locator: a thread that keeps the discovery socket open, answers
// every copy that asks who is there, and collects the answers into the peer
// list the server directory reads.
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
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
// Every answer from a new address or port adds a line that lives for the
// whole run; a LAN of copies stays far below this, a flood of forged answers
// does not get to eat our memory.
inline constexpr size_t kMaxPeers = 1024;

inline constexpr char kSTX = '\x02';
inline constexpr char kETX = '\x03';
inline constexpr char kSOH = '\x01';

// Sign and digits only, within 32 bits.
std::optional<int> ParseSignedDecimal(std::string_view text);

class TQVPtrLocator {
public:
    using LogFn = std::function<void(const std::string&)>;
    // Sends one datagram back to where a request came from.
    using ReplyFn = std::function<bool(const std::string& bytes, const sockaddr_in& to)>;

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
    void HandleDatagram(const std::string& bytes, const sockaddr_in& sender, const ReplyFn& reply);
    // The same, answering from the locator's own socket.
    void HandleDatagram(const std::string& bytes, const sockaddr_in& sender);

    // Sets the value of the line of that name (names compared ignoring case);
    // a line keeps its place, a new one goes last, an empty value removes it.
    // False when the list is full and the name is new, unless evenWhenFull.
    bool SetPeer(const std::string& name, const std::string& value, bool evenWhenFull = false);
    // The whole peer list, one "name=value" a line.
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
    };

    void Run();
    // Opens the socket unless open or stopping; logs the first failure.
    void OpenEndpoint();
    bool Accepted(const sockaddr_in& sender);
    void Log(const std::string& text) const;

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
    bool fullNoted_ = false;

    std::mutex endpointMutex_;  // opening against stopping
    std::mutex runMutex_;
    std::condition_variable stopRequested_;
    std::atomic<bool> terminated_{false};
    std::thread thread_;
};

}  // namespace qv
