// RunProgram, FindProgram and the instance lock, with this test program as
// the child (see qvwin_test_main.cpp).
#include <gtest/gtest.h>

#include <memory>

#include "WinTestSupport.h"
#include "platform/InstanceLock.h"
#include "platform/RunProgram.h"
#include "support/TextHelpers.h"

namespace {

using namespace qvtest;

// The arguments a --echo-args child got, from its length-prefixed output.
std::vector<std::string> Echoed(const std::string& output) {
    // Reads repeated "length:bytes" records, where the length counts bytes, so a colon or blank
    // inside an argument cannot split it. For example, "3:a:b0:" gives {"a:b", ""}. Parsing stops
    // once no further colon is found.
    std::vector<std::string> args;
    size_t at = 0;
    while (at < output.size()) {
        const size_t colon = output.find(':', at);
        if (colon == std::string::npos) break;
        const size_t n = std::stoul(output.substr(at, colon - at));
        args.push_back(output.substr(colon + 1, n));
        at = colon + 1 + n;
    }
    return args;
}

TEST(RunProgram, ArgumentsArriveAsTheyWereGiven) {
    // The rows cover command-line quoting: embedded quotes, backslashes before a closing quote, an
    // empty argument, a tab, UTF-8 text and percent and pipe signs. Each must reach the child byte
    // for byte.
    const std::vector<std::string> cases = {
        "plain",
        "two words",
        "",
        "say \"hi\"",
        "\"",
        "C:\\dir with blank\\",
        "C:\\no blank\\\\",
        "trailing\\",
        "back\\\\slashes\\\\\\\"quoted",
        "tab\there",
        "a\"b c\\\\",
        "M\xc3\xa9" "decin Zo\xc3\xab",
        "%PATH% & | < > ^",
    };
    // The program path is passed both as RunProgram's first argument and as argv[0], since the
    // list is handed over whole.
    std::vector<std::string> argv = {SelfPath(), "--echo-args"};
    argv.insert(argv.end(), cases.begin(), cases.end());
    // The last argument is the time limit; 60000 gives the child ample time, while the sleep test
    // below uses 300.
    const qv::ProgramRun run = qv::RunProgram(SelfPath(), argv, 60000);
    ASSERT_TRUE(run.started) << run.error;
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(Echoed(run.output), cases) << run.output;
}

TEST(RunProgram, ExitStatusAndBothOutputs) {
    const qv::ProgramRun exit7 = qv::RunProgram(SelfPath(), {SelfPath(), "--exit", "7"}, 60000);
    ASSERT_TRUE(exit7.started) << exit7.error;
    EXPECT_EQ(exit7.exitStatus, 7);

    const qv::ProgramRun both = qv::RunProgram(SelfPath(), {SelfPath(), "--say-both"}, 60000);
    ASSERT_TRUE(both.started) << both.error;
    EXPECT_EQ(both.exitStatus, 0);
    // Output from stdout and stderr both end up in the single output string.
    EXPECT_TRUE(qv::Contains(both.output, "to stdout")) << both.output;
    EXPECT_TRUE(qv::Contains(both.output, "to stderr")) << both.output;
}

TEST(RunProgram, AProgramPastItsTimeIsEnded) {
    // The child would wait 600000 but the limit is 300, so it is ended. exitStatus -1 and the
    // error text mark the run as cut short.
    const qv::ProgramRun run = qv::RunProgram(SelfPath(), {SelfPath(), "--sleep", "600000"}, 300);
    EXPECT_TRUE(run.started);
    EXPECT_TRUE(run.timedOut);
    EXPECT_EQ(run.exitStatus, -1);
    EXPECT_TRUE(qv::Contains(run.error, "did not finish")) << run.error;
}

TEST(RunProgram, AMissingProgramIsNotStarted) {
    ScratchFolder folder("qvwin-missing");
    const std::string path = folder.Path() + "no-such-program.exe";
    const qv::ProgramRun run = qv::RunProgram(path, {path}, 5000);
    EXPECT_FALSE(run.started);
    EXPECT_TRUE(qv::Contains(run.error, path)) << run.error;
    // An empty argument list is refused, and nothing is started.
    EXPECT_FALSE(qv::RunProgram(SelfPath(), {}, 5000).started);
}

TEST(FindProgram, LooksOnPathOnly) {
    const std::string cmd = qv::LowerCase(qv::FindProgram("cmd"));
    EXPECT_TRUE(qv::EndsWith(cmd, "\\cmd.exe")) << cmd;
    EXPECT_TRUE(FileExists(cmd));
    EXPECT_EQ(qv::LowerCase(qv::FindProgram("cmd.exe")), cmd);
    // Only bare names are looked up: an empty name, an unknown name, a relative path with a folder
    // and an absolute path all give "".
    for (const char* name : {"", "no-such-program-of-quorvel", "..\\cmd", "C:\\windows\\system32\\cmd.exe"})
        EXPECT_EQ(qv::FindProgram(name), "") << name;
}

TEST(InstanceLock, OneHolderPerName) {
    // Adding the process id keeps the lock names of concurrent test runs apart.
    const std::string name = "QVPrinterHandlerFormTest" + std::to_string(GetCurrentProcessId());
    auto first = std::make_unique<qv::InstanceLock>();
    // Acquire on a name this same object already holds returns true again.
    ASSERT_TRUE(first->Acquire(name));
    EXPECT_TRUE(first->Acquire(name)) << "the holder asking again keeps it";

    qv::InstanceLock second;
    EXPECT_FALSE(second.Acquire(name)) << "a second holder in the same process";
    const qv::ProgramRun held = qv::RunProgram(SelfPath(), {SelfPath(), "--try-lock", name}, 60000);
    ASSERT_TRUE(held.started) << held.error;
    // The --try-lock child exits 1 when the name is taken and 0 when it could take it.
    EXPECT_EQ(held.exitStatus, 1) << "another process while the lock is held";

    // Destroying the holder releases the name, after which both a new process and the waiting
    // object in this process can take it.
    first.reset();
    const qv::ProgramRun freed = qv::RunProgram(SelfPath(), {SelfPath(), "--try-lock", name}, 60000);
    ASSERT_TRUE(freed.started) << freed.error;
    EXPECT_EQ(freed.exitStatus, 0) << "another process once the holder has gone";
    EXPECT_TRUE(second.Acquire(name));
}

// LockPath returns the given name unchanged.
TEST(InstanceLock, TheProgramsMutexName) { EXPECT_EQ(qv::InstanceLock::LockPath("QVPrinterHandlerForm"), "QVPrinterHandlerForm"); }

}  // namespace
