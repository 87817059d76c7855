/*
 * Wraps POSIX sockets for the program: IpEndpoint parsing and formatting, TCP client connections,
 * a TCP listener, IPv4 UDP datagrams and the open-handle limit. Connect resolves the host and
 * tries each address with a non-blocking connect under one shared deadline, then switches the
 * socket back to blocking mode, so later receives and sends are bounded by SetReceiveTimeout and
 * SetSendTimeout. The listener is used as Bind, Listen, then Wait and Accept in a loop; Wake
 * writes to a pipe made by Listen so another thread can interrupt Wait. WaitFor polls in short
 * slices so that an optional stop flag is noticed while waiting.
 */
#include "platform/Network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices this long so that a stop request need not wait
// out a slow peer.
constexpr int kStopSliceMs = 100;

// Turns an errno value into its system message text.
std::string ErrorText(int err) { return std::strerror(err); }

// Resetting to kNoSocket makes a second call, or a later destructor, close nothing.
void CloseSocket(NativeSocket& fd) {
    if (fd >= 0) ::close(fd);
    fd = kNoSocket;
}

// Clamped at 0: a deadline already past gives 0, never a negative wait.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Converts port numbers from network order; a family other than IPv4 or IPv6 gives a
// default-constructed endpoint.
IpEndpoint FromSockaddr(const sockaddr* s) {
    if (s->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(s);
        std::array<unsigned char, 4> b{};
        std::memcpy(b.data(), &a->sin_addr, b.size());
        return IpEndpoint::IPv4(b, ntohs(a->sin_port));
    }
    if (s->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(s);
        std::array<unsigned char, 16> b{};
        std::memcpy(b.data(), &a->sin6_addr, b.size());
        return IpEndpoint::IPv6(b, ntohs(a->sin6_port));
    }
    return {};
}

// Copies the first four address bytes, so it expects an IPv4 endpoint; SendTo checks the family
// before calling it.
sockaddr_in ToSockaddrIn(const IpEndpoint& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, address.Bytes().data(), 4);
    a.sin_port = htons(static_cast<uint16_t>(address.Port()));
    return a;
}

// Waits for events on fd until the deadline (or stop); 1 ready, 0 time up or stopped, -1 failed.
int WaitFor(int fd, short events, Clock::time_point deadline, const std::atomic<bool>* stop) {
    // With a stop flag and 350 ms left, this polls for 100, 100, 100 and then 50 ms, checking the
    // flag between slices; without a flag it polls once for the full remaining time.
    for (;;) {
        if (stop && stop->load()) return 0;
        const int left = MsLeft(deadline);
        if (left == 0) return 0;
        pollfd p{fd, events, 0};
        const int slice = stop && left > kStopSliceMs ? kStopSliceMs : left;
        const int ready = ::poll(&p, 1, slice);
        if (ready < 0 && errno == EINTR) continue;
        // Any readiness, error and hang-up events included, counts as 1; Connect then reads
        // SO_ERROR to learn the outcome.
        if (ready != 0) return ready > 0 ? 1 : -1;
    }
}

// Lets a unique_ptr free the getaddrinfo result on every return path.
struct AddrInfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

}  // namespace

// ---- IpEndpoint ----

std::optional<IpEndpoint> IpEndpoint::Parse(const std::string& text, int port) {
    // The port is stored as given, with no range check.
    IpEndpoint a;
    a.port_ = port;
    // Tries the dotted IPv4 form first, then IPv6 text; anything else, host names included, gives
    // nullopt.
    if (inet_pton(AF_INET, text.c_str(), a.bytes_.data()) == 1) {
        a.family_ = Family::IPv4;
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), a.bytes_.data()) == 1) {
        a.family_ = Family::IPv6;
        return a;
    }
    return std::nullopt;
}

std::string IpEndpoint::Text() const {
    // Formats the Unmapped() value; an endpoint of neither family prints as 0.0.0.0.
    const IpEndpoint plain = Unmapped();
    char buf[INET6_ADDRSTRLEN] = {};
    if (plain.family_ == Family::IPv4) inet_ntop(AF_INET, plain.bytes_.data(), buf, sizeof buf);
    else if (plain.family_ == Family::IPv6) inet_ntop(AF_INET6, plain.bytes_.data(), buf, sizeof buf);
    else return "0.0.0.0";
    return buf;
}

// ---- TcpConnection ----

