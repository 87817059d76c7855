/*
 * Keeps small whole jobs in shared append-only files as checksummed records, so that after a crash
 * the jobs without a final outcome can be found again. Append encodes a job record and, under the
 * mutex, writes it to the current file, opening a fresh file when there is none, the current one
 * is broken, or it has reached kRotateBytes; the Ticket it returns holds that record's file id,
 * offset and stem. Done writes a "done" record with the same stem and lowers the file's open
 * count, and RetireIfFinished deletes a file once nothing in it is open and it takes no more jobs.
 * Read decodes one record from disk by its ticket, while Unfinished and TakeOverLeftovers replay
 * the journals other runs left, pairing "done" records with jobs by stem.
 */
#include "intake/JobJournal.h"

#include <algorithm>
#include <vector>

#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// A record: magic, kind, the lengths of sender, stem and bytes, the three
// themselves, then a checksum of all of it. Lengths are little-endian.
constexpr char kMagic[4] = {'Q', 'V', 'J', '1'};
constexpr char kJob = 'J', kDone = 'D';
// Header is 4 magic + 1 kind + 4 + 4 + 8 length bytes = 21; with the 4-byte trailer, a job with a
// 9-byte sender, 5-byte stem and 100 bytes takes 21 + 9 + 5 + 100 + 4 = 139 bytes.
constexpr size_t kHeader = 4 + 1 + 4 + 4 + 8;
constexpr size_t kTrailer = 4;

void PutLe(std::string& out, uint64_t value, int bytes) {
    // Lowest byte first: 0x0102 written as 4 bytes becomes 02 01 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t GetLe(std::string_view in, size_t at, int bytes) {
    uint64_t value = 0;
    // The unsigned char cast keeps a byte such as 0xFF from sign-extending into the higher bits.
    for (int i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return value;
}

// FNV-1a: enough to tell a torn or damaged record from a whole one.
uint32_t Checksum(std::string_view bytes) {
    // The 32-bit FNV offset basis; 16777619 below is the FNV prime.
    uint32_t h = 2166136261u;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

std::string Encode(char kind, std::string_view sender, std::string_view stem, std::string_view bytes) {
    std::string record;
    record.reserve(kHeader + sender.size() + stem.size() + bytes.size() + kTrailer);
    record.append(kMagic, sizeof kMagic);
    record.push_back(kind);
    PutLe(record, sender.size(), 4);
    PutLe(record, stem.size(), 4);
    PutLe(record, bytes.size(), 8);
    record.append(sender).append(stem).append(bytes);
    // The checksum covers magic through payload and is appended after it, so it is not part of its
    // own input.
    PutLe(record, Checksum(record), 4);
    return record;
}

struct Decoded {
    char kind = 0;
    std::string_view sender, stem, bytes;
    size_t length = 0;  // of the whole record; 0: none here
};

Decoded DecodeAt(std::string_view file, size_t at) {
    Decoded d;
    // Anything shorter than an empty record (25 bytes) or lacking the magic is no record; length 0
    // tells the caller so.
    if (file.size() - at < kHeader + kTrailer || file.compare(at, 4, std::string_view(kMagic, 4)) != 0) return d;
    const uint64_t senderLen = GetLe(file, at + 5, 4), stemLen = GetLe(file, at + 9, 4),
                   bytesLen = GetLe(file, at + 13, 8);
    const uint64_t room = file.size() - at - kHeader - kTrailer;
    // Each length is compared with what is left after the ones before it, so no sum can overflow:
    // with room 10, sender 4 and stem 3, bytes may be at most 3.
    if (senderLen > room || stemLen > room - senderLen || bytesLen > room - senderLen - stemLen) return d;
    const size_t body = at + kHeader;
    const size_t end = body + senderLen + stemLen + bytesLen;
    // A mismatch means a torn or damaged record, reported like no record at all.
    if (GetLe(file, end, 4) != Checksum(file.substr(at, end - at))) return d;
    d.kind = file[at + 4];
    d.sender = file.substr(body, senderLen);
    d.stem = file.substr(body + senderLen, stemLen);
    d.bytes = file.substr(body + senderLen + stemLen, bytesLen);
    // The caller adds this to its position to reach the next record.
    d.length = end + kTrailer - at;
    return d;
}

}  // namespace

JobJournal::~JobJournal() {
    // A journal whose jobs all finished is of no use to the next run.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, f] : files_) {
        f.handle.Close();
        // A file with jobs still open stays on disk, where the next run's TakeOverLeftovers finds
        // it.
        if (f.open == 0) RemoveFile(f.path);
    }
}

bool JobJournal::WriteRecord(File& file, const std::string& record, std::string& why) {
    if (file.broken) {
        why = "the journal " + file.path + " could not be written before";
        return false;
    }
    if (!file.handle.WriteAll(record.data(), record.size())) {
        // Part of the record may be there: a reader stops at it, so nothing
        // may follow it in this file.
        why = "the journal " + file.path + " could not be written: " + LastErrorText();
        file.broken = true;
        return false;
    }
    file.size += record.size();
    return true;
}

