/*
 * Shows the "Digital Signing" box and gives a library-less session's signature-block answer,
 * turning the user's choice into an empty block or an error marker.
 */
#include "signing/SigningSession.h"

namespace qv {

MsgAnswer SigningBox(UserPrompts& prompts, const std::string& line1, const std::string& line2,
                     const std::string& question, MsgButtons buttons) {
    return prompts.MessageBox("Digital Signing", line1 + "\r\n" + line2 + "\r\n\r\n" + question, MsgIcon::Error, buttons);
}

std::string NoLibrarySigningSession::BuildSignatureBlock() {
    if (!signingSwitch_()) return {};
    MsgAnswer a = SigningBox(prompts_, "QVP is not able to Sign this message.", "  Unable to intialise CryptoStore.",
                             "Would you like to send the message without signing?", MsgButtons::YesNoCancel);
    // Yes falls through to the empty block, which callers read as "send unsigned".
    if (a == MsgAnswer::Cancel) return kErrorCancel;
    if (a == MsgAnswer::No) return kErrorPrint;
    return {};
}

}  // namespace qv
