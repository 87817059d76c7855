// qvpPKI.dll: signs messages with a certificate from the current user's
// personal certificate store ("MY") whose private key Windows can reach: on a
// smart card through the card's own CSP or key storage provider, or in the
// software key store. CryptoAPI builds the detached CMS signature; the S/MIME
// text around it is written here byte for byte as the Linux library (OpenSSL)
// writes it, so a reader cannot tell which platform signed. See README.md for
// the store file keys read on Windows.
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "signing/PkiAbi.h"
#include "signing/PkiHeldSignature.h"
#include "signing/PkiShared.h"

#define QVP_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The longest PIN we accept from the program; cards allow far less.
constexpr int kMaxPinBytes = 256;

// The S/MIME capabilities OpenSSL announces in every signature it makes
// (AES-256/192/128-CBC, DES-EDE3-CBC, RC2-CBC 128/64 bits, DES-CBC, RC2-CBC
// 40 bits): announced here too, so both libraries' signatures carry the same
// signed attributes.
const BYTE kSmimeCapabilities[] = {
    0x30, 0x6a, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2a, 0x30, 0x0b, 0x06,
    0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16, 0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
    0x65, 0x03, 0x04, 0x01, 0x02, 0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x07, 0x30,
    0x0e, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x02, 0x02, 0x02, 0x00, 0x80, 0x30, 0x0d, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x02, 0x02, 0x01, 0x40, 0x30, 0x07, 0x06, 0x05, 0x2b, 0x0e,
    0x03, 0x02, 0x07, 0x30, 0x0d, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x03, 0x02, 0x02, 0x01, 0x28};

struct StoreConfig {
    std::wstring store = L"MY";          // current user's system store to look in
    std::vector<BYTE> thumbprint;        // SHA-1 of the certificate; empty: not named
    std::string subject;                 // text the subject must contain; empty: any
    std::string issuer;                  // text the issuer must contain; empty: any
    std::vector<BYTE> serial;            // serial number, big-endian; empty: any
};

struct Library {
    std::mutex mutex;
    StoreConfig config;
    HCERTSTORE store = nullptr;
    PCCERT_CONTEXT cert = nullptr;                // the certificate logged on with
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;      // its private key
    DWORD keySpec = 0;                            // AT_SIGNATURE, AT_KEYEXCHANGE or CERT_NCRYPT_KEY_SPEC
    bool ownsKey = false;                         // false: Windows keeps it with the certificate
    QvpPinCallback pinCallback = nullptr;
    void* pinContext = nullptr;
    std::string setStoreText, logonText, logoffText;
    // The last text SignBig had no room for, and its signed form: the call
    // with a buffer of the size asked for gets these, so the card signs each
    // message once (a card may ask for its PIN on every signature).
    qvpki::HeldSignature held;
};

Library& Lib() {
    static Library lib;
    return lib;
}

using qvpki::Lower;
using qvpki::Trim;

std::string Hex(const BYTE* data, size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0x0f];
    }
    return out;
}

bool ParseHex(const std::string& text, std::vector<BYTE>& out) {
    std::string t;
    for (char c : text)
        if (c != ':' && c != ' ' && c != '\t') t += c;
    if (t.empty() || t.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < t.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(t[i])) || !std::isxdigit(static_cast<unsigned char>(t[i + 1])))
            return false;
        out.push_back(static_cast<BYTE>(std::stoi(t.substr(i, 2), nullptr, 16)));
    }
    return true;
}

