#pragma once
// Puts a finished message where the messaging software finds it: the output
// folder, or (client mode) the server copy that serves the recipient's domain.
#include <functional>
#include <string>
#include <vector>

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

// Where to forward a message. The host may instead carry the resolver's
// answer for "no server": "ERROR: CANCEL" (deliver nothing) or "ERROR:"
// followed by the folder the user chose (empty: deliver nothing).
struct ServerAddress {
    std::string host;
    int port = 0;
    // How long one write may wait on a server copy that stopped reading.
    int sendTimeoutMs = kForwardSendTimeoutMs;
};

// Looks up the server copy for a domain; may ask the user.
using ServerResolver = std::function<ServerAddress(const std::string& domain)>;

class MessageDelivery {
public:
    MessageDelivery(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, ServerResolver resolveServer);

    // lines: the address line, then the body (for ".rtf" the letter as Base64).
    // signedLines: the signed companion, may be empty. extension: ".pit",
    // ".hl7", ".rtf", ... name: address + "_" + the job's stem.
    void DeliverMessage(const std::vector<std::string>& lines, const std::vector<std::string>& signedLines,
                        const std::string& extension, const std::string& name);

private:
    void Forward(const ServerAddress& server, const std::vector<std::string>& body,
                 const std::vector<std::string>& signedLines, const std::string& extension, const std::string& name);
    void SaveToFolder(const std::string& folder, bool msgRecipient, const std::vector<std::string>& body,
                      const std::vector<std::string>& signedLines, const std::string& extension,
                      const std::string& name);
    // Writes through the temporary name, flushes to disk and moves to the
    // final name without replacing anything; empty or the error text.
    std::string WriteAndPlace(const std::string& tempPath, const std::string& finalPath,
                              const std::function<void(int fd)>& writeContent);

    SettingsModel& settings_;
    ActivityLog& log_;
    UserPrompts& prompts_;
    ServerResolver resolveServer_;
};

// Sends one file to a server copy's job port as a text frame:
// STX, name without folder and extension, ":", extension, ETX, text.
// "OK" when connecting and writing succeeded, else "ERROR: " + the reason.
std::string SendToServer(const std::string& fileName, const std::string& text, const ServerAddress& server);
// The binary frame: STX, name, ":BIN:", extension, ETX, the bytes.
std::string SendToServerStream(const std::string& fileName, const std::string& bytes, const ServerAddress& server);

}  // namespace qv
