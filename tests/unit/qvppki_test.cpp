// qvpPKI.so itself, on a SoftHSM2 token made by tests/signing/make-softhsm-env.sh:
// the token description, S/MIME that OpenSSL verifies against the test CA,
// and the logons a token refuses.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

#include "signing/PkiLibrary.h"
#include "signing/TokenSession.h"
#include "support/Mime.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// g_env ends in "/env/" when the suite environment was made. When it is empty, every QvpPkiTest
// test skips and gives g_skip as the reason.
std::string g_env;   // the test environment's folder; empty when it could not be made
std::string g_skip;  // why not

// PIN callback handed to SetPinCallback with &pin_ as its context. It copies the PIN and its NUL
// into the buffer and returns the PIN's length. It returns -1 when no PIN is set or when the PIN
// and its NUL do not fit; for example, "1234" needs 5 bytes, so a size of 4 gives -1.
int GivePin(const char*, char* pin, int size, void* context) {
    auto* p = static_cast<std::optional<std::string>*>(context);
    if (!p->has_value() || static_cast<int>((*p)->size()) + 1 > size) return -1;
    std::memcpy(pin, (*p)->c_str(), (*p)->size() + 1);
    return static_cast<int>((*p)->size());
}

std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Verifies a whole message against the CA certificates in caFile; the content it carries, or nullopt.
std::optional<std::string> Verify(const std::string& message, const std::string& caFile) {
    // For a multipart/signed message, SMIME_read_CMS hands back the signed part through content,
    // and CMS_verify checks the signature over that part. With no extra certificates passed, the
    // signer's certificates come from the message itself, and store supplies the only trust
    // anchors. The verified content is written to out.
    BIO* in = BIO_new_mem_buf(message.data(), static_cast<int>(message.size()));
    BIO* content = nullptr;
    CMS_ContentInfo* cms = SMIME_read_CMS(in, &content);
    X509_STORE* store = X509_STORE_new();
    X509_STORE_load_file(store, caFile.c_str());
    BIO* out = BIO_new(BIO_s_mem());
    std::optional<std::string> result;
    if (cms && CMS_verify(cms, nullptr, store, content, out, 0) == 1) {
        char* data = nullptr;
        // n is checked so that an empty result becomes an empty string instead of a read through a
        // null pointer.
        long n = BIO_get_mem_data(out, &data);
        result = std::string(data ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
    }
    // Every object is freed on each path, whether or not verification succeeded.
    BIO_free(out);
    X509_STORE_free(store);
    CMS_ContentInfo_free(cms);
    BIO_free(content);
    BIO_free(in);
    return result;
}

class QvpPkiTest : public ::testing::Test {
   protected:
    // The token environment is built once for the whole suite by the script named in
    // QV_SOFTHSM_ENV_SCRIPT, with its output sent to make.log. On failure, that log becomes the
    // skip reason and g_env stays empty. SOFTHSM2_CONF is then pointed at the config the script
    // generated.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qvpki.XXXXXX";
        std::string dir = mkdtemp(tmpl);
        const std::string cmd = std::string(QV_SOFTHSM_ENV_SCRIPT) + " " + dir + "/env > " + dir + "/make.log 2>&1";
        int rc = std::system(cmd.c_str());
        if (rc != 0) {
            g_skip = "the SoftHSM2 test token could not be made: " + Slurp(dir + "/make.log");
            return;
        }
        g_env = dir + "/env/";
        setenv("SOFTHSM2_CONF", (g_env + "softhsm2.conf").c_str(), 1);
    }
    static void TearDownTestSuite() {
        // g_env has the form dir/env/. The first parent_path only drops the trailing slash, and
        // the second gives the mkdtemp folder, so make.log is removed along with everything else.
        if (!g_env.empty()) fs::remove_all(fs::path(g_env).parent_path().parent_path());
    }
    // Each test loads the library again, requires every entry point, and installs GivePin reading
    // pin_. A test can change pin_ before calling LogOn to script the PIN.
    void SetUp() override {
        if (g_env.empty()) GTEST_SKIP() << g_skip;
        lib_ = std::make_unique<PkiLibrary>(QV_PKI_LIBRARY_DIR, QV_PKI_LIBRARY_DIR);
        ASSERT_TRUE(lib_->EnsurePkiLibrary()) << lib_->PkiLastError();
        ASSERT_TRUE(lib_->MissingEntryPoints().empty());
        ASSERT_TRUE(lib_->SetPinCallback(&GivePin, &pin_));
    }
    void TearDown() override {
        if (lib_) lib_->UnloadPkiLibrary();
    }
    // Opens a store under g_env with a fixed passphrase, then logs on. It returns either the token
    // description or an error text.
    std::string LogOn(const std::string& store = "qvpstore.psi") {
        EXPECT_EQ(lib_->SetStore(g_env + store, "KestrelMoon"), "OK");
        return lib_->TokenLogon();
    }
    // nullopt makes GivePin refuse to supply a PIN.
    std::optional<std::string> pin_ = std::string("1234");
    std::unique_ptr<PkiLibrary> lib_;
};

