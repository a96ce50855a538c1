/*
 * Turns the session's status replies into one point a second and reduces a stretch of them to
 * lines and bands for a plot. A reply goes through add, which either merges it into the newest
 * point or appends a new one, dropping points past the keeping time first. Points and threshold
 * steps sit in two deques sorted by time, and the lookups and drawing rely on that order for their
 * binary searches. Point times are stored relative to a shared base, so whatever moves the base
 * must shift each stored offset with it.
 */
#include "TrendHistory.h"

#include "UnitSession.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

quint8 bandsOf(const StatusFlags& flags)
{
    quint8 bands = 0;
    if (flags.mainRunning())
        bands |= TrendHistory::MainRunning;
    if (flags.backupRunning())
        bands |= TrendHistory::BackupRunning;
    if (flags.anyAlarm())
        bands |= TrendHistory::Alarm;
    // With both flags set, or neither, the bit stays clear and unit 1 counts as the main one.
    if (flags.mainIs2 && !flags.mainIs1)
        bands |= TrendHistory::SecondIsMain;
    return bands;
}

} // namespace

TrendHistory::TrendHistory(QObject* parent) : QObject(parent) {}

// Qt drops the connection when either object is destroyed, so there is no detach. A second call
// with the same session would connect again and run add twice for each reply.
void TrendHistory::attach(UnitSession& session)
{
    connect(&session, &UnitSession::statusReceived, this, &TrendHistory::add);
}

void TrendHistory::add(const UnitStatus& status)
{
    if (!status.checksumOk || !status.received.isValid())
        return;
    const qint64 second = secondsSinceEpoch(status.received);
    const quint8 bands = bandsOf(status.flags());
    // Merging a reply that is not newer keeps the seconds strictly increasing. With the newest
    // point at 100, a reply stamped 97 changes point 100, and its thresholds are filed under 100
    // too, so the steps stay sorted as well.
    if (!m_samples.empty() && second <= lastSecond()) {
        Sample& newest = m_samples.back();
        newest.temperature = status.temperature;
        newest.minimum = std::min(newest.minimum, status.temperature);
        newest.maximum = std::max(newest.maximum, status.temperature);
        newest.bands |= bands;
        setThresholds(lastSecond(), status.lowerThreshold, status.upperThreshold);
    } else {
        append(second, status, bands);
    }
    // Emitted last, so a slot that reads the history finds point and thresholds already in step.
    // Replies left out above emit nothing.
    emit changed();
}

qint64 TrendHistory::secondsSinceEpoch(const QDateTime& time)
{
    if (time.timeSpec() != Qt::LocalTime)
        return time.toSecsSinceEpoch();
    // Turning a local time into UTC asks the system's zone rules each time
    // (microseconds, as long as the rest of a reply's handling); the offset
    // is worked out once a minute instead, and again when daylight saving
    // time begins or ends.
    constexpr qint64 kUnixEpochJulianDay = 2440588;
    // The local clock reading counted as if it were UTC; its distance from the true UTC seconds is
    // the offset cached below.
    const qint64 local = (time.date().toJulianDay() - kUnixEpochJulianDay) * 86400 +
                         time.time().msecsSinceStartOfDay() / 1000;
    // Rounds down for times before 1970 too: -1 gives minute -1 and -61 gives -2, where plain
    // division would give 0 and -1.
    const qint64 minute = local >= 0 ? local / 60 : (local - 59) / 60;
    const bool daylight = time.isDaylightTime();
    // When clocks go back, the same local minute comes twice with different offsets; the daylight
    // flag tells the two apart.
    if (minute != m_offsetMinute || daylight != m_offsetDaylight) {
        m_offset = local - time.toSecsSinceEpoch();
        m_offsetMinute = minute;
        m_offsetDaylight = daylight;
    }
    return local - m_offset;
}

void TrendHistory::append(qint64 second, const UnitStatus& status, quint8 bands)
{
    // The new second counts towards the keeping time: keeping 3 seconds with a new point at 10
    // leaves 8, 9 and 10. This runs before the base is chosen, because it may empty the deque, and
    // an empty deque lets the base start afresh.
    dropOlderThan(second - m_keepSeconds + 1);
    if (m_samples.empty())
        m_base = second;
    else if (secondOf(m_samples.front()) - m_base >= kRebaseSeconds)
        rebase();
    Sample sample{};
    sample.offset = static_cast<quint32>(second - m_base);
    sample.bands = bands;
    sample.temperature = status.temperature;
    sample.minimum = status.temperature;
    sample.maximum = status.temperature;
    m_samples.push_back(sample);
    setThresholds(second, status.lowerThreshold, status.upperThreshold);
}

