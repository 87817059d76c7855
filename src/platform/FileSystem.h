#pragma once
// The file operations that durable delivery rests on, with the guarantees it
// needs spelt out, so each platform can give them in its own way (Linux:
// platform/linux/FileSystem.cpp).
#include <string>
#include <vector>

namespace qv {

enum class FileOutcome {
    Ok,
    Exists,  // the target name is taken; nothing was changed
    Failed,  // see the error text
};

struct FileResult {
    FileOutcome outcome = FileOutcome::Failed;
    std::string error;  // why, when it failed
    bool crossesFileSystems = false;  // MoveNoReplace failed only because to is on another file system
    bool Ok() const { return outcome == FileOutcome::Ok; }
};

// Creates path, which must not exist, with bytes in it, flushed to disk.
// Nothing is left behind when it fails. mode: permission bits where the
// platform has them.
FileResult WriteNewFileSynced(const std::string& path, const std::string& bytes, int mode);
// As WriteNewFileSynced, but the content is on disk only once
// SyncFolderAndFiles has been called for its folder afterwards, so that one
// flush serves many files written at once.
FileResult WriteNewFileToSync(const std::string& path, const std::string& bytes, int mode);
// Flushes to disk every file written by WriteNewFileToSync in folder so far
// and every name given in it (what SyncFolder does), in one go.
bool SyncFolderAndFiles(const std::string& folder);
// Gives from the name to, which must not exist: another file of that name is
// never replaced (Exists). Also for folders. Within one file system.
FileResult MoveNoReplace(const std::string& from, const std::string& to);
// As MoveNoReplace, copying (flushed to disk) when to is on another file system.
FileResult MoveFileAnywhere(const std::string& from, const std::string& to);
// Flushes a folder's entries, so names given in it survive a power cut.
bool SyncFolder(const std::string& folder);
// Whether something of that name exists (a link counts as itself).
bool PathExists(const std::string& path);
// A regular file (not a link, folder or device) owned by this user.
bool IsOwnRegularFile(const std::string& path);
bool RemoveFile(const std::string& path);
// Creates one folder, readable by this user only when private.
FileResult MakeFolder(const std::string& path, bool privateToUser);
// Removes a folder and the files in it (not sub-folders).
void RemoveFolderAndFiles(const std::string& folder);
// The names in a folder, sorted, without "." and "..".
std::vector<std::string> FolderEntries(const std::string& folder);

}  // namespace qv
