// Every window and box carries its own title on the desktop, exactly: no
// application name added after it. On X11 (the tests run there under
// xvfb-run too) the title is read back from the X server; on other
// platforms Qt's rule stands in: a display name the application set is
// appended to every title that does not already end in it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <functional>

#include "GuiTestSupport.h"
#include "gui/QVOrgEntityForm.h"
#include "gui/QtPrompts.h"
#include "gui/RTFEditForm.h"
#include "gui/VXPrinterHandlerForm.h"
#include "app/Application.h"
#include "platform/doubles/MemorySettingsStore.h"
#include "platform/doubles/NoAutostart.h"
#include "platform/doubles/ScriptedPrompts.h"

#ifdef QV_HAVE_XCB
#include <xcb/xcb.h>

#include <cstdlib>
#endif

namespace qv::gui {
namespace {

using testing::WhenShown;

// True when the application set a display name of its own (it no longer
// follows the application name).
bool DisplayNamePinned() {
    const QString name = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName(QStringLiteral("qvptr-title-probe"));
    const bool pinned = QGuiApplication::applicationDisplayName() != QStringLiteral("qvptr-title-probe");
    QCoreApplication::setApplicationName(name);
    return pinned;
}

#ifdef QV_HAVE_XCB
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t atom = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(r);
    return atom;
}

QString XTitle(QWidget* w) {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11->connection();
    const auto window = static_cast<xcb_window_t>(w->winId());
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, Atom(c, "_NET_WM_NAME"), Atom(c, "UTF8_STRING"), 0, 1024), nullptr);
    QString title;
    if (r) {
        title = QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(r)),
                                  xcb_get_property_value_length(r));
        free(r);
    }
    return title;
}
#endif

// The title the desktop shows for the window.
QString TitleOnTheDesktop(QWidget* w) {
#ifdef QV_HAVE_XCB
    if (QGuiApplication::platformName() == QStringLiteral("xcb")) return XTitle(w);
#endif
    QString title = w->windowTitle();
    const QString display = QGuiApplication::applicationDisplayName();
    if (DisplayNamePinned() && !title.endsWith(display)) title += QStringLiteral(" \u2014 ") + display;
    return title;
}

// What the program asks, by the kind of dialog that asks it.
enum class Kind { Box, Input, Folder };

TEST(DialogTitles, BoxesCarryExactlyTheirTitles) {
    const std::vector<std::pair<Kind, std::string>> cases = {
        {Kind::Box, "Change Printer Port"},
        {Kind::Box, "Digital Signing"},
        {Kind::Box, "Addressing Problem"},
        {Kind::Box, "Quorvel Printer Error"},
        {Kind::Box, "Quorvel Virtual Printer Error."},
        {Kind::Box, "Print"},
        {Kind::Box, "Change Start-Up Settings"},
        {Kind::Box, "Quorvel Virtual Printer"},
        {Kind::Input, "Quorvel VP Server computer"},
        {Kind::Input, "Create Quorvel Printer: TCP Port Number"},
        {Kind::Input, "Create Quorvel Printer: Port Name"},
        {Kind::Input, "HeSA Token PIN"},
        {Kind::Folder, "Select a Output path for Messages"},
    };
    QtPrompts prompts;
    for (const auto& [kind, title] : cases) {
        QString shown;
        WhenShown<QDialog>([&](QDialog* d) {
            shown = TitleOnTheDesktop(d);
            d->reject();
        });
        switch (kind) {
            case Kind::Box: prompts.MessageBox(title, "text", MsgIcon::Error, MsgButtons::Ok); break;
            case Kind::Input: prompts.InputBox(title, "prompt", "", false); break;
            case Kind::Folder: prompts.BrowseForFolder(title, 65); break;
        }
        EXPECT_EQ(shown.toStdString(), title);
    }
}

TEST(DialogTitles, WindowsCarryExactlyTheirTitles) {
    MemorySettingsStore store;
    ScriptedPrompts prompts;
    NoAutostart autostart;
    Application::Environment env;
    env.programFolder = "/nonexistent/";
    env.tempFolder = "/nonexistent/";
    Application app(env, store, prompts, autostart);
    TVXPrinterHandlerForm form(app, FormParts{});
    TRTFEditForm editor(prompts, "/nonexistent/", nullptr);
    TQVOrgEntityForm1 org(nullptr);
    QString printSetupShown;
    WhenShown<QDialog>([&](QDialog* d) {
        printSetupShown = TitleOnTheDesktop(d);
        d->reject();
    });
    ChoosePrinterDialog(nullptr, {"Laser"}, "Laser");
    EXPECT_EQ(TitleOnTheDesktop(&form).toStdString(), "Quorvel Virtual Printer");
    EXPECT_EQ(TitleOnTheDesktop(&editor).toStdString(), "Edit Letter Heads");
    EXPECT_EQ(TitleOnTheDesktop(&org).toStdString(), "Organisation And Entity Editor");
    EXPECT_EQ(printSetupShown.toStdString(), "Print Setup");
}

}  // namespace
}  // namespace qv::gui
