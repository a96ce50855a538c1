#pragma once

#include "FaultTriggers.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <functional>

// One alarm record in the unit's memory.
struct UnitRecord {
    qint64 clockSeconds = 0; // unit clock at the alarm, seconds since 01/01/2000 00:00:00
    int ledBits = 0;     // bits 128..16: LEDs of air conditioner 2, bits 8..1: air conditioner 1
    int temperature = 0; // tenths of a degree
};

// Starting values of the unit, in its own units.
struct UnitSettings {
    int temperature = 235;     // tenths of a degree
    int lowerThreshold = 200;  // tenths of a degree
    int upperThreshold = 250;  // tenths of a degree
    int rotationPeriod = 3600; // seconds; 0 stops the rotation
    int rotationCounter = 0;   // seconds
    int overheatDelay = 300;   // seconds
    int flashCount = 6;        // raw count (twice the flashes shown on the panel)
    int flashPause = 50;       // hundredths of a second
    int recordCapacity = 255;  // 1..255 records
    qint64 clockSeconds = -1;  // seconds since 01/01/2000; -1: the computer's local time
    double timeFactor = 1.0;   // unit seconds per second of line time
    int baudRate = 9600;       // line speed, for the character time of ByteByByte
    int charBits = 10;         // bits of one character on the line
    bool lineFeed = true;      // replies end CR LF (false: CR alone)
};

// The ЭЛК as the panel sees it over the line: fed with request bytes, it
// answers with reply bytes, and between requests it runs its rotation,
// overheat and LED alarms, its clock and its record memory on a clock it is
// given. Plain class: no event loop, no I/O, so tests step its clock and
// benchmarks drive it in-process.
class UnitModel {
public:
    // Milliseconds of line time: the program gives the real elapsed time, tests a stepped one.
    using Clock = std::function<qint64()>;

    explicit UnitModel(Clock clock, const UnitSettings& settings = {});

    // Takes received bytes; each complete request ("$" ... CR) is checked and
    // answered. Returns the writes to make, in order. Malformed requests are
    // dropped and counted. Runs the unit's time up to the clock first.
    TransmissionPlan receive(const QByteArray& bytes);
    // The same, with the writes joined: for benchmarks and fuzzing.
    QByteArray respond(const QByteArray& bytes);

    // Runs the unit's behaviour in whole seconds up to the clock.
    void update();

    // Frames as the unit writes them.
    QByteArray replyFrame(char letter, const QByteArray& data) const;
    QByteArray statusData() const;            // the 72 characters of a "c" reply
    QByteArray recordData(int number) const;  // the 26 characters of a "d" reply, 1-based
    QByteArray unsolicitedClockReply() const; // "$a " + clock text frame

    // Faults (see FaultTriggers.h). `arg` 0 takes the trigger's default.
    void armFault(FaultTrigger trigger, int arg = 0);
    bool isArmed(FaultTrigger trigger) const;
    // An armed unsolicited clock reply, taken off (empty when none is armed).
    TransmissionPlan takeUnsolicited();

    // Live changes.
    void setTemperature(int tenths);
    void setThresholds(int lowerTenths, int upperTenths);
    void setRotation(int periodSeconds, int counterSeconds);
    void setOverheatDelay(int seconds);
    void setFlashSettings(int rawCount, int pauseHundredths);
    void setClockSeconds(qint64 secondsSince2000);
    // The status reply's clock field (17 characters) shows `text` instead of
    // the clock, padded with blanks, until the clock is set again; empty
    // text: the clock again. The text is the caller's to check (printable
    // ASCII, no "$", at most 17 characters).
    void setClockTextOverride(const QByteArray& text);
    void setLedBits(int bits);
    void setTimeFactor(double factor);
    // An LED of air conditioner `unit` (1, 2) flashed `rawCount` times with
    // pauses of `pauseHundredths`: at least the set count with pauses shorter
    // than the set pause raises that unit's alarm and stores a record.
    // Returns whether the alarm was raised.
    bool flashLed(int unit, int led, int rawCount, int pauseHundredths);
    void raiseLedAlarm(int unit, int led);
    void clearAlarms();
    // The next `count` status replies each turn the LED alarm of air
    // conditioner 2 over, storing no record: a flapping alarm.
    void setFlaps(int count) { m_flapsLeft = count; }
    int flapsLeft() const { return m_flapsLeft; }
    void addRecord(const UnitRecord& record);
    void deleteRecords();

