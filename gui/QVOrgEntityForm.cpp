/*
 * Builds the organisation and entity editor dialog in code: a menu bar, an organisation picker
 * row, an organisation group with a caption table below it on the left, and an entity group with a
 * packet memo on the right. Each captioned field is recorded in captioned_ with its label, tag and
 * group as it is added, so CaptionedFields() reports them in build order. The constructor takes a
 * snapshot of the captions through CollectCaptions once every field exists. The caption menu item
 * passes that snapshot to GroupCaptions, and the New button rewrites the memo's packet text
 * through NewOrgPacketText.
 */
#include "gui/QVOrgEntityForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "gui/QtText.h"
#include "gui/Widgets.h"
#include "support/TextHelpers.h"

namespace qv::gui {
namespace {

// Client area below the menu bar; the menu's height is added at resize time, so a 20-pixel menu
// hint gives a 605x549 window.
constexpr int kClientWidth = 605;
constexpr int kClientHeight = 529;

// Tooltip shared by every custom field and by each entity edit box.
const char* const kCustomHint = "Custom Field for non standard information";

}  // namespace

// The group must already have a layout, because the edit is appended to group->layout(); both
// groups get theirs before their first AddField. The edit's label is recorded with its tag and
// group, so the order of AddField calls is the order CaptionedFields() returns.
TLabeledEdit* TQVOrgEntityForm1::AddField(QGroupBox* group, const char* name, const QString& caption, int tag,
                                          const QString& hint) {
    auto* field = new TLabeledEdit(QLatin1String(name), caption, tag, group);
    field->setToolTip(hint);
    group->layout()->addWidget(field);
    captioned_.push_back({field->EditLabel, tag, group});
    return field;
}

// The font is set on the dialog so every child widget inherits Tahoma 8pt, or a sans-serif
// fallback through the style hint.
TQVOrgEntityForm1::TQVOrgEntityForm1(QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("QVOrgEntityForm1"));
    setWindowTitle(QStringLiteral("Organisation And Entity Editor"));
    QFont font(QStringLiteral("Tahoma"));
    font.setStyleHint(QFont::SansSerif);
    font.setPointSize(8);
    setFont(font);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(6, 6, 6, 6);
    auto* menu = new QMenuBar(this);
    menu->setObjectName(QStringLiteral("MainMenu1"));
    QMenu* orgs = menu->addMenu(QStringLiteral("&Organisations"));
    orgs->setObjectName(QStringLiteral("Organisations1"));
    QMenu* entities = menu->addMenu(QStringLiteral("&Entities"));
    entities->setObjectName(QStringLiteral("Entities1"));
    QMenu* customise = menu->addMenu(QStringLiteral("&Customise"));
    customise->setObjectName(QStringLiteral("Customise1"));
    QAction* orgCaptions = customise->addAction(QStringLiteral("&Organisation Captions"));
    orgCaptions->setObjectName(QStringLiteral("OrganisationCaptions1"));
    QAction* entityCaptions = customise->addAction(QStringLiteral("&Entity Captions"));
    entityCaptions->setObjectName(QStringLiteral("EntityCaptions1"));
    outer->setMenuBar(menu);

    // The combo gets stretch 1, so the two buttons keep their natural width and the combo takes
    // the rest of the row.
    auto* top = new QHBoxLayout();
    OrgCombo = new QComboBox(this);
    OrgCombo->setObjectName(QStringLiteral("OrgCombo"));
    OrgCombo->setEditable(true);
    OrgCombo->setEditText(QStringLiteral("OrgCombo"));
    NewOrgButton = new QPushButton(QStringLiteral("&New"), this);
    NewOrgButton->setObjectName(QStringLiteral("NewOrgButton"));
    DeleteOrgButton = new QPushButton(QStringLiteral("&Delete"), this);
    DeleteOrgButton->setObjectName(QStringLiteral("DeleteOrgButton"));
    top->addWidget(OrgCombo, 1);
    top->addWidget(NewOrgButton);
    top->addWidget(DeleteOrgButton);
    outer->addLayout(top);

