#pragma once
// The SignBig hand-over both signing libraries keep (see PkiAbi.h): a signed
// text that does not fit is held, and the call with the room it asked for
// gets it, so the token signs each message once (a card may ask for its PIN
// on every signature). Header only: the libraries share it, not the program.
#include <climits>
#include <cstring>
#include <string>

namespace qvpki {

struct HeldSignature {
    std::string text, signedText;
    void Clear() {
        text.clear();
        signedText.clear();
    }
};

// SignBig's result for text into out (outSize bytes); sign(text, length)
// gives the signed text, empty when nothing was signed. The caller holds the
// library's lock.
template <class Sign>
int SignInto(HeldSignature& held, const char* text, char* out, int outSize, Sign&& sign) {
    if (!text || !out || outSize <= 0) return 0;
    out[0] = '\0';
    const size_t length = std::strlen(text);
    std::string signedText;
    if (!held.signedText.empty() && held.text.size() == length && std::memcmp(held.text.data(), text, length) == 0)
        signedText = std::move(held.signedText);
    else
        signedText = sign(text, length);
    held.Clear();
    if (signedText.empty() || signedText.size() >= static_cast<size_t>(INT_MAX)) return 0;
    // A signature that does not fit is not cut short: the caller learns the
    // size it needs (as a negative number, which older callers take for
    // "nothing signed") and may call again with that much room.
    if (signedText.size() >= static_cast<size_t>(outSize)) {
        held.text.assign(text, length);
        held.signedText = std::move(signedText);
        return -static_cast<int>(held.signedText.size() + 1);
    }
    std::memcpy(out, signedText.data(), signedText.size());
    out[signedText.size()] = '\0';
    return static_cast<int>(signedText.size());
}

}  // namespace qvpki
