// Health messages printed to the running program become PIT and HL7 files in
// the output folder, or travel to a server copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "delivery/Delivery.h"
#include "support/Program.h"
#include "support/DateTime.h"
#include "support/TextHelpers.h"

namespace qv::e2e {
namespace {

// Adds Short Date Order=DMY to the caller's settings, so printed dates such as 12/03/1950 read as
// 12 March. A caller's own entry for that key is overwritten.
std::map<std::string, std::string> DayFirst(std::map<std::string, std::string> more = {}) {
    more["Short Date Order"] = "DMY";
    return more;
}

TEST(ComposeE2E, PrintedReferralBecomesAPitFile) {
    Program p(DayFirst());
    ASSERT_TRUE(p.Start());
    SendJob(p.port(), Job("referral.txt"));
    ASSERT_TRUE(p.WaitForLog("Saved message for john.smith@harbourside.example.org"));
    ASSERT_TRUE(WaitForFiles(p.out(), 1));
    const std::string name = OnlyFile(p.out(), ".pit");
    ASSERT_TRUE(StartsWith(name, "john.smith@harbourside.example.org_")) << name;
    std::vector<std::string> lines = SplitLines(ReadFile(p.out() + name));
    ASSERT_GT(lines.size(), 40u);
    // "001 " plus the 15-character practice name is 19 characters, padded to column 68 before
    // "05".
    EXPECT_EQ(lines[0], "001 Hillside Clinic" + std::string(68 - 19, ' ') + "05");
    EXPECT_EQ(lines[1], "002");
    EXPECT_TRUE(StartsWith(lines[2], "003 Report Run Number :0001 Created:    "));
    EXPECT_EQ(lines[4], "009 " + std::string(56, '-') + "-- ACK ---");
    // A missing prefix yields a placeholder naming it, so a failed comparison shows which line was
    // absent.
    auto find = [&](const std::string& prefix) {
        for (const auto& l : lines)
            if (StartsWith(l, prefix)) return l;
        return std::string("<missing " + prefix + ">");
    };
    EXPECT_EQ(find("100 "), "100 Start Patient  :      Citizen,Jane Anne");
    EXPECT_EQ(find("101 "), "101                       5 Low Road Springfield VIC 3000");
    EXPECT_EQ(find("104 "), "104                       Birthdate: 12/03/1950     Age: Y00.0 Sex: F");
    EXPECT_EQ(find("123 "), "123 Addressee      :      Dr  John Smith" + std::string(34 - 10, ' ') + "123456AB");
    EXPECT_EQ(find("203 "), "203       Requested:      06/12/2008 14:15");
    EXPECT_EQ(find("205 "), "205    Name of Test:      Referral to cardiologist");
    EXPECT_EQ(find("301 ~"), "301 ~SUNDFG01~Dear John,~EUNDFG99~");
    // Every word of the message text is there, the last line included.
    std::string all = ReadFile(p.out() + name);
    for (const char* w : {"Thank you for seeing Jane", "exertion", "backslashes", "Kind regards,", "301 Mary"})
        EXPECT_TRUE(Contains(all, w)) << w;
    // Only the first 37 characters are compared; the rest of the line is not checked.
    EXPECT_EQ(lines.back().substr(0, 37), "999 END OF LISTING - Run Number:0001 ");
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
    // Exactly one generation per job: a job handled twice would log this twice.
    EXPECT_EQ(p.CountLog("Generated Message for transmission."), 1u);
}

// A long referral is composed straight from the job's buffer into the
// document: every line must arrive, once and in order, in both text formats.
TEST(ComposeE2E, ALongReferralArrivesWholeAsPitAndHl7) {
    // Each line carries its own number so that lost, repeated or reordered lines can be told
    // apart, and '|' and '^' test that HL7 escaping leaves the numbered text intact.
    constexpr int kLines = 40000;
    std::string body;
    for (int i = 0; i < kLines; ++i) body += "Finding " + std::to_string(100000 + i) + " of the long history, | and ^ kept.\r\n";
    for (const char* format : {"PIT", "HL7"}) {
        SCOPED_TRACE(format);
        Program p(DayFirst());
        ASSERT_TRUE(p.Start());
        SendJob(p.port(), With(Job("referral.txt"), "Message Format  :", format) + body);
        ASSERT_TRUE(p.WaitForLog("Saved message for", 30000));
        const std::string name = OnlyFile(p.out(), std::string(".") + LowerCase(format));
        ASSERT_FALSE(name.empty());
        const std::string text = ReadFile(p.out() + name);
        // Each search starts after the previous match, so `found` reaches kLines only if every
        // line is present in order; the first missing one ends the count.
        size_t at = 0;
        int found = 0;
        for (int i = 0; i < kLines; ++i) {
            const std::string token = "Finding " + std::to_string(100000 + i) + " ";
            const size_t next = text.find(token, at);
            if (next == std::string::npos) break;
            at = next + token.size();
            ++found;
        }
        EXPECT_EQ(found, kLines);
        // Searching again from one past the first line's match shows whether the body was written
        // twice.
        EXPECT_EQ(text.find("Finding 100000 ", text.find("Finding 100000 ") + 1), std::string::npos);
        // The trailer after the body shows the document was finished, not cut off after the long
        // text.
        EXPECT_TRUE(Contains(text, std::string(format) == "PIT" ? "\r\n999 END OF LISTING" : "\r\nBTS|1||\r\nFTS|1|\r\n"));
    }
}

// "Message Date : ASAP" once went out as 30 December 1899 in ORC and OBR.
TEST(ComposeE2E, AnUnreadableMessageDateIsDatedNowNot1899) {
    Program p(DayFirst());
    ASSERT_TRUE(p.Start());
    // The year of the local clock is what an undated request time should carry.
    const std::string year = std::to_string(DecodeDateTime(NowLocal()).year);
    SendJob(p.port(), With(With(Job("referral.txt"), "Message Format  :", "HL7"), "Message Date    :", "ASAP"));
    ASSERT_TRUE(p.WaitForLog("Saved message for"));
    const std::string name = OnlyFile(p.out(), ".hl7");
    ASSERT_FALSE(name.empty());
    const std::string hl7 = ReadFile(p.out() + name);
    EXPECT_FALSE(Contains(hl7, "1899")) << hl7;
    for (const std::string& segment : SplitLines(hl7)) {
        if (!StartsWith(segment, "ORC|") && !StartsWith(segment, "OBR|")) continue;
        // PieceOf counts the segment name as piece 1, so field ORC-9 is piece 10 and OBR-6 is
        // piece 7; the first four characters are the timestamp's year.
        const size_t at = StartsWith(segment, "ORC|") ? 9 : 6;  // ORC-9, OBR-6: the request time
        EXPECT_EQ(PieceOf(segment, '|', static_cast<int>(at) + 1).substr(0, 4), year) << segment;
    }
}

// A settings file holding only "Save Mode=1" once blanked the printer name,
// the report printer and the output folder: messages had nowhere to go.
TEST(ComposeE2E, ASettingsFileWithOnlySaveModeKeepsTheOtherDefaults) {
    // No settings are passed, so the file written below is the only configuration the program
    // reads.
    Program p;
    {
        std::ofstream ini(p.root() + "/cfg/NDX/Quorvel.ini", std::ios::trunc);
        ini << "[Quorvel Virtual Printer]\nSave Mode=1\nPort=" << p.port() << "\nShort Date Order=DMY\n";
    }
    ASSERT_TRUE(p.Start());
    SendJob(p.port(), Job("referral.txt"));
    ASSERT_TRUE(p.WaitForLog("Saved message for john.smith@harbourside.example.org"));
    const std::string folder = p.home() + "VirtualPrinter/";
    // The file is expected in the default folder under home, not in p.out(), which shows the
    // default save path survived.
    ASSERT_TRUE(WaitForFiles(folder, 1));
    EXPECT_FALSE(OnlyFile(folder, ".pit").empty());
}

// Under the C locale, with no Short Date Order, 12/03/1950 is 12 March 1950.
TEST(ComposeE2E, TheCLocaleReadsNumericDatesDayFirst) {
    // Set before Start so the child process inherits it, and removed right after so later tests
    // are not affected.
    setenv("LC_ALL", "C", 1);  // the program started below inherits it
    Program p;
    ASSERT_TRUE(p.Start());
    unsetenv("LC_ALL");
    EXPECT_TRUE(p.WaitForLog("Numeric dates are read day first (DMY), from the locale: C gives no date order", 0));
    SendJob(p.port(), With(Job("referral.txt"), "Message Format  :", "HL7"));
    ASSERT_TRUE(p.WaitForLog("Saved message for"));
    const std::string name = OnlyFile(p.out(), ".hl7");
    ASSERT_FALSE(name.empty());
    const std::string hl7 = ReadFile(p.out() + name);
    for (const std::string& segment : SplitLines(hl7)) {
        if (StartsWith(segment, "PID|")) {
            // Piece 8 is PID-7, the date of birth: "12/03/1950" read day first gives 19500312.
            EXPECT_EQ(PieceOf(segment, '|', 8).substr(0, 8), "19500312") << segment;
        } else if (StartsWith(segment, "ORC|")) {
            // Piece 10 is ORC-9: "06/12/2008 14:15" read day first gives 6 December 2008,
            // 14:15:00.
            EXPECT_EQ(PieceOf(segment, '|', 10), "20081206141500") << segment;
        }
    }
}

TEST(ComposeE2E, ConcurrentJobsForOneRecipientAreAllDelivered) {
    // Jobs started in the same millisecond once shared a name and lost messages.
    Program p(DayFirst());
    ASSERT_TRUE(p.Start());
    const std::string job = Job("referral.txt");
    std::vector<std::thread> clients;
    // 24 clients send the same job at once, so the messages differ only in when they were handled;
    // every one needs a file name of its own.
    for (int i = 0; i < 24; ++i) clients.emplace_back([&] { SendJob(p.port(), job, 100); });
    for (auto& c : clients) c.join();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls the log for up to 30 seconds instead of a fixed sleep.
    while (p.CountLog("Saved message for") < 24 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    size_t pits = 0;
    // Only names longer than ".pit" that end in it are counted.
    for (const auto& f : FilesIn(p.out())) pits += f.size() > 4 && f.compare(f.size() - 4, 4, ".pit") == 0;
    EXPECT_EQ(pits, 24u);
    EXPECT_EQ(p.CountLog("Saved message for"), 24u);
    EXPECT_EQ(p.CountLog("Unable to write"), 0u);
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
}

TEST(ComposeE2E, Hl7ParsesInAnIndependentReader) {
    // MsgRecipient=1 makes the file start with a "MsgRecipient=" line ahead of the HL7, as the
    // next check expects.
    Program p(DayFirst({{"MsgRecipient", "1"}}));
    ASSERT_TRUE(p.Start());
    SendJob(p.port(), With(Job("referral.txt"), "Message Format  :", "HL7"));
    ASSERT_TRUE(p.WaitForLog("Saved message for"));
    const std::string name = OnlyFile(p.out(), ".hl7");
    ASSERT_FALSE(name.empty());
    std::string text = ReadFile(p.out() + name);
    EXPECT_TRUE(StartsWith(text, "MsgRecipient=john.smith@harbourside.example.org\r\nFHS|^-\\&|"));
    // Everything after the first CR LF, so the reader gets the HL7 batch without the recipient
    // line.
    std::ofstream(p.root() + "/batch.hl7", std::ios::binary) << TextAfter(text, "\r\n");
    std::string script = p.root() + "/check.py";
    std::ofstream(script) << R"(import sys, hl7
text = open(sys.argv[1], newline='').read().replace('\r\n', '\r')
segments = [s for s in text.split('\r') if s]
assert [s[:3] for s in segments] == ['FHS','BHS','MSH','PID','PV1','ORC','OBR','OBX','BTS','FTS'], segments
msg = hl7.parse('\r'.join(segments[2:8]))
pid = msg.segment('PID')
assert str(pid[5]) == 'Citizen^Jane^Anne^^', str(pid[5])
assert str(pid[8]) == 'F'
assert str(msg.segment('PID')[13]) == '^^^^0^412^345678', str(pid[13])
obx = str(msg.segment('OBX')[5])
assert obx.startswith('\\.nf\\') and obx.endswith('\\.fi\\'), obx[:40]
for piece in ['\\F\\ pipes', '\\S\\ carets', '\\R\\ tildes', '\\E\\ backslashes', '\\T\\']:
    assert piece in obx, piece
assert str(msg.segment('OBR')[4]) == '^LETTER^^^^'
print('hl7 ok')
)";
    std::string cmd = "/usr/bin/python3 " + script + " " + p.root() + "/batch.hl7";
    // A failed assertion in the script ends Python with a nonzero status. The check needs python3
    // and its hl7 package.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

// Addresses with underscores: the message goes to the address printed, while
// the message text's underscores (the driver's underlining, ruled lines) are
// blanks as they always were.
struct UnderscoreCase {
    // Suffix of the instantiated test's name.
    const char* name;
    // Value given for the job's Message Format.
    const char* format;
    // Extension of the file the job must produce.
    const char* extension;
};

class UnderscoreAddressE2E : public ::testing::TestWithParam<UnderscoreCase> {};

std::string UnderscoreJob(const std::string& format) {
    std::string job = Job("referral.txt");
    job = With(job, "Recipient Email :", "john_smith@clinic.example.org");
    job = With(job, "Sender Email    :", "mary_jones@hillside.example.org");
    job = With(job, "Practice        :", "HILLSIDE_GP");
    job = With(job, "Message Format  :", format);
    // An underlined heading (underscores printed over it after a bare CR), a
    // word the application joined with an underscore and a ruled line.
    job += "Plan\r____\r\nSee ECG_2024 attached.\r\nSigned: ______________\r\n";
    return job;
}

TEST_P(UnderscoreAddressE2E, AddressesKeepTheirUnderscoresTheMessageTextDoesNot) {
    const UnderscoreCase& c = GetParam();
    // Points the print client at a socket that does not exist, so the RTF case cannot reach a real
    // print server.
    setenv("CUPS_SERVER", "/nonexistent/qvptr-e2e/cups.sock", 1);  // a letter is not printed here
    Program p(DayFirst({{"MsgRecipient", "1"}}));
    ASSERT_TRUE(p.Start());
    SendJob(p.port(), UnderscoreJob(c.format));
    ASSERT_TRUE(p.WaitForLog("Saved message for john_smith@clinic.example.org", 20000));
    ASSERT_TRUE(WaitForFiles(p.out(), 1));
    const std::string name = OnlyFile(p.out(), c.extension);
    ASSERT_TRUE(StartsWith(name, "john_smith@clinic.example.org_")) << name;
    const std::string text = ReadFile(p.out() + name);
    // The recipient's underscore must survive everywhere; a blank in its place would give "john
    // smith".
    EXPECT_FALSE(Contains(text, "john smith")) << text.substr(0, 400);

    const std::string format = c.format;
    if (format == "RTF") {
        // A letter has no recipient line; it names both doctors' addresses.
        EXPECT_TRUE(StartsWith(text, "{\\rtf1")) << text.substr(0, 40);
        EXPECT_TRUE(Contains(text, "john_smith@clinic.example.org"));
        EXPECT_TRUE(Contains(text, "mary_jones@hillside.example.org"));
    } else {
        EXPECT_TRUE(StartsWith(text, "MsgRecipient=john_smith@clinic.example.org\r\n")) << text.substr(0, 80);
    }
    if (format == "HL7") {
        const std::vector<std::string> lines = SplitLines(TextAfter(text, "\r\n"));
        ASSERT_GE(lines.size(), 3u);
        for (size_t i = 0; i < 2; ++i) {  // FHS and BHS: the file name field holds the address
            // Splits on every '|' and keeps empty fields, so f[i] is the (i+1)-th bar-separated
            // piece and f[0] is the segment name.
            const std::vector<std::string> f = [&] {
                std::vector<std::string> fields;
                std::string rest = lines[i];
                for (size_t bar; (bar = rest.find('|')) != std::string::npos; rest = rest.substr(bar + 1))
                    fields.push_back(rest.substr(0, bar));
                fields.push_back(rest);
                return fields;
            }();
            ASSERT_GE(f.size(), 10u) << lines[i];
            EXPECT_EQ(f[3], "HILLSIDE_GP") << lines[i];
            EXPECT_TRUE(StartsWith(f[8], "john_smith@clinic.example.org_")) << lines[i];
        }
        EXPECT_TRUE(StartsWith(lines[2], "MSH|^-\\&||HILLSIDE_GP||UNK|")) << lines[2];
    }
    if (format == "PIT") {
        EXPECT_TRUE(StartsWith(text, "MsgRecipient=john_smith@clinic.example.org\r\n001 HILLSIDE_GP"));
    }

    // The message text: underline and ruled line gone, the joined word apart, as before.
    EXPECT_TRUE(Contains(text, "Plan")) << text;
    // The joined word in the message text is split apart, unlike the addresses.
    EXPECT_TRUE(Contains(text, "See ECG 2024 attached.")) << text;
    EXPECT_FALSE(Contains(text, "ECG_2024")) << text;
    // No two underscores in a row anywhere: both the overprinted underline and the ruled line are
    // gone.
    EXPECT_FALSE(Contains(text, "__")) << text;
}

// The name generator takes UnderscoreCase::name, so the cases run as .../Pit, .../Hl7 and .../Rtf.
INSTANTIATE_TEST_SUITE_P(Formats, UnderscoreAddressE2E,
                         ::testing::Values(UnderscoreCase{"Pit", "PIT", ".pit"}, UnderscoreCase{"Hl7", "HL7", ".hl7"},
                                           UnderscoreCase{"Rtf", "RTF", ".rtf"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ComposeE2E, BadHealthJobsAreRefusedWithTheBox) {
    Program p(DayFirst());
    ASSERT_TRUE(p.Start());
    std::string garbage = "Quorvel Electronic Health Message V1.5\r\n";
    // The same bytes each run; 97 is odd, so every 256 consecutive values of i cover all byte
    // values, NUL, CR and LF included.
    for (int i = 0; i < 5000; ++i) garbage += static_cast<char>((i * 97 + 13) % 256);
    SendJob(p.port(), garbage);
    ASSERT_TRUE(p.WaitForLog("Box \"Quorvel Printer Error\": There is critical information missing."));
    EXPECT_TRUE(p.WaitForLog("No data returned from CreateResult"));
    // 31/02 read day first is 31 February, a date that does not exist.
    SendJob(p.port(), With(Job("referral.txt"), "Patient DOB/Sex :", "31/02/1950 Sex: F"));
    EXPECT_TRUE(p.WaitForLog("CRITICAL Patient DOB Invalid: \"31/02/1950\""));
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
    // Neither bad job may leave a file behind.
    EXPECT_TRUE(FilesIn(p.out()).empty());
}

TEST(ComposeE2E, ServerCopySavesForwardedFramesByteForByte) {
    Program server(DayFirst({{"Save Mode", "2"}}));
    ASSERT_TRUE(server.Start());
    const ServerAddress to{"127.0.0.1", server.port()};
    // Underscores, an empty line and an unterminated last line must all come through unchanged.
    const std::string text = "MsgRecipient=a_b@x.example.org\r\nline_with_underscores\r\n\r\nlast";
    EXPECT_EQ(SendToServer("a_b@x.example.org_5E1020.pit", text, to), "OK");
    std::string bytes;
    // All byte values, so any translation of line ends or text would change the saved file.
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>((i * 7) % 256);
    EXPECT_EQ(SendToServerStream("a_b@x.example.org_5E1020.rtf", bytes, to), "OK");
    EXPECT_EQ(SendToServer("a_b@x.example.org_5E1020.pit.sign.eml", "signed\r\n", to), "OK");
    for (const char* f : {"a_b@x.example.org_5E1020.pit", "a_b@x.example.org_5E1020.rtf", "a_b@x.example.org_5E1020.pit.sign.eml"})
        ASSERT_TRUE(WaitForPath(server.out() + f)) << f;
    EXPECT_EQ(ReadFile(server.out() + "a_b@x.example.org_5E1020.pit"), text);
    // Compared with == so that a failure does not print 100000 bytes.
    EXPECT_TRUE(ReadFile(server.out() + "a_b@x.example.org_5E1020.rtf") == bytes) << "saved bytes differ from the " << bytes.size() << " sent";
    EXPECT_EQ(ReadFile(server.out() + "a_b@x.example.org_5E1020.pit.sign.eml"), "signed\r\n");
    EXPECT_EQ(server.CountLog("Printed document could not be handled"), 0u);
}

TEST(ComposeE2E, ClientWithoutServerSavesInsteadWhenAsked) {
    Program p(DayFirst({{"Save Mode", "0"}}));
    ASSERT_TRUE(p.Start());
    SendJob(p.port(), Job("referral.txt"));
    // With Save Mode 0 and no server to send to, the program asks; the first job is saved, so its
    // answer led to saving.
    ASSERT_TRUE(p.WaitForLog("Box \"Addressing Problem\": I was unable to find a server able to accept messages for"));
    EXPECT_TRUE(p.WaitForLog("Cant find an Quorvel able to send to"));
    ASSERT_TRUE(p.WaitForLog("Saved message for"));
    EXPECT_FALSE(OnlyFile(p.out(), ".pit").empty());
    // Answered No: nothing is delivered.
    p.WriteIni({{"Headless Answer Addressing Problem", "No"}});
    SendJob(p.port(), Job("referral.txt"));
    ASSERT_TRUE(p.WaitForLog("-> No (setting)"));
    // A short wait gives any unexpected file time to appear before the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(FilesIn(p.out()).size(), 1u);
}

TEST(ComposeE2E, RecipientAddressCannotChooseTheFileNameOrExtension) {
    namespace fs = std::filesystem;
    Program p(std::map<std::string, std::string>{{"Short Date Order", "DMY"}});
    ASSERT_TRUE(p.Start());
    const std::string job = ReadFile(std::string(QV_TEST_DATA) + "/jobs/referral.txt");
    const struct {
        std::string address, prefix;
    } cases[] = {
        {"x@y.org:a", "x@y.org-a_"},
        {"x@y.org:/../../x", "x@y.org--.--.--x_"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SendJob(p.port(), With(job, "Recipient Email :", cases[i].address));
        // Waits for i+1 files so that each job is finished before the next is sent.
        ASSERT_TRUE(WaitForFiles(p.out(), i + 1)) << cases[i].address;
    }
    std::vector<std::string> names = FilesIn(p.out());
    for (const auto& c : cases) {
        const bool found = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return StartsWith(n, c.prefix) && EndsWith(n, ".pit");
        });
        EXPECT_TRUE(found) << c.address;
    }
    // Nothing outside the output folder.
    EXPECT_FALSE(fs::exists(p.root() + "/x"));
    // Covers both a file above the output folder and one at the test root.
    EXPECT_FALSE(fs::exists(p.out() + "../x"));
}

}  // namespace
}  // namespace qv::e2e