    auto* body = new QHBoxLayout();
    auto* left = new QVBoxLayout();
    // The object name, not the title, is what CaptionedFields() reports as the group, and
    // OrganisationCaptions1Click selects fields by "OrganisationGroup", so renaming it empties the
    // caption table.
    OrganisationGroup = new QGroupBox(QStringLiteral("Organsiation"), this);
    OrganisationGroup->setObjectName(QStringLiteral("OrganisationGroup"));
    auto* orgLayout = new QVBoxLayout(OrganisationGroup);
    orgLayout->setSpacing(3);
    // Organisation fields take tags 0 to 9 and entity fields 10 to 17, so each tag in the dialog
    // is distinct.
    AddField(OrganisationGroup, "org_Name_Edit", QStringLiteral("Organisation Name"), 0,
             QStringLiteral("The common name of the Organisation Eg \"Harbourside Family Practice\""));
    AddField(OrganisationGroup, "Org_Address_Edit", QStringLiteral("Address"), 1,
             QStringLiteral("Address Information for this organistation Unit/Street Number and/or Post Box."));
    AddField(OrganisationGroup, "org_Locality_Edit", QStringLiteral("Suburb/Town"), 2,
             QStringLiteral("Town Suburb or City Locality"));
    AddField(OrganisationGroup, "org_PostCode_Edit", QStringLiteral("Postal Code"), 3,
             QStringLiteral("Postal Code for this Locality"));
    AddField(OrganisationGroup, "org_phone_Edit", QStringLiteral("Phone Number"), 4, QStringLiteral("Telephone Number"));
    AddField(OrganisationGroup, "org_fax_FaxEdit", QStringLiteral("Fax Number"), 5, QStringLiteral("Fax number"));
    AddField(OrganisationGroup, "org_URI_Edit", QStringLiteral("Quorvel URI "), 6,
             QStringLiteral("The Internet address of the Quorvel Server for this Organisation if you have one."));
    AddField(OrganisationGroup, "org_custom1_Edit", QStringLiteral("Custom Field 1"), 7, QLatin1String(kCustomHint));
    AddField(OrganisationGroup, "org_custom2_Edit", QStringLiteral("Custom Field 2"), 8, QLatin1String(kCustomHint));
    AddField(OrganisationGroup, "org_cutom3_Edit", QStringLiteral("Custom Field 3"), 9, QLatin1String(kCustomHint));
    // The check box is not recorded in captioned_, so it has no caption entry.
    PublishCheck = new QCheckBox(QStringLiteral("Publish this information on the Quorvel Server"), OrganisationGroup);
    PublishCheck->setObjectName(QStringLiteral("PublishCheck"));
    PublishCheck->setToolTip(QStringLiteral("If you choose to publish your information, other Organisations will be "
                                            "able to exchange Health information with you automatically."));
    orgLayout->addWidget(PublishCheck);
    left->addWidget(OrganisationGroup);

    CaptionsGroup = new QGroupBox(QStringLiteral("Captions"), this);
    CaptionsGroup->setObjectName(QStringLiteral("CaptionsGroup"));
    auto* capLayout = new QVBoxLayout(CaptionsGroup);
    // Starts with no rows; OrganisationCaptions1Click fills it.
    CaptionListEdit = new QTableWidget(0, 2, CaptionsGroup);
    CaptionListEdit->setObjectName(QStringLiteral("CaptionListEdit"));
    CaptionListEdit->setHorizontalHeaderLabels({QStringLiteral("Standard Caption"), QStringLiteral("Customised Caption")});
    CaptionListEdit->horizontalHeader()->setStretchLastSection(true);
    CaptionListEdit->verticalHeader()->setVisible(false);
    capLayout->addWidget(CaptionListEdit);
    left->addWidget(CaptionsGroup, 1);
    body->addLayout(left, 1);

