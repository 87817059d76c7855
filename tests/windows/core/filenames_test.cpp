// File names and paths as the Windows program makes them: a recipient's
// address or a peer's file name never becomes a device or a name Windows
// refuses, and an output folder deeper than MAX_PATH still takes messages.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "base/ActivityLog.h"
#include "delivery/Delivery.h"
#include "delivery/Outbox.h"
#include "platform/FileSystem.h"
#include "platform/Files.h"
#include "platform/Paths.h"
#include "support/FileHelpers.h"

namespace {

TEST(WindowsFileNames, ReservedAndForbiddenNamesAreMadeSafe) {
    struct Case {
        const char* given;
        const char* safe;
    };
    const Case cases[] = {
        {"CON", "_CON"},
        {"con", "_con"},
        {"aux.pit", "_aux.pit"},
        {"Lpt1.hl7", "_Lpt1.hl7"},
        {"nul.pit.sign.eml", "_nul.pit.sign.eml"},
        {"PRN .txt", "_PRN .txt"},
        {"com9", "_com9"},
        {"CONIN$", "_CONIN$"},
        {"conout$.rtf", "_conout$.rtf"},
        {"COM\xC2\xB9.pit", "_COM\xC2\xB9.pit"},
        {"name.", "name-"},
        {"name ", "name-"},
        {"name. .", "name---"},
        {"a:b", "a-b"},
        {"x<y>z", "x-y-z"},
        {"what?*.pit", "what--.pit"},
        {"a|b\"c", "a-b-c"},
        {"tab\there", "tab-here"},
        {"..\\..\\evil.pit", ".--.--evil.pit"},
        // Names that only look like devices are left as they are.
        {"COM10.pit", "COM10.pit"},
        {"CONSOLE.txt", "CONSOLE.txt"},
        {"aux_5E1020.pit", "aux_5E1020.pit"},
        {"john.smith@harbourside.example.org_5E1020.pit.sign.eml",
         "john.smith@harbourside.example.org_5E1020.pit.sign.eml"},
    };
    for (const Case& c : cases) EXPECT_EQ(qv::FileNameSafe(c.given), c.safe) << c.given;
}

TEST(WindowsFileNames, AMessageNameNeverHoldsAForbiddenCharacter) {
    EXPECT_EQ(qv::MessageDelivery::MessageName("dr<who>@clinic|x.org.", "5E1020"), "dr-who-@clinic-x.org-_5E1020");
    // The address part is made safe on its own, so a device name there is marked too.
    EXPECT_EQ(qv::MessageDelivery::MessageName("PRN", "5E1020"), "_PRN_5E1020");
}

// Each safe name can really be created, written and read back on its own.
TEST(WindowsFileNames, SafeNamesAreFilesOfTheirOwn) {
    const std::string folder = qv::IncludeTrailingSlash(qv::ResolveTempFolder(qv::ExecutableFolder())) + "qvwin-names-" +
                               std::to_string(GetCurrentProcessId()) + "\\";
    qv::RemoveFolderAndFiles(folder);  // left by an earlier run that failed
    ASSERT_TRUE(qv::ForceDirectories(folder));
    const std::vector<std::string> given = {"CON", "aux.pit", "Lpt1.hl7", "name.", "other ", "a:b", "x<y>z"};
    for (const std::string& g : given) {
        const std::string path = folder + qv::FileNameSafe(g);
        const qv::FileResult written = qv::WriteNewFileSynced(path, "for " + g, 0600);
        ASSERT_TRUE(written.Ok()) << g << ": " << written.error;
    }
    EXPECT_EQ(qv::FolderEntries(folder).size(), given.size()) << "each name is a file of its own";
    for (const std::string& g : given) {
        std::string back;
        EXPECT_TRUE(qv::ReadWholeFile(folder + qv::FileNameSafe(g), back)) << g;
        EXPECT_EQ(back, "for " + g);
    }
    qv::RemoveFolderAndFiles(folder);
    EXPECT_FALSE(qv::DirectoryExists(folder));
}

TEST(WindowsLongPaths, AnOutputFolderOfThreeHundredCharactersTakesMessages) {
    const std::string base = qv::IncludeTrailingSlash(qv::ResolveTempFolder(qv::ExecutableFolder())) + "qvwin-long-" +
                             std::to_string(GetCurrentProcessId()) + "\\";
    std::string folder = base;
    std::vector<std::string> levels;
    while (folder.size() < 300) {
        folder += std::string(40, 'd') + std::to_string(levels.size()) + "\\";
        levels.push_back(folder);
    }
    ASSERT_GT(folder.size(), 300u);

    for (auto level = levels.rbegin(); level != levels.rend(); ++level) qv::RemoveFolderAndFiles(*level);
    qv::ActivityLog log;
    qv::Outbox outbox(log, base);
    const std::string name = qv::FileNameSafe("aux.pit");
    const qv::Placement placed = outbox.Place(folder, {{name, "001 Hillside Clinic\r\n", false}}, qv::IfPresent::KeepBoth);
    ASSERT_TRUE(placed.ok) << placed.error;
    ASSERT_EQ(placed.paths.size(), 1u);
    EXPECT_EQ(placed.paths[0], folder + "_aux.pit");
    std::string back;
    EXPECT_TRUE(qv::ReadWholeFile(folder + "_aux.pit", back));
    EXPECT_EQ(back, "001 Hillside Clinic\r\n");
    EXPECT_EQ(qv::FolderEntries(folder), std::vector<std::string>{"_aux.pit"}) << "no temporary file is left";

    // A second file goes beside it under a name of its own, never over it.
    const qv::Placement again = outbox.Place(folder, {{name, "second\r\n", false}}, qv::IfPresent::KeepBoth);
    ASSERT_TRUE(again.ok) << again.error;
    EXPECT_EQ(qv::FolderEntries(folder).size(), 2u);

    for (auto level = levels.rbegin(); level != levels.rend(); ++level) qv::RemoveFolderAndFiles(*level);
    qv::RemoveFolderAndFiles(base);
    EXPECT_FALSE(qv::DirectoryExists(base));
}

}  // namespace
