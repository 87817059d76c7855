/*
 * Runs the program's main status window. It shows the core's settings view, the log and the
 * indicator, passes each control and menu item to the core (Application and the optional parts),
 * and hides to the notification area instead of closing. Reports from the core on any thread go
 * through a UiBridge held by shared pointer and reach the window as signals, queued except for the
 * busy cursor. Server work runs one job at a time on a worker thread, and its completion is posted
 * back to this thread. FormCreate starts the timer; FormClose stops everything once, guarded by
 * ended_, and the destructor clears every hook the constructor set.
 */
#include "gui/VXPrinterHandlerForm.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFocusEvent>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include "admin/PrinterAdmin.h"
#include "app/Application.h"
#include "delivery/QVPtrLocator.h"
#include "delivery/ServerDirectory.h"
#include "gui/QVOrgEntityForm.h"
#include "gui/QtText.h"
#include "gui/RTFEditForm.h"
#include "gui/TrayIcong.h"
#include "gui/Widgets.h"
#include "signing/SigningMonitor.h"
#include "signing/TokenSession.h"

namespace qv::gui {

// Carries what the core reports from any thread to the window, always by a
// queued signal; it outlives the window while a job thread still holds it.
class UiBridge : public QObject {
    Q_OBJECT
signals:
    void logLine(const QString& line);
    void viewChanged();
    void busy(bool on);
    void restore();
};

namespace {

// Sizes of the status window and its parts.
constexpr int kClientWidth = 269;
constexpr int kClientHeight = 396;
constexpr int kFormLeft = 225;
constexpr int kFormTop = 205;
constexpr int kMinWidth = 250;
constexpr int kMaxWidth = 600;
constexpr int kMinHeight = 385;
constexpr int kMaxHeight = 450;
constexpr int kGroupHeight = 41;
constexpr int kButtonWidth = 17;
constexpr int kButtonHeight = 18;
constexpr int kTimerIntervalMs = 1000;

// Red is the indicator's default and marks the token label and the monitor path label; lime is one
// indicator state.
const QColor kRed(255, 0, 0);
const QColor kLime(0, 255, 0);

// Each group is a fixed-height box with a single row layout. The helpers below add their widget to
// that row in call order, so a group's controls appear left to right as created.
QGroupBox* MakeGroup(QWidget* parent, const char* name, const QString& caption) {
    auto* g = new QGroupBox(caption, parent);
    g->setObjectName(QLatin1String(name));
    g->setFixedHeight(kGroupHeight);
    auto* row = new QHBoxLayout(g);
    // The group box keeps its title out of the layout's area already.
    row->setContentsMargins(6, 0, 6, 2);
    row->setSpacing(4);
    return g;
}

// The ".." button takes focus only by Tab, so clicking it does not move focus to it.
QPushButton* MakeDots(QGroupBox* group, const char* name) {
    auto* b = new QPushButton(QStringLiteral(".."), group);
    b->setObjectName(QLatin1String(name));
    b->setFixedSize(kButtonWidth, kButtonHeight);
    b->setFocusPolicy(Qt::TabFocus);
    group->layout()->addWidget(b);
    return b;
}

// The Ignored horizontal policy lets the layout give the label any width, so a long caption is cut
// off instead of widening the group; the minimum keeps it 20 pixels wide.
ClickLabel* MakeValue(QGroupBox* group, const char* name, const QString& caption) {
    auto* l = new ClickLabel(caption, group);
    l->setObjectName(QLatin1String(name));
    l->setFixedHeight(kButtonHeight);
    l->setMinimumWidth(20);
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    SetInfoBackground(l);
    group->layout()->addWidget(l);
    return l;
}

// A list one row high, with no scroll bars or frame, so it looks like a value field showing its
// first item.
QListWidget* MakeOneLineList(QGroupBox* group, const char* name, const QString& hint) {
    auto* list = new QListWidget(group);
    list->setObjectName(QLatin1String(name));
    list->setFixedHeight(kButtonHeight);
    list->setToolTip(hint);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setFrameShape(QFrame::NoFrame);
    list->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    SetInfoBackground(list);
    group->layout()->addWidget(list);
    return list;
}

QAction* MakeAction(QMenu* menu, const char* name, const QString& caption, bool checkable = false) {
    QAction* a = menu->addAction(caption);
    a->setObjectName(QLatin1String(name));
    a->setCheckable(checkable);
    return a;
}

// The program's own icon: a sheet coming out of a printer.
QIcon ProgramIcon() {
    // Drawn at 32 by 32 pixels on a transparent pixmap; the constructor uses it only when the
    // application has no window icon yet.
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(20, 40, 90), 1.5));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(9, 3, 14, 12));
    p.setBrush(QColor(40, 90, 170));
    p.drawRoundedRect(QRectF(3, 12, 26, 12), 3, 3);
    p.setBrush(Qt::white);
    p.drawRect(QRectF(9, 20, 14, 9));
    p.setPen(QPen(QColor(40, 90, 170), 1.2));
    p.drawLine(QPointF(11, 23.5), QPointF(21, 23.5));
    p.drawLine(QPointF(11, 26), QPointF(18, 26));
    return QIcon(pm);
}

