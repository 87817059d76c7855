#pragma once
// The organisation directory window: an organisation's details and its
// people, the XML data packet that carries them, and the caption table that
// shows each field's standard caption beside its current one.
#include <QDialog>
#include <string>
#include <vector>

#include "admin/OrgDirectory.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace qv::gui {

class TLabeledEdit;

class TQVOrgEntityForm1 : public QDialog {
    Q_OBJECT
public:
    explicit TQVOrgEntityForm1(QWidget* parent = nullptr);

    // "&New": the packet in Memo1 taken apart and rebuilt.
    void NewOrgButtonClick();
    // "&Organisation Captions": the caption table of the organisation group.
    void OrganisationCaptions1Click();
    const std::vector<std::string>& StandardCaptions() const { return FStandardCaptions; }
    // The captioned fields (labelled edit boxes and the plain label) in window order.
    std::vector<CaptionedField> CaptionedFields() const;

private:
    struct Captioned {
        QLabel* label;
        int tag;
        QGroupBox* group;
    };
    TLabeledEdit* AddField(QGroupBox* group, const char* name, const QString& caption, int tag, const QString& hint);

    std::vector<Captioned> captioned_;
    std::vector<std::string> FStandardCaptions;

    QComboBox* OrgCombo = nullptr;
    QPushButton* NewOrgButton = nullptr;
    QPushButton* DeleteOrgButton = nullptr;
    QGroupBox* OrganisationGroup = nullptr;
    QCheckBox* PublishCheck = nullptr;
    QGroupBox* GroupBox2 = nullptr;
    QLabel* Organisation = nullptr;
    QComboBox* ent_Organisation_Edit = nullptr;
    QPlainTextEdit* Memo1 = nullptr;
    QGroupBox* CaptionsGroup = nullptr;
    QTableWidget* CaptionListEdit = nullptr;
};

}  // namespace qv::gui
