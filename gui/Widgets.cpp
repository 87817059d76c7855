/*
 * Implements the shared small widgets: a label that emits clicked, a caption-and-edit row, and
 * helpers that paint a widget's background from the palette.
 */
#include "gui/Widgets.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QMouseEvent>

namespace qv::gui {

void ClickLabel::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // Emits only for a left-button release still inside the label, so pressing and then dragging
    // off the label cancels the click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) emit clicked();
}

TLabeledEdit::TLabeledEdit(const QString& name, const QString& caption, int tag, QWidget* parent)
    : QWidget(parent), tag_(tag) {
    setObjectName(name);
    EditLabel = new QLabel(caption, this);
    EditLabel->setObjectName(name + QStringLiteral("Label"));
    Edit = new QLineEdit(this);
    Edit->setObjectName(name + QStringLiteral("Box"));
    // A mnemonic in the caption moves focus to the edit box.
    EditLabel->setBuddy(Edit);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    EditLabel->setMinimumWidth(96);
    row->addWidget(EditLabel);
    row->addWidget(Edit, 1);
}

void SetInfoBackground(QWidget* widget) { SetBackground(widget, QApplication::palette().color(QPalette::ToolTipBase)); }

void SetBackground(QWidget* widget, const QColor& colour) {
    QPalette p = widget->palette();
    p.setColor(QPalette::Window, colour);
    p.setColor(QPalette::Base, colour);
    widget->setPalette(p);
    // Without auto-fill, the Window colour is not painted behind plain widgets such as labels.
    widget->setAutoFillBackground(true);
}

}  // namespace qv::gui
