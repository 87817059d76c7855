/*
 * Lets the user browse a folder of letterhead files, open one with the desktop's default handler
 * and write a default template. The constructor builds the widgets and makes all the signal
 * connections; ShowEditor must then be called to put folderPath_ into the edit box, colour the box
 * and fill the list. The edit box text is the one working value: the list, Open, the colour check
 * and Recreate Default all read it. On close, an existing folder taken from the box is stored back
 * into folderPath_ and handed to the completion callback.
 */
#include "gui/RTFEditForm.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "admin/LetterheadLibrary.h"
#include "gui/QtText.h"
#include "gui/Widgets.h"
#include "platform/UserPrompts.h"
#include "platform/Files.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

namespace qv::gui {
namespace {

constexpr int kClientWidth = 383;
constexpr int kClientHeight = 229;

}  // namespace

TRTFEditForm::TRTFEditForm(UserPrompts& prompts, std::string programFolder, QWidget* parent)
    : QMainWindow(parent), prompts_(prompts), programFolder_(std::move(programFolder)) {
    setObjectName(QStringLiteral("RTFEditForm"));
    setWindowTitle(QStringLiteral("Edit Letter Heads"));
    QFont font(QStringLiteral("Tahoma"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);

    auto* client = new QWidget(this);
    setCentralWidget(client);
    auto* grid = new QGridLayout(client);
    grid->setContentsMargins(8, 8, 8, 8);
    RTFListBox = new QListWidget(client);
    RTFListBox->setObjectName(QStringLiteral("RTFListBox"));
    RTFListBox->setSelectionMode(QAbstractItemView::SingleSelection);
    Label1 = new QLabel(QStringLiteral("Store Letterheads in:"), client);
    Label1->setObjectName(QStringLiteral("Label1"));
    LetterheadPathEdit = new QLineEdit(client);
    LetterheadPathEdit->setObjectName(QStringLiteral("LetterheadPathEdit"));
    PathBrowseBtn = new QPushButton(QStringLiteral("..."), client);
    PathBrowseBtn->setObjectName(QStringLiteral("PathBrowseBtn"));
    PathBrowseBtn->setFixedWidth(24);
    OpenBtn = new QPushButton(QStringLiteral("&Open"), client);
    OpenBtn->setObjectName(QStringLiteral("OpenBtn"));
    // Open starts disabled, and only UpdateOpenButton turns it on, once an item is both current
    // and selected.
    OpenBtn->setEnabled(false);
    ExitBtn = new QPushButton(QStringLiteral("&Exit"), client);
    ExitBtn->setObjectName(QStringLiteral("ExitBtn"));

    // The list fills column 0 across all five rows. The right column holds the path row, a
    // stretching gap row, then Open and Exit, so the buttons stay at the bottom as the window
    // grows.
    grid->addWidget(RTFListBox, 0, 0, 5, 1);
    grid->addWidget(Label1, 0, 1, 1, 2);
    grid->addWidget(LetterheadPathEdit, 1, 1);
    grid->addWidget(PathBrowseBtn, 1, 2);
    grid->setRowStretch(2, 1);
    grid->addWidget(OpenBtn, 3, 1, 1, 2);
    grid->addWidget(ExitBtn, 4, 1, 1, 2);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("File1"));
    QAction* open = file->addAction(QStringLiteral("&Open"));
    open->setObjectName(QStringLiteral("Open1"));
    file->addSeparator();
    QAction* recreate = file->addAction(QStringLiteral("Recreate &Default"));
    recreate->setObjectName(QStringLiteral("RecreateDefault1"));
    file->addSeparator();
    QAction* exit = file->addAction(QStringLiteral("E&xit"));
    exit->setObjectName(QStringLiteral("Exit1"));

    // Read before any red is applied, so LetterheadPathEditChange can bring back the box's own
    // colour.
    normalColour_ = LetterheadPathEdit->palette().color(QPalette::Base);
    // The default launcher starts the program detached from any QProcess object of this window;
    // SetLauncher may replace it.
    launcher_ = [](const QString& program, const QStringList& arguments, const QString& folder) {
        return QProcess::startDetached(program, arguments, folder);
    };

    connect(RTFListBox, &QListWidget::itemSelectionChanged, this, &TRTFEditForm::UpdateOpenButton);
    connect(RTFListBox, &QListWidget::itemDoubleClicked, this, [this] { OpenBtnClick(); });
    connect(LetterheadPathEdit, &QLineEdit::textChanged, this, &TRTFEditForm::LetterheadPathEditChange);
    connect(PathBrowseBtn, &QPushButton::clicked, this, &TRTFEditForm::PathBrowseBtnClick);
    connect(OpenBtn, &QPushButton::clicked, this, &TRTFEditForm::OpenBtnClick);
    connect(ExitBtn, &QPushButton::clicked, this, &TRTFEditForm::ExitBtnClick);
    // The menu's Open and Exit do what the buttons of the same names do.
    connect(open, &QAction::triggered, this, &TRTFEditForm::OpenBtnClick);
    connect(exit, &QAction::triggered, this, &TRTFEditForm::ExitBtnClick);
    connect(recreate, &QAction::triggered, this, &TRTFEditForm::RecreateDefault1Click);

    // The constants size the client area, and the menu bar's height is added so the area below it
    // keeps that size. The window is then centred on the primary screen when there is one.
    resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
    if (QScreen* screen = QGuiApplication::primaryScreen()) move(screen->geometry().center() - rect().center());
}

void TRTFEditForm::ShowEditor() {
    LetterheadPathEdit->setText(ToQ(folderPath_));
    // setText gives no textChanged when the text is already the same, so the colour check is
    // called directly. The list is then filled from the box's text rather than from folderPath_
    // itself.
    LetterheadPathEditChange();
    RefreshLetterheadList();
    show();
    raise();
    activateWindow();
}

void TRTFEditForm::RefreshLetterheadList() {
    const std::vector<std::string> names = ListLetterheads(FromQ(LetterheadPathEdit->text()));
    // The message comes before the list is cleared; with no names the list ends up empty.
    if (names.empty()) prompts_.ShowMessage("No letterheads found");
    RTFListBox->clear();
    for (const std::string& name : names) RTFListBox->addItem(ToQ(name));
    // Clearing drops the selection, so this turns Open off until the user picks again.
    UpdateOpenButton();
}

// A list can have a current item that is not selected, so both are tested.
void TRTFEditForm::UpdateOpenButton() { OpenBtn->setEnabled(RTFListBox->currentItem() && RTFListBox->currentItem()->isSelected()); }

// The path is the box text and the name joined directly, so it relies on the text ending in a
// separator, as the browse step and closeEvent make it; the program folder is the working folder.
void TRTFEditForm::OpenBtnClick() {
    QListWidgetItem* item = RTFListBox->currentItem();
    // Checked again because the double click and the menu item reach here without regard to the
    // button's enabled state.
    if (!item || !item->isSelected()) return;
    // The folder text and the name as they are: one argument, no shell.
    launcher_(QStringLiteral("xdg-open"), {LetterheadPathEdit->text() + item->text()}, ToQ(programFolder_));
}

void TRTFEditForm::PathBrowseBtnClick() {
    const std::string folder = BrowseForFolder(prompts_, "Select a path to monitor for Files to sign", 1);
    // An empty result leaves the box as it was; otherwise the chosen folder gets a trailing
    // separator. The list is refreshed only when the box names an existing folder, and the colour
    // is updated either way.
    if (!folder.empty()) LetterheadPathEdit->setText(ToQ(IncludeTrailingSlash(folder)));
    if (DirectoryExists(FromQ(LetterheadPathEdit->text()))) RefreshLetterheadList();
    LetterheadPathEditChange();
}

void TRTFEditForm::LetterheadPathEditChange() {
    QPalette p = LetterheadPathEdit->palette();
    // Any text that is not an existing folder turns the background red; once it names one again,
    // the saved colour returns.
    p.setColor(QPalette::Base, DirectoryExists(FromQ(LetterheadPathEdit->text())) ? normalColour_ : QColor(255, 0, 0));
    LetterheadPathEdit->setPalette(p);
}

void TRTFEditForm::RecreateDefault1Click() {
    // The result tells whether a template was written. Only then is the list reloaded, while the
    // colour is rechecked in every case.
    const bool written = RecreateDefaultCommand(FromQ(LetterheadPathEdit->text()), prompts_);
    LetterheadPathEditChange();
    if (written) RefreshLetterheadList();
}

// Goes through closeEvent, so Exit stores the folder just as the title bar's close box does.
void TRTFEditForm::ExitBtnClick() { close(); }

void TRTFEditForm::closeEvent(QCloseEvent* event) {
    const std::string text = FromQ(LetterheadPathEdit->text());
    // Only an existing folder is kept: the test uses the text as typed, and the stored value is
    // trimmed and given a trailing separator. Otherwise folderPath_ stays as it was and the
    // callback is not called; the window closes either way.
    if (DirectoryExists(text)) {
        folderPath_ = IncludeTrailingSlash(Trim(text));
        if (completion_) completion_(folderPath_);
    }
    event->accept();
}

}  // namespace qv::gui
