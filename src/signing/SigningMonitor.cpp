/*
 * Watches the monitor folder on each call of ScanMonitorPath and hands each file that looked the
 * same in two passes in a row to ProcessFile, which finds its recipient, has it signed through
 * SigningSession, places it through the outbox or sends it to a server, and removes it. Between
 * passes it keeps lastSeen_ (size and time per name), declined_ (files the user turned down, until
 * they change), lastFailure_ (the last failure logged per file) and idleReason_. For one file,
 * ProcessFile sets fileName_ and PrepareMonitoredFile fills message_ and block_, which
 * SignPrepared, SaveLocally and Forward then read, so it must run before them.
 */
#include "signing/SigningMonitor.h"

#include <vector>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "platform/Files.h"
#include "platform/UserPrompts.h"
#include "signing/SigningSession.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

constexpr const char* kTransferLog = "Transfer to Quorvel for sending :";
constexpr const char* kGroupCaption = "Monitor Path for Signing";
// Only the start of a file is read for its recipient line.
constexpr size_t kRecipientProbeBytes = 1000;
// Characters that may not appear in the user part of a recipient.
constexpr const char* kForbiddenUserChars = " |\\/?<>[]()\"'";

// A NUL also ends a line, so a binary file's first line stops at its first zero byte.
bool IsLineEnd(char c) { return c == '\r' || c == '\n' || c == '\0'; }


// The first three characters read as a whole decimal number (an optional sign, then digits).
bool LineNumber(const std::string& line, int& number) {
    if (line.size() < 3) return false;
    // With a sign only two digits follow: "-12 x" gives -12, "123 x" gives 123, and "12" or "1a3"
    // gives false.
    size_t i = (line[0] == '-' || line[0] == '+') ? 1 : 0;
    if (i == 3) return false;
    for (size_t k = i; k < 3; ++k)
        if (line[k] < '0' || line[k] > '9') return false;
    number = std::stoi(line.substr(i, 3 - i));
    if (line[0] == '-') number = -number;
    return true;
}

bool IsSigningError(const std::string& block) { return block == kErrorCancel || block == kErrorPrint; }

}  // namespace

