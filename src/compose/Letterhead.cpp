/*
 * Fills a letterhead template with one message record and turns the result into either an RTF
 * stream or a printed PDF. LetterheadFiller::FillLetter makes a new TQVLetterFrm for each letter,
 * using the Letterhead Path setting. The form first loads a letterhead: the named one, or else a
 * fallback from the program or resource folders. It then replaces the placeholders from
 * PlaceholderValues and finally serializes or prints the letter. LoadLetterhead must run before
 * filling, saving or printing, because editor_ holds the only copy of the loaded document, and
 * each load replaces the form's notes.
 */
#include "compose/Letterhead.h"

#include <stdexcept>

#include "base/ActivityLog.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "base/Settings.h"
#include "compose/LetterPdf.h"
#include "platform/PrintSystem.h"
#include "platform/UserPrompts.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// The letterhead used when the header names none.
const std::string kDefaultLetterheadName;

// With no given names the surname stands alone, with no leading blank; "Ann" and "Lee" give "Ann
// Lee".
std::string FullName(const TDoctorRecord& d) {
    return d.GivenNames.empty() ? d.Surname : d.GivenNames + " " + d.Surname;
}

// An address line: trimmed, commas as blanks, trimmed again.
std::string AddressLine(const std::string& line) { return Trim(ReplaceText(Trim(line), ",", " ")); }

}  // namespace

std::vector<std::pair<std::string, std::string>> PlaceholderValues(TPitFile& record) {
    TDoctorRecord& to = record.Recipient;
    to.Address = ReplaceText(to.Address, "\r, ", "\r");
    const std::string line3 = Trim(PieceOf(to.Address, '\r', 3));
    // The city/postcode piece is split at its last comma: "Springfield, 4000" gives city
    // "Springfield" and postcode " 4000"; a piece without a comma gives an empty city and the
    // whole piece as postcode.
    const size_t lastComma = line3.rfind(',');
    const std::string city =
        lastComma == std::string::npos ? std::string() : Trim(ReplaceText(line3.substr(0, lastComma), ",", " "));
    // The postcode keeps the blank after the comma: "<<Addressee:City>><<Addressee:Postcode>>" stand side by side.
    const std::string postcode = lastComma == std::string::npos ? line3 : line3.substr(lastComma + 1);
    const TDoctorRecord& from = record.Sender();
    return {
        {"<<Doctor:Name>>", FullName(from)},
        {"<<Doctor:Provider Number>>", from.ProviderNumber},
        {"<<Doctor:E-mail>>", from.Email},
        {"<<Doctor:Phone>>", from.Phone},
        {"<<Doctor:Full Address>>", from.Address},
        {"<<Miscellaneous:Date>>", record.MessageDateText},
        {"<<Addressee:Name>>", FullName(to)},
        {"<<Addressee:Address 1>>", AddressLine(PieceOf(to.Address, '\r', 1))},
        {"<<Addressee:Address 2>>", AddressLine(PieceOf(to.Address, '\r', 2))},
        {"<<Addressee:City>>", city},
        {"<<Addressee:Postcode>>", postcode},
        {"<<Addressee:E-mail>>", to.Email},
        {"<<Addressee:Title>>", to.Title},
        {"<<Addressee:Phone>>", to.Phone},
        {"<<Addressee:Surname>>", to.Surname},
        {"<<Patient Demographics:Surname>>", record.PatientSurname},
        {"<<Patient Demographics:First Name>>", record.PatientGivenNames},
        {"<<Patient Demographics:Full Address>>", record.PatientAddress},
        {"<<Patient Demographics:DOB>>", record.PatientDobText},
        {"<<Patient Demographics:Sex>>", record.PatientSex},
        {"<<Patient Demographics:Phone>>", record.PatientPhone},
        {"<<Message:Title>>", record.MessageTitle},
        {"<<Message:Text>>", record.MessageText.JoinedCrLf()},
        {"<<Message:Signing>>", record.SignedText},
    };
}

// Trailing slashes are added here so that later code can join a folder and a file name by plain
// concatenation.
TQVLetterFrm::TQVLetterFrm(std::string letterheadFolder, std::string programFolder,
                           std::vector<std::string> resourceFolders)
    : letterheadFolder_(IncludeTrailingSlash(letterheadFolder)),
      programFolder_(IncludeTrailingSlash(programFolder)),
      resourceFolders_(std::move(resourceFolders)) {
    for (std::string& folder : resourceFolders_) folder = IncludeTrailingSlash(folder);
}

