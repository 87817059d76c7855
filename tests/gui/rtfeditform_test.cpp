/*
 * Drives the letterhead editor form against a scratch folder tree. Scripted prompts stand in for
 * dialogs, a recording launcher stands in for starting programs, and a recorder keeps the folder
 * handed back on close. Each case points the form at a folder and calls ShowEditor, which lists
 * that folder's RTF files and colours the path edit red when the folder does not exist. Opening,
 * browsing, recreating the default letterhead and closing are then checked through the list, the
 * prompts seen, the files written and the launches recorded.
 */
#include "gui/RTFEditForm.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <filesystem>
#include <fstream>

#include "admin/LetterheadLibrary.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "platform/Files.h"
#include "support/FileHelpers.h"

namespace qv::gui {
namespace {

namespace fs = std::filesystem;

class RTFEditFormTest : public ::testing::Test {
protected:
    // Each case gets its own temp root holding letters/ with two RTF files of different extension
    // case and one text file, which must never be listed.
    void SetUp() override {
        char tmpl[] = "/tmp/qvrtfform.XXXXXX";
        root_ = mkdtemp(tmpl);
        library_ = root_ + "/letters/";
        fs::create_directories(library_);
        for (const char* name : {"clinic.rtf", "Referral.RTF", "notes.txt"}) std::ofstream(library_ + name) << "{\\rtf1}";
        // The second argument is the program folder, which later becomes the working folder for
        // launched editors.
        form_ = std::make_unique<TRTFEditForm>(prompts_, root_ + "/program/");
        // Launches are recorded instead of run, and each one is reported as started.
        form_->SetLauncher([this](const QString& program, const QStringList& args, const QString& folder) {
            launched_.push_back({program, args, folder});
            return true;
        });
        // This records the folder the form hands back when it closes.
        form_->SetCompletion([this](const std::string& folder) { chosen_.push_back(folder); });
    }
    void TearDown() override {
        // The form is destroyed before its folders are removed.
        form_.reset();
        fs::remove_all(root_);
    }
    template <class T>
    T* Child(const char* name) {
        T* w = form_->findChild<T*>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QStringList Listed() {
        QStringList names;
        auto* list = Child<QListWidget>("RTFListBox");
        for (int i = 0; i < list->count(); ++i) names << list->item(i)->text();
        // Sorting makes the listing order irrelevant. Case-sensitive sorting puts "Referral.RTF"
        // before "clinic.rtf", because 'R' sorts before 'c'.
        names.sort();
        return names;
    }
    // A red base colour is how the path edit marks a folder that does not exist.
    bool EditIsRed() { return Child<QLineEdit>("LetterheadPathEdit")->palette().color(QPalette::Base) == QColor(255, 0, 0); }

    struct Launch {
        QString program;
        QStringList args;
        QString folder;
    };
    std::string root_, library_;
    ScriptedPrompts prompts_;
    std::unique_ptr<TRTFEditForm> form_;
    std::vector<Launch> launched_;
    std::vector<std::string> chosen_;
};

TEST_F(RTFEditFormTest, WindowLayout) {
    EXPECT_EQ(form_->windowTitle(), "Edit Letter Heads");
    EXPECT_EQ(form_->font().family(), "Tahoma");
    EXPECT_EQ(form_->font().pointSize(), 8);
    EXPECT_EQ(Child<QLabel>("Label1")->text(), "Store Letterheads in:");
    EXPECT_EQ(Child<QPushButton>("PathBrowseBtn")->text(), "...");
    EXPECT_EQ(Child<QPushButton>("OpenBtn")->text(), "&Open");
    EXPECT_FALSE(Child<QPushButton>("OpenBtn")->isEnabled());
    EXPECT_EQ(Child<QPushButton>("ExitBtn")->text(), "&Exit");
    EXPECT_EQ(Child<QListWidget>("RTFListBox")->selectionMode(), QAbstractItemView::SingleSelection);
    QMenu* file = Child<QMenu>("File1");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->title(), "&File");
    QStringList items;
    for (QAction* a : file->actions()) items << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(items, (QStringList{"&Open", "-", "Recreate &Default", "-", "E&xit"}));
}

TEST_F(RTFEditFormTest, ListsTheTemplatesOfTheFolder) {
    form_->SetFolderPath(library_);
    form_->ShowEditor();
    EXPECT_EQ(Child<QLineEdit>("LetterheadPathEdit")->text().toStdString(), library_);
    // Both .rtf and .RTF files are listed, and notes.txt is not.
    EXPECT_EQ(Listed(), (QStringList{"Referral.RTF", "clinic.rtf"}));
    EXPECT_TRUE(prompts_.Seen().empty());
    EXPECT_FALSE(EditIsRed());
}

TEST_F(RTFEditFormTest, EmptyOrMissingFolderSaysSo) {
    // The program folder exists but holds no letterheads, and the missing folder does not exist at
    // all. Each gives exactly one "No letterheads found" message.
    for (const std::string& folder : std::vector<std::string>{root_ + "/program/", root_ + "/missing/"}) {
        prompts_.Clear();
        fs::create_directories(root_ + "/program");
        form_->SetFolderPath(folder);
        form_->ShowEditor();
        EXPECT_TRUE(Listed().isEmpty());
        ASSERT_EQ(prompts_.Seen().size(), 1u);
        EXPECT_EQ(prompts_.Seen()[0].text, "No letterheads found");
    }
    // The last folder shown was the missing one.
    EXPECT_TRUE(EditIsRed()) << "a folder that does not exist";
    Child<QLineEdit>("LetterheadPathEdit")->setText(QString::fromStdString(library_));
    // The colour follows the edit's text as it is typed, not only what ShowEditor set.
    EXPECT_FALSE(EditIsRed());
}

TEST_F(RTFEditFormTest, OpenRunsTheDesktopEditorWithoutAShell) {
    // A folder name a shell would read as two words and a command.
    const std::string odd = root_ + "/Letter heads; $(reboot)/";
    fs::create_directories(odd);
    // The file name carries an apostrophe as well.
    std::ofstream(odd + "it's.rtf") << "{\\rtf1}";
    form_->SetFolderPath(odd);
    form_->ShowEditor();
    auto* list = Child<QListWidget>("RTFListBox");
    // Open does nothing while no row is selected.
    form_->OpenBtnClick();
    EXPECT_TRUE(launched_.empty()) << "nothing is selected yet";
    list->setCurrentRow(0);
    // Selecting a row enables the Open button.
    EXPECT_TRUE(Child<QPushButton>("OpenBtn")->isEnabled());
    form_->OpenBtnClick();
    ASSERT_EQ(launched_.size(), 1u);
    EXPECT_EQ(launched_[0].program, "xdg-open");
    // The file reaches xdg-open as one argument holding its full path, with its spaces and shell
    // characters untouched.
    EXPECT_EQ(launched_[0].args, QStringList{QString::fromStdString(odd + "it's.rtf")});
    // The working folder is the program folder given to the form, not the letterhead folder.
    EXPECT_EQ(launched_[0].folder.toStdString(), root_ + "/program/");
}

TEST_F(RTFEditFormTest, BrowseSetsTheFolderWithItsSlash) {
    prompts_.QueueFolder(root_ + "/letters");
    form_->SetFolderPath(root_ + "/missing/");
    form_->ShowEditor();
    prompts_.Clear();
    prompts_.QueueFolder(root_ + "/letters");
    // The picker answers ".../letters" with no trailing slash. The form stores it with one, so the
    // edit shows library_ and the list is refilled from that folder.
    form_->PathBrowseBtnClick();
    const auto seen = prompts_.Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].kind, "folder");
    EXPECT_EQ(seen[0].title, "Select a path to monitor for Files to sign");
    EXPECT_EQ(Child<QLineEdit>("LetterheadPathEdit")->text().toStdString(), library_);
    EXPECT_EQ(Listed(), (QStringList{"Referral.RTF", "clinic.rtf"}));
    EXPECT_FALSE(EditIsRed());
}

