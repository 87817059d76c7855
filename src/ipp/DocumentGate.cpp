/*
 * Accepts IPP clients on a TCP port and relays each HTTP request to PAPPL's local socket only once
 * it has arrived whole. AcceptLoop starts one thread per connection running Serve, which buffers
 * the header block, reads its framing with FramingOf, and collects the body by length or with
 * ChunkedBodyLength until it is complete or too large. On the first complete request Serve opens
 * the upstream socket and starts a relay thread that copies PAPPL's answers back to the client.
 * Stop wakes AcceptLoop through a pipe, shuts down every client's sockets and joins all threads;
 * clients_ is shared with AcceptLoop under mutex_.
 */
#include "ipp/DocumentGate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "support/TextHelpers.h"

namespace qv {
namespace {

// A request's header block larger than this is no IPP client's.
constexpr size_t kMaxHead = 64 * 1024;
// Size of each recv buffer, both in Serve and in the relay thread.
constexpr size_t kReadChunk = 64 * 1024;
// A client that sends nothing for this long is gone; its half request is dropped.
constexpr int kIdleSeconds = 60;
constexpr int kBacklog = 16;

// Canned answers; the two errors close the connection, while the interim 100 Continue leaves it
// open for the body.
const char* const kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* const kTooLarge = "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char* const kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Loops over partial sends; MSG_NOSIGNAL turns a peer that has gone into an error return rather
// than a SIGPIPE for the process. A zero-byte send also counts as failure.
bool WriteAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The value of a header field (first occurrence, name without regard to case).
std::optional<std::string> Field(const std::string& head, const std::string& name, int* count = nullptr) {
    std::optional<std::string> value;
    int seen = 0;
    const std::vector<std::string> lines = SplitLines(head);
    // Starts at 1 to skip the request line. Names are lowercased before comparing, so callers must
    // pass name in lowercase; count reports every occurrence so duplicates can be refused.
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string::npos) continue;
        if (LowerCase(Trim(lines[i].substr(0, colon))) != name) continue;
        ++seen;
        if (!value) value = Trim(lines[i].substr(colon + 1));
    }
    if (count) *count = seen;
    return value;
}

}  // namespace

