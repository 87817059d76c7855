#include "intake/JobIntake.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "app/ActivityLog.h"
#include "app/Settings.h"
#include "intake/CommandWatcher.h"
#include "intake/PdfText.h"
#include "intake/PeerPolicy.h"
#include "intake/Spool.h"
#include "platform/UserPrompts.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kSpoolNameAttempts = 64;

const char* const kUnusableText =
    "Printed document was not a  Health message and no suitable Ostrel header was found.\r\n\r\n"
    "Please check that the document uses a monospace font like \"Courier New\" and that each line of text is of "
    "the same size.";

// The stems of the jobs running now. A job's stem names its spool file and,
// through the message name, its output files, so two running jobs must never
// share one, even when one job's spool file is already gone.
class RunningStems {
public:
    bool Claim(const std::string& stem) {
        std::lock_guard<std::mutex> lock(mutex_);
        return stems_.insert(stem).second;
    }
    void Release(const std::string& stem) {
        std::lock_guard<std::mutex> lock(mutex_);
        stems_.erase(stem);
    }

private:
    std::mutex mutex_;
    std::set<std::string> stems_;
};

RunningStems& Stems() {
    static RunningStems stems;
    return stems;
}

std::string Chomp(const std::string& s) {
    std::string out = s;
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    return out;
}

}  // namespace

JobIntake::JobIntake(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, std::string programFolder,
                     std::string tempFolder, Services services)
    : settings_(settings),
      log_(log),
      prompts_(prompts),
      programFolder_(std::move(programFolder)),
      tempFolder_(std::move(tempFolder)),
      services_(std::move(services)) {}

std::string JobIntake::SafeFramePart(const std::string& part) {
    std::string p = part;
    size_t cut = p.find_last_of("/\\");
    if (cut != std::string::npos) p = p.substr(cut + 1);
    std::string clean;
    for (char c : p)
        if (static_cast<unsigned char>(c) >= 0x20) clean += c;
    if (clean == "." || clean == "..") return {};
    return clean;
}

