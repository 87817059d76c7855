/*
 * Tests the health-message composer end to end, using fake signing, letter and printer services
 * that record each call and play back queued answers. Each test builds a composer over the
 * fixture's shared settings, log, scripted prompts and fakes. It feeds the composer a print job,
 * usually the referral fixture with single labelled lines rewritten by With, and flattens the
 * ComposeResult to one string with Text. SetUp pins the short date order and lower-cases the
 * report printer setting, and TearDown resets the override. The fakes pop their deques front
 * first, so a test scripts a sequence of signing outcomes purely by the order it queues them.
 */
#include "compose/HealthMessage.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "compose/LetterService.h"
#include "platform/DateOrder.h"
#include "platform/PrintSystem.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "signing/SigningSession.h"
#include "support/Base64.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// Opens in binary mode so the CRLF line ends in the job text reach the composer unchanged. If the
// file cannot be opened, nothing is inserted and the result is an empty string.
std::string Fixture(const std::string& name) {
    std::ifstream f(std::string(QV_TEST_DATA) + "/jobs/" + name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Rewrites the first occurrence of label up to its CRLF as label, one space and value, keeping the
// label's own padding. For example, With(job, "Digital Signing :", "Y") yields the line "Digital
// Signing : Y". On a last line without CRLF, end is npos and the replace runs to the end of the
// job.
std::string With(std::string job, const std::string& label, const std::string& value) {
    size_t p = job.find(label);
    EXPECT_NE(p, std::string::npos) << label;
    size_t end = job.find("\r\n", p);
    return job.replace(p, end - p, label + " " + value);
}

// Default signature block for FakeSigning. The composer puts it after the "301 " placeholder, so
// only its second line carries its own "301 " prefix in the expected output.
const std::string kDetails =
    "Signed by  : John Smith <john.smith@harbourside.example.org>, Sydney NSW\r\n"
    "301 Certificate: 1A2B Token: TOK1 issued by Test Authority";

// Signing double. BuildSignatureBlock and SignMessage each pop their next queued answer and fall
// back to a success value once the queue is empty. The counters and the call list show how often
// the composer asked and with what.
class FakeSigning : public SigningSession {
public:
    std::string BuildSignatureBlock() override {
        ++blocks;
        if (blockAnswers.empty()) return kDetails;
        std::string a = blockAnswers.front();
        blockAnswers.pop_front();
        return a;
    }
    std::string SignMessage(const std::string& from, const std::string& to, const std::string& subject,
                            const std::string& fileName, const std::string& text, const std::string* stream) override {
        // Stores the stream when one is passed, otherwise the text, so content is exactly what was
        // signed: the RTF letter, or the PIT or HL7 text.
        calls.push_back({from, to, subject, fileName, stream ? *stream : text});
        // The default success starts with the signed-message marker that Text and the assertions
        // search for.
        if (signAnswers.empty()) return "[[[------ SIGNED MESSAGE ------]]]\r\nFrom: " + from + "\r\nSIGNED";
        std::string a = signAnswers.front();
        signAnswers.pop_front();
        return a;
    }
    // Counts token resets. FailedSignatureIsRetried expects one reset before each retry.
    void ClearTokenInfo() override { ++clears; }

    struct Call {
        std::string from, to, subject, fileName, content;
    };
    // An empty string answers as a failure. "ERROR: CANCEL" and "ERROR: PRINT" in blockAnswers are
    // the other block outcomes exercised below.
    std::deque<std::string> blockAnswers, signAnswers;
    std::vector<Call> calls;
    int blocks = 0, clears = 0;
};

class FakeLetters : public LetterService {
public:
    // Requests with wanted false return success without being recorded, so fills lists only real
    // fills. Each entry notes whether output went to a stream (the RTF message) or not (the paper
    // copy), the letterhead name, and the signed-notice text at that moment.
    bool FillLetter(TPitFile& record, bool wanted, std::string* stream, const std::string& name) override {
        if (!wanted) return true;
        fills.push_back({stream != nullptr, name, record.SignedText});
        // failLoad models a letterhead that cannot be loaded, failing by exception; failSave fills
        // the letter but reports failure.
        if (failLoad) throw std::runtime_error("cannot load " + name);
        // A tiny RTF naming the patient surname, so a test can decode the Base64 in the message
        // and compare it.
        if (stream) *stream = "{\\rtf1 letter for " + record.PatientSurname + "}";
        return !failSave;
    }
    struct Fill {
        bool toStream;
        std::string name, signedText;
    };
    std::vector<Fill> fills;
    bool failLoad = false, failSave = false;
};

class FakePrinters : public PrintSystem {
public:
    // The two names differ in case from the lookups the tests use, which checks that matching
    // ignores case.
    std::vector<std::string> InstalledPrinters() override { return {"Office Laser", "Quorvel"}; }
    std::string CurrentPrinter() override { return current; }
    void SetCurrentPrinter(const std::string& name) override { current = name; }
    std::vector<std::string> PrintersForPort(int) override { return {}; }
    std::string current = "default";
};

class HealthMessageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixture's dates are read under this order; expectations such as 12-Mar-1950 in the
        // signed file name depend on it.
        SetShortDateOrderOverride("DMY");
        // Lower case on purpose: UnsignedPit expects this to select the installed "Quorvel"
        // spelling.
        settings_.Update([](Settings& s) { s.ReportPrinter = "quorvel"; });
    }
    // Undoes the override set in SetUp so the date order does not carry into later tests.
    void TearDown() override { SetShortDateOrderOverride(""); }
    // The message laid out as one text: address and format, the document (a
    // letter as Base64), the signed companion after its marker; empty when
    // nothing was composed. Keeps the assertions below readable.
    static std::string Text(const ComposeResult& r) {
        // Any result that is not Composed flattens to "", so comparing with "" means nothing was
        // delivered.
        if (r.status != ComposeStatus::Composed) return {};
        const ComposedMessage& m = r.message;
        // Any format other than PIT or HL7 is labelled RTF.
        const char* format = m.format == MessageFormat::PIT ? "PIT" : m.format == MessageFormat::HL7 ? "HL7" : "RTF";
        // Only the RTF document is Base64-encoded. RtfIsChosenBeforeHl7AndCarriesTheLetter decodes
        // it back from the second line.
        std::string text = m.recipient + ":" + format + "\r\n" +
                           (m.format == MessageFormat::RTF ? Base64EncodeString(m.document) : m.document);
        // The marker follows the document with no separator, which is why, for RTF, it sits on the
        // same line as the Base64.
        if (!m.signedCompanion.empty()) text += std::string(kSignedMarker) + "\r\n" + m.signedCompanion;
        return text;
    }
    HealthMessageComposer Composer() {
        // The callback counts window restores; PaperCopyFailure expects exactly one.
        return HealthMessageComposer(settings_, log_, prompts_, signing_, letters_, printers_, [this] { ++restores_; });
    }
    // Substring match across every log line, so a test need not know the full line or its prefix.
    bool LogHas(const std::string& text) {
        for (const auto& l : log_.Lines())
            if (Contains(l, text)) return true;
        return false;
    }

    SettingsModel settings_;
    ActivityLog log_;
    ScriptedPrompts prompts_;
    FakeSigning signing_;
    FakeLetters letters_;
    FakePrinters printers_;
    int restores_ = 0;
};