std::string MsgRecipientOf(const std::string& fileName) {
    FileHandle file = FileHandle::RegularForReading(fileName);
    // An entry that is no regular file or cannot be opened has no recipient.
    if (!file.IsOpen()) return {};
    char buf[kRecipientProbeBytes];
    size_t got = 0;
    while (got < sizeof buf) {
        const long n = file.Read(buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    file.Close();
    size_t end = 0;
    while (end < got && !IsLineEnd(buf[end])) ++end;
    // A first line longer than kRecipientProbeBytes is cut at that length.
    const std::string line(buf, end);

    std::string value = line;
    if (Contains(line, "=")) {
        value = Trim(TextAfter(line, "="));
        // A bare name after "MsgRecipient=" gets an '@' so it passes below: "MsgRecipient= bob"
        // gives "bob@", with an empty domain.
        if (LowerCase(line.substr(0, 12)) == "msgrecipient" && !Contains(value, "@")) value += "@";
    }
    value = Trim(value);
    if (!Contains(value, "@")) return {};
    const std::string user = TextBefore(value, "@");
    const std::string domain = TextAfter(value, "@");
    if ((Contains(domain, ".") || domain.empty()) && user.find_first_of(kForbiddenUserChars) == std::string::npos)
        return user + "@" + domain;
    return {};
}

void StripRecipientHeader(const std::string& source, std::string& target) {
    const size_t n = source.size();
    size_t line1End = 0;
    while (line1End < n && !IsLineEnd(source[line1End])) ++line1End;
    const std::string line1 = source.substr(0, std::min(line1End + 1, n));
    size_t i = std::min(line1End + 1, n);
    while (i < n && (source[i] == '\r' || source[i] == '\n')) ++i;

    size_t start = 0;
    // Only a first line beginning "msgrecipient", in any case, is dropped with the line breaks
    // after it, and an "author=" line right after it goes too.
    if (LowerCase(line1.substr(0, 12)) == "msgrecipient") {
        start = i;
        size_t line2End = i;
        while (line2End < n && !IsLineEnd(source[line2End])) ++line2End;
        if (Contains(LowerCase(source.substr(i, line2End - i)), "author=")) {
            size_t j = line2End;
            while (j < n && (source[j] == '\r' || source[j] == '\n')) ++j;
            start = j;
        }
    }
    target = source.substr(start);

    static const std::string kAckLine = "009 ---";
    static const std::string kAck = " ACK ";
    // The first line starting "009 ---" gets the five characters after it overwritten with " ACK
    // ", the text growing where it runs short: "009 --- NAK  x" becomes "009 --- ACK  x".
    for (size_t p = 0; p < target.size();) {
        size_t e = p;
        while (e < target.size() && !IsLineEnd(target[e])) ++e;
        if (target.compare(p, kAckLine.size(), kAckLine) == 0) {
            const size_t at = p + kAckLine.size();
            for (size_t k = 0; k < kAck.size(); ++k) {
                if (at + k < target.size())
                    target[at + k] = kAck[k];
                else
                    target.push_back(kAck[k]);
            }
            break;
        }
        p = e + 1;
    }
}

std::string InsertSignatureLines(const std::string& line, const std::string& text) {
    if (line.empty()) return text;
    std::vector<std::string> lines = SplitLines(text);
    bool inserted = false;
    // Lines are walked from the second to last upward, and the walk stops at the first numbered
    // line below 100; lines without a three-character number are passed over. Walking backward
    // keeps the indices still to be visited valid after an insert.
    for (int i = static_cast<int>(lines.size()) - 2; i >= 0; --i) {
        int number = 0;
        if (!LineNumber(lines[static_cast<size_t>(i)], number)) continue;
        if (number < 100) break;
        // Each run of 301 lines not broken by another numbered line gets line once, after its last
        // member: "001", "100", "301 a", "301 b", "999", "" gives "301 b", line, "999".
        if (number != 301) {
            inserted = false;
        } else if (!inserted) {
            lines.insert(lines.begin() + i + 1, line);
            inserted = true;
        }
    }
    return JoinLinesCrLf(lines);
}

SigningMonitor::SigningMonitor(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, SigningSession& signing,
                               Services services)
    : settings_(settings), log_(log), prompts_(prompts), signing_(signing), services_(std::move(services)) {}

MonitorView SigningMonitor::View() const {
    std::lock_guard<std::mutex> lock(viewMutex_);
    return view_;
}

void SigningMonitor::Notify() {
    if (services_.viewChanged) services_.viewChanged();
}

void SigningMonitor::LogFailureOnce(const std::string& name, const std::string& text) {
    // The same text for the same file is logged once, so a failure retried every pass does not
    // fill the log.
    auto it = lastFailure_.find(name);
    if (it != lastFailure_.end() && it->second == text) return;
    lastFailure_[name] = text;
    log_.AddLogLine(text);
}

void SigningMonitor::SwitchMonitoringOff() {
    settings_.Update([](Settings& s) { s.MonitorSigningPath = false; });
    // The file is left where it is; the setting is saved so the switch holds.
    log_.AddLogLine("Monitoring of the signing folder was switched off; " + fileName_ + " stays in " + monitorFolder_);
    if (services_.saveSettings) services_.saveSettings();
    Notify();
}

void SigningMonitor::MonitorFileBtnClick() {
    std::string folder = BrowseForFolder(prompts_, "Select a path to monitor for Files to sign", 1);
    // A cancelled choice leaves the setting as it was.
    if (folder.empty()) return;
    settings_.Update([&](Settings& s) { s.MonitorPath = IncludeTrailingSlash(folder); });
    if (services_.saveSettings) services_.saveSettings();
    Notify();
}

void SigningMonitor::MonitorPathforfilestoSign1Click() {
    settings_.Update([](Settings& s) { s.MonitorSigningPath = !s.MonitorSigningPath; });
    Notify();
    if (services_.saveSettings) services_.saveSettings();
}

void SigningMonitor::ScanMonitorPath() {
    if (busy_) return;  // a box of the running pass let the timer in again
    busy_ = true;
    // ClearBusy resets busy_ on every return below, an ended pass included.
    struct ClearBusy {
        bool& busy;
        ~ClearBusy() { busy = false; }
    } clearBusy{busy_};
    unprocessed_ = 0;

    const Settings s = settings_.Snapshot();
    // With monitoring off or no path, the view keeps its last caption and count.
    if (!s.MonitorSigningPath || s.MonitorPath.empty()) return;
    monitorFolder_ = IncludeTrailingSlash(s.MonitorPath);
    const bool exists = DirectoryExists(monitorFolder_);
    {
        std::lock_guard<std::mutex> lock(viewMutex_);
        view_.monitorPathLabelRed = !exists;
    }
    if (!exists) {
        Notify();
        return;
    }

    // The folder's files in the order the file system gives them.
    std::vector<std::pair<std::string, Seen>> files;
    // Facts of the entry itself: a link could lead to anybody's private file,
    // which would then go out as a message.
    std::vector<FolderEntry> entries;
    // When the listing fails, the caption and count are not updated below.
    const bool listed = ListFolder(monitorFolder_, entries);
    for (const FolderEntry& e : entries) {
        const std::string& name = e.name;
        if (e.facts.directory) continue;
        // Links, pipes and devices are no files to sign (opening a pipe could block the tick).
        if (!e.facts.regular) {
            // Each name is reported once; nothing here clears skippedNotice_.
            if (!skippedNotice_[name])
                log_.AddLogLine("The entry " + name + " in the monitor folder is not a regular file; it is left alone.");
            skippedNotice_[name] = true;
            continue;
        }
        files.push_back({name, Seen{static_cast<int64_t>(e.facts.size), e.facts.modifiedNs}});
    }
    // A file is taken only when its size and time match those of the previous pass: a file first
    // listed now is passed over and taken next pass if unchanged. Rebuilding lastSeen_ from this
    // listing drops vanished names.
    std::map<std::string, Seen> previous = std::move(lastSeen_);
    lastSeen_.clear();
    for (const auto& [name, seen] : files) lastSeen_[name] = seen;
    // A declined file that changed or went is dropped from declined_, so it is asked about again.
    for (auto it = declined_.begin(); it != declined_.end();) {
        auto now = lastSeen_.find(it->first);
        it = (now == lastSeen_.end() || !(now->second == it->second)) ? declined_.erase(it) : std::next(it);
    }
    for (auto it = lastFailure_.begin(); it != lastFailure_.end();)
        it = lastSeen_.count(it->first) ? std::next(it) : lastFailure_.erase(it);

    // Without a way to sign, nothing is taken: unsigned files are never passed off or removed.
    std::string why;
    if (!s.HeSATokens) {
        why = "signing is switched off";
    } else if (services_.libraryAvailable) {
        std::string reason;
        if (!services_.libraryAvailable(reason)) why = "the signing library is not available (" + reason + ")";
    }
    if (!why.empty()) {
        // The reason is logged when it changes while files wait; idleReason_ only moves when files
        // are present, so files returning to an empty folder for the same reason are not logged
        // again.
        if (why != idleReason_ && !files.empty())
            log_.AddLogLine("Files in the monitor folder " + monitorFolder_ + " are left unsigned: " + why + ".");
        if (!files.empty()) idleReason_ = why;
        // Every listed file counts as unprocessed, arriving ones included.
        unprocessed_ = static_cast<int>(files.size());
    } else {
        idleReason_.clear();
        for (const auto& [name, seen] : files) {
            auto before = previous.find(name);
            // Files still arriving are not counted as unprocessed.
            if (before == previous.end() || !(before->second == seen)) continue;  // still arriving
            auto declined = declined_.find(name);
            if (declined != declined_.end() && declined->second == seen) {
                ++unprocessed_;
                continue;
            }
            // Ending the pass leaves the caption as it was and skips Notify.
            if (ProcessFile(name, seen) == FileOutcome::EndPass) return;
        }
    }

    // An empty folder shows the plain caption again: a count of files that are
    // gone would send the user looking for them.
    if (listed) {
        std::lock_guard<std::mutex> lock(viewMutex_);
        view_.UnprocessedCount = unprocessed_;
        view_.signingPathGroupCaption =
            unprocessed_ != 0 ? std::string(kGroupCaption) + " - " + std::to_string(unprocessed_) + " unprocessed."
                              : std::string(kGroupCaption);
    }
    Notify();
}

SigningMonitor::FileOutcome SigningMonitor::ProcessFile(const std::string& name, const Seen& seen) {
    fileName_ = name;
    const std::string path = monitorFolder_ + name;
    const Settings s = settings_.Snapshot();

    std::string recipient = MsgRecipientOf(path);
    std::string header;
    if (!recipient.empty())
        header = "MsgRecipient=" + recipient + "\r\n";
    else if (Contains(name, "_"))
        recipient = TextBefore(name, "_");
    if (recipient.empty()) {
        ++unprocessed_;
        return FileOutcome::Next;
    }

    std::string folder = s.SavePath;
    // Outside client mode the file goes to SavePath; in client mode resolveServer decides between
    // a folder, a server and a refusal.
    bool local = s.SaveMode != kSaveModeClient;
    ServerAddress server;
    if (s.SaveMode == kSaveModeClient) {
        const Resolution found =
            services_.resolveServer ? services_.resolveServer(recipient) : Resolution::IntoFolder({});
        switch (found.kind) {
            case Resolution::Kind::Cancelled:
                // The user declined to save it: it stays, and is not asked about until it changes.
                declined_[name] = seen;
                ++unprocessed_;
                log_.AddLogLine("The file " + name + " stays in the monitor folder: nothing takes messages for " +
                                recipient + ".");
                return FileOutcome::Next;
            case Resolution::Kind::Folder:
                // An empty folder ends the pass with the file left in place.
                if (found.folder.empty()) return FileOutcome::EndPass;
                folder = IncludeTrailingSlash(found.folder);
                local = true;
                break;
            case Resolution::Kind::Server:
                server = found.server;
                break;
        }
    }

    // A file that cannot be opened, locked or read is tried again next pass without being counted.
    if (!PrepareMonitoredFile()) return FileOutcome::Next;  // still being written: next tick
    if (IsSigningError(block_)) {
        SwitchMonitoringOff();
        return FileOutcome::EndPass;
    }
    std::string signedText;
    if (!block_.empty() && !SignPrepared(recipient, signedText)) return FileOutcome::EndPass;
    if (signedText.empty()) {
        if (!settings_.Snapshot().HeSATokens) {  // switched off while this file was under way
            ++unprocessed_;
            return FileOutcome::Next;
        }
        log_.AddLogLine("The file " + name + " is sent without a signature, as chosen.");
    } else {
        // The signed text gets CRLF line ends, and the marker line is replaced by the header, or
        // removed when there is no header.
        signedText = ReplaceText(JoinLinesCrLf(SplitLines(signedText)), std::string(kSignedMarker) + "\r\n", header);
    }

    if (local) {
        // A failed save leaves the file for the next pass; a failed send ends the pass.
        if (!SaveLocally(folder, recipient, header, signedText)) return FileOutcome::Next;
    } else if (!Forward(server, signedText)) {
        return FileOutcome::EndPass;
    }
    // The file is removed only after delivery.
    if (!RemoveFile(path))
        log_.AddLogLine("The file " + path + " was delivered but cannot be removed: " + LastErrorText());
    // Without its lastSeen_ entry, a file appearing again under this name waits one more pass as
    // newly arrived.
    lastSeen_.erase(name);
    lastFailure_.erase(name);
    return FileOutcome::Next;
}

bool SigningMonitor::PrepareMonitoredFile() {
    // Regular and not followed: the entry may have been swapped for a link since the listing.
    FileHandle file = FileHandle::RegularForReading(monitorFolder_ + fileName_);
    if (!file.IsOpen()) return false;
    // A writer that locks its file is still at work.
    if (!file.TryLockExclusive()) return false;
    std::string content;
    const bool read = file.ReadRest(content);
    file.Close();
    if (!read) return false;
    message_.clear();
    // message_ is rebuilt from the file each time, so a retry with a new block does not add
    // signature lines twice.
    StripRecipientHeader(content, message_);

    block_ = signing_.BuildSignatureBlock();  // empty when signing is switched off
    // An error answer is a decision, not a block to write into the file.
    if (block_.empty() || IsSigningError(block_)) return true;
    // A text holding all four of "001 ", "100 ", "301 " and "999 " gets the block as a 301 line;
    // any other text gets the block as it is.
    const bool pit = Contains(message_, "001 ") && Contains(message_, "100 ") && Contains(message_, "301 ") &&
                     Contains(message_, "999 ");
    message_ = InsertSignatureLines(pit ? "301 " + block_ : block_, message_);
    return true;
}

bool SigningMonitor::SignPrepared(const std::string& recipient, std::string& signedText) {
    for (int attempts = 1;; ++attempts) {
        // The sender is taken from between '<' and '>' in the block.
        const std::string from = TextBetween(block_, "<", ">");
        signedText = signing_.SignMessage(from, recipient, "File " + fileName_, fileName_, {}, &message_);
        if (!signedText.empty()) return true;
        // After kMaxMonitorSigningAttempts failures the user chooses: Yes sends it unsigned with
        // signedText empty, while No or Cancel switches monitoring off.
        if (attempts >= kMaxMonitorSigningAttempts) {
            log_.AddLogLine("The file " + fileName_ + " could not be signed after " + std::to_string(attempts) +
                            " attempts.");
            MsgAnswer a = SigningBox(prompts_, "QVP is not able to Sign this message.",
                                     "  The signing token did not sign the message.",
                                     "Would you like to send the message without signing?", MsgButtons::YesNoCancel);
            if (a == MsgAnswer::Yes) return true;  // unsigned, as chosen
            SwitchMonitoringOff();
            return false;
        }
        // Before another try the token information is cleared and the file prepared again, which
        // builds a new block.
        signing_.ClearTokenInfo();
        if (!PrepareMonitoredFile()) return false;
        if (IsSigningError(block_)) {
            SwitchMonitoringOff();
            return false;
        }
        // signedText is empty here, since the try above failed.
        if (block_.empty()) return true;  // the user chose to send it unsigned
    }
}

bool SigningMonitor::SaveLocally(const std::string& folder, const std::string& recipient, const std::string& header,
                                 const std::string& signedText) {
    if (!services_.outbox) {
        LogFailureOnce(fileName_, "Unable to write electronic message to destination " + folder + ": no outbox");
        return false;
    }
    // The signed companion and the file go together or not at all.
    std::vector<OutboxFile> files;
    // The signed companion goes under the name plus ".sign.eml", and the file itself with the
    // header before message_.
    if (!signedText.empty()) files.push_back({fileName_ + ".sign.eml", signedText, false});
    files.push_back({fileName_, header + message_, true});
    const Placement placed = services_.outbox->Place(folder, files, IfPresent::KeepBoth);
    if (!placed.ok) {
        // Logged once per file and text; the file stays for the next pass.
        LogFailureOnce(fileName_, "Unable to write electronic message to destination " + folder + ": " + placed.error);
        return false;
    }
    log_.AddLogLine("Saved " + (signedText.empty() ? std::string("unsigned ") : std::string("signed ")) + "file " +
                    fileName_ + " for " + recipient + " to " + folder);
    return true;
}

bool SigningMonitor::Forward(const ServerAddress& server, const std::string& signedText) {
    if (!signedText.empty()) {
        // The signed companion goes first; when its answer is not "OK", the plain file is not
        // sent.
        const std::string answer = services_.sendText(fileName_ + ".sign.eml", signedText, server);
        log_.AddLogLine(kTransferLog + answer);
        if (answer != "OK") return false;
    }
    // The plain file goes without the recipient header, unlike a local save.
    const std::string answer = services_.sendStream(fileName_, message_, server);
    log_.AddLogLine(kTransferLog + answer);
    return answer == "OK";
}

}  // namespace qv
