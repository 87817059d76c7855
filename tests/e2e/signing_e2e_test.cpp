// Signing in the running program: jobs that ask for a signature, files dropped
// into the monitor folder, and the boxes taken when no token can be used. The
// token is a SoftHSM2 token made by tests/signing/make-softhsm-env.sh.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/Base64.h"
#include "support/Program.h"
#include "support/TextHelpers.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSigner = "john.smith@harbourside.example.org";

std::string SignedJob() { return With(Job("referral.txt"), "Digital Signing :", "Y"); }

// Runs a shell command; its standard output, and its exit code in rc.
std::string RunCommand(const std::string& cmd, int& rc) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// A software token of its own for each test: a wrong PIN in one test cannot
// touch another.
class SigningE2E : public ::testing::Test {
   protected:
    // Makes the token; false (with the test skipped or failed) when it cannot be made.
    bool MakeToken() {
        char tmpl[] = "/tmp/qvsigne2e.XXXXXX";
        tokenRoot_ = mkdtemp(tmpl);
        int rc = 0;
        const std::string out = RunCommand(std::string(QV_SOFTHSM_ENV_SCRIPT) + " " + tokenRoot_ + "/env 2>&1", rc);
        if (rc == 77) {
            skip_ = "SoftHSM2 cannot be set up here: " + out;
            return false;
        }
        EXPECT_EQ(rc, 0) << out;
        if (rc != 0) return false;
        env_ = tokenRoot_ + "/env/";
        setenv("SOFTHSM2_CONF", (env_ + "softhsm2.conf").c_str(), 1);
        return true;
    }
    void TearDown() override {
        if (!tokenRoot_.empty() && !getenv("QV_KEEP_E2E")) fs::remove_all(tokenRoot_);
    }
    // A program whose folder holds the store (from storeDir) and a PIN file.
    std::unique_ptr<Program> MakeProgram(std::map<std::string, std::string> ini, const std::string& pin = "1234",
                                         const std::string& storeDir = "") {
        ini["Short Date Order"] = "DMY";
        auto p = std::make_unique<Program>(ini);
        fs::copy_file(env_ + storeDir + "qvpstore.psi", p->home() + "qvpstore.psi");
        const std::string pinFile = p->root() + "/pin";
        std::ofstream(pinFile) << pin << "\n";
        chmod(pinFile.c_str(), 0600);
        p->WriteIni({{"PIN File", pinFile}});
        return p;
    }
    // openssl cms -verify against the test CA (or caFile); the content it gives back, or "<refused>".
    std::string VerifiedContent(const std::string& file, const std::string& caFile = "") {
        int rc = 0;
        const std::string content = file + ".content";
        RunCommand("openssl cms -verify -in '" + file + "' -CAfile '" + (caFile.empty() ? env_ + "ca.crt" : caFile) +
                       "' -out '" + content + "' 2>&1",
                   rc);
        return rc == 0 ? ReadFile(content) : std::string("<refused>");
    }
    // The bytes of the attachment in a MIME block: the Base64 after the blank line.
    static std::string AttachmentOf(const std::string& mime) {
        std::string base64;
        for (char c : TextAfter(mime, "\r\n\r\n"))
            if (c != '\r' && c != '\n') base64 += c;
        std::string bytes;
        Base64DecodeToStream(base64, bytes);
        return bytes;
    }
    std::string CertificateSerial() {
        int rc = 0;
        return Trim(TextAfter(RunCommand("openssl x509 -noout -serial -in '" + env_ + "user.crt'", rc), "serial="));
    }
    std::string TokenSerial() {
        int rc = 0;
        std::string slots = RunCommand("pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so -L 2>/dev/null", rc);
        return Trim(TextBefore(TextAfter(TextAfter(slots, "QVTEST"), "serial num         :"), "\n"));
    }

    std::string tokenRoot_, env_, skip_;
};

#define NEED_TOKEN()                                   \
    do {                                               \
        if (!MakeToken()) {                            \
            if (!skip_.empty()) GTEST_SKIP() << skip_; \
            return;                                    \
        }                                              \
    } while (0)