TEST_F(HealthMessageTest, NoKeywordNoResultNoLog) {
    // Without the keyword the job is not this composer's concern: nothing is logged and no prompt
    // is shown.
    EXPECT_EQ(Composer().HandleHealthMessage("An ordinary letter\r\n").status, ComposeStatus::NotHealthMessage);
    EXPECT_TRUE(log_.Lines().empty());
    EXPECT_TRUE(prompts_.Seen().empty());
}

TEST_F(HealthMessageTest, KeywordOnlyJobFailsValidation) {
    // Stopped, not "no health message": the caller must not report a second, wrong problem.
    EXPECT_EQ(Composer().HandleHealthMessage("Quorvel Electronic Health Message V1.5\r\n").status,
              ComposeStatus::Stopped);
    // A keyword with no job data fails validation inside CreateResult. That is logged and shown
    // once as an error box, and no letter is filled.
    EXPECT_TRUE(LogHas("No data returned from CreateResult"));
    ASSERT_EQ(prompts_.Seen().size(), 1u);
    EXPECT_EQ(prompts_.Seen()[0].title, "Quorvel Printer Error");
    EXPECT_TRUE(letters_.fills.empty());
}

TEST_F(HealthMessageTest, UnsignedPit) {
    // Calls CreateResult directly, skipping the keyword check that HandleHealthMessage performs.
    std::string result = Text(Composer().CreateResult(Fixture("referral.txt")));
    std::vector<std::string> lines = SplitLines(result);
    ASSERT_GT(lines.size(), 30u);
    // The first line of Text is recipient:format; the recipient is the email address from the job.
    EXPECT_EQ(lines[0], "john.smith@harbourside.example.org:PIT");
    EXPECT_TRUE(StartsWith(lines[1], "001 Hillside Clinic"));
    // The run number after the colon varies, so only the prefix is compared: "999 END OF LISTING -
    // Run Number:" is 32 characters.
    EXPECT_EQ(lines.back().substr(0, 32), "999 END OF LISTING - Run Number:");
    // No signature: the placeholder line reads "301 ".
    auto at309 = std::find(lines.begin(), lines.end(), "309");
    ASSERT_NE(at309, lines.end());
    EXPECT_EQ(*(at309 - 1), "301 ");
    EXPECT_FALSE(Contains(result, "<#SIGNATURE DETAILS>"));
    EXPECT_FALSE(Contains(result, "[[[------ SIGNED MESSAGE"));
    // An unsigned job never asks for a signature block.
    EXPECT_EQ(signing_.blocks, 0);
    // The report printer falls back to the setting and is found without regard to case.
    EXPECT_EQ(printers_.current, "Quorvel");
    EXPECT_TRUE(prompts_.Seen().empty());
}