TcpConnection::TcpConnection(NativeSocket handle, IpEndpoint peer) : handle_(handle), peer_(peer) {}

// The connection owns its socket and closes it when destroyed.
TcpConnection::~TcpConnection() { CloseSocket(handle_); }

// The source is left with kNoSocket so its destructor closes nothing.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoSocket)), peer_(other.peer_) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        // The current socket is closed before the other one is taken over.
        CloseSocket(handle_);
        handle_ = std::exchange(other.handle_, kNoSocket);
        peer_ = other.peer_;
    }
    return *this;
}

TcpConnection TcpConnection::Connect(const std::string& host, int port, int timeoutMs, std::string& error,
                                     const std::atomic<bool>* stop) {
    // On failure the returned connection holds no socket and error holds the reason.
    error.clear();
    if (port < 1 || port > 65535) {
        error = "Invalid port " + std::to_string(port);
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV fits because the service is the port number written as digits.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = rc == EAI_SYSTEM ? ErrorText(errno) : gai_strerror(rc);
        return {};
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);

    // One deadline covers every address tried, so the total wait stays near timeoutMs.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Stays as the message only if the address list is empty; otherwise each failure overwrites
    // it, so the last failure is reported.
    error = "No address for " + host;
    for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        // Non-blocking so that connect returns at once and the wait can be bounded; a socket that
        // fails to connect is closed when c goes out of scope at the next pass of the loop.
        TcpConnection c(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol),
                        FromSockaddr(ai->ai_addr));
        if (!c.IsOpen()) {
            error = ErrorText(errno);
            continue;
        }
        int err = 0;
        if (::connect(c.handle_, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            // EINPROGRESS means the connection is under way; writability signals that it has
            // finished, and SO_ERROR tells whether it succeeded.
            if (err == EINPROGRESS) {
                const int ready = WaitFor(c.handle_, POLLOUT, deadline, stop);
                // A stop request also lands here and is reported as a time-out.
                if (ready == 0) err = ETIMEDOUT;
                else if (ready < 0) err = errno;
                else {
                    socklen_t len = sizeof err;
                    if (::getsockopt(c.handle_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                }
            }
        }
        if (err != 0) {
            error = ErrorText(err);
            if (err == ETIMEDOUT) break;  // the time-out covers the whole attempt
            continue;
        }
        // Connected: blocking from here, bounded by the time-outs the caller sets.
        const int flags = ::fcntl(c.handle_, F_GETFL);
        // If F_GETFL fails, the socket is still returned, left non-blocking.
        if (flags >= 0) ::fcntl(c.handle_, F_SETFL, flags & ~O_NONBLOCK);
        error.clear();
        return c;
    }
    return {};
}

// Blocks until data arrives, unless SO_RCVTIMEO is set: its expiry shows as EAGAIN and is reported
// as TimedOut. A return of 0 means the peer closed its end.
Received TcpConnection::Receive(char* buffer, size_t size) {
    Received r;
    for (;;) {
        const ssize_t n = ::recv(handle_, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) {
            r.kind = Received::Kind::Data;
            r.size = static_cast<size_t>(n);
        } else if (n == 0) {
            r.kind = Received::Kind::Closed;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            r.kind = Received::Kind::TimedOut;
            r.error = ErrorText(ETIMEDOUT);
        } else {
            r.kind = Received::Kind::Failed;
            r.error = ErrorText(errno);
        }
        return r;
    }
}

// Waits with poll and then reads with MSG_DONTWAIT, so even a blocking socket never stalls past
// the deadline; readiness with nothing to read loops back under the same deadline.
Received TcpConnection::ReceiveWithin(char* buffer, size_t size, int timeoutMs) {
    Received r;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int ready = WaitFor(handle_, POLLIN, deadline, nullptr);
        if (ready <= 0) {
            r.kind = ready == 0 ? Received::Kind::TimedOut : Received::Kind::Failed;
            r.error = ErrorText(ready == 0 ? ETIMEDOUT : errno);
            return r;
        }
        const ssize_t n = ::recv(handle_, buffer, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n > 0) {
            r.kind = Received::Kind::Data;
            r.size = static_cast<size_t>(n);
        } else if (n == 0) {
            r.kind = Received::Kind::Closed;
        } else {
            r.error = ErrorText(errno);
        }
        return r;
    }
}