TEST_F(SigningE2E, SignedJobCarriesTheSignatureLinesAndAVerifiableCompanion) {
    NEED_TOKEN();
    auto p = MakeProgram({});
    ASSERT_TRUE(p->Start());
    EXPECT_TRUE(p->WaitForLog("Signing library loaded from"));
    SendJob(p->port(), SignedJob());
    ASSERT_TRUE(p->WaitForLog("Saved message for john.smith@harbourside.example.org", 20000));
    ASSERT_TRUE(WaitForFiles(p->out(), 2));
    const std::string pit = OnlyFile(p->out(), ".pit");
    const std::string eml = OnlyFile(p->out(), ".pit.sign.eml");
    ASSERT_FALSE(pit.empty());
    ASSERT_EQ(eml, pit + ".sign.eml");

    // The two 301 lines read from the certificate on the token.
    const std::vector<std::string> lines = SplitLines(ReadFile(p->out() + pit));
    const std::string signedBy = "301 Signed by  : John Smith <john.smith@harbourside.example.org>, Sydney NSW";
    auto at = std::find(lines.begin(), lines.end(), signedBy);
    ASSERT_NE(at, lines.end());
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "301 Certificate: " + CertificateSerial() + " Token: " + UpperCase(TokenSerial()) +
                             " issued by Test Authority");

    // The companion verifies against the CA and carries the document byte for byte.
    const std::string mime = VerifiedContent(p->out() + eml);
    ASSERT_NE(mime, "<refused>");
    EXPECT_TRUE(StartsWith(mime, std::string("From: ") + kSigner + "\r\nTo: \"Smith, John 123456AB\" <" + kSigner +
                                     ">\r\nSubject: Citizen Referral to cardiologist (File \"Citizen_12-Mar-1950_"))
        << mime.substr(0, 300);
    EXPECT_EQ(AttachmentOf(mime), ReadFile(p->out() + pit));
    EXPECT_TRUE(StartsWith(ReadFile(p->out() + eml), std::string("From: ") + kSigner + "\r\n"));
    EXPECT_EQ(p->CountLog("1234"), 0u);  // the PIN is never shown
    EXPECT_EQ(p->CountLog("Box \"Digital Signing\""), 0u);
}

// A practitioner's card: a user certificate with the usual extensions under
// an intermediate and a root, all made once for these tests.
struct CardCase {
    const char* name;
    const char* store;  // under the environment's realistic/
};

class RealisticCardE2E : public SigningE2E, public ::testing::WithParamInterface<CardCase> {
   protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/qvsignreal.XXXXXX";
        suiteRoot_ = mkdtemp(tmpl);
        int rc = 0;
        const std::string out = RunCommand(
            std::string(QV_SOFTHSM_ENV_SCRIPT) + " " + suiteRoot_ + "/env 1234 realistic 2>&1", rc);
        suiteRc_ = rc;
        suiteOut_ = out;
    }
    static void TearDownTestSuite() {
        if (!getenv("QV_KEEP_E2E")) fs::remove_all(suiteRoot_);
    }
    void SetUp() override {
        if (suiteRc_ == 77) GTEST_SKIP() << "SoftHSM2 cannot be set up here: " << suiteOut_;
        ASSERT_EQ(suiteRc_, 0) << suiteOut_;
        env_ = suiteRoot_ + "/env/";
        setenv("SOFTHSM2_CONF", (env_ + "softhsm2.conf").c_str(), 1);
    }
    // A signed referral whose message text makes a PIT document of about the given size.
    static std::string JobOfSize(size_t documentBytes) {
        std::string job = SignedJob();
        // The referral's PIT document without its message text, measured once.
        constexpr size_t kDocumentWithoutText = 2080;
        std::string text;
        // Each printed line becomes a "301 " line of the document.
        for (int i = 1; kDocumentWithoutText + text.size() * 16 / 15 + 70 < documentBytes; ++i)
            text += "Review " + std::to_string(i) + ": chest pain on exertion, ECG and troponin normal.\r\n";
        return job + text;
    }

    static inline std::string suiteRoot_, suiteOut_;
    static inline int suiteRc_ = 0;
};

