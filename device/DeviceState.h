#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

// What the unit last reported about itself and the new settings waiting to be
// sent to it, in the unit's own units (tenths of a degree, seconds,
// hundredths of a second, raw counts). One instance for the program.
struct DeviceState {
    qint32 Temperature = 0;
    qint32 UpperThreshold = 0;
    qint32 LowerThreshold = 0;
    qint32 NewUpperThreshold = 0;
    qint32 NewLowerThreshold = 0;
    qint32 RotationPeriod = 0;
    qint32 NewRotationPeriod = 0;
    qint32 RotationCounter = 0;
    qint32 OverheatDelay = 0;
    qint32 NewOverheatDelay = 0;
    qint32 FlashCount = 0;
    qint32 NewFlashCount = 0;
    qint32 FlashPause = 0;
    qint32 NewFlashPause = 0;
    qint32 StatusBits = 0;
    qint32 LastRecordIndex = 0;
    qint32 SeenRecordIndex = 0;
    qint32 RecordCount = 0;
    qint32 NextRecordIndex = 0;
    QString ClockText;
};

// Forces a rebuild of the record table: no record index (two hex digits) has it.
inline constexpr qint32 kNoRecordSeen = 999;

// Where the computer's clock comes from; tests give a fixed one.
using ClockSource = std::function<QDateTime()>;
ClockSource systemClock();

// Reads `width` characters of `text` from the 1-based `position` as a
// hexadecimal number: digits in either case, the first other character ends
// the number, no digit reads 0. Characters beyond the end count as absent.
qint32 readHexField(const QString& text, int position, int width);

// DD/MM/YY HH:MM:SS, built from the date and time values themselves.
QString BuildClockText(const QDateTime& now);
void BuildClockText(DeviceState& state, const ClockSource& clock);

// Rebuilds a clock text from its two-character groups at 1, 4, 7, 10, 13
// and 16 joined by "/", "/", " ", ":" and ":"; a well-formed text comes back
// unchanged, anything else gets the separators in place and 17 characters.
QString fixClockLayout(const QString& clockText);
