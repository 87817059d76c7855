// The status window on Qt's offscreen platform, driving a real controller
// (its listener on a loopback port of this test's own network).
#include "gui/VXPrinterHandlerForm.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QActionGroup>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTimer>
#include <atomic>
#include <filesystem>
#include <poll.h>
#include <thread>

#include "GuiTestSupport.h"
#include "admin/PrinterAdmin.h"
#include "app/Application.h"
#include "delivery/QVPtrLocator.h"
#include "delivery/ServerDirectory.h"
#include "gui/QtPrompts.h"
#include "gui/QVOrgEntityForm.h"
#include "gui/RTFEditForm.h"
#include "own_network.h"
#include "platform/doubles/NoAutostart.h"
#include "platform/QueueAdmin.h"
#include "platform/doubles/LoopbackPorts.h"
#include "platform/doubles/MemorySettingsStore.h"
#include "platform/doubles/ScriptedPrompts.h"

namespace qv::gui {
namespace {

using testing::WaitUntil;
using testing::WhenShown;
namespace fs = std::filesystem;

// Tray shell double whose availability is fixed when it is built: Add reports success exactly when
// the shell is available, so Make(false) sends the form down its path for a missing notification
// area. Modify and Remove do nothing, so every icon state the tests check comes from the form
// itself.
class FakeShell : public TrayShell {
public:
    explicit FakeShell(bool available) : available_(available) {}
    bool Available() const override { return available_; }
    bool Add(const QIcon&, const QString&) override { return available_; }
    void Modify(const QIcon&, const QString&) override {}
    void Remove() override {}

private:
    bool available_;
};

class FakeQueues : public QueueAdmin {
public:
    // Always hands back a copy of the public list and never touches the error text, so the form
    // and PrinterAdmin see whatever queues a test put in before calling Make.
    std::optional<std::vector<PrintQueue>> Queues(std::string&) override { return queues; }
    // Records the queue and returns an empty string; JobPortIsOpenWhileTheStartUpBoxWaits starts
    // with no queues and then expects exactly this one entry.
    std::string AddRawQueue(const std::string& name, const std::string& uri) override {
        queues.push_back({name, uri});
        return {};
    }
    std::vector<PrintQueue> queues;
};

// Shared set-up for the window tests. SetUp prepares a scratch folder tree and the stored
// settings, each test then calls Make, and TearDown takes the pieces down in the reverse order of
// their dependencies.
class MainWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/qvwindow.XXXXXX";
        root_ = mkdtemp(tmpl);
        // Both folders end in a slash; later expectations such as the Save Path label and the
        // letterhead folder compare against these strings exactly.
        env_.programFolder = root_ + "/home/";
        env_.tempFolder = root_ + "/tmp/";
        env_.printerCreationAvailable = true;
        fs::create_directories(env_.programFolder);
        fs::create_directories(env_.tempFolder);
        // The listener binds the port stored under "Port", which is why
        // StartShowsTheSettingsAndTheListener expects PortEdit to show this number.
        port_ = FreeLoopbackPort();
        store_.Set("Port", std::to_string(port_));
        // Mode 1 is the one StartShowsTheSettingsAndTheListener sees as SavetoFile1 checked;
        // ModeItemsChangeTheFileGroup shows mode 0 for the Quorvel item and mode 2 for client
        // mode.
        store_.Set("Save Mode", "1");
        store_.Set("Save Path", root_ + "/out/");
        store_.Set("Letterhead Path", env_.programFolder);
        store_.Set("PortName", "Quorvel");
    }
    void TearDown() override {
        // The form refers to the Application, so it must go before the Application shuts down. The
        // null check on app_ covers the test that builds and resets app_ itself.
        form_.reset();
        if (app_) app_->Shutdown();
        fs::remove_all(root_);
    }
    // trayAvailable chooses the FakeShell's answer. When create is false, FormCreate never runs,
    // so the window keeps its designed defaults: WindowAsDesigned expects PortEdit to read "9105"
    // even though the store holds port_.
    void Make(bool trayAvailable = true, bool create = true) {
        app_ = std::make_unique<Application>(env_, store_, prompts_, autostart_);
        printers_ = std::make_unique<PrinterAdmin>(app_->SettingsHolder(), app_->Log(), prompts_, queues_,
                                                   env_.printerCreationAvailable);
        // PrinterAdmin persists through the Application, so a printer choice reaches the store, as
        // LetterPrinterChoice checks through Snapshot.
        printers_->SetSaveSettings([this] { app_->SaveSettings(); });
        // Routes the Application's start-up printer check to PrinterAdmin, so FormCreate runs that
        // check against FakeQueues instead of the real queues.
        app_->GetHooks().checkPrinterPort = [this](Application&) { return printers_->CheckPrinterPort(); };
        FormParts parts;
        parts.printers = printers_.get();
        form_ = std::make_unique<TVXPrinterHandlerForm>(*app_, parts, std::make_unique<FakeShell>(trayAvailable));
        // The lookups below search children by object name.
        if (create) form_->FormCreate();
    }
    // The lookup is recursive. EXPECT_NE only records a failure and still returns null, so callers
    // that dereference the result in loops ASSERT on it first.
    template <class T>
    T* Child(const char* name) {
        T* w = form_->findChild<T*>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QAction* Action(const char* name) { return Child<QAction>(name); }
    // Substring match over every log line, so a test can check part of a message without knowing
    // its prefix.
    bool Logged(const std::string& text) {
        for (const auto& line : app_->Log().Lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    // The indicator's colour is the Window role of Shape1's palette; the blink and listening tests
    // compare this value after each tick.
    QColor Indicator() { return Child<QFrame>("Shape1")->palette().color(QPalette::Window); }

    std::string root_;
    Application::Environment env_;
    MemorySettingsStore store_;
    ScriptedPrompts prompts_;
    NoAutostart autostart_;
    FakeQueues queues_;
    std::unique_ptr<Application> app_;
    std::unique_ptr<PrinterAdmin> printers_;
    std::unique_ptr<TVXPrinterHandlerForm> form_;
    int port_ = 0;
};

// Runs without FormCreate, so every value checked here is the designed one and not one taken from
// the settings.
TEST_F(MainWindowTest, WindowAsDesigned) {
    Make(true, false);
    EXPECT_EQ(form_->windowTitle(), "Quorvel Virtual Printer");
    const Qt::WindowFlags flags = form_->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowSystemMenuHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    EXPECT_EQ(form_->minimumSize(), QSize(250, 385));
    EXPECT_EQ(form_->maximumSize(), QSize(600, 450));
    EXPECT_EQ(form_->font().family(), "MS Sans Serif");
    EXPECT_EQ(form_->font().pointSize(), 8);
    EXPECT_EQ(Child<QFrame>("Panel1")->toolTip(), "Quorvel Virtual Printer Manager");

    // button is left null for the Status group, which has no ".." button; the loop skips the
    // button checks for it.
    struct Group {
        const char* name;
        const char* caption;
        const char* button;  // nullptr: none
    } groups[] = {
        {"StatusGroup", "Status", nullptr},
        {"PrinterPortGroup", "Printer Port", "PPortButton"},
        {"VirtualPrintersGroup", "Virtual Printers", "Button2"},
        {"LetterPrinterGroup", "Letter Printer", "ReportPrinterBtn"},
        {"FilePathOrQuorvelGroup", "File path/Quorvel Client ", "Button1"},
        {"HeSATokenGroup", "HeSA Tokens - Not logged on ", "TokenLogonbtn"},
        {"SigningPathGroup", "Monitor Path for Signing", "MonitorFileBtn"},
    };
    for (const auto& g : groups) {
        SCOPED_TRACE(g.name);
        auto* box = Child<QGroupBox>(g.name);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->title(), g.caption);
        // Each group is 41 high, and its ".." button is 17 by 18 and parented to that group box,
        // not to the form.
        EXPECT_EQ(box->height(), 41);
        if (!g.button) continue;
        auto* b = Child<QPushButton>(g.button);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text(), "..");
        EXPECT_EQ(b->size(), QSize(17, 18));
        EXPECT_EQ(b->parentWidget(), box);
    }
    EXPECT_EQ(Child<QGroupBox>("SigningPathGroup")->toolTip(), "Watches for files arriving in a folder ");

    struct Label {
        const char* name;
        const char* text;
    } labels[] = {{"VPStatusLabel", "Inactive"},
                  {"Report_PrinterLabel", "No Letter Printer Set"},
                  {"SaveToPathLabel", "No File Path or Quorvel Server Detected"},
                  {"TokenLabel", "Not logged on"},
                  {"MonitorPathLabel", "No Monitor File Path set"}};
    // The labels use the tooltip base colour as their background.
    const QColor info = QApplication::palette().color(QPalette::ToolTipBase);
    for (const auto& l : labels) {
        auto* label = Child<QLabel>(l.name);
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), l.text) << l.name;
        EXPECT_EQ(label->palette().color(QPalette::Window), info) << l.name;
    }
    EXPECT_EQ(Child<QFrame>("Shape1")->size(), QSize(17, 21));
    auto* port = Child<QLineEdit>("PortEdit");
    EXPECT_EQ(port->text(), "9105");
    EXPECT_FALSE(port->isEnabled());
    EXPECT_EQ(port->width(), 50);
    EXPECT_EQ(Child<QListWidget>("PrinterList")->toolTip(), "I am connected to these Windows printers");
    EXPECT_EQ(Child<QListWidget>("DomainList")->toolTip(), "I can send to these domains");
    auto* memo = Child<QPlainTextEdit>("Memo1");
    EXPECT_TRUE(memo->isReadOnly());
    EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}

