// The token session: reading the token description, the signature block and
// its three boxes, logging on with a PIN, the signing switch, signed messages.
#include "signing/TokenSession.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../signing/FakePki.h"
#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "signing/PinSource.h"
#include "support/Base64.h"

namespace qv {
namespace {

using test::FakePki;
using test::MakeTempFolder;
namespace fs = std::filesystem;

// What the stand-in library's default description gives, worked out by hand.
const std::string kFakeBlock =
    "Signed by  : Jane Citizen <jane@clinic.example.org>, Hobart TAS\r\n"
    "301 Certificate: 0A1B Token: FAKE0001 issued by Fake Authority";
// The block with every field empty: the fixed labels, blanks and brackets remain.
// SignatureBlockFor gives it for an empty description, and a retry that still finds no token leads
// to it.
const std::string kEmptyBlock = "Signed by  :  <>,  \r\n301 Certificate:  Token:  issued by ";
// The text of the first box, which is shown when the crypto store cannot be opened. It is compared
// character for character with what the session shows.
const std::string kBox1 =
    "QVP is not able to Sign this message.\r\n  Unable to intialise CryptoStore.\r\n\r\n"
    "Would you like to send the message without signing?";
// The second box, shown when no token answers the logon. The label is the first line of the logon
// error; the box tests pass "Error: Token not present".
std::string Box2(const std::string& label) {
    return "QVP can't find a signing token.\r\n" + label +
           "\r\n\r\nPlease Insert a Token and click Retry OR\r\n click Ignore to send the message without signing";
}
// The third box, shown when a retry still finds no token. The folder is joined straight onto the
// store file name, so it must end with a separator, as program_ does.
std::string Box3(const std::string& folder) {
    return "No Tokens present or QVP can't detect your Token\r\nYou may not have the Token reader drivers installed "
           "or the QVP CryptoStore \r\n(" +
           folder +
           "qvpstore.psi)\r\nmay not have the correct module for your token reader\r\n\r\n"
           "Contact your HeSA Token support provider for assistance";
}

// ---- reading the description ----

struct DnCase {
    // The attribute name to look up, the distinguished name to search, and the value expected
    // back.
    const char* name;
    const char* dn;
    const char* expected;
};

class DnFieldTest : public ::testing::TestWithParam<DnCase> {};

TEST_P(DnFieldTest, PicksTheAttributeWhereverItStands) {
    EXPECT_EQ(DnField(GetParam().name, GetParam().dn), GetParam().expected);
}

// These cases pin down the matching rules. "cn" finds CN, so the name is matched in any case. ST
// is not matched inside STREET, so the value is "VIC". A missing attribute or an empty name gives
// an empty string. "L=NoBlank, L=Perth" gives "Perth".
INSTANTIATE_TEST_SUITE_P(
    Names, DnFieldTest,
    ::testing::Values(DnCase{"CN", "CN=John Smith, L=Sydney, ST=NSW, emailAddress=j@x.org", "John Smith"},
                      DnCase{"L", "CN=John Smith, L=Sydney, ST=NSW, emailAddress=j@x.org", "Sydney"},
                      DnCase{"ST", "CN=John Smith, L=Sydney, ST=NSW, emailAddress=j@x.org", "NSW"},
                      DnCase{"cn", "CN=John Smith, L=Sydney", "John Smith"},  // the name is taken in upper case
                      DnCase{"O", "CN=John Smith, L=Sydney", ""}, DnCase{"CN", "CN=Solo", "Solo"},
                      DnCase{"O", "CN=Test Signing CA, O=Test Authority", "Test Authority"},
                      DnCase{"ST", "CN=a, STREET=1 Long Rd, ST=VIC", "VIC"},
                      DnCase{"L", "CN=a,L=NoBlank, L=Perth", "Perth"}, DnCase{"CN", "", ""}));

// With the flag true, the key matches in any case and the value comes back upper-cased: "ab12"
// becomes "AB12". The first matching line wins over the later "TOKEN ID=zz". With the flag false,
// the key must match exactly, so "Token ID=" finds neither line. A value at the end of the text
// with no line end is still read.
TEST(TokenInfoValueTest, ExactKeysAndAnyCaseKeys) {
    const std::string info = "token id=ab12\r\nTOKEN ID=zz\r\nSerial Num=0f\r\nEmail=x@y.org\r\n";
    EXPECT_EQ(TokenInfoValue(info, "TOKEN ID=", true), "AB12");
    EXPECT_EQ(TokenInfoValue(info, "Token ID=", false), "");
    EXPECT_EQ(TokenInfoValue(info, "SERIAL NUM=", true), "0F");
    EXPECT_EQ(TokenInfoValue(info, "Email=", false), "x@y.org");
    EXPECT_EQ(TokenInfoValue(info, "ISSUER=", false), "");
    EXPECT_EQ(TokenInfoValue("Email=last", "Email=", false), "last");
}

TEST(SignatureBlockTest, ColonsInTheSubjectBecomeBlanksAndTheIssuersAreKept) {
    const std::string info =
        "SUBJECT=CN=Dr: Who, L=Gallifrey, ST=Kasterborous\r\nISSUER=CN=x, O=Time: Lords\r\nEmail=who@tardis.org\r\n"
        "SERIAL NUM=01\r\nToken ID=t1\r\n";
    // A colon inside the subject's CN becomes a blank, giving two blanks after the first word. The
    // issuer's O keeps its colon. The token ID is upper-cased, and the serial follows "301
    // Certificate:". Locality and state are joined by one blank.
    EXPECT_EQ(SignatureBlockFor(info),
              "Signed by  : Dr  Who <who@tardis.org>, Gallifrey Kasterborous\r\n"
              "301 Certificate: 01 Token: T1 issued by Time: Lords");
    EXPECT_EQ(SignatureBlockFor(""), kEmptyBlock);
}

TEST(SettingsDefaultTest, StorePasswordDefaultsToTheBuiltInValue) {
    EXPECT_EQ(Settings{}.StorePassword, "KestrelMoon");
}

// ---- the session ----

class ScriptedPins : public PinSource {
   public:
    // Records every label it is asked for, then hands out queued answers in order. An empty queue
    // and a queued nullopt both mean that no PIN is given.
    std::optional<SecretText> Pin(const std::string& tokenLabel) override {
        asked.push_back(tokenLabel);
        if (pins.empty()) return std::nullopt;
        auto p = pins.front();
        pins.pop_front();
        if (!p) return std::nullopt;
        return SecretText(*p);
    }
    std::deque<std::optional<std::string>> pins;
    std::vector<std::string> asked;
};

class TokenSessionTest : public ::testing::Test {
   protected:
    // Each test gets a fresh temporary tree with program and exe folders. Signing is switched on,
    // so tests that want it off must switch it off themselves.
    void SetUp() override {
        root_ = MakeTempFolder("session");
        program_ = root_ + "program/";
        exe_ = root_ + "exe/";
        fs::create_directories(program_);
        fs::create_directories(exe_);
        settings_.Update([](Settings& s) { s.HeSATokens = true; });
    }
    // The session holds a reference to the library, so it is destroyed first, then the library,
    // then the fake. The tree is removed last.
    void TearDown() override {
        session_.reset();
        library_.reset();
        fake_.reset();
        fs::remove_all(root_);
    }
    // Installs the fake library, configured as "complete", in the program folder. Tests that never
    // call this run with no library present.
    void WithLibrary() { fake_ = std::make_unique<FakePki>("complete", program_); }
    // The session is built on first use, so a test can set up the fake, the settings and the
    // queued answers before the session reads them. Each settings save the session makes is
    // counted in saves_.
    TokenSession& Session() {
        if (!session_) {
            library_ = std::make_unique<PkiLibrary>(program_, exe_);
            session_ = std::make_unique<TokenSession>(*library_, settings_, prompts_, log_, pins_, program_);
            session_->SetSaveSettings([this] { ++saves_; });
        }
        return *session_;
    }
    // Keeps only the message boxes shown and filters out input prompts.
    std::vector<ScriptedPrompts::Shown> Boxes() const {
        std::vector<ScriptedPrompts::Shown> boxes;
        for (auto& s : prompts_.Seen())
            if (s.kind == "box") boxes.push_back(s);
        return boxes;
    }
    // Used to show that PINs and store passwords never reach the activity log.
    bool LogMentions(const std::string& text) const {
        for (const auto& l : log_.Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    std::string root_, program_, exe_;
    SettingsModel settings_;
    ScriptedPrompts prompts_;
    ActivityLog log_;
    ScriptedPins pins_;
    std::unique_ptr<FakePki> fake_;
    std::unique_ptr<PkiLibrary> library_;
    std::unique_ptr<TokenSession> session_;
    int saves_ = 0;
};

// With signing switched off, the block is empty, no box is shown and the library is never asked to
// log on.
TEST_F(TokenSessionTest, SwitchedOffGivesNoBlockAndNoBox) {
    WithLibrary();
    settings_.Update([](Settings& s) { s.HeSATokens = false; });
    EXPECT_EQ(Session().BuildSignatureBlock(), "");
    EXPECT_TRUE(prompts_.Seen().empty());
    EXPECT_EQ(fake_->Calls(test::kTokenLogon), 0);
}

// The four library and token situations that the box tests set up.
enum class Token { NoLibrary, NeverThere, ThereOnSecondTry, LoggedOn };

struct BoxCase {
    const char* name;
    Token token;
    std::vector<MsgAnswer> answers;
    // Each expected box pairs its text number with the buttons it must offer.
    std::vector<std::pair<std::string, MsgButtons>> boxes;  // "1", "2", "3" for the three texts
    std::string expected;
};

class SignatureBoxTest : public TokenSessionTest, public ::testing::WithParamInterface<BoxCase> {};

// The answers are queued before the session first runs and are consumed in order, one per box. The
// number of boxes must match exactly, and each box is checked for title, text, Error icon and
// buttons.
TEST_P(SignatureBoxTest, BoxesAndAnswers) {
    const BoxCase& c = GetParam();
    if (c.token != Token::NoLibrary) WithLibrary();
    // NeverThere makes 100 logons fail, more than any case here retries. ThereOnSecondTry fails
    // only the first logon.
    if (c.token == Token::NeverThere) fake_->FailNextLogons(100);
    if (c.token == Token::ThereOnSecondTry) fake_->FailNextLogons(1);
    for (MsgAnswer a : c.answers) prompts_.QueueAnswer(a);

    EXPECT_EQ(Session().BuildSignatureBlock(), c.expected);

    auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), c.boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const std::string& which = c.boxes[i].first;
        const std::string text = which == "1"   ? kBox1
                                 : which == "2" ? Box2("Error: Token not present")
                                                : Box3(program_);
        EXPECT_EQ(boxes[i].title, "Digital Signing");
        EXPECT_EQ(boxes[i].text, text) << "box " << which;
        EXPECT_EQ(boxes[i].icon, MsgIcon::Error);
        EXPECT_EQ(boxes[i].buttons, c.boxes[i].second);
    }
}

// From the cases: in box 1, Yes sends unsigned (empty result), No gives "ERROR: PRINT" and Cancel
// gives "ERROR: CANCEL". In box 2, Abort cancels and Ignore sends unsigned. Retry with the token
// still absent shows box 3 and then gives the empty block, while Retry after the token appears
// gives the full block without another box. A session already able to log on asks nothing.
INSTANTIATE_TEST_SUITE_P(
    Paths, SignatureBoxTest,
    ::testing::Values(
        BoxCase{"NoLibraryYesSendsUnsigned", Token::NoLibrary, {MsgAnswer::Yes}, {{"1", MsgButtons::YesNoCancel}}, ""},
        BoxCase{
            "NoLibraryNoPrints", Token::NoLibrary, {MsgAnswer::No}, {{"1", MsgButtons::YesNoCancel}}, "ERROR: PRINT"},
        BoxCase{"NoLibraryCancelCancels",
                Token::NoLibrary,
                {MsgAnswer::Cancel},
                {{"1", MsgButtons::YesNoCancel}},
                "ERROR: CANCEL"},
        BoxCase{"NoTokenAbortCancels",
                Token::NeverThere,
                {MsgAnswer::Abort},
                {{"2", MsgButtons::AbortRetryIgnore}},
                "ERROR: CANCEL"},
        BoxCase{"NoTokenIgnoreSendsUnsigned",
                Token::NeverThere,
                {MsgAnswer::Ignore},
                {{"2", MsgButtons::AbortRetryIgnore}},
                ""},
        BoxCase{"NoTokenRetryInVainGivesAnEmptyBlock",
                Token::NeverThere,
                {MsgAnswer::Retry, MsgAnswer::Ok},
                {{"2", MsgButtons::AbortRetryIgnore}, {"3", MsgButtons::Ok}},
                kEmptyBlock},
        BoxCase{"TokenInsertedBeforeRetry",
                Token::ThereOnSecondTry,
                {MsgAnswer::Retry},
                {{"2", MsgButtons::AbortRetryIgnore}},
                kFakeBlock},
        BoxCase{"LoggedOnAsksNothing", Token::LoggedOn, {}, {}, kFakeBlock}),
    [](const auto& info) { return std::string(info.param.name); });

// The description is kept after the first logon, so a second build does not log on again.
// ClearTokenInfo empties it, and the next build logs on a second time.
TEST_F(TokenSessionTest, LogsOnOnceUntilTheDescriptionIsCleared) {
    WithLibrary();
    EXPECT_EQ(Session().BuildSignatureBlock(), kFakeBlock);
    EXPECT_EQ(Session().BuildSignatureBlock(), kFakeBlock);
    EXPECT_EQ(fake_->Calls(test::kTokenLogon), 1);
    Session().ClearTokenInfo();
    EXPECT_EQ(Session().TokenInfo(), "");
    EXPECT_EQ(Session().BuildSignatureBlock(), kFakeBlock);
    EXPECT_EQ(fake_->Calls(test::kTokenLogon), 2);
}

// The store is opened once across two calls. Its path is the program folder plus the store file
// name, and its password comes from the settings, as changed just before. That password must not
// reach the log.
TEST_F(TokenSessionTest, StoreIsOpenedOnceWithTheProgramFoldersStoreAndTheSetting) {
    WithLibrary();
    settings_.Update([](Settings& s) { s.StorePassword = "Changed"; });
    EXPECT_TRUE(Session().OpenCryptoStore());
    EXPECT_TRUE(Session().OpenCryptoStore());
    EXPECT_EQ(fake_->Calls(test::kSetStore), 1);
    EXPECT_EQ(fake_->LastStorePath(), program_ + "qvpstore.psi");
    EXPECT_EQ(fake_->LastStorePassword(), "Changed");
    EXPECT_FALSE(LogMentions("Changed"));
}

// After a logon, the group caption shows the token ID in lower case, while the block shows it
// upper-cased. The label shows the signer's email from the description.
TEST_F(TokenSessionTest, SuccessfulLogonShowsTokenAndSigner) {
    WithLibrary();
    Session().TokenLogonbtnClick();
    TokenView v = Session().View();
    EXPECT_EQ(v.hesaTokenGroupCaption, "HeSA Token - fake0001");
    EXPECT_EQ(v.tokenLabelCaption, "jane@clinic.example.org");
    EXPECT_FALSE(v.tokenLabelRed);
    EXPECT_NE(Session().TokenInfo().find("SUBJECT=CN=Jane Citizen"), std::string::npos);
}

struct FailedLogonCase {
    const char* name;
    // The failed-logon cases also cover a library that returns a null pointer rather than text.
    const char* text;  // nullptr: the library answers with a null pointer
    std::string label;
};

class FailedLogonTest : public TokenSessionTest, public ::testing::WithParamInterface<FailedLogonCase> {};

// A failed logon leaves the description empty and the group marked not logged on. The label shows
// one line of the reply in red.
TEST_P(FailedLogonTest, ShowsTheFirstLineInRedAndStaysLoggedOff) {
    WithLibrary();
    fake_->SetLogonText(GetParam().text);
    Session().TokenLogonbtnClick();
    TokenView v = Session().View();
    EXPECT_EQ(Session().TokenInfo(), "");
    EXPECT_EQ(v.hesaTokenGroupCaption, "HeSA Token - Not logged on");
    EXPECT_EQ(v.tokenLabelCaption, GetParam().label);
    EXPECT_TRUE(v.tokenLabelRed);
}

// "error" is found in any case and anywhere, even inside a word on a later line, and the label
// then shows only the first line of the reply. An empty reply and a null reply both give the same
// fixed sentence.
INSTANTIATE_TEST_SUITE_P(
    Texts, FailedLogonTest,
    ::testing::Values(FailedLogonCase{"ErrorInCapitals", "ERROR reading card\r\nsecond line", "ERROR reading card"},
                      FailedLogonCase{"ErrorInMixedCase", "The card said eRRoR", "The card said eRRoR"},
                      FailedLogonCase{"ErrorInsideAWord", "Token=x\r\nSUBJECT=CN=Terrors\r\n", "Token=x"},
                      FailedLogonCase{"NoText", "", "The signing library answered the logon with nothing."},
                      FailedLogonCase{"NullText", nullptr, "The signing library answered the logon with nothing."}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a library, the logon button reports that the store is not open, in red.
TEST_F(TokenSessionTest, WithoutALibraryTheLogonSaysTheStoreIsNotOpen) {
    Session().TokenLogonbtnClick();
    EXPECT_EQ(Session().View().tokenLabelCaption, "Error: Store not opened.");
    EXPECT_TRUE(Session().View().tokenLabelRed);
}

// The PIN is asked for with the token's label and handed to the library. The callback is cleared
// once the logon ends, and the PIN never appears in the log.
TEST_F(TokenSessionTest, PinIsFetchedOnlyWhenTheTokenAsksAndNeverLogged) {
    WithLibrary();
    fake_->RequirePin("24680");
    pins_.pins = {std::string("24680")};
    Session().TokenLogonbtnClick();
    EXPECT_NE(Session().TokenInfo(), "");
    EXPECT_EQ(pins_.asked, std::vector<std::string>{"FAKE TOKEN"});
    EXPECT_EQ(fake_->LastPin(), "24680");
    EXPECT_FALSE(fake_->PinCallbackSet());  // the callback lives only as long as the logon
    EXPECT_FALSE(LogMentions("24680"));
}

TEST_F(TokenSessionTest, TokenWithoutPinNeedsNoPin) {
    WithLibrary();
    Session().TokenLogonbtnClick();
    EXPECT_NE(Session().TokenInfo(), "");
    EXPECT_TRUE(pins_.asked.empty());
}

// A wrong PIN leaves the token logged off. The label names the token and the library's reason, and
// the PIN is not logged.
TEST_F(TokenSessionTest, WrongPinIsRefused) {
    WithLibrary();
    fake_->RequirePin("24680");
    pins_.pins = {std::string("11111")};
    Session().TokenLogonbtnClick();
    EXPECT_EQ(Session().TokenInfo(), "");
    EXPECT_EQ(Session().View().tokenLabelCaption, "Error: Token FAKE TOKEN refused the logon: PIN incorrect");
    EXPECT_FALSE(LogMentions("11111"));
}

// When no PIN is given, there is exactly one logon call, and the label says that no PIN was given.
TEST_F(TokenSessionTest, NoPinLeavesTheTokenLoggedOff) {
    WithLibrary();
    fake_->RequirePin("24680");
    pins_.pins = {std::nullopt};
    Session().TokenLogonbtnClick();
    EXPECT_EQ(Session().TokenInfo(), "");
    EXPECT_EQ(Session().View().tokenLabelCaption, "Error: No PIN was given for token FAKE TOKEN.");
    EXPECT_EQ(fake_->Calls(test::kTokenLogon), 1);
}

TEST_F(TokenSessionTest, TokenWithoutAPinToGiveHasItsOwnBox) {
    // Headless without a PIN File: the token is there, only the PIN is missing.
    WithLibrary();
    // The token is present but the PIN source gives nothing. The box starts with kNoPinHeading and
    // the logon error, offers Abort, Retry and Ignore, and Ignore sends unsigned, so the result is
    // empty.
    fake_->RequirePin("24680");
    pins_.pins = {std::nullopt};
    prompts_.QueueAnswer(MsgAnswer::Ignore);
    EXPECT_EQ(Session().BuildSignatureBlock(), "");
    auto boxes = Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Digital Signing");
    EXPECT_EQ(boxes[0].text, std::string(kNoPinHeading) +
                                 "\r\nError: No PIN was given for token FAKE TOKEN.\r\n\r\n"
                                 "Please give the token's PIN (headless: in the PIN File) and click Retry OR\r\n"
                                 " click Ignore to send the message without signing");
    EXPECT_EQ(boxes[0].buttons, MsgButtons::AbortRetryIgnore);
}

TEST_F(TokenSessionTest, RefusedPinFromTheFileIsNotOfferedAgainUntilTheFileChanges) {
    // A real card blocks after three wrong PINs: a wrong PIN File must cost one try, not one a job.
    WithLibrary();
    fake_->RequirePin("24680");
    const std::string file = root_ + "pin";
    // Writes to a side file, restricts it to the owner because ReadPinFile refuses group or other
    // access, and renames it into place. The file then counts as changed.
    auto writePin = [&](const std::string& pin) {
        const std::string temp = file + ".new";
        std::ofstream(temp, std::ios::binary | std::ios::trunc) << pin << "\n";
        chmod(temp.c_str(), 0600);
        fs::rename(temp, file);  // a new inode, as an editor saving the file makes
    };
    writePin("11111");
    settings_.Update([&](Settings& s) { s.PinFile = file; });
    // The session is built here rather than through Session() so that it draws PINs from the file
    // source. library_ is still owned by the fixture, so TearDown releases it.
    SettingsPinSource filePins(settings_, prompts_, log_);
    library_ = std::make_unique<PkiLibrary>(program_, exe_);
    TokenSession session(*library_, settings_, prompts_, log_, filePins, program_);

    for (int i = 0; i < 3; ++i) session.TokenLogonbtnClick();
    EXPECT_EQ(session.TokenInfo(), "");
    // One logon with the wrong PIN; the other two stopped before offering it.
    EXPECT_EQ(fake_->Calls(test::kTokenLogon), 2 + 1 + 1);
    size_t refusedLines = 0;
    // Across three clicks the refusal is logged exactly once. Rewriting the file with the right
    // PIN lets it be offered again, and the logon succeeds.
    for (const auto& l : log_.Lines()) refusedLines += l.find("refused the PIN in the PIN file " + file) != std::string::npos;
    EXPECT_EQ(refusedLines, 1u);
    EXPECT_FALSE(LogMentions("11111"));
    EXPECT_EQ(session.View().tokenLabelCaption, "Error: No PIN was given for token FAKE TOKEN.");

    writePin("24680");
    session.TokenLogonbtnClick();
    EXPECT_NE(session.TokenInfo(), "");
    EXPECT_EQ(fake_->LastPin(), "24680");
}

// A PIN typed into the box is not held back after a refusal. The second click prompts again and
// the right PIN logs on, and the file's "not offered again" note is never written.
TEST_F(TokenSessionTest, APinTypedIntoTheBoxIsAskedForAgainAfterARefusal) {
    WithLibrary();
    fake_->RequirePin("24680");
    SettingsPinSource boxPins(settings_, prompts_, log_);
    library_ = std::make_unique<PkiLibrary>(program_, exe_);
    TokenSession session(*library_, settings_, prompts_, log_, boxPins, program_);
    prompts_.QueueInput(std::string("11111"));
    prompts_.QueueInput(std::string("24680"));
    session.TokenLogonbtnClick();
    EXPECT_EQ(session.TokenInfo(), "");
    session.TokenLogonbtnClick();
    EXPECT_NE(session.TokenInfo(), "");
    EXPECT_FALSE(LogMentions("not offered again"));
}

// Sign mode 1 makes the fake sign. The frame starts with its marker line and the From, To and
// Subject lines, then "SIGNED:". The file name is added to the subject in quotes. The signed MIME
// block repeats those headers and carries the content in Base64.
TEST_F(TokenSessionTest, SignedMessageWrapsTheMimeBlockInTheFrame) {
    WithLibrary();
    fake_->SetSignMode(1);
    ASSERT_EQ(Session().BuildSignatureBlock(), kFakeBlock);
    const std::string s = Session().SignMessage("jane@clinic.example.org", "\"Smith, Jo 1\" <jo@x.org>",
                                                "Smith Referral", "Smith_1.pit", "001 text\r\n", nullptr);
    const std::string subject2 = "Smith Referral (File \"Smith_1.pit\")";
    const std::string head =
        "[[[------ SIGNED MESSAGE ------]]]\r\nFrom: jane@clinic.example.org\r\n"
        "To: \"Smith, Jo 1\" <jo@x.org>\r\nSubject: " +
        subject2 + "\r\nSIGNED:";
    ASSERT_EQ(s.substr(0, head.size()), head);
    // What was signed is the MIME block: its own header lines, then the content in Base64.
    const std::string mimeHead =
        "From: jane@clinic.example.org\r\nTo: \"Smith, Jo 1\" <jo@x.org>\r\nSubject: " + subject2;
    EXPECT_EQ(s.substr(head.size(), mimeHead.size()), mimeHead);
    EXPECT_NE(s.find(Base64EncodeString("001 text\r\n")), std::string::npos);
}

// When a stream is passed, its bytes are signed and the plain text is left out entirely.
TEST_F(TokenSessionTest, StreamWinsOverText) {
    WithLibrary();
    fake_->SetSignMode(1);
    ASSERT_EQ(Session().BuildSignatureBlock(), kFakeBlock);
    const std::string stream = "{\\rtf1 letter}";
    const std::string s = Session().SignMessage("f@x.org", "t@y.org", "S", "a.rtf", "plain words", &stream);
    EXPECT_NE(s.find(Base64EncodeString(stream)), std::string::npos);
    EXPECT_EQ(s.find(Base64EncodeString("plain words")), std::string::npos);
}

// Sign mode 0 makes the fake sign nothing, and the message is then empty text. The same holds
// after FormClose.
TEST_F(TokenSessionTest, NothingSignedGivesAnEmptyText) {
    WithLibrary();
    fake_->SetSignMode(0);
    ASSERT_EQ(Session().BuildSignatureBlock(), kFakeBlock);
    EXPECT_EQ(Session().SignMessage("f", "t", "s", "n.pit", "x", nullptr), "");
    Session().FormClose();
    EXPECT_EQ(Session().SignMessage("f", "t", "s", "n.pit", "x", nullptr), "");
}

// Switching off flips the setting, hides both groups, resets the label, unloads the library,
// closes the store once and keeps the description. Each toggle saves the settings once. Switching
// back on shows the token group again, but not the signing-path group.
TEST_F(TokenSessionTest, SwitchingOffUnloadsAndHidesButKeepsTheDescription) {
    WithLibrary();
    Session().FormCreate();
    EXPECT_TRUE(Session().View().hesaTokenGroupVisible);
    Session().TokenLogonbtnClick();
    const std::string info = Session().TokenInfo();

    Session().SignusingHeSAToken1Click();
    EXPECT_FALSE(settings_.Snapshot().HeSATokens);
    TokenView v = Session().View();
    EXPECT_FALSE(v.hesaTokenGroupVisible);
    EXPECT_FALSE(v.signingPathGroupVisible);
    EXPECT_EQ(v.tokenLabelCaption, "No tokens logged on");
    EXPECT_EQ(library_->Handle(), PkiLibrary::HandleState::NotLoaded);
    EXPECT_EQ(fake_->Calls(test::kCloseStore), 1);
    EXPECT_EQ(Session().TokenInfo(), info);
    EXPECT_EQ(saves_, 1);

    Session().SignusingHeSAToken1Click();
    EXPECT_TRUE(settings_.Snapshot().HeSATokens);
    EXPECT_TRUE(Session().View().hesaTokenGroupVisible);
    EXPECT_FALSE(Session().View().signingPathGroupVisible);  // until the next start
    EXPECT_EQ(saves_, 2);
}

// With no library present, switching signing on still leaves the token group hidden.
TEST_F(TokenSessionTest, SwitchingOnWithoutALibraryKeepsTheGroupHidden) {
    settings_.Update([](Settings& s) { s.HeSATokens = false; });
    Session().FormCreate();
    EXPECT_FALSE(Session().View().hesaTokenGroupVisible);
    Session().SignusingHeSAToken1Click();
    EXPECT_FALSE(Session().View().hesaTokenGroupVisible);
}

// Job threads and the monitor sign at the same time; each gets its own message back.
TEST_F(TokenSessionTest, ConcurrentRequestsAreSerialised) {
    WithLibrary();
    fake_->SetSignMode(1);
    constexpr int kThreads = 6, kEach = 15;
    TokenSession& session = Session();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string text = "message " + std::to_string(t) + "/" + std::to_string(i);
                if (session.BuildSignatureBlock() != kFakeBlock) ++wrong;
                std::string s = session.SignMessage("f", "t", "s", "n.pit", text, nullptr);
                if (s.find(Base64EncodeString(text)) == std::string::npos) ++wrong;
                if (i % 2 == 0) session.ClearTokenInfo();  // as a retry does, mid-request for the others
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(fake_->Calls(test::kSignBig), kThreads * kEach);
}

// ---- the PIN file ----

class PinFileTest : public ::testing::Test {
   protected:
    void SetUp() override { dir_ = MakeTempFolder("pin"); }
    void TearDown() override { fs::remove_all(dir_); }
    // Writes the content to one fixed file in the test folder and gives it the requested mode.
    // Each test calls this once before reading.
    std::string Write(const std::string& content, mode_t mode) {
        const std::string path = dir_ + "pin";
        std::ofstream(path, std::ios::binary) << content;
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

struct PinFileCase {
    const char* name;
    std::string content;
    mode_t mode;
    // A nullopt here means the file must be refused and a reason given.
    std::optional<std::string> pin;
};

class PinFileModeTest : public PinFileTest, public ::testing::WithParamInterface<PinFileCase> {};

// The refusal text must be empty exactly when a PIN is read, and non-empty when none is.
TEST_P(PinFileModeTest, OnlyAFileOfTheUsersOwnIsRead) {
    std::string refusal;
    auto pin = ReadPinFile(Write(GetParam().content, GetParam().mode), refusal);
    ASSERT_EQ(pin.has_value(), GetParam().pin.has_value()) << refusal;
    if (pin) {
        EXPECT_EQ(std::string(pin->data(), pin->size()), *GetParam().pin);
        EXPECT_EQ(refusal, "");
    } else {
        EXPECT_NE(refusal, "");
    }
}

// Only the first line is taken, without its CR or LF, and blanks inside it are kept. Any group or
// other permission bit refuses the file, and so does an owner who cannot read it. An empty file, a
// blank first line, or one byte over kMaxPinFileBytes is refused.
INSTANTIATE_TEST_SUITE_P(
    Modes, PinFileModeTest,
    ::testing::Values(PinFileCase{"Mode600", "1234\n", 0600, "1234"}, PinFileCase{"Mode400", "1234", 0400, "1234"},
                      PinFileCase{"CrLfEnded", "98 76\r\nsecond line\r\n", 0600, "98 76"},
                      PinFileCase{"GroupReadable", "1234\n", 0640, std::nullopt},
                      PinFileCase{"OthersReadable", "1234\n", 0604, std::nullopt},
                      PinFileCase{"GroupWritable", "1234\n", 0620, std::nullopt},
                      PinFileCase{"NotReadableByOwner", "1234\n", 0200, std::nullopt},
                      PinFileCase{"Empty", "", 0600, std::nullopt},
                      PinFileCase{"EmptyFirstLine", "\n1234\n", 0600, std::nullopt},
                      PinFileCase{"TooLong", std::string(kMaxPinFileBytes + 1, '7'), 0600, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A symlink is refused even though it points to a file that would be accepted. A folder and a
// missing path are refused too.
TEST_F(PinFileTest, LinksFoldersAndMissingFilesAreRefused) {
    const std::string file = Write("1234\n", 0600);
    const std::string link = dir_ + "link";
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    std::string refusal;
    EXPECT_FALSE(ReadPinFile(link, refusal));
    EXPECT_FALSE(ReadPinFile(dir_, refusal));
    EXPECT_FALSE(ReadPinFile(dir_ + "absent", refusal));
}

TEST_F(PinFileTest, AnotherUsersFileIsRefused) {
    // Only root can hand the file to another owner, so other users skip this test.
    if (geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
    const std::string file = Write("1234\n", 0600);
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    std::string refusal;
    EXPECT_FALSE(ReadPinFile(file, refusal));
}

// With no PIN file set, a masked input box with kPinBoxTitle is shown, and a second call with no
// queued input counts as cancelled. Once the file is set, it is read without any prompt.
TEST_F(PinFileTest, TheSettingChoosesTheFileElseTheMaskedBox) {
    SettingsModel settings;
    ScriptedPrompts prompts;
    ActivityLog log;
    SettingsPinSource source(settings, prompts, log);

    prompts.QueueInput(std::string("5555"));
    auto typed = source.Pin("QVTEST");
    ASSERT_TRUE(typed);
    EXPECT_EQ(std::string(typed->data(), typed->size()), "5555");
    ASSERT_EQ(prompts.Seen().size(), 1u);
    EXPECT_EQ(prompts.Seen()[0].kind, "input");
    EXPECT_EQ(prompts.Seen()[0].title, kPinBoxTitle);
    EXPECT_FALSE(source.Pin("QVTEST"));  // box cancelled

    const std::string file = Write("4321\n", 0600);
    settings.Update([&](Settings& s) { s.PinFile = file; });
    auto fromFile = source.Pin("QVTEST");
    ASSERT_TRUE(fromFile);
    EXPECT_EQ(std::string(fromFile->data(), fromFile->size()), "4321");
    EXPECT_EQ(prompts.Seen().size(), 2u);

    // The token refused it: not given again while the file stays as it is.
    source.Refused();
    EXPECT_FALSE(source.Pin("QVTEST"));
    EXPECT_FALSE(source.Pin("QVTEST"));
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_NE(log.Lines()[0].find("The token refused the PIN in the PIN file " + file +
                                  "; it is not offered again until the file changes."),
              std::string::npos);
    std::ofstream(file, std::ios::binary | std::ios::app) << "2\n";  // another size
    auto changed = source.Pin("QVTEST");
    ASSERT_TRUE(changed);
    EXPECT_EQ(std::string(changed->data(), changed->size()), "4321");

    // Opening the file to others refuses it. The log line gives the path but never the PIN.
    chmod(file.c_str(), 0644);
    EXPECT_FALSE(source.Pin("QVTEST"));
    auto lines = log.Lines();  // newest first
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("The PIN file " + file + " is not used"), std::string::npos);
    EXPECT_EQ(lines[0].find("4321"), std::string::npos);
}

}  // namespace
}  // namespace qv
