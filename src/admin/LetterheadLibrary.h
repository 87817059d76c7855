#pragma once
// The letterhead library: the folder of RTF letterhead templates, and the
// default template the program can write into it. The editor window is a
// thin front end over these.
#include <string>
#include <string_view>
#include <vector>

namespace qv {

class UserPrompts;

// The default template, line by line; each line ends in CR LF when written.
extern const std::vector<std::string_view> kDefaultLetterheadLines;
// The default template as written: every line followed by CR LF.
std::string DefaultLetterheadText();

// Writes the default template as folder + "default.rtf", replacing the
// default template there (in whatever letter case its name has). Empty on
// success, otherwise "ERROR: " and the reason.
std::string RecreateDefaultLetterhead(const std::string& folder);

// True when the folder holds a default template, in any letter case
// ("Default.rtf" and "default.rtf" are the same template to the user).
bool DefaultLetterheadExists(const std::string& folder);

// The "Recreate Default" command on the folder text of the editor: offers
// to create a missing folder, asks before overwriting a default template,
// writes it. True when the template was written.
bool RecreateDefaultCommand(const std::string& folder, UserPrompts& prompts);

// The template file names (no folder) in the folder, in directory order.
// The folder text is used as it is, so it must end in '/'. Extensions are
// matched in any letter case.
std::vector<std::string> ListLetterheads(const std::string& folder);

}  // namespace qv