TEST_F(QvpPkiTest, LogonDescribesTheTokenAndTheCertificate) {
    const std::string info = LogOn();
    // Any form of "error" in the returned text counts as a failure, and both the store-open and
    // logged-on bits must then be set.
    ASSERT_EQ(LowerCase(info).find("error"), std::string::npos) << info;
    EXPECT_EQ(lib_->Status() & (QVP_STATUS_STORE_OPEN | QVP_STATUS_LOGGED_ON),
              QVP_STATUS_STORE_OPEN | QVP_STATUS_LOGGED_ON);

    // The certificate's serial number as OpenSSL reads it from the file.
    FILE* f = fopen((g_env + "user.crt").c_str(), "r");
    ASSERT_TRUE(f);
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    ASSERT_TRUE(cert);
    // BN_bn2hex gives uppercase hexadecimal, which is the form the description must use after
    // "SERIAL NUM=".
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* hex = BN_bn2hex(bn);
    const std::string serial = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    X509_free(cert);

    // Each field of the description is a NAME=value line ending in CRLF, so matching the CRLF
    // proves the value is complete.
    EXPECT_NE(info.find("SUBJECT=CN=John Smith, L=Sydney, ST=NSW, emailAddress=john.smith@harbourside.example.org\r\n"),
              std::string::npos);
    EXPECT_NE(info.find("ISSUER=CN=Test Signing CA, O=Test Authority\r\n"), std::string::npos);
    EXPECT_NE(info.find("Email=john.smith@harbourside.example.org\r\n"), std::string::npos);
    EXPECT_NE(info.find("SERIAL NUM=" + serial + "\r\n"), std::string::npos);
    // The email address is also given between angle brackets, and TextBetween takes it from there.
    EXPECT_EQ(TextBetween(info, "<", ">"), "john.smith@harbourside.example.org");
    const std::string tokenId = TokenInfoValue(info, "Token ID=", false);
    EXPECT_FALSE(tokenId.empty());
    // The expected block has two CRLF-separated lines. The second joins the file's serial number,
    // the Token ID in upper case and the issuer's organisation.
    EXPECT_EQ(SignatureBlockFor(info),
              "Signed by  : John Smith <john.smith@harbourside.example.org>, Sydney NSW\r\n"
              "301 Certificate: " +
                  serial + " Token: " + UpperCase(tokenId) + " issued by Test Authority");
}

struct ContentCase {
    const char* name;
    std::string content;
};

