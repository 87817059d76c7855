// Drives qvpPKI.dll as the program does, against the current user's
// certificate store. Run by test-under-wine.sh; each command prints what
// went wrong and ends with 1 when a check fails.
//   import PFX PASSWORD          puts the PFX's certificates and key into MY;
//                                prints the end-entity certificate's thumbprint
//   add-cert DER                 puts a certificate without a key into MY
//   clear                        removes every certificate from MY
//   sign DLL STORE IN OTHER OUT OTHEROUT FILEOUT LOGONOUT
//                                logs on, signs IN (through the too-small-buffer
//                                round), OTHER after a too-small call for IN,
//                                and IN again through Signfile
//   logon-fails DLL STORE WORDS  the logon fails with a text containing WORDS
//   store-fails DLL STORE WORDS  SetStore fails with a text containing WORDS
#include <windows.h>
#include <wincrypt.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "signing/PkiAbi.h"

namespace {

// A command-line harness that loads the PKI library from a given path, resolves its exports and
// checks how it behaves against the current user's MY store, with helper commands that fill or
// empty that store first. main picks a command by its name and exact argument count. The store
// helpers call CryptoAPI directly, while sign, logon-fails and store-fails go through Pki. Every
// check prints a failure on stderr and adds one to this process-wide counter instead of stopping,
// so a single run reports every failure; the library commands then end with 1 if the counter is
// nonzero.
int g_failures = 0;

// Never aborts; where going on would be meaningless, the caller returns on its own, as Sign does
// when no negative size comes back.
void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what.c_str());
        ++g_failures;
    }
}

// A path that cannot be opened yields an empty string, not an error; Sign's "two different inputs"
// check catches an empty input.
std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The result reflects the stream state after writing, but no caller here looks at it.
bool WriteFile(const char* path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
    return out.good();
}

std::string Lower(std::string s) {
    // Each char is cast to unsigned char before tolower, because passing a negative char value is
    // undefined.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// True only when the basic-constraints extension is present, decodes, and sets fCA; a certificate
// without the extension counts as end-entity.
bool IsCa(PCCERT_CONTEXT c) {
    PCERT_EXTENSION bc = CertFindExtension(szOID_BASIC_CONSTRAINTS2, c->pCertInfo->cExtension, c->pCertInfo->rgExtension);
    if (!bc) return false;
    CERT_BASIC_CONSTRAINTS2_INFO info{};
    DWORD size = sizeof info;
    return CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, bc->Value.pbData, bc->Value.cbData, 0,
                               nullptr, &info, &size) &&
           info.fCA;
}

// Returns null on failure; the caller must close the handle.
HCERTSTORE OpenMy() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
}

int Import(const char* pfxPath, const char* password) {
    std::string pfx = ReadFile(pfxPath);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), reinterpret_cast<BYTE*>(pfx.data())};
    std::wstring wpass(password, password + std::strlen(password));
    // The key is kept in the user's key store, not exportable, as a card's would be.
    HCERTSTORE pfxStore = PFXImportCertStore(&blob, wpass.c_str(), CRYPT_USER_KEYSET);
    if (!pfxStore) {
        std::fprintf(stderr, "PFXImportCertStore: 0x%08lx\n", GetLastError());
        return 1;
    }
    HCERTSTORE my = OpenMy();
    if (!my) {
        std::fprintf(stderr, "CertOpenStore MY: 0x%08lx\n", GetLastError());
        return 1;
    }
    // The intermediate goes into MY too, first: the library must pass over a
    // CA certificate, even one that claims a key.
    std::string thumb;
    // Round 0 adds only CA certificates and round 1 only the others, so the intermediate is in MY
    // before the end-entity certificate. If the PFX holds several end-entity certificates, their
    // hex hashes are run together into one string.
    for (int round = 0; round < 2; ++round) {
        for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(pfxStore, c)) != nullptr;) {
            if (IsCa(c) != (round == 0)) continue;
            if (!CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
                std::fprintf(stderr, "CertAddCertificateContextToStore: 0x%08lx\n", GetLastError());
                return 1;
            }
            if (round == 1) {
                BYTE hash[20];
                DWORD size = sizeof hash;
                if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &size)) return 1;
                // The SHA-1 hash is 20 bytes, so the thumbprint is 40 upper-case hex characters.
                for (DWORD i = 0; i < size; ++i) {
                    char h[3];
                    // Each byte takes two characters plus the NUL, which is why h has three; for
                    // example 0x0A becomes "0A".
                    std::snprintf(h, sizeof h, "%02X", hash[i]);
                    thumb += h;
                }
            }
        }
    }
    CertCloseStore(my, 0);
    CertCloseStore(pfxStore, 0);
    // Empty only when round 1 found no non-CA certificate.
    if (thumb.empty()) {
        std::fprintf(stderr, "the PFX holds no end-entity certificate\n");
        return 1;
    }
    std::printf("%s\n", thumb.c_str());
    return 0;
}

