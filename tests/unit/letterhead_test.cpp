/*
 * Tests how a referral record becomes letter text. PlaceholderValues turns a TPitFile into an
 * ordered list of placeholder and value pairs. TQVLetterFrm picks a letterhead from the
 * letterhead, program and resource folders, refuses anything that is not a regular file inside
 * them, and fills placeholders in its RTF editor. LetterheadFiller reads the letterhead folder and
 * report printer from Settings, writes notes to the ActivityLog, and either streams the filled RTF
 * or prints a PDF through a PrintSystem. Each fixture builds its folders in a fresh temporary
 * directory, and a faked printer records every print job.
 */
#include "compose/Letterhead.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "platform/PrintSystem.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Built from the compile-time QV_TEST_DATA path; the folder holds the installed defaultlh.rtf that
// the full-fill and LetterheadFiller tests depend on.
const std::string kResources = std::string(QV_TEST_DATA) + "/../../resources/";

// Every placeholder a letterhead may hold, in the order they are filled.
const std::vector<std::string> kPlaceholders = {"<<Doctor:Name>>",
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

// The record as the composer hands it over: the address lines joined by CR ", ".
TPitFile Referral() {
    TPitFile r;
    r.Sender().Surname = "Jones";
    r.Sender().GivenNames = "Mary";
    r.Sender().ProviderNumber = "654321CD";
    r.Sender().Email = "mary.jones@hillside.example.org";
    // The sender has no phone set, so <<Doctor:Phone>> is expected to be empty, not missing.
    r.Sender().Address = "10 High Street Springfield VIC 3000";
    // The trailing space lets the title and name join as "Dr John Smith" without adding a
    // separator.
    r.Recipient.Title = "Dr ";
    r.Recipient.Surname = "Smith";
    r.Recipient.GivenNames = "John";
    r.Recipient.Email = "john.smith@harbourside.example.org";
    r.Recipient.Phone = "(03) 9999 0000";
    // The double space after "St" must survive into Address 1, and each "\r, " separates one
    // address line from the next.
    r.Recipient.Address = "1 Main St  Suite 2\r, Heart Centre\r, Springfield VIC, 3000";
    r.PatientSurname = "Citizen";
    r.PatientGivenNames = "Jane Anne";
    r.PatientAddress = "5 Low Road Springfield VIC 3000";
    r.PatientPhone = "0412 345 678";
    r.PatientDobText = "12/03/1950";
    r.PatientSex = "F";
    r.MessageTitle = "Referral to cardiologist";
    r.MessageDateText = "06/12/2008 14:15";
    // Each line becomes one CRLF-ended line of <<Message:Text>>, the empty line included.
    r.MessageText = {"Dear John,", "", "Thank you for seeing Jane."};
    r.SignedText = "Quorvel has prepared an electronic version";
    return r;
}

// Returns the first match; "<missing>" makes an absent key fail against any expected value, even
// an empty one like <<Doctor:Phone>>.
std::string ValueOf(const std::vector<std::pair<std::string, std::string>>& values, const std::string& key) {
    for (const auto& [k, v] : values)
        if (k == key) return v;
    return "<missing>";
}

// Comparing the whole key list catches a missing, extra, duplicated or reordered placeholder at
// once.
TEST(PlaceholderValues, EveryRowInTheTableOrder) {
    TPitFile r = Referral();
    const auto values = PlaceholderValues(r);
    std::vector<std::string> keys;
    for (const auto& kv : values) keys.push_back(kv.first);
    EXPECT_EQ(keys, kPlaceholders);
    // Given names come first, then the surname, joined by one space.
    EXPECT_EQ(ValueOf(values, "<<Doctor:Name>>"), "Mary Jones");
    EXPECT_EQ(ValueOf(values, "<<Addressee:Name>>"), "John Smith");
    EXPECT_EQ(ValueOf(values, "<<Addressee:Title>>"), "Dr ");
    // Worked example: "Dear John," + CRLF + "" + CRLF + "Thank you for seeing Jane." + CRLF, so
    // even the last line ends with CRLF.
    EXPECT_EQ(ValueOf(values, "<<Message:Text>>"), "Dear John,\r\n\r\nThank you for seeing Jane.\r\n");
    EXPECT_EQ(ValueOf(values, "<<Message:Signing>>"), "Quorvel has prepared an electronic version");
    EXPECT_EQ(ValueOf(values, "<<Miscellaneous:Date>>"), "06/12/2008 14:15");
    EXPECT_EQ(ValueOf(values, "<<Doctor:Phone>>"), "");
}

// Without given names the name is the surname alone, with no leading space.
TEST(PlaceholderValues, NameWithoutGivenNamesIsTheSurname) {
    TPitFile r = Referral();
    r.Sender().GivenNames.clear();
    r.Recipient.GivenNames.clear();
    const auto values = PlaceholderValues(r);
    EXPECT_EQ(ValueOf(values, "<<Doctor:Name>>"), "Jones");
    EXPECT_EQ(ValueOf(values, "<<Addressee:Name>>"), "Smith");
}

// In the last address line, the text after its last comma is the postcode, leading space kept, for
// example ", 3000" gives " 3000". Earlier commas turn into spaces, so "Springfield, VIC" gives
// city "Springfield  VIC". With no comma, as in "Springfield VIC 3000", the whole line is the
// postcode and the city is empty.
TEST(PlaceholderValues, AddressLinesCityAndPostcode) {
    const struct {
        const char* address;
        const char* line1;
        const char* line2;
        const char* city;
        const char* postcode;
    } cases[] = {
        {"1 Main St\r, Heart Centre\r, Springfield VIC, 3000", "1 Main St", "Heart Centre", "Springfield VIC", " 3000"},
        // The second filling of a job finds the CR form already.
        {"1 Main St\rHeart Centre\rSpringfield VIC, 3000", "1 Main St", "Heart Centre", "Springfield VIC", " 3000"},
        {"a\r, b\r, Springfield VIC 3000", "a", "b", "", "Springfield VIC 3000"},
        {"a\r, b\r, Springfield, VIC, 3000", "a", "b", "Springfield  VIC", " 3000"},
        {"  a, x \r, \r,   Springfield VIC,3000  ", "a  x", "", "Springfield VIC", "3000"},
        {"only one line", "only one line", "", "", ""},
        {"", "", "", "", ""},
    };
    // Each case starts from a fresh record, because filling rewrites the record's address.
    for (const auto& c : cases) {
        TPitFile r = Referral();
        r.Recipient.Address = c.address;
        const auto values = PlaceholderValues(r);
        EXPECT_EQ(ValueOf(values, "<<Addressee:Address 1>>"), c.line1) << c.address;
        EXPECT_EQ(ValueOf(values, "<<Addressee:Address 2>>"), c.line2) << c.address;
        EXPECT_EQ(ValueOf(values, "<<Addressee:City>>"), c.city) << c.address;
        EXPECT_EQ(ValueOf(values, "<<Addressee:Postcode>>"), c.postcode) << c.address;
        // Filling replaces the "\r, " separators in the record itself, leaving the CR-only form
        // the second case reads.
        EXPECT_FALSE(Contains(r.Recipient.Address, "\r, ")) << "the record keeps the CR form";
        // A second filling reads that CR form and must give exactly the same values.
        EXPECT_EQ(PlaceholderValues(r), values) << "filling twice gives the same values";
    }
}

// Four folders: the letterhead folder, the program folder, the resource folder, and one outside
// all letterhead folders.
class LetterFormTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvletters.XXXXXX";
        // mkdtemp replaces the XXXXXX in place with a unique name and creates the folder, so
        // parallel runs never share files.
        root_ = mkdtemp(tmpl);
        for (const char* d : {"letters", "prog", "res", "elsewhere"}) fs::create_directories(root_ + "/" + d);
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string Dir(const std::string& d) const { return root_ + "/" + d + "/"; }
    void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // A letterhead whose visible text says where it came from.
    void Letterhead(const std::string& path) { Write(path, "{\\rtf1 " + path + "}"); }
    // Arguments are the letterhead folder, the program folder, and the list of resource folders
    // searched last.
    TQVLetterFrm Form(const std::string& letterheads = "letters") {
        return TQVLetterFrm(Dir(letterheads), Dir("prog"), {Dir("res")});
    }
    std::string root_;
};

