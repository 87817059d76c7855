#include "signing/PkiLibrary.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/DynamicLibrary.h"
#include "platform/Files.h"
#include "support/FileHelpers.h"

namespace qv {
namespace {

template <class Fn>
Fn Resolve(void* handle, const char* name, std::vector<std::string>& missing) {
    void* p = LibrarySymbol(handle, name);
    if (!p) missing.emplace_back(name);
    return reinterpret_cast<Fn>(p);
}

std::string Joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// A text returned by the library, copied before the next call can change it.
std::string Copy(const char* text) { return text ? std::string(text) : std::string(); }

// An installed copy keeps the library out of bin/: <prefix>/bin/qvptr loads
// <prefix>/lib/qvptr/qvpPKI.so, wherever the package was unpacked.
std::string InstalledLibraryFolder(const std::string& executableFolder) {
    if (executableFolder.size() < 2) return {};
    const size_t slash = executableFolder.rfind('/', executableFolder.size() - 2);
    if (slash == std::string::npos) return {};
    return executableFolder.substr(0, slash + 1) + kInstalledPkiLibraryFolder;
}

}  // namespace

PkiLibrary::PkiLibrary(std::string programFolder, std::string executableFolder, Log log)
    : programFolder_(IncludeTrailingSlash(programFolder)),
      executableFolder_(IncludeTrailingSlash(executableFolder)),
      log_(std::move(log)) {}

PkiLibrary::~PkiLibrary() { UnloadPkiLibrary(); }

void PkiLibrary::Clear() {
    handle_ = nullptr;
    status_ = nullptr;
    setStore_ = nullptr;
    tokenLogon_ = nullptr;
    signBig_ = nullptr;
    closeStore_ = nullptr;
    tokenPresent_ = nullptr;
    logoff_ = nullptr;
    signfile_ = nullptr;
    setPinCallback_ = nullptr;
    missing_.clear();
}

bool PkiLibrary::LoadPkiLibrary(const std::string& folder) {
    if (handle_) UnloadPkiLibrary();
    state_ = HandleState::NotLoaded;
    folder_ = IncludeTrailingSlash(folder);
    lastError_ = kPkiLibraryMissing;
    const std::string path = folder_ + kPkiLibraryFileName;
    if (!FileExists(path)) return false;

    std::string why;
    handle_ = OpenLibrary(path, why);
    if (!handle_) {
        lastError_ = "ERROR: " + why;
        state_ = HandleState::Failed;
        if (log_) log_("The signing library " + path + " cannot be loaded: ERROR: " + LibraryFailureText(why, path));
        return false;
    }
    state_ = HandleState::Loaded;
    missing_.clear();
    status_ = Resolve<QvpStatusFn>(handle_, "Status", missing_);
    setStore_ = Resolve<QvpSetStoreFn>(handle_, "SetStore", missing_);
    tokenLogon_ = Resolve<QvpTokenLogonFn>(handle_, "TokenLogon", missing_);
    signBig_ = Resolve<QvpSignBigFn>(handle_, "SignBig", missing_);
    closeStore_ = Resolve<QvpCloseStoreFn>(handle_, "CloseStore", missing_);
    tokenPresent_ = Resolve<QvpTokenPresentFn>(handle_, "TokenPresent", missing_);
    logoff_ = Resolve<QvpLogoffFn>(handle_, "Logoff", missing_);
    signfile_ = Resolve<QvpSignfileFn>(handle_, "Signfile", missing_);
    std::vector<std::string> optional;
    setPinCallback_ = Resolve<QvpSetPinCallbackFn>(handle_, "SetPinCallback", optional);
    if (!missing_.empty()) {
        // Loaded all the same: what it has may be enough, and every call of a
        // missing entry point ends in the failure its caller already handles.
        lastError_ = "ERROR: " + path + " lacks the entry points " + Joined(missing_);
        if (log_) log_("The signing library " + path + " lacks the entry points " + Joined(missing_) + ".");
    } else {
        lastError_.clear();
    }
    if (!setPinCallback_ && log_)
        log_("The signing library " + path + " takes no PIN from the program; tokens need a PIN pad of their own.");
    return true;
}

bool PkiLibrary::EnsurePkiLibrary() {
    if (state_ == HandleState::NotLoaded) {
        std::vector<std::string> tried;
        for (const std::string& folder :
             {programFolder_, executableFolder_, InstalledLibraryFolder(executableFolder_)}) {
            if (folder.empty() || std::find(tried.begin(), tried.end(), folder) != tried.end()) continue;
            tried.push_back(folder);
            // Only a missing file sends us on; one that will not load is the answer for this run.
            if (LoadPkiLibrary(folder) || state_ != HandleState::NotLoaded) break;
        }
        searched_ = tried;
    }
    return state_ == HandleState::Loaded;
}

bool PkiLibrary::UnloadPkiLibrary() {
    if (state_ == HandleState::NotLoaded) return true;
    if (state_ == HandleState::Failed) return false;  // nothing to release; stays failed for this run
    if (closeStore_) closeStore_();
    if (setPinCallback_) setPinCallback_(nullptr, nullptr);
    if (std::string why; !CloseLibrary(handle_, why)) {
        lastError_ = "ERROR: " + why;
        return false;
    }
    Clear();
    state_ = HandleState::NotLoaded;
    return true;
}

int PkiLibrary::Status() { return Loaded() && status_ ? status_() : 0; }

std::string PkiLibrary::SetStore(const std::string& storePath, const std::string& storePassword) {
    if (!Loaded()) return "ERROR: " + std::string(kPkiLibraryMissing);
    if (!setStore_) return "ERROR: The signing library has no SetStore entry point.";
    return Copy(setStore_(storePath.c_str(), storePassword.c_str()));
}

std::string PkiLibrary::TokenLogon() {
    if (!Loaded()) return "Error: " + std::string(kPkiLibraryMissing);
    if (!tokenLogon_) return "Error: The signing library has no TokenLogon entry point.";
    return Copy(tokenLogon_());
}

void PkiLibrary::CloseStore() {
    if (Loaded() && closeStore_) closeStore_();
}

bool PkiLibrary::SetPinCallback(QvpPinCallback callback, void* context) {
    if (!Loaded() || !setPinCallback_) return false;
    setPinCallback_(callback, context);
    return true;
}

std::string PkiLibrary::SignText(const std::string& text) {
    if (!Loaded() || !signBig_) return {};
    // The interface counts in int; one byte is kept back for our own NUL.
    constexpr size_t kLargest = static_cast<size_t>(INT32_MAX) - 1;
    size_t size = text.size() + text.size() / 2 + kSignatureRoomBytes;
    if (size > kLargest) return {};
    for (int retry = 0;; ++retry) {
        // One byte more than the library is told of, always NUL: a library that
        // fills the buffer without terminating it cannot make us read past it.
        std::string buffer(size + 1, '\0');
        const int n = signBig_(text.c_str(), buffer.data(), static_cast<int>(size));
        if (n > 0) {
            const size_t length = std::min(static_cast<size_t>(n), std::strlen(buffer.c_str()));
            buffer.resize(length);
            return buffer;
        }
        // Below zero: the signed text did not fit and needs -n bytes with its NUL.
        // Anything else is a refusal (0), or a size no larger than we gave.
        const size_t needed = n < 0 ? static_cast<size_t>(-static_cast<int64_t>(n)) : 0;
        if (needed <= size || needed > kLargest || retry >= kMaxSignBufferRetries) return {};
        if (log_)
            log_("The signed message needs " + std::to_string(needed) + " bytes, more than the " +
                 std::to_string(size) + " offered; it is asked for again.");
        size = needed;
    }
}

}  // namespace qv