// Each menu's actions are listed in order, with separators written as "-", and compared whole, so
// any added, missing or moved item fails the test.
TEST_F(MainWindowTest, MenusAsDesigned) {
    Make(true, false);
    struct Item {
        const char* menu;
        std::vector<std::string> items;  // captions, "-" for a separator
    } menus[] = {
        {"Settings1",
         {"Quorvel Printer &Enabled", "&Auto Start at logon", "&Use MsgRecipient Header", "&Sign using HeSA Token",
          "&Monitor Path for files to Sign", "-", "&Create Quorvel Printer", "-", "&Hide", "-", "E&xit"}},
        {"Edit1", {"&Letter Heads"}},
        {"Mode1", {"&Save to File path", "S&end to Quorvel Virtual Printer", "&Act as Quorvel Virtual Printer"}},
        {"Temp1", {"&Locate Quorvel", "&Shown Known Quorvels ", "&Entities", "&Load Doc", "Show Letter Form"}},
        {"TrayPopup", {"&Restore", "E&xit"}},
    };
    for (const auto& m : menus) {
        auto* menu = Child<QMenu>(m.menu);
        ASSERT_NE(menu, nullptr);
        std::vector<std::string> items;
        for (QAction* a : menu->actions()) items.push_back(a->isSeparator() ? "-" : a->text().toStdString());
        EXPECT_EQ(items, m.items) << m.menu;
    }
    std::vector<std::string> bar;
    // Only visible entries are collected: the Temp1 menu exists with its items, but its menu bar
    // entry is hidden.
    for (QAction* a : form_->menuBar()->actions())
        if (a->isVisible()) bar.push_back(a->text().toStdString());
    EXPECT_EQ(bar, (std::vector<std::string>{"&Settings", "&Edit", "&Mode"})) << "Temp is never shown";
    EXPECT_EQ(Action("Hide1")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_H));
    EXPECT_TRUE(Action("Enable1")->isChecked());
    EXPECT_TRUE(Action("SignusingHeSAToken1")->isChecked());
    // The three mode items share an exclusive group, so checking one unchecks the others, which
    // ModeItemsChangeTheFileGroup relies on.
    for (const char* name : {"SavetoFile1", "UseQuorvelVirtualPrinter1", "QuorvelClientMode1"}) {
        ASSERT_NE(Action(name)->actionGroup(), nullptr);
        EXPECT_TRUE(Action(name)->actionGroup()->isExclusive());
    }
    EXPECT_EQ(Action("QuorvelClientMode1")->toolTip(), "Accept Messages From other Quorvel Printers on the network");
}

