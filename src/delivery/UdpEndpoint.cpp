#include "delivery/UdpEndpoint.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qv {

std::string UdpEndpoint::Open(int port) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (fd_) return {};
    if (port < 0 || port > 65535) return "Invalid port " + std::to_string(port);
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::strerror(errno);
    const int on = 1;
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::strerror(errno);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::strerror(errno);
    fd_ = std::move(fd);
    return {};
}

void UdpEndpoint::Close() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    fd_.Reset();
}

bool UdpEndpoint::IsOpen() const {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return static_cast<bool>(fd_);
}

int UdpEndpoint::LocalPort() const {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!fd_) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

bool UdpEndpoint::SendTo(const std::string& bytes, const sockaddr_in& to) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!fd_) return false;
    // MSG_DONTWAIT: a full socket buffer drops the datagram instead of
    // holding up the receiver.
    const ssize_t n = ::sendto(fd_.Get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(bytes.size());
}

bool UdpEndpoint::Broadcast(const std::string& bytes, const sockaddr_in& to) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (!fd_) return false;
    int on = 1, off = 0;
    if (::setsockopt(fd_.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return false;
    const ssize_t n = ::sendto(fd_.Get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::setsockopt(fd_.Get(), SOL_SOCKET, SO_BROADCAST, &off, sizeof off);
    return n == static_cast<ssize_t>(bytes.size());
}

std::optional<ReceivedDatagram> UdpEndpoint::Receive(int timeoutMs, bool* truncated) {
    if (truncated) *truncated = false;
    int fd;
    {
        // Only the receiving thread closes the socket, so the number stays ours
        // while we wait on it.
        std::lock_guard<std::mutex> lock(sendMutex_);
        fd = fd_.Get();
    }
    if (fd < 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready <= 0 || !(p.revents & POLLIN)) return std::nullopt;

    // One byte more than we keep, so that MSG_TRUNC tells us the real size.
    std::vector<char> buffer(kDatagramBufferSize + 1);
    ReceivedDatagram d;
    socklen_t len = sizeof d.sender;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&d.sender), &len);
    if (n < 0 || d.sender.sin_family != AF_INET) return std::nullopt;
    if (static_cast<size_t>(n) > kDatagramBufferSize) {
        if (truncated) *truncated = true;
        return std::nullopt;
    }
    d.bytes.assign(buffer.data(), static_cast<size_t>(n));
    return d;
}

}  // namespace qv
