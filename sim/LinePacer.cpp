/*
 * Works out when bytes cross a serial line, as plain arithmetic on the caller's microsecond clock.
 * received moves the end of the incoming request, queueReply and queueNow turn a plan into
 * segments with fixed start times, and the caller then goes round nextDueUs, due and written until
 * the queue is empty. due changes nothing; written moves the head on, so bytes that were not
 * written are offered again.
 */
#include "LinePacer.h"

#include <algorithm>

namespace {

constexpr qint64 kMicrosPerSecond = 1'000'000;

} // namespace

qint64 LineTiming::charactersUs(qint64 count) const
{
    if (!isPaced() || count <= 0)
        return 0;
    // Ten characters of 10 bits at 9600 baud are 1,000,000,000 / 9600 before rounding when counted
    // with 100 characters; for ten it is 100,000,000 / 9600, rounded up to 10,417 us.
    const qint64 bits = count * charBits * kMicrosPerSecond;
    return (bits + baudRate - 1) / baudRate;
}

qint64 LineTiming::charactersIn(qint64 us) const
{
    if (!isPaced() || us <= 0)
        return 0;
    return us * baudRate / (qint64(charBits) * kMicrosPerSecond);
}

void LinePacer::received(qint64 nowUs, qsizetype count)
{
    // Bytes read while an earlier batch is still arriving extend that batch's end instead of
    // starting afresh.
    m_requestEndUs = std::max(nowUs, m_requestEndUs) + m_timing.charactersUs(count);
}

void LinePacer::queueReply(qint64 nowUs, const TransmissionPlan& plan, qint64 thinkUs)
{
    if (!m_timing.isPaced()) {
        queue(nowUs + std::max<qint64>(0, thinkUs), plan);
        return;
    }
    queue(std::max(nowUs, m_requestEndUs) + (thinkUs >= 0 ? thinkUs : m_timing.thinkTimeUs), plan);
}

void LinePacer::queueNow(qint64 nowUs, const TransmissionPlan& plan)
{
    queue(nowUs, plan);
}

void LinePacer::queue(qint64 earliestUs, const TransmissionPlan& plan)
{
    qint64 previousStartUs = earliestUs;
    for (const Transmission& t : plan) {
        if (t.bytes.isEmpty())
            continue;
        Segment segment;
        segment.bytes = t.bytes;
        segment.endsAnswer = t.endsAnswer;
        // The pause counts from the start of the previous write, not its end, and a busy line can
        // push the start later still.
        segment.startUs = std::max(previousStartUs + std::max(0, t.delayUs), m_lineFreeUs);
        previousStartUs = segment.startUs;
        m_lineFreeUs = arrivalUs(segment, segment.bytes.size());
        m_queue.append(segment);
    }
}

qsizetype LinePacer::arrived(const Segment& segment, qint64 nowUs) const
{
    if (nowUs < segment.startUs)
        return 0;
    const qint64 size = segment.bytes.size();
    if (!m_timing.isPaced())
        return size;
    // The inverse of arrivalUs: the largest count whose arrival is not after nowUs.
    return qsizetype(std::min(m_timing.charactersIn(nowUs - segment.startUs), size));
}

qint64 LinePacer::arrivalUs(const Segment& segment, qsizetype count) const
{
    return segment.startUs + m_timing.charactersUs(count);
}

QByteArray LinePacer::due(qint64 nowUs) const
{
    if (m_queue.isEmpty())
        return {};
    const Segment& head = m_queue.first();
    const qsizetype count = arrived(head, nowUs) - head.sent;
    return count > 0 ? head.bytes.mid(head.sent, count) : QByteArray();
}

int LinePacer::written(qsizetype count)
{
    if (m_queue.isEmpty() || count <= 0)
        return 0;
    Segment& head = m_queue.first();
    head.sent = std::min(head.sent + count, head.bytes.size());
    if (head.sent < head.bytes.size())
        return 0;
    const bool ended = head.endsAnswer;
    m_queue.removeFirst();
    return ended ? 1 : 0;
}

qint64 LinePacer::nextDueUs() const
{
    if (m_queue.isEmpty())
        return -1;
    const Segment& head = m_queue.first();
    // Pieces end at whole chunks from the start of the write, so a piece
    // left over by a short write is due at once.
    const qint64 chunk = std::max<qint64>(1, m_timing.charactersIn(kChunkUs));
    // At 9600 baud and 10 bits a chunk is 15 characters: with 7 sent the target is 15, with 15
    // sent it is 30, capped at the segment's size.
    const qint64 upTo = std::min<qint64>((head.sent / chunk + 1) * chunk, head.bytes.size());
    return arrivalUs(head, qsizetype(upTo));
}

qsizetype LinePacer::queuedBytes() const
{
    qsizetype total = 0;
    for (const Segment& segment : m_queue)
        total += segment.bytes.size() - segment.sent;
    return total;
}