TEST_F(MainWindowTest, StartShowsTheSettingsAndTheListener) {
    // Two queues are given, but PrinterList is expected to hold only the one named Quorvel, whose
    // URI targets the listener's port.
    queues_.queues = {{"Quorvel", "socket://127.0.0.1:" + std::to_string(port_)}, {"Office", "ipp://x/ipp/print"}};
    Make();
    EXPECT_TRUE(Action("Enable1")->isChecked());
    EXPECT_TRUE(Action("CreateQuorvelPrinter1")->isEnabled());
    EXPECT_TRUE(Action("SavetoFile1")->isChecked());
    EXPECT_EQ(Child<QGroupBox>("FilePathOrQuorvelGroup")->title(), "File Path for outbound files");
    EXPECT_EQ(Child<QLabel>("SaveToPathLabel")->text().toStdString(), root_ + "/out/");
    EXPECT_EQ(Child<QLabel>("SaveToPathLabel")->toolTip().toStdString(), root_ + "/out/");
    EXPECT_TRUE(Child<QLabel>("SaveToPathLabel")->isVisibleTo(form_.get()));
    EXPECT_FALSE(Child<QListWidget>("DomainList")->isVisibleTo(form_.get()));
    EXPECT_EQ(Child<QLineEdit>("PortEdit")->text().toStdString(), std::to_string(port_));
    auto* printers = Child<QListWidget>("PrinterList");
    ASSERT_EQ(printers->count(), 1);
    EXPECT_EQ(printers->item(0)->text(), "Quorvel");
    // Status text and indicator change only on a timer tick; calling Timer1Timer directly makes
    // each tick happen at a known point.
    EXPECT_EQ(Child<QLabel>("VPStatusLabel")->text(), "Inactive") << "until the first tick";
    form_->Timer1Timer();
    EXPECT_EQ(Child<QLabel>("VPStatusLabel")->text(), "Listening to Quorvel port");
    EXPECT_EQ(Indicator(), QColor(0, 255, 0));
    form_->Timer1Timer();
    EXPECT_EQ(Indicator(), QColor(0, 255, 0)) << "steady while listening";
}

