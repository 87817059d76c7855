#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace qv {

void* OpenLibrary(const std::string& path, std::string& why) {
    // Local: the library's OpenSSL and PKCS#11 symbols stay out of the program's way.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* error = dlerror();
        why = error ? error : "the library cannot be loaded";
    }
    return library;
}

void* LibrarySymbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

bool CloseLibrary(void* library, std::string& why) {
    if (!library || dlclose(library) == 0) return true;
    const char* error = dlerror();
    why = error ? error : "the library cannot be released";
    return false;
}

// dlerror's text says it all.
std::string LibraryFailureText(const std::string& why, const std::string&) { return why; }

}  // namespace qv
