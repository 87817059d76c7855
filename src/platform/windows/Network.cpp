/*
 * Wraps Winsock for the rest of the program: IpEndpoint parsing and printing, TCP client
 * connections, a TCP listener and a UDP socket, each owning native socket handles that Close or
 * the destructor frees. Entry points that may make the first socket call run EnsureWinsock.
 * Connect resolves the host, tries each address non-blocking against one shared deadline, then
 * makes the connection blocking, bounded by the socket time-outs the caller sets. TcpListener
 * pairs its listening socket with a loopback datagram socket made in Listen, so Wake from another
 * thread ends a Wait early; Bind comes before Listen.
 */
#include "platform/Network.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace qv {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices this long so that a stop request need not wait
// out a slow peer.
constexpr int kStopSliceMs = 100;

// Winsock must be started once per process before any other call; it stays
// up until the process ends, as sockets live until then too.
void EnsureWinsock() {
    // The function-local static runs WSAStartup on the first call only, and C++ makes that first
    // run thread-safe; later calls just read the stored flag.
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

// Turns an error number into the system's message text; with no message it falls back to "Socket
// error " and the number.
std::string ErrorText(int err) {
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(err), 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result = n && text ? std::string(text, n) : "Socket error " + std::to_string(err);
    // FORMAT_MESSAGE_ALLOCATE_BUFFER had the system allocate the text, so it is released with
    // LocalFree; the trailing CR, LF and spaces the message ends with are then trimmed.
    if (text) LocalFree(text);
    while (!result.empty() && (result.back() == '\r' || result.back() == '\n' || result.back() == ' '))
        result.pop_back();
    return result;
}

std::string LastErrorText() { return ErrorText(WSAGetLastError()); }

SOCKET Sock(NativeSocket s) { return static_cast<SOCKET>(s); }

// Resets the handle to kNoSocket, so closing twice, or closing a handle that was never opened,
// does nothing.
void CloseSocket(NativeSocket& s) {
    if (s != kNoSocket) closesocket(Sock(s));
    s = kNoSocket;
}

// Sockets are not handed down to programs we start (the batch files, the editor).
NativeSocket NewSocket(int family, int type, int protocol) {
    // A failed creation yields kNoSocket; callers read the reason with LastErrorText right after.
    EnsureWinsock();
    const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? kNoSocket : static_cast<NativeSocket>(s);
}

// FIONBIO takes the opposite sense to the parameter: 1 makes the socket non-blocking, 0 blocking.
bool SetBlocking(NativeSocket s, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(Sock(s), FIONBIO, &nonBlocking) == 0;
}

// Milliseconds until the deadline, never negative: a deadline already passed gives 0, which the
// callers treat as time up.
int MsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Copies the address bytes as they are, in network order, and converts only the port; any family
// other than IPv4 or IPv6 gives a default IpEndpoint.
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

// Only the first four address bytes are copied, so the endpoint must be IPv4; SendTo checks this
// and Wake builds an IPv4 one.
sockaddr_in ToSockaddrIn(const IpEndpoint& address) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, address.Bytes().data(), 4);
    a.sin_port = htons(static_cast<u_short>(address.Port()));
    return a;
}

// Asks the system which local port the socket got, which is how a bind to port 0 learns its real
// port; 0 when there is no socket or the query fails.
int BoundPort(NativeSocket s) {
    if (s == kNoSocket) return 0;
    sockaddr_storage a{};
    int len = sizeof a;
    if (getsockname(Sock(s), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&a)).Port();
}