QStringList ToQList(const std::vector<std::string>& items) {
    QStringList list;
    for (const std::string& s : items) list << ToQ(s);
    return list;
}

// Leaves the list untouched when its texts already match, so the refresh on every timer tick does
// not reset its scroll position or selection.
void SetItems(QListWidget* list, const QStringList& items) {
    QStringList current;
    for (int i = 0; i < list->count(); ++i) current << list->item(i)->text();
    if (current == items) return;
    list->clear();
    list->addItems(items);
}

}  // namespace

// The bridge's deleter uses deleteLater, so the last holder, possibly a job thread, releases it
// without deleting the QObject directly from that thread.
TVXPrinterHandlerForm::TVXPrinterHandlerForm(Application& app, FormParts parts, std::unique_ptr<TrayShell> trayShell,
                                             QWidget* parent)
    : QMainWindow(parent), app_(app), parts_(parts), bridge_(new UiBridge, [](UiBridge* b) { b->deleteLater(); }) {
    if (QApplication::windowIcon().isNull()) QApplication::setWindowIcon(ProgramIcon());
    BuildWindow();
    BuildMenus();

    // A shell handed in is used as given; without one, the QSystemTrayIcon shell is made. The icon
    // object is a child of this window.
    TrayIcong1 = new TTrayIcong(trayShell ? std::move(trayShell) : MakeQtTrayShell(), this);
    TrayIcong1->setObjectName(QStringLiteral("TrayIcong1"));
    TrayIcong1->SetIcon(QApplication::windowIcon());
    TrayIcong1->SetPopupMenu(TrayPopup);
    // Restore shows the window through showMainWindow, then raises and activates it through
    // OnRestore.
    TrayIcong1->showMainWindow = [this] { show(); };
    TrayIcong1->OnRestore = [this] { TrayIcong1Restore(); };
    // A double click on the icon restores the window, as "&Restore" does.
    TrayIcong1->OnDblClick = [this] { Restore1Click(); };

    // What the core reports from job threads reaches the window queued.
    connect(bridge_.get(), &UiBridge::logLine, this, &TVXPrinterHandlerForm::logLineAdded, Qt::QueuedConnection);
    // The bridge's log line is emitted again as this window's logLineAdded signal, which also
    // reaches AddMemoLine queued, so each line is added after the current handler returns.
    connect(this, &TVXPrinterHandlerForm::logLineAdded, this, &TVXPrinterHandlerForm::AddMemoLine,
            Qt::QueuedConnection);
    connect(bridge_.get(), &UiBridge::viewChanged, this, &TVXPrinterHandlerForm::RefreshDisplay, Qt::QueuedConnection);
    // A server query made from a menu handler blocks this thread: the wait
    // cursor must be set before it starts, not queued until after it ends.
    connect(bridge_.get(), &UiBridge::busy, this, &TVXPrinterHandlerForm::Busy, Qt::AutoConnection);
    connect(bridge_.get(), &UiBridge::restore, this, &TVXPrinterHandlerForm::Restore1Click, Qt::QueuedConnection);
    // The lambdas handed to the core hold copies of this shared pointer, so the bridge lives as
    // long as any of them, even past the window.
    std::shared_ptr<UiBridge> bridge = bridge_;
    app_.Log().SetListener([bridge](const std::string& line) { emit bridge->logLine(ToQLines(line)); });
    // Lines logged before the window existed are put in the memo once, in the order Lines() gives
    // them, and the view goes to the top, where new lines arrive.
    for (const std::string& line : app_.Log().Lines()) Memo1->appendPlainText(ToQLines(line));
    Memo1->moveCursor(QTextCursor::Start);
    app_.GetHooks().viewChanged = [bridge] { emit bridge->viewChanged(); };
    app_.GetHooks().restoreWindow = [bridge] { emit bridge->restore(); };
    // Server queries wait on the network for seconds: never on this thread.
    app_.GetHooks().inBackground = [this](std::function<void()> work, std::function<void()> done) {
        RunInBackground(std::move(work), std::move(done));
    };
    if (parts_.directory) {
        // A directory change only asks for a refresh; RefreshDomainList then reads the domain
        // items again.
        parts_.directory->DomainList().SetListener([bridge](const std::vector<std::string>&) { emit bridge->viewChanged(); });
        parts_.directory->SetBusyHook([bridge](bool on) { emit bridge->busy(on); });
    }
    if (parts_.signing) parts_.signing->SetViewListener([bridge] { emit bridge->viewChanged(); });
    // The printers part's busy hook calls Busy directly, not through the bridge.
    if (parts_.printers) parts_.printers->SetBusyHook([this](bool on) { Busy(on); });

    // Report_PrinterLabelClick asks through this member, which shows ChoosePrinterDialog over this
    // window.
    choosePrinter_ = [this](const std::vector<std::string>& printers, const std::string& current) {
        return ChoosePrinterDialog(this, printers, current);
    };
    // Quitting from elsewhere still runs the shutdown; FormClose does its work only once, however
    // often it is called.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { FormClose(); });
}

