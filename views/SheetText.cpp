/*
 * Helpers for text and file output that share no state: two return altered copies of a cell's
 * text, the third repeats partial writes until all bytes are in.
 */
#include "SheetText.h"

#include <QFileDevice>

namespace SheetText {

QString guarded(const QString& text)
{
    if (text.isEmpty())
        return text;
    switch (text.front().unicode()) {
    case '=':
    case '+':
    case '-':
    case '@':
    case '\t':
    case '\r':
    case '\n':
        return QLatin1Char('\'') + text;
    default:
        return text;
    }
}

QString tabCell(const QString& text)
{
    QString cell = text;
    for (QChar& c : cell) {
        if (c == QLatin1Char('\t') || c == QLatin1Char('\r') || c == QLatin1Char('\n'))
            c = QLatin1Char(' ');
    }
    return cell;
}

bool writeAll(QFileDevice& file, const QByteArray& bytes, QString* reason)
{
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        // Zero counts as failure too, or the loop would never end. If 6 of 10 bytes go in, the
        // next write offers the 4 from offset 6.
        if (written <= 0) {
            *reason = file.errorString();
            return false;
        }
        done += written;
    }
    return true;
}

} // namespace SheetText
