#pragma once
// Runs the program with its desktop window. Includes no Qt header, so that
// the program's entry point stays free of Qt.
namespace qv {

// True when a desktop session can be reached (X11 or Wayland).
bool DisplayAvailable();
int RunGui(int argc, char** argv);

}  // namespace qv
