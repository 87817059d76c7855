#pragma once
// What composing a message needs from the token session: the two-line
// signature block and the signed companion message.
#include <functional>
#include <string>

#include "platform/UserPrompts.h"

namespace qv {

inline constexpr const char* kErrorCancel = "ERROR: CANCEL";
inline constexpr const char* kErrorPrint = "ERROR: PRINT";

class SigningSession {
public:
    virtual ~SigningSession() = default;
    // The signature block; empty (send unsigned), "ERROR: CANCEL" or "ERROR: PRINT".
    virtual std::string BuildSignatureBlock() = 0;
    // The signed message beginning with the signed-message marker line; empty on failure.
    // stream, when given, is the message's content as bytes and wins over text.
    virtual std::string SignMessage(const std::string& from, const std::string& to, const std::string& subject,
                                    const std::string& fileName, const std::string& text,
                                    const std::string* stream) = 0;
    // Forgets the logged-on token so that the next request logs on afresh.
    virtual void ClearTokenInfo() = 0;
};

// The "Digital Signing" box: Line1 CR LF Line2 CR LF CR LF Question, stop icon.
MsgAnswer SigningBox(UserPrompts& prompts, const std::string& line1, const std::string& line2,
                     const std::string& question, MsgButtons buttons);

// A session for a program that has no signing library: signing switched off
// gives no block; switched on, the user is asked whether to send unsigned.
class NoLibrarySigningSession : public SigningSession {
public:
    NoLibrarySigningSession(UserPrompts& prompts, std::function<bool()> signingSwitch)
        : prompts_(prompts), signingSwitch_(std::move(signingSwitch)) {}
    std::string BuildSignatureBlock() override;
    std::string SignMessage(const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string&, const std::string*) override {
        return {};
    }
    void ClearTokenInfo() override {}

private:
    UserPrompts& prompts_;
    std::function<bool()> signingSwitch_;
};

}  // namespace qv
