#pragma once
// The discovery socket: one IPv4 UDP socket on every interface, closed by its
// owner on every path. Broadcasting is off except while a request goes out,
// so an answer can never be turned into a broadcast by a forged sender.
#include <mutex>
#include <optional>
#include <string>

#include "platform/Network.h"

namespace qv {

// Datagrams longer than this are dropped whole, framing included.
inline constexpr size_t kDatagramBufferSize = 8192;

using ReceivedDatagram = Datagram;

class UdpEndpoint {
public:
    UdpEndpoint() = default;
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    // Binds every interface on port with SO_REUSEADDR (another copy on this
    // machine may hold the port too); empty on success, else the reason.
    std::string Open(int port);
    void Close();
    bool IsOpen() const;
    // The bound port (useful when opened on port 0).
    int LocalPort() const;

    // One datagram to a unicast address; false when it could not be sent.
    bool SendTo(const std::string& bytes, const IpEndpoint& to);
    // One datagram with the broadcast permission on for just this send.
    bool Broadcast(const std::string& bytes, const IpEndpoint& to);

    // Waits up to timeoutMs for one datagram. Longer ones than
    // kDatagramBufferSize are read and dropped (truncated is set).
    std::optional<ReceivedDatagram> Receive(int timeoutMs, bool* truncated = nullptr);

private:
    // Serialises sends with the toggling of the broadcast permission.
    mutable std::mutex sendMutex_;
    UdpSocket socket_;
};

}  // namespace qv
