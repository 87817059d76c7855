#pragma once
// Loading a library at run time (the signing library), kept to itself so that
// its symbols stay out of the program's way.
#include <string>

namespace qv {

// The library's handle; null with why set when it cannot be loaded.
void* OpenLibrary(const std::string& path, std::string& why);
// An entry point, or null.
void* LibrarySymbol(void* library, const char* name);
// False with why set when it cannot be released.
bool CloseLibrary(void* library, std::string& why);
// A why of the two above as the log gives it: in words where the system has
// words for it (Windows gives a bare error code); path is the library's.
std::string LibraryFailureText(const std::string& why, const std::string& path);

}  // namespace qv