// The letterhead folder wins over the program folder for the same name. An empty or unknown name
// falls back to the program folder's defaultlh.rtf ahead of the resource one.
TEST_F(LetterFormTest, LetterheadSearchOrder) {
    Letterhead(Dir("letters") + "clinic.rtf");
    Letterhead(Dir("prog") + "clinic.rtf");
    Letterhead(Dir("prog") + "only-prog.rtf");
    Letterhead(Dir("prog") + "defaultlh.rtf");
    Letterhead(Dir("res") + "defaultlh.rtf");
    const struct {
        std::string name;
        std::string expected;
    } cases[] = {
        {"clinic.rtf", Dir("letters") + "clinic.rtf"},
        {"only-prog.rtf", Dir("prog") + "only-prog.rtf"},
        {"", Dir("prog") + "defaultlh.rtf"},
        {"missing.rtf", Dir("prog") + "defaultlh.rtf"},
    };
    // A new form for each case, so nothing loaded earlier carries over.
    for (const auto& c : cases) {
        TQVLetterFrm form = Form();
        form.LoadLetterhead(c.name);
        EXPECT_EQ(form.LoadedFile(), c.expected) << c.name;
        EXPECT_EQ(form.Editor().VisibleText(), c.expected) << c.name;
    }
}

// The header's name is a template in the letterhead folders, never any file
// of the machine: what leads elsewhere, or is no regular file, or is too big,
// gives the default letterhead and says why; nothing of it reaches the letter.
TEST_F(LetterFormTest, NamesResolveOnlyToRegularFilesInTheLetterheadFolders) {
    // Every case checks that this text never reaches the letter's visible text, whatever path was
    // asked for.
    const std::string secret = "PIN 4711 of the token";
    Letterhead(Dir("letters") + "clinic.rtf");
    fs::create_directories(Dir("letters") + "sub");
    Letterhead(Dir("letters") + "sub/inner.rtf");
    Letterhead(Dir("prog") + "defaultlh.rtf");
    Write(Dir("elsewhere") + "token.pin", secret + "\n");
    fs::permissions(Dir("elsewhere") + "token.pin", fs::perms::owner_read | fs::perms::owner_write);
    // This link sits inside the letterhead folder but points outside, and must be refused. The
    // inlink.rtf below points inside and is accepted.
    fs::create_symlink(Dir("elsewhere") + "token.pin", Dir("letters") + "link.rtf");
    fs::create_symlink(Dir("letters") + "clinic.rtf", Dir("letters") + "inlink.rtf");
    fs::create_directories(Dir("letters") + "folder.rtf");
    // Opening a FIFO for reading waits for a writer, so it has to be refused by its type, before
    // any attempt to read it.
    ASSERT_EQ(mkfifo((Dir("letters") + "pipe.rtf").c_str(), 0600), 0);
    // Sparse: one byte over the limit costs no disk.
    std::ofstream(Dir("letters") + "huge.rtf").close();
    // The note for huge.rtf names 16777216 bytes; this file is one byte over that limit.
    fs::resize_file(Dir("letters") + "huge.rtf", kMaxLetterheadBytes + 1);
    const std::string fallback = Dir("prog") + "defaultlh.rtf";
    const struct {
        std::string name;
        std::string expected;  // the file loaded
        std::string note;      // in the note, or no note when empty
        std::string folder;    // the letterhead folder when not "letters/"
    } cases[] = {
        {"clinic.rtf", Dir("letters") + "clinic.rtf", "", ""},
        {"sub/inner.rtf", Dir("letters") + "sub/inner.rtf", "", ""},
        {"sub\\inner.rtf", Dir("letters") + "sub/inner.rtf", "", ""},
        {Dir("letters") + "clinic.rtf", Dir("letters") + "clinic.rtf", "", ""},
        {"inlink.rtf", Dir("letters") + "inlink.rtf", "", ""},
        // A path written on Windows finds the template of that name in the folder.
        {"C:\\Letters\\clinic.rtf", Dir("letters") + "clinic.rtf", "", ""},
        // The setting written without its trailing slash is still the folder.
        {"clinic.rtf", Dir("letters") + "clinic.rtf", "", root_ + "/letters"},
        {"", fallback, "", ""},
        {"missing.rtf", fallback, "\"missing.rtf\" was not found in the letterhead folders", ""},
        {"../elsewhere/token.pin", fallback, "was refused: it lies outside the letterhead folders", ""},
        {Dir("elsewhere") + "token.pin", fallback, "was refused: it lies outside the letterhead folders", ""},
        {ReplaceText(Dir("elsewhere") + "token.pin", "/", "\\"), fallback, "lies outside", ""},
        {"link.rtf", fallback, "was refused: it lies outside the letterhead folders", ""},
        {"/dev/zero", fallback, "was refused: it lies outside the letterhead folders", ""},
        {"folder.rtf", fallback, "was refused: it is a folder", ""},
        {"pipe.rtf", fallback, "was refused: it is not a regular file", ""},
        {"huge.rtf", fallback, "was refused: it is larger than 16777216 bytes", ""},
        // A device inside a letterhead folder is no template either.
        {"zero", fallback, "was refused: it is not a regular file", "/dev/"},
    };
    for (const auto& c : cases) {
        // An empty folder field means letters/. The last case makes /dev/ the letterhead folder,
        // so "zero" lies inside it but is a device.
        TQVLetterFrm form(c.folder.empty() ? Dir("letters") : c.folder, Dir("prog"), {Dir("res")});
        form.LoadLetterhead(c.name);
        EXPECT_EQ(form.LoadedFile(), c.expected) << c.name;
        EXPECT_FALSE(Contains(form.Editor().VisibleText(), secret)) << c.name;
        if (c.note.empty()) {
            EXPECT_TRUE(form.Notes().empty()) << c.name << ": " << form.Notes().front();
        } else {
            ASSERT_EQ(form.Notes().size(), 1u) << c.name;
            EXPECT_TRUE(Contains(form.Notes()[0], c.note)) << c.name << ": " << form.Notes()[0];
            // Every refusal note ends with the same sentence, saying the default is used instead.
            EXPECT_TRUE(EndsWith(form.Notes()[0], "; the default letterhead is used instead.")) << form.Notes()[0];
        }
    }
}

