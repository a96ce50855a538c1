/*
 * Keeps a queue of writes and works out, from a microsecond clock passed in, which of their bytes
 * have reached the far end of a simulated serial line. Queueing gives each write a start time
 * behind the request, the think time and the writes before it. The caller then loops: due() offers
 * bytes, written() confirms how many were taken, and nextDueUs() tells when to come back. In USB
 * mode due() also remembers the hand-over it used, and written() makes that the base of the later
 * schedule, so a confirmation belongs to the latest offer.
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
    // Rounded up so that no character counts as arrived early: at 9600 baud and 10 bits one
    // character is 10,000,000 / 9600 = 1041.7, so 1042 us. charactersIn() rounds down and agrees:
    // 1042 us hold one character, 1041 us none.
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
    // Bytes read while earlier ones are still arriving in line time go behind them, so a request
    // read in two parts ends at the same time as one read whole.
    m_requestEndUs = std::max(nowUs, m_requestEndUs) + m_timing.charactersUs(count);
}

// A negative `thinkUs` means the line's own think time when paced and no wait when unpaced. Paced
// at the defaults, a 5-byte request read at 0 ends at 5209 us and its reply starts at 10209 us.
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
        // An empty write is left out together with its pause.
        if (t.bytes.isEmpty())
            continue;
        Segment segment;
        segment.bytes = t.bytes;
        segment.endsAnswer = t.endsAnswer;
        if (t.handOverAtCr) {
            const qsizetype cr = t.bytes.lastIndexOf('\r');
            // A CR that is the last byte needs no forced hand-over, since nothing of this write
            // follows it.
            if (cr >= 0 && cr + 1 < t.bytes.size())
                segment.handOverAt = cr + 1;
        }
        // The pause counts from the start of the previous write, not its end, and the write still
        // waits until the line is free.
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

qint64 LinePacer::handOverIntervalUs(quint32 index) const
{
    // 8 to 16 character times, drawn from the hand-over's number (a hash, so
    // that every call agrees on the schedule).
    quint32 x = index * 2654435761u + 0x9E3779B9u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    // The remainder is 0 to 8, which gives 8 to 16 characters: 8334 to 16667 us at 9600 baud and
    // 10 bits.
    return m_timing.charactersUs(8 + qint64(x % 9));
}

qint64 LinePacer::forcedHandOverAfter(qint64 afterUs) const
{
    for (const Segment& segment : m_queue) {
        // A hand-over point that has already been written past no longer forces anything.
        if (segment.handOverAt < 0 || segment.sent >= segment.handOverAt)
            continue;
        const qint64 at = arrivalUs(segment, segment.handOverAt);
        if (at > afterUs)
            return at;
    }
    return -1;
}

// Walks the schedule from the last hand-over written. Each step moves forward, because intervals
// are above zero on a paced line and a forced hand-over lies strictly after the one before it.
LinePacer::HandOver LinePacer::lastHandOverBy(qint64 nowUs) const
{
    HandOver last = m_lastHandOver;
    // After a long idle spell the schedule is taken up near `nowUs`: the
    // phase of a free-running timer is anyone's guess by then.
    const qint64 longest = m_timing.charactersUs(16);
    if (longest > 0 && nowUs - last.us > 64 * longest) {
        // One interval less than fits is skipped, so the loop below still walks the last stretch.
        // At 9600 baud and 10 bits this starts after about 1.07 s of idling.
        const qint64 skip = (nowUs - last.us) / longest - 1;
        last.us += skip * longest;
        last.index += quint32(skip);
    }
    for (;;) {
        qint64 next = last.us + handOverIntervalUs(last.index);
        const qint64 forced = forcedHandOverAfter(last.us);
        if (forced >= 0 && forced < next)
            next = forced;
        if (next > nowUs)
            return last;
        last = HandOver{next, last.index + 1};
    }
}

qint64 LinePacer::handOverAtOrAfter(qint64 us) const
{
    const HandOver last = lastHandOverBy(us);
    if (last.us == us)
        return us;
    const qint64 next = last.us + handOverIntervalUs(last.index);
    const qint64 forced = forcedHandOverAfter(last.us);
    return forced >= 0 && forced < next ? forced : next;
}

QByteArray LinePacer::due(qint64 nowUs) const
{
    if (m_queue.isEmpty())
        return {};
    if (usb()) {
        // Everything that reached the adapter by its last hand-over.
        m_dueHandOver = lastHandOverBy(nowUs);
        QByteArray bytes;
        for (const Segment& segment : m_queue) {
            const qsizetype in = arrived(segment, m_dueHandOver.us);
            if (in > segment.sent)
                bytes += segment.bytes.mid(segment.sent, in - segment.sent);
            // Later writes start only after this one has fully arrived, so none of their bytes can
            // be in yet.
            if (in < segment.bytes.size())
                break;
        }
        return bytes;
    }
    const Segment& head = m_queue.first();
    qsizetype upTo = arrived(head, nowUs);
    if (head.handOverAt >= 0 && head.sent < head.handOverAt)
        upTo = std::min(upTo, head.handOverAt);
    const qsizetype count = upTo - head.sent;
    return count > 0 ? head.bytes.mid(head.sent, count) : QByteArray();
}

// `count` may cover several writes or only part of one. A write taken in part stays at the head,
// and its rest is offered again.
int LinePacer::written(qsizetype count)
{
    if (usb() && count > 0)
        m_lastHandOver = m_dueHandOver;
    int ended = 0;
    while (!m_queue.isEmpty() && count > 0) {
        Segment& head = m_queue.first();
        const qsizetype take = std::min(count, head.bytes.size() - head.sent);
        head.sent += take;
        count -= take;
        if (head.sent < head.bytes.size())
            break;
        // An answer that settle() has already reported is not reported a second time.
        if (head.endsAnswer && !head.answerCounted)
            ++ended;
        m_queue.removeFirst();
    }
    return ended;
}

// Marks answers as counted but leaves their bytes queued, since they still have to be handed over.
// Arrival times rise along the queue, so the first write not yet in ends the search.
int LinePacer::settle(qint64 nowUs, qint64* endUs)
{
    int ended = 0;
    for (Segment& segment : m_queue) {
        const qint64 arrivedUs = arrivalUs(segment, segment.bytes.size());
        if (arrivedUs > nowUs)
            break;
        if (segment.endsAnswer && !segment.answerCounted) {
            segment.answerCounted = true;
            ++ended;
            if (endUs)
                *endUs = arrivedUs;
        }
    }
    return ended;
}

qint64 LinePacer::nextDueUs() const
{
    if (m_queue.isEmpty())
        return -1;
    const Segment& head = m_queue.first();
    if (usb()) {
        // The first hand-over once the next byte has reached the adapter.
        return handOverAtOrAfter(arrivalUs(head, head.sent + 1));
    }
    // Pieces end at whole chunks from the start of the write, so a piece
    // left over by a short write is due at once; a write that asks for it
    // ends one at its CR.
    const qint64 chunk = std::max<qint64>(1, m_timing.charactersIn(kChunkUs));
    qint64 upTo = std::min<qint64>((head.sent / chunk + 1) * chunk, head.bytes.size());
    if (head.handOverAt >= 0 && head.sent < head.handOverAt)
        upTo = std::min<qint64>(upTo, head.handOverAt);
    return arrivalUs(head, qsizetype(upTo));
}

qsizetype LinePacer::queuedBytes() const
{
    qsizetype total = 0;
    for (const Segment& segment : m_queue)
        total += segment.bytes.size() - segment.sent;
    return total;
}