// Returns an empty string once every byte of both parts is sent, or the error text.
std::string TcpConnection::SendAll(std::string_view first, std::string_view second) {
    // Both parts go out in one system call where the socket takes them.
    iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                      {const_cast<char*>(second.data()), second.size()}};
    iovec* part = parts;
    int count = second.empty() ? 1 : 2;
    // Empty leading parts are skipped; when both parts are empty the call returns at once.
    while (count > 0 && part->iov_len == 0) {
        ++part;
        --count;
    }
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = part;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL: a peer that went away must not end this program.
        const ssize_t n = ::sendmsg(handle_, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN here comes from an expired SO_SNDTIMEO on the blocking socket.
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? "Send timed out" : ErrorText(errno);
        auto sent = static_cast<size_t>(n);
        // For example, with parts of 10 and 5 bytes and 12 sent, the first part is used up, the
        // second starts 2 bytes in and has 3 bytes left, and the loop sends again.
        while (count > 0 && sent >= part->iov_len) {
            sent -= part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = static_cast<char*>(part->iov_base) + sent;
            part->iov_len -= sent;
        }
    }
    return {};
}

void TcpConnection::SetReceiveTimeout(int ms) {
    if (handle_ < 0 || ms < 0) return;
    // For example 2500 ms becomes 2 s and 500000 µs; negative values are ignored.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void TcpConnection::SetSendTimeout(int ms) {
    if (handle_ < 0 || ms < 0) return;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(handle_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void TcpConnection::SetResetOnClose(bool on) {
    if (handle_ < 0) return;
    // Linger on with zero seconds makes close reset the connection and drop unsent data; off
    // restores a normal close.
    linger l{on ? 1 : 0, 0};
    ::setsockopt(handle_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void TcpConnection::Shutdown() {
    // Ends both directions but keeps the handle, so Close or the destructor must still release it.
    if (handle_ >= 0) ::shutdown(handle_, SHUT_RDWR);
}

std::string TcpConnection::Close() {
    if (handle_ < 0) return {};
    // The handle is cleared before the result is known, so it is never closed twice even when
    // close reports an error.
    const int rc = ::close(std::exchange(handle_, kNoSocket));
    return rc == 0 ? std::string() : ErrorText(errno);
}

// ---- TcpListener ----

TcpListener::~TcpListener() { Close(); }

std::string TcpListener::Bind(Interfaces where, int port) {
    // Rebinding first closes any earlier socket and the wake pipe.
    Close();
    // Port 0 is allowed; the system then picks a free port, which Port() reports.
    if (port < 0 || port > 65535) return "Invalid port " + std::to_string(port);
    const int one = 1, zero = 0;
    if (where == Interfaces::All) {
        // One dual-stack socket serves IPv4 and IPv6; fall back to IPv4
        // alone where IPv6 is switched off.
        int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                handle_ = fd;
                return {};
            }
            const int err = errno;
            ::close(fd);
            // Only missing IPv6 support falls through to IPv4; every other error, such as a port
            // in use, is returned.
            if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) return "Could not bind socket. " + ErrorText(err);
        }
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrorText(errno);
    if (where == Interfaces::All) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(where == Interfaces::All ? INADDR_ANY : INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const std::string err = "Could not bind socket. " + ErrorText(errno);
        ::close(fd);
        return err;
    }
    handle_ = fd;
    return {};
}

std::string TcpListener::Listen(int backlog) {
    // Needs a successful Bind first.
    if (handle_ < 0) return ErrorText(EBADF);
    if (::listen(handle_, backlog) != 0) return ErrorText(errno);
    // The wake pipe is made once and kept across further Listen calls until Close.
    if (wakeRead_ < 0) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return ErrorText(errno);
        wakeRead_ = pipeFds[0];
        wakeWrite_ = pipeFds[1];
    }
    return {};
}

int TcpListener::Port() const {
    // Returns 0 when unbound or when the address cannot be read.
    if (handle_ < 0) return 0;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&a)).Port();
}