    // What the unit holds.
    int temperature() const { return m_temperature; }
    int lowerThreshold() const { return m_lower; }
    int upperThreshold() const { return m_upper; }
    int rotationPeriod() const { return m_period; }
    int rotationCounter() const { return m_counter; }
    int overheatDelay() const { return m_delay; }
    int overheatSeconds() const { return m_overheatSeconds; }
    int flashCount() const { return m_flashCount; }
    int flashPause() const { return m_flashPause; }
    int statusBits() const;
    bool mainIsUnit1() const { return m_mainIs1; }
    bool backupOn() const { return m_backupOn; }
    qint64 clockSeconds() const { return m_clock; }
    int recordCount() const { return m_count; }
    int newestRecord() const { return m_newest; }
    int recordCapacity() const { return m_capacity; }
    const UnitRecord* record(int number) const; // 1-based slot; nullptr when empty
    // Counts every change of the record memory (a record stored, all deleted).
    int recordChanges() const { return m_recordChanges; }

    // Requests received whole ("$" to CR), answered or not.
    int requestsReceived() const { return m_requestsReceived; }
    // The think time the slow unit fault sets, in microseconds; -1 when none is armed.
    int slowThinkUs() const { return isArmed(FaultTrigger::SlowUnit) ? m_slowThinkMs * 1000 : -1; }

    // Requests handled and requests dropped as malformed, with the last reason.
    int handledCount() const { return m_handled; }
    int malformedCount() const { return m_malformed; }
    QString lastRejection() const { return m_lastRejection; }

    // "DD/MM/YY HH:MM:SS" and back; years 2000..2099. Returns -1 when the text is not a clock.
    static QString clockText(qint64 secondsSince2000);
    static qint64 parseClockText(const QString& text);
    static qint64 secondsSince2000(int year, int month, int day, int hour, int minute, int second);

    static constexpr int kMaxRecords = 255;
    static constexpr int kStatusDataLength = 72;
    static constexpr int kRecordDataLength = 26;
    // A "$" with no CR within this many bytes is dropped as malformed.
    static constexpr int kMaxRequestLength = 64;

private:
    void advanceSeconds(qint64 seconds);
    void storeRecord(int ledBits);
    bool reject(const QString& reason);
    // Spends an armed KeepSettings: true when the setting request is to be
    // acknowledged without taking its values.
    bool takeKeepSettings();
    // Answers one request text between "$" and CR; false when malformed.
    bool handleRequest(const QByteArray& frame, QByteArray& replyOut);
    TransmissionPlan applyFaults(char letter, const QByteArray& data);

    Clock m_lineClock;
    qint64 m_lastLineMs = 0;
    double m_unitMsPending = 0.0;
    double m_timeFactor = 1.0;
    int m_byteTimeUs = 1042;
    bool m_lineFeed = true;

    int m_temperature = 0;
    int m_lower = 0;
    int m_upper = 0;
    int m_period = 0;
    int m_counter = 0;
    int m_delay = 0;
    int m_overheatSeconds = 0;
    bool m_overheatAlarm = false;
    int m_flashCount = 0;
    int m_flashPause = 0;
    bool m_mainIs1 = true;
    bool m_backupOn = false;
    bool m_ledAlarm1 = false;
    bool m_ledAlarm2 = false;
    int m_ledBits = 0;
    qint64 m_clock = 0;
    QByteArray m_clockTextOverride;

    // Numbered 1..capacity; filled in order, then the oldest is overwritten.
    QList<UnitRecord> m_slots;
    int m_count = 0;
    int m_newest = 0;
    int m_capacity = kMaxRecords;
    int m_recordChanges = 0;

    QByteArray m_input;
    int m_handled = 0;
    int m_malformed = 0;
    QString m_lastRejection;

    int m_flapsLeft = 0;
    std::array<bool, kFaultTriggerCount> m_armed{};
    std::array<int, kFaultTriggerCount> m_faultArg{};
    qint64 m_silentUntilMs = -1;
    qint64 m_lateUntilMs = -1;
    qint64 m_slowUntilMs = -1;
    int m_slowThinkMs = 0;
    qint64 m_unansweredUntilMs = -1;
    int m_unansweredRecord = 0;
    int m_requestsReceived = 0;
    int m_crLfSplitsLeft = 0;
    bool m_corruptNext = false; // the reply being made is the corrupted record's
    quint32 m_noiseSeed = 12345;
};
