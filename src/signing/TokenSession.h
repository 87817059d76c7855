#pragma once
// The token session: the signing store opened through the signing library,
// the user logged on to the HeSA token, the signature block written into
// each message and the signed companion message.
//
// One session per process, used by job threads (composing) and the main
// thread (the monitor, the token button, the menu). A mutex serialises every
// use of the library and of the session's state. It is held for the length
// of one library call and never across a "Digital Signing" box. A logon that
// needs a PIN first runs without one; the PIN is then fetched (a masked box,
// or the PIN file) with the mutex released and the logon is run again, so
// that the main thread is never kept waiting on a box shown for a job.
#include <mutex>
#include <string>

#include "signing/PkiLibrary.h"
#include "signing/SigningSession.h"

namespace qv {

class ActivityLog;
class PinSource;
class SettingsModel;
struct PinRequest;

// What the token group of the status window shows.
struct TokenView {
    bool hesaTokenGroupVisible = false;
    std::string hesaTokenGroupCaption = "HeSA Tokens - Not logged on ";
    std::string tokenLabelCaption = "Not logged on";
    bool tokenLabelRed = false;
    // Hidden for the rest of the run once signing is switched off.
    bool signingPathGroupVisible = true;
};

// The value of an attribute (CN, L, ST, O, ...) in a distinguished name whose
// parts are separated by a comma and a blank; empty when it is absent.
std::string DnField(const std::string& name, const std::string& dn);

// A value of the token description: from just after key to the next CR LF.
// anyCase: the key is found in any letter case and the value is upper-cased.
std::string TokenInfoValue(const std::string& tokenInfo, const std::string& key, bool anyCase);

// The two-line signature block for a token description (all values empty
// for an empty description).
std::string SignatureBlockFor(const std::string& tokenInfo);

class TokenSession : public SigningSession {
   public:
    TokenSession(PkiLibrary& library, SettingsModel& settings, UserPrompts& prompts, ActivityLog& log, PinSource& pins,
                 std::string programFolder);
    ~TokenSession() override;

    // Called when the view changes (the window refreshes); settings are saved
    // through saveSettings after the menu switch flips.
    void SetViewListener(std::function<void()> viewChanged) { viewChanged_ = std::move(viewChanged); }
    void SetSaveSettings(std::function<void()> saveSettings) { saveSettings_ = std::move(saveSettings); }

    // Start-up: loads the library; the token group shows when it loaded.
    void FormCreate();
    // The menu item "&Sign using HeSA Token": flips the signing switch.
    void SignusingHeSAToken1Click();
    // Closing: closes the store and releases the library.
    void FormClose();

    // The library is loaded and the store is open (or was just asked to open).
    bool OpenCryptoStore();
    // Logs on afresh; the outcome is shown in the view.
    void TokenLogonbtnClick();

    std::string BuildSignatureBlock() override;
    std::string SignMessage(const std::string& from, const std::string& to, const std::string& subject,
                            const std::string& fileName, const std::string& text, const std::string* stream) override;
    void ClearTokenInfo() override;

    // For the monitor: is a library there to sign with? why gets the reason when not.
    bool LibraryAvailable(std::string& why);

    std::string TokenInfo() const;
    TokenView View() const;

   private:
    bool OpenCryptoStoreLocked();
    std::string TokenLogonLocked(PinRequest& request);
    // Logs on afresh; the token description it ended with (empty: not logged on).
    std::string Logon();
    bool SigningOn() const;
    void Notify();

    PkiLibrary& library_;
    SettingsModel& settings_;
    UserPrompts& prompts_;
    ActivityLog& log_;
    PinSource& pins_;
    std::string programFolder_;
    std::function<void()> viewChanged_;
    std::function<void()> saveSettings_;

    mutable std::mutex mutex_;
    std::string tokenInfo_;
    TokenView view_;
    std::string lastStoreError_;
    bool noPin_ = false;         // the last logon failed because the token wanted a PIN nobody gave
    unsigned pinRefusals_ = 0;   // PINs the token refused this run
};

// The first line of the "Digital Signing" box when the token is there but no
// PIN can be given for it (headless without a usable PIN File, or the PIN box
// cancelled).
inline constexpr const char* kNoPinHeading = "QVP has no PIN for the signing token.";

}  // namespace qv