// A negative timeoutMs waits without limit; before Listen there is no pipe and only the listener
// is watched.
TcpListener::Event TcpListener::Wait(int timeoutMs) {
    for (;;) {
        pollfd fds[2] = {{handle_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int r = ::poll(fds, wakeRead_ >= 0 ? 2 : 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Event::Failed;
        // Wake is checked first, so it wins over a pending connection; the byte is never read from
        // the pipe, so once woken every later Wait also returns Woken until Close.
        if (fds[1].revents & POLLIN) return Event::Woken;
        return (fds[0].revents & POLLIN) ? Event::Connection : Event::Nothing;
    }
}

void TcpListener::Wake() {
    // Before Listen there is no pipe, and the call does nothing.
    if (wakeWrite_ < 0) return;
    const char b = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wakeWrite_, &b, 1);
}

// Blocks until a connection arrives, so it is meant to follow a Wait that returned Connection.
TcpConnection TcpListener::Accept(bool* outOfHandles) {
    if (outOfHandles) *outOfHandles = false;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(handle_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        // Set when the process or system has run out of file handles, letting the caller tell that
        // apart from other failures.
        if (outOfHandles) *outOfHandles = errno == EMFILE || errno == ENFILE;
        return {};
    }
    return TcpConnection(fd, FromSockaddr(reinterpret_cast<const sockaddr*>(&peer)));
}

void TcpListener::Close() {
    CloseSocket(handle_);
    CloseSocket(wakeRead_);
    CloseSocket(wakeWrite_);
}

// The caller takes over the listening socket and must close it; the wake pipe stays with this
// object.
NativeSocket TcpListener::Release() { return std::exchange(handle_, kNoSocket); }

// ---- UdpSocket ----

UdpSocket::~UdpSocket() { Close(); }

// The source is left with kNoSocket so its destructor closes nothing.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(std::exchange(other.handle_, kNoSocket)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, kNoSocket);
    }
    return *this;
}

// Binds an IPv4 UDP socket on every interface; port 0 lets the system choose, as LocalPort shows.
std::string UdpSocket::Bind(int port) {
    Close();
    if (port < 0 || port > 65535) return "Invalid port " + std::to_string(port);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrorText(errno);
    const int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(port));
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
        const std::string err = ErrorText(errno);
        ::close(fd);
        return err;
    }
    handle_ = fd;
    return {};
}

int UdpSocket::LocalPort() const {
    if (handle_ < 0) return 0;
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&a)).Port();
}

// Only IPv4 targets are sent to; true only when the whole datagram went out in one call.
bool UdpSocket::SendTo(std::string_view bytes, const IpEndpoint& to) {
    if (handle_ < 0 || to.GetFamily() != IpEndpoint::Family::IPv4) return false;
    const sockaddr_in a = ToSockaddrIn(to);
    // MSG_DONTWAIT: a full socket buffer drops the datagram instead of
    // holding up the sender.
    const ssize_t n = ::sendto(handle_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return n == static_cast<ssize_t>(bytes.size());
}

bool UdpSocket::SetBroadcast(bool on) {
    if (handle_ < 0) return false;
    const int value = on ? 1 : 0;
    return ::setsockopt(handle_, SOL_SOCKET, SO_BROADCAST, &value, sizeof value) == 0;
}

// Returns nullopt on time-out, error, a non-IPv4 sender or a datagram longer than maxSize.
std::optional<Datagram> UdpSocket::Receive(int timeoutMs, size_t maxSize, bool* truncated) {
    if (truncated) *truncated = false;
    if (handle_ < 0) return std::nullopt;
    pollfd p{handle_, POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready <= 0 || !(p.revents & POLLIN)) return std::nullopt;

    // One byte more than we keep, so that MSG_TRUNC tells us the real size.
    std::vector<char> buffer(maxSize + 1);
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(handle_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    // With MSG_TRUNC, n is the datagram's real length even when that is longer than the buffer.
    if (n < 0 || from.ss_family != AF_INET) return std::nullopt;
    // For example, with maxSize 512 a 600-byte datagram gives n 600, sets truncated and is
    // dropped, while a 512-byte datagram is kept whole.
    if (static_cast<size_t>(n) > maxSize) {
        if (truncated) *truncated = true;
        return std::nullopt;
    }
    Datagram d;
    d.bytes.assign(buffer.data(), static_cast<size_t>(n));
    d.sender = FromSockaddr(reinterpret_cast<const sockaddr*>(&from));
    return d;
}

void UdpSocket::Close() { CloseSocket(handle_); }

// ---- limits ----

std::optional<size_t> OpenHandleLimit() {
    rlimit nofile{};
    // nullopt when the limit cannot be read or is unlimited; otherwise the soft limit.
    if (getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return static_cast<size_t>(nofile.rlim_cur);
}

}  // namespace qv
