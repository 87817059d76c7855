// Questions raised on a job thread are shown on the GUI thread; the job
// thread waits for the answer the user gives there.
#include "gui/QtPrompts.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <thread>

#include "GuiTestSupport.h"

namespace qv::gui {
namespace {

using testing::VisibleTopLevel;
using testing::WaitUntil;
using testing::WhenShown;
namespace fs = std::filesystem;

// Runs work on a job thread while the GUI thread keeps processing events, as
// the program's event loop would.
void OnJobThread(const std::function<void()>& work) {
    // This flag is atomic because the job thread sets it while the GUI thread polls it.
    std::atomic<bool> done{false};
    std::thread job([&] {
        work();
        done = true;
    });
    // WaitUntil keeps GUI events flowing while it polls, which lets a question from the job thread
    // be shown and answered. If WaitUntil gives up, the expectation fails, but join still waits
    // for the job to finish.
    EXPECT_TRUE(WaitUntil([&] { return done.load(); }));
    // A std::thread must be joined before it is destroyed, even when done is already true, or the
    // program terminates.
    job.join();
}

// One message box setup: the buttons and icon asked for, the Qt buttons and icon they must map to,
// the button to press, and the answer the job thread must receive.
struct BoxCase {
    const char* name;
    MsgButtons buttons;
    MsgIcon icon;
    QMessageBox::StandardButtons shown;
    QMessageBox::Icon qtIcon;
    QMessageBox::StandardButton press;
    MsgAnswer answer;
};

class MessageBoxFromJobThread : public ::testing::TestWithParam<BoxCase> {};

TEST_P(MessageBoxFromJobThread, IsShownOnTheGuiThreadAndAnswered) {
    const BoxCase& c = GetParam();
    QtPrompts prompts;
    std::atomic<bool> answered{false};
    MsgAnswer answer = MsgAnswer::Abort;
    std::thread job([&] {
        // The CRLF pairs are shown as plain newlines, so "First line\r\n\r\nDo ..." appears in the
        // box as "First line\n\nDo ...".
        answer = prompts.MessageBox("Addressing Problem", "First line\r\n\r\nDo you want to save it?", c.icon, c.buttons);
        answered = true;
    });
    bool inspected = false;
    WhenShown<QMessageBox>([&](QMessageBox* box) {
        inspected = true;
        // This is read before the click, so the job thread must still be blocked inside MessageBox
        // at this point.
        EXPECT_FALSE(answered) << "the job thread waits while the box is up";
        // The box is created on the application's thread, not on the job thread that asked the
        // question.
        EXPECT_EQ(box->thread(), QApplication::instance()->thread());
        EXPECT_EQ(box->windowTitle(), "Addressing Problem");
        EXPECT_EQ(box->text(), "First line\n\nDo you want to save it?");
        EXPECT_EQ(box->standardButtons(), c.shown);
        EXPECT_EQ(box->icon(), c.qtIcon);
        EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
        // Clicking closes the box and releases the job thread with the answer mapped from this
        // button.
        box->button(c.press)->click();
    });
    EXPECT_TRUE(WaitUntil([&] { return answered.load(); }));
    job.join();
    // This guards against an answer arriving without the box ever having been shown.
    EXPECT_TRUE(inspected);
    EXPECT_EQ(answer, c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MessageBoxFromJobThread,
    ::testing::Values(
        BoxCase{"OkPlain", MsgButtons::Ok, MsgIcon::None, QMessageBox::Ok, QMessageBox::NoIcon, QMessageBox::Ok, MsgAnswer::Ok},
        BoxCase{"YesNoError", MsgButtons::YesNo, MsgIcon::Error, QMessageBox::Yes | QMessageBox::No,
                QMessageBox::Critical, QMessageBox::No, MsgAnswer::No},
        BoxCase{"YesNoCancel", MsgButtons::YesNoCancel, MsgIcon::Question,
                QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Question, QMessageBox::Cancel,
                MsgAnswer::Cancel},
        BoxCase{"RetryCancel", MsgButtons::RetryCancel, MsgIcon::Warning, QMessageBox::Retry | QMessageBox::Cancel,
                QMessageBox::Warning, QMessageBox::Retry, MsgAnswer::Retry},
        BoxCase{"AbortRetryIgnore", MsgButtons::AbortRetryIgnore, MsgIcon::Error,
                QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, QMessageBox::Critical,
                QMessageBox::Ignore, MsgAnswer::Ignore},
        BoxCase{"OkCancelInformation", MsgButtons::OkCancel, MsgIcon::Information,
                QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Information, QMessageBox::Ok, MsgAnswer::Ok}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QtPrompts, ClosingABoxAnswersWithItsEscapeButton) {
    QtPrompts prompts;
    MsgAnswer answer = MsgAnswer::Ok;
    // Rejecting the box, as closing it would, yields its escape button; for a Yes/No box that is
    // No.
    WhenShown<QMessageBox>([](QMessageBox* box) { box->reject(); });
    OnJobThread([&] { answer = prompts.MessageBox("Change Printer Port", "Sure?", MsgIcon::Error, MsgButtons::YesNo); });
    EXPECT_EQ(answer, MsgAnswer::No);
}

TEST(QtPrompts, MaskedInputFromAJobThread) {
    struct Case {
        bool masked;
        bool accept;
        std::optional<std::string> answer;
    } cases[] = {{true, true, "1234"}, {false, true, "9106"}, {false, false, std::nullopt}};
    for (const auto& c : cases) {
        QtPrompts prompts;
        std::optional<std::string> answer = "untouched";
        WhenShown<QInputDialog>([&](QInputDialog* dialog) {
            EXPECT_EQ(dialog->windowTitle(), "Token PIN");
            EXPECT_EQ(dialog->labelText(), "Enter the PIN");
            EXPECT_EQ(dialog->textValue(), "initial");
            // Masked prompts use password echo, so the typed PIN is hidden.
            EXPECT_EQ(dialog->textEchoMode(), c.masked ? QLineEdit::Password : QLineEdit::Normal);
            if (c.answer) dialog->setTextValue(QString::fromStdString(*c.answer));
            if (c.accept) dialog->accept();
            else dialog->reject();
        });
        OnJobThread([&] { answer = prompts.InputBox("Token PIN", "Enter the PIN", "initial", c.masked); });
        // A rejected dialog returns std::nullopt rather than its initial text.
        EXPECT_EQ(answer, c.answer);
    }
}

TEST(QtPrompts, FolderPickerGivesTheFolderWithoutTrailingSlash) {
    // mkdtemp replaces the XXXXXX in place and creates a fresh folder, so separate runs never
    // share one.
    char tmpl[] = "/tmp/qvfolder.XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    fs::create_directories(dir + "/Out Box");
    for (bool accept : {true, false}) {
        QtPrompts prompts;
        std::string answer = "untouched";
        WhenShown<QFileDialog>([&](QFileDialog* dialog) {
            EXPECT_EQ(dialog->windowTitle(), "Select a Output path for Messages");
            EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
            // The directory is set with a trailing slash to show that the answer drops it:
            // ".../Out Box/" comes back as ".../Out Box".
            dialog->setDirectory(QString::fromStdString(dir + "/Out Box/"));
            if (accept) static_cast<QDialog*>(dialog)->accept();
            else dialog->reject();
        });
        OnJobThread([&] { answer = prompts.BrowseForFolder("Select a Output path for Messages", 65); });
        // A cancelled picker gives an empty string.
        EXPECT_EQ(answer, accept ? dir + "/Out Box" : "");
    }
    fs::remove_all(dir);
}

TEST(QtPrompts, EndingAnswersWaitingAndLaterQuestionsAtOnce) {
    QtPrompts prompts;
    std::vector<std::string> logged;
    // The log callback may run off the GUI thread, so the vector it fills is guarded.
    std::mutex logMutex;
    prompts.SetLog([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex);
        logged.push_back(line);
    });
    MsgAnswer waiting = MsgAnswer::Abort;
    // The program ends while the box is up: the job gets its answer at once.
    WhenShown<QMessageBox>([&](QMessageBox* box) {
        // Close is called while the job thread is still waiting on this box.
        prompts.Close();
        box->reject();  // the user's late answer decides nothing any more
    });
    OnJobThread([&] { waiting = prompts.MessageBox("Digital Signing", "Send unsigned?", MsgIcon::Error, MsgButtons::YesNoCancel); });
    // For a Yes/No/Cancel box, the waiting job gets Yes, whatever the late reject would have
    // meant.
    EXPECT_EQ(waiting, MsgAnswer::Yes) << "the answer that keeps the job";

    std::optional<std::string> input = "untouched";
    std::string folder = "untouched";
    MsgAnswer later = MsgAnswer::Ok;
    // This thread is joined without pumping events. It can only finish because every question
    // asked after Close returns without reaching the GUI thread.
    std::thread after([&] {
        later = prompts.MessageBox("Addressing Problem", "Save instead?", MsgIcon::Error, MsgButtons::RetryCancel);
        input = prompts.InputBox("Quorvel VP Server computer", "Name", "x", false);
        folder = prompts.BrowseForFolder("Select", 1);
    });
    after.join();
    // After Close, each kind of question gets its declining answer: Cancel for a Retry/Cancel box,
    // no input, and an empty folder.
    EXPECT_EQ(later, MsgAnswer::Cancel);
    EXPECT_EQ(input, std::nullopt);
    EXPECT_EQ(folder, "");
    std::lock_guard<std::mutex> lock(logMutex);
    // Only the two message boxes are logged: the first with the answer it got, and the second one
    // asked after Close. The input and folder questions add no line.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_NE(logged[0].find("Box \"Digital Signing\": Send unsigned? -> Yes"), std::string::npos) << logged[0];
    EXPECT_NE(logged[1].find("Box \"Addressing Problem\""), std::string::npos) << logged[1];
}

TEST(QtPrompts, QuestionOnTheGuiThreadIsShownDirectly) {
    QtPrompts prompts;
    // Answered from inside the box's own event loop, once it is up.
    QTimer poll;
    // MessageBox blocks this thread until it is answered, so the timer fires inside the box's own
    // modal event loop.
    QObject::connect(&poll, &QTimer::timeout, [] {
        if (auto* box = VisibleTopLevel<QMessageBox>()) box->button(QMessageBox::Yes)->click();
    });
    // The timer polls every 10 ms. Until the box is up, VisibleTopLevel finds nothing and the tick
    // does nothing.
    poll.start(10);
    EXPECT_EQ(prompts.MessageBox("Change Printer Port", "Sure?", MsgIcon::Error, MsgButtons::YesNo), MsgAnswer::Yes);
}

}  // namespace
}  // namespace qv::gui
