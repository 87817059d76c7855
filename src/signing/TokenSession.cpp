/*
 * Drives a token held through the PKI library: it loads and unloads the library, opens the crypto
 * store, logs the token on with a PIN supplied through a callback, builds the two-line signature
 * block from the logon text, and signs messages as MIME attachments. One mutex guards every
 * library call together with tokenInfo_, noPin_, pinRefusals_ and view_. The store is opened
 * before each logon, and a logon comes before a block is built. Notify always runs with the mutex
 * released, so a view callback that calls View() cannot block on the non-recursive std::mutex.
 */
#include "signing/TokenSession.h"

#include <cstring>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "signing/PinSource.h"
#include "support/Mime.h"
#include "support/TextHelpers.h"

namespace qv {

// What one logon asked of the PIN callback and what it may hand over.
struct PinRequest {
    // pin is null on the first logon attempt, so that callback fails but still records that a PIN
    // was wanted (asked) and for which token label.
    const SecretText* pin = nullptr;
    bool asked = false;
    std::string token;
};

namespace {

// First line of every message SignMessage returns.
constexpr const char* kSignedMarker = "[[[------ SIGNED MESSAGE ------]]]";

// Where a missing library was looked for, so the user knows where to put it.
std::string MissingWhere(const PkiLibrary& library) {
    // Empty unless the library is missing and folders were searched; folders "a" and "b" give "
    // (no <library file> in a, b)".
    if (library.PkiLastError() != kPkiLibraryMissing || library.SearchedFolders().empty()) return {};
    std::string folders;
    for (const std::string& f : library.SearchedFolders()) folders += (folders.empty() ? "" : ", ") + f;
    return std::string(" (no ") + kPkiLibraryFileName + " in " + folders + ")";
}

// context is the PinRequest registered by TokenLogonLocked; -1 tells the library no PIN is given.
int PinCallbackThunk(const char* tokenLabel, char* pin, int size, void* context) {
    auto* request = static_cast<PinRequest*>(context);
    if (!request) return -1;
    // Recorded before any check, so even a call that cannot hand over a PIN tells Logon that the
    // token asked for one.
    request->asked = true;
    request->token = tokenLabel ? Trim(tokenLabel) : std::string();
    // The buffer must hold the PIN plus its terminator: size 5 takes a 4-character PIN and returns
    // 4.
    if (!request->pin || !pin || size <= 0 || request->pin->size() + 1 > static_cast<size_t>(size)) return -1;
    std::memcpy(pin, request->pin->data(), request->pin->size());
    pin[request->pin->size()] = '\0';
    return static_cast<int>(request->pin->size());
}

// A logon text naming an error in any letter case is a failure; so is no text at all.
bool LogonFailed(const std::string& text) { return text.empty() || Contains(LowerCase(text), "error"); }

// The library's answer when the token turned the PIN down ("Error: Token <label>
// refused the logon: <reason>"); other failures leave the PIN in doubt.
bool PinRefused(const std::string& text) { return Contains(LowerCase(text), "refused the logon"); }

// Shown and logged in place of an empty logon answer.
constexpr const char* kNoDescription = "The signing library answered the logon with nothing.";

}  // namespace

std::string DnField(const std::string& name, const std::string& dn) {
    // Padding dn with ", " on both sides lets the first and last fields match too; name "CN"
    // searches ", CN=" and takes the text up to the next ", ".
    return TextBetween(", " + dn + ", ", ", " + UpperCase(name) + "=", ", ");
}

std::string TokenInfoValue(const std::string& tokenInfo, const std::string& key, bool anyCase) {
    // Exact-case keys give the rest of the line unchanged; any-case keys are found
    // case-insensitively and their value is upper-cased.
    if (!anyCase) return TextBetween(tokenInfo, key, "\r\n");
    const size_t at = LowerCase(tokenInfo).find(LowerCase(key));
    if (at == std::string::npos) return {};
    return UpperCase(TextBefore(std::string_view(tokenInfo).substr(at + key.size()), "\r\n"));
}

std::string SignatureBlockFor(const std::string& tokenInfo) {
    // Colons in the subject become spaces before its CN, L and ST fields are cut out.
    const std::string subject = ReplaceText(TokenInfoValue(tokenInfo, "SUBJECT=", false), ":", " ");
    const std::string cn = DnField("CN", subject);
    const std::string l = DnField("L", subject);
    const std::string st = DnField("ST", subject);
    const std::string issuerO = DnField("O", TokenInfoValue(tokenInfo, "ISSUER=", false));
    const std::string email = TokenInfoValue(tokenInfo, "Email=", false);
    const std::string serial = TokenInfoValue(tokenInfo, "SERIAL NUM=", true);
    const std::string tokenId = TokenInfoValue(tokenInfo, "TOKEN ID=", true);
    // Gives "Signed by  : CN <email>, L ST" CR LF "301 Certificate: SERIAL Token: ID issued by O".
    return "Signed by  : " + cn + " <" + email + ">, " + l + " " + st + "\r\n" + "301 Certificate: " + serial +
           " Token: " + tokenId + " issued by " + issuerO;
}

TokenSession::TokenSession(PkiLibrary& library, SettingsModel& settings, UserPrompts& prompts, ActivityLog& log,
                           PinSource& pins, std::string programFolder)
    : library_(library),
      settings_(settings),
      prompts_(prompts),
      log_(log),
      pins_(pins),
      programFolder_(std::move(programFolder)) {}

TokenSession::~TokenSession() = default;

bool TokenSession::SigningOn() const { return settings_.Snapshot().HeSATokens; }

void TokenSession::Notify() {
    if (viewChanged_) viewChanged_();
}

void TokenSession::FormCreate() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The token group is shown only when the library loads; the log says where it came from or
        // why it failed.
        view_.hesaTokenGroupVisible = library_.EnsurePkiLibrary();
        if (view_.hesaTokenGroupVisible)
            log_.AddLogLine("Signing library loaded from " + library_.PkiLibraryFolder());
        else
            log_.AddLogLine("Signing library not loaded: " + library_.PkiLastError() + MissingWhere(library_));
    }
    Notify();
}

