#pragma once
// The program folder and the temporary folder, both ending in a separator
// ('/' on Linux, a backslash on Windows).
#include <string>

namespace qv {

// $QVPTR_HOME when set, else $XDG_DATA_HOME/Quorvel (default
// ~/.local/share/Quorvel) on Linux and the executable's folder on Windows;
// created when missing.
std::string ResolveProgramFolder();
// $TMP, else $TEMP, else the program folder.
std::string ResolveTempFolder(const std::string& programFolder);
// The folder of the running executable, ending in a separator.
std::string ExecutableFolder();
std::string ExecutablePath();

}  // namespace qv
