#pragma once
// Letters filled from letterhead templates: a letterhead is an RTF file with
// placeholders such as "<<Doctor:Name>>"; they are replaced by the values of
// the message record, and the letter becomes the electronic RTF message or a
// paper copy.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "compose/LetterService.h"
#include "compose/PitFile.h"
#include "compose/Rtf.h"

namespace qv {

class ActivityLog;
class PrintSystem;
class SettingsModel;
class UserPrompts;

// Installed beside the program; used when no letterhead of the given name is found.
inline constexpr const char* kFallbackLetterhead = "defaultlh.rtf";
// A letterhead larger than this is refused: real ones, logo pictures and all,
// stay well below 1 MiB, and the whole file is held in memory while the
// letter is made.
inline constexpr size_t kMaxLetterheadBytes = 16u * 1024 * 1024;
// What the print dialog answers with when it was cancelled.
inline constexpr const char* kPrintCancelled = "ERROR: CANCEL";

// The placeholders and their values for a record, in the order they are
// filled. Puts the recipient's address into its CR-separated form first
// (every CR ", " becomes CR); the record keeps that form.
std::vector<std::pair<std::string, std::string>> PlaceholderValues(TPitFile& record);

// One filling of a letterhead: the letter being made. Never shown.
class TQVLetterFrm {
   public:
    // A folder without its trailing '/' is taken as the folder all the same.
    TQVLetterFrm(std::string letterheadFolder, std::string programFolder, std::vector<std::string> resourceFolders);

    // Loads the named letterhead (see the search order in the .cpp). A name
    // that is not found, or that leads outside the letterhead folders or to
    // anything but a regular file, gives the default letterhead and a note.
    // Throws std::runtime_error when not even the default can be read.
    void LoadLetterhead(const std::string& name);
    // Why the last load did not use the letterhead it was asked for: lines for the log.
    const std::vector<std::string>& Notes() const { return notes_; }
    // Every placeholder of the table, in order.
    void FillPlaceholders(TPitFile& record);
    // Replaces every occurrence of the placeholder (any letter case, across
    // formatting codes) with the value; "<" and ">" are removed from both.
    void ReplaceField(const std::string& placeholder, const std::string& value);
    // The letter as RTF.
    void SaveLetterToStream(std::string& stream) const;
    // Prints the letter on the current printer (after the print question
    // when asked). Empty on success, kPrintCancelled, or "ERROR: " and why.
    std::string PrintLetter(PrintSystem& printers, UserPrompts& prompts, const std::string& title, bool askForPrinter);

    const std::string& LoadedFile() const { return loadedFile_; }
    RtfDocument& Editor() { return editor_; }

   private:
    // Loads the named letterhead from the letterhead folders; empty when
    // loaded, otherwise why it was not.
    std::string LoadNamed(const std::string& name);
    bool InsideLetterheadFolders(const std::string& realPath) const;

    std::string letterheadFolder_;
    std::string programFolder_;
    std::vector<std::string> resourceFolders_;
    std::string loadedFile_;
    std::vector<std::string> notes_;
    RtfDocument editor_;
};

class LetterheadFiller : public LetterService {
   public:
    // resourceFolders: where the installed "defaultlh.rtf" may be, after the program folder.
    LetterheadFiller(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts, PrintSystem& printers,
                     std::string programFolder, std::vector<std::string> resourceFolders);

    bool FillLetter(TPitFile& record, bool wanted, std::string* stream, const std::string& letterheadName) override;

    // Makes the Report Printer setting's printer current (by its name, then
    // by the text before " on "). False when neither is installed: the
    // print question must be asked.
    bool ChoosePrinter();

    // The installed resources folder beside the executable, then the source
    // tree's for a program run from its build folder.
    static std::vector<std::string> DefaultResourceFolders();

   private:
    SettingsModel& settings_;
    ActivityLog& log_;
    UserPrompts& prompts_;
    PrintSystem& printers_;
    std::string programFolder_;
    std::vector<std::string> resourceFolders_;
};

}  // namespace qv
