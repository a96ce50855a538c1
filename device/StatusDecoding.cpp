/*
 * Turns fixed-position replies of the unit into numbers and the texts the panel shows. A status
 * reply goes through decodeStatusReply into DeviceState, and panelTexts then builds the twelve
 * texts from that state, taking one straight from the reply. A record reply needs no state:
 * decodeRecord yields both the values and the cell texts. The functions keep nothing between
 * calls, and those that write decimals take the separator from the locale passed in.
 */
#include "StatusDecoding.h"

namespace {

// `digits` is a minimum width: 5 at width 2 gives "05", while 123 stays "123". Callers pass
// magnitudes and add the sign themselves, so no minus lands among the zeros.
QString padded(qint64 value, int digits)
{
    return QStringLiteral("%1").arg(value, digits, 10, QLatin1Char('0'));
}

// The characters of `ReplyData` at 1-based `position`, as many as present.
QString field(const QString& ReplyData, int position, int width)
{
    // QString counts from 0, the reply positions from 1. A position past the end gives an empty
    // text.
    return ReplyData.mid(position - 1, width);
}

} // namespace

// Only reported values are written; the new values waiting for a request and ClockText stay as
// they are. One character between neighbouring fields is skipped, for example position 6 between
// the temperature (2 to 5) and the flash count (7 to 8).
void decodeStatusReply(const QString& ReplyData, DeviceState& state)
{
    const qint32 magnitude = readHexField(ReplyData, 2, 4);
    const bool negative = field(ReplyData, 1, 1) == QLatin1String("-");
    state.Temperature = negative ? -magnitude : magnitude;
    state.FlashCount = readHexField(ReplyData, 7, 2);
    state.FlashPause = readHexField(ReplyData, 10, 2);
    state.LowerThreshold = readHexField(ReplyData, 19, 4);
    state.UpperThreshold = readHexField(ReplyData, 24, 4);
    state.StatusBits = readHexField(ReplyData, 29, 2);
    state.RotationPeriod = readHexField(ReplyData, 32, 6);
    state.RotationCounter = readHexField(ReplyData, 39, 6);
    state.OverheatDelay = readHexField(ReplyData, 46, 4);
    state.LastRecordIndex = readHexField(ReplyData, 13, 2);
    state.RecordCount = readHexField(ReplyData, 16, 2);
}

QString tenthsText(qint32 tenths, const QLocale& locale)
{
    // The sign is taken separately because -5 / 10 is 0 and would lose it: -5 gives "-00.5".
    // Widening first lets even the lowest 32-bit value be negated.
    const qint64 magnitude = qAbs(static_cast<qint64>(tenths));
    const QString sign = tenths < 0 ? QStringLiteral("-") : QString();
    return sign + padded(magnitude / 10, 2) + locale.decimalPoint() +
           QString::number(magnitude % 10);
}

QString plainQuotientText(qint32 value, qint32 divisor, const QLocale& locale)
{
    // Guards the division below: a divisor of zero or less gives the value undivided.
    if (divisor <= 0)
        return QString::number(value);
    const qint64 magnitude = qAbs(static_cast<qint64>(value));
    const QString sign = value < 0 ? QStringLiteral("-") : QString();
    const qint64 whole = magnitude / divisor;
    qint64 fraction = magnitude % divisor;
    if (fraction == 0)
        return sign + QString::number(whole);
    // Decimal digits of the fraction, trailing zeros dropped.
    int digits = 0;
    // Counts the zeros of the divisor, so it must be a power of ten: 100 gives 2 digits. A
    // remainder of 5 is then padded to "05", and 5 / 100 reads 0.05.
    for (qint32 d = divisor; d > 1; d /= 10)
        ++digits;
    QString decimals = padded(fraction, digits);
    // Ends before the text is empty, because a remainder of zero has already returned above.
    while (decimals.endsWith(QLatin1Char('0')))
        decimals.chop(1);
    return sign + QString::number(whole) + locale.decimalPoint() + decimals;
}

// Splits off days, hours and minutes in turn: 90061 seconds give "1 д 01 ч 01 м 01 с".
QString durationText(qint32 seconds)
{
    qint64 rest = qAbs(static_cast<qint64>(seconds));
    const qint64 days = rest / 86400;
    rest -= days * 86400;
    const qint64 hours = rest / 3600;
    rest -= hours * 3600;
    const qint64 minutes = rest / 60;
    rest -= minutes * 60;
    const QString sign = seconds < 0 ? QStringLiteral("-") : QString();
    return sign + QString::number(days) + QStringLiteral(" д ") + padded(hours, 2) +
           QStringLiteral(" ч ") + padded(minutes, 2) + QStringLiteral(" м ") + padded(rest, 2) +
           QStringLiteral(" с");
}