std::wstring Widen(const std::string& s) {
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string Narrow(const wchar_t* s) {
    if (!s || !*s) return {};
    int n = WideCharToMultiByte(CP_ACP, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, s, -1, out.data(), n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// Windows' own words for an error code, without the trailing line end.
std::string SystemText(DWORD code) {
    char* buf = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char*>(&buf), 0, nullptr);
    std::string text = n && buf ? Trim(std::string(buf, n)) : std::string();
    if (buf) LocalFree(buf);
    char num[16];
    std::snprintf(num, sizeof num, "0x%08lX", static_cast<unsigned long>(code));
    return text.empty() ? std::string("error ") + num : text + " (" + num + ")";
}

// The store file. Keys of the PKCS#11 library (module, token, id) are
// passed over, so one file may serve both. Empty on success.
std::string ReadStore(const std::string& path, StoreConfig& config) {
    config = {};
    return qvpki::ReadStoreFile(path, [&](const std::string& key, const std::string& value) -> std::string {
        if (key == "store") {
            if (value.empty()) return "the store in the store file is empty";
            config.store = Widen(value);
        } else if (key == "thumbprint") {
            if (!ParseHex(value, config.thumbprint) || config.thumbprint.size() != 20)
                return "the thumbprint in the store file is not 40 hexadecimal digits";
        } else if (key == "subject") {
            config.subject = value;
        } else if (key == "issuer") {
            config.issuer = value;
        } else if (key == "serial") {
            if (!ParseHex(value, config.serial)) return "the serial in the store file is not hexadecimal";
        }
        return {};
    });
}

// ---- names, as OpenSSL prints them with XN_FLAG_SEP_CPLUS_SPC ----

const char* ShortName(const char* oid) {
    static const struct {
        const char* oid;
        const char* name;
    } names[] = {{"2.5.4.3", "CN"},
                 {"2.5.4.6", "C"},
                 {"2.5.4.7", "L"},
                 {"2.5.4.8", "ST"},
                 {"2.5.4.10", "O"},
                 {"2.5.4.11", "OU"},
                 {"1.2.840.113549.1.9.1", "emailAddress"},
                 {"2.5.4.5", "serialNumber"},
                 {"2.5.4.4", "SN"},
                 {"2.5.4.42", "GN"},
                 {"2.5.4.43", "initials"},
                 {"2.5.4.44", "generationQualifier"},
                 {"2.5.4.46", "dnQualifier"},
                 {"2.5.4.65", "pseudonym"},
                 {"2.5.4.12", "title"},
                 {"2.5.4.13", "description"},
                 {"2.5.4.9", "street"},
                 {"2.5.4.17", "postalCode"},
                 {"2.5.4.15", "businessCategory"},
                 {"2.5.4.97", "organizationIdentifier"},
                 {"0.9.2342.19200300.100.1.25", "DC"},
                 {"0.9.2342.19200300.100.1.1", "UID"},
                 {"1.3.6.1.4.1.311.60.2.1.3", "jurisdictionC"},
                 {"1.3.6.1.4.1.311.60.2.1.2", "jurisdictionST"},
                 {"1.3.6.1.4.1.311.60.2.1.1", "jurisdictionL"}};
    for (const auto& n : names)
        if (std::strcmp(n.oid, oid) == 0) return n.name;
    return oid;
}

// A value in the 8-bit text the program works in: characters up to U+00FF
// as one byte each, others escaped as OpenSSL does (\UXXXX, \WXXXXXXXX).
std::string ValueText(const CERT_RDN_VALUE_BLOB& value) {
    const auto* w = reinterpret_cast<const wchar_t*>(value.pbData);
    const size_t n = value.cbData / sizeof(wchar_t);
    std::string out;
    char esc[16];
    for (size_t i = 0; i < n && w[i]; ++i) {
        unsigned long c = static_cast<unsigned short>(w[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<unsigned short>(w[i + 1]) - 0xDC00);
            ++i;
        }
        if (c > 0xFFFF) {
            std::snprintf(esc, sizeof esc, "\\W%08lX", c);
            out += esc;
        } else if (c > 0xFF) {
            std::snprintf(esc, sizeof esc, "\\U%04lX", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

struct DecodedName {
    CERT_NAME_INFO* info = nullptr;
    explicit DecodedName(const CERT_NAME_BLOB& blob) {
        DWORD size = 0;
        if (!CryptDecodeObjectEx(kEncoding, X509_UNICODE_NAME, blob.pbData, blob.cbData, CRYPT_DECODE_ALLOC_FLAG,
                                 nullptr, &info, &size))
            info = nullptr;
    }
    ~DecodedName() {
        if (info) LocalFree(info);
    }
    DecodedName(const DecodedName&) = delete;
    DecodedName& operator=(const DecodedName&) = delete;
};

std::string NameText(const CERT_NAME_BLOB& blob) {
    DecodedName name(blob);
    if (!name.info) return {};
    std::string out;
    for (DWORD i = 0; i < name.info->cRDN; ++i) {
        const CERT_RDN& rdn = name.info->rgRDN[i];
        if (i) out += ", ";
        for (DWORD j = 0; j < rdn.cRDNAttr; ++j) {
            if (j) out += " + ";
            out += ShortName(rdn.rgRDNAttr[j].pszObjId);
            out += '=';
            out += ValueText(rdn.rgRDNAttr[j].Value);
        }
    }
    return out;
}

std::string NameEntry(const CERT_NAME_BLOB& blob, const char* oid) {
    DecodedName name(blob);
    if (!name.info) return {};
    for (DWORD i = 0; i < name.info->cRDN; ++i)
        for (DWORD j = 0; j < name.info->rgRDN[i].cRDNAttr; ++j)
            if (std::strcmp(name.info->rgRDN[i].rgRDNAttr[j].pszObjId, oid) == 0)
                return ValueText(name.info->rgRDN[i].rgRDNAttr[j].Value);
    return {};
}

// Hexadecimal, most significant byte first, leading zero bytes dropped.
std::string SerialText(const CRYPT_INTEGER_BLOB& serial) {
    std::vector<BYTE> be(serial.pbData, serial.pbData + serial.cbData);  // stored least significant first
    std::reverse(be.begin(), be.end());
    size_t first = 0;
    while (first < be.size() && be[first] == 0) ++first;
    if (first == be.size()) return "0";
    return Hex(be.data() + first, be.size() - first);
}

// The subject's e-mail: the distinguished name's, else the first of the alternative names.
std::string EmailOf(PCCERT_CONTEXT cert) {
    std::string email = NameEntry(cert->pCertInfo->Subject, szOID_RSA_emailAddr);
    if (!email.empty()) return email;
    PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                            cert->pCertInfo->rgExtension);
    if (!ext) return {};
    CERT_ALT_NAME_INFO* alt = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(kEncoding, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &alt, &size))
        return {};
    for (DWORD i = 0; i < alt->cAltEntry && email.empty(); ++i)
        if (alt->rgAltEntry[i].dwAltNameChoice == CERT_ALT_NAME_RFC822_NAME)
            email = Narrow(alt->rgAltEntry[i].pwszRfc822Name);
    LocalFree(alt);
    return email;
}

// ---- choosing the certificate ----

std::vector<BYTE> Thumbprint(PCCERT_CONTEXT cert) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) return {};
    return {hash, hash + size};
}

bool Contains(const std::string& haystack, const std::string& needle) {
    return Lower(haystack).find(Lower(needle)) != std::string::npos;
}

// Does the store file's description fit this certificate?
bool Named(const StoreConfig& c, PCCERT_CONTEXT cert) {
    if (!c.thumbprint.empty() && Thumbprint(cert) != c.thumbprint) return false;
    if (!c.subject.empty() && !Contains(NameText(cert->pCertInfo->Subject), c.subject)) return false;
    if (!c.issuer.empty() && !Contains(NameText(cert->pCertInfo->Issuer), c.issuer)) return false;
    if (!c.serial.empty()) {
        const CRYPT_INTEGER_BLOB& s = cert->pCertInfo->SerialNumber;
        std::vector<BYTE> want(c.serial.rbegin(), c.serial.rend());  // least significant first, as Windows keeps it
        std::vector<BYTE> have(s.pbData, s.pbData + s.cbData);
        while (want.size() > 1 && want.back() == 0) want.pop_back();
        while (have.size() > 1 && have.back() == 0) have.pop_back();
        if (want != have) return false;
    }
    return true;
}

bool NamesACertificate(const StoreConfig& c) {
    return !c.thumbprint.empty() || !c.subject.empty() || !c.issuer.empty() || !c.serial.empty();
}

std::string Describe(const StoreConfig& c) {
    std::string out;
    auto add = [&out](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
    if (!c.thumbprint.empty()) add("thumbprint " + Hex(c.thumbprint.data(), c.thumbprint.size()));
    if (!c.subject.empty()) add("subject \"" + c.subject + "\"");
    if (!c.issuer.empty()) add("issuer \"" + c.issuer + "\"");
    if (!c.serial.empty()) add("serial " + Hex(c.serial.data(), c.serial.size()));
    return out;
}

// Why this certificate cannot sign messages; empty when it can.
std::string Unsuitable(PCCERT_CONTEXT cert) {
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size) &&
        !CertGetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, nullptr, &size) &&
        !CertGetCertificateContextProperty(cert, CERT_NCRYPT_KEY_HANDLE_PROP_ID, nullptr, &size))
        return "has no private key";
    PCERT_EXTENSION bc = CertFindExtension(szOID_BASIC_CONSTRAINTS2, cert->pCertInfo->cExtension,
                                           cert->pCertInfo->rgExtension);
    if (bc) {
        CERT_BASIC_CONSTRAINTS2_INFO info{};
        size = sizeof info;
        if (CryptDecodeObjectEx(kEncoding, X509_BASIC_CONSTRAINTS2, bc->Value.pbData, bc->Value.cbData, 0, nullptr,
                                &info, &size) &&
            info.fCA)
            return "is a certification authority's";
    }
    BYTE usage = 0;
    if (CertGetIntendedKeyUsage(kEncoding, cert->pCertInfo, &usage, 1) &&
        !(usage & (CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_NON_REPUDIATION_KEY_USAGE)))
        return "is not for digital signatures (key usage)";
    size = 0;
    if (CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size) && size > 0) {
        std::vector<BYTE> buf(size);
        auto* eku = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
        if (CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, eku, &size) &&
            eku->cUsageIdentifier > 0) {
            bool mail = false;
            for (DWORD i = 0; i < eku->cUsageIdentifier; ++i)
                mail = mail || std::strcmp(eku->rgpszUsageIdentifier[i], szOID_PKIX_KP_EMAIL_PROTECTION) == 0 ||
                       std::strcmp(eku->rgpszUsageIdentifier[i], "2.5.29.37.0") == 0;
            if (!mail) return "is not for e-mail protection (extended key usage)";
        }
    }
    LONG t = CertVerifyTimeValidity(nullptr, cert->pCertInfo);
    if (t < 0) return "is not valid yet";
    if (t > 0) return "has expired";
    return {};
}

