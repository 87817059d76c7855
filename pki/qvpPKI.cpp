// qvpPKI: signs messages with a certificate and key held on a PKCS#11 token
// (a smart card through OpenSC, SoftHSM2 in the tests), using libp11 to reach
// the token and OpenSSL's CMS code to build S/MIME. See README.md for the
// store file format.
#include <libp11.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "signing/PkiAbi.h"
#include "signing/PkiHeldSignature.h"
#include "signing/PkiShared.h"

#define QVP_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The longest PIN we accept from the program; PKCS#11 tokens allow far less.
constexpr int kMaxPinBytes = 256;

struct StoreConfig {
    std::string module;                // path of the PKCS#11 module
    std::string token;                 // token label; empty: the first token present
    std::vector<unsigned char> keyId;  // CKA_ID of the certificate and key; empty: the first pair
};

struct Library {
    std::mutex mutex;
    PKCS11_CTX* ctx = nullptr;
    PKCS11_SLOT* slots = nullptr;
    unsigned int slotCount = 0;
    StoreConfig config;
    bool storeOpen = false;
    PKCS11_SLOT* slot = nullptr;  // the slot logged on to
    X509* cert = nullptr;         // owned by libp11's certificate list of the slot
    EVP_PKEY* key = nullptr;
    QvpPinCallback pinCallback = nullptr;
    void* pinContext = nullptr;
    std::string setStoreText, logonText, logoffText;
    // The last text SignBig had no room for, and its signed form: the call
    // with a buffer of the size asked for gets these, so the token signs
    // each message once (a card may ask for its PIN on every signature).
    qvpki::HeldSignature held;
};

Library& Lib() {
    static Library lib;
    return lib;
}

using qvpki::Lower;
using qvpki::Trim;

// The reason OpenSSL or libp11 gave for the last failure, or the fallback.
std::string LastCryptoError(const char* fallback) {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    if (e == 0) return fallback;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(e);
    return reason ? reason : buf;
}

bool ParseHex(const std::string& text, std::vector<unsigned char>& out) {
    std::string t;
    for (char c : text)
        if (c != ':' && c != ' ') t += c;
    if (t.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < t.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(t[i])) || !std::isxdigit(static_cast<unsigned char>(t[i + 1])))
            return false;
        out.push_back(static_cast<unsigned char>(std::stoi(t.substr(i, 2), nullptr, 16)));
    }
    return true;
}

// The store file: module, token and id. Empty on success.
std::string ReadStore(const std::string& path, StoreConfig& config) {
    config = {};
    std::string error = qvpki::ReadStoreFile(path, [&](const std::string& key, const std::string& value) {
        if (key == "module")
            config.module = value;
        else if (key == "token")
            config.token = value;
        else if (key == "id" && !ParseHex(value, config.keyId))
            return std::string("the id in the store file is not hexadecimal");
        return std::string();
    });
    if (error.empty() && config.module.empty()) error = "the store file names no PKCS#11 module";
    return error;
}

// Forgets the logged-on key and every slot; the module stays loaded.
void ReleaseSession(Library& lib) {
    lib.held.Clear();
    if (lib.key) EVP_PKEY_free(lib.key);
    lib.key = nullptr;
    lib.cert = nullptr;
    lib.slot = nullptr;
    if (lib.slots) PKCS11_release_all_slots(lib.ctx, lib.slots, lib.slotCount);
    lib.slots = nullptr;
    lib.slotCount = 0;
}

void CloseStoreLocked(Library& lib) {
    if (lib.slot && lib.key) PKCS11_logout(lib.slot);
    ReleaseSession(lib);
    if (lib.ctx) {
        PKCS11_CTX_unload(lib.ctx);
        PKCS11_CTX_free(lib.ctx);
    }
    lib.ctx = nullptr;
    lib.storeOpen = false;
}

// The token named by the store among the slots just enumerated.
PKCS11_SLOT* FindTokenSlot(Library& lib) {
    for (unsigned int i = 0; i < lib.slotCount; ++i) {
        PKCS11_SLOT* s = &lib.slots[i];
        if (!s->token || !s->token->initialized) continue;
        if (lib.config.token.empty() || lib.config.token == s->token->label) return s;
    }
    return nullptr;
}

