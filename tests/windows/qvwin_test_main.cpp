// The test program doubles as the child the tests start: with one of the
// options below it does that one thing and ends instead of running tests.
//   --echo-args ARG...   writes each argument as its UTF-8 length, ':', the bytes
//   --exit N             ends with status N
//   --sleep MS           waits, then ends with status 0
//   --try-lock NAME      0 when the instance lock NAME could be taken, else 1
//   --say-both           writes one line to stdout and one to stderr
#include <gtest/gtest.h>

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/InstanceLock.h"
#include "platform/windows/WinText.h"

namespace {

int ChildMain(int argc, wchar_t** argv) {
    const std::string option = qv::win32::Narrow(argv[1]);
    if (option == "--echo-args") {
        std::string out;
        for (int i = 2; i < argc; ++i) {
            const std::string a = qv::win32::Narrow(argv[i]);
            out += std::to_string(a.size()) + ":" + a;
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
    }
    if (option == "--exit" && argc > 2) return std::atoi(qv::win32::Narrow(argv[2]).c_str());
    if (option == "--sleep" && argc > 2) {
        Sleep(static_cast<DWORD>(std::atoi(qv::win32::Narrow(argv[2]).c_str())));
        return 0;
    }
    if (option == "--try-lock" && argc > 2) {
        qv::InstanceLock lock;
        return lock.Acquire(qv::win32::Narrow(argv[2])) ? 0 : 1;
    }
    if (option == "--say-both") {
        std::fputs("to stdout\n", stdout);
        std::fflush(stdout);
        std::fputs("to stderr\n", stderr);
        return 0;
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    int wargc = 0;
    wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
    if (wargv && wargc > 1 && std::wstring(wargv[1]).rfind(L"--", 0) == 0 &&
        std::wstring(wargv[1]).rfind(L"--gtest", 0) != 0) {
        const int status = ChildMain(wargc, wargv);
        if (status != -1) return status;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