// Runs the signing checks once for each ContentCase, reusing QvpPkiTest's token and logon.
class SignedContentTest : public QvpPkiTest, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(SignedContentTest, VerifiesAgainstTheCaAndGivesTheContentBackUnchanged) {
    ASSERT_EQ(LowerCase(LogOn()).find("error"), std::string::npos);
    const std::string& content = GetParam().content;
    // The signed text brings its own MIME headers, so putting From, To and Subject in front of it
    // makes a whole message that SMIME_read_CMS can parse.
    const std::string signedText = lib_->SignText(content);
    ASSERT_FALSE(signedText.empty());
    EXPECT_EQ(signedText.rfind("MIME-Version: 1.0\r\nContent-Type: multipart/signed;", 0), 0u);
    const std::string message =
        "From: john.smith@harbourside.example.org\r\nTo: jo@clinic.example.org\r\n"
        "Subject: Smith Referral\r\n" +
        signedText;
    auto verified = Verify(message, g_env + "ca.crt");
    ASSERT_TRUE(verified);
    // The content must come back byte for byte, including its CRLFs, trailing blanks and tabs.
    EXPECT_EQ(*verified, content);
    // A CA that did not issue the certificate does not vouch for it.
    EXPECT_FALSE(Verify(message, g_env + "user.crt"));
    // Nor does the right CA for content changed on the way.
    std::string tampered = message;
    const size_t at = tampered.find(content);
    ASSERT_NE(at, std::string::npos);
    // Flips the lowest bit of the middle byte of the content as it appears in the message.
    tampered[at + content.size() / 2] ^= 1;
    EXPECT_FALSE(Verify(tampered, g_env + "ca.crt"));
}

// Appends numbered CRLF-ended lines until the text reaches 200000 bytes, so it ends up slightly
// longer than that.
std::string BigContent() {
    std::string s;
    for (int i = 0; s.size() < 200000; ++i) s += "Line " + std::to_string(i) + " of a long report.\r\n";
    return s;
}

// The contents are a MIME attachment block, text ending in CRLF, text with trailing blanks and
// tabs and no final newline, and the large text. Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    Contents, SignedContentTest,
    ::testing::Values(ContentCase{"MimeAttachment",
                                  BuildMimeAttachment("john.smith@harbourside.example.org", "jo@clinic.example.org",
                                                      "Smith Referral (File \"a.pit\")", "a.pit",
                                                      "001 text\r\n999 end\r\n", nullptr)},
                      ContentCase{"EndsInCrLf", "From: a\r\nTo: b\r\n\r\nQUJD\r\n"},
                      ContentCase{"TrailingBlanks", "header: x   \r\n\r\nbody with blanks   \r\n\tand a tab\t\r\nlast"},
                      ContentCase{"Large", BigContent()}),
    [](const auto& info) { return std::string(info.param.name); });

// Too little room: nothing but the NUL is written, the size needed (with its
// NUL) comes back as a negative number, and a buffer of that size gets the
// whole signed text.
TEST_F(QvpPkiTest, SignatureThatDoesNotFitIsNotCutShortAndTellsTheSizeItNeeds) {
    ASSERT_EQ(LowerCase(LogOn()).find("error"), std::string::npos);
    // Calls SignBig through a separate dlopen handle so the test can choose the buffer size
    // itself.
    void* h = dlopen((std::string(QV_PKI_LIBRARY_DIR) + "/qvpPKI.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_TRUE(h);
    auto signBig = reinterpret_cast<QvpSignBigFn>(dlsym(h, "SignBig"));
    const std::string text = "From: a\r\nTo: b\r\n\r\nshort text\r\n";
    std::string small(1000, 'x');
    // A value below -1000 means the size needed is larger than the buffer. For example, a return
    // of -3000 means 3000 bytes, NUL included.
    const int n = signBig(text.c_str(), small.data(), static_cast<int>(small.size()));
    ASSERT_LT(n, -1000);
    EXPECT_EQ(small[0], '\0');
    // Nothing after the first byte is touched; the 'x' filler is still intact.
    EXPECT_EQ(small.find_first_not_of('x', 1), std::string::npos);
    const size_t needed = static_cast<size_t>(-n);

    // One byte short is still too little, and the size asked for stays the same.
    std::string oneShort(needed - 1, 'x');
    EXPECT_EQ(signBig(text.c_str(), oneShort.data(), static_cast<int>(oneShort.size())), n);
    EXPECT_EQ(oneShort[0], '\0');

    std::string room(needed, 'x');
    // With exactly the needed size, the return value is the text length, needed minus 1, and the
    // NUL lands in the last byte.
    ASSERT_EQ(signBig(text.c_str(), room.data(), static_cast<int>(room.size())), static_cast<int>(needed - 1));
    EXPECT_EQ(room[needed - 1], '\0');
    EXPECT_EQ(std::strlen(room.c_str()), needed - 1);
    auto verified = Verify("From: a\r\nTo: b\r\nSubject: s\r\n" + room.substr(0, needed - 1), g_env + "ca.crt");
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, text);

    // What waited for the larger buffer is never given for another text.
    EXPECT_LT(signBig(text.c_str(), small.data(), static_cast<int>(small.size())), 0);
    const std::string other = "From: a\r\nTo: b\r\n\r\nanother text\r\n";
    std::string big(needed + 100, 'x');
    // m is the length written into the larger buffer. It cuts off the 'x' filler that follows the
    // NUL before the text is verified.
    const int m = signBig(other.c_str(), big.data(), static_cast<int>(big.size()));
    ASSERT_GT(m, 0);
    verified = Verify("From: a\r\nTo: b\r\nSubject: s\r\n" + big.substr(0, static_cast<size_t>(m)), g_env + "ca.crt");
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, other);
    dlclose(h);
}

