#include "platform/FileSystem.h"

// Without the rarely used parts, whose macros (ReplaceText and the like) clash with our names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>

#include "platform/Files.h"
#include "platform/windows/FileSecurity.h"
#include "platform/windows/WidePath.h"
#include "support/FileHelpers.h"

namespace qv {
namespace {

FileResult Failure(DWORD code) {
    return {FileOutcome::Failed, filesecurity::ErrorText(code), code == ERROR_NOT_SAME_DEVICE};
}

bool IsExistsError(DWORD code) { return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS; }

bool WriteAll(HANDLE h, const std::string& bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, p, chunk, &written, nullptr)) return false;
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        p += written;
        left -= written;
    }
    return true;
}

}  // namespace

FileResult WriteNewFileSynced(const std::string& path, const std::string& bytes, int mode) {
    // Permission bits have no counterpart here: the file takes its folder's access list.
    (void)mode;
    const std::wstring wide = wide::WidePath(path);
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        return IsExistsError(code) ? FileResult{FileOutcome::Exists, filesecurity::ErrorText(code)} : Failure(code);
    }
    DWORD code = 0;
    if (!WriteAll(h, bytes) || !FlushFileBuffers(h)) code = GetLastError();
    if (!CloseHandle(h) && code == 0) code = GetLastError();
    if (code != 0) {
        DeleteFileW(wide.c_str());
        return Failure(code);
    }
    return {FileOutcome::Ok, {}};
}

FileResult MoveNoReplace(const std::string& from, const std::string& to) {
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name, and
    // without MOVEFILE_COPY_ALLOWED on another volume; WRITE_THROUGH returns
    // only when the move is on disk.
    if (MoveFileExW(wide::WidePath(from).c_str(), wide::WidePath(to).c_str(), MOVEFILE_WRITE_THROUGH))
        return {FileOutcome::Ok, {}};
    const DWORD code = GetLastError();
    if (IsExistsError(code)) return {FileOutcome::Exists, filesecurity::ErrorText(code)};
    return Failure(code);
}

FileResult MoveFileAnywhere(const std::string& from, const std::string& to) {
    FileResult moved = MoveNoReplace(from, to);
    if (!moved.crossesFileSystems) return moved;
    std::string bytes;
    if (!ReadWholeFile(from, bytes)) return Failure(GetLastError());
    FileResult copied = WriteNewFileSynced(to, bytes, 0600);
    if (!copied.Ok()) return copied;
    DeleteFileW(wide::WidePath(from).c_str());
    return copied;
}

FileResult WriteNewFileToSync(const std::string& path, const std::string& bytes, int mode) {
    // Flushing a whole volume needs rights a user does not have: each file is
    // flushed as it is written, and SyncFolderAndFiles has nothing left to do.
    return WriteNewFileSynced(path, bytes, mode);
}

bool SyncFolderAndFiles(const std::string& folder) {
    // The files were flushed as they were written, and the names need no flush (see SyncFolder).
    return SyncFolder(folder);
}

bool SyncFolder(const std::string& folder) {
    // NTFS journals its folder entries, and every move here is made with
    // MOVEFILE_WRITE_THROUGH and every new file flushed before it is named:
    // there is nothing left to flush for the folder itself.
    (void)folder;
    return true;
}

bool PathExists(const std::string& path) {
    // The attributes of a link are its own: it is not followed.
    return GetFileAttributesW(wide::WidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool IsOwnRegularFile(const std::string& path) {
    FileFacts facts;
    return FactsOf(path, facts) && facts.regular && facts.ownedByUser;
}

bool RemoveFile(const std::string& path) {
    if (DeleteFileW(wide::WidePath(path).c_str())) return true;
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

FileResult MakeFolder(const std::string& path, bool privateToUser) {
    SECURITY_ATTRIBUTES attributes{};
    if (privateToUser && !filesecurity::MakePrivate(attributes)) return Failure(GetLastError());
    const BOOL made = CreateDirectoryW(wide::WidePath(path).c_str(), privateToUser ? &attributes : nullptr);
    const DWORD code = made ? 0 : GetLastError();
    filesecurity::FreePrivate(attributes);
    if (made) return {FileOutcome::Ok, {}};
    return IsExistsError(code) ? FileResult{FileOutcome::Exists, filesecurity::ErrorText(code)} : Failure(code);
}

void RemoveFolderAndFiles(const std::string& folder) {
    const std::string dir = IncludeTrailingSlash(folder);
    for (const auto& name : FolderEntries(dir)) DeleteFileW(wide::WidePath(dir + name).c_str());
    RemoveDirectoryW(wide::WidePath(dir).c_str());
}

std::vector<std::string> FolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW data{};
    const std::wstring mask = wide::WidePath(IncludeTrailingSlash(folder.empty() ? "." : folder) + "*");
    HANDLE find = FindFirstFileExW(mask.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::string name = wide::Narrow(data.cFileName);
        if (name != "." && name != "..") names.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace qv
