#include "intake/JobIntake.h"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "intake/CommandWatcher.h"
#include "intake/PdfText.h"
#include "intake/PeerPolicy.h"
#include "intake/Spool.h"
#include "platform/Files.h"
#include "platform/UserPrompts.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Jobs up to this size are held in memory until their outcome is known.
constexpr size_t kHeldInMemory = 64 * 1024;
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

// A new job's spool file: folder + sender + "_" + stem + ".prn", created
// exclusively so two jobs in the same millisecond never share one. On
// success the stem is claimed and the caller releases it; otherwise why
// says what went wrong.
// A new job's stem, claimed for it (the caller releases it); false when no
// free one turned up.
bool ClaimStem(std::string& stem) {
    SetNameCounter(1020);
    for (int attempt = 0; attempt < kSpoolNameAttempts; ++attempt)
        if (Stems().Claim(stem = UniqueName(""))) return true;
    return false;
}

// bytes as a new file readable by this user only. Empty on success,
// otherwise why not; nothing is left then.
std::string WritePrivateFile(const std::string& path, const std::string& bytes) {
    FileHandle file = FileHandle::CreateNew(path, true);
    const bool written = file.IsOpen() && file.WriteAll(bytes.data(), bytes.size());
    std::string why = written ? std::string() : LastErrorText();
    if (!file.Close() && why.empty()) why = LastErrorText();
    if (!why.empty()) RemoveFile(path);
    return why;
}

FileHandle CreateSpoolFile(const std::string& folder, const std::string& senderText, std::string& stem,
                           std::string& spoolPath, std::string& why) {
    for (int attempt = 0; attempt < kSpoolNameAttempts; ++attempt) {
        if (!ClaimStem(stem)) break;
        spoolPath = folder + senderText + "_" + stem + kSpoolArriving;
        FileOutcome created = FileOutcome::Failed;
        FileHandle spool = FileHandle::CreateNew(spoolPath, true, &created);
        if (spool.IsOpen()) return spool;
        why = LastErrorText();
        Stems().Release(stem);
        if (created != FileOutcome::Exists) break;
    }
    return {};
}

std::string Chomp(const std::string& s) {
    std::string out = s;
    while (!out.empty() && (out.back() == '\r' || out.back() == '\n')) out.pop_back();
    return out;
}

// Above this size a job is looked at on disk before it is read into memory.
constexpr uint64_t kScanOnlyAbove = 1u << 20;

struct SpoolFacts {
    uint64_t size = 0;
    bool stx = false;        // may hold a forwarded frame
    bool keyword = false;    // holds the health-message keyword
    bool overprint = false;  // holds a bare CR, which may hide the keyword until lines are merged
    bool svrinfo = false;    // opens with the server query
};

SpoolFacts ScanSpool(const std::string& path) {
    SpoolFacts facts;
    FileHandle file = FileHandle::ForReading(path);
    if (!file.IsOpen()) return facts;
    const std::string_view keyword = kHealthMessageKeyword;
    std::string window;  // the end of the previous chunk, so a keyword across two chunks is found
    const std::unique_ptr<char[]> buffer(new char[kReadChunk]);  // not zeroed: read over at once
    char previous = 0;
    for (;;) {
        const long n = file.Read(buffer.get(), kReadChunk);
        if (n <= 0) break;
        const std::string_view chunk(buffer.get(), static_cast<size_t>(n));
        if (facts.size == 0) facts.svrinfo = StartsWith(chunk, "SVRINFO");
        facts.size += static_cast<uint64_t>(n);
        if (!facts.stx) facts.stx = chunk.find(kSTX) != std::string_view::npos;
        if (!facts.overprint) {
            // A CR not followed by LF, also across the end of the previous chunk.
            if (previous == '\r' && chunk[0] != '\n') facts.overprint = true;
            for (size_t cr = chunk.find('\r'); !facts.overprint && cr != std::string_view::npos;
                 cr = chunk.find('\r', cr + 1))
                if (cr + 1 < chunk.size() && chunk[cr + 1] != '\n') facts.overprint = true;
        }
        previous = chunk.back();
        if (!facts.keyword) {
            window.append(chunk);
            facts.keyword = window.find(keyword) != std::string::npos;
            window.erase(0, window.size() > keyword.size() ? window.size() - keyword.size() : 0);
        }
    }
    return facts;
}