TEST_F(HealthMessageTest, SignedPitCarriesTheBlockAndTheSignedMessage) {
    std::string job = With(Fixture("referral.txt"), "Digital Signing :", "Y");
    std::string result = Text(Composer().CreateResult(job));
    // The block lands between the "301 " placeholder and the "309" line.
    EXPECT_TRUE(Contains(result, "\r\n301 Signed by  : John Smith <john.smith@harbourside.example.org>, Sydney NSW\r\n"
                                 "301 Certificate: 1A2B Token: TOK1 issued by Test Authority\r\n309\r\n"));
    size_t marker = result.find("[[[------ SIGNED MESSAGE ------]]]\r\n");
    ASSERT_NE(marker, std::string::npos);
    ASSERT_EQ(signing_.calls.size(), 1u);
    const auto& c = signing_.calls[0];
    EXPECT_EQ(c.from, "john.smith@harbourside.example.org");
    // The addressee is a quoted "Surname, Given ProviderNumber" followed by the email address in
    // angle brackets.
    EXPECT_EQ(c.to, "\"Smith, John 123456AB\" <john.smith@harbourside.example.org>");
    EXPECT_EQ(c.subject, "Citizen Referral to cardiologist");
    // The file name starts with the surname, the date of birth as dd-Mon-yyyy, and the first ten
    // characters of the title ("Referral t"), then further text.
    EXPECT_TRUE(StartsWith(c.fileName, "Citizen_12-Mar-1950_Referral t_")) << c.fileName;
    EXPECT_TRUE(c.fileName.size() > 4 && c.fileName.compare(c.fileName.size() - 4, 4, ".pit") == 0);
    // What is signed is exactly the document delivered.
    const std::string firstLine = "john.smith@harbourside.example.org:PIT\r\n";
    // Cutting after the first line and before the marker leaves exactly the delivered document,
    // which must equal what was signed.
    EXPECT_EQ(result.substr(firstLine.size(), marker - firstLine.size()), c.content);
    // The log records the block with the "Certificate Details:" prefix.
    EXPECT_TRUE(LogHas("Certificate Details:Signed by  : John Smith"));
}

TEST_F(HealthMessageTest, Hl7FormatSignsTheHl7Text) {
    // With calls nest, so each rewrites one more label in the job.
    std::string job = With(With(Fixture("referral.txt"), "Digital Signing :", "Y"), "Message Format  :", "HL7");
    std::string result = Text(Composer().CreateResult(job));
    std::vector<std::string> lines = SplitLines(result.substr(0, result.find("[[[")));
    // Eleven lines: the address line plus the ten HL7 segments, counted only up to the signed
    // marker.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "john.smith@harbourside.example.org:HL7");
    const char* segs[] = {"FHS|", "BHS|", "MSH|", "PID|", "PV1|", "ORC|", "OBR|", "OBX|", "BTS|", "FTS|"};
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(StartsWith(lines[i + 1], segs[i])) << lines[i + 1];
    // lines[8] is OBX, which carries the report text including the signature line.
    EXPECT_TRUE(Contains(lines[8], "301 Signed by  : John Smith"));
    ASSERT_EQ(signing_.calls.size(), 1u);
    EXPECT_TRUE(Contains(signing_.calls[0].fileName, ".hl7"));
    // For HL7 the signed content is the HL7 text itself, starting at FHS.
    EXPECT_TRUE(StartsWith(signing_.calls[0].content, "FHS|"));
}

