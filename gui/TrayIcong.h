#pragma once
// The notification-area icon: shown while the program is minimised to the
// notification area, its mouse actions turned into events. The desktop's
// notification area is reached through a TrayShell (QSystemTrayIcon in the
// program, a stand-in in tests).
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>
#include <functional>
#include <memory>

class QMenu;

namespace qv::gui {

// The mouse messages the icon can receive.
enum class TrayMessage { Move, LeftDown, LeftUp, LeftDblClick, RightDown, RightUp, RightDblClick, MiddleDown, MiddleUp, MiddleDblClick };

// Mouse buttons and shift-state bits, as the icon's events carry them.
enum TrayButton { kLeftButton = 0, kRightButton = 1, kMiddleButton = 2 };
enum TrayShift { kShift = 1, kAlt = 2, kCtrl = 4, kLeft = 8, kRight = 16, kMiddle = 32 };

// A tip holds at most this many characters.
inline constexpr int kMaxTipLength = 127;

class TrayShell {
public:
    virtual ~TrayShell() = default;
    // Whether the desktop has a notification area at all.
    virtual bool Available() const = 0;
    // Shows the icon; false when it cannot be shown.
    virtual bool Add(const QIcon& icon, const QString& tip) = 0;
    virtual void Modify(const QIcon& icon, const QString& tip) = 0;
    virtual void Remove() = 0;
    // Every mouse message on the icon is passed here.
    std::function<void(TrayMessage)> onMessage;
};

// The notification area through QSystemTrayIcon. It reports clicks, not
// presses, so a click arrives as a press followed by a release.
std::unique_ptr<TrayShell> MakeQtTrayShell();

class TTrayIcong : public QObject {
    Q_OBJECT
public:
    // Takes the shell; the tip starts as the application's title.
    TTrayIcong(std::unique_ptr<TrayShell> shell, QObject* owner = nullptr);
    ~TTrayIcong() override;

    QString Hint() const { return FHint; }
    void SetHint(const QString& hint);
    // Lets OnHint change the hint, then applies it.
    void GetHint();
    QIcon Icon() const { return FIcon; }
    void SetIcon(const QIcon& icon);
    QMenu* PopupMenu() const { return FPopupMenu; }
    void SetPopupMenu(QMenu* menu) { FPopupMenu = menu; }
    bool Visible() const { return FVisible; }
    // True when the icon is (or stays) as asked; false when it could not be
    // shown ("Cannot create shell notification icon", see LastError).
    bool SetVisible(bool visible);
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool enabled) { FEnabled = enabled; }
    QString LastError() const { return lastError_; }
    QString Tip() const { return tip_; }
    bool ShellAvailable() const { return shell_->Available(); }

    // The application's task-bar window: hidden by Minimize; the pop-up
    // menu opens only while it is hidden.
    bool TaskbarWindowVisible() const { return taskbarWindowVisible_; }
    void SetTaskbarWindowVisible(bool visible) { taskbarWindowVisible_ = visible; }
    // Shows the main window (Restore).
    std::function<void()> showMainWindow;

    void ModifyIcon();
    void RemoveIcon();
    void Minimize();
    void Restore();
    void DoPopup();
    void DoClick();
    void DoDblClick();
    void DoMouseMove(int shift, QPoint pos);
    void DoMouseDown(int button, int shift, QPoint pos);
    void DoMouseUp(int button, int shift, QPoint pos);
    // One mouse message on the icon, with the keyboard's shift state.
    void WndProc(TrayMessage message, int shift = 0);

    std::function<void()> OnClick;
    std::function<void()> OnDblClick;
    std::function<void()> OnMinimize;
    std::function<void()> OnRestore;
    std::function<void(int shift, QPoint pos)> OnMouseMove;
    std::function<void(int button, int shift, QPoint pos)> OnMouseDown;
    std::function<void(int button, int shift, QPoint pos)> OnMouseUp;
    std::function<void(QString& hint)> OnHint;

    // A pop-up opens here (the cursor in the program; tests may choose).
    std::function<QPoint()> cursorPos;

private:
    std::unique_ptr<TrayShell> shell_;
    QIcon FIcon;
    QString FHint;
    QMenu* FPopupMenu = nullptr;
    bool FLeftPressed = false;
    bool FVisible = false;
    bool FEnabled = true;
    QString tip_;
    QString lastError_;
    bool taskbarWindowVisible_ = true;
};

}  // namespace qv::gui
