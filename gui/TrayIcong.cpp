/*
 * Turns clicks on a notification-area icon into press, release, click and double-click events, and
 * shows or hides the icon as the window is minimised or restored. QtTrayShell wraps
 * QSystemTrayIcon and sends each activation as one or two TrayMessage values through onMessage.
 * TTrayIcong hooks onMessage in its constructor and routes each message through WndProc, with the
 * current keyboard state and cursor position. The icon and tip are kept in TTrayIcong and passed
 * to the shell on each show or change, so changes made while hidden take effect on the next show.
 */
#include "gui/TrayIcong.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QSystemTrayIcon>

namespace qv::gui {
namespace {

class QtTrayShell : public QObject, public TrayShell {
public:
    QtTrayShell() : icon_(this) {
        // Messages are dropped until a receiver is set. A single click becomes LeftDown then
        // LeftUp, so WndProc sees the press it needs to report a click. The context request
        // becomes a right press and release, and the press opens the pop-up menu. Other reasons
        // are ignored.
        QObject::connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
            if (!onMessage) return;
            switch (r) {
                case QSystemTrayIcon::Trigger:
                    onMessage(TrayMessage::LeftDown);
                    onMessage(TrayMessage::LeftUp);
                    break;
                case QSystemTrayIcon::DoubleClick: onMessage(TrayMessage::LeftDblClick); break;
                case QSystemTrayIcon::Context:
                    onMessage(TrayMessage::RightDown);
                    onMessage(TrayMessage::RightUp);
                    break;
                case QSystemTrayIcon::MiddleClick:
                    onMessage(TrayMessage::MiddleDown);
                    onMessage(TrayMessage::MiddleUp);
                    break;
                default: break;
            }
        });
    }
    bool Available() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }
    bool Add(const QIcon& icon, const QString& tip) override {
        // Without a notification area nothing is shown and false goes back, which SetVisible turns
        // into its error text.
        if (!Available()) return false;
        icon_.setIcon(icon);
        icon_.setToolTip(tip);
        icon_.show();
        return true;
    }
    void Modify(const QIcon& icon, const QString& tip) override {
        icon_.setIcon(icon);
        icon_.setToolTip(tip);
    }
    void Remove() override { icon_.hide(); }

private:
    QSystemTrayIcon icon_;
};

// Builds the icon events' shift bits from the modifiers held now; for example, Shift with Ctrl
// gives 1 | 4 = 5.
int KeyboardShift() {
    const Qt::KeyboardModifiers m = QGuiApplication::queryKeyboardModifiers();
    int shift = 0;
    if (m & Qt::ShiftModifier) shift |= kShift;
    if (m & Qt::AltModifier) shift |= kAlt;
    if (m & Qt::ControlModifier) shift |= kCtrl;
    return shift;
}

}  // namespace

std::unique_ptr<TrayShell> MakeQtTrayShell() { return std::make_unique<QtTrayShell>(); }

TTrayIcong::TTrayIcong(std::unique_ptr<TrayShell> shell, QObject* owner)
    : QObject(owner), shell_(std::move(shell)), FIcon(QApplication::windowIcon()) {
    // The tip is cut to kMaxTipLength characters; SetHint keeps the full hint in FHint.
    tip_ = QGuiApplication::applicationDisplayName().left(kMaxTipLength);
    cursorPos = [] { return QCursor::pos(); };
    // The shell is owned by this object, so the lambda holding this cannot outlive it.
    shell_->onMessage = [this](TrayMessage m) { WndProc(m, KeyboardShift()); };
}

TTrayIcong::~TTrayIcong() { shell_->Remove(); }

void TTrayIcong::SetHint(const QString& hint) {
    // An unchanged hint leaves the icon alone. For example, a 200-character hint is stored whole,
    // while the tip becomes its first 127 characters.
    if (hint == FHint) return;
    FHint = hint;
    tip_ = hint.left(kMaxTipLength);
    ModifyIcon();
}

void TTrayIcong::GetHint() {
    // OnHint gets a copy it may change; SetHint then applies it only if it differs.
    QString hint = FHint;
    if (OnHint) OnHint(hint);
    SetHint(hint);
}

