#pragma once
// File helpers: folder listings, unique name stems, whole-file reads and
// crash-safe writes.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/DateTime.h"

namespace qv {

// A listing of the entries matching Mask (folder + wildcard pattern):
// count, CR, then one record per entry (the fields chosen by the Fields
// bits, each followed by LF; the record ends with CR). "0" CR when nothing matches.
// Attr 0: files only; 63: everything; otherwise entries having every Attr bit.
std::string ListFiles(const std::string& mask, int attr, int fields);

// File time (100 ns units since 1601-01-01 UTC) to a local date-time.
TDateTime FileTimeToLocal(int64_t fileTime);

// Hexadecimal form of the local time yyyymmddhhnnsszzz, the name counter, Suffix.
std::string UniqueName(const std::string& suffix);
// The process-wide name counter (starts at 222; every job sets it to 1020).
void SetNameCounter(int value);

bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
// Creates the folder and any missing parents; true when it exists afterwards.
bool ForceDirectories(const std::string& path);
// Adds a trailing '/' when missing (an empty path stays empty).
std::string IncludeTrailingSlash(const std::string& path);
// The file name without its folder part.
std::string ExtractFileName(const std::string& path);

bool ReadWholeFile(const std::string& path, std::string& out);
// Reads a file only when it is a regular file of at most maxBytes: a final
// symbolic link is not followed, and a FIFO or device is refused without
// waiting on it. Empty on success, otherwise why not (fit for the log).
std::string ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out);
// The absolute path with every symbolic link, "." and ".." resolved; empty
// when it does not exist.
std::string RealPath(const std::string& path);
// Writes through a temporary file in the same folder, flushed to disk, then
// renamed over path: readers see the old file or the whole new one.
bool WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode = 0644);
// Writes content to a new file that must not exist yet, flushed to disk.
// Returns empty on success, otherwise "ERROR: " and the reason.
std::string WriteNewFile(const std::string& path, const std::string& content);

// Moves a finished file to its final name without ever replacing another
// file. When the final name is taken, the file goes under the final name's
// stem + "." + a unique stem + its extension instead. Returns the name used,
// or empty (with errorText set) when the move failed.
std::string MoveIntoPlace(const std::string& from, const std::string& finalPath, std::string& errorText);

// errno as text.
std::string LastErrorText();

}  // namespace qv
