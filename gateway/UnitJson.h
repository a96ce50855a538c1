#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

class AlarmRecords;
struct UnitStatus;

// The payloads the gateway publishes, built from the decoded numbers (never
// from the panel's texts): temperatures in degrees, times in seconds, the
// flash pause in seconds, the flash count as the panel shows it beside the
// unit's own count.
namespace UnitJson {

// ISO 8601 with milliseconds and the offset from UTC written out:
// 2024-05-01T12:00:00.123+03:00 (+00:00 for UTC).
QString isoTime(const QDateTime& time);

// The unit's "DD/MM/YY HH:MM:SS" as ISO 8601 without an offset (the unit's
// clock knows no time zone), years 20YY: 2010-11-21T09:05:03. Empty when
// the text is not a valid date and time.
QString unitTimeIso(const QString& clockText);

QJsonObject status(const UnitStatus& status);

// The record table as the unit holds it, the newest record marked as the
// record handler marked it.
QJsonObject records(const AlarmRecords& records, int lastRecordIndex, const QDateTime& time);

// An alarm bit set or cleared: `alarm` is "ac1-led", "ac2-led" or
// "temperature"; the temperature (tenths) at the time goes with it.
QJsonObject alarmEvent(const QDateTime& time, const QString& alarm, bool set, qint32 temperature);
// The link lost (the unit silent) or back.
QJsonObject linkEvent(const QDateTime& time, bool back);
// The unit's line itself lost (the device went away, the device server
// closed the connection; `reason` says which) or open again; `device` is
// the device or network address.
QJsonObject lineEvent(const QDateTime& time, bool back, const QString& device,
                      const QString& reason = {});

QByteArray compact(const QJsonObject& object);

} // namespace UnitJson
