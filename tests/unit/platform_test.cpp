/*
 * Exercises the platform layer against a fresh temporary folder per test: the INI settings store,
 * headless prompts answered from settings, the single-instance lock and the XDG autostart entry.
 * Every object is built over paths inside that folder, so the tests leave no files behind once
 * TearDown removes it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Autostart.h"
#include "platform/HeadlessPrompts.h"
#include "platform/IniSettingsStore.h"
#include "platform/InstanceLock.h"
#include "platform/Files.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvplat.XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so the template must be a writable array rather
        // than a string literal.
        root_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(root_); }
    std::string root_;
};

// Save rewrites only the named keys of its own section. The other section, the untouched key and
// the comment all survive, Save reports the 3 keys written, a value holding a newline reads back
// intact, and the file ends up unreadable to others.
TEST_F(PlatformTest, IniStoreRoundTripKeepsOtherKeysAndSections) {
    const std::string path = root_ + "/NDX/Quorvel.ini";
    fs::create_directories(root_ + "/NDX");
    ASSERT_TRUE(WriteFileAtomic(path, "[Other]\nPort=1\n\n[Quorvel Virtual Printer]\nPort=9105\nHeadless Answer X=No\n; note\n"));
    IniSettingsStore store(path, IniSettingsStore::kSection);
    auto v = store.Load();
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["Port"], "9105");
    EXPECT_EQ((*v)["Headless Answer X"], "No");
    EXPECT_EQ(store.Save({{"Port", "9200"}, {"Save Path", "/out/"}, {"Served Addresses", "a@x.org\nb@y.org"}}), 3u);
    v = store.Load();
    EXPECT_EQ((*v)["Port"], "9200");
    EXPECT_EQ((*v)["Save Path"], "/out/");
    EXPECT_EQ((*v)["Served Addresses"], "a@x.org\nb@y.org");
    EXPECT_EQ((*v)["Headless Answer X"], "No");
    std::string text;
    ReadWholeFile(path, text);
    EXPECT_TRUE(StartsWith(text, "[Other]\nPort=1\n")) << text;
    EXPECT_TRUE(Contains(text, "; note"));
    EXPECT_EQ((fs::status(path).permissions() & fs::perms::others_read), fs::perms::none);
}

// A missing file and a file without the section both load as empty; Save then adds the section and
// reports one key written.
TEST_F(PlatformTest, IniStoreMissingFileOrSection) {
    IniSettingsStore missing(root_ + "/none.ini", IniSettingsStore::kSection);
    EXPECT_FALSE(missing.Load());
    ASSERT_TRUE(WriteFileAtomic(root_ + "/other.ini", "[Else]\nA=1\n"));
    IniSettingsStore other(root_ + "/other.ini", IniSettingsStore::kSection);
    EXPECT_FALSE(other.Load());
    EXPECT_EQ(other.Save({{"Port", "1"}}), 1u);
    EXPECT_EQ((*other.Load())["Port"], "1");
    IniSettingsStore unwritable(root_ + "/no/such/dir/\x01/x.ini", IniSettingsStore::kSection);
    // A read-only root blocks creating the ro folder, so Save reports 0. The check is skipped when
    // running as root, which ignores file modes, and the mode is restored so TearDown can delete
    // the folder.
    chmod(root_.c_str(), 0500);
    if (geteuid() != 0) {
        EXPECT_EQ(IniSettingsStore(root_ + "/ro/x.ini", "S").Save({{"a", "1"}}), 0u);
    }
    chmod(root_.c_str(), 0700);
}

// Message boxes look up Headless Answer plus the title, and input boxes look up Headless Input
// plus the title; each answer is logged with the place it came from.
TEST_F(PlatformTest, HeadlessAnswersComeFromSettingsAndAreLogged) {
    std::vector<std::string> log;
    std::map<std::string, std::string> ini = {{"Headless Answer Digital Signing", "Ignore"},
                                              {"Headless Answer Wrong", "Yes"},
                                              {"Headless Input Quorvel VP Server computer", "srv:9105"}};
    HeadlessPrompts p([&](const std::string& l) { log.push_back(l); },
                      [&](const std::string& k) -> std::optional<std::string> {
                          auto it = ini.find(k);
                          if (it == ini.end()) return std::nullopt;
                          return it->second;
                      });
    EXPECT_EQ(p.MessageBox("Digital Signing", "text", MsgIcon::Question, MsgButtons::AbortRetryIgnore), MsgAnswer::Ignore);
    EXPECT_EQ(log.back(), "Box \"Digital Signing\": text -> Ignore (setting)");
    // An answer the box does not offer falls back to the default, and says so.
    EXPECT_EQ(p.MessageBox("Wrong", "t", MsgIcon::None, MsgButtons::RetryCancel), MsgAnswer::Cancel);
    // The fallback note is logged just before the answer line.
    EXPECT_TRUE(Contains(log[log.size() - 2], "does not fit"));
    struct C {
        MsgButtons b;
        MsgAnswer a;
    } defaults[] = {{MsgButtons::Ok, MsgAnswer::Ok},          {MsgButtons::OkCancel, MsgAnswer::Ok},
                    {MsgButtons::YesNo, MsgAnswer::Yes},      {MsgButtons::YesNoCancel, MsgAnswer::Yes},
                    {MsgButtons::RetryCancel, MsgAnswer::Cancel}, {MsgButtons::AbortRetryIgnore, MsgAnswer::Ignore}};
    // Defaults when no setting applies: Ok for Ok and OkCancel, Yes for YesNo and YesNoCancel,
    // Cancel for RetryCancel, and Ignore for AbortRetryIgnore.
    for (const auto& c : defaults) EXPECT_EQ(p.MessageBox("Other", "t", MsgIcon::None, c.b), c.a);
    EXPECT_EQ(p.InputBox("Quorvel VP Server computer", "prompt", "init", false), std::optional<std::string>("srv:9105"));
    EXPECT_EQ(p.InputBox("Unknown", "prompt", "init", false), std::nullopt);
    // Folder browsing has no setting behind it and returns an empty path.
    EXPECT_EQ(p.BrowseForFolder("Pick", 65), "");
    // A masked box never reads or writes its answer.
    ini["Headless Input PIN"] = "1234";
    EXPECT_EQ(p.InputBox("PIN", "Enter PIN", "", true), std::nullopt);
    for (const auto& l : log) EXPECT_FALSE(Contains(l, "1234")) << l;
}

TEST_F(PlatformTest, SecondInstanceLockFails) {
    // The lock file goes under XDG_RUNTIME_DIR, which is pointed at the test folder here and unset
    // afterwards.
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    InstanceLock first;
    EXPECT_TRUE(first.Acquire("QVTestLock"));
    // flock locks belong to the open file description, so a second open in
    // this process is refused just like another process would be.
    InstanceLock second;
    EXPECT_FALSE(second.Acquire("QVTestLock"));
    unsetenv("XDG_RUNTIME_DIR");
}

// Enable quotes the executable path because it contains a space. Disable returns an empty message
// both when it removes the entry and when there is no entry to remove.
TEST_F(PlatformTest, XdgAutostartEntry) {
    XdgAutostart a(root_ + "/autostart/QVPtr.desktop");
    EXPECT_FALSE(a.IsEnabled());
    EXPECT_TRUE(a.Enable("/opt/my apps/qvptr"));
    EXPECT_TRUE(a.IsEnabled());
    std::string entry;
    ReadWholeFile(a.Path(), entry);
    EXPECT_TRUE(Contains(entry, "Exec=\"/opt/my apps/qvptr\"\n"));
    EXPECT_TRUE(Contains(entry, "[Desktop Entry]\n"));
    EXPECT_EQ(a.Disable(), "");
    EXPECT_FALSE(a.IsEnabled());
    EXPECT_EQ(a.Disable(), "");
}

}  // namespace
}  // namespace qv
