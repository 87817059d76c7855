/*
 * Tests that RunKeyAutostart stores, replaces and removes the "QVPtr" value of the Run key in both
 * the machine and the user hive, checking each step by reading the registry raw with the
 * WinTestSupport helpers. Each test disables at its end so no value is left behind.
 */
#include <gtest/gtest.h>

#include "WinTestSupport.h"
#include "platform/Autostart.h"
#include "platform/PlatformFactory.h"

namespace {

using qv::RunKeyAutostart;
using namespace qvtest;

// Relative to whichever root a case names, so the same path serves both hives.
constexpr const char* kRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Pairs the hive the class is given with the root the raw reads check.
struct HiveCase {
    RunKeyAutostart::Hive hive;
    HKEY root;
};

class RunKeyTest : public testing::TestWithParam<HiveCase> {};

TEST_P(RunKeyTest, EnableWritesTheQVPtrValueAndDisableRemovesIt) {
    RunKeyAutostart autostart(GetParam().hive);
    // Clears any value left by an earlier failed run before IsEnabled is trusted.
    ASSERT_EQ(autostart.Disable(), "");
    EXPECT_FALSE(autostart.IsEnabled());

    struct Case {
        std::string path;
        std::wstring stored;
    };
    // A path without spaces is stored as it is; one with a space is wrapped in double quotes. The
    // second Enable overwrites the first value.
    const Case cases[] = {
        {"C:\\Quorvel\\qvptr.exe", L"C:\\Quorvel\\qvptr.exe"},
        {"C:\\Program Files\\Quorvel\\qvptr.exe", L"\"C:\\Program Files\\Quorvel\\qvptr.exe\""},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(autostart.Enable(c.path)) << c.path;
        EXPECT_TRUE(autostart.IsEnabled());
        const auto raw = ReadRaw(GetParam().root, kRun, "QVPtr");
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(raw->text, c.stored);
    }
    EXPECT_EQ(autostart.Disable(), "");
    EXPECT_FALSE(autostart.IsEnabled());
    EXPECT_FALSE(ReadRaw(GetParam().root, kRun, "QVPtr"));
    // Nothing to delete is no error.
    EXPECT_EQ(autostart.Disable(), "");
}

INSTANTIATE_TEST_SUITE_P(Hives, RunKeyTest,
                         testing::Values(HiveCase{RunKeyAutostart::Hive::LocalMachine, HKEY_LOCAL_MACHINE},
                                         HiveCase{RunKeyAutostart::Hive::CurrentUser, HKEY_CURRENT_USER}));

TEST(RunKey, OtherValuesOfTheKeyAreLeftAlone) {
    const std::wstring other = L"C:\\Other\\tool.exe";
    // The size counts the ending null: 17 characters become 18 wide characters, or 36 bytes.
    WriteRaw(HKEY_CURRENT_USER, kRun, "OtherTool", REG_SZ, other.c_str(), (other.size() + 1) * sizeof(wchar_t));
    RunKeyAutostart autostart(RunKeyAutostart::Hive::CurrentUser);
    ASSERT_TRUE(autostart.Enable("C:\\Quorvel\\qvptr.exe"));
    ASSERT_EQ(autostart.Disable(), "");
    EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kRun, "OtherTool")->text, other);
}

// The factory's object must write the machine hive, not the user one.
TEST(AutostartFactory, UsesTheMachineWideRunKey) {
    auto autostart = qv::MakeAutostart();
    ASSERT_TRUE(autostart->Enable("C:\\Quorvel\\qvptr.exe"));
    EXPECT_EQ(ReadRaw(HKEY_LOCAL_MACHINE, kRun, "QVPtr")->text, L"C:\\Quorvel\\qvptr.exe");
    EXPECT_EQ(autostart->Disable(), "");
}

}  // namespace