int AddCert(const char* path) {
    std::string der = ReadFile(path);
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                    static_cast<DWORD>(der.size()));
    HCERTSTORE my = OpenMy();
    // REPLACE_EXISTING lets the same certificate be added again without failing.
    if (!c || !my || !CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        std::fprintf(stderr, "adding %s to MY: 0x%08lx\n", path, GetLastError());
        return 1;
    }
    CertFreeCertificateContext(c);
    CertCloseStore(my, 0);
    return 0;
}

int Clear() {
    HCERTSTORE my = OpenMy();
    if (!my) return 1;
    // Enumeration restarts from nullptr each time because deleting frees c, so the loop always
    // takes whatever certificate is now first until the store is empty.
    for (PCCERT_CONTEXT c; (c = CertEnumCertificatesInStore(my, nullptr)) != nullptr;)
        if (!CertDeleteCertificateFromStore(c)) return 1;  // frees c
    CertCloseStore(my, 0);
    return 0;
}

// Owns the loaded module and the function pointers taken from it; the destructor unloads the
// module, so the pointers must not be used after the Pki is gone.
struct Pki {
    HMODULE module = nullptr;
    QvpStatusFn status = nullptr;
    QvpSetStoreFn setStore = nullptr;
    QvpTokenLogonFn tokenLogon = nullptr;
    QvpSignBigFn signBig = nullptr;
    QvpCloseStoreFn closeStore = nullptr;
    QvpTokenPresentFn tokenPresent = nullptr;
    QvpLogoffFn logoff = nullptr;
    QvpSignfileFn signfile = nullptr;
    QvpSetPinCallbackFn setPinCallback = nullptr;

    template <typename F>
    void Resolve(F& f, const char* name) {
        // The cast goes through void* to turn GetProcAddress's generic pointer into the typed one;
        // a missing export leaves f null and counts as a failure.
        f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        Check(f != nullptr, std::string("the library exports ") + name);
    }
    bool Load(const char* path) {
        module = LoadLibraryA(path);
        if (!module) {
            std::fprintf(stderr, "LoadLibrary %s: %lu\n", path, GetLastError());
            return false;
        }
        // Comparing the counter before and after resolving makes Load return false if any export
        // is missing, so callers never call a null pointer.
        const int before = g_failures;
        Resolve(status, "Status");
        Resolve(setStore, "SetStore");
        Resolve(tokenLogon, "TokenLogon");
        Resolve(signBig, "SignBig");
        Resolve(closeStore, "CloseStore");
        Resolve(tokenPresent, "TokenPresent");
        Resolve(logoff, "Logoff");
        Resolve(signfile, "Signfile");
        Resolve(setPinCallback, "SetPinCallback");
        return g_failures == before;
    }
    ~Pki() {
        if (module) FreeLibrary(module);
    }
};

// Sign expects this to stay 0, because a key in the software key store needs no PIN.
int g_pinAsked = 0;
int CountingPin(const char*, char* pin, int size, void*) {
    ++g_pinAsked;
    // Four characters plus the NUL need 5 bytes; a smaller buffer gets -1 and nothing written,
    // otherwise the length 4 is returned.
    if (size < 5) return -1;
    std::memcpy(pin, "1234", 5);
    return 4;
}

