#include "delivery/Delivery.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

#include "app/ActivityLog.h"
#include "app/Settings.h"
#include "delivery/UniqueFd.h"
#include "platform/UserPrompts.h"
#include "support/Base64.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

constexpr const char* kWriteFailed = "Unable to write electronic message to destination ";
constexpr const char* kTransferLog = "Transfer to Quorvel for sending :";
constexpr const char* kSignedNotSent =
    "Sorry, the Signed message could not be transferred to Quorvel for transmission.";
constexpr const char* kMessageNotSent = "Sorry, the message could not be transferred to Quorvel for transmission.";

std::string WithoutFolder(const std::string& path) {
    const size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

std::string ErrnoText(int err) { return std::strerror(err); }

// The Base64 letter may arrive split over lines; the decoder needs one run.
std::string JoinWithoutLineEnds(const std::vector<std::string>& lines) {
    size_t size = 0;
    for (const auto& l : lines) size += l.size();
    std::string out;
    out.reserve(size);
    for (const auto& l : lines) out += l;
    return out;
}

void WriteAllOrThrow(int fd, const std::string& content) {
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category());
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Makes a finished rename survive a crash too.
void SyncFolder(const std::string& folder) {
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.Get());
}

// ---- forwarding ----

struct AddrInfoFree {
    void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

// Connects within kForwardConnectTimeoutMs (for all addresses of the host
// together); empty on success, else the reason.
std::string ConnectTo(const ServerAddress& server, UniqueFd& out) {
    if (server.port < 1 || server.port > 65535) return "Invalid port " + std::to_string(server.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found);
    if (rc != 0) return rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    std::unique_ptr<addrinfo, AddrInfoFree> list(found);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kForwardConnectTimeoutMs);
    std::string lastError = "No address for " + server.host;
    for (addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            lastError = ErrnoText(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                for (;;) {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0) {
                        err = ETIMEDOUT;
                        break;
                    }
                    pollfd p{fd.Get(), POLLOUT, 0};
                    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
                    if (ready < 0 && errno == EINTR) continue;
                    if (ready < 0) {
                        err = errno;
                        break;
                    }
                    if (ready == 0) {
                        err = ETIMEDOUT;
                        break;
                    }
                    socklen_t len = sizeof err;
                    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                    break;
                }
            }
        }
        if (err != 0) {
            lastError = ErrnoText(err);
            if (err == ETIMEDOUT) break;  // the time-out covers the whole attempt
            continue;
        }
        // Connected: blocking writes from here, bounded by the send time-out.
        const int flags = ::fcntl(fd.Get(), F_GETFL);
        if (flags >= 0) ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
        const int sendMs = server.sendTimeoutMs > 0 ? server.sendTimeoutMs : kForwardSendTimeoutMs;
        timeval tv{sendMs / 1000, (sendMs % 1000) * 1000};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        out = std::move(fd);
        return {};
    }
    return lastError;
}

// Header and body go out in one system call where the socket takes them.
std::string SendAll(int fd, const std::string& header, const std::string& body) {
    iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                      {const_cast<char*>(body.data()), body.size()}};
    iovec* part = parts;
    int count = body.empty() ? 1 : 2;
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = part;
        msg.msg_iovlen = static_cast<size_t>(count);
        // MSG_NOSIGNAL: a server copy that went away must not end this program.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? "Send timed out" : ErrnoText(errno);
        auto sent = static_cast<size_t>(n);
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

std::string SendFrame(const std::string& fileName, const std::string& kind, const std::string& body,
                      const ServerAddress& server) {
    // The extension is the text from the last dot, so "x.pit.sign.eml" goes
    // as name "x.pit.sign" and extension ".eml".
    const std::string name = WithoutFolder(fileName);
    const size_t dot = name.rfind('.');
    const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    const std::string header = "\x02" + base + kind + extension + "\x03";

    UniqueFd socket;
    std::string error = ConnectTo(server, socket);
    if (error.empty()) error = SendAll(socket.Get(), header, body);
    if (error.empty() && !socket.Close()) error = ErrnoText(errno);
    return error.empty() ? "OK" : "ERROR: " + error;
}

}  // namespace

std::string SendToServer(const std::string& fileName, const std::string& text, const ServerAddress& server) {
    return SendFrame(fileName, ":", text, server);
}

std::string SendToServerStream(const std::string& fileName, const std::string& bytes, const ServerAddress& server) {
    return SendFrame(fileName, ":BIN:", bytes, server);
}

MessageDelivery::MessageDelivery(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts,
                                 ServerResolver resolveServer)
    : settings_(settings), log_(log), prompts_(prompts), resolveServer_(std::move(resolveServer)) {}

