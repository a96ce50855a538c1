#pragma once

#include "FaultTriggers.h"

#include <QByteArray>
#include <QList>

// How the line between the unit and the panel carries characters.
struct LineTiming {
    int baudRate = 9600;
    int charBits = 10;      // start, data, parity and stop bits of one character
    int thinkTimeUs = 5000; // from the end of a request to the start of its reply
    bool paced = true;      // false: each write goes out at once, nothing waits
    // Paced only: the computer gets the line's bytes as a USB serial adapter
    // hands them over, everything it holds every 8 to 16 character times,
    // whatever writes they came from, instead of each write's bytes in
    // pieces of its own.
    bool usbHandOver = false;

    bool isPaced() const { return paced && baudRate > 0 && charBits > 0; }
    // Microseconds `count` characters take on the line, rounded up; 0 unpaced.
    qint64 charactersUs(qint64 count) const;
    // Characters the line carries in `us` microseconds, rounded down; unpaced, none.
    qint64 charactersIn(qint64 us) const;
};

// Times the unit's writes as a serial line would deliver them. A request's
// characters arrive one character time apart, so the request is complete a
// line time after its first byte was read; the unit then thinks for
// `thinkTimeUs` before its reply starts. The characters of a write reach the
// far end one character time apart and never sooner, handed over in pieces
// of at most `kChunkUs` of line time, as a USB serial adapter hands them to
// the computer (16 ms is the usual FTDI latency timer). A write waits while
// an earlier one is still on the line.
//
// Unpaced, every write is due the moment it is queued (or after its plan's
// pause), as from a line of infinite speed.
//
// With `usbHandOver` the far end is a USB adapter that holds what reached it
// and hands it all over at once every 8 to 16 character times (counted from
// its last hand-over; the next interval drawn each time): a piece may end
// anywhere in a reply, between its CR and its LF too, and the next reply's
// start shares a piece with the LF before it when the unit sends it right
// behind. A write that asks for it (Transmission::handOverAtCr) is handed
// over the moment its CR has arrived. The unit no longer holds an answer
// once its last byte has reached the adapter (settle()), whenever the
// adapter hands it over.
//
// A plain class on a microsecond clock passed in with each call.
class LinePacer {
public:
    static constexpr qint64 kChunkUs = 16'000;

    explicit LinePacer(const LineTiming& timing = {}) : m_timing(timing) {}
    const LineTiming& timing() const { return m_timing; }
    // The line's settings changed (a device server's client set them):
    // writes queued from now on go at the new pace.
    void setTiming(const LineTiming& timing) { m_timing = timing; }

    // `count` bytes of a request were read from the line at `nowUs`.
    void received(qint64 nowUs, qsizetype count);
    // Queues the answer to what has been received: it starts once the
    // request has fully arrived and the think time has passed. A think time
    // of its own (`thinkUs` 0 or more, a slow unit) holds paced or not.
    void queueReply(qint64 nowUs, const TransmissionPlan& plan, qint64 thinkUs = -1);
    // Queues writes that start as soon as the line is free (the unit's own
    // initiative, or the operator's).
    void queueNow(qint64 nowUs, const TransmissionPlan& plan);

    // The bytes of the first queued write that have reached the far end by
    // `nowUs` and are not written yet; empty when none are due. With a USB
    // hand-over: everything the adapter hands over by `nowUs`, of as many
    // writes as it holds.
    QByteArray due(qint64 nowUs) const;
    // The first `count` bytes that `due` offered have been written. Returns
    // how many answers that completed (see Transmission::endsAnswer) and
    // were not settled before.
    int written(qsizetype count);
    // Answers whose last byte has reached the far end by `nowUs` (with a USB
    // hand-over, the adapter), not counted before; `endUs` gets when the
    // last of them arrived.
    int settle(qint64 nowUs, qint64* endUs = nullptr);
    // When the next piece is due (it may be now or past); -1 when nothing is queued.
    qint64 nextDueUs() const;

    qsizetype queuedBytes() const;
    bool isEmpty() const { return m_queue.isEmpty(); }
    void clear() { m_queue.clear(); }

private:
    struct Segment {
        QByteArray bytes;
        qint64 startUs = 0;
        qsizetype sent = 0;
        bool endsAnswer = false;
        bool answerCounted = false;
        qsizetype handOverAt = -1; // bytes after which a hand-over is forced
    };
    // A hand-over of the USB adapter: when, and its number (which draws the
    // interval to the next).
    struct HandOver {
        qint64 us = 0;
        quint32 index = 0;
    };
    bool usb() const { return m_timing.usbHandOver && m_timing.isPaced(); }
    qint64 handOverIntervalUs(quint32 index) const;
    // The earliest forced hand-over after `afterUs`; -1 when none.
    qint64 forcedHandOverAfter(qint64 afterUs) const;
    // The last hand-over at or before `nowUs`.
    HandOver lastHandOverBy(qint64 nowUs) const;
    // The first hand-over at or after `us`.
    qint64 handOverAtOrAfter(qint64 us) const;
    void queue(qint64 earliestUs, const TransmissionPlan& plan);
    // Bytes of `segment` that have reached the far end by `nowUs`.
    qsizetype arrived(const Segment& segment, qint64 nowUs) const;
    // When the first `count` bytes of `segment` have reached the far end.
    qint64 arrivalUs(const Segment& segment, qsizetype count) const;

    LineTiming m_timing;
    QList<Segment> m_queue;
    qint64 m_lineFreeUs = 0;
    qint64 m_requestEndUs = 0;
    HandOver m_lastHandOver;        // the adapter's last hand-over written
    mutable HandOver m_dueHandOver; // the one due() offered
};