// Waits for a connect to finish until the deadline (or stop). select rather
// than WSAPoll: older WSAPoll never reports a refused connect.
// 0 connected, else the error (WSAETIMEDOUT when time ran out or stop was asked).
int WaitForConnect(NativeSocket s, Clock::time_point deadline, const std::atomic<bool>* stop) {
    for (;;) {
        if (stop && stop->load()) return WSAETIMEDOUT;
        const int left = MsLeft(deadline);
        if (left == 0) return WSAETIMEDOUT;
        // With a stop flag the wait is cut into kStopSliceMs slices so the flag is checked between
        // them: 250 ms left gives a 100 ms slice. Without a flag, 2500 ms left becomes one timeval
        // of 2 s and 500000 µs.
        const int slice = stop && left > kStopSliceMs ? kStopSliceMs : left;
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(Sock(s), &writable);
        FD_SET(Sock(s), &failed);
        timeval tv{slice / 1000, (slice % 1000) * 1000};
        // Winsock ignores the first argument of select. A finished connect makes the socket
        // writable; a failed one puts it in the except set.
        const int ready = select(0, nullptr, &writable, &failed, &tv);
        if (ready == SOCKET_ERROR) return WSAGetLastError();
        // The slice ran out with nothing ready: loop to recheck the stop flag and the deadline.
        if (ready == 0) continue;
        int err = 0;
        int len = sizeof err;
        if (getsockopt(Sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
            return WSAGetLastError();
        // A socket in the failed set with no stored error is still a failure, reported as refused
        // so the caller never takes it for success.
        if (FD_ISSET(Sock(s), &failed) && err == 0) err = WSAECONNREFUSED;
        return err;
    }
}

// Waits up to timeoutMs for s to become readable: 1 ready, 0 time up, -1 failed.
int WaitReadable(NativeSocket s, int timeoutMs) {
    // POLLRDNORM also fires when the peer has closed, so the recv that follows returns 0 without
    // waiting.
    WSAPOLLFD p{Sock(s), POLLRDNORM, 0};
    const int ready = WSAPoll(&p, 1, timeoutMs);
    if (ready == SOCKET_ERROR) return -1;
    return ready > 0 ? 1 : 0;
}

// Winsock lengths are int: a buffer larger than INT_MAX is handled at most INT_MAX bytes per call.
int ChunkSize(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

// Deleter for unique_ptr, so the getaddrinfo list is freed on every return path of Connect.
struct AddrInfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

}  // namespace

// ---- IpEndpoint ----

std::optional<IpEndpoint> IpEndpoint::Parse(const std::string& text, int port) {
    // Tries IPv4 first, then IPv6, writing the bytes straight into bytes_; text that is neither,
    // such as a host name, gives nullopt.
    EnsureWinsock();
    IpEndpoint a;
    a.port_ = port;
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
    EnsureWinsock();
    // Unmapped() is applied before printing, so the text follows the address it returns; an
    // endpoint with no family prints as 0.0.0.0.
    const IpEndpoint plain = Unmapped();
    char buf[INET6_ADDRSTRLEN] = {};
    if (plain.family_ == Family::IPv4) inet_ntop(AF_INET, plain.bytes_.data(), buf, sizeof buf);
    else if (plain.family_ == Family::IPv6) inet_ntop(AF_INET6, plain.bytes_.data(), buf, sizeof buf);
    else return "0.0.0.0";
    return buf;
}

// ---- TcpConnection ----

TcpConnection::TcpConnection(NativeSocket handle, IpEndpoint peer) : handle_(handle), peer_(peer) {}

TcpConnection::~TcpConnection() { CloseSocket(handle_); }

// Moving takes the handle and leaves kNoSocket behind, so only one object closes each socket.
TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : handle_(std::exchange(other.handle_, kNoSocket)), peer_(other.peer_) {}

// The socket this object held is closed before taking the other's; the self-check keeps a
// self-move from closing the handle it would keep.
TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
    if (this != &other) {
        CloseSocket(handle_);
        handle_ = std::exchange(other.handle_, kNoSocket);
        peer_ = other.peer_;
    }
    return *this;
}

TcpConnection TcpConnection::Connect(const std::string& host, int port, int timeoutMs, std::string& error,
                                     const std::atomic<bool>* stop) {
    EnsureWinsock();
    error.clear();
    // Port 0 is refused here, unlike in Bind: a connection needs a real target port.
    if (port < 1 || port > 65535) {
        error = "Invalid port " + std::to_string(port);
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV because the port is passed as its decimal text, so no service-name lookup
    // happens; AF_UNSPEC lets the host yield both IPv4 and IPv6 addresses.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = ErrorText(rc);
        return {};
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);

    // One deadline for the whole list of addresses, not one per address; a timeoutMs of 0 makes
    // any connect that does not finish at once time out.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Stays the error only if the lookup gave an empty list; each failed address overwrites it, so
    // the last failure is what the caller sees.
    error = "No address for " + host;
    for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        // If this address fails, leaving the iteration destroys c and so closes its socket.
        TcpConnection c(NewSocket(ai->ai_family, ai->ai_socktype, ai->ai_protocol), FromSockaddr(ai->ai_addr));
        if (!c.IsOpen() || !SetBlocking(c.handle_, false)) {
            error = LastErrorText();
            continue;
        }
        int err = 0;
        // Non-blocking, connect normally returns WSAEWOULDBLOCK at once; the wait then runs
        // against the shared deadline and the stop flag.
        if (connect(Sock(c.handle_), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
            err = WSAGetLastError();
            if (err == WSAEWOULDBLOCK) err = WaitForConnect(c.handle_, deadline, stop);
        }
        if (err != 0) {
            error = ErrorText(err);
            if (err == WSAETIMEDOUT) break;  // the time-out covers the whole attempt
            continue;
        }
        // Connected: blocking from here, bounded by the time-outs the caller sets.
        SetBlocking(c.handle_, true);
        // An empty error goes with an open connection; every failure path returns a closed one
        // with error set.
        error.clear();
        return c;
    }
    return {};
}

// Blocks until data, the peer's close or the SO_RCVTIMEO time-out; Winsock reports that time-out
// as WSAETIMEDOUT, which becomes TimedOut instead of Failed.
Received TcpConnection::Receive(char* buffer, size_t size) {
    Received r;
    const int n = recv(Sock(handle_), buffer, ChunkSize(size), 0);
    if (n > 0) {
        r.kind = Received::Kind::Data;
        r.size = static_cast<size_t>(n);
    } else if (n == 0) {
        r.kind = Received::Kind::Closed;
    } else {
        const int err = WSAGetLastError();
        r.kind = err == WSAETIMEDOUT ? Received::Kind::TimedOut : Received::Kind::Failed;
        r.error = ErrorText(err);
    }
    return r;
}

// Waits with WSAPoll rather than the socket option, so the time-out applies to this call alone; a
// time-out reports the WSAETIMEDOUT text, a poll failure the socket's error.
Received TcpConnection::ReceiveWithin(char* buffer, size_t size, int timeoutMs) {
    const int ready = WaitReadable(handle_, timeoutMs);
    if (ready <= 0) {
        Received r;
        r.kind = ready == 0 ? Received::Kind::TimedOut : Received::Kind::Failed;
        r.error = ready == 0 ? ErrorText(WSAETIMEDOUT) : LastErrorText();
        return r;
    }
    // Readable: bytes or the peer's close are there, so this does not wait.
    return Receive(buffer, size);
}

// Returns an empty string when every byte was sent, else the error text.
std::string TcpConnection::SendAll(std::string_view first, std::string_view second) {
    // Both parts go out in one call where the socket takes them.
    WSABUF parts[2] = {{static_cast<ULONG>(first.size()), const_cast<char*>(first.data())},
                       {static_cast<ULONG>(second.size()), const_cast<char*>(second.data())}};
    WSABUF* part = parts;
    DWORD count = second.empty() ? 1 : 2;
    // Leading empty parts are skipped so WSASend starts at a part with bytes; with both parts
    // empty count reaches 0 and nothing is sent.
    while (count > 0 && part->len == 0) {
        ++part;
        --count;
    }
    while (count > 0) {
        DWORD sent = 0;
        if (WSASend(Sock(handle_), part, count, &sent, 0, nullptr, nullptr) != 0) {
            const int err = WSAGetLastError();
            // A blocking send that runs past SO_SNDTIMEO fails with WSAETIMEDOUT, reported with a
            // fixed text.
            return err == WSAETIMEDOUT ? "Send timed out" : ErrorText(err);
        }
        // Drops the parts WSASend finished and moves into the first unfinished one: with parts of
        // 10 and 5 bytes and 12 sent, the first goes, sent becomes 2, and the second is left as
        // its last 3 bytes.
        while (count > 0 && sent >= part->len) {
            sent -= part->len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->buf += sent;
            part->len -= sent;
        }
    }
    return {};
}

// Negative values are ignored; 0 is passed through, which for SO_RCVTIMEO means waiting without
// limit.
void TcpConnection::SetReceiveTimeout(int ms) {
    if (handle_ == kNoSocket || ms < 0) return;
    const DWORD value = static_cast<DWORD>(ms);
    setsockopt(Sock(handle_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}

// Same rules as SetReceiveTimeout, for the sends SendAll makes.
void TcpConnection::SetSendTimeout(int ms) {
    if (handle_ == kNoSocket || ms < 0) return;
    const DWORD value = static_cast<DWORD>(ms);
    setsockopt(Sock(handle_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&value), sizeof value);
}

// Linger on with zero seconds makes closesocket reset the connection and drop unsent data instead
// of closing gracefully; off restores the normal close.
void TcpConnection::SetResetOnClose(bool on) {
    if (handle_ == kNoSocket) return;
    linger l{static_cast<u_short>(on ? 1 : 0), 0};
    setsockopt(Sock(handle_), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

void TcpConnection::Shutdown() {
    if (handle_ == kNoSocket) return;
    shutdown(Sock(handle_), SD_BOTH);
    // Ending the directions does not end a receive already waiting; cancelling
    // its I/O does (it then fails, which the caller reads as the stop).
    CancelIoEx(reinterpret_cast<HANDLE>(Sock(handle_)), nullptr);
}

std::string TcpConnection::Close() {
    if (handle_ == kNoSocket) return {};
    // The handle is cleared before closesocket runs, so even a failed close leaves the object
    // closed and a second Close does nothing.
    const int rc = closesocket(Sock(std::exchange(handle_, kNoSocket)));
    return rc == 0 ? std::string() : LastErrorText();
}

// ---- TcpListener ----

TcpListener::~TcpListener() { Close(); }

// Closes any earlier sockets first, so Bind may be called again; port 0 lets the system pick one,
// which Port() then reports.
std::string TcpListener::Bind(Interfaces where, int port) {
    Close();
    EnsureWinsock();
    if (port < 0 || port > 65535) return "Invalid port " + std::to_string(port);
    // Exclusive: on Windows another program could otherwise bind the same
    // port beside us and take our connections.
    const BOOL exclusive = TRUE;
    if (where == Interfaces::All) {
        // One dual-stack socket serves IPv4 and IPv6; fall back to IPv4
        // alone where IPv6 is switched off.
        NativeSocket s = NewSocket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
        if (s != kNoSocket) {
            const DWORD v6only = 0;
            setsockopt(Sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                       sizeof exclusive);
            // With IPV6_V6ONLY off, IPv4 clients reach this socket as IPv4-mapped IPv6 peers.
            setsockopt(Sock(s), IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(static_cast<u_short>(port));
            if (bind(Sock(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
                handle_ = s;
                return {};
            }
            const int err = WSAGetLastError();
            CloseSocket(s);
            // Only these two errors mean IPv6 is unusable and fall back to IPv4; any other bind
            // error, such as a port in use, is returned. A failed IPv6 socket creation also falls
            // back.
            if (err != WSAEAFNOSUPPORT && err != WSAEADDRNOTAVAIL) return "Could not bind socket. " + ErrorText(err);
        }
    }
    NativeSocket s = NewSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == kNoSocket) return LastErrorText();
    setsockopt(Sock(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Reached for Loopback, or for All when the IPv6 socket could not be used.
    a.sin_addr.s_addr = htonl(where == Interfaces::All ? INADDR_ANY : INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(port));
    if (bind(Sock(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        const std::string err = "Could not bind socket. " + LastErrorText();
        CloseSocket(s);
        return err;
    }
    handle_ = s;
    return {};
}

std::string TcpListener::Listen(int backlog) {
    if (handle_ == kNoSocket) return ErrorText(WSAENOTSOCK);
    if (listen(Sock(handle_), backlog) != 0) return LastErrorText();
    // The wake socket is made once and kept across repeated Listen calls; Close frees it.
    if (wakeRead_ == kNoSocket) {
        // There are no pipes to poll beside sockets here: Wake() sends a
        // datagram to a loopback socket of our own instead.
        NativeSocket s = NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (s == kNoSocket) return LastErrorText();
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // sin_port stays 0, so the system picks a free loopback port; Wake finds it again through
        // BoundPort.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(Sock(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || !SetBlocking(s, false)) {
            const std::string err = LastErrorText();
            CloseSocket(s);
            return err;
        }
        wakeRead_ = s;
    }
    return {};
}

int TcpListener::Port() const { return BoundPort(handle_); }

// A wake is checked before a connection, so Woken wins when both are ready; without a wake socket
// only the listener is polled and fds[1] keeps its zero revents.
TcpListener::Event TcpListener::Wait(int timeoutMs) {
    WSAPOLLFD fds[2] = {{Sock(handle_), POLLRDNORM, 0}, {Sock(wakeRead_), POLLRDNORM, 0}};
    const int r = WSAPoll(fds, wakeRead_ != kNoSocket ? 2 : 1, timeoutMs);
    if (r == SOCKET_ERROR) return Event::Failed;
    if (fds[1].revents & POLLRDNORM) return Event::Woken;
    return (fds[0].revents & POLLRDNORM) ? Event::Connection : Event::Nothing;
}

void TcpListener::Wake() {
    if (wakeRead_ == kNoSocket) return;
    // The wake socket sends one byte to its own loopback port, which makes it readable in Wait.
    const sockaddr_in self = ToSockaddrIn(IpEndpoint::IPv4({127, 0, 0, 1}, BoundPort(wakeRead_)));
    const char b = 1;
    sendto(Sock(wakeRead_), &b, 1, 0, reinterpret_cast<const sockaddr*>(&self), sizeof self);
}

// outOfHandles is set only for WSAEMFILE and WSAENOBUFS, so the caller can tell running out of
// sockets or buffers from other accept failures; each failure returns a closed connection.
TcpConnection TcpListener::Accept(bool* outOfHandles) {
    if (outOfHandles) *outOfHandles = false;
    sockaddr_storage peer{};
    int len = sizeof peer;
    const SOCKET s = accept(Sock(handle_), reinterpret_cast<sockaddr*>(&peer), &len);
    if (s == INVALID_SOCKET) {
        const int err = WSAGetLastError();
        if (outOfHandles) *outOfHandles = err == WSAEMFILE || err == WSAENOBUFS;
        return {};
    }
    // Clears inheritance on the accepted socket, as NewSocket does for the sockets it makes, so
    // started programs do not receive it.
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return TcpConnection(static_cast<NativeSocket>(s), FromSockaddr(reinterpret_cast<const sockaddr*>(&peer)));
}

void TcpListener::Close() {
    CloseSocket(handle_);
    CloseSocket(wakeRead_);
    CloseSocket(wakeWrite_);
}

// Hands the listening handle to the caller, who then owns and closes it; the wake socket stays
// with this object until Close.
NativeSocket TcpListener::Release() { return std::exchange(handle_, kNoSocket); }

// ---- UdpSocket ----

UdpSocket::~UdpSocket() { Close(); }

// As with TcpConnection, a move leaves kNoSocket behind so each socket is closed once.
UdpSocket::UdpSocket(UdpSocket&& other) noexcept : handle_(std::exchange(other.handle_, kNoSocket)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, kNoSocket);
    }
    return *this;
}

// Binds every IPv4 interface; port 0 lets the system choose, read back with LocalPort.
// SO_REUSEADDR lets other sockets share the port.
std::string UdpSocket::Bind(int port) {
    Close();
    if (port < 0 || port > 65535) return "Invalid port " + std::to_string(port);
    NativeSocket s = NewSocket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == kNoSocket) return LastErrorText();
    const BOOL on = TRUE;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<u_short>(port));
    // Any of the three steps failing closes the socket and returns the text of that step's error.
    if (setsockopt(Sock(s), SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on) != 0 ||
        bind(Sock(s), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 || !SetBlocking(s, false)) {
        const std::string err = LastErrorText();
        CloseSocket(s);
        return err;
    }
    // Without this, an unreachable sender of an earlier datagram makes the
    // next receive fail instead of bringing the next datagram.
    BOOL reportResets = FALSE;
    DWORD ignored = 0;
    // SIO_UDP_CONNRESET set to FALSE turns those reports off; a failure of this call is ignored.
    WSAIoctl(Sock(s), SIO_UDP_CONNRESET, &reportResets, sizeof reportResets, nullptr, 0, &ignored, nullptr, nullptr);
    handle_ = s;
    return {};
}

int UdpSocket::LocalPort() const { return BoundPort(handle_); }

bool UdpSocket::SendTo(std::string_view bytes, const IpEndpoint& to) {
    // Only IPv4 targets, as the socket is IPv4; true only when the whole datagram was taken in one
    // call.
    if (handle_ == kNoSocket || to.GetFamily() != IpEndpoint::Family::IPv4) return false;
    const sockaddr_in a = ToSockaddrIn(to);
    // The socket does not wait: a full send buffer drops the datagram
    // instead of holding up the sender.
    const int n = sendto(Sock(handle_), bytes.data(), ChunkSize(bytes.size()), 0,
                         reinterpret_cast<const sockaddr*>(&a), sizeof a);
    return n != SOCKET_ERROR && static_cast<size_t>(n) == bytes.size();
}

bool UdpSocket::SetBroadcast(bool on) {
    if (handle_ == kNoSocket) return false;
    const BOOL value = on ? TRUE : FALSE;
    return setsockopt(Sock(handle_), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&value), sizeof value) ==
           0;
}

std::optional<Datagram> UdpSocket::Receive(int timeoutMs, size_t maxSize, bool* truncated) {
    if (truncated) *truncated = false;
    // A time-out and a poll failure both give nullopt, without telling them apart.
    if (handle_ == kNoSocket || WaitReadable(handle_, timeoutMs) <= 0) return std::nullopt;

    // One byte more than we keep: a datagram that fills it was longer.
    std::vector<char> buffer(maxSize + 1);
    sockaddr_storage from{};
    int len = sizeof from;
    // The socket is non-blocking and was reported readable, so this returns at once.
    const int n = recvfrom(Sock(handle_), buffer.data(), ChunkSize(buffer.size()), 0,
                           reinterpret_cast<sockaddr*>(&from), &len);
    if (n == SOCKET_ERROR) {
        // A datagram longer than the buffer is dropped whole by the system.
        if (WSAGetLastError() == WSAEMSGSIZE && truncated) *truncated = true;
        return std::nullopt;
    }
    // Datagrams from non-IPv4 senders are dropped.
    if (from.ss_family != AF_INET) return std::nullopt;
    // With maxSize 512, a 513-byte datagram fills the buffer and lands here, while a 600-byte one
    // fails above with WSAEMSGSIZE; both set truncated.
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
    // Sockets are kernel handles here, and a process may hold millions of
    // them: there is no descriptor table to run out of.
    return std::nullopt;
}

}  // namespace qv