// BusyLoopbackPort already holds the port, so the listener cannot start and Enable1 stays
// unchecked.
TEST_F(MainWindowTest, IndicatorBlinksWhileTheListenerIsDown) {
    BusyLoopbackPort busy;
    store_.Set("Port", std::to_string(busy.port));
    Make();
    EXPECT_FALSE(Action("Enable1")->isChecked());
    const QColor face = QApplication::palette().color(QPalette::Button);
    std::vector<QColor> seen;
    // Four ticks give button face, red, face, red: the indicator alternates on each tick, starting
    // from the face colour.
    for (int i = 0; i < 4; ++i) {
        form_->Timer1Timer();
        seen.push_back(Indicator());
    }
    EXPECT_EQ(seen, (std::vector<QColor>{face, QColor(255, 0, 0), face, QColor(255, 0, 0)}));
    EXPECT_TRUE(Child<QLabel>("VPStatusLabel")->text().startsWith("Error "));
}

// Each mode item writes SaveMode at once: the Quorvel item gives 0, client mode gives 2, and
// client mode titles the group as save-to-file does.
TEST_F(MainWindowTest, ModeItemsChangeTheFileGroup) {
    Make();
    Action("UseQuorvelVirtualPrinter1")->trigger();
    EXPECT_EQ(app_->CurrentSettings().SaveMode, 0);
    EXPECT_EQ(Child<QGroupBox>("FilePathOrQuorvelGroup")->title(), "Quorvel Location");
    EXPECT_TRUE(Child<QListWidget>("DomainList")->isVisibleTo(form_.get()));
    EXPECT_FALSE(Child<QLabel>("SaveToPathLabel")->isVisibleTo(form_.get()));
    EXPECT_TRUE(Action("UseQuorvelVirtualPrinter1")->isChecked());
    Action("QuorvelClientMode1")->trigger();
    EXPECT_EQ(app_->CurrentSettings().SaveMode, 2);
    EXPECT_TRUE(Action("QuorvelClientMode1")->isChecked());
    EXPECT_FALSE(Action("SavetoFile1")->isChecked());
    EXPECT_EQ(Child<QGroupBox>("FilePathOrQuorvelGroup")->title(), "File Path for outbound files");
    // MsgRecipient is stored as "1" right after the trigger, so the store check needs no separate
    // save.
    Action("UseMsgRecipientHeader1")->trigger();
    EXPECT_TRUE(app_->CurrentSettings().MsgRecipient);
    EXPECT_TRUE(Action("UseMsgRecipientHeader1")->isChecked());
    EXPECT_EQ(store_.Snapshot().at("MsgRecipient"), "1");
}