// MergeOverprint line by line, without a list of every line of the job.
std::string MergeOverprintText(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    ForEachLine(text, [&](std::string_view line) {
        if (line.find(kOverprint) == std::string_view::npos) {
            out.append(line);
            out += "\r\n";
        } else {
            out += MergeOverprint({std::string(line)});
        }
    });
    return out;
}

// The first bytes of a connection from a sender that may not print: a
// forwarded frame or the server query, or else a print job to refuse.
bool OpensFrameOrQuery(std::string_view head) {
    constexpr std::string_view kQuery = "SVRINFO";
    if (head.empty() || head[0] == kSTX) return true;
    const size_t n = std::min(head.size(), kQuery.size());
    return head.substr(0, n) == kQuery.substr(0, n);
}

}  // namespace

JobIntake::JobIntake(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, std::string programFolder,
                     std::string tempFolder, Services services)
    : settings_(settings),
      log_(log),
      prompts_(prompts),
      programFolder_(std::move(programFolder)),
      tempFolder_(std::move(tempFolder)),
      services_(std::move(services)),
      journal_(tempFolder_) {}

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

JobIntake::Sender JobIntake::SenderOf(const IpEndpoint& peer) const {
    const Settings settings = settings_.Snapshot();
    Sender sender;
    sender.text = PeerAddressText(peer);
    const bool loopback = IsLoopback(peer);
    sender.jobAllowed = loopback || settings.AcceptRemoteJobs;
    sender.peerAllowed =
        loopback || InRanges(peer, ParseRanges(settings.AcceptPeers.empty() ? kDefaultAcceptPeers : settings.AcceptPeers));
    return sender;
}