// The header names a template, never any file: the name (and every link on
// its way) must stay inside the letterhead folder, the program folder or the
// installed resources, and only a regular file of sensible size is read, so
// that a job can neither put a private file into a letter sent away nor
// block on a FIFO or a device.
bool TQVLetterFrm::InsideLetterheadFolders(const std::string& realPath) const {
    std::vector<std::string> folders{letterheadFolder_, programFolder_};
    folders.insert(folders.end(), resourceFolders_.begin(), resourceFolders_.end());
    for (const std::string& folder : folders) {
        // Each folder is resolved as well, so a folder reached through a link is compared by its
        // real location.
        const std::string real = IncludeTrailingSlash(RealPath(folder));
        // Appending "/" lets a file match its own folder's prefix while keeping "/srv/lh2/a.rtf/"
        // from matching the folder "/srv/lh/".
        if (!real.empty() && StartsWith(realPath + "/", real)) return true;
    }
    return false;
}

// An absolute name is taken as it is; any other is the first file found of:
// letterhead folder + name, letterhead folder + the name's file part,
// program folder + name. A name may hold subfolders; backslashes, as Windows
// users write paths, count as slashes.
std::string TQVLetterFrm::LoadNamed(const std::string& name) {
    // Candidates are tried in the order they are pushed, and the first one that exists ends the
    // search.
    const std::string path = ReplaceText(name, "\\", "/");
    std::vector<std::string> candidates;
    if (StartsWith(path, "/")) {
        candidates.push_back(path);
    } else {
        // An empty Letterhead Path would join names to the working folder.
        if (!letterheadFolder_.empty()) {
            candidates.push_back(letterheadFolder_ + path);
            candidates.push_back(letterheadFolder_ + ExtractFileName(path));
        }
        candidates.push_back(programFolder_ + path);
    }
    const std::string quoted = "The letterhead \"" + name + "\"";
    for (const std::string& candidate : candidates) {
        const std::string real = RealPath(candidate);
        // An empty real path means the candidate does not resolve, so the next candidate is tried.
        if (real.empty()) continue;
        // A candidate that exists but resolves outside the allowed folders refuses the whole name;
        // no later candidate is tried.
        if (!InsideLetterheadFolders(real)) return quoted + " was refused: it lies outside the letterhead folders";
        std::string bytes;
        const std::string why = ReadRegularFile(real, kMaxLetterheadBytes, bytes);
        if (!why.empty()) return quoted + " was refused: " + why;
        editor_ = RtfDocument(bytes);
        // The candidate path as built is recorded here, not its resolved real path, so log lines
        // show the name that was searched.
        loadedFile_ = candidate;
        return {};
    }
    return quoted + " was not found in the letterhead folders";
}

// The named letterhead, else "defaultlh.rtf" in the program folder, then in
// the installed resources.
void TQVLetterFrm::LoadLetterhead(const std::string& name) {
    // Clearing the notes keeps Notes() limited to this load.
    notes_.clear();
    const std::string working = name.empty() ? kDefaultLetterheadName : name;
    // With an empty name the named search is skipped and no note is written, so the fallbacks are
    // used silently.
    if (!working.empty()) {
        const std::string why = LoadNamed(working);
        if (why.empty()) return;
        notes_.push_back(why + "; the default letterhead is used instead.");
    }
    std::vector<std::string> fallbacks{programFolder_ + kFallbackLetterhead};
    for (const std::string& folder : resourceFolders_) fallbacks.push_back(folder + kFallbackLetterhead);
    // This text is what the exception reports when no fallback exists at all; an unreadable
    // fallback replaces it with its own reason.
    std::string failure = "\"" + fallbacks.front() + "\" could not be read: it does not exist";
    for (const std::string& candidate : fallbacks) {
        const std::string real = RealPath(candidate);
        if (real.empty()) continue;
        std::string bytes;
        const std::string why = ReadRegularFile(real, kMaxLetterheadBytes, bytes);
        // An unreadable fallback adds a note and the search goes on, so a later resource folder
        // can still supply the letterhead.
        if (!why.empty()) {
            failure = "\"" + candidate + "\" could not be read: " + why;
            notes_.push_back("The default letterhead " + failure + ".");
            continue;
        }
        editor_ = RtfDocument(bytes);
        loadedFile_ = candidate;
        return;
    }
    // By this point the notes already explain every fallback that failed; FillLetter logs them
    // before it rethrows.
    throw std::runtime_error("The letterhead file " + failure);
}

void TQVLetterFrm::ReplaceField(const std::string& placeholder, const std::string& value) {
    // The placeholder is normalised to lower case inside fresh brackets: "<<Doctor:Name>>" becomes
    // "<<doctor:name>>".
    const std::string name = LowerCase(StripChars(placeholder, "<>"));
    const std::string text = StripChars(value, "<>");
    const std::string wanted = "<<" + name + ">>";
    // Each replacement uses up two "<" and two ">" of the letter and the
    // value brings none, so this ends even when a replacement joins the
    // text around it into a new placeholder.
    while (auto at = editor_.FindVisible(wanted)) editor_.ReplaceVisible(*at, wanted.size(), text);
}

void TQVLetterFrm::FillPlaceholders(TPitFile& record) {
    // Fields are replaced in table order, and each replacement is made in the editor before the
    // next field is searched for.
    for (const auto& [placeholder, value] : PlaceholderValues(record)) ReplaceField(placeholder, value);
}

