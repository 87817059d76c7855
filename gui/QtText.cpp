/*
 * Converts between the program's byte strings and QString. ToQ reads the bytes as UTF-8 and, when
 * any sequence is invalid, decodes the whole string as Windows-1252 instead; FromQ writes UTF-8.
 * The Lines variants use LF line ends inside Qt and CRLF outward.
 */
#include "gui/QtText.h"

#include <QStringDecoder>

#include "platform/CupsPrintSystem.h"

namespace qv::gui {

QString ToQ(const std::string& bytes) {
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QString text = utf8.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    if (!utf8.hasError()) return text;
    return QString::fromStdString(Windows1252ToUtf8(bytes));
}

std::string FromQ(const QString& text) { return text.toStdString(); }

QString ToQLines(const std::string& bytes) {
    QString text = ToQ(bytes);
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

std::string FromQLines(const QString& text) {
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    // Folding CRLF and lone CR to LF first makes each break exactly one CRLF: "a\r\nb\rc" becomes
    // "a\r\nb\r\nc".
    t.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
    return FromQ(t);
}

}  // namespace qv::gui