void ReleaseKey(Library& lib) {
    if (lib.key && lib.ownsKey) {
        if (lib.keySpec == CERT_NCRYPT_KEY_SPEC)
            NCryptFreeObject(lib.key);
        else
            CryptReleaseContext(lib.key, 0);
    }
    lib.key = 0;
    lib.keySpec = 0;
    lib.ownsKey = false;
}

// Forgets the logged-on certificate and key; the store stays open.
void ReleaseSession(Library& lib) {
    lib.held.Clear();
    ReleaseKey(lib);
    if (lib.cert) CertFreeCertificateContext(lib.cert);
    lib.cert = nullptr;
}

void CloseStoreLocked(Library& lib) {
    ReleaseSession(lib);
    if (lib.store) CertCloseStore(lib.store, 0);
    lib.store = nullptr;
}

std::string CapiText(HCRYPTPROV prov, DWORD param) {
    DWORD size = 0;
    if (!CryptGetProvParam(prov, param, nullptr, &size, 0) || size == 0) return {};
    std::string out(size, '\0');
    if (!CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(out.data()), &size, 0)) return {};
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::vector<BYTE> CapiBytes(HCRYPTPROV prov, DWORD param) {
    DWORD size = 0;
    if (!CryptGetProvParam(prov, param, nullptr, &size, 0) || size == 0) return {};
    std::vector<BYTE> out(size);
    if (!CryptGetProvParam(prov, param, out.data(), &size, 0)) return {};
    out.resize(size);
    return out;
}

