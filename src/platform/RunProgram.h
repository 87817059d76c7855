#pragma once
// Runs a helper program (lpadmin, xdg-open) straight from an argument vector:
// no shell ever sees a name the user typed.
#include <string>
#include <vector>

namespace qv {

struct ProgramRun {
    bool started = false;   // false: the program could not be started (error says why)
    bool timedOut = false;  // it ran past the time allowed and was killed
    int exitStatus = -1;    // its exit status; -1 when it did not exit normally
    std::string output;     // what it wrote to stdout and stderr, at most kMaxProgramOutput bytes
    std::string error;
};

// A helper's report is a few lines; anything past this is dropped.
inline constexpr size_t kMaxProgramOutput = 64 * 1024;

// Runs the program at path with argv (argv[0] included) and waits at most
// timeoutMs for it. Standard input is /dev/null; the signal mask and the
// dispositions the program's own threads use are not passed on.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& argv, int timeoutMs);

// The full path of an executable found on PATH or in the system
// administration folders (/usr/sbin, /sbin); empty when there is none.
std::string FindProgram(const std::string& name);

}  // namespace qv