TVXPrinterHandlerForm::~TVXPrinterHandlerForm() {
    // The worker is joined first, so no job thread is still running when the members go.
    EndBackgroundWork();
    delete rtfEditForm_;  // a window of its own, not a child of this one
    // Nothing in the core may reach for the window once it is gone.
    app_.Log().SetListener({});
    app_.GetHooks().viewChanged = {};
    app_.GetHooks().restoreWindow = {};
    app_.GetHooks().inBackground = {};
    if (parts_.directory) {
        parts_.directory->DomainList().SetListener({});
        parts_.directory->SetBusyHook({});
    }
    if (parts_.signing) parts_.signing->SetViewListener({});
    if (parts_.printers) parts_.printers->SetBusyHook({});
}

// Lays out the panel as one column of fixed-height groups above the memo, which takes the
// remaining height.
void TVXPrinterHandlerForm::BuildWindow() {
    setObjectName(QStringLiteral("VXPrinterHandlerForm"));
    setWindowTitle(QStringLiteral("Quorvel Virtual Printer"));
    // Only the system menu and the close box; stays above other windows.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint);
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);

    Panel1 = new QFrame(this);
    Panel1->setObjectName(QStringLiteral("Panel1"));
    Panel1->setFrameShape(QFrame::Panel);
    Panel1->setFrameShadow(QFrame::Sunken);
    Panel1->setToolTip(QStringLiteral("Quorvel Virtual Printer Manager"));
    setCentralWidget(Panel1);
    auto* column = new QVBoxLayout(Panel1);
    column->setContentsMargins(3, 3, 3, 3);
    column->setSpacing(0);

    StatusGroup = MakeGroup(Panel1, "StatusGroup", QStringLiteral("Status"));
    Shape1 = new QFrame(StatusGroup);
    Shape1->setObjectName(QStringLiteral("Shape1"));
    Shape1->setFixedSize(17, 21);
    Shape1->setFrameShape(QFrame::Box);
    Shape1->setAutoFillBackground(true);
    StatusGroup->layout()->addWidget(Shape1);
    VPStatusLabel = MakeValue(StatusGroup, "VPStatusLabel", QStringLiteral("Inactive"));
    column->addWidget(StatusGroup);

    PrinterPortGroup = MakeGroup(Panel1, "PrinterPortGroup", QStringLiteral("Printer Port"));
    PPortButton = MakeDots(PrinterPortGroup, "PPortButton");
    // The port box starts disabled, with a default text. PPortButton enables it, and leaving it
    // runs PortEditExit through the event filter.
    PortEdit = new QLineEdit(QStringLiteral("9105"), PrinterPortGroup);
    PortEdit->setObjectName(QStringLiteral("PortEdit"));
    PortEdit->setFixedSize(50, kButtonHeight + 2);
    PortEdit->setEnabled(false);
    PortEdit->installEventFilter(this);
    PrinterPortGroup->layout()->addWidget(PortEdit);
    // The stretch keeps the port box at its fixed width on the left.
    static_cast<QHBoxLayout*>(PrinterPortGroup->layout())->addStretch(1);
    column->addWidget(PrinterPortGroup);

    VirtualPrintersGroup = MakeGroup(Panel1, "VirtualPrintersGroup", QStringLiteral("Virtual Printers"));
    Button2 = MakeDots(VirtualPrintersGroup, "Button2");
    PrinterList = MakeOneLineList(VirtualPrintersGroup, "PrinterList", QStringLiteral("I am connected to these Windows printers"));
    column->addWidget(VirtualPrintersGroup);

    LetterPrinterGroup = MakeGroup(Panel1, "LetterPrinterGroup", QStringLiteral("Letter Printer"));
    ReportPrinterBtn = MakeDots(LetterPrinterGroup, "ReportPrinterBtn");
    Report_PrinterLabel = MakeValue(LetterPrinterGroup, "Report_PrinterLabel", QStringLiteral("No Letter Printer Set"));
    column->addWidget(LetterPrinterGroup);

    FilePathOrQuorvelGroup = MakeGroup(Panel1, "FilePathOrQuorvelGroup", QStringLiteral("File path/Quorvel Client "));
    Button1 = MakeDots(FilePathOrQuorvelGroup, "Button1");
    SaveToPathLabel =
        MakeValue(FilePathOrQuorvelGroup, "SaveToPathLabel", QStringLiteral("No File Path or Quorvel Server Detected"));
    DomainList = MakeOneLineList(FilePathOrQuorvelGroup, "DomainList", QStringLiteral("I can send to these domains"));
    // Mouse events on a list arrive at its viewport, so the filter is installed there to see
    // clicks.
    DomainList->viewport()->installEventFilter(this);
    column->addWidget(FilePathOrQuorvelGroup);

    HeSATokenGroup = MakeGroup(Panel1, "HeSATokenGroup", QStringLiteral("HeSA Tokens - Not logged on "));
    TokenLogonbtn = MakeDots(HeSATokenGroup, "TokenLogonbtn");
    TokenLabel = MakeValue(HeSATokenGroup, "TokenLabel", QStringLiteral("Not logged on"));
    column->addWidget(HeSATokenGroup);

    SigningPathGroup = MakeGroup(Panel1, "SigningPathGroup", QStringLiteral("Monitor Path for Signing"));
    SigningPathGroup->setToolTip(QStringLiteral("Watches for files arriving in a folder "));
    MonitorFileBtn = MakeDots(SigningPathGroup, "MonitorFileBtn");
    MonitorPathLabel = MakeValue(SigningPathGroup, "MonitorPathLabel", QStringLiteral("No Monitor File Path set"));
    column->addWidget(SigningPathGroup);

    Memo1 = new QPlainTextEdit(Panel1);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    Memo1->setReadOnly(true);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    column->addWidget(Memo1, 1);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // Timer1 is started only in FormCreate and stopped in FormClose.
    Timer1->setInterval(kTimerIntervalMs);
    connect(Timer1, &QTimer::timeout, this, &TVXPrinterHandlerForm::Timer1Timer);

    connect(PPortButton, &QPushButton::clicked, this, &TVXPrinterHandlerForm::PPortButtonClick);
    connect(ReportPrinterBtn, &QPushButton::clicked, this, &TVXPrinterHandlerForm::Report_PrinterLabelClick);
    connect(Report_PrinterLabel, &ClickLabel::clicked, this, &TVXPrinterHandlerForm::Report_PrinterLabelClick);
    // A group's button and label share one handler that calls the core and then refreshes the
    // view, so the captions show the result at once.
    auto saveToPath = [this] {
        app_.SaveToPathLabelClick();
        RefreshDisplay();
    };
    connect(Button1, &QPushButton::clicked, this, saveToPath);
    connect(SaveToPathLabel, &ClickLabel::clicked, this, saveToPath);
    auto logon = [this] {
        // Without a signing part the click only refreshes.
        if (parts_.signing) parts_.signing->TokenLogonbtnClick();
        RefreshDisplay();
    };
    connect(TokenLogonbtn, &QPushButton::clicked, this, logon);
    connect(TokenLabel, &ClickLabel::clicked, this, logon);
    auto monitorFolder = [this] {
        if (parts_.monitor) parts_.monitor->MonitorFileBtnClick();
        RefreshDisplay();
    };
    connect(MonitorFileBtn, &QPushButton::clicked, this, monitorFolder);
    connect(MonitorPathLabel, &ClickLabel::clicked, this, monitorFolder);

    setMinimumSize(kMinWidth, kMinHeight);
    setMaximumSize(kMaxWidth, kMaxHeight);
}

