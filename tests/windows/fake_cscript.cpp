// Stands in for cscript.exe when the printer administration scripts run in
// a test: "cscript <folder>\prnport.vbs -l" prints the file
// prnport-l.txt of the folder named by QV_CSCRIPT_ANSWERS, "prncnfg.vbs -g
// -p NAME" prints prncnfg-g-NAME.txt, and so on. A call with no answer file
// prints what cscript prints for a script it cannot find. An answer's exit
// status is 0 unless a file NAME.status beside it holds another. Each call's
// command line is appended to the file named by QV_CSCRIPT_LOG.
#include <windows.h>

#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/windows/WinText.h"
#include "support/TextHelpers.h"

using qv::win32::Narrow;
using qv::win32::Widen;

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 1;
    const std::string log = qv::win32::Environment("QV_CSCRIPT_LOG");
    if (!log.empty()) {
        std::ofstream out(Widen(log).c_str(), std::ios::binary | std::ios::app);
        out << Narrow(GetCommandLineW()) << "\r\n";
    }
    // The answers are written byte for byte, their CR LF line ends included.
    _setmode(_fileno(stdout), _O_BINARY);
    std::fputs("Microsoft (R) Windows Script Host Version 5.812\r\n", stdout);
    std::fputs("Copyright (C) Microsoft Corporation. All rights reserved.\r\n\r\n", stdout);
    if (argc < 3) return 1;
    std::string script = qv::LowerCase(Narrow(argv[1]));
    script = script.substr(script.find_last_of("\\/") + 1);
    std::string answer = qv::TextBefore(script, ".vbs") + "-" + qv::StripChars(Narrow(argv[2]), "-");
    if (answer.rfind("prncnfg-g", 0) == 0 && argc >= 5) answer += "-" + Narrow(argv[4]);
    const std::string answers = qv::win32::Environment("QV_CSCRIPT_ANSWERS") + "\\" + answer;
    std::ifstream in(Widen(answers + ".txt").c_str(), std::ios::binary);
    if (!in) {
        std::printf("Input Error: Can not find script file \"%s\".\r\n", Narrow(argv[1]).c_str());
        return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    std::fwrite(text.str().data(), 1, text.str().size(), stdout);
    int status = 0;
    std::ifstream statusFile(Widen(answers + ".status").c_str());
    if (statusFile) statusFile >> status;
    return status;
}
