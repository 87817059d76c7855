#pragma once
// The requests from outside to end the program: SIGINT, SIGTERM and SIGHUP on
// Linux; Ctrl+C, Ctrl+Break, closing the console, logoff and shutdown on
// Windows. The main loop takes them itself and ends as the Exit menu item does.
namespace qv {

// Holds the end requests back from their default handling until the main
// loop asks for them, and keeps a write to a closed connection from ending
// the program. Called first, before any thread starts (on Linux the threads
// started later inherit the blocked signals).
void HoldEndRequests();

// Waits at most timeoutMs for an end request: its signal number (Windows:
// SIGINT for Ctrl+C, SIGBREAK for Ctrl+Break, SIGTERM for the others), or 0
// when none came.
int WaitForEndRequest(int timeoutMs);

}  // namespace qv
