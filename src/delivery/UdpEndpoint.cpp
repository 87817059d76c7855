/*
 * Wraps one UDP socket behind a mutex so that opening, closing, sends and the broadcast toggle
 * never interleave. Receive takes the lock only to check that the socket is open, then waits
 * unlocked, so sends from other threads go on during a receive.
 */
#include "delivery/UdpEndpoint.h"

namespace qv {

std::string UdpEndpoint::Open(int port) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (socket_.IsOpen()) return {};
    UdpSocket socket;
    const std::string error = socket.Bind(port);
    if (!error.empty()) return error;
    // The socket is bound in a local first and moved in only on success, so a failed bind leaves
    // the endpoint as it was; Open on an already open endpoint succeeds without binding again.
    socket_ = std::move(socket);
    return {};
}

void UdpEndpoint::Close() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    socket_.Close();
}

bool UdpEndpoint::IsOpen() const {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return socket_.IsOpen();
}

int UdpEndpoint::LocalPort() const {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return socket_.LocalPort();
}

bool UdpEndpoint::SendTo(const std::string& bytes, const IpEndpoint& to) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return socket_.SendTo(bytes, to);
}

bool UdpEndpoint::Broadcast(const std::string& bytes, const IpEndpoint& to) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!socket_.SetBroadcast(true)) return false;
    const bool sent = socket_.SendTo(bytes, to);
    // Switched off again whether or not the send worked, all under the lock, so a SendTo from
    // another thread never goes out with broadcast permission on.
    socket_.SetBroadcast(false);
    return sent;
}

std::optional<ReceivedDatagram> UdpEndpoint::Receive(int timeoutMs, bool* truncated) {
    if (truncated) *truncated = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (!socket_.IsOpen()) return std::nullopt;
    }
    // Only the receiving thread closes the socket, so it stays ours while we
    // wait on it; sends go on beside the wait.
    return socket_.Receive(timeoutMs, kDatagramBufferSize, truncated);
}

}  // namespace qv
