#pragma once
// Puts a finished message where the messaging software finds it: the output
// folder, or (client mode) the server copy that serves the recipient's domain.
#include <functional>
#include <string>
#include <vector>

#include "base/ComposedMessage.h"
#include "delivery/Outbox.h"

namespace qv {

class ActivityLog;
class SettingsModel;
class UserPrompts;

// Long enough for a copy across a slow VPN link to accept; short enough that
// a job thread does not hang on a server that has vanished.
inline constexpr int kForwardConnectTimeoutMs = 10000;
// The receiver reads until we close, so a send that stalls this long means the
// server copy has stopped reading; give up rather than block the job for ever.
inline constexpr int kForwardSendTimeoutMs = 30000;

// Where to forward a message.
struct ServerAddress {
    std::string host;
    int port = 0;
    // How long one write may wait on a server copy that stopped reading.
    int sendTimeoutMs = kForwardSendTimeoutMs;
};

// What the resolver came to for a recipient's domain.
struct Resolution {
    enum class Kind {
        Server,     // a server copy takes messages for the domain
        Folder,     // none does; the user chose to save into folder (empty: no folder was chosen)
        Cancelled,  // none does; the user declined to save the message
    };
    Kind kind = Kind::Cancelled;
    ServerAddress server;
    std::string folder;

    static Resolution AtServer(ServerAddress server) {
        Resolution r;
        r.kind = Kind::Server;
        r.server = std::move(server);
        return r;
    }
    static Resolution IntoFolder(std::string folder) {
        Resolution r;
        r.kind = Kind::Folder;
        r.folder = std::move(folder);
        return r;
    }
    static Resolution Declined() { return Resolution{}; }
};

// Looks up the server copy for a domain; may ask the user.
using ServerResolver = std::function<Resolution(const std::string& domain)>;

// How often a message is being delivered.
enum class Attempt {
    First,  // a new message: a name already taken keeps both files
    Again,  // a job handled again after a restart: a message already in place is not written twice
};

class MessageDelivery {
public:
    MessageDelivery(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, Outbox& outbox,
                    ServerResolver resolveServer);

    // Saves the message (and its signed companion) into the output folder, or
    // forwards it in client mode; what cannot go now waits in the outbox.
    // stem: the job's stem, which names the files.
    // The message is taken by value: its document moves on to the outbox
    // instead of being copied (a job can be large).
    void DeliverMessage(ComposedMessage message, const std::string& stem, Attempt attempt = Attempt::First);

    // A message forwarded by a client copy, into folder under fileName (a name
    // already taken keeps both, unless this is the same job again).
    void SaveForwarded(const std::string& folder, const std::string& fileName, const std::string& bytes,
                       Attempt attempt = Attempt::First);

    // The name of a job's message files without extension: the address made
    // file-name safe, "_", the stem.
    static std::string MessageName(const std::string& recipient, const std::string& stem);

private:
    // Forwards the files in order; false when one could not be sent (the
    // unsent ones then wait in the outbox).
    bool Forward(const ServerAddress& server, const std::string& domain, std::vector<OutboxFile> files);

    SettingsModel& settings_;
    ActivityLog& log_;
    UserPrompts& prompts_;
    Outbox& outbox_;
    ServerResolver resolveServer_;
};

// Sends one file to a server copy's job port as a text frame:
// STX, name without folder and extension, ":", extension, ETX, text.
// "OK" when connecting and writing succeeded, else "ERROR: " + the reason.
std::string SendToServer(const std::string& fileName, const std::string& text, const ServerAddress& server);
// The binary frame: STX, name, ":BIN:", extension, ETX, the bytes.
std::string SendToServerStream(const std::string& fileName, const std::string& bytes, const ServerAddress& server);

}  // namespace qv
