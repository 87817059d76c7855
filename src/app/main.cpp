#include <cstdio>
#include <cstring>

#include "app/HeadlessRunner.h"

int main(int argc, char** argv) {
    // The desktop window is not part of this build yet: every start runs headless.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("qvptr " QVPTR_VERSION);
            return 0;
        }
    }
    return qv::RunHeadless();
}