// Creates the main menu, a hidden Temp menu and the notification-area pop-up, and connects their
// items; most items call the core and then RefreshDisplay.
void TVXPrinterHandlerForm::BuildMenus() {
    QMenuBar* MainMenu1 = menuBar();
    MainMenu1->setObjectName(QStringLiteral("MainMenu1"));

    QMenu* settings = MainMenu1->addMenu(QStringLiteral("&Settings"));
    settings->setObjectName(QStringLiteral("Settings1"));
    Enable1 = MakeAction(settings, "Enable1", QStringLiteral("Quorvel Printer &Enabled"), true);
    // These first check states are overwritten by RefreshDisplay from the core's view.
    Enable1->setChecked(true);
    AutoStart = MakeAction(settings, "AutoStart", QStringLiteral("&Auto Start at logon"), true);
    UseMsgRecipientHeader1 = MakeAction(settings, "UseMsgRecipientHeader1", QStringLiteral("&Use MsgRecipient Header"), true);
    SignusingHeSAToken1 = MakeAction(settings, "SignusingHeSAToken1", QStringLiteral("&Sign using HeSA Token"), true);
    SignusingHeSAToken1->setChecked(true);
    MonitorPathforfilestoSign1 =
        MakeAction(settings, "MonitorPathforfilestoSign1", QStringLiteral("&Monitor Path for files to Sign"), true);
    settings->addSeparator();
    CreateQuorvelPrinter1 = MakeAction(settings, "CreateQuorvelPrinter1", QStringLiteral("&Create Quorvel Printer"));
    settings->addSeparator();
    Hide1 = MakeAction(settings, "Hide1", QStringLiteral("&Hide"));
    // Ctrl+H hides the window to the notification area through Hide1Click.
    Hide1->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    settings->addSeparator();
    Exit1 = MakeAction(settings, "Exit1", QStringLiteral("E&xit"));

    QMenu* edit = MainMenu1->addMenu(QStringLiteral("&Edit"));
    edit->setObjectName(QStringLiteral("Edit1"));
    LetterHeads1 = MakeAction(edit, "LetterHeads1", QStringLiteral("&Letter Heads"));

    QMenu* mode = MainMenu1->addMenu(QStringLiteral("&Mode"));
    mode->setObjectName(QStringLiteral("Mode1"));
    mode->setToolTipsVisible(true);
    ModeGroup = new QActionGroup(this);
    // The group lets only one mode be checked, and RefreshDisplay then sets the checks from the
    // core's checkedMode, so a mode the core did not take does not stay checked.
    ModeGroup->setExclusive(true);
    SavetoFile1 = MakeAction(mode, "SavetoFile1", QStringLiteral("&Save to File path"), true);
    UseQuorvelVirtualPrinter1 =
        MakeAction(mode, "UseQuorvelVirtualPrinter1", QStringLiteral("S&end to Quorvel Virtual Printer"), true);
    QuorvelClientMode1 = MakeAction(mode, "QuorvelClientMode1", QStringLiteral("&Act as Quorvel Virtual Printer"), true);
    QuorvelClientMode1->setToolTip(QStringLiteral("Accept Messages From other Quorvel Printers on the network"));
    QuorvelClientMode1->setStatusTip(QuorvelClientMode1->toolTip());
    for (QAction* a : {SavetoFile1, UseQuorvelVirtualPrinter1, QuorvelClientMode1}) ModeGroup->addAction(a);

    QMenu* temp = MainMenu1->addMenu(QStringLiteral("Temp"));
    temp->setObjectName(QStringLiteral("Temp1"));
    // The Temp menu's title is hidden, so its items do not appear in the menu bar.
    temp->menuAction()->setVisible(false);
    LocateQuorvel1 = MakeAction(temp, "LocateQuorvel1", QStringLiteral("&Locate Quorvel"));
    ListKnowPeers1 = MakeAction(temp, "ListKnowPeers1", QStringLiteral("&Shown Known Quorvels "));
    Entities1 = MakeAction(temp, "Entities1", QStringLiteral("&Entities"));
    LoadDoc1 = MakeAction(temp, "LoadDoc1", QStringLiteral("&Load Doc"));
    ShowLetterForm1 = MakeAction(temp, "ShowLetterForm1", QStringLiteral("Show Letter Form"));

    // The pop-up shown by the notification-area icon: Restore brings the window back, and Exit
    // ends the program as the Settings menu's Exit does.
    TrayPopup = new QMenu(this);
    TrayPopup->setObjectName(QStringLiteral("TrayPopup"));
    Restore1 = MakeAction(TrayPopup, "Restore1", QStringLiteral("&Restore"));
    Exit2 = MakeAction(TrayPopup, "Exit2", QStringLiteral("E&xit"));

    // Wraps a handler so the view is refreshed after it runs; the handler is copied into the
    // returned lambda.
    auto then = [this](auto handler) {
        return [this, handler] {
            handler();
            RefreshDisplay();
        };
    };
    // Qt toggles a checkable item before triggered reaches the handler; the refresh then replaces
    // that state with the core's value.
    connect(Enable1, &QAction::triggered, this, then([this] { app_.Enable1Click(); }));
    connect(AutoStart, &QAction::triggered, this, then([this] { app_.AutoStartClick(); }));
    connect(UseMsgRecipientHeader1, &QAction::triggered, this, then([this] { app_.UseMsgRecipientHeader1Click(); }));
    connect(SignusingHeSAToken1, &QAction::triggered, this, then([this] {
                if (parts_.signing) parts_.signing->SignusingHeSAToken1Click();
            }));
    connect(MonitorPathforfilestoSign1, &QAction::triggered, this, then([this] {
                if (parts_.monitor) parts_.monitor->MonitorPathforfilestoSign1Click();
            }));
    connect(CreateQuorvelPrinter1, &QAction::triggered, this, &TVXPrinterHandlerForm::CreateQuorvelPrinter1Click);
    connect(Hide1, &QAction::triggered, this, &TVXPrinterHandlerForm::Hide1Click);
    connect(Exit1, &QAction::triggered, this, &TVXPrinterHandlerForm::Exit1Click);
    connect(LetterHeads1, &QAction::triggered, this, &TVXPrinterHandlerForm::LetterHeads1Click);
    connect(SavetoFile1, &QAction::triggered, this, then([this] { app_.SavetoFile1Click(); }));
    connect(UseQuorvelVirtualPrinter1, &QAction::triggered, this, then([this] { app_.UseQuorvelVirtualPrinter1Click(); }));
    connect(QuorvelClientMode1, &QAction::triggered, this, then([this] { app_.QuorvelClientMode1Click(); }));
    connect(LocateQuorvel1, &QAction::triggered, this, &TVXPrinterHandlerForm::LocateQuorvel1Click);
    connect(Entities1, &QAction::triggered, this, &TVXPrinterHandlerForm::Entities1Click);
    connect(Restore1, &QAction::triggered, this, &TVXPrinterHandlerForm::Restore1Click);
    connect(Exit2, &QAction::triggered, this, &TVXPrinterHandlerForm::Exit2Click);
}

