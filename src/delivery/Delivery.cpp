#include "delivery/Delivery.h"

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "platform/Network.h"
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

// ---- forwarding ----

// Connects within kForwardConnectTimeoutMs (for all addresses of the host
// together); writes are then bounded by the send time-out.
TcpConnection ConnectTo(const ServerAddress& server, std::string& error) {
    TcpConnection connection = TcpConnection::Connect(server.host, server.port, kForwardConnectTimeoutMs, error);
    if (connection.IsOpen())
        connection.SetSendTimeout(server.sendTimeoutMs > 0 ? server.sendTimeoutMs : kForwardSendTimeoutMs);
    return connection;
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

    std::string error;
    TcpConnection connection = ConnectTo(server, error);
    if (error.empty()) error = connection.SendAll(header, body);
    if (error.empty()) error = connection.Close();
    return error.empty() ? "OK" : "ERROR: " + error;
}

}  // namespace

std::string SendToServer(const std::string& fileName, const std::string& text, const ServerAddress& server) {
    return SendFrame(fileName, ":", text, server);
}

std::string SendToServerStream(const std::string& fileName, const std::string& bytes, const ServerAddress& server) {
    return SendFrame(fileName, ":BIN:", bytes, server);
}

MessageDelivery::MessageDelivery(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, Outbox& outbox,
                                 ServerResolver resolveServer)
    : settings_(settings),
      log_(log),
      prompts_(prompts),
      outbox_(outbox),
      resolveServer_(std::move(resolveServer)) {}

std::string MessageDelivery::MessageName(const std::string& recipient, const std::string& stem) {
    return FileNameSafe(recipient) + "_" + stem;
}

void MessageDelivery::DeliverMessage(ComposedMessage message, const std::string& stem, Attempt attempt) {
    const Settings settings = settings_.Snapshot();
    const std::string address = message.recipient;
    const std::string name = MessageName(address, stem);
    const std::string extension = message.Extension();
    const std::string recipientLine = "MsgRecipient=" + address + "\r\n";
    const size_t companionLines = SplitLines(message.signedCompanion).size();
    const bool letter = message.format == MessageFormat::RTF;
    if (companionLines <= 2 && message.document.empty()) return;  // nothing but the address: no message to deliver

    std::string folder = settings.SavePath;
    if (settings.SaveMode == kSaveModeClient) {
        const std::string domain = Contains(address, "@") ? TextAfter(address, "@") : address;
        const Resolution found = resolveServer_ ? resolveServer_(domain) : Resolution{};
        switch (found.kind) {
            case Resolution::Kind::Cancelled:
                log_.AddLogLine("The message for " + address + " was not delivered: saving it instead was declined.");
                return;
            case Resolution::Kind::Folder:
                if (found.folder.empty()) {
                    log_.AddLogLine("The message for " + address + " was not delivered: no folder was chosen.");
                    return;
                }
                folder = found.folder;
                break;
            case Resolution::Kind::Server: {
                // Sent to a server copy: the companion as it was signed, the letter as its bytes.
                std::vector<OutboxFile> forwarded;
                if (companionLines > 3) forwarded.push_back({name + extension + ".sign.eml", message.signedCompanion, false});
                if (!message.document.empty()) forwarded.push_back({name + extension, message.document, letter});
                Forward(found.server, domain, std::move(forwarded));
                // With a server found, a copy stays in the Save Path whenever one is set.
                if (folder.empty()) return;
                break;
            }
        }
    }

    // Saved into a folder: the recipient line in front when asked for, but
    // never in front of a letter, which must stay a readable RTF file.
    std::vector<OutboxFile> saved;
    if (companionLines > 2)
        saved.push_back({name + extension + ".sign.eml",
                         (settings.MsgRecipient ? recipientLine : std::string()) + message.signedCompanion, false});
    if (!message.document.empty()) {
        if (settings.MsgRecipient && !letter) message.document.insert(0, recipientLine);
        saved.push_back({name + extension, std::move(message.document), letter});
    }

    if (folder.empty()) {
        // Never fall back to whatever the current directory happens to be; the
        // message waits until an output folder is set.
        const std::string text = std::string(kWriteFailed) + "\r\nNo output folder is set.";
        log_.AddLogLine(text);
        prompts_.ShowMessage(text);
        outbox_.Defer({Destination::Kind::Folder, {}, {}}, saved, "no output folder is set");
        return;
    }
    folder = IncludeTrailingSlash(folder);
    const Placement placed =
        outbox_.Place(folder, saved, attempt == Attempt::Again ? IfPresent::AlreadyPlaced : IfPresent::KeepBoth);
    if (placed.ok && placed.alreadyThere) {
        log_.AddLogLine("The message for " + address + " was already in " + folder + "; it was not written again.");
    } else if (placed.ok) {
        log_.AddLogLine("Saved message for " + address + "\r\n to " + folder);
    } else {
        const std::string text = kWriteFailed + std::string("\r\n") + placed.error;
        log_.AddLogLine(text);
        prompts_.ShowMessage(text);
        outbox_.Defer({Destination::Kind::Folder, folder, {}}, saved, placed.error);
    }
}

void MessageDelivery::SaveForwarded(const std::string& folder, const std::string& fileName, const std::string& bytes,
                                    Attempt attempt) {
    const std::vector<OutboxFile> files{{fileName, bytes, false}};
    const Placement placed =
        outbox_.Place(folder, files, attempt == Attempt::Again ? IfPresent::AlreadyPlaced : IfPresent::KeepBoth);
    if (placed.ok) return;
    // The sending copy is not told (the protocol has no answer), so the message waits here.
    log_.AddLogLine(kWriteFailed + std::string("\r\n") + placed.error);
    outbox_.Defer({Destination::Kind::Folder, folder, {}}, files, placed.error);
}

bool MessageDelivery::Forward(const ServerAddress& server, const std::string& domain, std::vector<OutboxFile> files) {
    const bool withCompanion = files.size() > 1;
    while (!files.empty()) {
        const OutboxFile& f = files.front();
        const std::string answer = f.binary ? SendToServerStream(f.name, f.bytes, server)
                                            : SendToServer(f.name, f.bytes, server);
        log_.AddLogLine(kTransferLog + answer);
        if (answer != "OK") {
            // Without its signed companion the message must not go either: both wait.
            prompts_.ShowMessage(withCompanion && files.size() == 2 ? kSignedNotSent : kMessageNotSent);
            outbox_.Defer({Destination::Kind::Server, {}, domain}, files, answer);
            return false;
        }
        files.erase(files.begin());
    }
    return true;
}

}  // namespace qv