// Documents of every size are signed, those where the certificates once
// made the signed text outgrow its buffer included.
TEST_P(RealisticCardE2E, EveryDocumentSizeGetsAVerifiableCompanion) {
    auto p = MakeProgram({}, "1234", std::string("realistic/") + GetParam().store + "/");
    ASSERT_TRUE(p->Start());
    const size_t sizes[] = {2200, 3700, 4200, 4500, 4900, 5400, 6000, 7500, 9300, 12000, 20000};
    const std::string checked = p->root() + "/checked/";
    fs::create_directories(checked);
    for (size_t size : sizes) {
        SCOPED_TRACE("document of about " + std::to_string(size) + " bytes");
        const size_t before = p->Output().size();
        SendJob(p->port(), JobOfSize(size));
        ASSERT_TRUE(p->WaitForLog("Saved message for john.smith@harbourside.example.org", 20000, before));
        ASSERT_TRUE(WaitForFiles(p->out(), 2)) << ::testing::PrintToString(FilesIn(p->out()));
        const std::string pit = OnlyFile(p->out(), ".pit");
        ASSERT_FALSE(pit.empty());
        const std::string document = ReadFile(p->out() + pit);
        EXPECT_LE(document.size(), size + 200);
        EXPECT_GE(document.size() + 200, size);
        EXPECT_TRUE(Contains(document, "301 Signed by  : John Smith <" + std::string(kSigner) + ">, Sydney NSW\r\n"));
        const std::string mime = VerifiedContent(p->out() + pit + ".sign.eml", env_ + "realistic/chain.pem");
        ASSERT_NE(mime, "<refused>");
        EXPECT_EQ(AttachmentOf(mime), document);
        // Out of the way, so the next job's pair is the only one.
        for (const std::string& f : {pit, pit + ".sign.eml", pit + ".sign.eml.content"})
            fs::rename(p->out() + f, checked + f);
    }
    EXPECT_EQ(p->CountLog("could not be signed"), 0u);
    EXPECT_EQ(p->CountLog("Box \"Digital Signing\""), 0u);
}

