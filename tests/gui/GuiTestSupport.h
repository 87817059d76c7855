#pragma once
// Helpers of the window tests: waiting on the GUI thread while events are
// processed, and finding the dialogs a test is to answer.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <functional>

namespace qv::gui::testing {

// Processes events until pred holds; false when it never did (the bound only
// keeps a broken test from hanging, it is not a timing requirement).
inline bool WaitUntil(const std::function<bool()>& pred, int boundMs = 20000) {
    QElapsedTimer t;
    t.start();
    while (!pred()) {
        if (t.elapsed() > boundMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The first visible top-level widget of that kind.
template <class T>
T* VisibleTopLevel() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) return t;
    return nullptr;
}

// Once a visible top-level widget of that kind is up, runs act on it. A
// dialog runs its own event loop, so it is answered from a timer that fires
// inside that loop.
template <class T>
void WhenShown(std::function<void(T*)> act) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        if (T* w = VisibleTopLevel<T>()) {
            poll->stop();
            poll->deleteLater();
            act(w);
        }
    });
    poll->start(10);
}

}  // namespace qv::gui::testing
