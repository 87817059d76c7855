#include "platform/DynamicLibrary.h"

#include "platform/windows/WinText.h"
#include "support/TextHelpers.h"

namespace qv {

void* OpenLibrary(const std::string& path, std::string& why) {
    // Altered search path: the DLLs the library needs are found beside it.
    // No error box for a missing dependency: the caller reports the failure.
    DWORD oldMode = 0;
    SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode);
    HMODULE library = LoadLibraryExW(win32::Widen(path).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD error = GetLastError();
    SetThreadErrorMode(oldMode, nullptr);
    // The system error code alone, which is what the binding reports after "ERROR: ".
    if (!library) why = std::to_string(error);
    return reinterpret_cast<void*>(library);
}

void* LibrarySymbol(void* library, const char* name) {
    if (!library) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

bool CloseLibrary(void* library, std::string& why) {
    if (!library || FreeLibrary(static_cast<HMODULE>(library))) return true;
    why = std::to_string(GetLastError());
    return false;
}

std::string LibraryFailureText(const std::string& why, const std::string& path) {
    if (why.empty() || why.size() > 10 || why.find_first_not_of("0123456789") != std::string::npos) return why;
    const std::string text = win32::ErrorText(static_cast<DWORD>(std::stoul(why)));
    // ErrorText gives "code: words", or the bare code when the system has no words for it.
    const size_t colon = text.find(": ");
    // Some texts name the file as "%1" ("%1 is not a valid Win32 application").
    return colon == std::string::npos ? why : why + " (" + ReplaceText(text.substr(colon + 2), "%1", path) + ")";
}

}  // namespace qv
