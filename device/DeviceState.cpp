/*
 * Reads hexadecimal fields from text and builds or re-joins the fixed-width clock text. Positions
 * count from 1, so 1 is subtracted before indexing.
 */
#include "DeviceState.h"

ClockSource systemClock()
{
    return [] { return QDateTime::currentDateTime(); };
}

qint32 readHexField(const QString& text, int position, int width)
{
    qint32 value = 0;
    const int start = position - 1;
    if (start < 0)
        return 0;
    for (int i = start; i < start + width && i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        int digit = -1;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        if (digit < 0)
            break;
        // Earlier digits move up one hex place: "1F" gives 1, then 1 * 16 + 15 = 31. Seven digits
        // always fit.
        value = value * 16 + digit;
    }
    return value;
}

QString BuildClockText(const QDateTime& now)
{
    const QDate d = now.date();
    const QTime t = now.time();
    // Zero padding keeps each group two characters wide, where fixClockLayout looks for it; year
    // 2024 becomes 24.
    return QStringLiteral("%1/%2/%3 %4:%5:%6")
        .arg(d.day(), 2, 10, QLatin1Char('0'))
        .arg(d.month(), 2, 10, QLatin1Char('0'))
        .arg(d.year() % 100, 2, 10, QLatin1Char('0'))
        .arg(t.hour(), 2, 10, QLatin1Char('0'))
        .arg(t.minute(), 2, 10, QLatin1Char('0'))
        .arg(t.second(), 2, 10, QLatin1Char('0'));
}

void BuildClockText(DeviceState& state, const ClockSource& clock)
{
    state.ClockText = BuildClockText(clock());
}

QString fixClockLayout(const QString& clockText)
{
    // Only the groups are kept, so "01-02-24 03.04.05" becomes "01/02/24 03:04:05"; past the end
    // mid() gives an empty group.
    const auto group = [&clockText](int position) { return clockText.mid(position - 1, 2); };
    return group(1) + QLatin1Char('/') + group(4) + QLatin1Char('/') + group(7) + QLatin1Char(' ') +
           group(10) + QLatin1Char(':') + group(13) + QLatin1Char(':') + group(16);
}
