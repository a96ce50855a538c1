/*
 * Turns text into a single printable line and writes it to standard error. writeLogLine() escapes
 * the caller's text before it adds the closing line feed, which would otherwise be escaped too,
 * and flushes before it returns.
 */
#include "GatewayLog.h"

#include <QDateTime>

#include <cstdio>
#include <cstdlib>

namespace {

bool needsEscape(char32_t c)
{
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return true;
    switch (QChar::category(c)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Other_Surrogate:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

QString safeLogText(const QString& text)
{
    QString result;
    result.reserve(text.size());
    // Whole code points, not UTF-16 units: a character above U+FFFF is stored as two surrogates,
    // which taken singly would each be escaped.
    for (const char32_t c : text.toUcs4()) {
        if (!needsEscape(c)) {
            result += QString::fromUcs4(&c, 1);
            continue;
        }
        switch (c) {
        case U'\n':
            result += QLatin1String("\\n");
            break;
        case U'\r':
            result += QLatin1String("\\r");
            break;
        case U'\t':
            result += QLatin1String("\\t");
            break;
        default:
            if (c < 0x100)
                result += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
            else
                result += QStringLiteral("\\u{%1}").arg(uint(c), 4, 16, QLatin1Char('0'));
        }
    }
    return result;
}

void writeLogLine(const QString& line)
{
    // Looked up once, at the first line written; a later change to the environment has no effect.
    static const bool toJournal = std::getenv("JOURNAL_STREAM") != nullptr;
    QString text = safeLogText(line);
    if (!toJournal)
        text.prepend(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")));
    text += QLatin1Char('\n');
    std::fputs(text.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}
