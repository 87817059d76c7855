/*
 * Checks that the organisation and entity editor form builds its window as expected: title, font,
 * combo boxes, group boxes, caption table and menus, plus the labelled edit fields with their
 * tags, captions, parent groups and tooltips. A shared table of field cases ties each edit's
 * object name to its tag, and the tag also indexes the form's list of standard captions. Further
 * cases fill the caption table from the Organisation Captions action and check what the New button
 * writes into the memo. Each case builds its own form, so no state carries between them.
 */
#include "gui/QVOrgEntityForm.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include "gui/Widgets.h"
#include "support/TextHelpers.h"

namespace qv::gui {
namespace {

// One labelled edit as the form should build it. It is found by object name and must carry the
// tag, caption, parent group box and tooltip given here.
struct FieldCase {
    const char* name;
    int tag;
    const char* label;
    const char* group;
    const char* hint;  // nullptr: the custom-field hint
};

// Tags run from 0 to 17 with 14 left out, because tag 14 belongs to the ent_Organisation_Edit
// combo box rather than to a labelled edit. Tags 0 to 9 sit in OrganisationGroup and the rest sit
// in GroupBox2.
const FieldCase kFields[] = {
    {"org_Name_Edit", 0, "Organisation Name", "OrganisationGroup", "The common name of the Organisation Eg \""},
    {"Org_Address_Edit", 1, "Address", "OrganisationGroup",
     "Address Information for this organistation Unit/Street Number and/or Post Box."},
    {"org_Locality_Edit", 2, "Suburb/Town", "OrganisationGroup", "Town Suburb or City Locality"},
    {"org_PostCode_Edit", 3, "Postal Code", "OrganisationGroup", "Postal Code for this Locality"},
    {"org_phone_Edit", 4, "Phone Number", "OrganisationGroup", "Telephone Number"},
    {"org_fax_FaxEdit", 5, "Fax Number", "OrganisationGroup", "Fax number"},
    {"org_URI_Edit", 6, "Quorvel URI ", "OrganisationGroup",
     "The Internet address of the Quorvel Server for this Organisation if you have one."},
    {"org_custom1_Edit", 7, "Custom Field 1", "OrganisationGroup", nullptr},
    {"org_custom2_Edit", 8, "Custom Field 2", "OrganisationGroup", nullptr},
    {"org_cutom3_Edit", 9, "Custom Field 3", "OrganisationGroup", nullptr},
    {"ent_Name_Edit", 10, "Surname/Name", "GroupBox2", nullptr},
    {"ent_Givennames_edit", 11, "Other Names", "GroupBox2", nullptr},
    {"ent_Id_Edit", 12, "ID Number", "GroupBox2", nullptr},
    {"ent_Speciality_Edit", 13, "Speciality", "GroupBox2", nullptr},
    {"ent_custom1_Edit", 15, "Custom Field 1", "GroupBox2", nullptr},
    {"ent_custom2_Edit", 16, "Custom Field 2", "GroupBox2", nullptr},
    {"ent_custom3_Edit", 17, "Custom Field 3", "GroupBox2", nullptr},
};

TEST(TQVOrgEntityForm1, WindowLayout) {
    TQVOrgEntityForm1 form;
    EXPECT_EQ(form.windowTitle(), "Organisation And Entity Editor");
    EXPECT_EQ(form.font().family(), "Tahoma");
    auto* combo = form.findChild<QComboBox*>(QStringLiteral("OrgCombo"));
    ASSERT_NE(combo, nullptr);
    EXPECT_TRUE(combo->isEditable());
    // An editable combo box starts with its own object name as its current text.
    EXPECT_EQ(combo->currentText(), "OrgCombo");
    EXPECT_EQ(form.findChild<QPushButton*>(QStringLiteral("NewOrgButton"))->text(), "&New");
    EXPECT_EQ(form.findChild<QPushButton*>(QStringLiteral("DeleteOrgButton"))->text(), "&Delete");
    EXPECT_EQ(form.findChild<QGroupBox*>(QStringLiteral("OrganisationGroup"))->title(), "Organsiation");
    EXPECT_EQ(form.findChild<QGroupBox*>(QStringLiteral("GroupBox2"))->title(), "Entities");
    EXPECT_EQ(form.findChild<QGroupBox*>(QStringLiteral("CaptionsGroup"))->title(), "Captions");
    auto* publish = form.findChild<QCheckBox*>(QStringLiteral("PublishCheck"));
    EXPECT_EQ(publish->text(), "Publish this information on the Quorvel Server");
    EXPECT_EQ(publish->toolTip(), "If you choose to publish your information, other Organisations will be able to "
                                  "exchange Health information with you automatically.");
    auto* entOrg = form.findChild<QComboBox*>(QStringLiteral("ent_Organisation_Edit"));
    ASSERT_NE(entOrg, nullptr);
    EXPECT_FALSE(entOrg->isEditable());
    auto* grid = form.findChild<QTableWidget*>(QStringLiteral("CaptionListEdit"));
    EXPECT_EQ(grid->columnCount(), 2);
    EXPECT_EQ(grid->horizontalHeaderItem(0)->text(), "Standard Caption");
    EXPECT_EQ(grid->horizontalHeaderItem(1)->text(), "Customised Caption");
    QStringList menus;
    for (QMenu* m : form.findChildren<QMenu*>()) menus << m->title();
    // Menus are matched by title anywhere among the form's children, so their order and nesting
    // are not checked.
    for (const char* title : {"&Organisations", "&Entities", "&Customise"}) EXPECT_TRUE(menus.contains(title)) << title;
    EXPECT_EQ(form.findChild<QAction*>(QStringLiteral("OrganisationCaptions1"))->text(), "&Organisation Captions");
    EXPECT_EQ(form.findChild<QAction*>(QStringLiteral("EntityCaptions1"))->text(), "&Entity Captions");
}

TEST(TQVOrgEntityForm1, FieldsCarryTheirTagsCaptionsAndHints) {
    TQVOrgEntityForm1 form;
    for (const FieldCase& f : kFields) {
        SCOPED_TRACE(f.name);
        auto* field = form.findChild<TLabeledEdit*>(QLatin1String(f.name));
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->Tag(), f.tag);
        EXPECT_EQ(field->EditLabel->text(), f.label);
        EXPECT_EQ(field->parentWidget()->objectName(), f.group);
        // A null hint in the table stands for the one tooltip that the custom fields and entity
        // fields share.
        const QString hint = f.hint ? QString::fromLatin1(f.hint) : QStringLiteral("Custom Field for non standard information");
        // Only the fixed start of the name field's tooltip (tag 0) and its closing quote are
        // checked here; the text in between is not pinned down.
        if (f.tag == 0) {
            EXPECT_TRUE(field->toolTip().startsWith(hint) && field->toolTip().endsWith("\""));
        } else {
            EXPECT_EQ(field->toolTip(), hint);
        }
    }
}

TEST(TQVOrgEntityForm1, StandardCaptionsFollowTheTags) {
    TQVOrgEntityForm1 form;
    const auto& standard = form.StandardCaptions();
    // The 18 slots cover tags 0 to 17, so a field's standard caption can be looked up by its Tag()
    // value. For example, tag 15 gives "Custom Field 1" from the entity group.
    ASSERT_EQ(standard.size(), 18u);
    for (const FieldCase& f : kFields) EXPECT_EQ(standard[static_cast<size_t>(f.tag)], f.label) << f.tag;
    // Slot 14 has no labelled edit in the table, so its caption is checked on its own.
    EXPECT_EQ(standard[14], "Organisation");
}

TEST(TQVOrgEntityForm1, OrganisationCaptionsFillTheTable) {
    TQVOrgEntityForm1 form;
    // Relabelling the URI field first shows that column 1 reads the current label while column 0
    // keeps the standard caption.
    form.findChild<TLabeledEdit*>(QStringLiteral("org_URI_Edit"))->EditLabel->setText(QStringLiteral("Server"));
    form.OrganisationCaptions1Click();
    auto* grid = form.findChild<QTableWidget*>(QStringLiteral("CaptionListEdit"));
    // There is one row per organisation field, tags 0 to 9, in tag order; row 6 is the URI field
    // with tag 6.
    ASSERT_EQ(grid->rowCount(), 10);
    EXPECT_EQ(grid->item(0, 0)->text(), "Organisation Name");
    EXPECT_EQ(grid->item(0, 1)->text(), "Organisation Name");
    EXPECT_EQ(grid->item(6, 0)->text(), "Quorvel URI ");
    EXPECT_EQ(grid->item(6, 1)->text(), "Server");
}

TEST(TQVOrgEntityForm1, NewShowsFieldsRowAndPacket) {
    TQVOrgEntityForm1 form;
    auto* memo = form.findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(memo->lineWrapMode(), QPlainTextEdit::NoWrap);
    EXPECT_EQ(memo->font().family(), "Courier New");
    const QString packet = memo->toPlainText();
    // Before New, the memo holds the whole data packet as a single unwrapped line, so it can be
    // compared whole with what New leaves at the end.
    EXPECT_EQ(memo->document()->blockCount(), 1) << "the packet is the memo's only line";
    EXPECT_TRUE(packet.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>  <DATAPACKET"));

    form.findChild<QPushButton*>(QStringLiteral("NewOrgButton"))->click();
    // After New the memo reads, in order: a header marker, one attribute line per field from Name
    // down to fax (entries 1 to 11), a blank line, a data marker, a ROW line with row state 4, and
    // then the earlier packet.
    const QStringList lines = memo->toPlainText().split(QLatin1Char('\n'));
    ASSERT_GE(lines.size(), 16);
    EXPECT_EQ(lines[0], "XML HEADERS");
    EXPECT_EQ(lines[1], "Name=\"\"");
    EXPECT_EQ(lines[11], "fax=\"\"");
    EXPECT_EQ(lines[12], "");
    EXPECT_EQ(lines[13], "XML DATA");
    EXPECT_TRUE(lines[14].startsWith("<ROW Rowstate=\"4\" RowState=\"4\" Name=\"")) << lines[14].toStdString();
    // The packet that was in the memo is carried through unchanged, after the new output.
    EXPECT_EQ(lines[15], packet);

    memo->clear();
    // With no packet in the memo, New writes nothing at all, not even the header lines.
    form.NewOrgButtonClick();
    EXPECT_TRUE(memo->toPlainText().isEmpty()) << "an empty memo stays empty";
}

}  // namespace
}  // namespace qv::gui
