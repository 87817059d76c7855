/*
 * Gives a token's PIN from the settings' PIN file or from a masked input box, held in SecretText,
 * whose bytes are overwritten before they are released. ReadPinFile checks the opened file's own
 * facts and keeps only its first line. Pin records in given_ the file version it handed out;
 * Refused moves that record to refused_, and Pin then withholds that file's PIN until its device,
 * id, size or time differ.
 */
#include "signing/PinSource.h"

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "platform/Files.h"
#include "platform/Secrets.h"
#include "platform/UserPrompts.h"

namespace qv {

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        // The old bytes are wiped before they are replaced, and other is emptied so its destructor
        // has nothing left to wipe.
        Wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecretText::Wipe() {
    // Clearing alone would leave the PIN's bytes in the vector's storage, so they are overwritten
    // first.
    WipeSecret(bytes_.data(), bytes_.size());
    bytes_.clear();
}

void WipeString(std::string& text) {
    WipeSecret(text.data(), text.size());
    text.clear();
}

std::optional<SecretText> ReadPinFile(const std::string& path, std::string& refusal) {
    PinFileVersion version;
    return ReadPinFile(path, refusal, version);
}

std::optional<SecretText> ReadPinFile(const std::string& path, std::string& refusal, PinFileVersion& version) {
    refusal.clear();
    // No following of links: the checks below must be about the file itself.
    // A link cannot be opened; a folder, pipe or device is no plain file.
    FileFacts entry;
    // When FactsOf fails, as for a missing file, the open below gives the refusal.
    if (FactsOf(path, entry) && !entry.link && !entry.regular) {
        refusal = "it is not a plain file";
        return std::nullopt;
    }
    FileHandle file = FileHandle::RegularForReading(path);
    if (!file.IsOpen()) {
        refusal = "it cannot be opened";
        return std::nullopt;
    }
    FileFacts st;
    // These facts come from the open handle, so they describe the file actually read even if the
    // path changed since FactsOf.
    if (!file.Facts(st) || !st.regular) {
        refusal = "it is not a plain file";
        return std::nullopt;
    }
    if (!st.ownedByUser || !st.privateToUser || !st.readableByOwner) {
        refusal = "it must belong to you and be readable by you only (mode 0600 or 0400)";
        return std::nullopt;
    }
    version = PinFileVersion{st.device, st.fileId, st.size, st.modifiedNs};
    // The two bytes beyond the limit let a longer first line show as longer: a 300-byte line fills
    // all 258 bytes, end reaches 258 and it is refused.
    char buf[kMaxPinFileBytes + 2];
    size_t got = 0;
    for (;;) {
        const long n = file.Read(buf + got, sizeof buf - got);
        if (n < 0) {
            // A failed read drops what came before, which ends as "it holds no PIN".
            got = 0;
            break;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got == sizeof buf) break;
    }
    file.Close();
    size_t end = 0;
    while (end < got && buf[end] != '\r' && buf[end] != '\n') ++end;
    std::optional<SecretText> pin;
    if (end > kMaxPinFileBytes) {
        refusal = "its first line is too long for a PIN";
    } else if (end == 0) {
        refusal = "it holds no PIN";
    } else {
        pin.emplace(std::string_view(buf, end));
    }
    // Every path past the read wipes the whole buffer, bytes after the first line included.
    WipeSecret(buf, sizeof buf);
    return pin;
}

std::optional<SecretText> SettingsPinSource::Pin(const std::string& tokenLabel) {
    const std::string file = settings_.Snapshot().PinFile;
    if (!file.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared first, so a Refused after a failed read or a box answer marks no file.
        given_.reset();
        if (refused_ && refused_->path == file) {
            // Unchanged since the token refused its PIN: a card counts every wrong try.
            FileFacts st;
            // A file that can no longer be examined drops the refusal and is left to ReadPinFile's
            // own checks.
            if (FactsOf(file, st) && PinFileVersion{st.device, st.fileId, st.size, st.modifiedNs} == refused_->version)
                return std::nullopt;
            refused_.reset();
        }
        std::string refusal;
        PinFileVersion version;
        auto pin = ReadPinFile(file, refusal, version);
        if (!pin)
            log_.AddLogLine("The PIN file " + file + " is not used: " + refusal + ".");
        else
            given_ = FileVersion{file, version};
        return pin;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        given_.reset();
    }
    auto answer = prompts_.InputBox(kPinBoxTitle, "PIN of the token " + tokenLabel, "", true);
    if (!answer) return std::nullopt;
    SecretText pin(*answer);
    // The answer's copy in the std::string is wiped once the SecretText holds it; an empty answer
    // counts as no PIN.
    WipeString(*answer);
    if (pin.empty()) return std::nullopt;
    return pin;
}

void SettingsPinSource::Refused() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!given_) return;  // a PIN typed into the box is typed afresh next time
    refused_ = given_;
    given_.reset();
    log_.AddLogLine("The token refused the PIN in the PIN file " + refused_->path +
                    "; it is not offered again until the file changes.");
}

}  // namespace qv