void TVXPrinterHandlerForm::FormCreate() {
    // The window gets its starting place and client size, plus the menu bar's height, before the
    // core sets up its state.
    setGeometry(kFormLeft, kFormTop, kClientWidth, kClientHeight + menuBar()->sizeHint().height());
    app_.FormCreate();
    // Indicator: tag 2, red (the application set its state).
    RefreshIndicator();
    SignusingHeSAToken1->setChecked(app_.View().signChecked);
    MonitorPathforfilestoSign1->setChecked(app_.View().monitorChecked);
    RefreshDisplay();
    // From here on, Timer1Timer runs every kTimerIntervalMs.
    Timer1->start();
}

void TVXPrinterHandlerForm::RefreshDisplay() {
    // Once the program has ended the widgets stay as they are, even if queued view changes still
    // arrive.
    if (ended_) return;
    // One copy of the core's view supplies all the settings widgets below.
    const SettingsView v = app_.View();
    CreateQuorvelPrinter1->setEnabled(v.createPrinterEnabled);
    Enable1->setChecked(v.enabledChecked);
    AutoStart->setChecked(v.autoStartChecked);
    UseMsgRecipientHeader1->setChecked(v.msgRecipientChecked);
    SignusingHeSAToken1->setChecked(v.signChecked);
    MonitorPathforfilestoSign1->setChecked(v.monitorChecked);
    SaveToPathLabel->setText(ToQ(v.saveToPathCaption));
    SaveToPathLabel->setToolTip(ToQ(v.saveToPathHint));
    FilePathOrQuorvelGroup->setTitle(ToQ(v.filePathGroupCaption));
    SavetoFile1->setChecked(v.checkedMode == kSaveModeFile);
    UseQuorvelVirtualPrinter1->setChecked(v.checkedMode == kSaveModeClient);
    QuorvelClientMode1->setChecked(v.checkedMode == kSaveModeServer);
    DomainList->setVisible(v.domainListVisible);
    SaveToPathLabel->setVisible(v.saveToPathLabelVisible);
    Report_PrinterLabel->setText(ToQ(v.reportPrinterCaption));
    MonitorPathLabel->setText(ToQ(v.monitorPathCaption));
    // SetItems leaves the printer list alone when nothing changed.
    SetItems(PrinterList, ToQList(v.printerList));
    // The port box is set when the port changes, not while the user types in it.
    if (v.portText != shownPort_) {
        // shownPort_ holds the last port the core reported, so text the user is typing stays until
        // the core's port itself changes.
        shownPort_ = v.portText;
        PortEdit->setText(ToQ(v.portText));
    }
    RefreshDomainList();
    if (parts_.signing) {
        const TokenView t = parts_.signing->View();
        HeSATokenGroup->setVisible(t.hesaTokenGroupVisible);
        HeSATokenGroup->setTitle(ToQ(t.hesaTokenGroupCaption));
        TokenLabel->setText(ToQ(t.tokenLabelCaption));
        QPalette p = TokenLabel->palette();
        // The token label is red when the view asks for it, and the application's normal text
        // colour otherwise.
        p.setColor(QPalette::WindowText, t.tokenLabelRed ? kRed : QApplication::palette().color(QPalette::WindowText));
        TokenLabel->setPalette(p);
        // The signing part's view decides whether the signing path group shows, even when there is
        // no monitor part.
        SigningPathGroup->setVisible(t.signingPathGroupVisible);
    } else {
        // Without a signing part the token group is hidden, and the signing path group keeps its
        // last visibility.
        HeSATokenGroup->setVisible(false);
    }
    if (parts_.monitor) {
        const MonitorView m = parts_.monitor->View();
        SigningPathGroup->setTitle(ToQ(m.signingPathGroupCaption));
        // A red background flags the monitor path; otherwise the label gets the information
        // background again.
        if (m.monitorPathLabelRed) SetBackground(MonitorPathLabel, kRed);
        else SetInfoBackground(MonitorPathLabel);
    }
}

