/*
 * Carries out the program's file work on Windows: listing and matching folder entries, reading an
 * entry's facts, making folders, reading and writing files, and moving files into place without
 * replacing others. Every path passes through WidePath before a wide Windows call, and names come
 * back through Narrow. File facts join a handle's BY_HANDLE_FILE_INFORMATION with the owner and
 * DACL checks of FileSecurity. FileHandle keeps a Windows handle as an integer: its factory
 * methods open or create the file, and its other methods read, write, flush, lock and close
 * through that handle. Errors reach callers through the thread's last-error value, which several
 * methods set again before they return.
 */
#include "platform/Files.h"

// Without the rarely used parts, whose macros (ReplaceText and the like) clash with our names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <system_error>

#include "platform/windows/FileSecurity.h"
#include "platform/windows/WidePath.h"
#include "support/FileHelpers.h"

namespace qv {
namespace {

// File times and the Unix epoch: 11644473600 s lie between 1601 and 1970.
constexpr int64_t kUnixEpochFileTime = 116444736000000000LL;

// Joins the two 32-bit halves into one count of 100 ns ticks since 1601. For example, high 1 and
// low 0 give 4294967296.
int64_t FileTimeOf(const FILETIME& ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

// FileHandle stores its handle as an intptr_t; this turns it back into a HANDLE.
HANDLE HandleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// Reading shares everything, so that a reader never stops a writer or a rename.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The entry itself, link or not, for its facts only.
HANDLE OpenEntry(const std::string& path) {
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened, FILE_FLAG_OPEN_REPARSE_POINT opens a
    // link rather than its target, and READ_CONTROL lets AccessOf read the owner and the DACL.
    return CreateFileW(wide::WidePath(path).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, kShareAll, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool FactsOfHandle(HANDLE h, FileFacts& facts) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info)) return false;
    // facts is reset so that no field from an earlier call survives a partial fill.
    facts = FileFacts{};
    facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    // A reparse point counts as a link and is never regular, even when it is a file.
    facts.regular = !facts.directory && !facts.link && GetFileType(h) == FILE_TYPE_DISK;
    const filesecurity::Access access = filesecurity::AccessOf(h);
    facts.ownedByUser = access.ownedByUser;
    facts.privateToUser = access.privateToUser;
    facts.readableByOwner = access.readableByOwner;
    // The volume serial number and the 64-bit file index together identify the file.
    facts.device = info.dwVolumeSerialNumber;
    facts.fileId = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    facts.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    // Ticks since 1601, less the epoch offset, are ticks since 1970; each tick is 100 ns. For
    // example, 10,000,000 ticks past the offset is 1 s, or 1,000,000,000 ns.
    facts.modifiedNs = (FileTimeOf(info.ftLastWriteTime) - kUnixEpochFileTime) * 100;
    return true;
}

// The folder part of a mask or path and the rest.
void SplitFolder(const std::string& mask, std::string& folder, std::string& rest) {
    // For example, "C:\mail\*.eml" gives folder "C:\mail" and rest "*.eml". A mask such as "/a"
    // keeps "/" as its folder rather than an empty one. A bare "*.eml" searches ".".
    const size_t slash = mask.find_last_of("/\\");
    if (slash == std::string::npos) {
        folder = ".";
        rest = mask;
    } else {
        folder = slash == 0 ? mask.substr(0, 1) : mask.substr(0, slash);
        rest = mask.substr(slash + 1);
    }
}

template <typename Visit>
bool ForEachInFolder(const std::string& folder, FINDEX_INFO_LEVELS level, Visit visit) {
    WIN32_FIND_DATAW data{};
    const std::wstring mask = wide::WidePath(IncludeTrailingSlash(folder) + "*");
    HANDLE find = FindFirstFileExW(mask.c_str(), level, &data, FindExSearchNameMatch, nullptr, 0);
    // A search that finds nothing returns true, with visit never called; any other error returns
    // false.
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        const std::string name = wide::Narrow(data.cFileName);
        // The "." and ".." entries are never passed to visit.
        if (name != "." && name != "..") visit(name, data);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return true;
}

bool WriteAllTo(HANDLE h, const char* data, size_t size) {
    while (size > 0) {
        // WriteFile takes a DWORD count, so each call writes at most 1 GiB; a 3 GiB buffer needs
        // at least three calls.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, data, chunk, &written, nullptr)) return false;
        // A write that succeeds but moves no bytes would loop forever, so it fails with
        // ERROR_WRITE_FAULT instead.
        if (written == 0) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// Only ASCII letters change; every other byte, including those of UTF-8 sequences, stays as it is.
std::string LowerAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

// Each FoundEntry keeps raw FILETIME counts (ticks since 1601), unlike the nanoseconds since 1970
// in FileFacts.
std::vector<FoundEntry> FindEntries(const std::string& mask) {
    std::string folder, pattern;
    SplitFolder(mask, folder, pattern);
    std::vector<FoundEntry> found;
    // The whole folder, matched by our own patterns: FindFirstFile knows no
    // "[...]" sets. Names compare as NTFS does, without regard to case.
    ForEachInFolder(folder, FindExInfoStandard, [&](const std::string& name, const WIN32_FIND_DATAW& data) {
        if (!MatchesWildcard(pattern, name, true)) return;
        FoundEntry entry;
        entry.name = name;
        // When there is no 8.3 short name, the long name stands in for it.
        entry.shortName = data.cAlternateFileName[0] ? wide::Narrow(data.cAlternateFileName) : name;
        entry.attributes = static_cast<int>(data.dwFileAttributes);
        entry.writeTime = FileTimeOf(data.ftLastWriteTime);
        entry.creationTime = FileTimeOf(data.ftCreationTime);
        entry.accessTime = FileTimeOf(data.ftLastAccessTime);
        entry.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        found.push_back(std::move(entry));
    });
    // Entries come in the order the system lists them, unsorted. A folder that cannot be listed
    // gives an empty list.
    return found;
}

// The facts describe the entry itself: a link is described, not followed.
bool FactsOf(const std::string& path, FileFacts& facts) {
    HANDLE h = OpenEntry(path);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = FactsOfHandle(h, facts);
    CloseHandle(h);
    return ok;
}

bool ListFolder(const std::string& folder, std::vector<FolderEntry>& entries) {
    entries.clear();
    // A missing folder returns false and leaves entries empty.
    if (!DirectoryExists(folder)) return false;
    const std::string prefix = IncludeTrailingSlash(folder);
    return ForEachInFolder(folder, FindExInfoBasic, [&](const std::string& name, const WIN32_FIND_DATAW&) {
        FolderEntry entry{name, {}};
        // An entry whose facts cannot be read, for example one removed after the listing or one
        // that cannot be opened, is left out without an error.
        if (FactsOf(prefix + name, entry.facts)) entries.push_back(std::move(entry));
    });
}

bool FileExists(const std::string& path) {
    const DWORD a = GetFileAttributesW(wide::WidePath(path).c_str());
    // A path that exists as a folder returns false.
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool DirectoryExists(const std::string& path) {
    // An empty path never counts as a folder.
    if (path.empty()) return false;
    const DWORD a = GetFileAttributesW(wide::WidePath(path).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool ForceDirectories(const std::string& path) {
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    // Parent first, one folder at a time: each step goes through WidePath, so
    // a path beyond MAX_PATH is made as well as a short one.
    std::string folder = path;
    while (folder.size() > 1 && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    const size_t cut = folder.find_last_of("\\/");
    if (cut != std::string::npos && cut > 0) {
        const std::string parent = folder.substr(0, cut);
        // A drive root such as "C:" is never created, so the recursion stops there. For example,
        // "C:\a\b" checks "C:\a\", makes it if needed, and then makes b.
        const bool driveRoot = parent.size() == 2 && parent[1] == ':';
        if (!driveRoot && !DirectoryExists(parent + "\\") && !ForceDirectories(parent)) return false;
    }
    // The result of CreateDirectoryW is ignored; the final check also accepts a folder that
    // another process made in the meantime.
    CreateDirectoryW(wide::WidePath(folder).c_str(), nullptr);
    return DirectoryExists(path);
}

bool IsExecutableFile(const std::string& path) {
    // Windows has no execute bit: a program is a file of a kind it starts.
    if (!FileExists(path)) return false;
    // For example, "Setup.EXE" ends in ".exe" once lowered and counts. A path of just ".exe", four
    // characters long, does not.
    const std::string lower = LowerAscii(path);
    for (const char* ext : {".exe", ".com", ".bat", ".cmd"})
        if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ext) == 0) return true;
    return false;
}

bool ReadWholeFile(const std::string& path, std::string& out) {
    out.clear();
    // ForReading follows links, unlike ReadRegularFile.
    FileHandle file = FileHandle::ForReading(path);
    return file.IsOpen() && file.ReadRest(out);
}

std::string ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out) {
    out.clear();
    HANDLE h = CreateFileW(wide::WidePath(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastErrorText();
    // A link is opened as itself rather than followed; the remaining checks and the size limit are
    // left to ReadRegular on the adopted handle.
    return FileHandle::Adopt(reinterpret_cast<intptr_t>(h)).ReadRegular(maxBytes, out);
}

std::string RealPath(const std::string& path) {
    if (path.empty()) return {};
    // Without FILE_FLAG_OPEN_REPARSE_POINT links are followed, so the final path is the path of
    // the target.
    HANDLE h = CreateFileW(wide::WidePath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {};
    std::wstring buffer(MAX_PATH, L'\0');
    DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    // MAX_PATH characters may be too few for a long path. The call then returns the size it needs,
    // counting the null, and the buffer is grown once.
    if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()), FILE_NAME_NORMALIZED);
    }
    CloseHandle(h);
    // A failure, or a second answer that is still too large, yields an empty result.
    if (n == 0 || n >= buffer.size()) return {};
    buffer.resize(n);
    // "\\?\C:\..." for a drive, "\\?\UNC\server\..." for a share.
    if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) buffer = L"\\\\" + buffer.substr(8);
    else if (buffer.rfind(L"\\\\?\\", 0) == 0) buffer = buffer.substr(4);
    std::string result = wide::Narrow(buffer);
    std::replace(result.begin(), result.end(), '\\', '/');
    return result;
}

bool WriteFileAtomic(const std::string& path, const std::string& content, int mode) {
    // The temporary name adds the process id and a unique part so that concurrent writers never
    // share it. It lies beside path, so the rename stays on one volume.
    const std::string tmp = path + ".tmp" + std::to_string(GetCurrentProcessId()) + "_" + UniqueName("");
    // The content is flushed to disk before the rename, so the final name never points at a partly
    // written file.
    if (!WriteNewFileSynced(tmp, content, mode).Ok()) return false;
    if (MoveFileExW(wide::WidePath(tmp).c_str(), wide::WidePath(path).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    const DWORD code = GetLastError();
    DeleteFileW(wide::WidePath(tmp).c_str());
    // DeleteFileW may overwrite the last error, so the rename's code is set again and
    // LastErrorText reports the rename.
    SetLastError(code);
    return false;
}

std::string WriteNewFile(const std::string& path, const std::string& content) {
    const FileResult written = WriteNewFileSynced(path, content, 0644);
    // Returns an empty string on success, and otherwise "ERROR: " followed by the system text.
    return written.Ok() ? std::string() : "ERROR: " + written.error;
}

bool RenameReplacing(const std::string& from, const std::string& to) {
    // Replaces any file already at to; the call returns only once the move is on disk.
    return MoveFileExW(wide::WidePath(from).c_str(), wide::WidePath(to).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

std::string MoveIntoPlace(const std::string& from, const std::string& finalPath, std::string& errorText) {
    errorText.clear();
    // Returns the path actually used, or an empty string with errorText set.
    FileResult moved = MoveNoReplace(from, finalPath);
    if (moved.Ok()) return finalPath;
    if (moved.outcome != FileOutcome::Exists) {
        errorText = moved.error;
        return {};
    }
    // The final name is taken: keep the new message beside it under a unique name.
    std::string folder, name = finalPath;
    const size_t slash = finalPath.find_last_of("/\\");
    if (slash != std::string::npos) {
        folder = finalPath.substr(0, slash + 1);
        name = finalPath.substr(slash + 1);
    }
    // The extension starts at the first dot after the last '_', so that a
    // name like "jo@clinic.org_5E1020.pit.sign.eml" keeps its address whole.
    const size_t under = name.rfind('_');
    const size_t dot = name.find('.', under == std::string::npos ? 0 : under);
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
    // Up to 100 names are tried. Any failure other than a taken name stops the loop at once, and
    // errorText then holds the last failure.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string alt = folder + stem + "." + UniqueName("") + ext;
        moved = MoveNoReplace(from, alt);
        if (moved.Ok()) return alt;
        if (moved.outcome != FileOutcome::Exists) break;
    }
    errorText = moved.error;
    return {};
}

std::string LastErrorText() { return filesecurity::ErrorText(GetLastError()); }

FileHandle FileHandle::CreateNew(const std::string& path, bool privateToUser, FileOutcome* outcome) {
    SECURITY_ATTRIBUTES attributes{};
    // If the private descriptor cannot be built, the file is still created, with default access.
    const bool secured = privateToUser && filesecurity::MakePrivate(attributes);
    // While this handle is open, other handles may read or delete the file but not write to it.
    HANDLE h = CreateFileW(wide::WidePath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           secured ? &attributes : nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD code = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    filesecurity::FreePrivate(attributes);
    if (outcome)
        *outcome = h != INVALID_HANDLE_VALUE                             ? FileOutcome::Ok
                   : code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? FileOutcome::Exists
                                                                        : FileOutcome::Failed;
    // The create's code is set again after FreePrivate; on success it is 0.
    SetLastError(code);
    return FileHandle(reinterpret_cast<intptr_t>(h));
}

FileHandle FileHandle::CreateOrReplace(const std::string& path) {
    // CREATE_ALWAYS truncates and reuses an existing file; no private descriptor is applied.
    return FileHandle(reinterpret_cast<intptr_t>(CreateFileW(wide::WidePath(path).c_str(), GENERIC_WRITE,
                                                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

FileHandle FileHandle::ForReading(const std::string& path) {
    // No FILE_FLAG_OPEN_REPARSE_POINT is given, so links are followed.
    return FileHandle(reinterpret_cast<intptr_t>(CreateFileW(wide::WidePath(path).c_str(), GENERIC_READ, kShareAll,
                                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)));
}

FileHandle FileHandle::RegularForReading(const std::string& path) {
    // The link itself is opened, not what it leads to, and then refused.
    FileHandle file(reinterpret_cast<intptr_t>(CreateFileW(wide::WidePath(path).c_str(), GENERIC_READ, kShareAll,
                                                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                                         nullptr)));
    FileFacts facts;
    // A handle whose facts cannot be read, or that is not a regular file (a link or a device), is
    // closed and reported as ERROR_ACCESS_DENIED; the caller gets a closed FileHandle.
    if (file.IsOpen() && (!file.Facts(facts) || !facts.regular)) {
        file.Close();
        SetLastError(ERROR_ACCESS_DENIED);
    }
    return file;
}

FileHandle FileHandle::Adopt(intptr_t handle) { return FileHandle(handle); }

long FileHandle::Read(char* buffer, size_t size) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
    if (!ReadFile(HandleOf(handle_), buffer, want, &got, nullptr))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return static_cast<long>(got);
}

bool FileHandle::WriteAll(const char* data, size_t size) { return WriteAllTo(HandleOf(handle_), data, size); }

bool FileHandle::Sync() { return FlushFileBuffers(HandleOf(handle_)) != FALSE; }

bool FileHandle::Facts(FileFacts& facts) const { return FactsOfHandle(HandleOf(handle_), facts); }

bool FileHandle::TryLockExclusive() {
    // Locks here are mandatory and per handle; this one ends with the handle.
    OVERLAPPED whole{};
    // The range runs from offset 0 (the zeroed OVERLAPPED) with MAXDWORD in both length halves,
    // which covers the whole file. The call fails at once, rather than waiting, when another
    // handle holds any part of it.
    return LockFileEx(HandleOf(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                      &whole) != FALSE;
}

bool FileHandle::Close() {
    // A second Close returns true without calling the system.
    if (handle_ == kClosed) return true;
    HANDLE h = HandleOf(handle_);
    // handle_ is marked closed before CloseHandle, so a failed close is never retried.
    handle_ = kClosed;
    return CloseHandle(h) != FALSE;
}

std::string SystemFileName(const std::string& name) {
    std::string out = name;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        // Control bytes, DEL and each character that Windows forbids in names become '-': "a:b?"
        // becomes "a-b-".
        if (u < 0x20 || u == 0x7F || std::strchr("<>:\"/\\|?*", c) != nullptr) c = '-';
    }
    // Windows drops a name's trailing dots and blanks: "a." would be "a".
    for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); --i) out[i - 1] = '-';
    // A device name is one whatever follows its first dot and whatever blanks end it.
    std::string stem = out.substr(0, out.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    // The device check ignores case: "con.txt" has stem "CON".
    for (char& c : stem)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    bool device = std::find(std::begin(kDevices), std::end(kDevices), stem) != std::end(kDevices);
    // COM and LPT are devices only with a single digit after them: "lpt1.log" and "COM0" match,
    // while "COM10" does not.
    if (stem.size() >= 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0)) {
        const std::string number = stem.substr(3);
        // The digits, and the superscript one, two and three (UTF-8) that Windows counts as digits here.
        device = device || (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
                 number == "\xC2\xB2" || number == "\xC2\xB3";
    }
    // A leading '_' keeps the name from being taken as the device: "nul.txt" becomes "_nul.txt".
    return device ? "_" + out : out;
}

}  // namespace qv