// Passed to every SetStore call.
const char* kStorePassword = "KestrelMoon";

// a starts at argv[2]; main passes exactly eight entries: dll, store, the input, the other input,
// and four output paths.
int Sign(char** a) {
    const char *dll = a[0], *store = a[1], *inPath = a[2], *otherPath = a[3], *outPath = a[4], *otherOutPath = a[5],
               *fileOutPath = a[6], *logonOutPath = a[7];
    Pki pki;
    if (!pki.Load(dll)) return 1;
    // The callback is set before SetStore and logon, so any PIN request during logon would be
    // counted.
    pki.setPinCallback(CountingPin, nullptr);
    Check(pki.status() == 0, "Status is 0 before SetStore");
    Check(pki.tokenPresent() == 0, "TokenPresent is 0 before SetStore");
    const std::string set = pki.setStore(store, kStorePassword);
    Check(set == "OK", "SetStore says OK, not: " + set);
    Check(pki.status() == QVP_STATUS_STORE_OPEN, "Status is 2 once the store is open");
    Check(pki.tokenPresent() == 1, "TokenPresent is 1 with the certificate in the store");
    const std::string logon = pki.tokenLogon();
    Check(Lower(logon).find("error") == std::string::npos, "TokenLogon succeeds, not: " + logon);
    Check(pki.status() == (QVP_STATUS_STORE_OPEN | QVP_STATUS_LOGGED_ON), "Status is 6 once logged on");
    // A key in the software key store has no PIN: the program is not asked.
    Check(g_pinAsked == 0, "no PIN is asked for a software key");
    WriteFile(logonOutPath, logon);

    const std::string text = ReadFile(inPath);
    const std::string other = ReadFile(otherPath);
    Check(!text.empty() && !other.empty() && text != other, "two different inputs");

    // The rule checked here: a buffer that is too small gets only a leading NUL, and the call
    // returns minus the size it needs, NUL included. If the signed text is 2999 bytes, n is -3000,
    // and a 3000-byte buffer then gets 2999 back with room[2999] as the NUL.
    std::string small(1000, 'x');
    const int n = pki.signBig(text.c_str(), small.data(), static_cast<int>(small.size()));
    Check(n < -1000, "a 1000-byte buffer is too small and the size needed comes back negative: " + std::to_string(n));
    Check(small[0] == '\0' && small.find_first_not_of('x', 1) == std::string::npos,
          "a too-small buffer gets nothing but the NUL");
    // Without a negative size there is no buffer size to test, so the remaining steps would mean
    // nothing.
    if (n >= 0) return 1;
    const size_t needed = static_cast<size_t>(-n);

    // One byte short (no room for the NUL) is still too small, and the size asked stays the same.
    std::string oneShort(needed - 1, 'x');
    Check(pki.signBig(text.c_str(), oneShort.data(), static_cast<int>(oneShort.size())) == n,
          "one byte short is too small and asks for the same size");
    Check(oneShort[0] == '\0', "one byte short gets nothing but the NUL");

    std::string room(needed, 'x');
    const int got = pki.signBig(text.c_str(), room.data(), static_cast<int>(room.size()));
    Check(got == static_cast<int>(needed - 1), "the size asked for holds the signed text: " + std::to_string(got));
    Check(room[needed - 1] == '\0' && std::strlen(room.c_str()) == needed - 1, "the signed text ends in its NUL");
    // The output file gets the signed text without its NUL.
    if (got > 0) WriteFile(outPath, room.substr(0, static_cast<size_t>(got)));

    // What waited for a larger buffer is never given for another text.
    Check(pki.signBig(text.c_str(), small.data(), static_cast<int>(small.size())) < 0, "too small again");
    // The buffer is the first signature's size plus the other text's length plus 4096 spare bytes,
    // so a size shortfall cannot explain a failure here.
    std::string big(needed + other.size() + 4096, 'x');
    const int m = pki.signBig(other.c_str(), big.data(), static_cast<int>(big.size()));
    Check(m > 0, "another text signs into a large buffer");
    if (m > 0) WriteFile(otherOutPath, big.substr(0, static_cast<size_t>(m)));
    // Finding the other text inside the result shows the output is not IN's signature still
    // waiting from the too-small call.
    Check(m <= 0 || big.substr(0, static_cast<size_t>(m)).find(other) != std::string::npos,
          "the other text's signature carries the other text");

    // Signfile reports success as 1.
    Check(pki.signfile(inPath, fileOutPath) == 1, "Signfile signs a file");

    // Logoff keeps the store open, so Status drops back to 2 and signing returns 0 with a bare
    // NUL.
    const std::string off = pki.logoff();
    Check(off == "OK", "Logoff says OK, not: " + off);
    Check(pki.status() == QVP_STATUS_STORE_OPEN, "Status is 2 after Logoff");
    Check(pki.signBig(text.c_str(), big.data(), static_cast<int>(big.size())) == 0 && big[0] == '\0',
          "nothing is signed after Logoff");
    pki.closeStore();
    Check(pki.status() == 0, "Status is 0 after CloseStore");
    // The exact error text is compared, so any change to its wording breaks this check.
    Check(std::string(pki.tokenLogon()) == "Error: Store not opened.", "no logon without a store");
    return g_failures ? 1 : 0;
}