// ---- certificates like a practitioner's card carries ----

std::string g_realEnv;   // the environment with the realistic chain; empty when it could not be made
std::string g_realSkip;  // why not

// A PIT report of about the given size, as a practice application prints it.
std::string PitDocument(size_t bytes) {
    std::string doc =
        "001 Harbourside Medical Centre\r\n009 --- ACK ---------------------------------------------------\r\n"
        "100 Start Patient  :      Citizen,Jane Anne\r\n104 DOB: 12-Mar-1950  Sex: F\r\n";
    // Adds lines while the document plus 60 is still below the target size. The closing two lines
    // then take it a little past that size.
    for (int i = 1; doc.size() + 60 < bytes; ++i)
        doc += "301 " + std::to_string(i) + " Chest pain on exertion, ECG and troponin reviewed today.\r\n";
    doc += "301 Signed by  : John Smith <john.smith@harbourside.example.org>, Sydney NSW\r\n999 END\r\n";
    return doc;
}

struct ChainCase {
    const char* name;
    const char* store;  // the token's store, under realistic/
};

// Every document size signs in one go, whatever the certificates add.
class RealisticChainTest : public ::testing::TestWithParam<ChainCase> {
   protected:
    // Builds a second environment, passing the PIN and "realistic" to the script. It holds one
    // token store per key size under realistic/ along with the chain files.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qvpkireal.XXXXXX";
        std::string dir = mkdtemp(tmpl);
        const std::string cmd =
            std::string(QV_SOFTHSM_ENV_SCRIPT) + " " + dir + "/env 1234 realistic > " + dir + "/make.log 2>&1";
        if (std::system(cmd.c_str()) != 0) {
            g_realSkip = "the realistic SoftHSM2 tokens could not be made: " + Slurp(dir + "/make.log");
            return;
        }
        g_realEnv = dir + "/env/";
    }
    static void TearDownTestSuite() {
        if (!g_realEnv.empty()) fs::remove_all(fs::path(g_realEnv).parent_path().parent_path());
        g_realEnv.clear();
    }
    void SetUp() override {
        if (g_realEnv.empty()) GTEST_SKIP() << g_realSkip;
        // SOFTHSM2_CONF is set again for every test, because QvpPkiTest's suite points the same
        // variable at its own environment.
        setenv("SOFTHSM2_CONF", (g_realEnv + "softhsm2.conf").c_str(), 1);
        lib_ = std::make_unique<PkiLibrary>(QV_PKI_LIBRARY_DIR, QV_PKI_LIBRARY_DIR);
        ASSERT_TRUE(lib_->EnsurePkiLibrary()) << lib_->PkiLastError();
        ASSERT_TRUE(lib_->SetPinCallback(&GivePin, &pin_));
        // The case's store picks the rsa2048 or the rsa4096 token, and the logon must succeed
        // before any test runs.
        ASSERT_EQ(lib_->SetStore(g_realEnv + "realistic/" + GetParam().store + "/qvpstore.psi", "KestrelMoon"), "OK");
        info_ = lib_->TokenLogon();
        ASSERT_EQ(LowerCase(info_).find("error"), std::string::npos) << info_;
    }
    void TearDown() override {
        if (lib_) lib_->UnloadPkiLibrary();
    }
    std::optional<std::string> pin_ = std::string("1234");
    std::unique_ptr<PkiLibrary> lib_;
    std::string info_;
};