void MessageDelivery::DeliverMessage(const std::vector<std::string>& lines, const std::vector<std::string>& signedLines,
                                     const std::string& extension, const std::string& name) {
    if (lines.empty()) return;
    const Settings settings = settings_.Snapshot();
    const std::vector<std::string> body(lines.begin() + 1, lines.end());
    std::string folder = settings.SavePath;
    bool saveLocally = true;

    if (settings.SaveMode == kSaveModeClient) {
        const std::string domain = TextBetween(name, "@", "_");
        const ServerAddress server = resolveServer_ ? resolveServer_(domain) : ServerAddress{};
        if (server.host == "ERROR: CANCEL") return;
        const bool serverFound = !Contains(server.host, "ERROR:");
        if (!serverFound) {
            // No server for the domain; the user picked a folder to save into instead.
            folder = TextAfter(server.host, "ERROR:");
            if (folder.empty()) return;
        }
        saveLocally = !folder.empty();
        if (serverFound) Forward(server, body, signedLines, extension, name);
    } else if (folder.empty()) {
        // Never fall back to whatever the current directory happens to be.
        const std::string text = std::string(kWriteFailed) + "\r\nNo output folder is set.";
        log_.AddLogLine(text);
        prompts_.ShowMessage(text);
        return;
    }

    if (saveLocally)
        SaveToFolder(IncludeTrailingSlash(folder), settings.MsgRecipient, body, signedLines, extension, name);
}

void MessageDelivery::Forward(const ServerAddress& server, const std::vector<std::string>& body,
                              const std::vector<std::string>& signedLines, const std::string& extension,
                              const std::string& name) {
    if (signedLines.size() > 3) {
        const std::string answer = SendToServer(name + extension + ".sign.eml", JoinLinesCrLf(signedLines), server);
        log_.AddLogLine(kTransferLog + answer);
        if (answer != "OK") {
            // Without its signed companion the message must not go either.
            prompts_.ShowMessage(kSignedNotSent);
            return;
        }
    }
    if (body.empty()) return;  // nothing but the address line: no message to send
    std::string answer;
    if (extension == ".rtf") {
        std::string letter;
        Base64DecodeToStream(JoinWithoutLineEnds(body), letter);
        answer = SendToServerStream(name + extension, letter, server);
    } else {
        answer = SendToServer(name + extension, JoinLinesCrLf(body), server);
    }
    log_.AddLogLine(kTransferLog + answer);
    if (answer != "OK") prompts_.ShowMessage(kMessageNotSent);
}

void MessageDelivery::SaveToFolder(const std::string& folder, bool msgRecipient, const std::vector<std::string>& body,
                                   const std::vector<std::string>& signedLines, const std::string& extension,
                                   const std::string& name) {
    const std::string address = TextBefore(name, "_");
    const std::string base = folder + WithoutFolder(name);
    const std::string recipientLine = "MsgRecipient=" + address;
    std::string error;

    if (signedLines.size() > 2) {
        std::string content = msgRecipient ? recipientLine + "\r\n" : std::string();
        content += JoinLinesCrLf(signedLines);
        error = WriteAndPlace(base + extension + ".sign.___", base + extension + ".sign.eml",
                              [&](int fd) { WriteAllOrThrow(fd, content); });
    }
    if (error.empty() && !body.empty()) {
        if (extension == ".rtf") {
            // The letter itself: no recipient line in front, or it would no
            // longer be a readable RTF file.
            const std::string base64 = JoinWithoutLineEnds(body);
            error = WriteAndPlace(base + ".___", base + extension, [&](int fd) { Base64DecodeToFile(base64, fd); });
        } else {
            std::string content = msgRecipient ? recipientLine + "\r\n" : std::string();
            content += JoinLinesCrLf(body);
            error = WriteAndPlace(base + ".___", base + extension, [&](int fd) { WriteAllOrThrow(fd, content); });
        }
        if (error.empty()) log_.AddLogLine("Saved message for " + address + "\r\n to " + folder);
    }
    if (!error.empty()) {
        const std::string text = kWriteFailed + std::string("\r\n") + error;
        log_.AddLogLine(text);
        prompts_.ShowMessage(text);
    }
}

std::string MessageDelivery::WriteAndPlace(const std::string& requestedTempPath, const std::string& finalPath,
                                           const std::function<void(int fd)>& writeContent) {
    // O_EXCL: a temporary file of that name belongs to someone else; never
    // write into it or remove it, but take another temporary name.
    std::string tempPath = requestedTempPath;
    UniqueFd fd(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    for (int attempt = 0; !fd && errno == EEXIST && attempt < 16; ++attempt) {
        tempPath = requestedTempPath + "." + UniqueName("");
        fd.Reset(::open(tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    }
    if (!fd) return "Cannot create file \"" + tempPath + "\". " + LastErrorText();

    std::string error;
    try {
        writeContent(fd.Get());
        if (::fsync(fd.Get()) != 0) error = LastErrorText();
    } catch (const std::system_error& e) {
        error = ErrnoText(e.code().value());
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!fd.Close() && error.empty()) error = LastErrorText();
    if (!error.empty()) {
        ::unlink(tempPath.c_str());
        return "Cannot write file \"" + tempPath + "\". " + error;
    }

    std::string moveError;
    const std::string placed = MoveIntoPlace(tempPath, finalPath, moveError);
    if (placed.empty()) {
        ::unlink(tempPath.c_str());
        return "Cannot move \"" + tempPath + "\" to \"" + finalPath + "\". " + moveError;
    }
    if (placed != finalPath)
        log_.AddLogLine("A file named " + finalPath + " already exists; the new message was saved as " + placed);
    SyncFolder(finalPath.substr(0, finalPath.find_last_of('/') + 1));
    return {};
}

}  // namespace qv
