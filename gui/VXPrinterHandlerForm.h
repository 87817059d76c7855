#pragma once
// The status window: a small always-on-top window that normally lives behind
// its notification-area icon. It shows the listener's state, the port, the
// printers, the output folder or the reachable domains, the token session,
// the monitor folder and the activity log, and carries the program's menus.
// Every action goes to the core objects; the window holds no program logic.
#include <QMainWindow>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gui/TrayIcong.h"

class QAction;
class QActionGroup;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace qv {
class Application;
class PrinterAdmin;
class ServerDirectory;
class SigningMonitor;
class TokenSession;
}  // namespace qv

namespace qv::gui {

class ClickLabel;
class TRTFEditForm;
class TQVOrgEntityForm1;
class UiBridge;

// The core parts the window shows and drives; any may be missing (tests).
struct FormParts {
    ServerDirectory* directory = nullptr;
    TokenSession* signing = nullptr;
    SigningMonitor* monitor = nullptr;
    PrinterAdmin* printers = nullptr;
};

// The most lines Memo1 holds before it is cut back, as the activity log.
inline constexpr int kMemoMaxLines = 500;
inline constexpr int kMemoTrimmedLines = 400;

class TVXPrinterHandlerForm : public QMainWindow {
    Q_OBJECT
public:
    // trayShell: the notification area (QSystemTrayIcon when null).
    TVXPrinterHandlerForm(Application& app, FormParts parts, std::unique_ptr<TrayShell> trayShell = nullptr,
                          QWidget* parent = nullptr);
    ~TVXPrinterHandlerForm() override;

    // Start-up: settings, listener, printer check, indicator, menu states.
    void FormCreate();
    // Runs before the program ends (the prompts stop waiting for dialogs).
    void SetBeforeShutdown(std::function<void()> f) { beforeShutdown_ = std::move(f); }
    // The printer chooser behind the "Letter Printer" group: the installed
    // printers and the current choice in, the chosen printer out (nullopt:
    // cancelled). A dialog unless replaced.
    using PrinterChooser =
        std::function<std::optional<std::string>(const std::vector<std::string>& printers, const std::string& current)>;
    void SetPrinterChooser(PrinterChooser chooser) { choosePrinter_ = std::move(chooser); }

    // Handlers, under the names the menus and controls use.
    void Timer1Timer();
    void Hide1Click();
    void Exit1Click();
    void Exit2Click();
    void Restore1Click();
    void TrayIcong1Restore();
    void LetterHeads1Click();
    void Entities1Click();
    void PPortButtonClick();
    void PortEditExit();
    void Report_PrinterLabelClick();
    void CreateQuorvelPrinter1Click();
    void LocateQuorvel1Click();
    // Brings every control in line with the settings and the parts' state.
    void RefreshDisplay();

    TTrayIcong* TrayIcong1 = nullptr;
    TRTFEditForm* EditForm() const { return rtfEditForm_; }
    TQVOrgEntityForm1* OrgForm() const { return orgForm_; }
    bool Ended() const { return ended_; }

signals:
    void logLineAdded(const QString& line);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildWindow();
    void BuildMenus();
    void AddMemoLine(const QString& line);
    void RefreshDomainList();
    void RefreshIndicator();
    // True when the window can hide behind the icon; otherwise logs why it stays.
    bool CanHideToTray();
    void FormClose();
    void Busy(bool busy);
    // Work that waits on the network runs on a thread of its own, one piece
    // at a time and in the order asked, under the wait cursor; its done part
    // runs here, on the window's thread, once the work has ended.
    void RunInBackground(std::function<void()> work, std::function<void()> done);
    void StartNextWork();
    // Waits for the piece running (the program is ending) and drops the rest.
    void EndBackgroundWork();

    Application& app_;
    FormParts parts_;
    std::shared_ptr<UiBridge> bridge_;
    std::function<void()> beforeShutdown_;
    PrinterChooser choosePrinter_;
    bool firstShow_ = true;
    bool ended_ = false;
    bool inPortEditExit_ = false;
    std::string shownPort_;
    struct BackgroundWork {
        std::function<void()> work;
        std::function<void()> done;
    };
    std::deque<BackgroundWork> waitingWork_;
    std::thread worker_;
    bool workerBusy_ = false;
    TRTFEditForm* rtfEditForm_ = nullptr;
    TQVOrgEntityForm1* orgForm_ = nullptr;

    QFrame* Panel1 = nullptr;
    QGroupBox* StatusGroup = nullptr;
    QFrame* Shape1 = nullptr;
    QLabel* VPStatusLabel = nullptr;
    QGroupBox* PrinterPortGroup = nullptr;
    QPushButton* PPortButton = nullptr;
    QLineEdit* PortEdit = nullptr;
    QGroupBox* VirtualPrintersGroup = nullptr;
    QPushButton* Button2 = nullptr;
    QListWidget* PrinterList = nullptr;
    QGroupBox* LetterPrinterGroup = nullptr;
    QPushButton* ReportPrinterBtn = nullptr;
    ClickLabel* Report_PrinterLabel = nullptr;
    QGroupBox* FilePathOrQuorvelGroup = nullptr;
    QPushButton* Button1 = nullptr;
    ClickLabel* SaveToPathLabel = nullptr;
    QListWidget* DomainList = nullptr;
    QGroupBox* HeSATokenGroup = nullptr;
    QPushButton* TokenLogonbtn = nullptr;
    ClickLabel* TokenLabel = nullptr;
    QGroupBox* SigningPathGroup = nullptr;
    QPushButton* MonitorFileBtn = nullptr;
    ClickLabel* MonitorPathLabel = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QTimer* Timer1 = nullptr;
    QMenu* TrayPopup = nullptr;

    QAction* Enable1 = nullptr;
    QAction* AutoStart = nullptr;
    QAction* UseMsgRecipientHeader1 = nullptr;
    QAction* SignusingHeSAToken1 = nullptr;
    QAction* MonitorPathforfilestoSign1 = nullptr;
    QAction* CreateQuorvelPrinter1 = nullptr;
    QAction* Hide1 = nullptr;
    QAction* Exit1 = nullptr;
    QAction* LetterHeads1 = nullptr;
    QActionGroup* ModeGroup = nullptr;
    QAction* SavetoFile1 = nullptr;
    QAction* UseQuorvelVirtualPrinter1 = nullptr;
    QAction* QuorvelClientMode1 = nullptr;
    QAction* LocateQuorvel1 = nullptr;
    QAction* ListKnowPeers1 = nullptr;
    QAction* Entities1 = nullptr;
    QAction* LoadDoc1 = nullptr;
    QAction* ShowLetterForm1 = nullptr;
    QAction* Restore1 = nullptr;
    QAction* Exit2 = nullptr;
};

// The printer picker of the "Letter Printer" group.
std::optional<std::string> ChoosePrinterDialog(QWidget* parent, const std::vector<std::string>& printers,
                                               const std::string& current);

}  // namespace qv::gui