void TQVLetterFrm::SaveLetterToStream(std::string& stream) const { stream = editor_.Serialize(); }

std::string TQVLetterFrm::PrintLetter(PrintSystem& printers, UserPrompts& prompts, const std::string& title,
                                      bool askForPrinter) {
    // The printer is read before the question so that the prompt can name it.
    std::string printer = printers.CurrentPrinter();
    if (askForPrinter) {
        const MsgAnswer a = prompts.MessageBox("Print", "Print \"" + title + "\" on the printer \"" + printer + "\"?",
                                               MsgIcon::Question, MsgButtons::OkCancel);
        // A cancel is returned before the empty-printer check, so the user is asked even when
        // there is no current printer.
        if (a != MsgAnswer::Ok) return kPrintCancelled;
    }
    if (printer.empty()) return "ERROR: there is no printer to print on";
    // The PDF is rendered only after every check has passed, from the editor's layout as it stands
    // after filling.
    return printers.PrintDocument(printer, title, RenderLetterPdf(editor_.Layout(), title));
}

LetterheadFiller::LetterheadFiller(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts,
                                   PrintSystem& printers, std::string programFolder,
                                   std::vector<std::string> resourceFolders)
    : settings_(settings),
      log_(log),
      prompts_(prompts),
      printers_(printers),
      programFolder_(std::move(programFolder)),
      resourceFolders_(std::move(resourceFolders)) {}

std::vector<std::string> LetterheadFiller::DefaultResourceFolders() {
    // The path is relative to the executable, so it suits an installed tree of the form bin/ and
    // share/qvptr/.
    std::vector<std::string> folders{ExecutableFolder() + "../share/qvptr/"};
#ifdef QVPTR_RESOURCE_DIR
    // A resource folder fixed at build time is searched after the one beside the executable.
    folders.push_back(QVPTR_RESOURCE_DIR);
#endif
    return folders;
}

bool LetterheadFiller::ChoosePrinter() {
    const std::string setting = settings_.Snapshot().ReportPrinter;
    const std::vector<std::string> installed = printers_.InstalledPrinters();
    // The full setting is tried first, then the text before " on ": "Laser on server1" tries
    // "Laser on server1" and then "Laser".
    for (const std::string& wanted : {setting, TextBefore(setting, " on ")}) {
        for (const std::string& p : installed) {
            // Names are compared without regard to letter case, and the first installed printer
            // that matches becomes current.
            if (LowerCase(p) == LowerCase(wanted)) {
                printers_.SetCurrentPrinter(p);
                return true;
            }
        }
    }
    return false;
}

bool LetterheadFiller::FillLetter(TPitFile& record, bool wanted, std::string* stream,
                                  const std::string& letterheadName) {
    // An unwanted letter touches neither the record nor the log.
    if (!wanted) return true;
    const std::string folder = settings_.Snapshot().LetterheadPath;
    TQVLetterFrm form(folder, programFolder_, resourceFolders_);
    // A missing letterhead folder is only logged, because the form can still fall back to the
    // program and resource folders.
    if (!DirectoryExists(folder))
        log_.AddLogLine("Letterhead path \"" + folder +
                        "\" specified does not exist. Using fail over methods to assign letterheads.");
    try {
        form.LoadLetterhead(letterheadName);
    } catch (const std::exception&) {
        // The notes are logged before the exception is rethrown, so the log shows why every
        // fallback failed.
        for (const std::string& note : form.Notes()) log_.AddLogLine(note);
        throw;
    }
    for (const std::string& note : form.Notes()) log_.AddLogLine(note);
    // The load has already succeeded here, so a template that is not RTF is logged and then filled
    // as plain text.
    if (!form.Editor().WasRtf())
        log_.AddLogLine("The letterhead \"" + form.LoadedFile() + "\" is not RTF; its text is used as plain text.");
    form.FillPlaceholders(record);

    const std::string title = record.PatientSurname + " for " + record.Recipient.Surname;
    if (stream) {
        // Only a failure to serialize gives false; loading errors propagate as exceptions instead.
        try {
            form.SaveLetterToStream(*stream);
        } catch (const std::exception& e) {
            log_.AddLogLine(std::string("The letter could not be written: ") + e.what());
            return false;
        }
        return true;
    }
    const bool found = ChoosePrinter();
    // The print question is asked only when the configured printer could not be found.
    const std::string printed = form.PrintLetter(printers_, prompts_, title, !found);
    // Print errors go to the log without the "ERROR: " prefix; a cancel is not logged as a
    // failure.
    if (!printed.empty() && printed != kPrintCancelled)
        log_.AddLogLine("The paper copy could not be printed: " + TextAfter(printed, "ERROR: "));
    log_.AddLogLine("Printed " + title);
    return true;
}

}  // namespace qv