std::string NameText(const X509_NAME* name) {
    BIO* b = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(b, name, 0, XN_FLAG_SEP_CPLUS_SPC);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string out(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
    BIO_free(b);
    return out;
}

std::string NameEntry(const X509_NAME* name, int nid) {
    int i = X509_NAME_get_index_by_NID(name, nid, -1);
    if (i < 0) return {};
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

std::string SerialText(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    if (!bn) return {};
    char* hex = BN_bn2hex(bn);
    std::string out = hex ? hex : "";
    OPENSSL_free(hex);
    BN_free(bn);
    return out;
}

// The subject's e-mail: the distinguished name's, else the first of the alternative names.
std::string EmailOf(X509* cert) {
    STACK_OF(OPENSSL_STRING)* emails = X509_get1_email(cert);
    std::string out;
    if (emails && sk_OPENSSL_STRING_num(emails) > 0) out = sk_OPENSSL_STRING_value(emails, 0);
    X509_email_free(emails);
    return out;
}

std::string Describe(const PKCS11_TOKEN* token, X509* cert) {
    const X509_NAME* subject = X509_get_subject_name(cert);
    const std::string email = EmailOf(cert);
    std::string name = NameEntry(subject, NID_commonName);
    const std::string crlf = "\r\n";
    return "Signer=" + name + " <" + email + ">" + crlf + "Token ID=" + Trim(token->serialnr) + crlf +
           "Token Label=" + Trim(token->label) + crlf + "SERIAL NUM=" + SerialText(cert) + crlf +
           "SUBJECT=" + NameText(subject) + crlf + "Email=" + email + crlf +
           "ISSUER=" + NameText(X509_get_issuer_name(cert)) + crlf;
}

// Logs on to the slot's token: through its own PIN pad, else with the PIN
// the program's callback gives. Empty on success, else the failure.
std::string Login(Library& lib, PKCS11_SLOT* slot) {
    PKCS11_TOKEN* token = slot->token;
    if (!token->loginRequired) return {};
    int rc;
    if (token->secureLogin) {
        rc = PKCS11_login(slot, 0, nullptr);
    } else {
        if (!lib.pinCallback) return "Error: No PIN source for token " + Trim(token->label) + ".";
        char pin[kMaxPinBytes + 1];
        int n = lib.pinCallback(token->label, pin, sizeof pin, lib.pinContext);
        if (n < 0 || n >= static_cast<int>(sizeof pin)) {
            OPENSSL_cleanse(pin, sizeof pin);
            return "Error: No PIN was given for token " + Trim(token->label) + ".";
        }
        pin[n] = '\0';
        rc = PKCS11_login(slot, 0, pin);
        OPENSSL_cleanse(pin, sizeof pin);
    }
    if (rc != 0) return "Error: Token " + Trim(token->label) + " refused the logon: " + LastCryptoError("logon failed");
    return {};
}

std::string TokenLogonLocked(Library& lib) {
    if (!lib.storeOpen) return "Error: Store not opened.";
    // A fresh look at the slots each time: the card may have been pulled and put back.
    ReleaseSession(lib);
    if (PKCS11_enumerate_slots(lib.ctx, &lib.slots, &lib.slotCount) != 0) {
        lib.slots = nullptr;
        lib.slotCount = 0;
        return "Error: The token reader cannot be read: " + LastCryptoError("no slots");
    }
    PKCS11_SLOT* slot = FindTokenSlot(lib);
    if (!slot) {
        return lib.config.token.empty() ? std::string("Error: No token present.")
                                        : "Error: Token " + lib.config.token + " is not present.";
    }
    if (PKCS11_open_session(slot, 0) != 0)
        return "Error: No session with token " + Trim(slot->token->label) + ": " + LastCryptoError("session failed");
    std::string failure = Login(lib, slot);
    if (!failure.empty()) return failure;

    PKCS11_CERT* certs = nullptr;
    unsigned int count = 0;
    if (PKCS11_enumerate_certs(slot->token, &certs, &count) != 0) count = 0;
    for (unsigned int i = 0; i < count; ++i) {
        PKCS11_CERT* c = &certs[i];
        if (!c->x509) continue;
        if (!lib.config.keyId.empty() &&
            (c->id_len != lib.config.keyId.size() || std::memcmp(c->id, lib.config.keyId.data(), c->id_len) != 0))
            continue;
        PKCS11_KEY* k = PKCS11_find_key(c);
        if (!k) continue;
        EVP_PKEY* pkey = PKCS11_get_private_key(k);
        if (!pkey) continue;
        lib.slot = slot;
        lib.cert = c->x509;
        lib.key = pkey;
        ERR_clear_error();
        return Describe(slot->token, c->x509);
    }
    ERR_clear_error();
    return "Error: Token " + Trim(slot->token->label) + " holds no certificate with its private key.";
}

// The S/MIME form of text signed with the logged-on key: a multipart/signed
// entity whose first part is text exactly as given. Empty on failure.
std::string SignLocked(Library& lib, const char* text, size_t length) {
    if (!lib.key || !lib.cert) return {};
    // Binary: the content is signed and written as given, never re-ended, so a
    // verifier gives it back byte for byte. Streamed: the signature is made
    // while the content part is written, in one pass over the text.
    const int flags = CMS_DETACHED | CMS_BINARY | CMS_STREAM;
    std::string out;
    BIO* content = BIO_new_mem_buf(text, static_cast<int>(length));
    BIO* mem = BIO_new(BIO_s_mem());
    CMS_ContentInfo* cms = content && mem ? CMS_sign(lib.cert, lib.key, nullptr, content, flags) : nullptr;
    if (cms && SMIME_write_CMS(mem, cms, content, flags | CMS_CRLFEOL) == 1) {
        char* data = nullptr;
        long n = BIO_get_mem_data(mem, &data);
        if (data && n > 0) out.assign(data, static_cast<size_t>(n));
    }
    CMS_ContentInfo_free(cms);
    BIO_free(content);
    BIO_free(mem);
    ERR_clear_error();
    return out;
}

}  // namespace

QVP_EXPORT int Status(void) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    return (lib.storeOpen ? QVP_STATUS_STORE_OPEN : 0) | (lib.key ? QVP_STATUS_LOGGED_ON : 0);
}