std::optional<BodyFraming> FramingOf(const std::string& head) {
    BodyFraming framing;
    int lengths = 0;
    const auto length = Field(head, "content-length", &lengths);
    const auto coding = Field(head, "transfer-encoding");
    if (coding) {
        // Only the exact coding "chunked" is taken, so "gzip, chunked" is refused, and so is a
        // Transfer-Encoding sent together with a Content-Length.
        if (LowerCase(*coding) != "chunked" || length) return std::nullopt;
        framing.chunked = true;
    } else if (length) {
        // At most 18 decimal digits keeps the value below 10^18, so stoull cannot overflow. With
        // neither field, length stays 0 and the request has no body.
        if (lengths != 1 || length->empty() || length->size() > 18 ||
            length->find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        framing.length = static_cast<size_t>(std::stoull(*length));
    }
    const auto expect = Field(head, "expect");
    framing.expectContinue = expect && LowerCase(*expect) == "100-continue";
    return framing;
}

// Lines keep their CRLF, and the final empty line is kept because it does not start with
// "expect:".
std::string WithoutExpect(const std::string& head) {
    std::string out;
    size_t start = 0;
    while (start < head.size()) {
        size_t end = head.find("\r\n", start);
        end = end == std::string::npos ? head.size() : end + 2;
        const std::string line = head.substr(start, end - start);
        if (LowerCase(line).rfind("expect:", 0) != 0) out += line;
        start = end;
    }
    return out;
}

std::optional<size_t> ChunkedBodyLength(const std::string& buffer, size_t& resumeAt, size_t& payload) {
    size_t at = resumeAt;
    for (;;) {
        const size_t lineEnd = buffer.find("\r\n", at);
        // A size line still incomplete; more than 1024 bytes without a CRLF cannot be a size line.
        if (lineEnd == std::string::npos) return buffer.size() - at > 1024 ? std::nullopt : std::optional<size_t>(0);
        std::string sizeText = Trim(buffer.substr(at, lineEnd - at));
        sizeText = sizeText.substr(0, sizeText.find(';'));
        // At most 15 hex digits keeps size below 2^60, so dataEnd below cannot overflow.
        if (sizeText.empty() || sizeText.size() > 15 || sizeText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        const size_t size = static_cast<size_t>(std::stoull(sizeText, nullptr, 16));
        if (size == 0) {
            // The last chunk, then trailer fields up to an empty line.
            size_t trailer = lineEnd + 2;
            for (;;) {
                const size_t end = buffer.find("\r\n", trailer);
                if (end == std::string::npos) return 0;
                // An empty line ends the trailer. For "5\r\nhello\r\n0\r\n\r\n": chunk 5 ends at
                // 10, the size-0 line ends at 13, the empty line is found at 13, and 15 is
                // returned with payload 5.
                if (end == trailer) return end + 2;
                trailer = end + 2;
            }
        }
        const size_t dataEnd = lineEnd + 2 + size;
        // Waits for the chunk's data and its CRLF; resumeAt is not moved, so the partial chunk is
        // scanned again once more bytes arrive.
        if (buffer.size() < dataEnd + 2) return 0;
        if (buffer.compare(dataEnd, 2, "\r\n") != 0) return std::nullopt;
        payload += size;
        at = dataEnd + 2;
        resumeAt = at;
    }
}

// Shared between the serving thread, the relay thread and Stop.
struct DocumentGate::Client {
    int fd = -1;
    std::atomic<int> upFd{-1};  // Stop() reads it from another thread
    std::thread relay;
    // Set only after Close, so AcceptLoop may join and drop the thread.
    std::atomic<bool> done{false};
    // Called on the serving thread once it is done with the client.
    void Close() {
        // Half-closing gives PAPPL end of input; once it closes, the relay's recv returns and the
        // join can finish before the fds are closed.
        if (upFd >= 0) shutdown(upFd, SHUT_WR);  // PAPPL answers what it has, then ends
        if (relay.joinable()) relay.join();
        if (upFd >= 0) close(upFd);
        close(fd);
    }
};

DocumentGate::DocumentGate(size_t maxBody, std::string upstream, std::function<void(const std::string&)> log)
    : maxBody_(maxBody), upstream_(std::move(upstream)), log_(std::move(log)) {}

DocumentGate::~DocumentGate() { Stop(); }

std::string DocumentGate::Start(int port, bool everyInterface) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return std::strerror(errno);
    int on = 1;
    // Lets a restart bind the port again while old connections linger in TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(everyInterface ? INADDR_ANY : INADDR_LOOPBACK);
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listenFd_, kBacklog) != 0 ||
        pipe2(wakePipe_, O_CLOEXEC) != 0) {
        std::string why = std::strerror(errno);
        close(listenFd_);
        listenFd_ = -1;
        return why;
    }
    stopping_ = false;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return {};
}

void DocumentGate::Stop() {
    // Not started or already stopped, so the destructor after an explicit Stop does nothing.
    if (listenFd_ < 0) return;
    stopping_ = true;
    (void)!write(wakePipe_[1], "x", 1);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::list<std::pair<std::shared_ptr<Client>, std::thread>> clients;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& [client, thread] : clients_) {
            // Shutting down both sockets makes blocked recv calls in Serve and the relay return,
            // so the joins below end.
            shutdown(client->fd, SHUT_RDWR);
            if (client->upFd >= 0) shutdown(client->upFd, SHUT_RDWR);
        }
        // Joins happen on the swapped list after the lock is released.
        clients.swap(clients_);
    }
    for (auto& entry : clients)
        if (entry.second.joinable()) entry.second.join();
    close(listenFd_);
    close(wakePipe_[0]);
    close(wakePipe_[1]);
    listenFd_ = -1;
}

void DocumentGate::AcceptLoop() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe takes precedence over a pending connection.
        if (fds[1].revents || stopping_) return;
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval idle{kIdleSeconds, 0};
        // A recv that waits longer than kIdleSeconds fails, readMore returns false and the
        // connection is dropped.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
        auto client = std::make_shared<Client>();
        client->fd = fd;
        std::lock_guard<std::mutex> lock(mutex_);
        // Threads of clients that have left are joined as new ones come.
        for (auto it = clients_.begin(); it != clients_.end();) {
            if (it->first->done.load()) {
                if (it->second.joinable()) it->second.join();
                it = clients_.erase(it);
            } else {
                ++it;
            }
        }
        // The lambda holds its own shared_ptr, so the Client outlives its erase from clients_.
        clients_.emplace_back(client, std::thread([this, client] {
                                  Serve(client);
                                  client->Close();
                                  client->done = true;
                              }));
    }
}

