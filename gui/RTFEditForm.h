#pragma once
// The letterhead library window: lists the RTF letterhead templates of a
// folder, opens one in the desktop's RTF editor, lets the user choose another
// folder and writes a fresh default template. The chosen folder goes back to
// the program through the completion callback when the window closes.
#include <QMainWindow>
#include <QStringList>
#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace qv {
class UserPrompts;
}

namespace qv::gui {

class TRTFEditForm : public QMainWindow {
    Q_OBJECT
public:
    // Opens a file with a program: program, arguments, working folder; false
    // when it could not be started.
    using Launcher = std::function<bool(const QString& program, const QStringList& arguments, const QString& folder)>;

    TRTFEditForm(UserPrompts& prompts, std::string programFolder, QWidget* parent = nullptr);

    // The folder handed in (ShowEditor puts it into the edit box) and out (on close).
    void SetFolderPath(const std::string& folder) { folderPath_ = folder; }
    std::string FolderPath() const { return folderPath_; }
    void SetCompletion(std::function<void(const std::string& folder)> completion) { completion_ = std::move(completion); }
    // xdg-open, started detached, unless replaced.
    void SetLauncher(Launcher launcher) { launcher_ = std::move(launcher); }

    void ShowEditor();
    void RefreshLetterheadList();
    void OpenBtnClick();
    void PathBrowseBtnClick();
    void LetterheadPathEditChange();
    void RecreateDefault1Click();
    void ExitBtnClick();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void UpdateOpenButton();

    UserPrompts& prompts_;
    std::string programFolder_;
    std::string folderPath_;
    std::function<void(const std::string&)> completion_;
    Launcher launcher_;
    QColor normalColour_;

    QListWidget* RTFListBox = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* LetterheadPathEdit = nullptr;
    QPushButton* PathBrowseBtn = nullptr;
    QPushButton* OpenBtn = nullptr;
    QPushButton* ExitBtn = nullptr;
};

}  // namespace qv::gui