TEST_F(RTFEditFormTest, RecreateDefaultCreatesTheFolderAndAsksBeforeOverwriting) {
    const std::string fresh = root_ + "/new/deep/";
    form_->SetFolderPath(fresh);
    form_->ShowEditor();
    prompts_.Clear();
    prompts_.QueueAnswer(MsgAnswer::Cancel);  // Cancel goes on as Yes does
    // The folder two levels deep does not exist yet; it is created along with default.rtf.
    form_->RecreateDefault1Click();
    auto seen = prompts_.Seen();
    ASSERT_GE(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Create Default Letterhead Folder");
    std::string written;
    ASSERT_TRUE(ReadWholeFile(fresh + "default.rtf", written));
    EXPECT_EQ(written, DefaultLetterheadText());
    // The list shows only default.rtf and the edit is no longer red, so the form refreshes after
    // writing.
    EXPECT_EQ(Listed(), QStringList{"default.rtf"});
    EXPECT_FALSE(EditIsRed());

    std::ofstream(fresh + "default.rtf") << "edited by the user";
    prompts_.Clear();
    // Once default.rtf exists, a second recreate asks first. Answering No leaves the user's edit
    // in place, with no further prompt.
    prompts_.QueueAnswer(MsgAnswer::No);
    form_->RecreateDefault1Click();
    seen = prompts_.Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Recreate Default Letterhead");
    ASSERT_TRUE(ReadWholeFile(fresh + "default.rtf", written));
    EXPECT_EQ(written, "edited by the user");
}

TEST_F(RTFEditFormTest, ClosingHandsTheFolderBackOnlyWhenItExists) {
    struct Case {
        std::string typed;
        std::vector<std::string> chosen;
    } cases[] = {
        {"  " + root_ + "/letters  ", {}},  // spaces make it no folder
        {root_ + "/letters", {library_}},
        {root_ + "/missing/", {}},
    };
    // Three typed paths are tried. A path padded with spaces is not a folder, so nothing is handed
    // back. An existing folder typed without its slash comes back as library_, slash included. A
    // missing folder is not handed back. The form hides in every case.
    for (const auto& c : cases) {
        chosen_.clear();
        form_->SetFolderPath(library_);
        form_->ShowEditor();
        Child<QLineEdit>("LetterheadPathEdit")->setText(QString::fromStdString(c.typed));
        form_->ExitBtnClick();
        EXPECT_FALSE(form_->isVisible());
        EXPECT_EQ(chosen_, c.chosen) << c.typed;
    }
}

}  // namespace
}  // namespace qv::gui