void JobIntake::IdTCPServer1Connect(Connection& connection) {
    const Settings settings = settings_.Snapshot();
    const Sender sender = SenderOf(connection.Peer());
    const std::string& peerText = sender.text;
    if (!sender.jobAllowed && !sender.peerAllowed) {
        log_.AddLogLine("Refused connection from " + peerText + ": not an accepted peer.");
        return;
    }

    if (settings.SaveMode == kSaveModeClient && services_.probePeers) services_.probePeers();
    log_.AddLogLine("New job..");

    // The spool file is made only when the job outgrows memory or has to be
    // kept; a small whole job goes into the shared journal instead.
    std::string stem, spoolPath;
    FileHandle spool;
    struct StemReleaser {
        std::string& stem;
        bool held = false;
        ~StemReleaser() {
            if (held) Stems().Release(stem);
        }
    } releaser{stem};
    auto openSpool = [&]() -> bool {
        std::string createError;
        spool = CreateSpoolFile(tempFolder_, peerText, stem, spoolPath, createError);
        releaser.held = spool.IsOpen();
        if (!spool.IsOpen()) log_.AddLogLine("Unable to create spool file " + spoolPath + " : " + createError);
        return spool.IsOpen();
    };

    // Until the job is safely in the journal, the connection ends with a
    // reset whatever happens, so a sender never takes an unrecorded job as printed.
    connection.SetAbortOnClose(true);

    // Copy every byte into the spool file while watching for the server query.
    // Only a normal close by the sender ends a whole job; anything else cut it short.
    std::string cutShort, refused;
    CommandWatcher watcher;
    // Not zeroed: every job would pay for clearing bytes that are read over at once.
    std::unique_ptr<char[]> buffer(new char[kReadChunk]);
    const uint64_t sizeLimit = static_cast<uint64_t>(std::max(1, settings.JobSizeLimit)) << 20;
    uint64_t received = 0;
    // A small job is held in memory as it arrives and reaches its spool file
    // only when it grows past kHeldInMemory or has to be kept.
    std::string held;
    bool spilled = false;
    auto spill = [&]() -> bool {
        spilled = true;
        if (!spool.IsOpen() && !openSpool()) return false;
        const bool ok = held.empty() || spool.WriteAll(held.data(), held.size());
        std::string().swap(held);
        return ok;
    };
    for (;;) {
        long n = connection.Read(buffer.get(), kReadChunk);
        if (n < 0) {
            cutShort = connection.TimedOut()
                           ? "nothing arrived for " + std::to_string(settings.JobIdleTimeout) + " s"
                           : "the connection failed: " + connection.ErrorText();
            break;
        }
        if (n == 0) {
            if (connection.Stopped()) cutShort = "the job port was closed while it arrived";
            break;
        }
        // A sender that may only forward messages shows at its first byte
        // whether this is a frame (or a server query); a print job goes no further.
        if (received == 0 && !sender.jobAllowed && !OpensFrameOrQuery(std::string_view(buffer.get(), n))) {
            refused = "Refused print job from " + peerText + ": jobs are accepted from this computer only.";
            break;
        }
        received += static_cast<uint64_t>(n);
        if (received > sizeLimit) {
            refused = "The job " + stem + " from " + peerText + " is larger than the Job Size Limit (" +
                      std::to_string(settings.JobSizeLimit) + " MiB) and was refused.";
            break;
        }
        for (int q = watcher.Feed(buffer.get(), static_cast<size_t>(n)); q > 0; --q) {
            if (sender.peerAllowed) {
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
        if (!spilled && held.size() + static_cast<size_t>(n) <= kHeldInMemory) {
            held.append(buffer.get(), static_cast<size_t>(n));
        } else if (!spill() || !spool.WriteAll(buffer.get(), static_cast<size_t>(n))) {
            cutShort = "the spool file " + spoolPath + " could not be written: " + LastErrorText();
            break;
        }
    }
    // A small job whose outcome shows from its bytes alone ends here, before
    // the sender learns we are done: nothing of it needs the journal.
    if (refused.empty() && cutShort.empty() && !spilled && FinishedInMemory(held, sender)) {
        connection.SetAbortOnClose(false);
        connection.Close();
        return;
    }
    if (!refused.empty()) {
        connection.Close();  // still set to reset: the sender learns the job was not taken
        if (spool.IsOpen()) {
            spool.Close();
            RemoveFile(spoolPath);
        }
        log_.AddLogLine(refused);
        return;
    }
    // A connection cut short before it sent anything but a server query held no job.
    if (!cutShort.empty() && !spilled && (held.empty() || StartsWith(held, "SVRINFO"))) {
        connection.Close();
        return;
    }
    if (cutShort.empty() && !spilled && !NeedsSpoolFile(held, sender)) {
        // Recorded before the sender learns that we are done, like a spool file.
        std::string why;
        releaser.held = ClaimStem(stem);
        JobJournal::Ticket ticket;
        if (releaser.held) ticket = journal_.Append(peerText, stem, held, why);
        if (ticket) {
            connection.SetAbortOnClose(false);
            connection.Close();
            buffer.reset();
            ProcessHeld(std::move(held), ticket, sender);
            return;
        }
        if (releaser.held) Stems().Release(stem);
        releaser.held = false;
        log_.AddLogLine("A job from " + peerText + " goes to a spool file of its own: " +
                        (why.empty() ? std::string("no free name") : why));
    }
    if (!spilled && !spill() && cutShort.empty())
        cutShort = "the spool file " + spoolPath + " could not be written: " + LastErrorText();
    if (spool.IsOpen() && !spool.Close() && cutShort.empty())
        cutShort = "the spool file " + spoolPath + " could not be written: " + LastErrorText();
    if (!cutShort.empty()) {
        connection.Close();
        if (!spoolPath.empty()) KeepCutShort(spoolPath, stem, cutShort);
        return;
    }

    // Whole: marked before anything else happens (and before the sender
    // learns that we are done), so a crash from here on leaves a job that the
    // next start handles again.
    const std::string journal = spoolPath.substr(0, spoolPath.size() - std::strlen(kSpoolArriving)) + kSpoolComplete;
    if (!RenameReplacing(spoolPath, journal)) {
        const std::string why = "its spool file could not be marked complete: " + LastErrorText();
        connection.Close();
        KeepCutShort(spoolPath, stem, why);
        return;
    }
    connection.SetAbortOnClose(false);
    connection.Close();
    // In a burst many jobs are handled at once: none keeps its read buffer meanwhile.
    buffer.reset();
    ProcessJob(journal, sender, stem, false);
}

bool JobIntake::FinishedInMemory(const std::string& job, const Sender& sender) {
    // An empty connection, or only a server query (answered while it arrived): nothing to do.
    const bool nothing = job.empty() || StartsWith(job, "SVRINFO");
    if (!nothing) {
        if (!sender.jobAllowed) return false;
        // Unusable when it is no PDF, no frame, no health message; a CR that is no
        // line end overprints, and merging may make the keyword, so such a job is read in full.
        if (LooksLikePdf(job) || job.find(kSTX) != std::string::npos || Contains(job, kHealthMessageKeyword))
            return false;
        for (size_t cr = job.find('\r'); cr != std::string::npos; cr = job.find('\r', cr + 1))
            if (cr + 1 < job.size() && job[cr + 1] != '\n') return false;
    }
    // Queue hooks act on the spool file, so with any hook present every job
    // takes the full path. Looked up last: a job the bytes already send that
    // way lists the folder once, in ProcessJob.
    if (QueueHooksPresent()) return false;
    if (!nothing) ReportUnusable();
    return true;
}

void JobIntake::KeepCutShort(const std::string& spoolPath, const std::string& stem, const std::string& why) {
    // A connection that sent nothing, or only a server query, holds no job.
    // Only its first bytes are read: what was cut short may be large.
    char head[7] = {};
    long got = 0;
    if (FileHandle spool = FileHandle::ForReading(spoolPath); spool.IsOpen()) got = spool.Read(head, sizeof head);
    if (got == 0 || (got == sizeof head && std::string_view(head, sizeof head) == "SVRINFO")) {
        RemoveFile(spoolPath);
        return;
    }
    std::string kept = services_.keep ? services_.keep(spoolPath, ".partial") : std::string();
    log_.AddLogLine("The job " + stem + " was cut short (" + why + "): nothing of it was delivered" +
                    (kept.empty() ? std::string(".") : "; what arrived is kept in " + kept));
    if (kept.empty()) RemoveFile(spoolPath);
}

size_t JobIntake::RecoverJournal() {
    // Unfinished jobs of the shared journals become spool files first, so
    // they are handled below like every job a crash left complete.
    std::string why;
    journal_.TakeOverLeftovers(
        [&](const std::string& sender, const std::string& stem, const std::string& bytes) {
            // The names come from a file of ours, but still make no path of anything else.
            IpEndpoint peer;
            if (!ParsePeerAddress(sender, peer) || stem.empty() ||
                stem.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") !=
                    std::string::npos) {
                log_.AddLogLine("A job left by the last run names no usable sender or stem and is left in its journal.");
                return false;
            }
            const std::string base = tempFolder_ + sender + "_" + stem;
            // A file of that name is this job from a take-over that did not finish.
            RemoveFile(base + kSpoolArriving);
            std::string failure = WritePrivateFile(base + kSpoolArriving, bytes);
            if (failure.empty() && !RenameReplacing(base + kSpoolArriving, base + kSpoolComplete))
                failure = LastErrorText();
            if (!failure.empty()) {
                log_.AddLogLine("The job " + stem + " left by the last run could not be taken up: " + failure);
                RemoveFile(base + kSpoolArriving);
                return false;
            }
            return true;
        },
        why);
    if (!why.empty()) log_.AddLogLine("The journal of the last run: " + why);
    std::vector<std::string> names = FolderEntries(tempFolder_);
    // Stems are times: the oldest job first, whoever sent it.
    auto stemOf = [](const std::string& n) { return n.substr(n.rfind('_') == std::string::npos ? 0 : n.rfind('_')); };
    std::sort(names.begin(), names.end(),
              [&](const std::string& a, const std::string& b) { return stemOf(a) < stemOf(b); });
    size_t handled = 0;
    for (const auto& name : names) {
        const std::string path = tempFolder_ + name;
        std::string suffix;
        for (const char* s : {kSpoolArriving, kSpoolComplete, kSpoolAgain})
            if (EndsWith(name, s)) suffix = s;
        if (suffix.empty() || !Contains(name, "_")) continue;
        // Only our own spool files: another user's programs may share the temporary folder.
        if (!IsOwnRegularFile(path)) continue;
        const std::string base = name.substr(0, name.size() - suffix.size());
        const std::string stem = base.substr(base.rfind('_') + 1);
        // Recovery runs beside new jobs: a stem that is claimed belongs to a job of this run.
        if (!Stems().Claim(stem)) continue;
        struct StemReleaser {
            std::string stem;
            ~StemReleaser() { Stems().Release(stem); }
        } releaser{stem};
        if (suffix == kSpoolArriving) {
            KeepCutShort(path, stem, "the program ended while it arrived");
            continue;
        }
        if (suffix == kSpoolAgain) {
            // Handling it again already failed to finish once: a person must look at it.
            std::string kept = services_.keep ? services_.keep(path, "") : std::string();
            log_.AddLogLine("The job " + stem + " could not be finished after a restart either" +
                            (kept.empty() ? std::string(".") : "; it is kept in " + kept));
            continue;
        }
        const std::string again = tempFolder_ + base + kSpoolAgain;
        if (!RenameReplacing(path, again)) {
            log_.AddLogLine("Unable to take up job " + stem + " again : " + LastErrorText());
            continue;
        }
        // The sender's address is the part of the name before the stem.
        IpEndpoint peer;
        const std::string peerText = base.substr(0, base.rfind('_'));
        if (!ParsePeerAddress(peerText, peer)) {
            std::string kept = services_.keep ? services_.keep(again, "") : std::string();
            log_.AddLogLine("The job " + stem + " left by the last run names no sender it can be checked against" +
                            (kept.empty() ? std::string(".") : "; it is kept in " + kept));
            continue;
        }
        log_.AddLogLine("The job " + stem + " from " + peerText + " was complete when the last run ended; it is handled again.");
        ProcessJob(again, SenderOf(peer), stem, true);
        ++handled;
    }
    return handled;
}

void JobIntake::ProcessJob(const std::string& spoolPath, const Sender& sender, const std::string& stem, bool again) {
    const Settings settings = settings_.Snapshot();
    const bool jobAllowed = sender.jobAllowed;
    const std::string spoolBase = spoolPath.substr(0, spoolPath.rfind('.'));

    // The journal goes when the outcome is final; a failure of delivery itself keeps it.
    struct SpoolRemover {
        std::string path;
        bool keep = false;
        ~SpoolRemover() {
            if (!keep) RemoveFile(path);
        }
    } remover{spoolPath};

    // A PDF job (what Linux applications print) is read as its text from here on.
    if (jobAllowed) {
        std::string why;
        if (!SpoolPdfToText(spoolPath, &why, settings.PdfPageLimit, settings.PdfTimeLimit)) {
            log_.AddLogLine("The printed PDF document could not be read: " + why);
            ReportUnusable();
            return;
        }
    }

    if (jobAllowed && RunQueueHooks(spoolPath, spoolBase)) return;

    // A big job that holds neither the keyword nor a frame is not read into
    // memory at all: what it is shows from one pass over the file.
    if (const SpoolFacts facts = ScanSpool(spoolPath); facts.size > kScanOnlyAbove && !facts.stx && !facts.keyword &&
                                                       !facts.overprint && !facts.svrinfo) {
        if (jobAllowed)
            ReportUnusable();
        else
            log_.AddLogLine("Refused print job from " + sender.text + ": jobs are accepted from this computer only.");
        return;
    }

    std::string spoolText = ReadSpoolText(spoolPath);
    if (spoolText.empty()) return;  // an empty connection: nothing to do
    remover.keep = HandleJobText(
        settings, std::move(spoolText), sender, stem, again, [&](std::string& body) { return ReadFrameBody(spoolPath, body); },
        [&] { return services_.keep ? services_.keep(spoolPath, "") : std::string(); });
}

void JobIntake::ProcessHeld(std::string job, const JobJournal::Ticket& ticket, const Sender& sender) {
    struct DoneMarker {
        JobJournal& journal;
        const JobJournal::Ticket& ticket;
        ~DoneMarker() { journal.Done(ticket); }
    } done{journal_, ticket};
    // A frame's body goes on exactly as it came; the text is marked in place below.
    std::string frameBody;
    if (job.find(kSTX) != std::string::npos)
        if (const size_t etx = job.find(kETX); etx != std::string::npos) frameBody = job.substr(etx + 1);
    MarkOverprint(job);
    HandleJobText(
        settings_.Snapshot(), std::move(job), sender, ticket.stem, false,
        [&](std::string& body) {
            body = std::move(frameBody);
            return true;
        },
        [&]() -> std::string {
            // Only now does the job need a file of its own: the undelivered folder keeps files.
            std::string bytes;
            const std::string path = tempFolder_ + sender.text + "_" + ticket.stem + kSpoolComplete;
            if (!journal_.Read(ticket, bytes)) return {};
            if (const std::string why = WritePrivateFile(path, bytes); !why.empty()) {
                log_.AddLogLine("The job " + ticket.stem + " could not be written to " + path + " : " + why);
                return {};
            }
            std::string kept = services_.keep ? services_.keep(path, "") : std::string();
            if (kept.empty()) RemoveFile(path);
            return kept;
        });
}

bool JobIntake::HandleJobText(const Settings& settings, std::string spoolText, const Sender& sender,
                              const std::string& stem, bool again, const std::function<bool(std::string&)>& readFrameBody,
                              const std::function<std::string()>& keepJob) {
    const bool jobAllowed = sender.jobAllowed;
    const bool peerAllowed = sender.peerAllowed;
    const std::string frame = TextBetween(spoolText, std::string(1, kSTX), std::string(1, kETX));
    std::string text = frame.empty() && Contains(spoolText, std::string(1, kOverprint)) ? MergeOverprintText(spoolText)
                                                                                      : NormalizeLineEnds(std::move(spoolText));
    std::string().swap(spoolText);  // a frame's body is read again; the text is all that is needed now
    if (StartsWith(text, "SVRINFO")) return false;

    if (jobAllowed && services_.handleHealthMessage) {
        ComposeResult result;
        try {
            result = services_.handleHealthMessage(std::move(text));  // a long job is held once
        } catch (const std::exception& e) {
            // Never let a failed job vanish: say what happened before the spool goes.
            log_.AddLogLine("Error while composing the message of job " + stem + " : " + e.what());
            prompts_.MessageBox("Quorvel Printer Error",
                                std::string("The printed health message could not be composed. Error was ") + e.what(),
                                MsgIcon::Error, MsgButtons::Ok);
            return false;
        }
        if (result.status == ComposeStatus::Stopped) return false;  // a check, the user or a failed fill ended it, and said so
        if (result.status == ComposeStatus::Composed) {
            log_.AddLogLine("Generated Message for transmission.");
            if (services_.deliverMessage) {
                try {
                    services_.deliverMessage(std::move(result.message), stem, again);
                } catch (const std::exception& e) {
                    log_.AddLogLine("Unable to write electronic message to destination \r\n" + std::string(e.what()));
                    std::string kept = keepJob();
                    if (!kept.empty()) {
                        log_.AddLogLine("The job " + stem + " is kept in " + kept);
                        return true;
                    }
                }
            }
            return false;
        }
    }

    if (!frame.empty() && settings.SaveMode == kSaveModeServer && peerAllowed) {
        AcceptForwardedFrame(readFrameBody, frame, settings.SavePath, again);
    } else if (!jobAllowed) {
        log_.AddLogLine("Refused print job from " + sender.text + ": jobs are accepted from this computer only.");
    } else {
        ReportUnusable();
    }
    return false;
}

bool JobIntake::QueueHooksPresent() const { return TextBefore(ListFiles(programFolder_ + "*.vxh", 0, 2), "\r") != "0"; }

bool JobIntake::NeedsSpoolFile(const std::string& job, const Sender& sender) const {
    return sender.jobAllowed && (LooksLikePdf(job) || QueueHooksPresent());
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

void JobIntake::AcceptForwardedFrame(const std::function<bool(std::string&)>& readFrameBody, const std::string& frame,
                                     const std::string& savePath, bool again) {
    const std::string rawName = TextBefore(frame, ":");
    std::string extension = TextAfter(frame, ":");
    if (StartsWith(extension, "BIN:")) extension = TextAfter(extension, ":");

    // A peer's name must never place a file outside the output folder.
    std::string name = SafeFramePart(rawName);
    const std::string safeExtension = SafeFramePart(extension);
    if (name.empty()) {
        log_.AddLogLine("Refused forwarded message: the name \"" + Chomp(rawName) + "\" is not a file name.");
        return;
    }
    // And never a name the system refuses or reads as a device.
    const std::string placed = SystemFileName(name + safeExtension);
    if (name != rawName || safeExtension != extension || placed != name + safeExtension)
        log_.AddLogLine("Forwarded message name \"" + rawName + ":" + extension + "\" reduced to \"" + placed + "\".");
    log_.AddLogLine("Accepted Message for " + TextBefore(name, "_"));

    // Text and binary frames alike: the bytes after ETX, exactly as received.
    std::string body;
    if (!readFrameBody(body)) {
        log_.AddLogLine("Unable to write electronic message to destination \r\nERROR: " + LastErrorText());
        return;
    }
    if (services_.placeForwarded) services_.placeForwarded(savePath, placed, body, again);
}

bool JobIntake::HandleDocument(const std::string& senderText, const std::string& bytes) {
    IpEndpoint peer;
    if (!ParsePeerAddress(senderText, peer)) {
        log_.AddLogLine("Refused document from \"" + senderText + "\": not an address.");
        return false;
    }
    const Sender sender = SenderOf(peer);
    if (settings_.Snapshot().SaveMode == kSaveModeClient && services_.probePeers) services_.probePeers();
    log_.AddLogLine("New job..");

    std::string stem, spoolPath, createError;
    FileHandle spool = CreateSpoolFile(tempFolder_, sender.text, stem, spoolPath, createError);
    if (!spool.IsOpen()) {
        log_.AddLogLine("Unable to create spool file " + spoolPath + " : " + createError);
        return false;
    }
    struct StemReleaser {
        std::string stem;
        ~StemReleaser() { Stems().Release(stem); }
    } releaser{stem};
    bool written = spool.WriteAll(bytes.data(), bytes.size());
    if (!spool.Close()) written = false;
    const std::string journal = spoolPath.substr(0, spoolPath.size() - std::strlen(kSpoolArriving)) + kSpoolComplete;
    if (!written || !RenameReplacing(spoolPath, journal)) {
        KeepCutShort(spoolPath, stem, "the spool file " + spoolPath + " could not be written: " + LastErrorText());
        return false;
    }
    ProcessJob(journal, sender, stem, false);
    return true;
}

void JobIntake::ReportUnusable() {
    log_.AddLogLine("Printed document could not be handled by QVP.");
    prompts_.MessageBox("Quorvel Virtual Printer Error.", kUnusableText, MsgIcon::Error, MsgButtons::Ok);
}

}  // namespace qv
