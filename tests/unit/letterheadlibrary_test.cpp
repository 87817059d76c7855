/*
 * Tests the letterhead library against a fresh temporary folder for each test. It covers the
 * built-in default template's shape and placeholders, writing that template over an existing
 * default, listing templates by extension, and the recreate command, whose prompts are answered by
 * a scripted double. SetUp makes the folder with mkdtemp and TearDown removes it recursively. Each
 * test therefore starts with an empty folder whose path ends in a slash, and builds file paths by
 * plain concatenation.
 */
#include "admin/LetterheadLibrary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "compose/Rtf.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "platform/Files.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class LetterheadLibraryTest : public ::testing::Test {
   protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qvlibrary.XXXXXX";
        // mkdtemp rewrites the six X characters in place, so the template must be a writable array
        // and not a string literal. The trailing slash lets tests append file names directly.
        dir_ = std::string(mkdtemp(tmpl)) + "/";
    }
    void TearDown() override { fs::remove_all(dir_); }
    // The result of ReadWholeFile is ignored, so a missing file reads back as an empty string and
    // simply fails to match the template.
    std::string Read(const std::string& path) {
        std::string s;
        ReadWholeFile(path, s);
        return s;
    }
    std::string dir_;
    ScriptedPrompts prompts_;
};

TEST_F(LetterheadLibraryTest, DefaultTemplateIsTwentyEightCrLfLines) {
    const std::string text = DefaultLetterheadText();
    EXPECT_EQ(kDefaultLetterheadLines.size(), 28u);
    // Counting CR LF and bare LF and getting 28 both times shows that every line break is CR LF,
    // with no stray LF.
    EXPECT_EQ(CountOf(text, "\r\n"), 28);
    EXPECT_EQ(CountOf(text, "\n"), 28);
    EXPECT_TRUE(StartsWith(text, "{\\rtf1\\ansi\\ansicpg1252\\deff0"));
    // The last three characters are the closing brace followed by CR LF, so the final line also
    // ends with a break.
    EXPECT_EQ(text.substr(text.size() - 3), "}\r\n");
    // The installed fall-back letterhead is the same template.
    EXPECT_EQ(Read(std::string(QV_TEST_DATA) + "/../../resources/defaultlh.rtf"), text);
}

TEST_F(LetterheadLibraryTest, DefaultTemplateIsWellFormedAndHoldsThePlaceholders) {
    RtfDocument doc(DefaultLetterheadText());
    EXPECT_TRUE(doc.WasRtf());
    // Serializing the parsed document must reproduce the text byte for byte, so parsing neither
    // loses nor rewrites anything in the template.
    EXPECT_EQ(doc.Serialize(), DefaultLetterheadText());
    // Placeholders are matched in the visible text, exactly as written, including the lower-case
    // phone placeholder and the two placeholders that sit side by side.
    for (const char* p : {"<<Doctor:Name>>", "<<Addressee:City>><<Addressee:Postcode>>",
                          "<<Patient Demographics:Surname>>, <<Patient Demographics:First Name>>",
                          "<<patient demographics:phone>>", "<<Message:Signing>>"})
        EXPECT_TRUE(doc.FindVisible(p)) << p;
}

TEST_F(LetterheadLibraryTest, RecreateWritesAndReplaces) {
    std::ofstream(dir_ + "default.rtf") << "old";
    // An empty string means success, and the old contents are replaced rather than appended to.
    EXPECT_EQ(RecreateDefaultLetterhead(dir_), "");
    EXPECT_EQ(Read(dir_ + "default.rtf"), DefaultLetterheadText());
    // A folder that does not exist is not created here; the failure comes back as text beginning
    // with ERROR: followed by a space.
    EXPECT_TRUE(StartsWith(RecreateDefaultLetterhead(dir_ + "missing/"), "ERROR: "));
}

