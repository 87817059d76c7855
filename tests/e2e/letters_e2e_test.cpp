// RTF letters and paper copies from the running program: a printed health
// message becomes an .rtf letter that independent readers take, and a paper
// copy reaches a real (private) CUPS queue.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/CupsSandbox.h"
#include "support/Program.h"
#include "support/TextHelpers.h"

namespace qv::e2e {
namespace {

namespace fs = std::filesystem;

// Every placeholder the program fills; none may be left in a letter.
const char* const kPlaceholders[] = {"<<Doctor:Name>>",
                                     "<<Doctor:Provider Number>>",
                                     "<<Doctor:E-mail>>",
                                     "<<Doctor:Phone>>",
                                     "<<Doctor:Full Address>>",
                                     "<<Miscellaneous:Date>>",
                                     "<<Addressee:Name>>",
                                     "<<Addressee:Address 1>>",
                                     "<<Addressee:Address 2>>",
                                     "<<Addressee:City>>",
                                     "<<Addressee:Postcode>>",
                                     "<<Addressee:E-mail>>",
                                     "<<Addressee:Title>>",
                                     "<<Addressee:Phone>>",
                                     "<<Addressee:Surname>>",
                                     "<<Patient Demographics:Surname>>",
                                     "<<Patient Demographics:First Name>>",
                                     "<<Patient Demographics:Full Address>>",
                                     "<<Patient Demographics:DOB>>",
                                     "<<Patient Demographics:Sex>>",
                                     "<<Patient Demographics:Phone>>",
                                     "<<Message:Title>>",
                                     "<<Message:Text>>",
                                     "<<Message:Signing>>"};

// Reads a file of the test data folder given by QV_TEST_DATA, named by its path inside that
// folder, such as "jobs/letter.txt".
std::string Fixture(const std::string& name) { return ReadFile(std::string(QV_TEST_DATA) + "/" + name); }


// Runs a command line; its standard output, and the exit status in rc.
std::string Capture(const std::string& command, int& rc) {
    // The command goes through the shell, so callers single-quote the paths they pass; standard
    // error is thrown away and only standard output comes back.
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    std::string out;
    // If the pipe cannot be opened, the result is empty output and rc -1, which no installed-tool
    // check or conversion accepts.
    if (!p) {
        rc = -1;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = pclose(p);
    // pclose gives a wait status, not an exit code: a command that exits with 2 gives rc 2, and
    // one ended by a signal gives -1.
    rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

bool Installed(const std::string& tool) {
    int rc = 0;
    // The shell's command -v exits 0 only when the tool can be found; what it prints is not used.
    Capture("command -v " + tool, rc);
    return rc == 0;
}

// Returns the bare name, not the path, of the first entry in FilesIn order that ends in the
// suffix; callers prepend the folder.
std::string FirstFile(const std::string& dir, const std::string& suffix) {
    for (const auto& f : FilesIn(dir))
        if (f.size() > suffix.size() && f.compare(f.size() - suffix.size(), suffix.size(), suffix) == 0) return f;
    return {};
}

// The values the printed letter.txt job must put into the letter (8-bit, as printed).
const char* const kLetterValues[] = {"Mary Jones",
                                     "mary.jones@hillside.example.org",
                                     "06/12/2008 14:15",
                                     "Dr John Smith",
                                     "1 Main St",
                                     "Suite 2",
                                     "Heart Centre",
                                     "Springfield VIC 3000",
                                     "john.smith@harbourside.example.org",
                                     "Dear Dr Smith,",
                                     "M\xfcller-O'Brien, Zo\xeb",
                                     "5 Low Road Springfield VIC 3000",
                                     "0412 345 678",
                                     "12/03/1950",
                                     "Referral {urgent} \\ cardiology",
                                     "Thank you for seeing Zo\xeb {who} has Doctor:Name chest pain",
                                     "\\par on exertion.",
                                     "Kind regards,"};

// Each value must appear verbatim, while placeholders are looked for with both sides lower-cased,
// so a leftover "<<doctor:name>>" fails too; the bare text "Doctor:Name" in a value has no angle
// brackets and is not a hit.
void ExpectFilled(const std::string& text, const std::vector<std::string>& values, const std::string& reader) {
    for (const auto& v : values) EXPECT_TRUE(Contains(text, v)) << reader << " lacks \"" << v << "\" in:\n" << text;
    const std::string lower = LowerCase(text);
    for (const char* p : kPlaceholders) EXPECT_FALSE(Contains(lower, LowerCase(p))) << reader << " still has " << p;
}

class LettersE2E : public ::testing::Test {
   protected:
    void SetUp() override {
        // No scheduler for this program: these letters are not printed.
        setenv("CUPS_SERVER", "/nonexistent/qvptr-e2e/cups.sock", 1);
        // A skip in SetUp also skips the test body, since every test of this fixture reads its
        // letters through unrtf.
        if (!Installed("unrtf")) GTEST_SKIP() << "unrtf is not installed (scripts/install-deps.sh installs it)";
    }
    // Prints the job to a fresh program and returns the path of the .rtf letter it saved.
    std::string Letter(Program& p, const std::string& job) {
        // Failures here are recorded with EXPECT, so the method still returns a path and the test
        // goes on to report what it found.
        EXPECT_TRUE(p.Start());
        SendJob(p.port(), job);
        // The log line names the addressee's e-mail from letter.txt; the saved file is then waited
        // for in the output folder.
        EXPECT_TRUE(p.WaitForLog("Saved message for john.smith@harbourside.example.org", 20000));
        EXPECT_TRUE(WaitForFiles(p.out(), 1));
        const std::string name = FirstFile(p.out(), ".rtf");
        EXPECT_FALSE(name.empty());
        return p.out() + name;
    }
    std::string Unrtf(const std::string& file) {
        int rc = -1;
        // The file name is single-quoted for the shell; the text form lets the checks look for
        // values without RTF control words in between.
        std::string text = Capture("unrtf --text '" + file + "'", rc);
        EXPECT_EQ(rc, 0) << "unrtf refused " << file;
        return text;
    }
};

TEST_F(LettersE2E, RtfJobBecomesALetterOnTheDefaultLetterhead) {
    Program p;
    const std::string file = Letter(p, Fixture("jobs/letter.txt"));
    const std::string rtf = ReadFile(file);
    // The letter declares the 1252 code page, which is why kLetterValues hold the accented names
    // as single 8-bit bytes.
    EXPECT_TRUE(StartsWith(rtf, "{\\rtf1\\ansi\\ansicpg1252")) << rtf.substr(0, 40);
    std::vector<std::string> values(std::begin(kLetterValues), std::end(kLetterValues));
    // This text comes from the default letterhead; the refusal test below uses it to tell that the
    // default was used.
    values.push_back("Quorvel V1.5");
    ExpectFilled(Unrtf(file), values, "unrtf");
    // No placeholder may have been reported as unfillable in the log.
    EXPECT_EQ(p.CountLog("could not be filled"), 0u);
}

TEST_F(LettersE2E, LetterheadFromTheLibraryWithSplitPlaceholders) {
    Program p;
    // The home folder is a letterhead folder, so the header can name the copy by its bare file
    // name.
    fs::copy_file(std::string(QV_TEST_DATA) + "/letterheads/clinic.rtf", p.home() + "clinic.rtf");
    const std::string file = Letter(p, With(Fixture("jobs/letter.txt"), "Letter Head     :", "clinic.rtf"));
    const std::string text = Unrtf(file);
    ExpectFilled(text,
                 {"Mary Jones", "06/12/2008 14:15", "Dr John Smith", "1 Main St", "Heart Centre",
                  "Springfield VIC 3000", "M\xfcller-O'Brien, Zo\xeb", "Kind regards,"},
                 "unrtf");
    // A placeholder the program does not know stays as it was; the picture and its data stay too.
    EXPECT_TRUE(Contains(text, "<<Doctor:Fax>>")) << text;
    // The picture's hex data must reach the saved letter unchanged, so the raw file is searched,
    // not the unrtf text.
    EXPECT_TRUE(Contains(ReadFile(file), "89504e470d0a1a0a0000000d49484452"));
    // The binary-data group and the braces that follow it must also survive the filling byte for
    // byte.
    EXPECT_TRUE(Contains(ReadFile(file), "\\bin6 {}\\{}}"));
}

TEST_F(LettersE2E, BadLetterheadsYieldAReportNotACrash) {
    Program p;
    ASSERT_TRUE(p.Start());
    // The letterhead breaks off inside open groups; the program must still fill it and save a
    // letter rather than fail.
    std::ofstream(p.home() + "truncated.rtf")
        << "{\\rtf1{\\fonttbl{\\f0 Arial;}}\\f0 <<Patient Demographics:Surname>> {\\b";
    SendJob(p.port(), With(Fixture("jobs/letter.txt"), "Letter Head     :", "truncated.rtf"));
    ASSERT_TRUE(p.WaitForLog("Saved message for", 20000));
    const std::string letter = p.out() + FirstFile(p.out(), ".rtf");
    EXPECT_TRUE(Contains(Unrtf(letter), "M\xfcller-O'Brien"));
    // The program must still be alive after handling the broken letterhead.
    EXPECT_TRUE(p.Running());
}

// The header names a template, not a file of the machine: a private file
// outside the letterhead folders, or a FIFO inside them, gives the default
// letterhead and a log line, and the job still goes out.
TEST_F(LettersE2E, LetterHeadOutsideTheFoldersIsRefusedAndTheDefaultUsed) {
    Program p;
    ASSERT_TRUE(p.Start());
    const std::string secret = "Private: the results of another patient";
    fs::create_directories(p.root() + "/private");
    const std::string privateFile = p.root() + "/private/notes.txt";
    std::ofstream(privateFile) << "{\\rtf1 " << secret << "}";
    // Only the owner may read the private file, as the other patient's notes would be.
    fs::permissions(privateFile, fs::perms::owner_read | fs::perms::owner_write);
    // Opening a FIFO for reading blocks until a writer appears, so this letterhead tests that the
    // program refuses it before opening it.
    ASSERT_EQ(mkfifo((p.home() + "pipe.rtf").c_str(), 0600), 0);

    // The header gives an absolute path outside every letterhead folder.
    SendJob(p.port(), With(Fixture("jobs/letter.txt"), "Letter Head     :", privateFile));
    EXPECT_TRUE(p.WaitForLog("The letterhead \"" + privateFile +
                                 "\" was refused: it lies outside the letterhead folders; the default letterhead is "
                                 "used instead.",
                             20000));
    // The first letter must be saved before the FIFO job is sent, so each log line can be matched
    // to its own job.
    ASSERT_TRUE(p.WaitForLog("Saved message for john.smith@harbourside.example.org", 20000));
    // A FIFO would have held the job for ever.
    SendJob(p.port(), With(Fixture("jobs/letter.txt"), "Letter Head     :", "pipe.rtf"));
    EXPECT_TRUE(p.WaitForLog("\"pipe.rtf\" was refused: it is not a regular file", 20000));
    // Both jobs must have produced a letter despite their refused letterheads.
    ASSERT_TRUE(WaitForFiles(p.out(), 2, 20000));
    for (const auto& [name, bytes] : Contents(p.out())) {
        // The private text must not reach any letter in any form, so the raw bytes are searched.
        EXPECT_FALSE(Contains(bytes, secret)) << name;
        const std::string text = Unrtf(p.out() + name);
        EXPECT_TRUE(Contains(text, "Dear Dr Smith,")) << name << ":\n" << text;
        EXPECT_TRUE(Contains(text, "Quorvel V1.5")) << "not the default letterhead: " << name;
    }
    EXPECT_EQ(p.CountLog("could not be filled"), 0u);
    EXPECT_TRUE(p.Running());
}

TEST_F(LettersE2E, LibreOfficeReadsTheLetter) {
    if (!Installed("soffice"))
        GTEST_SKIP() << "LibreOffice (soffice) is not installed: the letters were checked with unrtf only";
    Program p;
    const std::string file = Letter(p, Fixture("jobs/letter.txt"));
    const std::string outDir = p.root() + "/lo";
    fs::create_directories(outDir);
    int rc = -1;
    // HOME points into the test folder so LibreOffice makes its profile there; timeout stops a
    // hung conversion after 180 s with a nonzero exit status.
    Capture("HOME='" + p.root() +
                "' timeout 180 soffice --headless --norestore --convert-to 'txt:Text (encoded):UTF8' --outdir '" +
                outDir + "' '" + file + "'",
            rc);
    ASSERT_EQ(rc, 0) << "soffice could not convert the letter";
    // LibreOffice names its output after the input's stem with .txt, in the given folder.
    const std::string text = ReadFile(outDir + "/" + fs::path(file).stem().string() + ".txt");
    // LibreOffice writes UTF-8, so the accented name is given here in UTF-8 bytes, unlike the
    // 8-bit bytes in kLetterValues.
    ExpectFilled(text,
                 {"Mary Jones", "Dr John Smith", "Springfield VIC 3000", "M\xc3\xbcller-O'Brien, Zo\xc3\xab",
                  "Referral {urgent} \\ cardiology", "Kind regards,"},
                 "LibreOffice");
}

// The paper copy: a private scheduler with a queue that writes PDF into a file.
TEST(PaperCopyE2E, PaperCopyReachesACupsQueue) {
    CupsSandbox cups;
    const std::string why = cups.Start();
    // Start gives an empty string when the scheduler runs, and otherwise the reason it could not.
    if (!why.empty()) GTEST_SKIP() << "cupsd cannot run here: " << why;
    const std::string ppd = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";
    if (access(ppd.c_str(), R_OK) != 0) GTEST_SKIP() << "the PDF printer driver of cups-filters is not installed";
    const std::string paper = cups.Dir() + "/paper/";
    fs::create_directories(paper);
    // The queue writes its PDF into this folder, so the folder is handed to the lp group with
    // group write access; chown needs privilege, and a failure stops the test.
    ASSERT_EQ(std::system(("chown root:lp '" + paper + "' && chmod 0775 '" + paper + "'").c_str()), 0);
    std::string out;
    // -E enables the queue named Letters and makes it accept jobs; its device is a file in the
    // sandbox.
    ASSERT_EQ(cups.Run("lpadmin -p Letters -E -v 'file://" + paper + "copy.pdf' -P " + ppd, &out), 0) << out;

    auto completed = [&] {
        std::string list;
        cups.Run("lpstat -W completed -o Letters", &list);
        // lpstat prints one line per completed job, so the line count is the number of finished
        // copies.
        return static_cast<size_t>(CountOf(list, "\n"));
    };
    auto waitForJobs = [&](size_t n) {
        // Polls up to 300 times at 100 ms, about 30 s in all.
        for (int i = 0; i < 300 && completed() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return completed() >= n;
    };
    auto paperText = [&] {
        int rc = -1;
        // The trailing "-" makes pdftotext write the text to standard output.
        std::string text = Capture("pdftotext -enc UTF-8 '" + paper + "copy.pdf' -", rc);
        EXPECT_EQ(rc, 0);
        return text;
    };
    // A PIT message that also asks for a paper copy.
    const std::string job =
        With(With(Fixture("jobs/letter.txt"), "Message Format  :", "PIT"), "print paper copy:", "Y");

    // The Report Printer setting names the queue (in another letter case).
    {
        // The queue is Letters, yet the setting says "letters".
        Program p(std::map<std::string, std::string>{{"Report Printer", "letters"}});
        ASSERT_TRUE(p.Start());
        SendJob(p.port(), job);
        ASSERT_TRUE(p.WaitForLog("Printed M\xfcller-O'Brien for Smith", 30000));
        EXPECT_EQ(p.CountLog("could not be printed"), 0u);
        // The first copy must be complete before the PDF is read.
        ASSERT_TRUE(waitForJobs(1)) << "the paper copy did not complete; scheduler folder " << cups.Dir();
        const std::string text = paperText();
        for (const char* v : {"M\xc3\xbcller-O'Brien, Zo\xc3\xab", "Dr John Smith", "Dear Dr Smith,", "Mary Jones"})
            EXPECT_TRUE(Contains(text, v)) << v << " not in:\n" << text;
        EXPECT_TRUE(p.WaitForLog("Saved message for"));  // the electronic message still goes out
    }
    // An unknown printer in the setting: the print question is asked (and
    // answered OK headless), and the copy goes to the printer of the header.
    {
        // No queue named Nowhere exists; the header of this job names Letters instead.
        Program p(std::map<std::string, std::string>{{"Report Printer", "Nowhere"}});
        ASSERT_TRUE(p.Start());
        SendJob(p.port(), With(job, "Report Printer  :", "Letters"));
        // With no window, the print box is only logged and counts as answered OK.
        ASSERT_TRUE(p.WaitForLog("Box \"Print\": Print \"M\xfcller-O'Brien for Smith\"", 30000));
        ASSERT_TRUE(p.WaitForLog("Printed M\xfcller-O'Brien for Smith", 30000));
        // The completed list still holds the first block's job, so two means this job is done too.
        ASSERT_TRUE(waitForJobs(2));
        EXPECT_TRUE(Contains(paperText(), "Dr John Smith"));
    }
}

}  // namespace
}  // namespace qv::e2e