// The store file holds no secret, so the store password is not needed to
// open it; the argument is part of the interface for stores that are sealed.
QVP_EXPORT const char* SetStore(const char* storePath, const char* storePassword) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    CloseStoreLocked(lib);
    StoreConfig config;
    std::string failure = ReadStore(storePath ? storePath : "", config);
    if (failure.empty()) {
        lib.ctx = PKCS11_CTX_new();
        if (!lib.ctx) {
            failure = "no PKCS#11 context";
        } else if (PKCS11_CTX_load(lib.ctx, config.module.c_str()) != 0) {
            failure = "the PKCS#11 module " + config.module + " cannot be loaded: " + LastCryptoError("load failed");
            PKCS11_CTX_free(lib.ctx);
            lib.ctx = nullptr;
        }
    }
    if (!failure.empty()) {
        lib.setStoreText = "ERROR: " + failure;
        return lib.setStoreText.c_str();
    }
    lib.config = config;
    lib.storeOpen = true;
    lib.setStoreText = "OK";
    return lib.setStoreText.c_str();
}

QVP_EXPORT const char* TokenLogon(void) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    lib.logonText = TokenLogonLocked(lib);
    return lib.logonText.c_str();
}

QVP_EXPORT int SignBig(const char* text, char* out, int outSize) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    return qvpki::SignInto(lib.held, text, out, outSize,
                           [&](const char* t, size_t length) { return SignLocked(lib, t, length); });
}

QVP_EXPORT void CloseStore(void) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    CloseStoreLocked(lib);
}

QVP_EXPORT int TokenPresent(void) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (!lib.storeOpen) return 0;
    if (lib.key) return 1;
    PKCS11_SLOT* slots = nullptr;
    unsigned int count = 0;
    if (PKCS11_enumerate_slots(lib.ctx, &slots, &count) != 0) return 0;
    int present = 0;
    for (unsigned int i = 0; i < count && !present; ++i)
        present = slots[i].token && (lib.config.token.empty() || lib.config.token == slots[i].token->label);
    PKCS11_release_all_slots(lib.ctx, slots, count);
    ERR_clear_error();
    return present;
}

QVP_EXPORT const char* Logoff(void) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (lib.slot && lib.key) PKCS11_logout(lib.slot);
    ReleaseSession(lib);
    lib.logoffText = "OK";
    return lib.logoffText.c_str();
}

QVP_EXPORT int Signfile(const char* inPath, const char* outPath) {
    Library& lib = Lib();
    return qvpki::SignFile(inPath, outPath, [&](const char* text, size_t length) {
        std::lock_guard<std::mutex> lock(lib.mutex);
        return SignLocked(lib, text, length);
    });
}

QVP_EXPORT void SetPinCallback(QvpPinCallback callback, void* context) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    lib.pinCallback = callback;
    lib.pinContext = callback ? context : nullptr;
}
