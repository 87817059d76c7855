#pragma once
// The spool file of one print job and the ways it is read back.
#include <string>
#include <vector>

namespace qv {

inline constexpr char kSTX = 0x02, kETX = 0x03, kSOH = 0x01;
inline constexpr char kOverprint = static_cast<char>(0xFF);

// The spool file as text of the same length: a bare CR (the driver's
// overprint) becomes 0xFF. Underscores stay: the header's addresses and
// names hold them; the message text's printed underscores become blanks
// where the text is taken from the job. Empty when the file cannot be opened.
std::string ReadSpoolText(const std::string& path);
// The same marking on a job held in memory.
void MarkOverprint(std::string& job);

// Rebuilds lines holding 0xFF so that later characters overwrite earlier
// ones while blanks never erase, and an underscore printed over a character
// is its underline, not a character of its own; every line followed by CR LF.
std::string MergeOverprint(const std::vector<std::string>& lines);

// Copies everything after the first ETX of the spool file into target (which
// is created or replaced) and flushes it to disk. Empty on success, otherwise
// "ERROR:" and the reason.
std::string CopyBinaryBody(const std::string& spoolPath, const std::string& targetPath);

// The bytes after the first ETX of the spool file, exactly as received.
bool ReadFrameBody(const std::string& spoolPath, std::string& body);

}  // namespace qv
