#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>

#include <array>
#include <deque>
#include <limits>

class UnitSession;
struct UnitStatus;

// One second of the trend, as the status replies of that second left it.
struct TrendPoint {
    qint64 second = 0;         // seconds since 1970-01-01 00:00 UTC
    qint32 temperature = 0;    // tenths of a degree, from the second's last reply
    qint32 minimum = 0;        // the lowest and the highest temperature of the
    qint32 maximum = 0;        // second's replies
    qint32 lowerThreshold = 0; // tenths of a degree, from the second's last reply
    qint32 upperThreshold = 0;
    quint8 bands = 0; // TrendHistory::State bits: set when any reply of the second had them
};

// The temperature trend of the session, without widgets: one point a second
// from the status replies with a good checksum, the last 7 days of them.
//
// Several replies in one second make one point: its temperature is the last
// reply's (the value the panel showed when the second ended), with the
// lowest and highest of the second beside it so that drawing never loses a
// spike; the thresholds are the last reply's (they change only by a command,
// and the last is the one in force); a band is on for the second when any
// reply of it had it on, so an alarm that lasted one reply still shows.
// A reply stamped before the newest point (the computer's clock set back)
// joins the newest point.
//
// The temperatures are kept per point (16 bytes), the thresholds as steps
// where they changed, so 7 days take about 10 MB.
class TrendHistory : public QObject {
    Q_OBJECT
public:
    // What a point keeps of the status bits: the main air conditioner runs,
    // the backup runs, an alarm is on (LED or temperature), and air
    // conditioner 2 is the main one (1 when clear).
    enum State : quint8 { MainRunning = 1, BackupRunning = 2, Alarm = 4, SecondIsMain = 8 };
    // The bands drawn, each on while a point has all of its bits: the main
    // running, the backup running, an alarm, and the main running while it
    // is air conditioner 2 (drawn over the first, so the band tells which
    // unit ran).
    static constexpr int kBandCount = 4;
    static constexpr std::array<quint8, kBandCount> kBands{MainRunning, BackupRunning, Alarm,
                                                           MainRunning | SecondIsMain};

    static constexpr qint64 kKeepSeconds = 7 * 24 * 60 * 60;
    // Points further apart than this belong to different stretches: the
    // lines break between them and a band ends with the last point before.
    static constexpr qint64 kGapSeconds = 10;

    explicit TrendHistory(QObject* parent = nullptr);

    // How long a point is kept: kKeepSeconds unless set shorter (tests that
    // run the same path at a smaller size).
    void setKeepSeconds(qint64 seconds) { m_keepSeconds = seconds; }
    qint64 keepSeconds() const { return m_keepSeconds; }

    // Takes every status reply of the session from now on.
    void attach(UnitSession& session);
    // One status reply; a reply whose checksum did not match is left out (its
    // numbers may be damaged).
    void add(const UnitStatus& status);

    int size() const { return static_cast<int>(m_samples.size()); }
    bool isEmpty() const { return m_samples.empty(); }
    TrendPoint point(int index) const;
    qint64 firstSecond() const;
    qint64 lastSecond() const;
    // The first point at or after `second` (size() when none).
    int lowerBound(qint64 second) const;
    // The point nearest to `second`, -1 when there is none.
    int nearest(qint64 second) const;
    // Bytes held for the points and the threshold steps.
    qint64 memoryBytes() const;

    // A line's corner: a time (seconds since 1970 UTC) and tenths of a degree.
    struct Vertex {
        qint64 second = 0;
        qint32 value = 0;
        bool operator==(const Vertex&) const = default;
    };
    // A stretch of points without a gap, as drawn.
    struct Trace {
        qint64 from = 0; // the first point's second
        qint64 to = 0;   // one after the last point's second
        QList<Vertex> temperature;
        QList<Vertex> lower; // steps: a vertical edge where a threshold changed
        QList<Vertex> upper;
    };
    // Time [from, to) in which a band was on.
    struct Span {
        qint64 from = 0;
        qint64 to = 0;
        bool operator==(const Span&) const = default;
    };
    struct Drawing {
        QList<Trace> traces;
        std::array<QList<Span>, kBandCount> bands; // in the order of kBands
        qint32 lowest = 0;                         // of the temperatures and thresholds drawn
        qint32 highest = 0;
        bool empty = true;
    };

    // What to draw of the time [from, to) on `columns` pixel columns.
    // Temperature: per column the lowest and the highest value, in the order
    // they came (one vertex when they are equal), so at most two vertices a
    // column and every extreme kept; a point alone in its column is drawn at
    // its own value. The point just outside each end is drawn too, so the
    // line runs to the edges. Lines break where points are more than
    // kGapSeconds apart and the gap is at least a column wide; when there are
    // more than `maxTraces` stretches, the narrowest gaps are bridged.
    // Bands: on from the first point that has the band to the first that
    // has not (or one second after the last point before a gap); a span
    // narrower than a column is widened to one and spans less than a column
    // apart are joined, so a short alarm never vanishes.
    Drawing drawing(qint64 from, qint64 to, int columns, int maxTraces) const;

signals:
    // A point was added or the newest point changed.
    void changed();

private:
    qint64 m_keepSeconds = kKeepSeconds;
    // Seconds from m_base (less than 8 days) in 28 bits, the state bits beside.
    struct Sample {
        quint32 offset : 28;
        quint32 bands : 4;
        qint32 temperature;
        qint32 minimum;
        qint32 maximum;
    };
    struct ThresholdStep {
        qint64 second;
        qint32 lower;
        qint32 upper;
    };
    // The base moves up to the oldest point once it is this far behind.
    static constexpr qint64 kRebaseSeconds = 24 * 60 * 60;

    qint64 secondOf(const Sample& sample) const { return m_base + sample.offset; }
    qint64 secondsSinceEpoch(const QDateTime& time);
    void append(qint64 second, const UnitStatus& status, quint8 bands);
    void setThresholds(qint64 second, qint32 lower, qint32 upper);
    void dropOlderThan(qint64 second);
    void rebase();
    // The threshold step in force at `second` (the first one when it is earlier).
    int thresholdIndexAt(qint64 second) const;

    std::deque<Sample> m_samples;
    std::deque<ThresholdStep> m_thresholds;
    qint64 m_base = 0;
    // Local time's offset from UTC, for the minute and daylight saving state
    // it was worked out for.
    qint64 m_offset = 0;
    qint64 m_offsetMinute = std::numeric_limits<qint64>::min();
    bool m_offsetDaylight = false;
};
