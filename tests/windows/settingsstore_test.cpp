/*
 * Tests RegistrySettingsStore against a scratch key under HKEY_CURRENT_USER that is wiped before
 * and after each test. The store is given the names that are numbers: those are written as
 * REG_DWORD from decimal text and read back as decimal text, and all other names as REG_SZ. Load
 * gives nullopt for a missing key, leaves out values of the wrong registry type and reports each
 * one to the problem listener only once. Save writes pairs in order, stops at the first number
 * that does not parse and returns how many it wrote.
 */
#include <gtest/gtest.h>

#include "WinTestSupport.h"
#include "platform/PlatformFactory.h"
#include "platform/RegistrySettingsStore.h"

namespace {

using qv::RegistrySettingsStore;
using namespace qvtest;

// These names are stored as REG_DWORD; every other name is stored as text.
const std::set<std::string> kNumbers = {"Port", "Save Mode", "MsgRecipient", "HeSA Tokens"};

class RegistryStoreTest : public testing::Test {
protected:
    // Deleting the key in SetUp as well clears anything a crashed earlier run left behind.
    void SetUp() override { DeleteKeyTree(HKEY_CURRENT_USER, kKey); }
    void TearDown() override { DeleteKeyTree(HKEY_CURRENT_USER, kKey); }
    static constexpr const char* kKey = "Software\\NDX\\QuorvelTests\\Settings";
};

TEST_F(RegistryStoreTest, MissingKeyCannotBeLoaded) {
    RegistrySettingsStore store(kKey, kNumbers);
    EXPECT_EQ(store.Load(), std::nullopt);
}

TEST_F(RegistryStoreTest, NumbersAreDwordsAndTextsAreStrings) {
    RegistrySettingsStore store(kKey, kNumbers);
    const std::vector<std::pair<std::string, std::string>> values = {
        {"Port", "9105"},          {"PortName", "Quorvel"},     {"Save Mode", "2"},
        {"Save Path", "C:\\Quorvel Out\\"}, {"Entity", ""},       {"MsgRecipient", "1"},
        {"QuorvelServer", "QVP-SERVER:9105"}, {"HeSA Tokens", "0"}, {"Letterhead Path", "C:\\Brief\\Médecin Zoë\\"},
    };
    // Save returns the count written; all nine succeed here.
    ASSERT_EQ(store.Save(values), values.size());

    struct Expect {
        const char* name;
        DWORD type;
        DWORD number;
        const wchar_t* text;
    };
    const Expect expected[] = {
        {"Port", REG_DWORD, 9105, nullptr},          {"PortName", REG_SZ, 0, L"Quorvel"},
        {"Save Mode", REG_DWORD, 2, nullptr},        {"Save Path", REG_SZ, 0, L"C:\\Quorvel Out\\"},
        {"Entity", REG_SZ, 0, L""},                  {"MsgRecipient", REG_DWORD, 1, nullptr},
        {"HeSA Tokens", REG_DWORD, 0, nullptr},      {"Letterhead Path", REG_SZ, 0, L"C:\\Brief\\M\u00e9decin Zo\u00eb\\"},
    };
    for (const Expect& e : expected) {
        const auto raw = ReadRaw(HKEY_CURRENT_USER, kKey, e.name);
        ASSERT_TRUE(raw) << e.name;
        EXPECT_EQ(raw->type, e.type) << e.name;
        if (e.type == REG_DWORD) {
            EXPECT_EQ(raw->number, e.number) << e.name;
        } else {
            EXPECT_EQ(raw->text, e.text) << e.name;
        }
    }

    const auto loaded = store.Load();
    ASSERT_TRUE(loaded);
    // Together with the size check, this shows Load returns each saved name with its exact text
    // and nothing more.
    for (const auto& [name, value] : values) EXPECT_EQ(loaded->at(name), value) << name;
    EXPECT_EQ(loaded->size(), values.size());
}

TEST_F(RegistryStoreTest, SavingKeepsOtherValuesAndOverwritesInPlace) {
    const DWORD ipp = 8631;
    // A value written outside the store must survive the saves below.
    WriteRaw(HKEY_CURRENT_USER, kKey, "IPP Port", REG_DWORD, &ipp, sizeof ipp);
    RegistrySettingsStore store(kKey, kNumbers);
    ASSERT_EQ(store.Save({{"Port", "9105"}}), 1u);
    // The second save replaces the first value rather than adding another.
    ASSERT_EQ(store.Save({{"Port", "9107"}}), 1u);
    const auto loaded = store.Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->at("Port"), "9107");
    // A value the save does not name is left as it was.
    const auto kept = ReadRaw(HKEY_CURRENT_USER, kKey, "IPP Port");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(kept->number, 8631u);
}

