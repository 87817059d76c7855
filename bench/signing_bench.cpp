// Signatures per second through the whole SignMessage path (MIME block,
// qvpPKI.so, libp11, SoftHSM2) against the same work done in-process by
// OpenSSL with the same key read from a file, and against the openssl
// command line. The difference is what the token path costs.
#include <benchmark/benchmark.h>
#include <libp11.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "signing/PinSource.h"
#include "signing/PkiLibrary.h"
#include "signing/TokenSession.h"
#include "support/Mime.h"

namespace {

// A referral of the usual size: about 4 KB of PIT text.
const std::string& Document() {
    // The text grows by numbered 301 lines until it reaches at least 4000 characters, then gets
    // its end line. The content is fixed, so every run signs the same bytes.
    static const std::string text = [] {
        std::string t =
            "001 Hillside Clinic\r\n009 " + std::string(66, '-') + "\r\n100 Start Patient  :      Citizen,Jane\r\n";
        for (int i = 0; t.size() < 4000; ++i)
            t += "301 Line " + std::to_string(i) + " of the referral letter text.\r\n";
        return t + "999 END OF LISTING\r\n";
    }();
    return text;
}

// The token environment, made once; empty when it cannot be made.
const std::string& Env() {
    // Runs the set-up script once into a fresh temporary directory. An empty result makes each
    // benchmark skip instead of timing failures.
    static const std::string env = []() -> std::string {
        char tmpl[] = "/tmp/qvsignbench.XXXXXX";
        // Static so that the captureless lambda given to atexit can refer to it.
        static const std::string dir = mkdtemp(tmpl);
        std::atexit([] { std::filesystem::remove_all(dir); });
        const std::string cmd = std::string(QV_SOFTHSM_ENV_SCRIPT) + " " + dir + "/env > /dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return {};
        // Set for the whole process before any benchmark builds a token library, so the token
        // configuration in this directory is the one used.
        setenv("SOFTHSM2_CONF", (dir + "/env/softhsm2.conf").c_str(), 1);
        return dir + "/env/";
    }();
    return env;
}

// Gives the same PIN for every request, so a logon never waits for input.
class FixedPin : public qv::PinSource {
   public:
    std::optional<qv::SecretText> Pin(const std::string&) override { return qv::SecretText("1234"); }
};

void BM_SignMessageOnSoftHsm(benchmark::State& state) {
    if (Env().empty()) {
        state.SkipWithError("the SoftHSM2 token could not be made");
        return;
    }
    qv::PkiLibrary library(Env(), QV_PKI_LIBRARY_DIR);
    qv::SettingsModel settings;
    qv::ScriptedPrompts prompts;
    qv::ActivityLog log;
    FixedPin pins;
    qv::TokenSession session(library, settings, prompts, log, pins, Env());
    // Building the block first checks that the token is usable. If the block does not begin with
    // the expected signer line, the benchmark skips.
    const std::string block = session.BuildSignatureBlock();
    if (block.find("Signed by  : John Smith") != 0) {
        state.SkipWithError("no logon to the token");
        return;
    }
    for (auto _ : state) {
        std::string s = session.SignMessage("john.smith@harbourside.example.org", "jo@clinic.example.org",
                                            "Citizen Referral", "Citizen_1.pit", Document(), nullptr);
        if (s.empty()) state.SkipWithError("nothing signed");
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(state.iterations());
}
// Real time rather than CPU time is measured, with at least two seconds per benchmark. The same
// setting is used for each signing benchmark.
BENCHMARK(BM_SignMessageOnSoftHsm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The same MIME block and S/MIME output, signed in-process with the key file.
void BM_CmsSignWithKeyFile(benchmark::State& state) {
    if (Env().empty()) {
        state.SkipWithError("the test key could not be made");
        return;
    }
    // Key and certificate are read once, before the loop, so file reading is not timed.
    FILE* f = fopen((Env() + "user.key").c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    f = fopen((Env() + "user.crt").c_str(), "r");
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    // Detached leaves the content out of the signature, and binary skips text translation. With
    // stream, CMS_sign defers reading the content, so the input BIO is passed again when writing.
    const int flags = CMS_DETACHED | CMS_BINARY | CMS_STREAM;
    for (auto _ : state) {
        const std::string mime =
            qv::BuildMimeAttachment("john.smith@harbourside.example.org", "jo@clinic.example.org",
                                    "Citizen Referral (File \"Citizen_1.pit\")", "Citizen_1.pit", Document(), nullptr);
        BIO* in = BIO_new_mem_buf(mime.data(), static_cast<int>(mime.size()));
        BIO* out = BIO_new(BIO_s_mem());
        CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, flags);
        // CMS_CRLFEOL writes CRLF line ends in the S/MIME output.
        if (!cms || SMIME_write_CMS(out, cms, in, flags | CMS_CRLFEOL) != 1) state.SkipWithError("CMS_sign failed");
        char* data = nullptr;
        // BIO_get_mem_data returns the length and points data at the memory buffer. The copy makes
        // a std::string, as SignMessage returns.
        std::string s(data, static_cast<size_t>(BIO_get_mem_data(out, &data)));
        benchmark::DoNotOptimize(s);
        CMS_ContentInfo_free(cms);
        BIO_free(in);
        BIO_free(out);
    }
    state.SetItemsProcessed(state.iterations());
    EVP_PKEY_free(key);
    X509_free(cert);
}
BENCHMARK(BM_CmsSignWithKeyFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The signature alone (RSA over a SHA-256 digest), first by the token
// through libp11, then with the key file: the token's own share of the cost.
void RawSignatures(benchmark::State& state, EVP_PKEY* key) {
    // Must be 32 bytes to match the SHA-256 set as the signature digest. The digest value plays no
    // part in what is measured.
    unsigned char digest[32] = {1, 2, 3};
    // 512 bytes leave room for a signature from an RSA key of up to 4096 bits.
    unsigned char sig[512];
    for (auto _ : state) {
        // The context is made and freed in every iteration, so its set-up is timed alike for the
        // token key and the file key.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        size_t len = sizeof sig;
        if (EVP_PKEY_sign_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 ||
            EVP_PKEY_sign(ctx, sig, &len, digest, sizeof digest) != 1)
            state.SkipWithError("EVP_PKEY_sign failed");
        EVP_PKEY_CTX_free(ctx);
        benchmark::DoNotOptimize(sig);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_RawSignatureOnSoftHsm(benchmark::State& state) {
    if (Env().empty()) {
        state.SkipWithError("the SoftHSM2 token could not be made");
        return;
    }
    const std::string store = Env() + "qvpstore.psi";
    std::ifstream in(store);
    std::string line, module;
    while (std::getline(in, line))
        if (line.rfind("module=", 0) == 0) module = line.substr(7);
    PKCS11_CTX* ctx = PKCS11_CTX_new();
    PKCS11_SLOT* slots = nullptr;
    unsigned int n = 0;
    PKCS11_CERT* certs = nullptr;
    unsigned int ncerts = 0;
    EVP_PKEY* key = nullptr;
    // These libp11 calls return 0 on success, so each test below is for success.
    if (PKCS11_CTX_load(ctx, module.c_str()) == 0 && PKCS11_enumerate_slots(ctx, &slots, &n) == 0) {
        // The test store holds a second token that refuses every logon: take ours by its label.
        PKCS11_SLOT* slot = nullptr;
        for (unsigned int i = 0; i < n && !slot; ++i)
            if (slots[i].token && std::string(slots[i].token->label) == "QVTEST") slot = &slots[i];
        // Takes the first certificate on the token and the private key that belongs to it. The key
        // comes as an EVP_PKEY, so RawSignatures signs through the same code as with the key file.
        if (slot && PKCS11_open_session(slot, 0) == 0 && PKCS11_login(slot, 0, "1234") == 0 &&
            PKCS11_enumerate_certs(slot->token, &certs, &ncerts) == 0 && ncerts > 0)
            if (PKCS11_KEY* k = PKCS11_find_key(&certs[0])) key = PKCS11_get_private_key(k);
    }
    if (key)
        RawSignatures(state, key);
    else
        state.SkipWithError("no key on the token");
    // EVP_PKEY_free does nothing with a null key, so the path where no key was found also passes
    // here.
    EVP_PKEY_free(key);
    if (slots) PKCS11_release_all_slots(ctx, slots, n);
    PKCS11_CTX_unload(ctx);
    PKCS11_CTX_free(ctx);
}
BENCHMARK(BM_RawSignatureOnSoftHsm)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_RawSignatureWithKeyFile(benchmark::State& state) {
    if (Env().empty()) {
        state.SkipWithError("the test key could not be made");
        return;
    }
    FILE* f = fopen((Env() + "user.key").c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    // Signs through the same loop as the token key, so only the key's source differs.
    RawSignatures(state, key);
    EVP_PKEY_free(key);
}
BENCHMARK(BM_RawSignatureWithKeyFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// openssl cms -sign with the key file: a process per signature.
void BM_OpensslCommandWithKeyFile(benchmark::State& state) {
    if (Env().empty()) {
        state.SkipWithError("the test key could not be made");
        return;
    }
    const std::string in = Env() + "bench-in.txt";
    // Written once, before the loop. Each run of the command then reads this file.
    std::ofstream(in, std::ios::binary) << Document();
    const std::string cmd = "openssl cms -sign -binary -in '" + in + "' -signer '" + Env() + "user.crt' -inkey '" +
                            Env() + "user.key' -out /dev/null";
    // std::system waits for the shell and openssl to finish, so each iteration includes starting
    // both processes.
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("openssl cms -sign failed");
    state.SetItemsProcessed(state.iterations());
}
// Real time matters here because the child processes' CPU time would not count otherwise.
BENCHMARK(BM_OpensslCommandWithKeyFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