// Stores a step only when a value differs from the last one, so unchanged thresholds cost nothing.
// Callers pass seconds that never go backwards.
void TrendHistory::setThresholds(qint64 second, qint32 lower, qint32 upper)
{
    if (!m_thresholds.empty()) {
        ThresholdStep& last = m_thresholds.back();
        if (last.lower == lower && last.upper == upper)
            return;
        if (last.second == second) {
            // Changed twice within the second: the last reply's values hold.
            last.lower = lower;
            last.upper = upper;
            // The rewritten step may now equal the one before it and so mark no change. With
            // 500/700 set at 10 and 510/700 at 20, a return to 500/700 within second 20 removes
            // the later step.
            const size_t count = m_thresholds.size();
            if (count >= 2 && m_thresholds[count - 2].lower == lower &&
                m_thresholds[count - 2].upper == upper)
                m_thresholds.pop_back();
            return;
        }
    }
    m_thresholds.push_back({second, lower, upper});
}

void TrendHistory::dropOlderThan(qint64 second)
{
    while (!m_samples.empty() && secondOf(m_samples.front()) < second)
        m_samples.pop_front();
    if (m_samples.empty()) {
        m_thresholds.clear();
        return;
    }
    // Keep the step in force at the first point.
    const qint64 first = secondOf(m_samples.front());
    // With steps at 0, 50 and 90 and the first point at 60, only the step at 0 goes: the one at 50
    // still applies to that point.
    while (m_thresholds.size() >= 2 && m_thresholds[1].second <= first)
        m_thresholds.pop_front();
}

void TrendHistory::rebase()
{
    // Once a day: the offsets then stay under 8 days, well within their bits.
    const qint64 base = secondOf(m_samples.front());
    // The base rises by as much as each offset falls, so no point's time changes. The front point
    // is the oldest, so no offset drops below zero.
    const auto shift = static_cast<quint32>(base - m_base);
    for (Sample& sample : m_samples)
        sample.offset = sample.offset - shift;
    m_base = base;
}

TrendPoint TrendHistory::point(int index) const
{
    // An index out of range, negative ones included, makes at() throw std::out_of_range.
    const Sample& sample = m_samples.at(static_cast<size_t>(index));
    TrendPoint point;
    point.second = secondOf(sample);
    point.temperature = sample.temperature;
    point.minimum = sample.minimum;
    point.maximum = sample.maximum;
    point.bands = static_cast<quint8>(sample.bands);
    const int step = thresholdIndexAt(point.second);
    if (step >= 0) {
        point.lowerThreshold = m_thresholds[static_cast<size_t>(step)].lower;
        point.upperThreshold = m_thresholds[static_cast<size_t>(step)].upper;
    }
    return point;
}

qint64 TrendHistory::firstSecond() const
{
    // 0 stands for an empty history, so callers that need to tell it from a real time test for
    // emptiness first, as add does.
    return m_samples.empty() ? 0 : secondOf(m_samples.front());
}

qint64 TrendHistory::lastSecond() const
{
    return m_samples.empty() ? 0 : secondOf(m_samples.back());
}

int TrendHistory::lowerBound(qint64 second) const
{
    const auto it = std::partition_point(m_samples.begin(), m_samples.end(),
                                         [&](const Sample& s) { return secondOf(s) < second; });
    return static_cast<int>(it - m_samples.begin());
}

int TrendHistory::nearest(qint64 second) const
{
    if (m_samples.empty())
        return -1;
    const int after = lowerBound(second);
    if (after == size())
        return after - 1;
    if (after == 0)
        return 0;
    const qint64 later = secondOf(m_samples[static_cast<size_t>(after)]) - second;
    const qint64 earlier = second - secondOf(m_samples[static_cast<size_t>(after - 1)]);
    // A tie goes to the earlier point: between points at 10 and 14, 12 gives the one at 10 and 13
    // the one at 14.
    return earlier <= later ? after - 1 : after;
}

qint64 TrendHistory::memoryBytes() const
{
    // Counts the elements alone, without the deques' own block overhead.
    return static_cast<qint64>(m_samples.size() * sizeof(Sample) +
                               m_thresholds.size() * sizeof(ThresholdStep));
}

int TrendHistory::thresholdIndexAt(qint64 second) const
{
    if (m_thresholds.empty())
        return -1;
    // Finds the first step after the time, then goes one back. With steps at 10 and 20, 15 gives
    // index 0, 20 gives 1, and 5 is held at 0.
    const auto it =
        std::partition_point(m_thresholds.begin(), m_thresholds.end(),
                             [&](const ThresholdStep& step) { return step.second <= second; });
    return std::max(0, static_cast<int>(it - m_thresholds.begin()) - 1);
}

