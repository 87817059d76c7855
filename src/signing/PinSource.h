#pragma once
// Where a token's PIN comes from when the token has no PIN pad of its own:
// a masked input box at the desk, a file only the user can read when nobody
// is there. The PIN lives in memory only as long as a logon needs it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class ActivityLog;
class SettingsModel;
class UserPrompts;

// Bytes that are wiped when they go.
class SecretText {
   public:
    SecretText() = default;
    explicit SecretText(std::string_view text) : bytes_(text.begin(), text.end()) {}
    ~SecretText() { Wipe(); }
    SecretText(SecretText&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretText& operator=(SecretText&& other) noexcept;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    const char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    void Wipe();

   private:
    std::vector<char> bytes_;
};

// Overwrites a string's bytes (for answers that arrived as std::string).
void WipeString(std::string& text);

class PinSource {
   public:
    virtual ~PinSource() = default;
    // The PIN of the named token; nullopt when there is none to give.
    virtual std::optional<SecretText> Pin(const std::string& tokenLabel) = 0;
    // The token refused the PIN the last Pin() gave. A card blocks after a
    // few wrong PINs, so a source that would give the same PIN again stops.
    virtual void Refused() {}
};

// The longest PIN file we read; PKCS#11 PINs are far shorter.
inline constexpr size_t kMaxPinFileBytes = 256;

// The first line of a PIN file, when the file is a regular file of the
// user's own that nobody else may read or write (mode 0600 or 0400);
// otherwise nullopt with the reason in refusal.
std::optional<SecretText> ReadPinFile(const std::string& path, std::string& refusal);

// Which version of a PIN file was read: a changed size, time or file is a new PIN.
struct PinFileVersion {
    uint64_t device = 0;
    uint64_t fileId = 0;
    uint64_t size = 0;
    int64_t modifiedNs = 0;
    bool operator==(const PinFileVersion& o) const = default;
};
// The same, with the version of the file that was read.
std::optional<SecretText> ReadPinFile(const std::string& path, std::string& refusal, PinFileVersion& version);

// The "PIN File" setting when it names a file, else the masked input box
// (which headless answers with no PIN; the token's PIN pad, if it has one,
// is used by the library without asking). A PIN from the file that the token
// refused is not given again until the file changes (size, time or inode).
class SettingsPinSource : public PinSource {
   public:
    SettingsPinSource(SettingsModel& settings, UserPrompts& prompts, ActivityLog& log)
        : settings_(settings), prompts_(prompts), log_(log) {}
    std::optional<SecretText> Pin(const std::string& tokenLabel) override;
    void Refused() override;

   private:
    struct FileVersion {
        std::string path;
        PinFileVersion version;
    };

    SettingsModel& settings_;
    UserPrompts& prompts_;
    ActivityLog& log_;
    std::mutex mutex_;
    std::optional<FileVersion> given_;    // the file the last PIN came from; none after the box
    std::optional<FileVersion> refused_;  // the file whose PIN the token refused
};

// The masked box's title.
inline constexpr const char* kPinBoxTitle = "HeSA Token PIN";

}  // namespace qv
