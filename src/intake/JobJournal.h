#pragma once
// The journal of small whole jobs: instead of a spool file each, a job held
// in memory is appended as one record to a shared file before its sender
// learns it was taken, and a second record says when its outcome is final.
// A burst of small jobs then costs no file of its own per job. A file whose
// jobs are all finished is removed once it has grown past kRotateBytes; the
// next job starts a new one. A journal left by an earlier run is turned back
// into spool files at start-up (TakeOverLeftovers), so the ordinary recovery
// handles its unfinished jobs.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "platform/Files.h"

namespace qv {

inline constexpr const char* kJournalPrefix = "qvjournal_";
inline constexpr const char* kJournalSuffix = ".qvj";

class JobJournal {
public:
    // Where a job's record is, for Done and Read.
    struct Ticket {
        uint64_t file = 0;  // 0: not journalled
        uint64_t offset = 0;
        std::string stem;
        explicit operator bool() const { return file != 0; }
    };
    // A file of finished jobs is replaced once it is this large.
    static constexpr uint64_t kRotateBytes = 4u << 20;

    explicit JobJournal(std::string folder) : folder_(std::move(folder)) {}
    ~JobJournal();
    JobJournal(const JobJournal&) = delete;
    JobJournal& operator=(const JobJournal&) = delete;

    // Appends a whole job. An empty ticket when it could not be written
    // (why says so); the job must then take the spool file's way.
    Ticket Append(const std::string& sender, const std::string& stem, std::string_view bytes, std::string& why);
    // The job's outcome is final: it is not handled again after a crash.
    void Done(const Ticket& ticket);
    // The job's bytes as they were appended; false when they cannot be read back.
    bool Read(const Ticket& ticket, std::string& bytes);

    // A job of a journal another run left unfinished: sender, stem, bytes.
    using Leftover = std::function<bool(const std::string& sender, const std::string& stem, const std::string& bytes)>;
    // Hands every unfinished job of the journals earlier runs left in the
    // folder to take, oldest file first, then removes each journal whose jobs
    // were all taken. Returns the number of jobs handed over. Journals of this
    // run, and files of other users, are left alone. why lists what failed.
    size_t TakeOverLeftovers(const Leftover& take, std::string& why);

    // The records of one journal file, as TakeOverLeftovers reads them: the
    // jobs without a "done" record, in order. A torn or damaged record ends
    // the reading (nothing after it was ever acknowledged).
    struct Record {
        std::string sender, stem, bytes;
    };
    static std::vector<Record> Unfinished(const std::string& fileBytes);

private:
    struct File {
        std::string path;
        FileHandle handle;
        uint64_t size = 0;
        size_t open = 0;      // jobs appended and not yet done
        bool broken = false;  // a write failed: nothing more goes into it
    };
    bool WriteRecord(File& file, const std::string& record, std::string& why);
    void RetireIfFinished(uint64_t id);

    const std::string folder_;
    std::mutex mutex_;
    std::map<uint64_t, File> files_;
    uint64_t current_ = 0;  // the file new jobs go into; 0: none yet
    uint64_t nextId_ = 1;
    std::set<std::string> ours_;  // names of this run's journals, never taken over
};

}  // namespace qv