void TokenSession::SignusingHeSAToken1Click() {
    bool on = false;
    // The switch is flipped inside Update and its new value captured, so the branch below follows
    // what was stored.
    settings_.Update([&](Settings& s) {
        s.HeSATokens = !s.HeSATokens;
        on = s.HeSATokens;
    });
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (on) {
            view_.hesaTokenGroupVisible = library_.EnsurePkiLibrary();
        } else {
            view_.hesaTokenGroupVisible = false;
            view_.signingPathGroupVisible = false;
            view_.tokenLabelCaption = "No tokens logged on";
            // The token description stays: switching back on signs with it
            // until a signature fails and the retry logs on afresh.
            if (!library_.UnloadPkiLibrary())
                log_.AddLogLine("The signing library could not be released: " + library_.PkiLastError());
        }
    }
    // Settings are saved and the view notified with the mutex already released.
    if (saveSettings_) saveSettings_();
    Notify();
}

void TokenSession::FormClose() {
    std::lock_guard<std::mutex> lock(mutex_);
    library_.UnloadPkiLibrary();
}

// Caller holds mutex_. This returns false only when the library cannot load; an already open store
// skips SetStore, and a SetStore answer never makes it fail.
bool TokenSession::OpenCryptoStoreLocked() {
    if (!library_.EnsurePkiLibrary()) return false;
    if (library_.Status() & QVP_STATUS_STORE_OPEN) return true;
    const std::string answer =
        library_.SetStore(programFolder_ + kPkiStoreFileName, settings_.Snapshot().StorePassword);
    // The answer does not decide anything; a failure is worth one log line.
    if (StartsWith(UpperCase(answer), "ERROR") && answer != lastStoreError_)
        log_.AddLogLine("The signing store could not be opened: " + answer);
    // Remembering every answer, not just errors, lets a repeat of the same error stay quiet while
    // an error after a success is logged again.
    lastStoreError_ = answer;
    return true;
}

bool TokenSession::OpenCryptoStore() {
    std::lock_guard<std::mutex> lock(mutex_);
    return OpenCryptoStoreLocked();
}

bool TokenSession::LibraryAvailable(std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool loaded = library_.EnsurePkiLibrary();
    // why is cleared on success, so a stale reason never survives.
    why = loaded ? std::string() : library_.PkiLastError();
    return loaded;
}

std::string TokenSession::TokenLogonLocked(PinRequest& request) {
    // The callback points at the caller's request only while TokenLogon runs; clearing it
    // afterwards leaves the library no pointer to a request that has gone out of scope.
    library_.SetPinCallback(&PinCallbackThunk, &request);
    std::string text = library_.TokenLogon();
    library_.SetPinCallback(nullptr, nullptr);
    return text;
}