// Lines logged on another thread are not written to the memo directly. They arrive through the
// event loop, so the test joins the thread and then waits while events are processed.
TEST_F(MainWindowTest, LogLinesFromJobThreadsReachTheMemoNewestFirst) {
    Make();
    auto* memo = Child<QPlainTextEdit>("Memo1");
    ASSERT_TRUE(WaitUntil([&] { return memo->toPlainText().contains("Listening on port"); }));
    std::thread job([this] {
        for (int i = 1; i <= 3; ++i) app_->Log().AddLogLine("job line " + std::to_string(i));
    });
    job.join();
    ASSERT_TRUE(WaitUntil([&] { return memo->toPlainText().contains("job line 3"); }));
    const QString top = memo->document()->firstBlock().text();
    EXPECT_TRUE(top.endsWith(" job line 3")) << top.toStdString();
    EXPECT_TRUE(top.contains(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d job line 3$")));
    EXPECT_TRUE(memo->document()->findBlockByNumber(2).text().endsWith("job line 1"));
}

// Fills the memo to exactly 500 blocks, then adds one more; past 500 the memo is cut back to 400.
TEST_F(MainWindowTest, MemoIsCutBackTo400LinesPast500) {
    Make();
    auto* memo = Child<QPlainTextEdit>("Memo1");
    ASSERT_TRUE(WaitUntil([&] { return memo->toPlainText().contains("Listening on port"); }));
    const int before = memo->document()->blockCount();
    for (int i = 1; i <= 500 - before; ++i) app_->Log().AddLogLine("line " + std::to_string(i));
    ASSERT_TRUE(WaitUntil([&] { return memo->document()->blockCount() == 500; }));
    app_->Log().AddLogLine("line 501");
    ASSERT_TRUE(WaitUntil([&] { return memo->document()->blockCount() != 500; }));
    EXPECT_EQ(memo->document()->blockCount(), 400);
    EXPECT_TRUE(memo->document()->firstBlock().text().endsWith("line 501"));
    // Lines 1 to 500 - before came after the start-up lines; the 399 newest of them stay below line 501.
    EXPECT_TRUE(memo->document()->lastBlock().text().endsWith("line " + QString::number(500 - before - 398)));
}

// Closing only hides the window and shows the tray icon, with the listener still running; Restore
// and Hide swap window and icon, and only Exit2 ends the form, stops the listener and removes the
// icon.
TEST_F(MainWindowTest, CloseHidesBehindTheIconAndOnlyExitEnds) {
    Make(true);
    form_->show();
    EXPECT_TRUE(form_->TrayIcong1->Visible()) << "the first showing puts the icon up";
    EXPECT_TRUE(form_->isVisible());
    form_->close();
    EXPECT_FALSE(form_->isVisible());
    EXPECT_FALSE(form_->Ended());
    EXPECT_TRUE(app_->ListenerActive());
    Child<QAction>("Restore1")->trigger();
    EXPECT_TRUE(form_->isVisible());
    EXPECT_FALSE(form_->TrayIcong1->Visible());
    Action("Hide1")->trigger();
    EXPECT_FALSE(form_->isVisible());
    EXPECT_TRUE(form_->TrayIcong1->Visible());
    Child<QAction>("Exit2")->trigger();
    EXPECT_TRUE(form_->Ended());
    EXPECT_FALSE(app_->ListenerActive());
    EXPECT_FALSE(form_->TrayIcong1->Visible());
}

TEST_F(MainWindowTest, ALetterThatCannotBeFilledBringsTheWindowBack) {
    Make(true);
    form_->show();
    Action("Hide1")->trigger();
    ASSERT_FALSE(form_->isVisible());
    // restoreWindow is called from a job thread, so the window appears only once the event loop
    // processes it; the wait covers that.
    std::thread job([this] { app_->GetHooks().restoreWindow(); });
    job.join();
    EXPECT_TRUE(WaitUntil([&] { return form_->isVisible(); }));
    EXPECT_FALSE(form_->TrayIcong1->Visible());
}

// With no notification area, hiding or closing would leave no way back, so Hide and close both
// keep the window up and the log names the reason; Exit1 from the Settings menu still ends the
// form.
TEST_F(MainWindowTest, WithoutANotificationAreaTheWindowStaysAndTheLogSaysWhy) {
    Make(false);
    form_->show();
    EXPECT_TRUE(Logged("Cannot create shell notification icon"));
    Action("Hide1")->trigger();
    EXPECT_TRUE(form_->isVisible());
    form_->close();
    EXPECT_TRUE(form_->isVisible());
    EXPECT_FALSE(form_->Ended());
    EXPECT_TRUE(Logged("no notification area"));
    Action("Exit1")->trigger();
    EXPECT_TRUE(form_->Ended());
}

TEST_F(MainWindowTest, PortChangedByHand) {
    Make();
    auto* edit = Child<QLineEdit>("PortEdit");
    // The port edit is disabled until PPortButton enables it.
    Child<QPushButton>("PPortButton")->click();
    EXPECT_TRUE(edit->isEnabled());
    const int next = FreeLoopbackPort();
    edit->setText(QString::number(next));
    // Answers are queued before PortEditExit asks them. No leaves the listener on port_ but keeps
    // the typed text; Yes then moves the listener to the typed port.
    prompts_.QueueAnswer(MsgAnswer::No);
    form_->PortEditExit();
    EXPECT_EQ(edit->text(), QString::number(next)) << "No keeps the typed text";
    EXPECT_EQ(app_->ListenerPort(), port_);
    prompts_.QueueAnswer(MsgAnswer::Yes);
    form_->PortEditExit();
    EXPECT_EQ(app_->ListenerPort(), next);
    EXPECT_EQ(edit->text(), QString::number(next));
    EXPECT_EQ(prompts_.Seen().back().title, "Change Printer Port");
}

TEST_F(MainWindowTest, LetterPrinterChoice) {
    queues_.queues = {{"Quorvel", "socket://127.0.0.1:" + std::to_string(port_)}, {"Office", "ipp://x/ipp/print"}};
    store_.Set("Report Printer", "Quorvel");
    Make();
    std::vector<std::string> offered;
    std::string current;
    std::optional<std::string> answer = "Quorvel";
    // The chooser captures answer by reference, so each reassignment below changes what the next
    // dialog returns, without replacing the chooser.
    form_->SetPrinterChooser([&](const std::vector<std::string>& printers, const std::string& cur) {
        offered = printers;
        current = cur;
        return answer;
    });
    Child<QPushButton>("ReportPrinterBtn")->click();
    EXPECT_EQ(offered, (std::vector<std::string>{"Quorvel", "Office"}));
    EXPECT_EQ(current, "Quorvel");
    ASSERT_FALSE(prompts_.Seen().empty());
    // Choosing the virtual printer itself is refused with a box.
    EXPECT_EQ(prompts_.Seen().back().text, "Your Letter printer cannot be the Virtual Printer!");
    answer = "Office";
    form_->Report_PrinterLabelClick();
    EXPECT_EQ(Child<QLabel>("Report_PrinterLabel")->text(), "Office");
    EXPECT_EQ(store_.Snapshot().at("Report Printer"), "Office");
    // nullopt stands for a cancelled dialog; the Office choice made before must survive it.
    answer = std::nullopt;
    form_->Report_PrinterLabelClick();
    EXPECT_EQ(app_->CurrentSettings().ReportPrinter, "Office") << "a cancelled dialog changes nothing";
}

// printerCreationAvailable is copied into PrinterAdmin and the form by Make, so it has to be set
// before Make is called.
TEST_F(MainWindowTest, CreatePrinterMenuFollowsAvailability) {
    env_.printerCreationAvailable = false;
    Make();
    EXPECT_FALSE(Action("CreateQuorvelPrinter1")->isEnabled());
}

TEST_F(MainWindowTest, LetterHeadsEditorHandsTheFolderBack) {
    Make();
    const std::string other = root_ + "/letters/";
    fs::create_directories(other);
    Action("LetterHeads1")->trigger();
    TRTFEditForm* editor = form_->EditForm();
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->isVisible());
    auto* edit = editor->findChild<QLineEdit*>(QStringLiteral("LetterheadPathEdit"));
    EXPECT_EQ(edit->text().toStdString(), env_.programFolder);
    // The path is typed without a trailing slash, and closing the editor stores it with one, as
    // the expectations show.
    edit->setText(QString::fromStdString(root_ + "/letters"));
    editor->close();
    EXPECT_EQ(app_->CurrentSettings().LetterheadPath, other);
    EXPECT_EQ(store_.Snapshot().at("Letterhead Path"), other);
    // Reopening must show the saved folder in the same editor window.
    Action("LetterHeads1")->trigger();
    EXPECT_EQ(form_->EditForm(), editor) << "one editor window, reused";
    EXPECT_EQ(edit->text().toStdString(), other);
    editor->close();
}

TEST_F(MainWindowTest, EntitiesOpensTheOrganisationEditorModally) {
    Make();
    bool wasModal = false;
    // The organisation editor runs its own event loop, so trigger does not return until it closes;
    // a zero timer fires inside that loop, checks the dialog and rejects it.
    QTimer::singleShot(0, [&] {
        wasModal = form_->OrgForm() && form_->OrgForm()->isModal() && form_->OrgForm()->isVisible();
        if (form_->OrgForm()) form_->OrgForm()->reject();
    });
    Action("Entities1")->trigger();
    EXPECT_TRUE(wasModal);
}

}  // namespace
}  // namespace qv::gui

