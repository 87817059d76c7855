/*
 * Answers UserPrompts questions with Qt dialogs, routing each one through OnGuiThread. On the
 * object's own thread the dialog runs directly. From another thread the question is posted as a
 * queued call, and the caller blocks on a Pending until the dialog answers or Close() answers with
 * the fallback. Close sets closed_ and drains pending_, so later questions return their fallback
 * at once. MessageBox's fallback takes HeadlessPrompts' default answer and logs it; InputBox and
 * BrowseForFolder fall back to no text and an empty path.
 */
#include "gui/QtPrompts.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <condition_variable>

#include "gui/QtText.h"
#include "platform/HeadlessPrompts.h"

namespace qv::gui {

// One question waiting for the GUI thread. done is set once, by whichever
// comes first: the dialog's answer or Close().
struct QtPrompts::Pending {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::function<void()> close;  // answers with the fallback
};

namespace {

QMessageBox::Icon ToQtIcon(MsgIcon icon) {
    switch (icon) {
        case MsgIcon::Error: return QMessageBox::Critical;
        case MsgIcon::Warning: return QMessageBox::Warning;
        case MsgIcon::Information: return QMessageBox::Information;
        case MsgIcon::Question: return QMessageBox::Question;
        case MsgIcon::None: break;
    }
    return QMessageBox::NoIcon;
}

struct ButtonSet {
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton escape;  // what closing the box answers
};

// escape is the answer when the box is closed without a button: Ok for an Ok-only box, Abort for
// Abort/Retry/Ignore, otherwise Cancel.
ButtonSet ToQtButtons(MsgButtons buttons) {
    switch (buttons) {
        case MsgButtons::Ok: return {QMessageBox::Ok, QMessageBox::Ok};
        case MsgButtons::OkCancel: return {QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Cancel};
        case MsgButtons::YesNo: return {QMessageBox::Yes | QMessageBox::No, QMessageBox::No};
        case MsgButtons::YesNoCancel:
            return {QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Cancel};
        case MsgButtons::RetryCancel: return {QMessageBox::Retry | QMessageBox::Cancel, QMessageBox::Cancel};
        case MsgButtons::AbortRetryIgnore:
            return {QMessageBox::Abort | QMessageBox::Retry | QMessageBox::Ignore, QMessageBox::Abort};
    }
    return {QMessageBox::Ok, QMessageBox::Ok};
}

// Any button not listed, such as NoButton, answers Ok for an Ok-only box and Cancel otherwise.
MsgAnswer FromQtButton(int button, MsgButtons offered) {
    switch (button) {
        case QMessageBox::Ok: return MsgAnswer::Ok;
        case QMessageBox::Cancel: return MsgAnswer::Cancel;
        case QMessageBox::Yes: return MsgAnswer::Yes;
        case QMessageBox::No: return MsgAnswer::No;
        case QMessageBox::Retry: return MsgAnswer::Retry;
        case QMessageBox::Ignore: return MsgAnswer::Ignore;
        case QMessageBox::Abort: return MsgAnswer::Abort;
        default: break;
    }
    return offered == MsgButtons::Ok ? MsgAnswer::Ok : MsgAnswer::Cancel;
}

}  // namespace

QtPrompts::QtPrompts(QObject* parent) : QObject(parent) {}

QtPrompts::~QtPrompts() { Close(); }

void QtPrompts::SetLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = std::move(log);
}

// The waiting set is swapped out under the lock but answered outside it, because each close() runs
// a fallback that may lock mutex_ again to read log_.
void QtPrompts::Close() {
    std::set<std::shared_ptr<Pending>> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        waiting.swap(pending_);
    }
    for (const auto& p : waiting) p->close();
}