std::string TokenSession::Logon() {
    auto attempt = [this](PinRequest& request) {
        return OpenCryptoStoreLocked() ? TokenLogonLocked(request) : std::string("Error: Store not opened.");
    };
    PinRequest request;
    std::string text;
    unsigned refusals = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Clearing first means a failed logon leaves no earlier description behind for TokenInfo
        // to return.
        tokenInfo_.clear();
        noPin_ = false;
        text = attempt(request);
        // The refusal count before the PIN fetch, compared after it to see whether another
        // caller's PIN was refused meanwhile.
        refusals = pinRefusals_;
    }
    // Unlocked here; each branch below locks before the shared state is touched.
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (LogonFailed(text) && request.asked) {
        // The token wants a PIN: fetch it with the session free, then log on with it.
        std::optional<SecretText> pin = pins_.Pin(request.token);
        lock.lock();
        if (!tokenInfo_.empty()) return tokenInfo_;  // another caller logged on meanwhile
        // A PIN fetched before another caller's was refused may be that same PIN:
        // it is not tried, as a card blocks after a few wrong ones.
        if (pin && refusals == pinRefusals_) {
            // The PIN lives in the optional of this scope, so the pointer stays valid through the
            // attempt.
            request = PinRequest{&*pin, false, {}};
            text = attempt(request);
            // Only a refusal is counted and reported to the PIN source; other failures leave the
            // PIN in doubt and are not counted.
            if (LogonFailed(text) && request.asked && PinRefused(text)) {
                ++pinRefusals_;
                pins_.Refused();
            }
        } else {
            // Read by BuildSignatureBlock to ask for a PIN instead of a token.
            noPin_ = true;
        }
    } else {
        lock.lock();
    }
    if (!LogonFailed(text)) {
        tokenInfo_ = text;
        // Text holding "Token ID=1234" CR LF gives the caption "HeSA Token - 1234".
        view_.hesaTokenGroupCaption = "HeSA Token - " + TokenInfoValue(text, "Token ID=", false);
        view_.tokenLabelCaption = TextBetween(text, "<", ">");
        view_.tokenLabelRed = false;
    } else {
        if (text.empty()) text = kNoDescription;
        view_.hesaTokenGroupCaption = "HeSA Token - Not logged on";
        // Only the first line of a multi-line failure goes on the label and into the log.
        view_.tokenLabelCaption = Contains(text, "\r\n") ? TextBefore(text, "\r\n") : text;
        view_.tokenLabelRed = true;
        log_.AddLogLine("Token logon failed: " + view_.tokenLabelCaption);
    }
    // Copied before unlocking, because another caller may change tokenInfo_ once the mutex is
    // free.
    const std::string info = tokenInfo_;
    lock.unlock();
    Notify();
    return info;
}

void TokenSession::TokenLogonbtnClick() { Logon(); }

std::string TokenSession::BuildSignatureBlock() {
    if (!SigningOn()) return {};
    // Fails only when the library cannot load. Then Cancel gives kErrorCancel, No gives
    // kErrorPrint and Yes an empty block.
    if (!OpenCryptoStore()) {
        MsgAnswer a =
            SigningBox(prompts_, "QVP is not able to Sign this message.", "  Unable to intialise CryptoStore.",
                       "Would you like to send the message without signing?", MsgButtons::YesNoCancel);
        if (a == MsgAnswer::Cancel) return kErrorCancel;
        if (a == MsgAnswer::No) return kErrorPrint;
        return {};
    }
    // What this request logged on with, not a fresh read: another job's retry
    // may clear the description at any moment to make its next request log on.
    std::string info = TokenInfo();
    if (info.empty()) info = Logon();
    if (info.empty()) {
        bool noPin = false;
        std::string caption;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            noPin = noPin_;
            caption = view_.tokenLabelCaption;
        }
        // A token that is there but has no PIN to be given is not a missing token.
        MsgAnswer a =
            noPin ? SigningBox(prompts_, kNoPinHeading, caption,
                               "Please give the token's PIN (headless: in the PIN File) and click Retry OR\r\n"
                               " click Ignore to send the message without signing",
                               MsgButtons::AbortRetryIgnore)
                  : SigningBox(prompts_, "QVP can't find a signing token.", caption,
                               "Please Insert a Token and click Retry OR\r\n"
                               " click Ignore to send the message without signing",
                               MsgButtons::AbortRetryIgnore);
        // Abort cancels and Ignore sends unsigned; Retry falls through to one more logon below.
        if (a == MsgAnswer::Abort) return kErrorCancel;
        if (a == MsgAnswer::Ignore) return {};
    }
    if (info.empty()) info = Logon();
    if (info.empty()) {
        SigningBox(prompts_, "No Tokens present or QVP can't detect your Token",
                   "You may not have the Token reader drivers installed or the QVP CryptoStore \r\n(" + programFolder_ +
                       kPkiStoreFileName + ")\r\n" + "may not have the correct module for your token reader",
                   "Contact your HeSA Token support provider for assistance", MsgButtons::Ok);
    }
    return SignatureBlockFor(info);
}

std::string TokenSession::SignMessage(const std::string& from, const std::string& to, const std::string& subject,
                                      const std::string& fileName, const std::string& text, const std::string* stream) {
    // Subject "Lab" with file "a.txt" becomes Lab (File "a.txt"), used in the attachment and the
    // outer header alike.
    const std::string subject2 = subject + " (File \"" + fileName + "\")";
    // The MIME attachment is built before the lock; only the library call is under the mutex.
    const std::string block = BuildMimeAttachment(from, to, subject2, fileName, text, stream);
    std::string signedText;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signedText = library_.SignText(block);
    }
    if (signedText.empty()) return {};
    // The result is the marker line, From, To and Subject header lines, then the library's signed
    // text.
    return std::string(kSignedMarker) + "\r\n" + MimeHeaderLine("From", from) + MimeHeaderLine("To", to) +
           MimeHeaderLine("Subject", subject2) + signedText;
}

void TokenSession::ClearTokenInfo() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The next BuildSignatureBlock finds no description and logs on afresh.
    tokenInfo_.clear();
}

std::string TokenSession::TokenInfo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tokenInfo_;
}

TokenView TokenSession::View() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy taken under the lock, so readers never see a view half updated.
    return view_;
}

}  // namespace qv
