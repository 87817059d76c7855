#pragma once
// The IPP port's front door. Each HTTP request is read whole - its header
// and its body to the end its framing announces - before any of it reaches
// PAPPL, which serves behind it on a local socket. A client that goes away
// in the middle of a document thus sends nothing at all: PAPPL 1.3 would
// take a document that ends early for a whole one and print it. A body
// larger than the document limit is answered 413 and never passed on.
#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv {

// How an HTTP request's body is framed, read from its header block.
struct BodyFraming {
    bool chunked = false;
    size_t length = 0;         // with a Content-Length
    bool expectContinue = false;
};
// Nullopt when the header block is not one we pass on (a malformed or
// contradictory length, an unknown transfer coding).
std::optional<BodyFraming> FramingOf(const std::string& head);

// The header block without its "Expect: 100-continue" line (the gate
// answers that itself).
std::string WithoutExpect(const std::string& head);

// Checks a chunked body in buffer from its start: the number of bytes the
// whole body takes (last chunk and trailer included), 0 while it is not
// complete yet, nullopt when it is malformed. payload counts the data bytes.
// resumeAt: where the scan goes on (a chunk's start; 0 at first), moved on
// past the whole chunks seen, so a growing body is scanned once.
std::optional<size_t> ChunkedBodyLength(const std::string& buffer, size_t& resumeAt, size_t& payload);

class DocumentGate {
public:
    // maxBody: the largest body passed on; upstream: PAPPL's local socket;
    // log: what was refused or dropped.
    DocumentGate(size_t maxBody, std::string upstream, std::function<void(const std::string&)> log);
    ~DocumentGate();
    DocumentGate(const DocumentGate&) = delete;
    DocumentGate& operator=(const DocumentGate&) = delete;

    // Listens on 127.0.0.1 (or every interface); empty on success, else why not.
    std::string Start(int port, bool everyInterface);
    void Stop();

private:
    struct Client;
    void AcceptLoop();
    void Serve(const std::shared_ptr<Client>& client);

    const size_t maxBody_;
    const std::string upstream_;
    const std::function<void(const std::string&)> log_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::thread acceptThread_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::list<std::pair<std::shared_ptr<Client>, std::thread>> clients_;
};

}  // namespace qv