// A letterhead folder that does not exist is no error: the empty name still reaches the resource
// folder's default.
TEST_F(LetterFormTest, InstalledFallbackWhenTheProgramFolderHasNone) {
    Letterhead(Dir("res") + "defaultlh.rtf");
    TQVLetterFrm form = Form("no-such-folder");
    form.LoadLetterhead("");
    EXPECT_EQ(form.LoadedFile(), Dir("res") + "defaultlh.rtf");
    // A default of the program folder that is no regular file is passed over, and said so.
    fs::create_directories(Dir("prog") + "defaultlh.rtf");
    TQVLetterFrm again = Form();
    again.LoadLetterhead("");
    EXPECT_EQ(again.LoadedFile(), Dir("res") + "defaultlh.rtf");
    ASSERT_EQ(again.Notes().size(), 1u);
    EXPECT_TRUE(Contains(again.Notes()[0], "could not be read: it is a folder")) << again.Notes()[0];
}

// SetUp leaves the program and resource folders empty, so no default exists and loading throws. An
// empty name adds no note; any other name adds one first.
TEST_F(LetterFormTest, WithoutAnyDefaultLetterheadLoadingThrows) {
    for (const std::string name : {"", "missing.rtf", "/etc/hostname"}) {
        TQVLetterFrm form = Form();
        EXPECT_THROW(form.LoadLetterhead(name), std::runtime_error) << name;
        EXPECT_EQ(form.Notes().size(), name.empty() ? 0u : 1u) << name;
    }
}