JobJournal::Ticket JobJournal::Append(const std::string& sender, const std::string& stem, std::string_view bytes,
                                      std::string& why) {
    // Encoded before the lock is taken, so copying a large job does not hold up other threads.
    const std::string record = Encode(kJob, sender, stem, bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    auto current = files_.find(current_);
    // Clearing current_ first lets RetireIfFinished delete the old file when nothing in it is
    // open; otherwise it stays in files_ until its last Done.
    if (current != files_.end() && (current->second.broken || current->second.size >= kRotateBytes)) {
        const uint64_t old = current_;
        current_ = 0;
        RetireIfFinished(old);
        current = files_.end();
    }
    if (current == files_.end()) {
        File f;
        FileOutcome outcome = FileOutcome::Failed;
        // Only a name that already exists leads to another try, up to 16; any other failure ends
        // the loop at once.
        for (int attempt = 0; attempt < 16 && !f.handle.IsOpen(); ++attempt) {
            f.path = folder_ + kJournalPrefix + UniqueName("") + kJournalSuffix;
            f.handle = FileHandle::CreateNew(f.path, true, &outcome);
            if (!f.handle.IsOpen() && outcome != FileOutcome::Exists) break;
        }
        if (!f.handle.IsOpen()) {
            why = "the journal " + f.path + " could not be created: " + LastErrorText();
            return {};
        }
        // Remembered so that TakeOverLeftovers in this run never treats this file as a leftover.
        ours_.insert(ExtractFileName(f.path));
        current_ = nextId_++;
        current = files_.emplace(current_, std::move(f)).first;
    }
    File& file = current->second;
    // The offset is the file size before the write, where this record starts; a failed write
    // returns an empty ticket and leaves open unchanged.
    Ticket ticket{current_, file.size, stem};
    if (!WriteRecord(file, record, why)) return {};
    ++file.open;
    return ticket;
}

void JobJournal::Done(const Ticket& ticket) {
    if (!ticket) return;
    // A "done" record carries only the stem; Unfinished matches it to its job by stem alone.
    const std::string record = Encode(kDone, {}, ticket.stem, {});
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(ticket.file);
    if (it == files_.end()) return;
    std::string why;
    // Without its record the job is handled again after a crash, and the
    // outbox then finds its message already in place: worth no more than a try.
    WriteRecord(it->second, record, why);
    if (it->second.open > 0) --it->second.open;
    RetireIfFinished(ticket.file);
}

void JobJournal::RetireIfFinished(uint64_t id) {
    auto it = files_.find(id);
    if (it == files_.end() || it->second.open > 0) return;
    // The current file keeps taking jobs until it is full.
    if (id == current_ && !it->second.broken && it->second.size < kRotateBytes) return;
    it->second.handle.Close();
    RemoveFile(it->second.path);
    if (id == current_) current_ = 0;
    files_.erase(it);
}

bool JobJournal::Read(const Ticket& ticket, std::string& bytes) {
    std::string path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = files_.find(ticket.file);
        if (it == files_.end()) return false;
        // Only the path is taken under the lock; the whole file is read without it, so appends by
        // other threads can go on.
        path = it->second.path;
    }
    std::string file;
    if (!ReadWholeFile(path, file) || ticket.offset >= file.size()) return false;
    const Decoded d = DecodeAt(file, ticket.offset);
    // Kind and stem are checked so that the offset is known to hold this ticket's job.
    if (d.length == 0 || d.kind != kJob || d.stem != ticket.stem) return false;
    bytes.assign(d.bytes);
    return true;
}

std::vector<JobJournal::Record> JobJournal::Unfinished(const std::string& fileBytes) {
    std::vector<Record> jobs;
    const std::string_view file(fileBytes);
    for (size_t at = 0; at < file.size();) {
        const Decoded d = DecodeAt(file, at);
        if (d.length == 0) break;
        at += d.length;
        if (d.kind == kJob) {
            jobs.push_back(Record{std::string(d.sender), std::string(d.stem), std::string(d.bytes)});
        } else if (d.kind == kDone) {
            // The earliest job with that stem is dropped; a "done" record without a matching job
            // is ignored.
            auto done = std::find_if(jobs.begin(), jobs.end(), [&](const Record& r) { return r.stem == d.stem; });
            if (done != jobs.end()) jobs.erase(done);
        }
    }
    return jobs;
}

size_t JobJournal::TakeOverLeftovers(const Leftover& take, std::string& why) {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& name : FolderEntries(folder_))
            if (StartsWith(name, kJournalPrefix) && EndsWith(name, kJournalSuffix) && !ours_.count(name))
                names.push_back(name);
    }
    // Names carry their time of creation: the oldest jobs first.
    std::sort(names.begin(), names.end());
    size_t taken = 0;
    for (const auto& name : names) {
        const std::string path = folder_ + name;
        // Another user's programs may share the temporary folder.
        if (!IsOwnRegularFile(path)) continue;
        std::string bytes;
        if (!ReadWholeFile(path, bytes)) {
            why += "the journal " + path + " could not be read: " + LastErrorText() + ". ";
            continue;
        }
        bool all = true;
        for (const Record& r : Unfinished(bytes)) {
            if (take(r.sender, r.stem, r.bytes))
                ++taken;
            else
                all = false;
        }
        // A journal is deleted only when take accepted every unfinished job in it.
        if (!all) {
            why += "not every job of the journal " + path + " could be taken over; it is left in place. ";
            continue;
        }
        RemoveFile(path);
    }
    return taken;
}

}  // namespace qv
