#pragma once
// The file helpers that touch the file system: listings, whole-file reads,
// crash-safe writes, open files for the spool and the monitor folder, and
// what a file is. Each platform gives them in its own way (Linux:
// platform/linux/Files.cpp, Windows: platform/windows/Files.cpp).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/FileSystem.h"

namespace qv {

// Listing attribute bits (as the Windows find functions report them).
inline constexpr int kAttrReadOnly = 0x01, kAttrHidden = 0x02, kAttrDirectory = 0x10, kAttrArchive = 0x20;

// One entry a folder listing found.
struct FoundEntry {
    std::string name;       // without the folder
    std::string shortName;  // the 8.3 name where the file system keeps one, else the name
    int attributes = 0;
    int64_t writeTime = 0, creationTime = 0, accessTime = 0;  // file times (100 ns since 1601, UTC)
    uint64_t size = 0;
};
// The entries matching Mask (folder + wildcard pattern, see MatchesWildcard),
// in the file system's order; a link counts as what it leads to.
std::vector<FoundEntry> FindEntries(const std::string& mask);

// A listing of the entries matching Mask (folder + wildcard pattern):
// count, CR, then one record per entry (the fields chosen by the Fields
// bits, each followed by LF; the record ends with CR). "0" CR when nothing matches.
// Attr 0: files only; 63: everything; otherwise entries having every Attr bit.
std::string ListFiles(const std::string& mask, int attr, int fields);

// What a directory entry is, looked at without following a final link.
struct FileFacts {
    bool regular = false, directory = false, link = false;
    bool ownedByUser = false;    // belongs to the user this program runs as
    bool privateToUser = false;  // nobody else may read or write it
    bool readableByOwner = false;
    uint64_t device = 0, fileId = 0;  // which file it is, across renames
    uint64_t size = 0;
    int64_t modifiedNs = 0;  // last change of the content, ns since 1970
};
// False when there is no such entry (or it cannot be looked at).
bool FactsOf(const std::string& path, FileFacts& facts);

// The names in a folder in the file system's order, without "." and "..",
// each with its facts; entries that vanish while listed are left out.
// False when the folder cannot be read.
struct FolderEntry {
    std::string name;
    FileFacts facts;
};
bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries);

// name (one file name, no folder) as this system lets a file be called.
// Linux takes any name as it is. Windows: a device name (CON, PRN, AUX,
// NUL, COM0-9, LPT0-9, CONIN$, CONOUT$, any case, with or without an
// extension) gets a leading "_"; < > : " / \ | ? *, control characters and
// trailing dots and blanks become "-".
std::string SystemFileName(const std::string& name);

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Creates the folder and any missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& path);
// The program may run it (a file with execute permission where there is one).
bool IsExecutableFile(const std::string& path);

bool ReadWholeFile(const std::string& path, std::string& out);
// Reads a file only when it is a regular file of at most maxBytes: a final
// symbolic link is not followed, and a FIFO or device is refused without
// waiting on it. Empty on success, otherwise why not (fit for the log).
std::string ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out);
// The absolute path with every symbolic link, "." and ".." resolved; empty
// when it does not exist.
std::string RealPath(const std::string& path);
// Writes through a temporary file in the same folder, flushed to disk, then
// renamed over path: readers see the old file or the whole new one. mode:
// permission bits where the platform has them.
bool WriteFileAtomic(const std::string& path, const std::string& content, int mode = 0644);
// Writes content to a new file that must not exist yet, flushed to disk.
// Returns empty on success, otherwise "ERROR: " and the reason.
std::string WriteNewFile(const std::string& path, const std::string& content);
// Gives from the name to, replacing a file of that name (the spool's next
// stage, whose name is its own). False with the reason in LastErrorText().
bool RenameReplacing(const std::string& from, const std::string& to);

// Moves a finished file to its final name without ever replacing another
// file. When the final name is taken, the file goes under the final name's
// stem + "." + a unique stem + its extension instead. Returns the name used,
// or empty (with errorText set) when the move failed.
std::string MoveIntoPlace(const std::string& from, const std::string& finalPath, std::string& errorText);

// The reason the last failed file, socket or process call of this thread gave, as text.
std::string LastErrorText();

// An open file, closed when it goes.
class FileHandle {
   public:
    // A file that must not exist yet (outcome Exists when it does), for
    // writing; readable by this user only when privateToUser.
    static FileHandle CreateNew(const std::string& path, bool privateToUser, FileOutcome* outcome = nullptr);
    // A file created or emptied, for writing.
    static FileHandle CreateOrReplace(const std::string& path);
    static FileHandle ForReading(const std::string& path);
    // For reading only when the entry itself is a regular file: a final
    // link is not followed, and a FIFO or device is never waited on.
    static FileHandle RegularForReading(const std::string& path);
    // Takes over a handle the platform code opened itself (a descriptor or a HANDLE).
    static FileHandle Adopt(intptr_t handle);

    FileHandle() = default;
    FileHandle(FileHandle&& other) noexcept : handle_(other.handle_) { other.handle_ = kClosed; }
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() { Close(); }

    bool IsOpen() const { return handle_ != kClosed; }
    // Bytes read (0 at the end), or -1 when reading failed.
    long Read(char* buffer, size_t size);
    // What is left to read, in out; false when reading failed.
    bool ReadRest(std::string& out);
    // The whole file into out when it is a regular file of at most maxBytes
    // (a file still growing is held to the same limit). Empty on success,
    // otherwise why not (fit for the log); out is then empty.
    std::string ReadRegular(size_t maxBytes, std::string& out);
    // Writes all of it; false when a write failed.
    bool WriteAll(const char* data, size_t size);
    // Flushes the file's content to disk.
    bool Sync();
    // What the open file is (by the handle, so it cannot have been swapped).
    bool Facts(FileFacts& facts) const;
    // Takes an exclusive lock without waiting; false when someone else holds one.
    bool TryLockExclusive();
    // False when the last writes could not be completed.
    bool Close();

   private:
    static constexpr intptr_t kClosed = -1;
    explicit FileHandle(intptr_t handle) : handle_(handle) {}
    intptr_t handle_ = kClosed;  // a descriptor or a HANDLE
};

}  // namespace qv