// Matching ignores case and steps over RTF control words inside a placeholder, such as \b and \b0.
// Angle brackets in a value are dropped, so "<0412> 345" shows as "0412 345".
TEST_F(LetterFormTest, ReplaceFieldIgnoresCaseAndAngleBrackets) {
    Write(Dir("letters") + "a.rtf",
          "{\\rtf1 <<Patient Demographics:phone>>, <<\\b PATIENT DEMOGRAPHICS:PHONE\\b0 >>, <<Doctor:Fax>>}");
    TQVLetterFrm form = Form();
    form.LoadLetterhead("a.rtf");
    form.ReplaceField("<<Patient Demographics:Phone>>", "<0412> 345");
    EXPECT_EQ(form.Editor().VisibleText(), "0412 345, 0412 345, <<Doctor:Fax>>");
    // A value that names a placeholder does not bring it back.
    form.ReplaceField("<Doctor:Fax>", "<<Doctor:Fax>>");
    EXPECT_EQ(form.Editor().VisibleText(), "0412 345, 0412 345, Doctor:Fax");
    // Replacements that join into a new placeholder are filled as well, and end.
    Write(Dir("letters") + "b.rtf", "{\\rtf1 <<<<X>>X>>!}");
    TQVLetterFrm nested = Form();
    nested.LoadLetterhead("b.rtf");
    nested.ReplaceField("<<X>>", "");
    EXPECT_EQ(nested.Editor().VisibleText(), "!");
}