void JobIntake::IdTCPServer1Connect(Connection& connection) {
    const Settings settings = settings_.Snapshot();
    const sockaddr_storage& peer = connection.Peer();
    const std::string peerText = PeerAddressText(peer);
    const bool loopback = IsLoopback(peer);
    const bool jobAllowed = loopback || settings.AcceptRemoteJobs;
    const bool peerAllowed =
        loopback || InRanges(peer, ParseRanges(settings.AcceptPeers.empty() ? kDefaultAcceptPeers : settings.AcceptPeers));
    if (!jobAllowed && !peerAllowed) {
        log_.AddLogLine("Refused connection from " + peerText + ": not an accepted peer.");
        return;
    }

    if (settings.SaveMode == kSaveModeClient && services_.probePeers) services_.probePeers();
    log_.AddLogLine("New job..");

    // Spool file: temp folder + peer + "_" + stem + ".prn", created exclusively
    // so two jobs in the same millisecond never share one.
    SetNameCounter(1020);
    std::string stem, spoolPath;
    int fd = -1;
    for (int attempt = 0; attempt < kSpoolNameAttempts; ++attempt) {
        stem = UniqueName("");
        if (!Stems().Claim(stem)) continue;
        spoolPath = tempFolder_ + peerText + "_" + stem + ".prn";
        fd = open(spoolPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) break;
        int err = errno;
        Stems().Release(stem);
        errno = err;
        if (err != EEXIST) break;
    }
    struct StemReleaser {
        std::string stem;
        bool held;
        ~StemReleaser() {
            if (held) Stems().Release(stem);
        }
    } releaser{stem, fd >= 0};
    if (fd < 0) log_.AddLogLine("Unable to create spool file " + spoolPath + " : " + LastErrorText());
    const std::string spoolBase = spoolPath.substr(0, spoolPath.size() - 4);

    // Copy every byte into the spool file while watching for the server query.
    CommandWatcher watcher;
    std::vector<char> buffer(kReadChunk);
    while (fd >= 0) {
        long n = connection.Read(buffer.data(), buffer.size());
        if (n <= 0) break;
        for (int q = watcher.Feed(buffer.data(), static_cast<size_t>(n)); q > 0; --q) {
            if (peerAllowed) {
                std::optional<std::string> served = services_.servedList ? services_.servedList() : std::nullopt;
                std::string reply = settings.SaveMode == kSaveModeServer && served
                                        ? "DOMAINS:" + std::to_string(settings.Port) + kSOH + *served + "\r\n"
                                        : std::string("Not in QVP Server mode.\r\n");
                connection.WriteAll(reply);
                log_.AddLogLine("Return Domain list");
            } else {
                log_.AddLogLine("Refused server query from " + peerText + ": not an accepted peer.");
            }
        }
        const char* p = buffer.data();
        size_t left = static_cast<size_t>(n);
        bool failed = false;
        while (left > 0) {
            ssize_t w = write(fd, p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                failed = true;
                break;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
        if (failed) {
            log_.AddLogLine("Unable to write spool file " + spoolPath + " : " + LastErrorText());
            break;
        }
    }
    connection.Close();
    if (fd >= 0 && close(fd) != 0) log_.AddLogLine("Unable to write spool file " + spoolPath + " : " + LastErrorText());
    if (fd < 0) return;

    struct SpoolRemover {
        std::string path;
        ~SpoolRemover() { unlink(path.c_str()); }
    } remover{spoolPath};

    // A PDF job (what Linux applications print) is read as its text from here on.
    if (jobAllowed) {
        std::string why;
        if (!SpoolPdfToText(spoolPath, &why)) {
            log_.AddLogLine("The printed PDF document could not be read: " + why);
            ReportUnusable();
            return;
        }
    }

    if (jobAllowed && RunQueueHooks(spoolPath, spoolBase)) return;

    const std::string spoolText = ReadSpoolText(spoolPath);
    if (spoolText.empty()) return;  // an empty connection: nothing to do

    const std::string frame = TextBetween(spoolText, std::string(1, kSTX), std::string(1, kETX));
    const std::vector<std::string> lines = SplitLines(spoolText);
    const std::string text = frame.empty() && Contains(spoolText, std::string(1, kOverprint))
                                 ? MergeOverprint(lines)
                                 : JoinLinesCrLf(lines);
    if (StartsWith(text, "SVRINFO")) return;

    if (jobAllowed && services_.handleHealthMessage) {
        std::string result;
        try {
            result = services_.handleHealthMessage(text);
        } catch (const std::exception& e) {
            // Never let a failed job vanish: say what happened before the spool goes.
            log_.AddLogLine("Error while composing the message of job " + stem + " : " + e.what());
            prompts_.MessageBox("Quorvel Printer Error",
                                std::string("The printed health message could not be composed. Error was ") + e.what(),
                                MsgIcon::Error, MsgButtons::Ok);
            return;
        }
        if (!result.empty()) {
            unlink(spoolPath.c_str());
            std::string body = result, signedText;
            const std::string marker = std::string(kSignedMarker) + "\r\n";
            size_t m = result.find(marker);
            if (m != std::string::npos) {
                body = result.substr(0, m);
                signedText = result.substr(m + marker.size());
            }
            std::vector<std::string> msgLines = SplitLines(body);
            std::vector<std::string> signedLines = SplitLines(signedText);
            if (msgLines.empty()) return;
            std::string address = PieceOf(msgLines[0], ':', 1);
            // The address becomes part of a file name: it must not name a folder.
            std::string fileAddress = address;
            for (char& c : fileAddress)
                if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '-';
            const std::string name = fileAddress + "_" + stem;
            const std::string extension = "." + LowerCase(TextAfter(msgLines[0], ":"));
            log_.AddLogLine("Generated Message for transmission.");
            if (services_.deliverMessage) {
                try {
                    services_.deliverMessage(msgLines, signedLines, extension, name);
                } catch (const std::exception& e) {
                    log_.AddLogLine("Unable to write electronic message to destination \r\n" + std::string(e.what()));
                }
            }
            return;
        }
    }

    if (!frame.empty() && settings.SaveMode == kSaveModeServer && peerAllowed) {
        AcceptForwardedFrame(spoolPath, frame, settings.SavePath);
    } else if (!jobAllowed) {
        log_.AddLogLine("Refused print job from " + peerText + ": jobs are accepted from this computer only.");
    } else {
        ReportUnusable();
    }
}

bool JobIntake::RunQueueHooks(const std::string& spoolPath, const std::string& spoolBase) {
    const std::string listing = ListFiles(programFolder_ + "*.vxh", 0, 2);
    if (TextBefore(listing, "\r") == "0") return false;
    std::vector<std::string> hooks;
    for (const auto& entry : SplitLines(TextAfter(listing, "\r")))
        if (!entry.empty()) hooks.push_back(entry);

    std::string raw;
    ReadWholeFile(spoolPath, raw);
    const std::string jobText = JoinLinesCrLf(SplitLines(raw));

    for (const auto& hook : hooks) {
        std::string content;
        if (!ReadWholeFile(programFolder_ + hook, content)) {
            log_.AddLogLine("Queue hook " + hook + " could not be read and was skipped.");
            continue;
        }
        std::map<std::string, std::string> values;
        for (const auto& line : SplitLines(content)) {
            if (!Contains(line, "=")) continue;
            std::string key = UpperCase(Trim(TextBefore(line, "=")));
            if (!values.count(key)) values[key] = TextAfter(line, "=");
        }
        const std::string check = Trim(values["FORMATCHECK"]);
        if (check.empty() || !Contains(jobText, check)) continue;

        const std::string target = values["SRCDIR"] + ExtractFileName(spoolBase) + "." + values["FILETYPE"];
        if (WriteFileAtomic(target, jobText)) {
            log_.AddLogLine("Print job queued by " + hook + " to " + target);
        } else {
            std::string err = LastErrorText();
            log_.AddLogLine("Print job could not be queued by " + hook + " to " + target + " : " + err);
            prompts_.MessageBox("Quorvel Printer Error",
                                "Warning. A printed Quorvel document failed to queue properly.Error was " + err,
                                MsgIcon::Error, MsgButtons::Ok);
        }
        return true;
    }
    return false;
}

void JobIntake::AcceptForwardedFrame(const std::string& spoolPath, const std::string& frame,
                                     const std::string& savePath) {
    const std::string rawName = TextBefore(frame, ":");
    std::string extension = TextAfter(frame, ":");
    const bool binary = StartsWith(extension, "BIN:");
    if (binary) extension = TextAfter(extension, ":");

    // A peer's name must never place a file outside the output folder.
    std::string name = SafeFramePart(rawName);
    const std::string safeExtension = SafeFramePart(extension);
    if (name.empty()) {
        log_.AddLogLine("Refused forwarded message: the name \"" + Chomp(rawName) + "\" is not a file name.");
        return;
    }
    if (name != rawName || safeExtension != extension)
        log_.AddLogLine("Forwarded message name \"" + rawName + ":" + extension + "\" reduced to \"" + name +
                        safeExtension + "\".");
    extension = safeExtension;

    auto target = [&](const std::string& x) { return savePath + name + x; };
    if (FileExists(target(extension))) {
        name += '.';
        name += UniqueName("");
    }
    log_.AddLogLine("Accepted Message for " + TextBefore(name, "_"));

    // The temporary file is made exclusively: another job may be writing a
    // message of the same name right now.
    std::string temp = target(".___");
    int tfd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (int attempt = 0; tfd < 0 && errno == EEXIST && attempt < 16; ++attempt) {
        temp = target("." + UniqueName("") + ".___");
        tfd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    }
    std::string error;
    if (tfd < 0) {
        error = "ERROR: " + LastErrorText();
    } else {
        close(tfd);
        if (binary) {
            error = CopyBinaryBody(spoolPath, temp);
        } else {
            std::string body;
            if (!ReadFrameBody(spoolPath, body)) error = "ERROR: " + LastErrorText();
            else if (!WriteFileAtomic(temp, body)) error = "ERROR: " + LastErrorText();
        }
        if (!error.empty()) unlink(temp.c_str());
    }
    if (!error.empty()) {
        log_.AddLogLine("Unable to write electronic message to destination \r\n" + error);
        return;
    }
    std::string moveError;
    std::string placed = MoveIntoPlace(temp, target(extension), moveError);
    if (placed.empty()) {
        unlink(temp.c_str());
        log_.AddLogLine("Unable to write electronic message to destination \r\n" + moveError);
    } else if (placed != target(extension)) {
        log_.AddLogLine("A message named " + target(extension) + " already existed; the new one was saved as " +
                        placed);
    }
}

void JobIntake::ReportUnusable() {
    log_.AddLogLine("Printed document could not be handled by QVP.");
    prompts_.MessageBox("Quorvel Virtual Printer Error.", kUnusableText, MsgIcon::Error, MsgButtons::Ok);
}

}  // namespace qv
