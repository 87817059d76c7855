#pragma once
// Who owns a file and who else may use it, in Windows' terms (owner SID and
// DACL), and a security descriptor for things only this user may use.
// Without the rarely used parts, whose macros (ReplaceText and the like) clash with our names.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace qv::filesecurity {

struct Access {
    bool ownedByUser = false;
    bool privateToUser = false;  // no one but the user (and the system and administrators) is let in
    bool readableByOwner = false;
};
// Of an open handle (opened with READ_CONTROL or a GENERIC_ right); all false when it cannot be read.
Access AccessOf(HANDLE handle);

// Attributes that give only the current user access; free with FreePrivate.
bool MakePrivate(SECURITY_ATTRIBUTES& attributes);
void FreePrivate(SECURITY_ATTRIBUTES& attributes);

// The text Windows gives for an error code, without the trailing line end.
std::string ErrorText(DWORD code);

}  // namespace qv::filesecurity