// Uses the real installed default, so each of its placeholders has to be filled.
TEST_F(LetterFormTest, DefaultLetterheadIsFilledCompletely) {
    TQVLetterFrm form(Dir("letters"), Dir("prog"), {kResources});
    form.LoadLetterhead("");
    ASSERT_EQ(form.LoadedFile(), kResources + "defaultlh.rtf");
    TPitFile r = Referral();
    // Braces and a backslash are RTF syntax and must appear as literal text, together with a byte
    // above 0x7F. The angle brackets are dropped, as in ReplaceField.
    r.PatientSurname = "O'Brien {M\xfcller} \\ <x>";
    form.FillPlaceholders(r);
    std::string rtf;
    form.SaveLetterToStream(rtf);
    const std::string text = RtfDocument(rtf).VisibleText();
    // FindVisible returns nullopt for every placeholder, so none is left in the saved letter.
    for (const std::string& p : kPlaceholders) EXPECT_EQ(RtfDocument(rtf).FindVisible(p), std::nullopt) << p;
    // The tabs and line breaks come from the default letterhead's layout. "Dear Dr Smith," is
    // built from the title and the surname.
    for (const char* v :
         {"Mary Jones\tmary.jones@hillside.example.org", "Dr John Smith\n", "\n1 Main St  Suite 2\n",
          "\nHeart Centre\n", "\nSpringfield VIC 3000\n", "Dear Dr Smith,",
          "\t\tO'Brien {M\xfcller} \\ x, Jane Anne \n", "5 Low Road", "\t\t0412 345 678\n", "\t\t12/03/1950  F\n",
          "Referral to cardiologist", "Dear John,\n\nThank you for seeing Jane.\n",
          "Quorvel has prepared an electronic version", "06/12/2008 14:15"})
        EXPECT_TRUE(Contains(text, v)) << v;
}

// Records each print call and answers with `answer`. The failure test shows that an answer
// starting with "ERROR: " is logged without that prefix.
class FakePrinters : public PrintSystem {
   public:
    std::vector<std::string> InstalledPrinters() override { return {"Office Laser", "Quorvel"}; }
    std::string CurrentPrinter() override { return current; }
    void SetCurrentPrinter(const std::string& name) override { current = name; }
    std::vector<std::string> PrintersForPort(int) override { return {}; }
    std::string PrintDocument(const std::string& printer, const std::string& title, const std::string& pdf) override {
        jobs.push_back({printer, title, pdf});
        return answer;
    }
    struct Job {
        std::string printer, title, pdf;
    };
    std::vector<Job> jobs;
    // This is the printer expected whenever the setting matches no installed printer.
    std::string current = "System Default";
    std::string answer;
};

// Points the letterhead folder at letters/ and names an installed printer, so the default case
// finds both.
class FillLetterTest : public LetterFormTest {
   protected:
    void SetUp() override {
        LetterFormTest::SetUp();
        settings_.Update([this](Settings& s) {
            s.LetterheadPath = Dir("letters");
            s.ReportPrinter = "Office Laser";
        });
    }
    LetterheadFiller Filler() {
        // The resources are kResources, so the installed default is found while the program folder
        // stays empty.
        return LetterheadFiller(settings_, log_, prompts_, printers_, Dir("prog"), {kResources});
    }
    bool LogHas(const std::string& text) {
        for (const auto& l : log_.Lines())
            if (Contains(l, text)) return true;
        return false;
    }
    SettingsModel settings_;
    ActivityLog log_;
    ScriptedPrompts prompts_;
    FakePrinters printers_;
};

