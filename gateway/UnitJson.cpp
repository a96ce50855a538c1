/*
 * Builds JSON objects from a unit's decoded status, its alarm records and its alarm, link and line
 * events, and turns them into bytes with compact(). The functions keep no state: each builder
 * returns a new object, stamped through isoTime() with the moment its caller supplies. The unit's
 * own clock takes another path, through unitTimeIso(), since its text may be malformed and has no
 * offset.
 */
#include "UnitJson.h"

#include "AlarmRecords.h"
#include "UnitSession.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace UnitJson {

namespace {

// The divisor is a double, so the tenth survives: 235 gives 23.5 and -5 gives -0.5.
double degrees(qint32 tenths)
{
    return tenths / 10.0;
}

QJsonObject airConditioner(bool main, bool running, bool ledAlarm)
{
    return QJsonObject{{QStringLiteral("main"), main},
                       {QStringLiteral("running"), running},
                       {QStringLiteral("led_alarm"), ledAlarm}};
}

// An unreadable clock becomes JSON null, so the key is still present and a reader need not tell an
// empty string from a time.
QJsonValue unitTimeValue(const QString& clockText)
{
    const QString iso = unitTimeIso(clockText);
    return iso.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(iso);
}

} // namespace

QString isoTime(const QDateTime& time)
{
    // The sign is written apart from the digits, so the division works on the absolute value:
    // -12600 s is 210 minutes, split into 3 and 30, giving -03:30.
    const int offset = time.offsetFromUtc();
    const int minutes = qAbs(offset) / 60;
    return time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) +
           (offset < 0 ? QLatin1Char('-') : QLatin1Char('+')) +
           QStringLiteral("%1:%2")
               .arg(minutes / 60, 2, 10, QLatin1Char('0'))
               .arg(minutes % 60, 2, 10, QLatin1Char('0'));
}

QString unitTimeIso(const QString& clockText)
{
    // DD/MM/YY HH:MM:SS, every number two digits.
    static const QString kShape = QStringLiteral("99/99/99 99:99:99");
    // Equal lengths keep every index in the loop below within the text.
    if (clockText.size() != kShape.size())
        return {};
    for (qsizetype i = 0; i < kShape.size(); ++i) {
        const bool digit = clockText[i] >= QLatin1Char('0') && clockText[i] <= QLatin1Char('9');
        // A 9 in the shape stands for one ASCII digit; any other character must match exactly.
        // After the loop each two-character field is known to be a number, so toInt() cannot fail
        // on it.
        if ((kShape[i] == QLatin1Char('9')) != digit || (!digit && clockText[i] != kShape[i]))
            return {};
    }
    const auto number = [&](int at) { return clockText.mid(at, 2).toInt(); };
    const QDate date(2000 + number(6), number(3), number(0));
    const QTime time(number(9), number(12), number(15));
    // The shape alone lets 31/02/10 or an hour of 24 through; the calendar and clock ranges are
    // checked here.
    if (!date.isValid() || !time.isValid())
        return {};
    return QDateTime(date, time).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
}

QJsonObject status(const UnitStatus& s)
{
    // Decoded once, so the `ac1`, `ac2` and `alarms` objects agree with one another within a
    // message.
    const StatusFlags flags = s.flags();
    // `flash_count` is an integer half of the raw count (7 gives 3), which is why the raw one goes
    // along. The pause is held in hundredths: 150 gives 1.5.
    return QJsonObject{
        {QStringLiteral("time"), isoTime(s.received)},
        {QStringLiteral("checksum_ok"), s.checksumOk},
        {QStringLiteral("temperature"), degrees(s.temperature)},
        {QStringLiteral("lower_threshold"), degrees(s.lowerThreshold)},
        {QStringLiteral("upper_threshold"), degrees(s.upperThreshold)},
        {QStringLiteral("overheat_delay"), s.overheatDelay},
        {QStringLiteral("rotation_period"), s.rotationPeriod},
        {QStringLiteral("rotation_counter"), s.rotationCounter},
        {QStringLiteral("flash_count"), s.flashCount / 2},
        {QStringLiteral("flash_count_raw"), s.flashCount},
        {QStringLiteral("flash_pause"), s.flashPause / 100.0},
        {QStringLiteral("status_bits"), s.statusBits},
        {QStringLiteral("status_lines"), QJsonArray{s.texts[10], s.texts[11]}},
        {QStringLiteral("ac1"), airConditioner(flags.mainIs1, flags.running1, flags.ledAlarm1)},
        {QStringLiteral("ac2"), airConditioner(flags.mainIs2, flags.running2, flags.ledAlarm2)},
        {QStringLiteral("alarms"),
         QJsonObject{{QStringLiteral("ac1_led"), flags.ledAlarm1},
                     {QStringLiteral("ac2_led"), flags.ledAlarm2},
                     {QStringLiteral("temperature"), flags.temperatureAlarm},
                     {QStringLiteral("any"), flags.anyAlarm()}}},
        {QStringLiteral("unit_clock"), s.unitClock},
        {QStringLiteral("unit_time"), unitTimeValue(s.unitClock)},
        {QStringLiteral("last_record_index"), s.lastRecordIndex},
        {QStringLiteral("record_count"), s.recordCount},
    };
}