// Serves successive requests on one connection; leftover bytes in in start the next one.
void DocumentGate::Serve(const std::shared_ptr<Client>& client) {
    std::string in;
    std::vector<char> buffer(kReadChunk);
    auto readMore = [&](std::string& into) {
        ssize_t n;
        do n = recv(client->fd, buffer.data(), buffer.size(), 0);
        while (n < 0 && errno == EINTR);
        if (n > 0) into.append(buffer.data(), static_cast<size_t>(n));
        return n > 0;
    };
    auto refuse = [&](const char* answer) { WriteAll(client->fd, answer, std::strlen(answer)); };
    auto leftMidDocument = [&] {
        if (log_) log_("An IPP client left in the middle of a document; nothing of it was taken.");
    };
    for (;;) {
        size_t headEnd;
        while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
            // Checked before each read, so a header block can reach kMaxHead plus one read before
            // it is refused.
            if (in.size() > kMaxHead) return refuse(kBadRequest);
            if (!readMore(in)) {
                if (!Trim(in).empty() && log_)
                    log_("An IPP client left in the middle of a request header; nothing of it was taken.");
                return;
            }
        }
        const std::string head = in.substr(0, headEnd + 4);
        std::string body = in.substr(head.size());
        in.clear();
        const std::optional<BodyFraming> framing = FramingOf(head);
        if (!framing) return refuse(kBadRequest);
        if (!framing->chunked && framing->length > maxBody_) {
            if (log_)
                log_("Refused an IPP request of " + std::to_string(framing->length) +
                     " bytes: more than a document may have.");
            return refuse(kTooLarge);
        }
        const bool bodyFollows = framing->chunked || framing->length > 0;
        // The interim answer is sent only if no body byte came with the header.
        if (framing->expectContinue && bodyFollows && body.empty()) refuse(kContinue);

        size_t bodySize = 0;
        if (framing->chunked) {
            size_t resumeAt = 0, payload = 0;
            for (;;) {
                const std::optional<size_t> whole = ChunkedBodyLength(body, resumeAt, payload);
                if (!whole) return refuse(kBadRequest);
                // Checked on every pass, so an oversized chunked body is refused before it has
                // arrived in full.
                if (payload > maxBody_) {
                    if (log_) log_("Refused an IPP request: its document is larger than a document may be.");
                    return refuse(kTooLarge);
                }
                if (*whole > 0) {
                    bodySize = *whole;
                    break;
                }
                if (!readMore(body)) return leftMidDocument();
            }
        } else {
            while (body.size() < framing->length)
                if (!readMore(body)) return leftMidDocument();
            bodySize = framing->length;
        }
        // Bytes after this request belong to the next one.
        in = body.substr(bodySize);
        body.resize(bodySize);

        // The whole request: now, and only now, PAPPL sees it.
        if (client->upFd < 0) {
            client->upFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // Covers a Stop that ran its shutdown loop before upFd was set.
            if (stopping_) shutdown(client->upFd, SHUT_RDWR);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", upstream_.c_str());
            if (client->upFd < 0 || connect(client->upFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
                return refuse("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            // A raw pointer suffices: Close joins the relay before the Client can be destroyed.
            Client* c = client.get();
            c->relay = std::thread([c] {
                std::vector<char> answer(kReadChunk);
                for (;;) {
                    ssize_t n = recv(c->upFd, answer.data(), answer.size(), 0);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0 || !WriteAll(c->fd, answer.data(), static_cast<size_t>(n))) break;
                }
                // PAPPL ended the connection: so does the client's side.
                shutdown(c->fd, SHUT_RDWR);
            });
        }
        const std::string headOut = WithoutExpect(head);
        // A failed write ends Serve; the thread then runs Close.
        if (!WriteAll(client->upFd, headOut.data(), headOut.size()) ||
            !WriteAll(client->upFd, body.data(), body.size()))
            return;
    }
}

}  // namespace qv