std::vector<BYTE> CngBytes(NCRYPT_HANDLE h, LPCWSTR property) {
    DWORD size = 0;
    if (NCryptGetProperty(h, property, nullptr, 0, &size, 0) != ERROR_SUCCESS || size == 0) return {};
    std::vector<BYTE> out(size);
    if (NCryptGetProperty(h, property, out.data(), size, &size, 0) != ERROR_SUCCESS) return {};
    out.resize(size);
    return out;
}

std::string CngText(NCRYPT_HANDLE h, LPCWSTR property) {
    std::vector<BYTE> b = CngBytes(h, property);
    if (b.size() < sizeof(wchar_t)) return {};
    std::wstring w(reinterpret_cast<const wchar_t*>(b.data()), b.size() / sizeof(wchar_t));
    return Narrow(w.c_str());
}

// The card (or key store) the key lives on: an identifier and a label.
struct KeyHome {
    std::string id, label;
    bool hardware = false;  // a card or other device that may want a PIN
};

KeyHome HomeOf(const Library& lib) {
    KeyHome home;
    std::vector<BYTE> guid;
    if (lib.keySpec == CERT_NCRYPT_KEY_SPEC) {
        guid = CngBytes(lib.key, NCRYPT_SMARTCARD_GUID_PROPERTY);
        home.label = CngText(lib.key, NCRYPT_READER_PROPERTY);
        std::vector<BYTE> impl = CngBytes(lib.key, NCRYPT_IMPL_TYPE_PROPERTY);
        NCRYPT_PROV_HANDLE prov = 0;
        DWORD size = 0;
        if ((impl.size() < sizeof(DWORD) || home.label.empty()) &&
            NCryptGetProperty(lib.key, NCRYPT_PROVIDER_HANDLE_PROPERTY, reinterpret_cast<BYTE*>(&prov), sizeof prov,
                              &size, 0) == ERROR_SUCCESS) {
            if (impl.size() < sizeof(DWORD)) impl = CngBytes(prov, NCRYPT_IMPL_TYPE_PROPERTY);
            if (home.label.empty()) home.label = CngText(prov, NCRYPT_NAME_PROPERTY);
            NCryptFreeObject(prov);
        }
        if (impl.size() >= sizeof(DWORD)) {
            DWORD type = 0;
            std::memcpy(&type, impl.data(), sizeof type);
            home.hardware = (type & (NCRYPT_IMPL_HARDWARE_FLAG | NCRYPT_IMPL_REMOVABLE_FLAG)) != 0;
        }
        if (home.id.empty() && guid.empty()) home.id = CngText(lib.key, NCRYPT_NAME_PROPERTY);
    } else {
        guid = CapiBytes(lib.key, PP_SMARTCARD_GUID);
        home.label = CapiText(lib.key, PP_SMARTCARD_READER);
        if (home.label.empty()) home.label = CapiText(lib.key, PP_NAME);
        std::vector<BYTE> impl = CapiBytes(lib.key, PP_IMPTYPE);
        if (impl.size() >= sizeof(DWORD)) {
            DWORD type = 0;
            std::memcpy(&type, impl.data(), sizeof type);
            home.hardware = (type & (CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE)) != 0;
        }
        if (guid.empty()) home.id = CapiText(lib.key, PP_CONTAINER);
    }
    if (!guid.empty()) home.id = Hex(guid.data(), guid.size());
    return home;
}

