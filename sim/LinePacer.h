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
    // `nowUs` and are not written yet; empty when none are due.
    QByteArray due(qint64 nowUs) const;
    // The first `count` bytes that `due` offered have been written. Returns
    // how many answers that completed (see Transmission::endsAnswer).
    int written(qsizetype count);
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
    };
    void queue(qint64 earliestUs, const TransmissionPlan& plan);
    // Bytes of `segment` that have reached the far end by `nowUs`.
    qsizetype arrived(const Segment& segment, qint64 nowUs) const;
    // When the first `count` bytes of `segment` have reached the far end.
    qint64 arrivalUs(const Segment& segment, qsizetype count) const;

    LineTiming m_timing;
    QList<Segment> m_queue;
    qint64 m_lineFreeUs = 0;
    qint64 m_requestEndUs = 0;
};