TEST_F(HealthMessageTest, RtfIsChosenBeforeHl7AndCarriesTheLetter) {
    // A format naming both RTF and HL7 resolves to RTF, and the lower-case "rtf" is still
    // recognised.
    std::string job = With(With(Fixture("referral.txt"), "Digital Signing :", "Y"), "Message Format  :", "rtf or HL7");
    job = With(job, "Letter Head     :", "clinic.rtf");
    std::string result = Text(Composer().CreateResult(job));
    std::vector<std::string> lines = SplitLines(result);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "john.smith@harbourside.example.org:RTF");
    // Base64 of the letter, then the marker directly on the same line.
    std::string letter;
    // TextBefore cuts the Base64 at the marker, and decoding must reproduce the fake letter
    // exactly.
    Base64DecodeToStream(TextBefore(lines[1], "[[["), letter);
    EXPECT_EQ(letter, "{\\rtf1 letter for Citizen}");
    EXPECT_TRUE(Contains(lines[1], "[[[------ SIGNED MESSAGE ------]]]"));
    ASSERT_EQ(letters_.fills.size(), 1u);
    // The RTF message is filled into a stream, with the signed notice as the letter's signed text.
    EXPECT_TRUE(letters_.fills[0].toStream);
    EXPECT_EQ(letters_.fills[0].name, "clinic.rtf");
    EXPECT_TRUE(StartsWith(letters_.fills[0].signedText,
                           "Quorvel has prepared an electronic version of this document digitally signed by:\r\n"));
    ASSERT_EQ(signing_.calls.size(), 1u);
    // The letter is signed as decoded RTF, not as its Base64 form.
    EXPECT_EQ(signing_.calls[0].content, letter);
}

TEST_F(HealthMessageTest, LetterThatCannotBeSignedIsNotSentAsSigned) {
    const std::string job = With(With(Fixture("referral.txt"), "Digital Signing :", "Y"), "Message Format  :", "RTF");
    // The user sends it unsigned: the letter is filled again without the notice.
    signing_.signAnswers = {""};
    prompts_.QueueAnswer(MsgAnswer::Yes);
    std::string r = Text(Composer().CreateResult(job));
    EXPECT_EQ(signing_.calls.size(), 1u);  // a letter is not tried again
    // No token reset, since a letter gets no retry.
    EXPECT_EQ(signing_.clears, 0);
    // Two fills: the first carries the signed notice; after the user chooses to send unsigned, the
    // second carries no notice.
    ASSERT_EQ(letters_.fills.size(), 2u);
    EXPECT_TRUE(StartsWith(letters_.fills[0].signedText, "Quorvel has prepared an electronic version"));
    EXPECT_EQ(letters_.fills[1].signedText, "");
    EXPECT_TRUE(StartsWith(r, "john.smith@harbourside.example.org:RTF\r\n"));
    EXPECT_FALSE(Contains(r, "[[["));
    ASSERT_EQ(prompts_.Seen().size(), 1u);
    EXPECT_EQ(prompts_.Seen()[0].title, "Digital Signing");
    // The log gives the attempt count, here 1.
    EXPECT_TRUE(LogHas("The message could not be signed after 1 attempt."));
    // Cancel: nothing is delivered.
    signing_ = FakeSigning{};
    signing_.signAnswers = {""};
    prompts_.QueueAnswer(MsgAnswer::Cancel);
    EXPECT_EQ(Text(Composer().CreateResult(job)), "");
}

TEST_F(HealthMessageTest, RtfLetterheadThatCannotLoadIsPassedOn) {
    letters_.failLoad = true;
    std::string job = With(Fixture("referral.txt"), "Message Format  :", "RTF");
    // A letterhead load failure leaves CreateResult as an exception rather than as a status.
    EXPECT_THROW(Composer().CreateResult(job), std::runtime_error);
    letters_.failLoad = false;
    letters_.failSave = true;
    // A failed save delivers no message.
    EXPECT_EQ(Text(Composer().CreateResult(job)), "");
}