// Microsoft's older software CSPs cannot hash with SHA-256, though the AES
// one, which keeps its keys in the same containers, can: a software key
// imported from a PFX usually lands in the former.
bool IsMicrosoftSoftwareRsaCsp(const wchar_t* name) {
    static const wchar_t* const names[] = {MS_DEF_PROV_W, MS_ENHANCED_PROV_W, MS_STRONG_PROV_W};
    for (const wchar_t* n : names)
        if (name && std::wcscmp(name, n) == 0) return true;
    return false;
}

// Makes sure the CryptoAPI key can sign SHA-256 hashes; empty when it can.
std::string EnsureSha256(Library& lib, PCCERT_CONTEXT cert) {
    HCRYPTHASH hash = 0;
    if (CryptCreateHash(lib.key, CALG_SHA_256, 0, 0, &hash)) {
        CryptDestroyHash(hash);
        return {};
    }
    const DWORD why = GetLastError();
    DWORD size = 0;
    std::vector<BYTE> buf;
    if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        buf.resize(size);
        if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) buf.clear();
    }
    const auto* info = buf.empty() ? nullptr : reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    if (info && info->dwProvType == PROV_RSA_FULL && IsMicrosoftSoftwareRsaCsp(info->pwszProvName)) {
        HCRYPTPROV aes = 0;
        if (CryptAcquireContextW(&aes, info->pwszContainerName, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                                 info->dwFlags & CRYPT_MACHINE_KEYSET)) {
            if (CryptCreateHash(aes, CALG_SHA_256, 0, 0, &hash)) {
                CryptDestroyHash(hash);
                if (lib.ownsKey) CryptReleaseContext(lib.key, 0);
                lib.key = aes;
                lib.ownsKey = true;
                return {};
            }
            CryptReleaseContext(aes, 0);
        }
    }
    return "its key's provider " + CapiText(lib.key, PP_NAME) + " cannot make SHA-256 signatures: " +
           SystemText(why);
}