    // Entity fields report "GroupBox2" as their group through this object name.
    GroupBox2 = new QGroupBox(QStringLiteral("Entities"), this);
    GroupBox2->setObjectName(QStringLiteral("GroupBox2"));
    auto* entLayout = new QVBoxLayout(GroupBox2);
    entLayout->setSpacing(3);
    AddField(GroupBox2, "ent_Name_Edit", QStringLiteral("Surname/Name"), 10, QLatin1String(kCustomHint));
    AddField(GroupBox2, "ent_Givennames_edit", QStringLiteral("Other Names"), 11, QLatin1String(kCustomHint));
    AddField(GroupBox2, "ent_Id_Edit", QStringLiteral("ID Number"), 12, QLatin1String(kCustomHint));
    AddField(GroupBox2, "ent_Speciality_Edit", QStringLiteral("Speciality"), 13, QLatin1String(kCustomHint));
    // This row is built by hand because its input is a combo box, not a labelled edit; its label
    // is registered directly with tag 14, between the speciality field (13) and the first entity
    // custom field (15), so window order is kept.
    auto* orgRow = new QHBoxLayout();
    Organisation = new QLabel(QStringLiteral("Organisation"), GroupBox2);
    Organisation->setObjectName(QStringLiteral("Organisation"));
    Organisation->setMinimumWidth(96);
    ent_Organisation_Edit = new QComboBox(GroupBox2);
    ent_Organisation_Edit->setObjectName(QStringLiteral("ent_Organisation_Edit"));
    ent_Organisation_Edit->setEditable(false);
    // The buddy ties the label to the combo, so focus moves through the label to the combo.
    Organisation->setBuddy(ent_Organisation_Edit);
    orgRow->addWidget(Organisation);
    orgRow->addWidget(ent_Organisation_Edit, 1);
    entLayout->addLayout(orgRow);
    captioned_.push_back({Organisation, 14, GroupBox2});
    AddField(GroupBox2, "ent_custom1_Edit", QStringLiteral("Custom Field 1"), 15, QLatin1String(kCustomHint));
    AddField(GroupBox2, "ent_custom2_Edit", QStringLiteral("Custom Field 2"), 16, QLatin1String(kCustomHint));
    AddField(GroupBox2, "ent_custom3_Edit", QStringLiteral("Custom Field 3"), 17, QLatin1String(kCustomHint));
    // Monospaced and unwrapped, so the packet text keeps its columns; it starts with the default
    // packet.
    Memo1 = new QPlainTextEdit(GroupBox2);
    Memo1->setObjectName(QStringLiteral("Memo1"));
    QFont courier(QStringLiteral("Courier New"));
    courier.setStyleHint(QFont::Monospace);
    courier.setPointSize(8);
    Memo1->setFont(courier);
    Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
    Memo1->setPlainText(ToQ(DefaultOrgPacket()));
    entLayout->addWidget(Memo1, 1);
    body->addWidget(GroupBox2, 1);
    outer->addLayout(body, 1);

    // Must run after the last field and the Organisation label are registered; a field added later
    // would be missing from the standard captions.
    FStandardCaptions = CollectCaptions(CaptionedFields());

    connect(NewOrgButton, &QPushButton::clicked, this, &TQVOrgEntityForm1::NewOrgButtonClick);
    connect(orgCaptions, &QAction::triggered, this, &TQVOrgEntityForm1::OrganisationCaptions1Click);
    // The menu bar's size hint is added so the client area below it keeps 605x529.
    resize(kClientWidth, kClientHeight + menu->sizeHint().height());
}

// Label text is read at call time, so this reflects the current captions; the group comes from its
// object name.
std::vector<CaptionedField> TQVOrgEntityForm1::CaptionedFields() const {
    std::vector<CaptionedField> fields;
    for (const Captioned& c : captioned_)
        fields.push_back({c.tag, FromQ(c.label->text()), FromQ(c.group->objectName())});
    return fields;
}

void TQVOrgEntityForm1::NewOrgButtonClick() {
    // FromQLines turns the memo's line ends into CRLF before the text is handed on, and ToQLines
    // turns them back for display.
    const std::string memo = FromQLines(Memo1->toPlainText());
    // An empty memo is left unchanged.
    if (memo.empty()) return;
    Memo1->setPlainText(ToQLines(NewOrgPacketText(memo)));
}

void TQVOrgEntityForm1::OrganisationCaptions1Click() {
    const std::string lines = GroupCaptions(CaptionedFields(), "OrganisationGroup", FStandardCaptions);
    // Clearing first means a repeated click replaces the rows instead of appending to them.
    CaptionListEdit->setRowCount(0);
    for (const std::string& line : SplitLines(lines)) {
        const int row = CaptionListEdit->rowCount();
        CaptionListEdit->insertRow(row);
        // Each returned line is split at "=": the text before goes to the standard column and the
        // text after to the customised column; the table takes ownership of the items.
        CaptionListEdit->setItem(row, 0, new QTableWidgetItem(ToQ(TextBefore(line, "="))));
        CaptionListEdit->setItem(row, 1, new QTableWidgetItem(ToQ(TextAfter(line, "="))));
    }
}

}  // namespace qv::gui
