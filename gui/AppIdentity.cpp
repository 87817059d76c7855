#include "gui/AppIdentity.h"

#include <QApplication>

#include "platform/UserPrompts.h"

namespace qv::gui {

void SetApplicationIdentity() {
    // The tray tip and the session manager still read this name through
    // applicationDisplayName(), which falls back to it.
    QApplication::setApplicationName(QString::fromLatin1(kApplicationTitle));
}

}  // namespace qv::gui