TEST_F(HealthMessageTest, SignatureAnswers) {
    // "Yes" as well as "Y" switches signing on.
    std::string job = With(Fixture("referral.txt"), "Digital Signing :", "Yes");
    // Cancel abandons the job: no printer step, no paper copy.
    signing_.blockAnswers = {"ERROR: CANCEL"};
    printers_.current = "untouched";
    EXPECT_EQ(Text(Composer().CreateResult(job)), "");
    EXPECT_EQ(printers_.current, "untouched");
    // Empty: unsigned, no paper copy.
    signing_.blockAnswers = {""};
    std::string r = Text(Composer().CreateResult(job));
    EXPECT_FALSE(r.empty());
    EXPECT_FALSE(Contains(r, "[[["));
    // No fill here, so the later size check sees only the ERROR: PRINT fill.
    EXPECT_TRUE(letters_.fills.empty());
    // ERROR: PRINT: unsigned and a paper copy is printed.
    signing_.blockAnswers = {"ERROR: PRINT"};
    r = Text(Composer().CreateResult(job));
    EXPECT_FALSE(r.empty());
    ASSERT_EQ(letters_.fills.size(), 1u);
    // The paper copy is filled without a stream and without a signed notice.
    EXPECT_FALSE(letters_.fills[0].toStream);
    EXPECT_EQ(letters_.fills[0].signedText, "");
    // The signing switch off: no request at all.
    settings_.Update([](Settings& s) { s.HeSATokens = false; });
    int before = signing_.blocks;
    Text(Composer().CreateResult(job));
    EXPECT_EQ(signing_.blocks, before);
}

TEST_F(HealthMessageTest, FailedSignatureIsRetriedThenTheUserDecides) {
    std::string job = With(Fixture("referral.txt"), "Digital Signing :", "Y");
    // Fails once, then signs.
    signing_.signAnswers = {"", "[[[------ SIGNED MESSAGE ------]]]\r\nSECOND"};
    std::string r = Text(Composer().CreateResult(job));
    EXPECT_TRUE(Contains(r, "SECOND"));
    // Each retry resets the token and asks for a new block: one reset and two blocks for one
    // retry.
    EXPECT_EQ(signing_.clears, 1);
    EXPECT_EQ(signing_.blocks, 2);
    // Never signs: bounded, then the box; Yes sends unsigned without the block.
    signing_ = FakeSigning{};
    // Enough failures to outlast kMaxSigningAttempts, since an empty queue answers with success
    // and would end the loop early.
    signing_.signAnswers = {"", "", "", "", "", ""};
    prompts_.QueueAnswer(MsgAnswer::Yes);
    r = Text(Composer().CreateResult(job));
    EXPECT_EQ(static_cast<int>(signing_.calls.size()), kMaxSigningAttempts);
    EXPECT_FALSE(r.empty());
    EXPECT_FALSE(Contains(r, "Signed by"));
    EXPECT_FALSE(Contains(r, "[[["));
    auto seen = prompts_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Digital Signing");
    // The box offers Yes (send unsigned), No and Cancel.
    EXPECT_EQ(seen[0].buttons, MsgButtons::YesNoCancel);
    // Cancel abandons it.
    signing_ = FakeSigning{};
    signing_.signAnswers = {"", "", ""};
    prompts_.QueueAnswer(MsgAnswer::Cancel);
    // Cancel here also flattens to "": nothing is delivered.
    EXPECT_EQ(Text(Composer().CreateResult(job)), "");
    // A retry whose new request is answered "unsigned" ends the retries unsigned.
    signing_ = FakeSigning{};
    signing_.signAnswers = {""};
    // The retry's second block request answers "", which ends retries and sends unsigned with no
    // block.
    signing_.blockAnswers = {kDetails, ""};
    r = Text(Composer().CreateResult(job));
    EXPECT_FALSE(r.empty());
    EXPECT_FALSE(Contains(r, "Signed by"));
}

TEST_F(HealthMessageTest, PaperCopyFailureDeliversNothingAndShowsTheWindow) {
    // A paper copy is requested with a letterhead the fake cannot load.
    std::string job = With(Fixture("referral.txt"), "print paper copy:", "Y");
    job = With(job, "Letter Head     :", "missing.rtf");
    letters_.failLoad = true;
    // The failure delivers nothing, is logged with the letterhead name, and restores the window
    // once.
    EXPECT_EQ(Text(Composer().CreateResult(job)), "");
    EXPECT_TRUE(LogHas("The letterhead \"missing.rtf\" could not be filled successfully."));
    EXPECT_EQ(restores_, 1);
}

TEST_F(HealthMessageTest, ReportPrinterMessages) {
    auto c = Composer();
    // Case-insensitive lookup selects the installed spelling.
    c.SelectReportPrinter("office laser");
    EXPECT_EQ(printers_.current, "Office Laser");
    // An unknown name and an empty name each show a message and leave the current printer as it
    // was. The empty name uses the default-printer wording.
    c.SelectReportPrinter("Nowhere");
    c.SelectReportPrinter("");
    auto seen = prompts_.Seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].text, "Report Printer \"Nowhere\" does not exist.");
    EXPECT_EQ(seen[1].text, "Default Report Printer \"\" does not exist.\r\n\r\nUsing windows default.");
    EXPECT_EQ(printers_.current, "Office Laser");
}

}  // namespace
}  // namespace qv