// Hands the card the PIN from the program's callback. Without a callback, or
// when it has no PIN, the card's own provider asks (its dialog or PIN pad).
std::string GivePin(Library& lib, const KeyHome& home) {
    if (!home.hardware || !lib.pinCallback) return {};
    char pin[kMaxPinBytes + 1];
    const std::string label = home.label.empty() ? home.id : home.label;
    int n = lib.pinCallback(label.c_str(), pin, sizeof pin, lib.pinContext);
    if (n < 0 || n >= static_cast<int>(sizeof pin)) {
        SecureZeroMemory(pin, sizeof pin);
        return {};
    }
    pin[n] = '\0';
    DWORD rc = ERROR_SUCCESS;
    if (lib.keySpec == CERT_NCRYPT_KEY_SPEC) {
        std::wstring wide = Widen(std::string(pin, static_cast<size_t>(n)));
        SECURITY_STATUS s = NCryptSetProperty(lib.key, NCRYPT_PIN_PROPERTY, reinterpret_cast<BYTE*>(wide.data()),
                                              static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)), 0);
        SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
        rc = static_cast<DWORD>(s);
    } else {
        const DWORD param = lib.keySpec == AT_KEYEXCHANGE ? PP_KEYEXCHANGE_PIN : PP_SIGNATURE_PIN;
        if (!CryptSetProvParam(lib.key, param, reinterpret_cast<const BYTE*>(pin), 0)) rc = GetLastError();
    }
    SecureZeroMemory(pin, sizeof pin);
    if (rc != ERROR_SUCCESS) return "Error: Token " + label + " refused the logon: " + SystemText(rc);
    return {};
}

// Opens the certificate's private key; empty on success, else the reason.
std::string AcquireKey(Library& lib, PCCERT_CONTEXT cert) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD spec = 0;
    BOOL mustFree = FALSE;
    if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                           nullptr, &key, &spec, &mustFree))
        return "its private key cannot be opened: " + SystemText(GetLastError());
    // Without mustFree the handle is one Windows keeps with the certificate,
    // alive as long as our copy of the certificate is.
    lib.key = key;
    lib.keySpec = spec;
    lib.ownsKey = mustFree != FALSE;
    if (spec == CERT_NCRYPT_KEY_SPEC) return {};
    if (spec != AT_SIGNATURE && spec != AT_KEYEXCHANGE) {
        // Some providers report both bits; the container says which key it holds.
        HCRYPTKEY k = 0;
        if (CryptGetUserKey(key, AT_SIGNATURE, &k))
            lib.keySpec = AT_SIGNATURE;
        else if (CryptGetUserKey(key, AT_KEYEXCHANGE, &k))
            lib.keySpec = AT_KEYEXCHANGE;
        else
            return "its key container holds no key: " + SystemText(GetLastError());
        CryptDestroyKey(k);
    }
    return EnsureSha256(lib, cert);
}

std::string DescribeLogon(const KeyHome& home, PCCERT_CONTEXT cert) {
    const CERT_INFO* info = cert->pCertInfo;
    const std::string email = EmailOf(cert);
    const std::string crlf = "\r\n";
    return "Signer=" + NameEntry(info->Subject, szOID_COMMON_NAME) + " <" + email + ">" + crlf +
           "Token ID=" + Trim(home.id) + crlf + "Token Label=" + Trim(home.label) + crlf +
           "SERIAL NUM=" + SerialText(info->SerialNumber) + crlf + "SUBJECT=" + NameText(info->Subject) + crlf +
           "Email=" + email + crlf + "ISSUER=" + NameText(info->Issuer) + crlf;
}