// Each bit is read independently, so both units may be main at once, or neither. For example 21 =
// 16 + 4 + 1 sets running1, mainIs1 and ledAlarm1. statusLine has the same masks written out, so
// keep the two in step.
StatusFlags decodeStatusBits(qint32 StatusBits)
{
    StatusFlags flags;
    flags.ledAlarm1 = StatusBits & 1;
    flags.ledAlarm2 = StatusBits & 2;
    flags.mainIs1 = StatusBits & 4;
    flags.mainIs2 = StatusBits & 8;
    flags.running1 = StatusBits & 16;
    flags.running2 = StatusBits & 32;
    flags.temperatureAlarm = StatusBits & 64;
    return flags;
}

QString statusLine(qint32 StatusBits, int line)
{
    const bool first = line == 1;
    const qint32 alarmBit = first ? 1 : 2;
    const qint32 roleBit = first ? 4 : 8;
    const qint32 stateBit = first ? 16 : 32;
    constexpr qint32 kTemperatureAlarmBit = 64;

    const QString role =
        (StatusBits & roleBit) ? QStringLiteral("ОСНОВНОЙ") : QStringLiteral("РЕЗЕРВНЫЙ");
    const QString runState =
        (StatusBits & stateBit) ? QStringLiteral("РАБОТА") : QStringLiteral("СТОП");
    QString alarm;
    if (StatusBits & alarmBit)
        alarm += QStringLiteral("ТРЕВОГА_С ");
    if (StatusBits & kTemperatureAlarmBit)
        alarm += QStringLiteral("ТРЕВОГА_Т");
    if (alarm.isEmpty())
        alarm = QStringLiteral("ОК");
    return role + QLatin1Char(' ') + runState + QLatin1Char(' ') + alarm;
}

// The reply must already have been decoded into `state`, and ClockText set; otherwise Text3 would
// belong to a different reply than the other texts.
PanelTexts panelTexts(const DeviceState& state, const QString& ReplyData, const QLocale& locale)
{
    PanelTexts texts;
    const auto text = [&texts](int number) -> QString& { return texts[number - 1]; };
    text(1) = tenthsText(state.Temperature, locale);
    // The unit's count is twice the flashes, so 6 shows as 3.
    text(2) = QString::number(state.FlashCount / 2);
    text(3) = field(ReplyData, 56, 17);
    text(4) = tenthsText(state.UpperThreshold, locale);
    text(5) = QString::number(state.OverheatDelay);
    text(6) = plainQuotientText(state.FlashPause, 100, locale);
    text(7) = tenthsText(state.LowerThreshold, locale);
    text(8) = durationText(state.RotationPeriod);
    text(9) = state.ClockText;
    text(10) = durationText(state.RotationCounter);
    text(11) = statusLine(state.StatusBits, 1);
    text(12) = statusLine(state.StatusBits, 2);
    return texts;
}

// The list order puts the highest bit first in each half: 165 = 128 + 32 + 4 + 1 gives "К2: 1010
// К1: 0101".
QString ledText(qint32 ledBits)
{
    const auto bits = [ledBits](std::initializer_list<qint32> values) {
        QString digits;
        for (const qint32 bit : values)
            digits += (ledBits & bit) ? QLatin1Char('1') : QLatin1Char('0');
        return digits;
    };
    return QStringLiteral("К2: ") + bits({128, 64, 32, 16}) + QStringLiteral(" К1: ") +
           bits({8, 4, 2, 1});
}

// Unlike tenthsText this neither pads nor drops a plus: "+" with 255 gives "+25.5", and 5 gives
// 0.5 after the sign.
QString recordTemperatureText(const QString& sign, qint32 magnitude, const QLocale& locale)
{
    return sign + plainQuotientText(magnitude, 10, locale);
}

// The raw values are read first because the LED and temperature texts are built from them. A short
// reply leaves missing texts empty, and missing LED bits show as zeros.
DecodedRecord decodeRecord(const QString& ReplyData, const QLocale& locale)
{
    DecodedRecord record;
    record.ledBits = readHexField(ReplyData, 19, 2);
    record.sign = field(ReplyData, 22, 1);
    record.magnitude = readHexField(ReplyData, 23, 4);
    record.texts.date = field(ReplyData, 1, 8);
    record.texts.time = field(ReplyData, 10, 8);
    record.texts.leds = ledText(record.ledBits);
    record.texts.temperature = recordTemperatureText(record.sign, record.magnitude, locale);
    return record;
}

RecordRowTexts decodeRecordReply(const QString& ReplyData, const QLocale& locale)
{
    return decodeRecord(ReplyData, locale).texts;
}
