/*
 * Checks the tray icon through a fake notification area that counts adds, modifies and removes and
 * keeps the last tip. Mouse messages fed to WndProc with a key state become the icon's callbacks,
 * which a recorder logs as strings so whole sequences can be compared. Other cases cover how
 * Visible, Enabled, Minimize and Restore drive the shell and the main window, when the popup menu
 * may open, and how the hint becomes a tip of at most 127 characters. The cursor position and the
 * main-window callback are replaced, so no real desktop is involved.
 */
#include "gui/TrayIcong.h"

#include <gtest/gtest.h>

#include <QMenu>

#include "GuiTestSupport.h"

namespace qv::gui {
namespace {

// A notification area that records what the icon asks of it.
class FakeShell : public TrayShell {
public:
    // Add fails when no notification area is available, which is how the error path is reached.
    bool Available() const override { return available; }
    bool Add(const QIcon&, const QString& tip) override {
        ++adds;
        lastTip = tip;
        return available;
    }
    void Modify(const QIcon&, const QString& tip) override {
        ++modifies;
        lastTip = tip;
    }
    void Remove() override { ++removes; }

    // These fields are public so a case can switch availability and read the counts after the icon
    // has taken ownership of the shell.
    bool available = true;
    int adds = 0, modifies = 0, removes = 0;
    QString lastTip;
};

struct Recorder {
    std::vector<std::string> events;
    // Each callback appends one string. A press or release logs the button number and then the key
    // state; a move logs only the key state.
    void Attach(TTrayIcong& icon) {
        icon.OnClick = [this] { events.push_back("click"); };
        icon.OnDblClick = [this] { events.push_back("dblclick"); };
        icon.OnMinimize = [this] { events.push_back("minimize"); };
        icon.OnRestore = [this] { events.push_back("restore"); };
        icon.OnMouseMove = [this](int shift, QPoint) { events.push_back("move " + std::to_string(shift)); };
        icon.OnMouseDown = [this](int b, int shift, QPoint) {
            events.push_back("down " + std::to_string(b) + " " + std::to_string(shift));
        };
        icon.OnMouseUp = [this](int b, int shift, QPoint) {
            events.push_back("up " + std::to_string(b) + " " + std::to_string(shift));
        };
    }
};

struct MouseCase {
    const char* name;
    std::vector<TrayMessage> messages;
    int shift;
    std::vector<std::string> events;
};

class TrayMouse : public ::testing::TestWithParam<MouseCase> {};

TEST_P(TrayMouse, MessagesBecomeEvents) {
    auto shell = std::make_unique<FakeShell>();
    TTrayIcong icon(std::move(shell));
    // A fixed cursor position keeps the messages from reading the real pointer.
    icon.cursorPos = [] { return QPoint(10, 20); };
    Recorder r;
    r.Attach(icon);
    for (TrayMessage m : GetParam().messages) icon.WndProc(m, GetParam().shift);
    EXPECT_EQ(r.events, GetParam().events);
}

// A press or release reports the key state with a bit for its button added. Left alone gives 8,
// left with Shift and Ctrl gives 13, right with Alt gives 18, and middle gives 32. A click fires
// between press and release, once per press, so a release with no press gives none. Double clicks
// of any button all fire dblclick, and a move passes the key state unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrayMouse,
    ::testing::Values(
        MouseCase{"LeftClick", {TrayMessage::LeftDown, TrayMessage::LeftUp}, 0, {"down 0 8", "click", "up 0 8"}},
        MouseCase{"UpWithoutPress", {TrayMessage::LeftUp}, 0, {"up 0 8"}},
        MouseCase{"OneClickPerPress",
                  {TrayMessage::LeftDown, TrayMessage::LeftUp, TrayMessage::LeftUp},
                  0,
                  {"down 0 8", "click", "up 0 8", "up 0 8"}},
        MouseCase{"ShiftAndCtrl", {TrayMessage::LeftDown}, kShift | kCtrl, {"down 0 13"}},
        MouseCase{"Right", {TrayMessage::RightDown, TrayMessage::RightUp}, kAlt, {"down 1 18", "up 1 18"}},
        MouseCase{"Middle", {TrayMessage::MiddleDown, TrayMessage::MiddleUp}, 0, {"down 2 32", "up 2 32"}},
        MouseCase{"DoubleClicks",
                  {TrayMessage::LeftDblClick, TrayMessage::RightDblClick, TrayMessage::MiddleDblClick},
                  0,
                  {"dblclick", "dblclick", "dblclick"}},
        MouseCase{"Move", {TrayMessage::Move}, kShift, {"move 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TTrayIcong, StartsHiddenAndEnabledWithTheApplicationTitle) {
    auto shell = std::make_unique<FakeShell>();
    FakeShell* s = shell.get();
    TTrayIcong icon(std::move(shell));
    EXPECT_FALSE(icon.Visible());
    EXPECT_TRUE(icon.Enabled());
    EXPECT_EQ(icon.Tip(), "Quorvel Virtual Printer");
    // Nothing is added to the notification area until the icon is made visible.
    EXPECT_EQ(s->adds, 0);
}

TEST(TTrayIcong, SettingVisibleToItsValueDoesNothing) {
    auto shell = std::make_unique<FakeShell>();
    FakeShell* s = shell.get();
    TTrayIcong icon(std::move(shell));
    // Hiding an already hidden icon removes nothing, and a second show adds nothing.
    EXPECT_TRUE(icon.SetVisible(false));
    EXPECT_EQ(s->removes, 0);
    EXPECT_TRUE(icon.SetVisible(true));
    EXPECT_TRUE(icon.SetVisible(true));
    EXPECT_EQ(s->adds, 1);
    EXPECT_TRUE(icon.SetVisible(false));
    EXPECT_EQ(s->removes, 1);
}

TEST(TTrayIcong, NoNotificationAreaReportsTheError) {
    auto shell = std::make_unique<FakeShell>();
    shell->available = false;
    TTrayIcong icon(std::move(shell));
    EXPECT_FALSE(icon.SetVisible(true));
    EXPECT_EQ(icon.LastError(), "Cannot create shell notification icon");
    // Visible records what was asked, even though the shell refused it.
    EXPECT_TRUE(icon.Visible()) << "the icon keeps Visible as asked";
}

TEST(TTrayIcong, MinimizeAndRestore) {
    struct Case {
        bool enabled;
        std::vector<std::string> minimizeEvents;
        bool visibleAfterMinimize;
        std::vector<std::string> restoreEvents;
        bool visibleAfterRestore;
        int shownMainWindow;
    } cases[] = {
        {true, {"minimize"}, true, {"minimize", "restore"}, false, 1},
        {false, {"minimize"}, false, {"minimize"}, false, 0},
    };
    // When enabled, Minimize shows the icon and hides the taskbar window, and Restore hides the
    // icon, fires restore and shows the main window once. When disabled, Minimize fires its event
    // but changes neither, and Restore does nothing at all.
    for (const auto& c : cases) {
        auto shell = std::make_unique<FakeShell>();
        TTrayIcong icon(std::move(shell));
        icon.SetEnabled(c.enabled);
        int shown = 0;
        icon.showMainWindow = [&] { ++shown; };
        Recorder r;
        r.Attach(icon);
        icon.Minimize();
        EXPECT_EQ(r.events, c.minimizeEvents);
        EXPECT_EQ(icon.Visible(), c.visibleAfterMinimize);
        EXPECT_EQ(icon.TaskbarWindowVisible(), !c.enabled);
        icon.Restore();
        EXPECT_EQ(r.events, c.restoreEvents);
        EXPECT_EQ(icon.Visible(), c.visibleAfterRestore);
        EXPECT_EQ(shown, c.shownMainWindow);
    }
}

TEST(TTrayIcong, PopupOnlyWhileTheTaskbarWindowIsHidden) {
    auto shell = std::make_unique<FakeShell>();
    TTrayIcong icon(std::move(shell));
    QMenu menu;
    menu.addAction(QStringLiteral("&Restore"));
    icon.SetPopupMenu(&menu);
    icon.cursorPos = [] { return QPoint(5, 5); };
    // The popup menu opens only after Minimize has hidden the taskbar window.
    icon.WndProc(TrayMessage::RightDown);
    EXPECT_FALSE(menu.isVisible());
    icon.Minimize();
    icon.WndProc(TrayMessage::RightDown);
    EXPECT_TRUE(menu.isVisible());
    // The menu is hidden so that it does not stay open past the end of the case.
    menu.hide();
}

TEST(TTrayIcong, HintIsCutTo127CharactersInTheTip) {
    struct Case {
        QString hint;
        QString tip;
    } cases[] = {{QString(200, QLatin1Char('h')), QString(127, QLatin1Char('h'))},
                 {QString(127, QLatin1Char('x')), QString(127, QLatin1Char('x'))},
                 {QStringLiteral("Listening"), QStringLiteral("Listening")},
                 {QString(), QString()}};
    for (const auto& c : cases) {
        auto shell = std::make_unique<FakeShell>();
        FakeShell* s = shell.get();
        TTrayIcong icon(std::move(shell));
        // Setting a different hint first makes each case's hint a change, including the empty one.
        // The icon is visible, so the shell receives the resulting tip.
        icon.SetHint(QStringLiteral("different"));
        icon.SetVisible(true);
        icon.SetHint(c.hint);
        // Hint keeps the full text and only the tip is cut; for example, a 200-character hint
        // gives a 127-character tip.
        EXPECT_EQ(icon.Hint(), c.hint);
        EXPECT_EQ(icon.Tip(), c.tip);
        EXPECT_EQ(s->lastTip, c.tip);
    }
}

TEST(TTrayIcong, MoveLetsOnHintChangeTheHint) {
    auto shell = std::make_unique<FakeShell>();
    TTrayIcong icon(std::move(shell));
    // OnHint receives the hint by reference and may replace it.
    icon.OnHint = [](QString& hint) { hint = QStringLiteral("Listening to Quorvel port"); };
    // A move message is what gives OnHint the chance to change the hint.
    icon.WndProc(TrayMessage::Move);
    EXPECT_EQ(icon.Hint(), "Listening to Quorvel port");
}

}  // namespace
}  // namespace qv::gui