void TTrayIcong::SetIcon(const QIcon& icon) {
    FIcon = icon;
    ModifyIcon();
}

bool TTrayIcong::SetVisible(bool visible) {
    // Asking for the state already held does nothing and reports success; hiding always succeeds.
    if (visible == FVisible) return true;
    FVisible = visible;
    if (!visible) {
        RemoveIcon();
        return true;
    }
    // The shell gets the current icon and tip, including changes made while the icon was hidden.
    if (!shell_->Add(FIcon, tip_)) {
        lastError_ = QStringLiteral("Cannot create shell notification icon");
        return false;
    }
    return true;
}

void TTrayIcong::ModifyIcon() {
    // While hidden nothing is sent; the new icon or tip goes out with the next Add.
    if (FVisible) shell_->Modify(FIcon, tip_);
}

void TTrayIcong::RemoveIcon() { shell_->Remove(); }

void TTrayIcong::Minimize() {
    // OnMinimize is called even when disabled; only an enabled icon marks the task-bar window
    // hidden and shows itself.
    if (OnMinimize) OnMinimize();
    if (!FEnabled) return;
    taskbarWindowVisible_ = false;
    SetVisible(true);
}

void TTrayIcong::Restore() {
    // A disabled icon ignores Restore entirely. Otherwise the window is shown first, then
    // OnRestore runs, then the icon is removed.
    if (!FEnabled) return;
    if (showMainWindow) showMainWindow();
    if (OnRestore) OnRestore();
    SetVisible(false);
}

void TTrayIcong::DoPopup() {
    // The menu opens at cursorPos only while a menu is set and the task-bar window is marked
    // hidden.
    if (FPopupMenu && !taskbarWindowVisible_) FPopupMenu->popup(cursorPos());
}

void TTrayIcong::DoClick() {
    if (OnClick) OnClick();
}

void TTrayIcong::DoDblClick() {
    if (OnDblClick) OnDblClick();
}

void TTrayIcong::DoMouseMove(int shift, QPoint pos) {
    if (OnMouseMove) OnMouseMove(shift, pos);
}

void TTrayIcong::DoMouseDown(int button, int shift, QPoint pos) {
    if (OnMouseDown) OnMouseDown(button, shift, pos);
}

void TTrayIcong::DoMouseUp(int button, int shift, QPoint pos) {
    if (OnMouseUp) OnMouseUp(button, shift, pos);
}

void TTrayIcong::WndProc(TrayMessage message, int shift) {
    // The cursor is read once per message and passed to every event that message raises.
    const QPoint pos = cursorPos();
    switch (message) {
        case TrayMessage::Move:
            DoMouseMove(shift, pos);
            // A move also asks OnHint for a fresh hint.
            GetHint();
            break;
        case TrayMessage::LeftDown:
            // Each event carries the button number and the shift state with that button's bit
            // added: a left press with Shift gives 1 | 8 = 9.
            DoMouseDown(kLeftButton, shift | kLeft, pos);
            FLeftPressed = true;
            break;
        case TrayMessage::LeftUp:
            // A click needs the press on the icon too.
            if (FLeftPressed) {
                FLeftPressed = false;
                DoClick();
            }
            DoMouseUp(kLeftButton, shift | kLeft, pos);
            break;
        case TrayMessage::LeftDblClick:
        case TrayMessage::RightDblClick:
        // A double click of any button raises one event, with no button or position.
        case TrayMessage::MiddleDblClick: DoDblClick(); break;
        case TrayMessage::RightDown:
            DoMouseDown(kRightButton, shift | kRight, pos);
            // The pop-up follows the mouse-down event, so OnMouseDown runs before the menu opens.
            DoPopup();
            break;
        case TrayMessage::RightUp: DoMouseUp(kRightButton, shift | kRight, pos); break;
        case TrayMessage::MiddleDown: DoMouseDown(kMiddleButton, shift | kMiddle, pos); break;
        case TrayMessage::MiddleUp: DoMouseUp(kMiddleButton, shift | kMiddle, pos); break;
    }
}

}  // namespace qv::gui
