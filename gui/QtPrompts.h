#pragma once
// The program's questions as Qt dialogs. Dialogs are shown on the GUI thread
// only: a question from a job thread is handed to the GUI thread and the job
// thread waits for the answer. Once the program is ending, questions are
// answered at once (the answer that keeps the job) and logged, so no job
// thread is left waiting for a window that will never come.
#include <QObject>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "platform/UserPrompts.h"

class QWidget;

namespace qv::gui {

class QtPrompts : public QObject, public UserPrompts {
    Q_OBJECT
public:
    // Must be made on the GUI thread.
    explicit QtPrompts(QObject* parent = nullptr);
    ~QtPrompts() override;

    MsgAnswer MessageBox(const std::string& title, const std::string& text, MsgIcon icon,
                         MsgButtons buttons) override;
    std::optional<std::string> InputBox(const std::string& title, const std::string& prompt,
                                        const std::string& initial, bool masked) override;
    std::string BrowseForFolder(const std::string& title, int flags) override;

    // Where answers given without a dialog are written (the activity log).
    void SetLog(std::function<void(const std::string&)> log);
    // The program is ending: waiting questions get their answer now, later
    // ones at once.
    void Close();

private:
    struct Pending;
    // Runs ask on the GUI thread and waits for it; fallback when closed.
    template <class R>
    R OnGuiThread(std::function<R()> ask, std::function<R()> fallback);

    std::mutex mutex_;
    bool closed_ = false;
    std::set<std::shared_ptr<Pending>> pending_;
    std::function<void(const std::string&)> log_;
};

}  // namespace qv::gui