INSTANTIATE_TEST_SUITE_P(Keys, RealisticCardE2E,
                         ::testing::Values(CardCase{"Rsa2048", "rsa2048"}, CardCase{"Rsa4096", "rsa4096"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SigningE2E, DroppedFileGetsItsSignedCompanion) {
    NEED_TOKEN();
    const std::string watch = tokenRoot_ + "/watch/";
    fs::create_directories(watch);
    auto p = MakeProgram({{"Monitor Signing Path", "1"}, {"Monitor Path", watch}});
    ASSERT_TRUE(p->Start());
    const std::string body = "001 Hillside Clinic\r\n009 " + std::string(66, '-') +
                             "\r\n100 Start Patient  :      Citizen,Jane\r\n301 Results normal.\r\n999 END\r\n";
    {
        std::ofstream f(watch + "report.pit.part", std::ios::binary);
        f << "MsgRecipient=jo@clinic.example.org\r\nAuthor=Dr Jones\r\n" << body;
    }
    fs::rename(watch + "report.pit.part", watch + "report.pit");
    ASSERT_TRUE(WaitForFiles(p->out(), 2, 20000));
    EXPECT_TRUE(WaitForFiles(watch, 0));
    ASSERT_TRUE(fs::exists(p->out() + "report.pit.sign.eml"));
    const std::string message = ReadFile(p->out() + "report.pit");
    ASSERT_TRUE(StartsWith(message, "MsgRecipient=jo@clinic.example.org\r\n001 Hillside Clinic\r\n009 --- ACK "));
    EXPECT_TRUE(Contains(message, "301 Results normal.\r\n301 Signed by  : John Smith <" + std::string(kSigner) +
                                      ">, Sydney NSW\r\n301 Certificate: "));
    const std::string signedFile = ReadFile(p->out() + "report.pit.sign.eml");
    EXPECT_TRUE(StartsWith(signedFile,
                           "MsgRecipient=jo@clinic.example.org\r\nFrom: " + std::string(kSigner) +
                               "\r\nTo: jo@clinic.example.org\r\nSubject: File report.pit (File \"report.pit\")\r\n"));
    const std::string mime = VerifiedContent(p->out() + "report.pit.sign.eml");
    ASSERT_NE(mime, "<refused>");
    EXPECT_EQ(AttachmentOf(mime), TextAfter(message, "\r\n"));  // the message without its recipient line
}

TEST_F(SigningE2E, LinksInTheMonitorFolderAreNeverSignedOrRemoved) {
    NEED_TOKEN();
    const std::string watch = tokenRoot_ + "/watch/";
    fs::create_directories(watch);
    // A private file elsewhere, reached by a link dropped into the folder.
    const std::string secret = tokenRoot_ + "/private.txt";
    {
        std::ofstream f(secret, std::ios::binary);
        f << "MsgRecipient=jo@clinic.example.org\r\nprivate words that must not leave\r\n";
    }
    fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(secret, watch + "outside.pit");
    auto p = MakeProgram({{"Monitor Signing Path", "1"}, {"Monitor Path", watch}});
    ASSERT_TRUE(p->Start());
    ASSERT_TRUE(p->WaitForLog("The entry outside.pit in the monitor folder is not a regular file; it is left alone."));
    // A few more ticks: still there, still once in the log, nothing delivered.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(fs::is_symlink(watch + "outside.pit"));
    EXPECT_EQ(p->CountLog("The entry outside.pit in the monitor folder"), 1u);
    for (const auto& [name, bytes] : Contents(p->out())) EXPECT_FALSE(Contains(bytes, "private words")) << name;
    EXPECT_TRUE(FilesIn(p->out()).empty());
}

TEST_F(SigningE2E, DroppedFileStaysWhileSigningIsOff) {
    char tmpl[] = "/tmp/qvwatch.XXXXXX";
    tokenRoot_ = mkdtemp(tmpl);
    const std::string watch = tokenRoot_ + "/watch/";
    fs::create_directories(watch);
    Program p({{"Monitor Signing Path", "1"}, {"Monitor Path", watch}, {"HeSA Tokens", "0"}});
    ASSERT_TRUE(p.Start());
    std::ofstream(watch + "report.pit") << "MsgRecipient=jo@clinic.example.org\r\n001 x\r\n";
    ASSERT_TRUE(p.WaitForLog("are left unsigned: signing is switched off"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a few more ticks
    EXPECT_TRUE(fs::exists(watch + "report.pit"));
    EXPECT_TRUE(FilesIn(p.out()).empty());
    EXPECT_EQ(p.CountLog("are left unsigned"), 1u);
}

TEST_F(SigningE2E, MissingLibraryAsksTheFirstQuestion) {
    // A copy of the program with no signing library beside it or in its folder.
    char tmpl[] = "/tmp/qvnolib.XXXXXX";
    tokenRoot_ = mkdtemp(tmpl);
    const std::string copy = tokenRoot_ + "/qvptr";
    fs::copy_file(QVPTR_BINARY, copy);
    fs::permissions(copy, fs::perms::owner_all);
    Program p({{"Short Date Order", "DMY"}, {"Headless Answer Digital Signing", "Cancel"}});
    p.SetLauncher({"sh", "-c", "exec '" + copy + "' --headless", "sh"});
    ASSERT_TRUE(p.Start());
    EXPECT_TRUE(p.WaitForLog("Signing library not loaded: QV ZOV PKI Library missing"));
    SendJob(p.port(), SignedJob());
    ASSERT_TRUE(
        p.WaitForLog("Box \"Digital Signing\": QVP is not able to Sign this message.\\n  Unable to intialise "
                     "CryptoStore.\\n\\nWould you like to send the message without signing? -> Cancel (setting)",
                     20000));
    ASSERT_TRUE(p.WaitForLog("No data returned from CreateResult"));
    EXPECT_TRUE(FilesIn(p.out()).empty());
}

struct RefusalCase {
    const char* name;
    std::string pin;
    mode_t pinMode;
    std::string storeDir;
    std::string answer;
    std::string label;  // line 2 of the box: the token label's caption
    bool delivered;     // Ignore sends the message unsigned; Abort abandons it
    bool noPin = false; // the token is there but no PIN can be given: the box says so
};

class SigningRefusedE2E : public SigningE2E, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SigningRefusedE2E, TokenThatCannotBeUsedTakesTheSecondBox) {
    NEED_TOKEN();
    const RefusalCase& c = GetParam();
    auto p = MakeProgram({{"Headless Answer Digital Signing", c.answer}}, c.pin, c.storeDir);
    chmod((p->root() + "/pin").c_str(), c.pinMode);
    ASSERT_TRUE(p->Start());
    SendJob(p->port(), SignedJob());
    const std::string heading = c.noPin ? "QVP has no PIN for the signing token." : "QVP can't find a signing token.";
    ASSERT_TRUE(p->WaitForLog("Box \"Digital Signing\": " + heading + "\\n" + c.label, 20000));
    const std::string ask = c.noPin ? "Please give the token's PIN (headless: in the PIN File) and click Retry OR"
                                    : "Please Insert a Token and click Retry OR";
    EXPECT_TRUE(
        p->WaitForLog(ask + "\\n click Ignore to send the message without signing -> " + c.answer + " (setting)"));
    if (c.delivered) {
        ASSERT_TRUE(p->WaitForLog("Saved message for", 10000));
        EXPECT_TRUE(WaitForFiles(p->out(), 1));
        const std::string pit = OnlyFile(p->out(), ".pit");
        ASSERT_FALSE(pit.empty());
        EXPECT_FALSE(Contains(ReadFile(p->out() + pit), "Signed by"));
        EXPECT_TRUE(OnlyFile(p->out(), ".sign.eml").empty());
    } else {
        ASSERT_TRUE(p->WaitForLog("No data returned from CreateResult"));
        EXPECT_TRUE(FilesIn(p->out()).empty());
    }
    EXPECT_EQ(p->CountLog(c.pin), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tokens, SigningRefusedE2E,
                         ::testing::Values(RefusalCase{"WrongPin", "97531", 0600, "", "Ignore",
                                                       "Error: Token QVTEST refused the logon", true},
                                           RefusalCase{"TokenRefusesLogon", "1234", 0600, "refuse/", "Abort",
                                                       "Error: Token QVREFUSE refused the logon", false},
                                           RefusalCase{"PinFileOthersCanRead", "1234", 0644, "", "Ignore",
                                                       "Error: No PIN was given for token QVTEST.", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A real card blocks after three wrong PINs: a wrong PIN File is tried once,
// not once a job, until the file changes.
TEST_F(SigningE2E, AWrongPinFileIsTriedOnceUntilItChanges) {
    NEED_TOKEN();
    auto p = MakeProgram({{"Headless Answer Digital Signing", "Ignore"}}, "97531");
    ASSERT_TRUE(p->Start());
    const std::string refused = "The token refused the PIN in the PIN file " + p->root() + "/pin";
    SendJob(p->port(), SignedJob());
    ASSERT_TRUE(p->WaitForLog("Saved message for", 20000));
    EXPECT_EQ(p->CountLog(refused), 1u);
    const size_t before = p->Output().size();
    SendJob(p->port(), SignedJob());
    ASSERT_TRUE(p->WaitForLog("Box \"Digital Signing\": QVP has no PIN for the signing token.", 20000, before));
    ASSERT_TRUE(p->WaitForLog("Saved message for", 20000, before));
    EXPECT_EQ(p->CountLog(refused), 1u);
    EXPECT_EQ(p->CountLog("Token logon failed: Error: Token QVTEST refused the logon"), 1u);  // the first job only
    EXPECT_EQ(p->CountLog("97531"), 0u);
}

TEST_F(SigningE2E, PinFileOthersCanReadIsRefusedWithALogLine) {
    NEED_TOKEN();
    auto p = MakeProgram({{"Headless Answer Digital Signing", "Abort"}});
    chmod((p->root() + "/pin").c_str(), 0640);
    ASSERT_TRUE(p->Start());
    SendJob(p->port(), SignedJob());
    ASSERT_TRUE(p->WaitForLog("The PIN file " + p->root() +
                                  "/pin is not used: it must belong to you and be readable "
                                  "by you only (mode 0600 or 0400).",
                              20000));
}

TEST_F(SigningE2E, LibraryThatSignsNothingEndsInTheUsersChoice) {
    Program p({{"Short Date Order", "DMY"}, {"Headless Answer Digital Signing", "Yes"}});
    // The stand-in library in the program folder wins over the real one beside the program.
    fs::copy_file(std::string(QV_FAKE_PKI_DIR) + "/fake_complete/qvpPKI.so", p.home() + "qvpPKI.so");
    ASSERT_TRUE(p.Start());
    EXPECT_TRUE(p.WaitForLog("Signing library loaded from " + p.home()));
    SendJob(p.port(), SignedJob());
    ASSERT_TRUE(p.WaitForLog("The message could not be signed after 3 attempts.", 20000));
    ASSERT_TRUE(
        p.WaitForLog("Box \"Digital Signing\": QVP is not able to Sign this message.\\n  The signing token did "
                     "not sign the message.\\n\\nWould you like to send the message without signing? -> Yes "
                     "(setting)"));
    ASSERT_TRUE(p.WaitForLog("Saved message for"));
    EXPECT_TRUE(WaitForFiles(p.out(), 1));
    const std::string pit = OnlyFile(p.out(), ".pit");
    ASSERT_FALSE(pit.empty());
    EXPECT_FALSE(Contains(ReadFile(p.out() + pit), "Signed by"));  // no claim of a signature it does not carry
    EXPECT_TRUE(OnlyFile(p.out(), ".sign.eml").empty());
}

}  // namespace
}  // namespace qv::e2e
