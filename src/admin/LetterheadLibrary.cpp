/*
 * Builds, finds and rewrites the default RTF letterhead template in a letterhead folder. The
 * template text is a fixed table of RTF lines joined with CRLF. ListLetterheads finds .rtf files
 * whatever their letter case, ExistingDefault picks out the one named default.rtf in any case, and
 * RecreateDefaultLetterhead writes the text over it atomically. RecreateDefaultCommand is the
 * interactive path: it offers to create a missing folder, asks before overwriting an existing
 * default, and shows any write error. Folder strings are joined directly to file names, so they
 * must end in a path separator.
 */
#include "admin/LetterheadLibrary.h"

#include "platform/Files.h"
#include "platform/UserPrompts.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {

// Each entry is one line of RTF. Fields in the <<Group:Field>> form stay as plain text here, and
// the last entry closes the group that the first one opens.
const std::vector<std::string_view> kDefaultLetterheadLines = {
    R"rtf({\rtf1\ansi\ansicpg1252\deff0\deflang1033{\fonttbl{\f0\fswiss\fprq2\fcharset0 Arial;}{\f1\fswiss\fprq2\fcharset0 Verdana;}{\f2\fswiss\fcharset0 Arial;}})rtf",
    R"rtf({\*\generator Msftedit 5.41.15.1507;}\viewkind4\uc1\pard\nowidctlpar\qc\lang3081\f0\fs20\par)rtf",
    R"rtf(\f1\fs24 <<Doctor:Name>>\tab <<Doctor:E-mail>>\par)rtf",
    R"rtf(\fs12 Quorvel V1.5\fs24\par)rtf",
    R"rtf(\pard\nowidctlpar\qr\b\par)rtf",
    R"rtf(\pard\nowidctlpar\li568 <<Miscellaneous:Date>>\par)rtf",
    R"rtf(\pard\nowidctlpar\b0\par)rtf",
    R"rtf(\pard\nowidctlpar\li568\ul\b TO:\b0\par)rtf",
    R"rtf(\ulnone <<Addressee:Title>><<Addressee:Name>>\par)rtf",
    R"rtf(<<Addressee:Address 1>>\par)rtf",
    R"rtf(<<Addressee:Address 2>>\par)rtf",
    R"rtf(<<Addressee:City>><<Addressee:Postcode>>\par)rtf",
    R"rtf(<<Addressee:E-mail>>\par)rtf",
    R"rtf(\par)rtf",
    R"rtf(Dear <<Addressee:Title>><<Addressee:Surname>>,\par)rtf",
    R"rtf(\ul\b\par)rtf",
    R"rtf(RE:\par)rtf",
    R"rtf(\pard\nowidctlpar\ulnone\tab\tab <<\b0 Patient Demographics:Surname\b >>, <<\b0 Patient Demographics:First Name\b >> \par)rtf",
    R"rtf(\tab\tab <<\b0 Patient Demographics:Full Address\b >>\par)rtf",
    R"rtf(\tab\tab <<\b0 Patient Demographics:phone\b >>\par)rtf",
    R"rtf(\tab\tab <<\b0 Patient Demographics:DOB\b >>  <<\b0 Patient Demographics:Sex\b >>\par)rtf",
    R"rtf(\pard\brdrb\brdrs\brdrw10\brsp20 \nowidctlpar\par)rtf",
    R"rtf(\pard\nowidctlpar\li568 <<Message:Title>>\par)rtf",
    R"rtf(\pard\nowidctlpar\b0\par)rtf",
    R"rtf(<<Message:Text>>\b\par)rtf",
    R"rtf(\pard\lang1033\b0\f2\fs20\par)rtf",
    R"rtf(\pard\li568\fs16 <<Message:Signing>>\fs20\par)rtf",
    R"rtf(})rtf",
};

std::string DefaultLetterheadText() {
    std::string text;
    // Every line, the last one included, is followed by CRLF, so the 28 entries give 28 line
    // breaks.
    for (std::string_view line : kDefaultLetterheadLines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

namespace {

// The default template's file in the folder under whatever letter case it
// has; empty when there is none.
std::string ExistingDefault(const std::string& folder) {
    for (const std::string& name : ListLetterheads(folder))
        if (LowerCase(name) == "default.rtf" && FileExists(folder + name)) return name;
    return {};
}

}  // namespace

std::string RecreateDefaultLetterhead(const std::string& folder) {
    // Replaces "Default.rtf" as a case-blind file system would, instead of writing a second template beside it.
    std::string name = ExistingDefault(folder);
    if (name.empty()) name = "default.rtf";
    // Returns an empty string on success and the error text on failure; callers test for
    // emptiness.
    if (!WriteFileAtomic(folder + name, DefaultLetterheadText()))
        return "ERROR: " + folder + name + " could not be written: " + LastErrorText();
    return {};
}

bool DefaultLetterheadExists(const std::string& folder) { return !ExistingDefault(folder).empty(); }

// Returns true only when the template was actually written; a refusal or any failure gives false.
bool RecreateDefaultCommand(const std::string& folder, UserPrompts& prompts) {
    if (!DirectoryExists(folder)) {
        const MsgAnswer a = prompts.MessageBox("Create Default Letterhead Folder",
                                               "The Letterhead Folder you have selected does not exist.\r\n\r\n"
                                               "Do you want to create the folder \r\n\r\n" +
                                                   folder + "?",
                                               MsgIcon::Error, MsgButtons::YesNoCancel);
        if (a == MsgAnswer::No) return false;
        // Cancel goes on like Yes: the user asked for a default template after all.
        if (!ForceDirectories(folder)) {
            prompts.ShowMessage("The folder could not be created.");
            return false;
        }
    }
    // Confirmation is asked only when a default already exists; a new one is written without
    // asking.
    if (DefaultLetterheadExists(folder)) {
        const MsgAnswer a = prompts.MessageBox("Recreate Default Letterhead",
                                               "About to recreate the Default Letter.  This will overwrite theexisting "
                                               "one.\r\n\r\nAre you sure you want to recreate the Default Letterhead?",
                                               MsgIcon::Error, MsgButtons::YesNo);
        if (a == MsgAnswer::No) return false;
    }
    const std::string error = RecreateDefaultLetterhead(folder);
    if (!error.empty()) {
        prompts.ShowMessage(error);
        return false;
    }
    return true;
}

std::vector<std::string> ListLetterheads(const std::string& folder) {
    // Windows matched "*.rtf" without regard to case; so do we.
    const std::string listing = ListFiles(folder + "*.[rR][tT][fF]", 63, 2);
    std::vector<std::string> names;
    // The text before the first carriage return in the listing is dropped and empty lines are
    // skipped, so only the remaining non-empty lines become names.
    for (const std::string& line : SplitLines(TextAfter(listing, "\r")))
        if (!line.empty()) names.push_back(line);
    return names;
}

}  // namespace qv