template <class R>
R QtPrompts::OnGuiThread(std::function<R()> ask, std::function<R()> fallback) {
    bool closed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed = closed_;
    }
    if (closed) return fallback();
    // A question asked on the object's own thread runs its dialog directly, since posting to that
    // thread and then waiting on it would never return.
    if (QThread::currentThread() == thread()) return ask();
    auto pending = std::make_shared<Pending>();
    auto answer = std::make_shared<R>();
    // The first call sets the answer; any later call sees done and returns, so a dialog answer and
    // Close() cannot both write it.
    auto finish = [pending, answer](R value) {
        std::lock_guard<std::mutex> lock(pending->mutex);
        if (pending->done) return;
        *answer = std::move(value);
        pending->done = true;
        pending->cv.notify_all();
    };
    pending->close = [finish, fallback] { finish(fallback()); };
    {
        // closed_ is checked again in the same locked step as the insert: a Close() that ran after
        // the first check would otherwise miss this question and leave its caller waiting forever.
        std::lock_guard<std::mutex> lock(mutex_);
        closed = closed_;
        if (!closed) pending_.insert(pending);
    }
    if (closed) return fallback();
    // Queued, so the dialog runs later from the GUI thread's event loop; until then only Close()
    // can release the waiting caller.
    QMetaObject::invokeMethod(
        this,
        [this, pending, finish, ask] {
            {
                std::lock_guard<std::mutex> lock(pending->mutex);
                if (pending->done) return;  // answered by Close() before its turn came
            }
            // The entry is removed after answering, so a later Close() does not answer it again.
            finish(ask());
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.erase(pending);
        },
        Qt::QueuedConnection);
    // Blocks until finish has run, from the dialog or from Close().
    std::unique_lock<std::mutex> lock(pending->mutex);
    pending->cv.wait(lock, [&] { return pending->done; });
    return *answer;
}

MsgAnswer QtPrompts::MessageBox(const std::string& title, const std::string& text, MsgIcon icon,
                                MsgButtons buttons) {
    auto ask = [=]() -> MsgAnswer {
        const ButtonSet set = ToQtButtons(buttons);
        QMessageBox box(ToQtIcon(icon), ToQ(title), ToQLines(text), set.buttons);
        box.setTextFormat(Qt::PlainText);
        // The status window stays on top; its questions must not hide behind it.
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        box.setEscapeButton(set.escape);
        box.exec();
        // Closing the box without a button answers as its escape button.
        QAbstractButton* clicked = box.clickedButton();
        return FromQtButton(clicked ? box.standardButton(clicked) : set.escape, buttons);
    };
    auto fallback = [=, this]() -> MsgAnswer {
        const MsgAnswer a = HeadlessPrompts::DefaultAnswer(buttons);
        std::function<void(const std::string&)> log;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            log = log_;
        }
        // The log callback is called after mutex_ is released.
        if (log) log("Box \"" + title + "\": " + text + " -> " + MsgAnswerName(a) + " (program ending)");
        return a;
    };
    return OnGuiThread<MsgAnswer>(ask, fallback);
}

std::optional<std::string> QtPrompts::InputBox(const std::string& title, const std::string& prompt,
                                               const std::string& initial, bool masked) {
    auto ask = [=]() -> std::optional<std::string> {
        QInputDialog dialog;
        dialog.setWindowTitle(ToQ(title));
        dialog.setLabelText(ToQLines(prompt));
        dialog.setTextValue(ToQ(initial));
        dialog.setTextEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
        dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        return FromQ(dialog.textValue());
    };
    auto fallback = []() -> std::optional<std::string> { return std::nullopt; };
    return OnGuiThread<std::optional<std::string>>(ask, fallback);
}

std::string QtPrompts::BrowseForFolder(const std::string& title, int flags) {
    auto ask = [=]() -> std::string {
        QFileDialog dialog(nullptr, ToQ(title));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
        QString path = dialog.selectedFiles().first();
        // As the platform's picker answers: no trailing separator but on the root.
        while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
        return FromQ(path);
    };
    auto fallback = []() -> std::string { return {}; };
    return OnGuiThread<std::string>(ask, fallback);
}

}  // namespace qv::gui