TrendHistory::Drawing TrendHistory::drawing(qint64 from, qint64 to, int columns,
                                            int maxTraces) const
{
    Drawing result;
    if (m_samples.empty() || to <= from || columns < 1)
        return result;
    // Seconds per column, which may be below one: 60 seconds on 600 columns give 0.1. The
    // whole-second width used for widening is then 1.
    const double width = static_cast<double>(to - from) / columns;
    const auto widthSeconds = static_cast<qint64>(std::ceil(width));
    const int begin = std::max(0, lowerBound(from) - 1);
    const int end = std::min(size(), lowerBound(to) + 1);
    // The code after the loop uses the last trace, so at least one point has to reach the loop.
    if (begin >= end)
        return result;

    const auto columnOf = [&](qint64 second) {
        // floor gives the point before the left edge a negative column of its own; truncating
        // would mix a point half a column early into column 0.
        return static_cast<qint64>(std::floor(static_cast<double>(second - from) / width));
    };

    // The temperature, column by column.
    struct Column {
        qint64 index = 0;
        qint32 lowest = 0;
        qint32 highest = 0;
        qint64 lowestAt = 0;
        qint64 highestAt = 0;
    };
    QList<Trace> traces;
    Column column;
    bool open = false;
    // Writes the pending column to the newest trace, so it has to run before another trace is
    // appended. When a single second holds both extremes, they share one time and the lowest goes
    // first, giving a vertical line.
    const auto flushColumn = [&] {
        QList<Vertex>& line = traces.last().temperature;
        if (column.lowest == column.highest) {
            line.append({column.lowestAt, column.lowest});
        } else if (column.highestAt < column.lowestAt) {
            line.append({column.highestAt, column.highest});
            line.append({column.lowestAt, column.lowest});
        } else {
            line.append({column.lowestAt, column.lowest});
            line.append({column.highestAt, column.highest});
        }
    };

    // The bands: an open span per band, joined to the last one when less
    // than a column lies between them; widened to a column at the end.
    std::array<qint64, kBandCount> bandStart;
    // -1 means the band is off at this moment; closeSpan returns at once for such a band.
    bandStart.fill(-1);
    const auto closeSpan = [&](int band, qint64 until) {
        const qint64 start = bandStart[static_cast<size_t>(band)];
        if (start < 0)
            return;
        bandStart[static_cast<size_t>(band)] = -1;
        QList<Span>& spans = result.bands[static_cast<size_t>(band)];
        if (!spans.isEmpty() && static_cast<double>(start - spans.last().to) < width)
            spans.last().to = until;
        else
            spans.append({start, until});
    };

    qint64 previous = 0;
    for (int i = begin; i < end; ++i) {
        const Sample& sample = m_samples[static_cast<size_t>(i)];
        const qint64 second = secondOf(sample);
        // Meaningless for the first point, where previous is still 0; the test of open keeps it
        // from being used.
        const qint64 apart = second - previous;
        if (open && apart > kGapSeconds) {
            // Bands close at any gap over kGapSeconds, the temperature line only if the gap is
            // also wider than a column. With 60-second columns, a 30-second gap leaves the line
            // whole, and a band that is on again after it is joined by closeSpan.
            for (int band = 0; band < kBandCount; ++band)
                closeSpan(band, previous + 1);
            if (static_cast<double>(apart) > width) {
                flushColumn();
                traces.last().to = previous + 1;
                open = false;
            }
        }
        for (int band = 0; band < kBandCount; ++band) {
            const quint8 bits = kBands[static_cast<size_t>(band)];
            // All bits of the mask are needed, so air conditioner 2 being the main one without
            // running does not turn on the fourth band.
            const bool on = (sample.bands & bits) == bits;
            if (on && bandStart[static_cast<size_t>(band)] < 0)
                bandStart[static_cast<size_t>(band)] = second;
            else if (!on)
                closeSpan(band, second);
        }

        const qint64 index = columnOf(second);
        // After a break the old column has already been flushed, so only a change of column within
        // an open trace flushes here.
        if (!open || index != column.index) {
            if (open) {
                flushColumn();
            } else {
                traces.append(Trace{});
                traces.last().from = second;
                open = true;
            }
            column = {index, sample.minimum, sample.maximum, second, second};
        } else {
            // Strict comparisons keep the first time an extreme was reached, which decides the
            // order of the two vertices.
            if (sample.minimum < column.lowest) {
                column.lowest = sample.minimum;
                column.lowestAt = second;
            }
            if (sample.maximum > column.highest) {
                column.highest = sample.maximum;
                column.highestAt = second;
            }
        }
        previous = second;
    }
    // The loop flushes a column only when a later point leaves it, so the last one is still
    // pending here.
    flushColumn();
    traces.last().to = previous + 1;
    for (int band = 0; band < kBandCount; ++band) {
        closeSpan(band, previous + 1);
        // Each span at least a column wide, joined where that reaches the next.
        QList<Span>& spans = result.bands[static_cast<size_t>(band)];
        QList<Span> widened;
        for (Span span : spans) {
            span.to = std::max(span.to, span.from + widthSeconds);
            // Widening can close a gap the first pass left. With 60-second columns, [100, 101) and
            // [170, 171) were 69 apart; the first now ends at 160, so they join as [100, 230). An
            // overlap gives a negative distance and joins too.
            if (!widened.isEmpty() && static_cast<double>(span.from - widened.last().to) < width)
                widened.last().to = std::max(widened.last().to, span.to);
            else
                widened.append(span);
        }
        spans = widened;
    }

    // Too many stretches: bridge the narrowest gaps.
    if (maxTraces >= 1 && traces.size() > maxTraces) {
        QList<int> order;
        for (int k = 0; k + 1 < traces.size(); ++k)
            order.append(k);
        const auto gapAfter = [&](int k) { return traces[k + 1].from - traces[k].to; };
        // Widest gaps first, the earlier of two equal ones ahead. With gaps of 30, 300 and 90 and
        // a limit of 3, those of 300 and 90 stay breaks and the 30 is bridged.
        std::stable_sort(order.begin(), order.end(),
                         [&](int a, int b) { return gapAfter(a) > gapAfter(b); });
        QList<bool> breaks(order.size(), false);
        for (int k = 0; k < maxTraces - 1; ++k)
            breaks[order[k]] = true;
        QList<Trace> joined{traces.first()};
        for (int k = 0; k + 1 < traces.size(); ++k) {
            if (breaks[k]) {
                joined.append(traces[k + 1]);
            } else {
                // Only the temperature needs joining, as the threshold lines are still empty. They
                // are built afterwards and so run across the bridged gap.
                joined.last().temperature.append(traces[k + 1].temperature);
                joined.last().to = traces[k + 1].to;
            }
        }
        traces = joined;
    }

    // Thresholds: steps within each stretch, from its first point to its last.
    qint32 lowest = std::numeric_limits<qint32>::max();
    qint32 highest = std::numeric_limits<qint32>::min();
    // The range of values in view; the points just outside count only when
    // nothing is inside.
    qint32 outsideLowest = std::numeric_limits<qint32>::max();
    qint32 outsideHighest = std::numeric_limits<qint32>::min();
    const auto note = [&](const Vertex& vertex) {
        const bool inside = vertex.second >= from && vertex.second < to;
        qint32& low = inside ? lowest : outsideLowest;
        qint32& high = inside ? highest : outsideHighest;
        low = std::min(low, vertex.value);
        high = std::max(high, vertex.value);
    };
    for (Trace& trace : traces) {
        for (const Vertex& vertex : trace.temperature)
            note(vertex);
        const qint64 last = trace.to - 1;
        int step = thresholdIndexAt(trace.from);
        // No steps are held at all; the temperatures of this trace have already been counted in
        // the range.
        if (step < 0)
            continue;
        ThresholdStep current = m_thresholds[static_cast<size_t>(step)];
        trace.lower.append({trace.from, current.lower});
        trace.upper.append({trace.from, current.upper});
        for (++step; step < static_cast<int>(m_thresholds.size()); ++step) {
            const ThresholdStep& next = m_thresholds[static_cast<size_t>(step)];
            if (next.second > last)
                break;
            // Two vertices at one time make the vertical edge: 500 changing to 520 at 100 adds
            // (100, 500) and (100, 520). A step that changed only the other threshold adds nothing
            // to this line.
            if (next.lower != current.lower) {
                trace.lower.append({next.second, current.lower});
                trace.lower.append({next.second, next.lower});
            }
            if (next.upper != current.upper) {
                trace.upper.append({next.second, current.upper});
                trace.upper.append({next.second, next.upper});
            }
            current = next;
        }
        // Carries both lines to the trace's last point even when no step fell inside it.
        trace.lower.append({last, current.lower});
        trace.upper.append({last, current.upper});
        for (const QList<Vertex>* line : {&trace.lower, &trace.upper})
            for (const Vertex& vertex : *line)
                note(vertex);
    }
    result.traces = traces;
    // With no vertex inside, the two still hold their starting extremes, lowest above highest, and
    // the outside values are used.
    const bool inside = lowest <= highest;
    result.lowest = inside ? lowest : outsideLowest;
    result.highest = inside ? highest : outsideHighest;
    result.empty = false;
    return result;
}
