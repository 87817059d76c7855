#pragma once
// Sockets as the program uses them: the job port's listener and its
// connections, the client side of forwarding and of the server query, and the
// discovery datagrams. Each operating system implements this in its folder;
// nothing else in the program touches a socket API.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

// The system's own handle of a socket: a descriptor on Linux, a SOCKET on Windows.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// An IPv4 or IPv6 address and a port.
class IpEndpoint {
public:
    enum class Family { None, IPv4, IPv6 };

    IpEndpoint() = default;
    // A numeric address (dotted IPv4 first, then IPv6); nullopt for anything else.
    // An IPv4-mapped IPv6 text stays IPv6 here; Unmapped() turns it into IPv4.
    static std::optional<IpEndpoint> Parse(const std::string& text, int port = 0);
    static IpEndpoint IPv4(const std::array<unsigned char, 4>& bytes, int port);
    static IpEndpoint IPv6(const std::array<unsigned char, 16>& bytes, int port);
    // 255.255.255.255: every host on the local network.
    static IpEndpoint IPv4Broadcast(int port);

    Family GetFamily() const { return family_; }
    // The address in network order: 4 bytes used for IPv4, 16 for IPv6.
    const std::array<unsigned char, 16>& Bytes() const { return bytes_; }
    int Port() const { return port_; }
    // An IPv4-mapped IPv6 address as the IPv4 address it carries; others as they are.
    IpEndpoint Unmapped() const;
    // Dotted IPv4 for IPv4 and IPv4-mapped addresses, the usual text for
    // IPv6, "0.0.0.0" for no address.
    std::string Text() const;

    bool operator==(const IpEndpoint&) const = default;

private:
    Family family_ = Family::None;
    std::array<unsigned char, 16> bytes_{};
    int port_ = 0;
};

// What one receive brought.
struct Received {
    enum class Kind { Data, Closed, TimedOut, Failed };
    Kind kind = Kind::Failed;
    size_t size = 0;    // bytes stored, for Data
    std::string error;  // the system's text, for TimedOut and Failed
};

// One TCP connection, closed when the object goes.
class TcpConnection {
public:
    TcpConnection() = default;
    // Takes over an open stream socket (an accepted one, or one end of a socket pair).
    TcpConnection(NativeSocket handle, IpEndpoint peer);
    ~TcpConnection();
    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    // Connects to host (a name or a numeric address) within timeoutMs for all
    // of its addresses together; a set stop flag ends the wait early. On
    // failure the result is not open and error says why.
    static TcpConnection Connect(const std::string& host, int port, int timeoutMs, std::string& error,
                                 const std::atomic<bool>* stop = nullptr);

    bool IsOpen() const { return handle_ != kNoSocket; }
    const IpEndpoint& Peer() const { return peer_; }

    // Waits for bytes as long as the receive time-out allows (for ever when none is set).
    Received Receive(char* buffer, size_t size);
    // Waits at most timeoutMs for bytes, whatever the receive time-out.
    Received ReceiveWithin(char* buffer, size_t size, int timeoutMs);
    // Sends first and then second, whole; empty on success, else why not
    // ("Send timed out" when the send time-out ran out). A peer that went
    // away is an error here, never a signal that ends the program.
    std::string SendAll(std::string_view first, std::string_view second = {});

    // 0 switches the time-out off.
    void SetReceiveTimeout(int ms);
    void SetSendTimeout(int ms);
    // While on, closing resets the connection instead of ending it normally
    // (also when the process dies), so the peer can tell the two apart.
    void SetResetOnClose(bool on);
    // Ends both directions; a receive waiting in another thread returns.
    void Shutdown();
    // Closes now; empty, or the reason the close failed.
    std::string Close();

private:
    NativeSocket handle_ = kNoSocket;
    IpEndpoint peer_;
};

// A listening TCP socket, closed when the object goes.
class TcpListener {
public:
    enum class Interfaces {
        All,       // every local interface: IPv6 and IPv4 on one socket where there is IPv6, else IPv4
        Loopback,  // 127.0.0.1 only
    };
    enum class Event { Connection, Woken, Nothing, Failed };

    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Binds to port (0: one the system chooses); empty on success, else why not.
    std::string Bind(Interfaces where, int port);
    std::string Listen(int backlog);
    bool IsOpen() const { return handle_ != kNoSocket; }
    // The bound port, 0 when not bound.
    int Port() const;

    // Waits up to timeoutMs for a connection to accept or for Wake().
    Event Wait(int timeoutMs);
    // Ends a Wait() in another thread; it stays woken until Close().
    void Wake();
    // The next connection; not open when none could be taken, and
    // *outOfHandles then says whether the process ran out of handles.
    TcpConnection Accept(bool* outOfHandles = nullptr);
    void Close();
    // Hands the socket to the caller, who closes it.
    NativeSocket Release();

private:
    NativeSocket handle_ = kNoSocket;
    // Wake() makes this readable: a pipe on Linux, a datagram socket on Windows.
    NativeSocket wakeRead_ = kNoSocket;
    NativeSocket wakeWrite_ = kNoSocket;
};

struct Datagram {
    std::string bytes;
    IpEndpoint sender;
};

// An IPv4 datagram socket, closed when the object goes.
class UdpSocket {
public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Every IPv4 interface on port, shared with other sockets that ask for it
    // too; empty on success, else why not.
    std::string Bind(int port);
    bool IsOpen() const { return handle_ != kNoSocket; }
    int LocalPort() const;
    // One datagram without waiting: one that finds no room is dropped (false).
    bool SendTo(std::string_view bytes, const IpEndpoint& to);
    bool SetBroadcast(bool on);
    // Waits up to timeoutMs for one datagram from an IPv4 sender. One longer
    // than maxSize is read and dropped, and *truncated is set.
    std::optional<Datagram> Receive(int timeoutMs, size_t maxSize, bool* truncated = nullptr);
    void Close();

private:
    NativeSocket handle_ = kNoSocket;
};

// How many handles the process may hold open at once; nullopt when the
// system sets no limit a server need plan for.
std::optional<size_t> OpenHandleLimit();

}  // namespace qv