void TVXPrinterHandlerForm::RefreshDomainList() {
    // Without a directory part the domain list keeps whatever it holds.
    if (parts_.directory) SetItems(DomainList, ToQList(parts_.directory->DomainList().Items()));
}

void TVXPrinterHandlerForm::RefreshIndicator() {
    // Starts red, so the Red case needs no action.
    QColor colour = kRed;
    switch (app_.IndicatorColourNow()) {
        case IndicatorColour::Lime: colour = kLime; break;
        case IndicatorColour::ButtonFace: colour = QApplication::palette().color(QPalette::Button); break;
        case IndicatorColour::Red: break;
    }
    SetBackground(Shape1, colour);
}

void TVXPrinterHandlerForm::Timer1Timer() {
    if (ended_) return;
    // Each tick lets the core do its periodic work, then shows its status text, the indicator and
    // the whole view.
    app_.Timer1Timer();
    VPStatusLabel->setText(ToQ(app_.StatusText()));
    RefreshIndicator();
    RefreshDisplay();
}

void TVXPrinterHandlerForm::AddMemoLine(const QString& line) {
    // Newest first; past kMemoMaxLines lines the oldest go, down to kMemoTrimmedLines.
    QTextDocument* doc = Memo1->document();
    // The first line replaces the empty document, so no empty line is left below it.
    if (doc->isEmpty()) {
        Memo1->setPlainText(line);
        Memo1->moveCursor(QTextCursor::Start);  // the view stays at the start of the lines
    } else {
        QTextCursor c(doc);
        c.movePosition(QTextCursor::Start);
        // Later lines go in at the very top with their own line break, pushing older ones down.
        c.insertText(line + QLatin1Char('\n'));
    }
    if (doc->blockCount() > kMemoMaxLines) {
        QTextCursor c(doc);
        // Starting one character before block kMemoTrimmedLines takes in the line break that ends
        // the block before it, so removing from there to the end leaves exactly kMemoTrimmedLines
        // lines. For a count of 3, blocks 0 to 2 stay and nothing follows the last of them.
        c.setPosition(doc->findBlockByNumber(kMemoTrimmedLines).position() - 1);
        c.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
        c.removeSelectedText();
    }
}

bool TVXPrinterHandlerForm::CanHideToTray() {
    // The failure is logged again on each attempt to hide.
    if (TrayIcong1->ShellAvailable()) return true;
    app_.Log().AddLogLine("This desktop has no notification area (system tray) to hide in, so the window stays visible.");
    return false;
}

void TVXPrinterHandlerForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // Only the first showing puts the icon up.
    if (!firstShow_) return;
    firstShow_ = false;
    // The first showing puts the icon in the notification area; the window stays on screen.
    TrayIcong1->Minimize();
    // Minimize marks the task-bar window hidden whatever the shell answers; a non-empty LastError
    // means the icon could not be shown.
    if (!TrayIcong1->LastError().isEmpty())
        app_.Log().AddLogLine(FromQ(TrayIcong1->LastError()) +
                              ": this desktop has no notification area (system tray), so the window stays visible.");
}

void TVXPrinterHandlerForm::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // Minimised by the window manager: into the notification area, as the Hide item does.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && !ended_) {
        // Without a notification area the window stays minimised.
        if (!CanHideToTray()) return;
        // Deferred until this event has been handled. The minimised state is then cleared and the
        // window hidden to the notification area, so a later restore brings it back at normal
        // size.
        QTimer::singleShot(0, this, [this] {
            setWindowState(windowState() & ~Qt::WindowMinimized);
            Hide1Click();
        });
    }
}

void TVXPrinterHandlerForm::Hide1Click() {
    // Without a notification area the window stays on screen.
    if (!CanHideToTray()) return;
    hide();
    TrayIcong1->Minimize();
}

void TVXPrinterHandlerForm::Exit1Click() {
    // Hiding first makes closeEvent see an invisible window, so the close is accepted and the
    // program ends instead of hiding.
    hide();
    close();
}

void TVXPrinterHandlerForm::Exit2Click() { Exit1Click(); }

// Goes through the icon, so its Enabled setting and OnRestore apply; TrayIcong1Restore then shows
// the window.
void TVXPrinterHandlerForm::Restore1Click() { TrayIcong1->Restore(); }

void TVXPrinterHandlerForm::TrayIcong1Restore() {
    setVisible(true);
    raise();
    activateWindow();
}

void TVXPrinterHandlerForm::closeEvent(QCloseEvent* event) {
    if (isVisible() && !ended_) {
        // The title bar's close box hides the window; only Exit ends the program.
        event->ignore();
        // The close is already ignored, so without a notification area the window simply stays
        // open.
        if (!CanHideToTray()) return;
        TrayIcong1->Minimize();
        hide();
        return;
    }
    // Reached by a close while hidden or after the end: the icon goes, the close is accepted and
    // the shutdown runs.
    TrayIcong1->RemoveIcon();
    event->accept();
    FormClose();
}

void TVXPrinterHandlerForm::FormClose() {
    if (ended_) return;
    // Set first, so that handlers reached during the shutdown, such as a refresh or another close,
    // return at once.
    ended_ = true;
    Timer1->stop();
    // beforeShutdown_ runs while the core is still up.
    if (beforeShutdown_) beforeShutdown_();
    app_.Shutdown();  // the listener, the locator and the signing library
    EndBackgroundWork();  // a query still waiting ended with the locator
    TrayIcong1->SetVisible(false);
    // quit ends the event loop; aboutToQuit then brings FormClose back here, where ended_ stops
    // it.
    QCoreApplication::quit();
}

bool TVXPrinterHandlerForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == PortEdit && event->type() == QEvent::FocusOut) {
        // Leaving the box for another control asks; switching windows does not.
        const auto reason = static_cast<QFocusEvent*>(event)->reason();
        // Deferred to the event loop, so the focus change has finished before PortEditExit runs.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            QTimer::singleShot(0, this, &TVXPrinterHandlerForm::PortEditExit);
    }
    if (watched == DomainList->viewport() && event->type() == QEvent::MouseButtonRelease) {
        // A click on the domain list looks for server copies again, off the GUI thread.
        if (parts_.directory) parts_.directory->ProbePeersInBackground();
    }
    // The event is never consumed: it always goes on to normal handling.
    return QMainWindow::eventFilter(watched, event);
}

void TVXPrinterHandlerForm::PPortButtonClick() {
    // From here on, leaving the box for another control sends its text to the core.
    PortEdit->setEnabled(true);
    PortEdit->setFocus(Qt::OtherFocusReason);
}

void TVXPrinterHandlerForm::PortEditExit() {
    // Runs only while the box is enabled and not already inside this call, so a second focus-out
    // queued while the core handles the first is dropped.
    if (inPortEditExit_ || !PortEdit->isEnabled()) return;
    inPortEditExit_ = true;
    // When the core accepts, the box shows the port as the core now holds it, and shownPort_
    // follows so RefreshDisplay does not set the box again.
    if (app_.PortEditExit(FromQ(PortEdit->text()))) {
        shownPort_ = app_.View().portText;
        PortEdit->setText(ToQ(shownPort_));
    }
    inPortEditExit_ = false;
    RefreshDisplay();
}

void TVXPrinterHandlerForm::Report_PrinterLabelClick() {
    // Without a printers part the dialog still opens, with an empty list, but nothing is applied.
    const std::vector<std::string> printers = parts_.printers ? parts_.printers->InstalledPrinters()
                                                              : std::vector<std::string>{};
    const std::optional<std::string> chosen = choosePrinter_(printers, app_.CurrentSettings().ReportPrinter);
    if (!chosen || !parts_.printers) return;
    // The settings display is refreshed only when the part reports that it took the choice.
    if (parts_.printers->LetterPrinterChosen(*chosen)) app_.RefreshSettingsDisplay();
    RefreshDisplay();
}