std::string TokenLogonLocked(Library& lib) {
    if (!lib.store) return "Error: Store not opened.";
    ReleaseSession(lib);
    const bool named = NamesACertificate(lib.config);
    // The certificates the store file allows, newest first: a renewed card
    // certificate wins over the one it replaces.
    std::vector<PCCERT_CONTEXT> matches;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(lib.store, c)) != nullptr;)
        if (Named(lib.config, c)) matches.push_back(CertDuplicateCertificateContext(c));
    std::stable_sort(matches.begin(), matches.end(), [](PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
        return CompareFileTime(&a->pCertInfo->NotBefore, &b->pCertInfo->NotBefore) > 0;
    });
    std::string failure;
    for (PCCERT_CONTEXT c : matches) {
        std::string why = Unsuitable(c);
        if (why.empty()) why = AcquireKey(lib, c);
        if (why.empty()) {
            lib.cert = CertDuplicateCertificateContext(c);
            break;
        }
        ReleaseKey(lib);
        if (failure.empty() && named)
            failure = "Error: The certificate " + NameEntry(c->pCertInfo->Subject, szOID_COMMON_NAME) + " (" +
                      Describe(lib.config) + ") " + why + ".";
    }
    for (PCCERT_CONTEXT c : matches) CertFreeCertificateContext(c);
    if (!lib.cert) {
        if (!failure.empty()) return failure;
        const std::string where = " in the certificate store " + Narrow(lib.config.store.c_str()) + ".";
        if (named) return "Error: No certificate with " + Describe(lib.config) + where;
        return "Error: No certificate with its private key for signing" + where;
    }
    const KeyHome home = HomeOf(lib);
    failure = GivePin(lib, home);
    if (!failure.empty()) {
        ReleaseSession(lib);
        return failure;
    }
    return DescribeLogon(home, lib.cert);
}

// ---- the signed text ----

std::string Base64Lines(const std::vector<BYTE>& data) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(data.size() * 4 / 3 + data.size() / 48 + 4);
    size_t line = 0;
    for (size_t i = 0; i < data.size(); i += 3) {
        const size_t n = std::min<size_t>(3, data.size() - i);
        unsigned v = static_cast<unsigned>(data[i]) << 16;
        if (n > 1) v |= static_cast<unsigned>(data[i + 1]) << 8;
        if (n > 2) v |= data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += n > 1 ? alphabet[(v >> 6) & 63] : '=';
        out += n > 2 ? alphabet[v & 63] : '=';
        // 64 characters a line, each line ended by a bare LF, as OpenSSL's
        // Base64 filter writes the signature part.
        if ((line += 4) == 64) {
            out += '\n';
            line = 0;
        }
    }
    if (line) out += '\n';
    return out;
}

// 32 hexadecimal digits, as OpenSSL makes its boundaries. Empty when Windows
// has no random bytes to give.
std::string Boundary() {
    BYTE bytes[32];
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return {};
    std::string out;
    for (BYTE b : bytes) out += "0123456789ABCDEF"[b & 0x0f];
    return out;
}

// The detached CMS SignedData (SHA-256, the signer's certificate included)
// of text, DER encoded; empty on failure.
std::vector<BYTE> DetachedSignature(Library& lib, const char* text, size_t length) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    BYTE* timeDer = nullptr;
    DWORD timeSize = 0;
    if (!CryptEncodeObjectEx(kEncoding, szOID_RSA_signingTime, &now, CRYPT_ENCODE_ALLOC_FLAG, nullptr, &timeDer,
                             &timeSize))
        return {};
    CRYPT_ATTR_BLOB timeBlob{timeSize, timeDer};
    CRYPT_ATTR_BLOB capsBlob{sizeof kSmimeCapabilities, const_cast<BYTE*>(kSmimeCapabilities)};
    // The message digest and content type attributes are added by CryptoAPI.
    CRYPT_ATTRIBUTE attrs[2] = {{const_cast<char*>(szOID_RSA_signingTime), 1, &timeBlob},
                                {const_cast<char*>(szOID_RSA_SMIMECapabilities), 1, &capsBlob}};

    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = lib.cert->pCertInfo;
    signer.hCryptProv = lib.key;
    signer.dwKeySpec = lib.keySpec;
    signer.HashAlgorithm.pszObjId = const_cast<char*>(szOID_NIST_sha256);
    signer.cAuthAttr = 2;
    signer.rgAuthAttr = attrs;
    CERT_BLOB certBlob{lib.cert->cbCertEncoded, lib.cert->pbCertEncoded};
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    info.cCertEncoded = 1;
    info.rgCertEncoded = &certBlob;

    std::vector<BYTE> der;
    HCRYPTMSG msg = CryptMsgOpenToEncode(kEncoding, CMSG_DETACHED_FLAG, CMSG_SIGNED, &info, nullptr, nullptr);
    if (msg) {
        // Fed in pieces: CryptMsgUpdate takes a DWORD length.
        bool ok = true;
        size_t done = 0;
        do {
            const size_t piece = std::min<size_t>(length - done, 1u << 30);
            ok = CryptMsgUpdate(msg, reinterpret_cast<const BYTE*>(text) + done, static_cast<DWORD>(piece),
                                done + piece == length);
            done += piece;
        } while (ok && done < length);
        DWORD size = 0;
        if (ok && CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size) && size > 0) {
            der.resize(size);
            if (CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, der.data(), &size))
                der.resize(size);
            else
                der.clear();
        }
        CryptMsgClose(msg);
    }
    LocalFree(timeDer);
    return der;
}