// When nothing is wanted, even a bad path is never looked at. The stream, the log, the printer and
// the record's address are all left unchanged.
TEST_F(FillLetterTest, NothingWantedDoesNothing) {
    TPitFile r = Referral();
    std::string stream = "untouched";
    EXPECT_TRUE(Filler().FillLetter(r, false, &stream, "missing/path.rtf"));
    EXPECT_EQ(stream, "untouched");
    EXPECT_TRUE(log_.Lines().empty());
    EXPECT_TRUE(printers_.jobs.empty());
    EXPECT_EQ(r.Recipient.Address, Referral().Recipient.Address);
}

// An empty name takes the default letterhead silently, with nothing logged.
TEST_F(FillLetterTest, RtfLetterIntoTheStream) {
    TPitFile r = Referral();
    std::string stream;
    ASSERT_TRUE(Filler().FillLetter(r, true, &stream, ""));
    EXPECT_TRUE(StartsWith(stream, "{\\rtf1"));
    EXPECT_TRUE(Contains(RtfDocument(stream).VisibleText(), "Dear Dr Smith,"));
    EXPECT_TRUE(log_.Lines().empty());
    EXPECT_TRUE(printers_.jobs.empty());
}

// A missing letterhead folder is logged, and the letter is still filled from a fallback.
TEST_F(FillLetterTest, MissingLetterheadFolderIsLoggedAndTheFallbackUsed) {
    const std::string folder = Dir("gone");
    settings_.Update([&](Settings& s) { s.LetterheadPath = folder; });
    TPitFile r = Referral();
    std::string stream;
    ASSERT_TRUE(Filler().FillLetter(r, true, &stream, "clinic.rtf"));
    EXPECT_TRUE(LogHas("Letterhead path \"" + folder +
                       "\" specified does not exist. Using fail over methods to assign letterheads."));
    EXPECT_TRUE(Contains(RtfDocument(stream).VisibleText(), "Dear Dr Smith,"));
}

// A non-RTF file is used as plain text. Its braces stay visible, and its CRLF becomes one line
// break.
TEST_F(FillLetterTest, PlainTextLetterheadIsUsedAndSaidSo) {
    Write(Dir("letters") + "note.rtf", "Patient: <<Patient Demographics:Surname>> {draft}\r\n");
    TPitFile r = Referral();
    std::string stream;
    ASSERT_TRUE(Filler().FillLetter(r, true, &stream, "note.rtf"));
    EXPECT_TRUE(LogHas("is not RTF; its text is used as plain text."));
    EXPECT_EQ(RtfDocument(stream).VisibleText(), "Patient: Citizen {draft}\n");
}

// The refusal goes to the log with the full note, and the refused file's text never reaches the
// stream.
TEST_F(FillLetterTest, RefusedLetterheadIsLoggedAndTheDefaultFilled) {
    Write(Dir("elsewhere") + "private.txt", "Private notes on another patient");
    TPitFile r = Referral();
    std::string stream;
    ASSERT_TRUE(Filler().FillLetter(r, true, &stream, Dir("elsewhere") + "private.txt"));
    EXPECT_TRUE(LogHas("The letterhead \"" + Dir("elsewhere") +
                       "private.txt\" was refused: it lies outside the letterhead folders; the default letterhead is "
                       "used instead."));
    EXPECT_FALSE(Contains(stream, "Private notes"));
    EXPECT_TRUE(Contains(RtfDocument(stream).VisibleText(), "Dear Dr Smith,"));
}

// Without the trailing slash the setting still names the folder, and nothing is logged.
TEST_F(FillLetterTest, LetterheadPathWithoutTrailingSlashIsTheFolder) {
    Write(Dir("letters") + "clinic.rtf", "{\\rtf1 Clinic letterhead for <<Patient Demographics:Surname>>}");
    settings_.Update([&](Settings& s) { s.LetterheadPath = root_ + "/letters"; });
    TPitFile r = Referral();
    std::string stream;
    ASSERT_TRUE(Filler().FillLetter(r, true, &stream, "clinic.rtf"));
    EXPECT_EQ(RtfDocument(stream).VisibleText(), "Clinic letterhead for Citizen");
    EXPECT_TRUE(log_.Lines().empty()) << log_.Lines().front();
}