TEST_F(LetterheadLibraryTest, ListingTakesRtfFilesInAnyCase) {
    EXPECT_TRUE(ListLetterheads(dir_).empty());
    // Only names ending in .rtf, in any letter case, count; the .txt file and the .rtf.bak file
    // are left out.
    for (const char* f : {"a.rtf", "B.RTF", "notes.txt", "c.rtf.bak"}) std::ofstream(dir_ + f) << "x";
    std::vector<std::string> names = ListLetterheads(dir_);
    // The names are sorted before comparing because listing order is not checked; upper-case B
    // sorts before a in byte order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"B.RTF", "a.rtf"}));
    // A missing folder gives an empty list, not an error.
    EXPECT_TRUE(ListLetterheads(dir_ + "missing/").empty());
}

TEST_F(LetterheadLibraryTest, DefaultExistsInAnyLetterCase) {
    EXPECT_FALSE(DefaultLetterheadExists(dir_));
    std::ofstream(dir_ + "Default.RTF") << "x";
    EXPECT_TRUE(DefaultLetterheadExists(dir_));
}

TEST_F(LetterheadLibraryTest, RecreateCommandAnswers) {
    // Each row gives the folder state, the answers queued for the prompts, whether the template
    // ends up written, and the titles of the prompts expected, in order. A Cancel on the
    // create-folder prompt still writes the template, unlike No.
    const struct {
        const char* name;
        bool folderExists;
        bool defaultExists;
        std::vector<MsgAnswer> answers;
        bool written;
        std::vector<std::string> titles;
    } cases[] = {
        {"fresh folder", true, false, {}, true, {}},
        {"overwrite yes", true, true, {MsgAnswer::Yes}, true, {"Recreate Default Letterhead"}},
        {"overwrite no", true, true, {MsgAnswer::No}, false, {"Recreate Default Letterhead"}},
        {"create yes", false, false, {MsgAnswer::Yes}, true, {"Create Default Letterhead Folder"}},
        {"create cancel goes on", false, false, {MsgAnswer::Cancel}, true, {"Create Default Letterhead Folder"}},
        {"create no", false, false, {MsgAnswer::No}, false, {"Create Default Letterhead Folder"}},
    };
    for (const auto& c : cases) {
        // Each case gets its own folder two levels under dir_, so the missing-folder cases need
        // both levels created and no case sees another's files.
        const std::string folder = dir_ + c.name + "/sub/";
        if (c.folderExists) fs::create_directories(folder);
        if (c.defaultExists) std::ofstream(folder + "Default.rtf") << "mine";
        // Clearing between cases stops both queued answers and seen prompts from carrying over
        // into the next case.
        prompts_.Clear();
        for (MsgAnswer a : c.answers) prompts_.QueueAnswer(a);
        EXPECT_EQ(RecreateDefaultCommand(folder, prompts_), c.written) << c.name;
        // The template there, under its own name, is the one replaced.
        const std::string file = folder + (c.defaultExists ? "Default.rtf" : "default.rtf");
        EXPECT_EQ(Read(file) == DefaultLetterheadText(), c.written) << c.name;
        // Exactly one .rtf file shows that an existing Default.rtf is overwritten under its own
        // name and no second default.rtf appears beside it.
        EXPECT_EQ(ListLetterheads(folder).size(), c.written || c.defaultExists ? 1u : 0u) << c.name;
        std::vector<std::string> titles;
        for (const auto& s : prompts_.Seen()) titles.push_back(s.title);
        EXPECT_EQ(titles, c.titles) << c.name;
    }
}

TEST_F(LetterheadLibraryTest, FolderThatCannotBeCreatedIsReported) {
    // A plain file stands where a folder is needed, so creating file/sub/ cannot succeed.
    std::ofstream(dir_ + "file") << "x";
    prompts_.QueueAnswer(MsgAnswer::Yes);
    EXPECT_FALSE(RecreateDefaultCommand(dir_ + "file/sub/", prompts_));
    // The first prompt asks to create the folder and the second reports that this failed.
    ASSERT_EQ(prompts_.Seen().size(), 2u);
    EXPECT_EQ(prompts_.Seen()[1].text, "The folder could not be created.");
}

}  // namespace
}  // namespace qv
