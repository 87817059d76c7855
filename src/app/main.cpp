#include <cstdio>
#include <cstring>

#include "app/HeadlessRunner.h"
#ifdef QVPTR_HAVE_GUI
#include "gui/GuiRunner.h"
#endif

int main(int argc, char** argv) {
    [[maybe_unused]] bool headless = false;  // only a build with the window has a choice to make
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("qvptr " QVPTR_VERSION);
            return 0;
        }
        if (std::strcmp(argv[i], "--headless") == 0) headless = true;
    }
#ifdef QVPTR_HAVE_GUI
    // The window when a desktop can be reached; headless otherwise or when asked.
    if (!headless && qv::DisplayAvailable()) return qv::RunGui(argc, argv);
#endif
    return qv::RunHeadless();
}