TEST_P(RealisticChainTest, LogonFindsTheUserCertificateBesideTheCaCertificate) {
    // The issuer shown is the individual signing CA, not the root.
    EXPECT_NE(info_.find("ISSUER=C=AU, O=Test Health PKI, OU=Certification Authorities, CN=Test Health Individual "
                         "Signing CA\r\n"),
              std::string::npos)
        << info_;
    EXPECT_EQ(SignatureBlockFor(info_).rfind("Signed by  : John Smith <john.smith@harbourside.example.org>, Sydney NSW\r\n", 0),
              0u);
}

TEST_P(RealisticChainTest, DocumentsOfEverySizeAreSignedAndVerifyUpToTheRoot) {
    // Sizes in bytes, close together where the signature's own size used to
    // outgrow the buffer (about 4 to 5 KB for a 2048-bit key, 5 to 9.5 KB for 4096 bits).
    const size_t sizes[] = {1000, 2000, 3000, 3500, 3900, 4100, 4300, 4500, 4700, 4900, 5100, 5400,
                            6000, 6500, 7000, 7500, 8000, 8500, 9000, 9300, 9600, 10000, 12000, 16000, 20000};
    // Each size gets its own trace. A failure to sign is recorded with EXPECT, so the loop can
    // continue to the larger sizes.
    for (size_t size : sizes) {
        SCOPED_TRACE("document of " + std::to_string(size) + " bytes");
        const std::string document = PitDocument(size);
        // What the token session hands the library for a PIT message.
        const std::string block = BuildMimeAttachment(
            "john.smith@harbourside.example.org", "\"Jones, Mary 654321CD\" <mary.jones@hillside.example.org>",
            "Citizen Referral to cardiologist (File \"Citizen_12-Mar-1950_Referral t_081206141530.pit\")",
            "Citizen_12-Mar-1950_Referral t_081206141530.pit", document, nullptr);
        const std::string signedText = lib_->SignText(block);
        EXPECT_FALSE(signedText.empty());
        if (signedText.empty()) continue;  // the next sizes still say where the limit lies
        const std::string message = "From: john.smith@harbourside.example.org\r\nTo: mary.jones@hillside.example.org\r\n"
                                    "Subject: Citizen Referral to cardiologist\r\n" +
                                    signedText;
        // chain.pem supplies anchors that let the path reach the root, and the content must come
        // back as the whole MIME block.
        auto verified = Verify(message, g_realEnv + "realistic/chain.pem");
        ASSERT_TRUE(verified);
        EXPECT_EQ(*verified, block);
        // The intermediate alone is no trust anchor: the path has to reach the root.
        EXPECT_FALSE(Verify(message, g_realEnv + "realistic/intermediate.crt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, RealisticChainTest,
                         ::testing::Values(ChainCase{"Rsa2048", "rsa2048"}, ChainCase{"Rsa4096", "rsa4096"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    std::optional<std::string> pin;
    const char* store;
    // says only needs to appear somewhere inside the logon text.
    const char* says;  // part of the failure text
};

class RefusedLogonTest : public QvpPkiTest, public ::testing::WithParamInterface<RefusalCase> {};

// After each refused logon, the logged-on bit stays clear and SignText returns empty text.
TEST_P(RefusedLogonTest, NothingIsSignedAfterAFailedLogon) {
    pin_ = GetParam().pin;
    const std::string text = LogOn(GetParam().store);
    EXPECT_NE(LowerCase(text).find("error"), std::string::npos) << text;
    EXPECT_NE(text.find(GetParam().says), std::string::npos) << text;
    EXPECT_EQ(lib_->Status() & QVP_STATUS_LOGGED_ON, 0);
    EXPECT_EQ(lib_->SignText("text"), "");
}

// The cases are a wrong PIN, no PIN (GivePin returns -1), and a token found through refuse/ that
// refuses the logon.
INSTANTIATE_TEST_SUITE_P(
    Logons, RefusedLogonTest,
    ::testing::Values(RefusalCase{"WrongPin", std::string("9999"), "qvpstore.psi", "refused the logon"},
                      RefusalCase{"NoPin", std::nullopt, "qvpstore.psi", "No PIN was given for token QVTEST"},
                      RefusalCase{"TokenWithoutUserPin", std::string("1234"), "refuse/qvpstore.psi",
                                  "QVREFUSE refused the logon"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StoreCase {
    const char* name;
    const char* content;  // nullptr: no file
    const char* says;
};

class StoreFileTest : public QvpPkiTest, public ::testing::WithParamInterface<StoreCase> {};

// Writes the case's content to a store file unless that content is null. SetStore must answer
// starting with "ERROR: ", the store bit must stay clear, and a later logon reports that the store
// is not open.
TEST_P(StoreFileTest, UnusableStoresAreNotOpened) {
    const std::string path = g_env + "bad-" + GetParam().name + ".psi";
    if (GetParam().content) std::ofstream(path) << GetParam().content;
    const std::string answer = lib_->SetStore(path, "KestrelMoon");
    EXPECT_EQ(answer.rfind("ERROR: ", 0), 0u) << answer;
    EXPECT_NE(answer.find(GetParam().says), std::string::npos) << answer;
    EXPECT_EQ(lib_->Status() & QVP_STATUS_STORE_OPEN, 0);
    EXPECT_EQ(lib_->TokenLogon(), "Error: Store not opened.");
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreFileTest,
                         ::testing::Values(StoreCase{"Missing", nullptr, "cannot be read"},
                                           StoreCase{"NoModule", "token=QVTEST\n", "names no PKCS#11 module"},
                                           StoreCase{"ModuleAbsent", "module=/nonexistent/libnothing.so\n",
                                                     "cannot be loaded"},
                                           StoreCase{"BadId", "module=/x.so\nid=0g\n", "not hexadecimal"},
                                           StoreCase{"NoEquals", "# comment\nmodule /x.so\n", "line 2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QvpPkiTest, AbsentTokenIsNamed) {
    const std::string store = g_env + "nope.psi";
    // Copies the module path from the working store but names a token that is not there. SetStore
    // still answers OK even with an empty passphrase, and the missing token is reported only at
    // logon.
    std::ofstream(store) << "module=" << TextBetween(Slurp(g_env + "qvpstore.psi"), "module=", "\n")
                         << "\ntoken=NOPE\n";
    EXPECT_EQ(lib_->SetStore(store, ""), "OK");
    EXPECT_EQ(lib_->TokenLogon(), "Error: Token NOPE is not present.");
}

// CloseStore clears every status bit and signing then gives empty text. Setting the store and
// logging on again afterwards both work.
TEST_F(QvpPkiTest, ClosingTheStoreLogsOff) {
    ASSERT_EQ(LowerCase(LogOn()).find("error"), std::string::npos);
    lib_->CloseStore();
    EXPECT_EQ(lib_->Status(), 0);
    EXPECT_EQ(lib_->SignText("text"), "");
    // And the store opens again afterwards.
    EXPECT_EQ(LowerCase(LogOn()).find("error"), std::string::npos);
    EXPECT_FALSE(lib_->SignText("text").empty());
}

}  // namespace
}  // namespace qv
