#pragma once
// Small widgets the windows share: a label that can be clicked, and an edit
// box with its caption label to the left.
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

namespace qv::gui {

class ClickLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickLabel(const QString& text, QWidget* parent = nullptr) : QLabel(text, parent) {}
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
};

class TLabeledEdit : public QWidget {
    Q_OBJECT
public:
    TLabeledEdit(const QString& name, const QString& caption, int tag, QWidget* parent = nullptr);
    QLabel* EditLabel;
    QLineEdit* Edit;
    int Tag() const { return tag_; }

private:
    int tag_;
};

// The information-tip background the status window's value displays use.
void SetInfoBackground(QWidget* widget);
// Background colour of a widget (Base for edit boxes, Window for labels).
void SetBackground(QWidget* widget, const QColor& colour);

}  // namespace qv::gui