// The S/MIME form of text signed with the logged-on key: a multipart/signed
// entity whose first part is text exactly as given. Empty on failure.
std::string SignLocked(Library& lib, const char* text, size_t length) {
    if (!lib.key || !lib.cert) return {};
    const std::vector<BYTE> signature = DetachedSignature(lib, text, length);
    const std::string bound = Boundary();
    if (signature.empty() || bound.empty()) return {};
    const std::string eol = "\r\n";
    std::string out;
    out.reserve(length + signature.size() * 4 / 3 + 1024);
    out += "MIME-Version: 1.0" + eol;
    out += "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=\"sha-256\"; "
           "boundary=\"----" + bound + "\"" + eol + eol;
    out += "This is an S/MIME signed message" + eol + eol;
    out += "------" + bound + eol;
    out.append(text, length);
    out += eol + "------" + bound + eol;
    out += "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"" + eol;
    out += "Content-Transfer-Encoding: base64" + eol;
    out += "Content-Disposition: attachment; filename=\"smime.p7s\"" + eol + eol;
    out += Base64Lines(signature);
    out += eol + "------" + bound + "--" + eol + eol;
    return out;
}

}  // namespace

QVP_EXPORT int Status(void) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    return (lib.store ? QVP_STATUS_STORE_OPEN : 0) | (lib.key ? QVP_STATUS_LOGGED_ON : 0);
}

// The store file holds no secret and the certificate store is the user's
// own, so the store password is not needed; the argument is part of the
// interface for stores that are sealed.
QVP_EXPORT const char* SetStore(const char* storePath, const char* storePassword) {
    (void)storePassword;
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    CloseStoreLocked(lib);
    StoreConfig config;
    std::string failure = ReadStore(storePath ? storePath : "", config);
    if (failure.empty()) {
        // The personal store belongs to every profile, though a new one may
        // not have written it yet: it opens empty. Another store named in
        // the file must exist, so a misspelt name is not taken for an empty store.
        const bool personal = _wcsicmp(config.store.c_str(), L"MY") == 0;
        lib.store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                  CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG |
                                      (personal ? 0 : CERT_STORE_OPEN_EXISTING_FLAG),
                                  config.store.c_str());
        if (!lib.store)
            failure = "the certificate store " + Narrow(config.store.c_str()) + " of the current user cannot be opened: " +
                      SystemText(GetLastError());
    }
    if (!failure.empty()) {
        lib.setStoreText = "ERROR: " + failure;
        return lib.setStoreText.c_str();
    }
    lib.config = config;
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

// 1 when a certificate the store file allows has a private key Windows can
// reach without asking anyone (for a card: the card is in its reader).
QVP_EXPORT int TokenPresent(void) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (!lib.store) return 0;
    if (lib.key) return 1;
    int present = 0;
    for (PCCERT_CONTEXT c = nullptr; !present && (c = CertEnumCertificatesInStore(lib.store, c)) != nullptr;) {
        if (!Named(lib.config, c) || !Unsuitable(c).empty()) continue;
        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
        DWORD spec = 0;
        BOOL mustFree = FALSE;
        if (CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_SILENT_FLAG,
                                              nullptr, &key, &spec, &mustFree)) {
            present = 1;
            if (mustFree) {
                if (spec == CERT_NCRYPT_KEY_SPEC)
                    NCryptFreeObject(key);
                else
                    CryptReleaseContext(key, 0);
            }
        }
        if (present) CertFreeCertificateContext(c);
    }
    return present;
}

QVP_EXPORT const char* Logoff(void) {
    Library& lib = Lib();
    std::lock_guard<std::mutex> lock(lib.mutex);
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