// No default exists anywhere here, so the note is logged before FillLetter throws. PrintPaperCopy
// throws too, before any job reaches the printer.
TEST_F(FillLetterTest, NoDefaultLetterheadIsPassedOnWithTheReason) {
    TPitFile r = Referral();
    std::string stream;
    // The installed default is not among the folders here.
    LetterheadFiller filler(settings_, log_, prompts_, printers_, Dir("prog"), {Dir("res")});
    EXPECT_THROW(filler.FillLetter(r, true, &stream, "gone.rtf"), std::runtime_error);
    EXPECT_TRUE(LogHas("The letterhead \"gone.rtf\" was not found in the letterhead folders"));
    EXPECT_THROW(filler.PrintPaperCopy(r, true, "gone.rtf"), std::runtime_error);
    EXPECT_TRUE(printers_.jobs.empty());
}

// The setting is matched without regard to case, and a trailing " on SERVER1" is ignored. An empty
// or unmatched setting shows an OkCancel "Print" prompt and keeps the current printer.
TEST_F(FillLetterTest, PrinterChoiceForThePaperCopy) {
    const struct {
        const char* setting;
        bool dialog;
        const char* printer;
    } cases[] = {
        {"office laser", false, "Office Laser"},
        {"Office Laser on SERVER1", false, "Office Laser"},
        {"QUORVEL", false, "Quorvel"},
        {"Nowhere", true, "System Default"},
        {"", true, "System Default"},
    };
    for (const auto& c : cases) {
        settings_.Update([&](Settings& s) { s.ReportPrinter = c.setting; });
        // Reset between cases, so each checks only its own job and prompt.
        printers_.current = "System Default";
        printers_.jobs.clear();
        prompts_.Clear();
        TPitFile r = Referral();
        EXPECT_TRUE(Filler().PrintPaperCopy(r, true, ""));
        ASSERT_EQ(printers_.jobs.size(), 1u) << c.setting;
        EXPECT_EQ(printers_.jobs[0].printer, c.printer) << c.setting;
        // The job title is the patient's surname, "for", then the recipient's surname.
        EXPECT_EQ(printers_.jobs[0].title, "Citizen for Smith");
        EXPECT_TRUE(StartsWith(printers_.jobs[0].pdf, "%PDF-1.4")) << c.setting;
        bool asked = false;
        for (const auto& s : prompts_.Seen())
            if (s.title == "Print" && s.buttons == MsgButtons::OkCancel) asked = true;
        EXPECT_EQ(asked, c.dialog) << c.setting;
    }
    EXPECT_TRUE(LogHas("Printed Citizen for Smith"));
}

// A cancelled dialog still returns true and logs "Printed", but sends no job and logs no failure.
TEST_F(FillLetterTest, CancelledPrintDialogPrintsNothingButIsLogged) {
    settings_.Update([](Settings& s) { s.ReportPrinter = "Nowhere"; });
    prompts_.QueueAnswer(MsgAnswer::Cancel);
    TPitFile r = Referral();
    EXPECT_TRUE(Filler().PrintPaperCopy(r, true, ""));
    EXPECT_TRUE(printers_.jobs.empty());
    EXPECT_TRUE(LogHas("Printed Citizen for Smith"));
    EXPECT_FALSE(LogHas("could not be printed"));
}

// A failed print still returns true; the failure and the "Printed" line are both logged.
TEST_F(FillLetterTest, PrintFailureIsLogged) {
    printers_.answer = "ERROR: the queue is stopped";
    TPitFile r = Referral();
    EXPECT_TRUE(Filler().PrintPaperCopy(r, true, ""));
    EXPECT_TRUE(LogHas("The paper copy could not be printed: the queue is stopped"));
    EXPECT_TRUE(LogHas("Printed Citizen for Smith"));
}

}  // namespace
}  // namespace qv
