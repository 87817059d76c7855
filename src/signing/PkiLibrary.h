#pragma once
// The binding to the signing library qvpPKI.so: the only code that touches it.
// Not thread-safe by itself; the token session serialises every use.
#include <functional>
#include <string>
#include <vector>

#include "signing/PkiAbi.h"

namespace qv {

#ifdef _WIN32
inline constexpr const char* kPkiLibraryFileName = "qvpPKI.dll";
#else
inline constexpr const char* kPkiLibraryFileName = "qvpPKI.so";
#endif
inline constexpr const char* kPkiStoreFileName = "qvpstore.psi";
inline constexpr const char* kPkiLibraryMissing = "QV ZOV PKI Library missing";
// Where an installed copy keeps the library, relative to the folder above the executable's.
inline constexpr const char* kInstalledPkiLibraryFolder = "lib/qvptr/";

// Room SignBig is given beyond 1.5 x the text: the MIME wrapping and the
// detached signature with its certificates take the same few kilobytes
// whatever the text's length (about 4 KB for a 2048-bit card certificate
// with the usual extensions, 5 KB for 4096 bits), so a share of the text
// alone runs short for texts of a few kilobytes. 32 KB holds a chain of
// several 4096-bit certificates.
inline constexpr int kSignatureRoomBytes = 32768;
// A library that says how much room it needs is asked again with that much;
// a few times at most, should its answer change between calls.
inline constexpr int kMaxSignBufferRetries = 2;

class PkiLibrary {
   public:
    // NotLoaded: nothing loaded, a later EnsurePkiLibrary looks again.
    // Failed: the file exists but would not load; not tried again this run.
    enum class HandleState { NotLoaded, Loaded, Failed };

    using Log = std::function<void(const std::string&)>;

    // Looks in programFolder first, then in executableFolder, then in the
    // installed layout's lib/qvptr/ beside the executable's folder.
    PkiLibrary(std::string programFolder, std::string executableFolder, Log log = {});
    ~PkiLibrary();
    PkiLibrary(const PkiLibrary&) = delete;
    PkiLibrary& operator=(const PkiLibrary&) = delete;

    // Loads folder + "qvpPKI.so" and resolves its entry points; the entry
    // points it lacks are reported (log and PkiLastError) and never called.
    bool LoadPkiLibrary(const std::string& folder);
    // Loads the library when nothing is loaded yet; true when it is loaded.
    bool EnsurePkiLibrary();
    // Closes the store and releases the library.
    bool UnloadPkiLibrary();

    HandleState Handle() const { return state_; }
    bool Loaded() const { return state_ == HandleState::Loaded; }
    const std::string& PkiLibraryFolder() const { return folder_; }
    const std::string& PkiLastError() const { return lastError_; }
    const std::vector<std::string>& MissingEntryPoints() const { return missing_; }
    // The folders the last EnsurePkiLibrary looked in, in order.
    const std::vector<std::string>& SearchedFolders() const { return searched_; }

    // The entry points. Without a loaded library or the entry point: 0, an
    // "ERROR:"/"Error:" text, or an empty text.
    int Status();
    std::string SetStore(const std::string& storePath, const std::string& storePassword);
    std::string TokenLogon();
    void CloseStore();
    // False when the library offers no way to register a PIN callback.
    bool SetPinCallback(QvpPinCallback callback, void* context);

    // Signs text through SignBig in a buffer of 1.5 x its length plus
    // kSignatureRoomBytes, and again in a buffer of the size the library asks
    // for when it reports that it needs more; the signed text, or empty when
    // nothing was signed.
    std::string SignText(const std::string& text);

   private:
    void Clear();

    std::string programFolder_;
    std::string executableFolder_;
    Log log_;
    HandleState state_ = HandleState::NotLoaded;
    void* handle_ = nullptr;
    std::string folder_;
    std::string lastError_;
    std::vector<std::string> missing_;
    std::vector<std::string> searched_;

    QvpStatusFn status_ = nullptr;
    QvpSetStoreFn setStore_ = nullptr;
    QvpTokenLogonFn tokenLogon_ = nullptr;
    QvpSignBigFn signBig_ = nullptr;
    QvpCloseStoreFn closeStore_ = nullptr;
    QvpTokenPresentFn tokenPresent_ = nullptr;
    QvpLogoffFn logoff_ = nullptr;
    QvpSignfileFn signfile_ = nullptr;
    QvpSetPinCallbackFn setPinCallback_ = nullptr;
};

}  // namespace qv