TEST_F(RegistryStoreTest, ValuesOfTheWrongTypeAreLeftOutAndReported) {
    const std::wstring portText = L"9105";
    const DWORD five = 5;
    const BYTE binary[] = {1, 2, 3};
    // The size includes the terminating wide null.
    WriteRaw(HKEY_CURRENT_USER, kKey, "Port", REG_SZ, portText.c_str(), (portText.size() + 1) * sizeof(wchar_t));
    WriteRaw(HKEY_CURRENT_USER, kKey, "PortName", REG_DWORD, &five, sizeof five);
    WriteRaw(HKEY_CURRENT_USER, kKey, "Save Path", REG_BINARY, binary, sizeof binary);
    const DWORD mode = 1;
    WriteRaw(HKEY_CURRENT_USER, kKey, "Save Mode", REG_DWORD, &mode, sizeof mode);

    RegistrySettingsStore store(kKey, kNumbers);
    std::vector<std::string> problems;
    store.SetProblemListener([&](const std::string& text) { problems.push_back(text); });
    const auto loaded = store.Load();
    ASSERT_TRUE(loaded);
    // Port is a number name stored as REG_SZ, PortName is a text name stored as REG_DWORD, and
    // Save Path is REG_BINARY, so all three are left out. Save Mode has the right type and is
    // kept.
    EXPECT_EQ(loaded->count("Port"), 0u);
    EXPECT_EQ(loaded->count("PortName"), 0u);
    EXPECT_EQ(loaded->count("Save Path"), 0u);
    EXPECT_EQ(loaded->at("Save Mode"), "1");
    ASSERT_EQ(problems.size(), 3u);
    std::string all;
    for (const auto& p : problems) all += p + "\n";
    EXPECT_NE(all.find("\"Port\" in the registry is REG_SZ, not REG_DWORD"), std::string::npos) << all;
    EXPECT_NE(all.find("\"PortName\" in the registry is REG_DWORD, not REG_SZ"), std::string::npos) << all;
    EXPECT_NE(all.find("\"Save Path\" in the registry is REG_BINARY"), std::string::npos) << all;
    // Settings are read again and again: a problem is told once, not at every reading.
    ASSERT_TRUE(store.Load());
    // The second Load finds the same three faults but adds no new reports.
    EXPECT_EQ(problems.size(), 3u);
}

TEST_F(RegistryStoreTest, SaveStopsAtANumberThatIsNotOne) {
    RegistrySettingsStore store(kKey, kNumbers);
    std::vector<std::string> problems;
    store.SetProblemListener([&](const std::string& text) { problems.push_back(text); });
    // "91o5" holds a letter o, so parsing fails. PortName was already written (count 1), while
    // Port and Entity are never written, and one problem is reported.
    EXPECT_EQ(store.Save({{"PortName", "Quorvel"}, {"Port", "91o5"}, {"Entity", "later"}}), 1u);
    EXPECT_TRUE(ReadRaw(HKEY_CURRENT_USER, kKey, "PortName"));
    EXPECT_FALSE(ReadRaw(HKEY_CURRENT_USER, kKey, "Port"));
    EXPECT_FALSE(ReadRaw(HKEY_CURRENT_USER, kKey, "Entity"));
    EXPECT_EQ(problems.size(), 1u);
}

TEST_F(RegistryStoreTest, NegativeAndLargeNumbersKeepTheirValue) {
    RegistrySettingsStore store(kKey, {"A", "B"});
    // -1 comes back as "-1" and not as 4294967295, so a DWORD is read back as a signed 32-bit
    // value; 2147483647 is the largest that fits.
    ASSERT_EQ(store.Save({{"A", "-1"}, {"B", "2147483647"}}), 2u);
    const auto loaded = store.Load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->at("A"), "-1");
    EXPECT_EQ(loaded->at("B"), "2147483647");
}

TEST_F(RegistryStoreTest, KeyNamedFromTheRootWithABackslash) {
    // A leading backslash is dropped, and KeyPath returns the key without it.
    RegistrySettingsStore store(std::string("\\") + kKey, kNumbers);
    EXPECT_EQ(store.KeyPath(), kKey);
    ASSERT_EQ(store.Save({{"Port", "9105"}}), 1u);
    EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, kKey, "Port")->number, 9105u);
}

TEST(SettingsStoreFactory, UsesTheProgramsRegistryKey) {
    const std::string key = "Software\\NDX\\Quorvel\\Quorvel Virtual Printer";
    DeleteKeyTree(HKEY_CURRENT_USER, key);
    // MakeSettingsStore writes to this fixed key, which is why the test deletes it before and
    // after use.
    auto store = qv::MakeSettingsStore({"Port"});
    ASSERT_EQ(store->Save({{"Port", "9105"}, {"PortName", "Quorvel"}}), 2u);
    const auto port = ReadRaw(HKEY_CURRENT_USER, key, "Port");
    ASSERT_TRUE(port);
    EXPECT_EQ(port->type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(ReadRaw(HKEY_CURRENT_USER, key, "PortName")->text, L"Quorvel");
    DeleteKeyTree(HKEY_CURRENT_USER, key);
}

}  // namespace