namespace qv::gui {
namespace {

// True when a loopback TCP connection to the port succeeds. The connect is blocking, and the
// socket is closed either way.
bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The printer check creates the queue and says so in a box; with nobody at
// the desk the job port must already take jobs while that box waits.
TEST_F(MainWindowTest, JobPortIsOpenWhileTheStartUpBoxWaits) {
    // Real Qt boxes are used here instead of scripted answers, so Make cannot be used. The same
    // parts are built by hand, with PrinterAdmin given the Application's prompts.
    QtPrompts boxes;
    app_ = std::make_unique<Application>(env_, store_, boxes, autostart_);
    printers_ = std::make_unique<PrinterAdmin>(app_->SettingsHolder(), app_->Log(), app_->Prompts(), queues_, true);
    app_->GetHooks().checkPrinterPort = [this](Application&) { return printers_->CheckPrinterPort(); };
    FormParts parts;
    parts.printers = printers_.get();
    form_ = std::make_unique<TVXPrinterHandlerForm>(*app_, parts, std::make_unique<FakeShell>(true));

    QString boxText;
    bool listening = false, accepting = false;
    // The box blocks FormCreate in its own event loop. The poll answers it from inside that loop,
    // after noting whether the listener is active and whether the port accepts connections at that
    // moment.
    WhenShown<QMessageBox>([&](QMessageBox* box) {
        boxText = box->text();
        listening = app_->ListenerActive();
        accepting = Accepts(port_);
        box->button(QMessageBox::Ok)->click();
    });
    form_->FormCreate();
    EXPECT_EQ(boxText, "Printer Created successfully");
    EXPECT_TRUE(listening);
    EXPECT_TRUE(accepting);
    // FakeQueues starts empty here, so the printer check must have added exactly one raw queue
    // pointing at the listener port.
    ASSERT_EQ(queues_.queues.size(), 1u);
    EXPECT_EQ(queues_.queues[0].deviceUri, "socket://127.0.0.1:" + std::to_string(port_));
    EXPECT_TRUE(Logged("Printer Quorvel created on socket://127.0.0.1:" + std::to_string(port_)));
    EXPECT_EQ(app_->StatusText(), "Listening to Quorvel port");
    // The test takes everything down itself, so TearDown later finds both form_ and app_ null and
    // only removes the folder.
    form_.reset();
    app_->Shutdown();
    app_.reset();  // it holds the boxes, which go with this test
}

// A copy's job port answering "SVRINFO" only when the test lets it, so that
// the query is seen waiting.
class HeldServer {
public:
    // Binds any free loopback port and starts serving at once, so a client may connect before the
    // constructor returns.
    explicit HeldServer(std::string reply) : reply_(std::move(reply)) {
        listen_ = BindAnyLoopbackPort(&port_);
        listen(listen_, 4);
        thread_ = std::thread([this] { Serve(); });
    }
    // Setting stop_ ends both Serve's accept loop, within one 50 ms poll, and any hold; the thread
    // is joined before the listening socket is closed.
    ~HeldServer() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
    bool Asked() const { return asked_.load(); }
    void Release() { released_ = true; }

private:
    // Readability within ms milliseconds; false on timeout or poll error.
    static bool Wait(int fd, int ms) {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }
    // One connection at a time. It reads until a newline, a 5 s silence or a closed peer, marks
    // asked_, holds until Release or stop, then sends the fixed reply whatever was asked.
    void Serve() {
        while (!stop_) {
            if (!Wait(listen_, 50)) continue;
            const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::string request;
            char buf[64];
            while (request.find('\n') == std::string::npos && Wait(c, 5000)) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            asked_ = true;
            while (!stop_ && !released_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the test
            // process.
            send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    std::string reply_;
    int listen_ = -1;
    int port_ = 0;
    // Atomic because the serving thread and the test thread both read and write these flags.
    std::atomic<bool> stop_{false}, asked_{false}, released_{false};
    std::thread thread_;
};

// Settings saves, with the thread each came from.
class WatchedStore : public MemorySettingsStore {
public:
    // Notes the calling thread under the lock, then stores as usual, so the test can tell which
    // thread each save came from.
    size_t Save(const std::vector<std::pair<std::string, std::string>>& values) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            savers_.push_back(std::this_thread::get_id());
        }
        return MemorySettingsStore::Save(values);
    }
    // Returns a copy taken under the lock, so it can be read while other threads save.
    std::vector<std::thread::id> Savers() {
        std::lock_guard<std::mutex> lock(mutex_);
        return savers_;
    }

private:
    std::mutex mutex_;
    std::vector<std::thread::id> savers_;
};

// The server query waits seconds on the network: the window keeps working
// under the wait cursor, and what the query found is applied on its thread.
TEST_F(MainWindowTest, ServerQueryRunsOffTheWindowThread) {
    // how names the case and also decides its starting settings below; ask starts the query in the
    // way that case describes.
    struct Case {
        const char* how;
        std::function<void(TVXPrinterHandlerForm&, MainWindowTest&, ScriptedPrompts&, const std::string& server)> ask;
    };
    const std::vector<Case> cases = {
        {"the mode item with a configured server",
         [](TVXPrinterHandlerForm& form, MainWindowTest&, ScriptedPrompts&, const std::string&) {
             form.findChild<QAction*>(QStringLiteral("UseQuorvelVirtualPrinter1"))->trigger();
         }},
        {"a server typed in client mode",
         [](TVXPrinterHandlerForm& form, MainWindowTest&, ScriptedPrompts& prompts, const std::string& server) {
             // The queued input answers the server prompt that Button1 raises in client mode.
             prompts.QueueInput(server);
             form.findChild<QPushButton*>(QStringLiteral("Button1"))->click();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Each case gets its own server, store, prompts and Application, so saves and domains from
        // one case cannot leak into the next.
        HeldServer server(std::string("DOMAINS:9105\x01john@harbourside.example.org\r\n"));
        WatchedStore store;
        store.Set("Port", std::to_string(FreeLoopbackPort()));
        store.Set("Save Path", root_ + "/out/");
        // The typed case starts in mode 0 with no server stored; the other starts in mode 1 with
        // the server already configured.
        const bool typed = std::string(c.how).find("typed") != std::string::npos;
        store.Set("Save Mode", typed ? "0" : "1");
        if (!typed) store.Set("QuorvelServer", server.Address());
        ScriptedPrompts prompts;
        Application app(env_, store, prompts, autostart_);
        ServerDirectory directory(app.SettingsHolder(), app.Log(), prompts);
        // Never started: nothing is broadcast, the list holds what the query found.
        directory.SetLocator(std::make_shared<TQVPtrLocator>(true, 0, 9105, true));
        Application::Hooks& hooks = app.GetHooks();
        hooks.probePeers = [&] { directory.ProbePeers(); };
        hooks.queryServer = [&](const std::string& s) { directory.QueryServer(s); };
        hooks.refreshDomainList = [&] { directory.RefreshDomainList(); };
        hooks.clearDomainList = [&] { directory.ClearDomainList(); };
        FormParts parts;
        parts.directory = &directory;
        {
            // The form is scoped so that it is destroyed before the directory and the Application
            // shut down.
            TVXPrinterHandlerForm form(app, parts, std::make_unique<FakeShell>(true));
            form.FormCreate();
            // Only saves made after the query starts are checked against the thread.
            const size_t savesBefore = store.Savers().size();

            c.ask(form, *this, prompts, server.Address());
            // Back here while the server still holds its answer: the window's thread is free.
            ASSERT_TRUE(WaitUntil([&] { return server.Asked(); }));
            // Mode 0 is already in force while the server still holds its answer.
            EXPECT_EQ(app.CurrentSettings().SaveMode, 0);
            bool ticked = false;
            // The zero timer can fire only if the window's thread is running its event loop, so
            // ticked proves the query does not block it.
            QTimer::singleShot(0, &form, [&] { ticked = true; });
            EXPECT_TRUE(WaitUntil([&] { return ticked; }));
            ASSERT_NE(QApplication::overrideCursor(), nullptr);
            EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);

            // Once released, the reply reaches the domain list, the wait cursor is removed, and
            // the server address and mode are saved.
            server.Release();
            auto* domains = form.findChild<QListWidget*>(QStringLiteral("DomainList"));
            ASSERT_TRUE(WaitUntil([&] {
                return domains->count() == 1 && domains->item(0)->text() == "harbourside.example.org (127.0.0.1)";
            })) << (domains->count() ? domains->item(0)->text().toStdString() : std::string("(empty)"));
            EXPECT_TRUE(WaitUntil([] { return QApplication::overrideCursor() == nullptr; }));
            EXPECT_EQ(store.Snapshot().at("QuorvelServer"), server.Address());
            EXPECT_EQ(store.Snapshot().at("Save Mode"), "0");
            const auto savers = store.Savers();
            ASSERT_GT(savers.size(), savesBefore);
            // Every save made after the query must come from this thread, the window's, not from
            // the thread that waited on the network.
            for (size_t i = savesBefore; i < savers.size(); ++i) EXPECT_EQ(savers[i], std::this_thread::get_id());
        }
        // The directory is shut down before the Application whose settings and log it uses.
        directory.Shutdown();
        app.Shutdown();
    }
}

}  // namespace
}  // namespace qv::gui
