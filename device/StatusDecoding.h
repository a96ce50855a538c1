#pragma once

#include "DeviceState.h"

#include <QLocale>
#include <QString>

#include <array>

// Widget-free decoding of the unit's status and record replies into
// DeviceState and into the texts the panel shows. Positions are 1-based
// character positions in ReplyData; numeric fields are read by readHexField,
// so a reply too short for a field reads that field as 0.

inline constexpr int kPanelFieldCount = 12;
using PanelTexts = std::array<QString, kPanelFieldCount>; // [0] is Text1

// Writes every reported field of a status reply into `state`: the
// temperature, flash count and pause, record numbers, thresholds, status
// bits, rotation period and counter and the overheat delay. A sign other
// than "-" (a "+", a blank, anything else or none) reads as positive; four-
// and six-digit fields read as non-negative numbers.
void decodeStatusReply(const QString& ReplyData, DeviceState& state);

// Tenths as degrees with at least two integer digits and one decimal, a
// leading minus when negative: the patterns "#00.0" and "00.0".
QString tenthsText(qint32 tenths, const QLocale& locale);

// value / divisor (divisor 10 or 100) as a plain decimal number: only as
// many decimals as the value needs, so 50/100 is "0.5" and 100/100 is "1".
QString plainQuotientText(qint32 value, qint32 divisor, const QLocale& locale);

// Seconds as "d д hh ч mm м ss с": days without leading zeros, the rest two
// digits each. A negative duration gets a leading minus before its days.
QString durationText(qint32 seconds);

// The status bits one by one: which air conditioner is the main one, which
// runs, and the alarms.
struct StatusFlags {
    bool mainIs1 = false;          // 4: air conditioner 1 is the main one
    bool mainIs2 = false;          // 8
    bool running1 = false;         // 16
    bool running2 = false;         // 32
    bool ledAlarm1 = false;        // 1: LED alarm of air conditioner 1
    bool ledAlarm2 = false;        // 2
    bool temperatureAlarm = false; // 64

    // A main air conditioner running; a backup one running.
    bool mainRunning() const { return (mainIs1 && running1) || (mainIs2 && running2); }
    bool backupRunning() const { return (!mainIs1 && running1) || (!mainIs2 && running2); }
    bool anyAlarm() const { return ledAlarm1 || ledAlarm2 || temperatureAlarm; }
};

StatusFlags decodeStatusBits(qint32 StatusBits);

// Status line 1 or 2 of StatusBits: role, state and alarm part.
QString statusLine(qint32 StatusBits, int line);

// The texts of Text1 to Text12 from the decoded state (ClockText included)
// and the reply itself (Text3 shows its positions 56-72 unchanged).
PanelTexts panelTexts(const DeviceState& state, const QString& ReplyData, const QLocale& locale);

// The four written cells of one alarm record row, columns 1 to 4.
struct RecordRowTexts {
    QString date;
    QString time;
    QString leds;
    QString temperature;
};

// "К2: bbbb К1: bbbb": bits 128, 64, 32, 16 then bits 8, 4, 2, 1.
QString ledText(qint32 ledBits);

// The record's sign character shown as it came, then magnitude / 10 as a
// plain decimal number.
QString recordTemperatureText(const QString& sign, qint32 magnitude, const QLocale& locale);

// A record reply decoded: the texts of columns 1 to 4 and the values behind
// them, for the front ends that keep or publish the records.
struct DecodedRecord {
    RecordRowTexts texts;
    qint32 ledBits = 0;
    QString sign;         // the sign character as it came
    qint32 magnitude = 0; // tenths of a degree
    // Tenths of a degree, negative when the sign is "-".
    qint32 temperature() const { return sign == QLatin1String("-") ? -magnitude : magnitude; }
};

DecodedRecord decodeRecord(const QString& ReplyData, const QLocale& locale);
RecordRowTexts decodeRecordReply(const QString& ReplyData, const QLocale& locale);
