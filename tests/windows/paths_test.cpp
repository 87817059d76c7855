// Program and temporary folders, and loading libraries at run time.
#include <gtest/gtest.h>

#include "WinTestSupport.h"
#include "platform/DynamicLibrary.h"
#include "platform/Paths.h"
#include "support/TextHelpers.h"

namespace {

using namespace qvtest;

// Passes only if the running binary is qvwin_test.exe, in any letter case, and ExecutableFolder is
// that path's prefix ending in a backslash.
TEST(Paths, ExecutableAndItsFolder) {
    const std::string exe = qv::ExecutablePath();
    EXPECT_TRUE(qv::EndsWith(qv::LowerCase(exe), "qvwin_test.exe")) << exe;
    EXPECT_TRUE(FileExists(exe));
    const std::string folder = qv::ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '\\');
    EXPECT_TRUE(qv::StartsWith(exe, folder));
    // With no backslash after the folder prefix, the folder must be the executable's immediate
    // parent and not some ancestor of it.
    EXPECT_EQ(exe.find('\\', folder.size()), std::string::npos);
}

TEST(Paths, ProgramFolderIsTheExecutablesUnlessQvptrHomeSaysOtherwise) {
    {
        // Passing std::nullopt unsets QVPTR_HOME for this inner scope only, so the variable is
        // restored before the second part sets it.
        ScopedEnv home("QVPTR_HOME", std::nullopt);
        EXPECT_EQ(qv::ResolveProgramFolder(), qv::ExecutableFolder());
    }
    ScratchFolder scratch("qvwin-home");
    const std::string wanted = scratch.Path() + "Quorvel Home";
    ScopedEnv home("QVPTR_HOME", wanted);
    // The configured folder comes back with a backslash appended, and the blank in its name is
    // kept as it is.
    EXPECT_EQ(qv::ResolveProgramFolder(), wanted + "\\");
    EXPECT_TRUE(FileExists(wanted)) << "a missing program folder is made";
}

TEST(Paths, TemporaryFolderFromTmpThenTempThenTheProgramFolder) {
    struct Case {
        std::optional<std::string> tmp, temp;
        std::string expected;
    };
    const std::string program = "C:\\Quorvel\\";
    // Each row is TMP, TEMP, expected. An empty variable counts as unset, so row four falls
    // through to TEMP. A value already ending in a backslash gets no second one, as row two shows.
    const Case cases[] = {
        {"C:\\T1", "C:\\T2", "C:\\T1\\"},
        {"C:\\T1\\", std::nullopt, "C:\\T1\\"},
        {std::nullopt, "D:\\Temp Files", "D:\\Temp Files\\"},
        {"", "C:\\T2\\", "C:\\T2\\"},
        {std::nullopt, std::nullopt, program},
        {"", "", program},
    };
    // Both ScopedEnv objects restore their variable at the end of each pass, so one row's settings
    // never reach the next.
    for (const Case& c : cases) {
        ScopedEnv tmp("TMP", c.tmp);
        ScopedEnv temp("TEMP", c.temp);
        EXPECT_EQ(qv::ResolveTempFolder(program), c.expected) << c.tmp.value_or("(unset)") << " / "
                                                              << c.temp.value_or("(unset)");
    }
}

TEST(DynamicLibrary, LoadsResolvesAndReleases) {
    std::string why;
    void* kernel = qv::OpenLibrary("kernel32.dll", why);
    ASSERT_NE(kernel, nullptr) << why;
    EXPECT_NE(qv::LibrarySymbol(kernel, "GetTickCount"), nullptr);
    EXPECT_EQ(qv::LibrarySymbol(kernel, "NoSuchEntryPoint"), nullptr);
    // A null handle gives null rather than a lookup.
    EXPECT_EQ(qv::LibrarySymbol(nullptr, "GetTickCount"), nullptr);
    EXPECT_TRUE(qv::CloseLibrary(kernel, why)) << why;
}

TEST(DynamicLibrary, AMissingLibraryGivesTheSystemErrorCode) {
    ScratchFolder folder("qvwin-dll");
    std::string why;
    EXPECT_EQ(qv::OpenLibrary(folder.Path() + "qvpPKI.dll", why), nullptr);
    // why holds only the decimal system error code, here the text of ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(why, std::to_string(ERROR_MOD_NOT_FOUND));
    // A file that is no library at all.
    WriteFile(folder.Path() + "qvpPKI.dll", "not a library");
    why.clear();
    EXPECT_EQ(qv::OpenLibrary(folder.Path() + "qvpPKI.dll", why), nullptr);
    EXPECT_FALSE(why.empty());
    // A file that is not a library fails with some other code; only its all-digits form is
    // checked, not its value.
    EXPECT_EQ(why.find_first_not_of("0123456789"), std::string::npos) << why;
}

}  // namespace