void TVXPrinterHandlerForm::CreateQuorvelPrinter1Click() {
    if (parts_.printers) parts_.printers->CreateQuorvelPrinter1Click();
    RefreshDisplay();
}

void TVXPrinterHandlerForm::LocateQuorvel1Click() {
    if (!parts_.directory) return;
    // Without a locator nothing is sent.
    if (auto locator = parts_.directory->Locator()) locator->BroadcastRequest();
}

void TVXPrinterHandlerForm::LetterHeads1Click() {
    // The editor is made once, with no parent, and deleted in the destructor; its completion hands
    // the folder chosen on close to the core.
    if (!rtfEditForm_) {
        rtfEditForm_ = new TRTFEditForm(app_.Prompts(), app_.Env().programFolder, nullptr);
        rtfEditForm_->SetCompletion([this](const std::string& folder) { app_.LetterheadPathChosen(folder); });
    }
    // Each opening starts from the letterhead path in the current settings.
    rtfEditForm_->SetFolderPath(app_.CurrentSettings().LetterheadPath);
    rtfEditForm_->ShowEditor();
}

void TVXPrinterHandlerForm::Entities1Click() {
    // Made once as a child of this window, and shown modal each time.
    if (!orgForm_) orgForm_ = new TQVOrgEntityForm1(this);
    orgForm_->exec();
}

void TVXPrinterHandlerForm::RunInBackground(std::function<void()> work, std::function<void()> done) {
    // After the end, new work is dropped without either part running.
    if (ended_) return;
    // Jobs run one at a time, in the order handed in; a job handed in while the worker is busy
    // waits until the one before it completes.
    waitingWork_.push_back({std::move(work), std::move(done)});
    if (!workerBusy_) StartNextWork();
}

void TVXPrinterHandlerForm::StartNextWork() {
    if (ended_ || waitingWork_.empty()) return;
    // The previous thread has already posted its result, so the join waits only for it to return.
    if (worker_.joinable()) worker_.join();  // it has ended: its done part is running now
    BackgroundWork next = std::move(waitingWork_.front());
    waitingWork_.pop_front();
    workerBusy_ = true;
    Busy(true);
    // work and done are moved into the thread, and the Busy(true) just above is matched by the
    // Busy(false) in the posted completion.
    worker_ = std::thread([this, work = std::move(next.work), done = std::move(next.done)] {
        work();
        // The window outlives this thread (it joins it before it goes), so it
        // can still be posted to; a window that ended drops the result.
        QMetaObject::invokeMethod(
            this,
            [this, done] {
                // EndBackgroundWork clears workerBusy_, so a result posted before the end is
                // dropped and the cursor is not released twice.
                if (!workerBusy_) return;  // the program ended meanwhile
                workerBusy_ = false;
                Busy(false);
                // After the end the cursor is still released, but done is skipped.
                if (ended_) return;
                done();
                RefreshDisplay();
                // Starting the next job only from here keeps at most one worker thread at a time.
                StartNextWork();
            },
            Qt::QueuedConnection);
    });
}

void TVXPrinterHandlerForm::EndBackgroundWork() {
    // Waiting jobs are dropped without running. The running one is waited for, and its cursor is
    // released here because its posted completion will return early.
    waitingWork_.clear();
    if (worker_.joinable()) worker_.join();
    if (workerBusy_) {
        workerBusy_ = false;
        Busy(false);
    }
}

void TVXPrinterHandlerForm::Busy(bool busy) {
    // Busy(true) pushes a wait cursor, and Busy(false) pops one only when one is set, so an extra
    // false does nothing.
    if (busy) QApplication::setOverrideCursor(Qt::WaitCursor);
    else if (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
}

std::optional<std::string> ChoosePrinterDialog(QWidget* parent, const std::vector<std::string>& printers,
                                               const std::string& current) {
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("PrintDialog1"));
    dialog.setWindowTitle(QStringLiteral("Print Setup"));
    auto* layout = new QVBoxLayout(&dialog);
    auto* label = new QLabel(QStringLiteral("&Printer:"), &dialog);
    auto* combo = new QComboBox(&dialog);
    combo->setObjectName(QStringLiteral("PrinterCombo"));
    label->setBuddy(combo);
    // Each item shows the name through ToQ and keeps it as data, which is what is matched against
    // current and returned.
    for (const std::string& p : printers) combo->addItem(ToQ(p), QString::fromStdString(p));
    const int at = combo->findData(QString::fromStdString(current));
    // When the current printer is not listed, the combo stays on its first item.
    if (at >= 0) combo->setCurrentIndex(at);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(label);
    layout->addWidget(combo);
    layout->addWidget(buttons);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // Cancel gives no value; OK with an empty list gives an empty string.
    return combo->currentIndex() >= 0 ? combo->currentData().toString().toStdString() : std::string();
}

}  // namespace qv::gui

#include "VXPrinterHandlerForm.moc"
