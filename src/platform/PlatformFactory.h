#pragma once
// This system's implementation of each platform interface, so that the
// program's wiring reads the same on Linux and on Windows.
#include <memory>
#include <set>
#include <string>

namespace qv {

class Autostart;
class PrintSystem;
class QueueAdmin;
class SettingsStore;

// The user's settings: the INI file on Linux, the current user's registry key
// on Windows. numberNames are the values kept as numbers there (32-bit
// registry integers); the others are texts.
std::unique_ptr<SettingsStore> MakeSettingsStore(const std::set<std::string>& numberNames);
// Starting with the session: the XDG autostart entry, or the Run value.
std::unique_ptr<Autostart> MakeAutostart();
// The installed printers and paper copies.
std::unique_ptr<PrintSystem> MakePrintSystem();
// Printer administration; tempFolder is where generated scripts and their
// reports go where the system needs them.
std::unique_ptr<QueueAdmin> MakeQueueAdmin(const std::string& tempFolder);
// True when printers can be created here.
bool PrinterCreationAvailable();

}  // namespace qv
