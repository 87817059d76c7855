#pragma once
// The core keeps texts as bytes: file names and most texts as UTF-8, printed
// job text in Windows-1252. A window shows UTF-8 when the bytes are valid
// UTF-8 and reads them as Windows-1252 otherwise; what the user types goes
// back as UTF-8, the encoding of this desktop's file names.
#include <QString>
#include <string>

namespace qv::gui {

QString ToQ(const std::string& bytes);
std::string FromQ(const QString& text);
// For display: CR LF and lone CR become line feeds.
QString ToQLines(const std::string& bytes);
// From a multi-line box: every line break as CR LF, as the core's texts have them.
std::string FromQLines(const QString& text);

}  // namespace qv::gui