QJsonObject records(const AlarmRecords& table, int lastRecordIndex, const QDateTime& time)
{
    QJsonArray rows;
    // Rows are numbered from 1 to recordCount() inclusive. Unwritten ones are left out, so
    // `records` can be shorter than `count`, and `index` rather than the array position identifies
    // a row.
    for (int r = 1; r <= table.recordCount(); ++r) {
        const AlarmRecords::Row& row = table.row(r);
        if (!row.written)
            continue;
        const DecodedRecord& record = row.record;
        // The single space makes the two texts fit the shape unitTimeIso() demands.
        const QString clock = record.texts.date + QLatin1Char(' ') + record.texts.time;
        // The low four LED bits belong to the first air conditioner and the next four to the
        // second: 0x53 gives `ac1_leds` 3 and `ac2_leds` 5. `newest` comes from the row's own
        // mark, not from `lastRecordIndex`.
        rows.append(QJsonObject{
            {QStringLiteral("index"), r},
            {QStringLiteral("unit_clock"), clock},
            {QStringLiteral("unit_time"), unitTimeValue(clock)},
            {QStringLiteral("leds"), record.ledBits},
            {QStringLiteral("ac1_leds"), record.ledBits & 0x0F},
            {QStringLiteral("ac2_leds"), (record.ledBits >> 4) & 0x0F},
            {QStringLiteral("temperature"), degrees(record.temperature())},
            {QStringLiteral("newest"), row.newest},
        });
    }
    return QJsonObject{{QStringLiteral("time"), isoTime(time)},
                       {QStringLiteral("count"), table.recordCount()},
                       {QStringLiteral("last_record_index"), lastRecordIndex},
                       {QStringLiteral("records"), rows}};
}

// `alarm` is published as passed, without a check against the known names.
QJsonObject alarmEvent(const QDateTime& time, const QString& alarm, bool set, qint32 temperature)
{
    return QJsonObject{
        {QStringLiteral("time"), isoTime(time)},
        {QStringLiteral("event"),
         set ? QStringLiteral("alarm-set") : QStringLiteral("alarm-cleared")},
        {QStringLiteral("alarm"), alarm},
        {QStringLiteral("temperature"), degrees(temperature)},
    };
}

QJsonObject linkEvent(const QDateTime& time, bool back)
{
    return QJsonObject{
        {QStringLiteral("time"), isoTime(time)},
        {QStringLiteral("event"), back ? QStringLiteral("link-back") : QStringLiteral("link-lost")},
    };
}

QJsonObject lineEvent(const QDateTime& time, bool back, const QString& device,
                      const QString& reason)
{
    QJsonObject event{
        {QStringLiteral("time"), isoTime(time)},
        {QStringLiteral("event"), back ? QStringLiteral("line-back") : QStringLiteral("line-lost")},
        {QStringLiteral("device"), device},
    };
    // A reason goes only with a loss, where the key is present even if the text is empty; one
    // passed with `back` set is ignored.
    if (!back)
        event.insert(QStringLiteral("reason"), reason);
    return event;
}

QByteArray compact(const QJsonObject& object)
{
    // Compact form has no line breaks or indentation, and a line feed inside a string is escaped,
    // so the payload stays on one line.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace UnitJson