// a[0] is the library, a[1] the store and a[2] the words the error must contain. The logon text is
// printed so the script can see it. Logon errors must start with "Error: ", unlike SetStore's
// "ERROR: ", and both comparisons are case-sensitive.
int LogonFails(char** a) {
    Pki pki;
    if (!pki.Load(a[0])) return 1;
    const std::string set = pki.setStore(a[1], kStorePassword);
    Check(set == "OK", "SetStore says OK, not: " + set);
    const std::string logon = pki.tokenLogon();
    std::printf("%s\n", logon.c_str());
    Check(logon.rfind("Error: ", 0) == 0, "the logon fails with a text starting \"Error: \"");
    Check(logon.find(a[2]) != std::string::npos, std::string("the failure says \"") + a[2] + "\"");
    Check(pki.status() == QVP_STATUS_STORE_OPEN, "Status is 2 (store open, nobody logged on)");
    // The buffer is large, so a return of 0, rather than a negative size, is what shows that
    // signing was refused.
    std::string buf(20000, 'x');
    Check(pki.signBig("From: a\r\n\r\ntext\r\n", buf.data(), static_cast<int>(buf.size())) == 0 && buf[0] == '\0',
          "nothing is signed without a logon");
    pki.closeStore();
    return g_failures ? 1 : 0;
}

// A failed SetStore must leave Status at 0, so a later logon is refused as if no store had been
// set.
int StoreFails(char** a) {
    Pki pki;
    if (!pki.Load(a[0])) return 1;
    const std::string set = pki.setStore(a[1], kStorePassword);
    std::printf("%s\n", set.c_str());
    Check(set.rfind("ERROR: ", 0) == 0, "SetStore fails with a text starting \"ERROR: \"");
    Check(set.find(a[2]) != std::string::npos, std::string("the failure says \"") + a[2] + "\"");
    Check(pki.status() == 0, "Status is 0");
    Check(std::string(pki.tokenLogon()) == "Error: Store not opened.", "no logon without a store");
    return g_failures ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // argc counts the program name and the command, so "sign" needs 10 values for its eight
    // arguments. Any other count falls through to the usage line and exit code 2, which is kept
    // apart from the 1 that failed checks give.
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "import" && argc == 4) return Import(argv[2], argv[3]);
    if (cmd == "add-cert" && argc == 3) return AddCert(argv[2]);
    if (cmd == "clear" && argc == 2) return Clear();
    if (cmd == "sign" && argc == 10) return Sign(argv + 2);
    if (cmd == "logon-fails" && argc == 5) return LogonFails(argv + 2);
    if (cmd == "store-fails" && argc == 5) return StoreFails(argv + 2);
    std::fprintf(stderr, "usage: see the comment at the top of qvp_pki_wintest.cpp\n");
    return 2;
}
