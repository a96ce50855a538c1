#include "ReceivedTextPipeline.h"

#include "DeviceState.h"
#include "FrameCodec.h"
#include "RequestScheduler.h"

namespace {

constexpr QChar kBackspace = QChar(8);
constexpr QChar kLineFeed = QChar(10);
constexpr QChar kCarriageReturn = QChar(13);

} // namespace

void ReceivedTextPipeline::setHandler(QChar letter, ReplyHandler handler)
{
    m_handlers.insert(letter, std::move(handler));
}

QString ReceivedTextPipeline::cleanChunk(const QString& chunk, bool* eraseLast)
{
    // Backspaces first, on the chunk as received: each erases the character
    // before it, whatever that is; one with nothing before it in the chunk
    // erases the terminal's last character instead.
    QString typed;
    typed.reserve(chunk.size());
    bool erase = false;
    for (const QChar c : chunk) {
        if (c != kBackspace)
            typed.append(c);
        else if (typed.isEmpty())
            erase = true;
        else
            typed.chop(1);
    }
    if (eraseLast)
        *eraseLast = erase;

    // Then line endings: line feeds dropped, one put after every CR.
    QString cleaned;
    cleaned.reserve(typed.size() + typed.size() / 8 + 1);
    for (const QChar c : typed) {
        if (c == kLineFeed)
            continue;
        cleaned.append(c);
        if (c == kCarriageReturn)
            cleaned.append(kLineFeed);
    }
    return cleaned;
}

void ReceivedTextPipeline::dropBufferFront(qsizetype count)
{
    m_replyBuffer.remove(0, count);
    while (count > 0 && !m_spans.isEmpty()) {
        Span& first = m_spans.first();
        if (first.length > count) {
            first.length -= count;
            return;
        }
        count -= first.length;
        m_spans.removeFirst();
    }
}

void ReceivedTextPipeline::truncateBuffer(qsizetype size)
{
    qsizetype excess = m_replyBuffer.size() - size;
    m_replyBuffer.truncate(size);
    while (excess > 0 && !m_spans.isEmpty()) {
        Span& last = m_spans.last();
        if (last.length > excess) {
            last.length -= excess;
            return;
        }
        excess -= last.length;
        m_spans.removeLast();
    }
}

const ReceivedTextPipeline::Span* ReceivedTextPipeline::spanAt(qsizetype position) const
{
    for (const Span& span : m_spans) {
        if (position < span.length)
            return &span;
        position -= span.length;
    }
    return nullptr;
}

void ReceivedTextPipeline::ProcessReceivedText(const QString& chunk)
{
    ++m_arrivals;
    const qint64 now = lineClockNs();
    if (m_passRunning) {
        queueDeferred(chunk, now);
        return;
    }
    // Whatever way the pass ends, a handler's exception included, the next
    // receive event starts a pass of its own.
    struct PassFlag {
        bool& running;
        explicit PassFlag(bool& flag) : running(flag) { running = true; }
        ~PassFlag() { running = false; }
    } flag(m_passRunning);
    m_passArrival = m_arrivals;
    m_passNs = now;
    runPass(chunk);
    while (!m_deferred.isEmpty()) {
        const DeferredChunk queued = m_deferred.takeFirst();
        const QString& next = queued.text;
        m_deferredSize -= next.size();
        m_passArrival = queued.arrival;
        m_passNs = queued.atNs;
        if (m_droppedBeforeDeferred) {
            // Text was dropped between the buffer and what follows: an
            // unfinished reply at the end of the buffer lost its tail.
            m_droppedBeforeDeferred = false;
            const qsizetype dollar = m_replyBuffer.lastIndexOf(QLatin1Char('$'));
            if (dollar >= 0)
                truncateBuffer(dollar);
        }
        runPass(next);
    }
    m_droppedBeforeDeferred = false;
}

void ReceivedTextPipeline::queueDeferred(const QString& chunk, qint64 atNs)
{
    m_deferred.append({chunk, m_arrivals, atNs});
    m_deferredSize += chunk.size();
    if (m_deferredSize <= kDeferredLimit)
        return;
    // A unit that keeps talking while a box stays open must not fill memory:
    // the oldest queued text goes first, in whole frames: what is kept
    // starts at a "$" when it holds one, so no reply is spliced from the
    // ends of two.
    QString all;
    all.reserve(m_deferredSize);
    for (const DeferredChunk& queued : std::as_const(m_deferred))
        all.append(queued.text);
    // Text with no "$" in what is kept starts no frame; the buffer's own
    // unfinished reply is dropped below, so nothing is spliced either way.
    qsizetype cut = all.size() - kDeferredLimit;
    const qsizetype dollar = all.indexOf(QLatin1Char('$'), cut);
    if (dollar >= 0)
        cut = dollar;
    all.remove(0, cut);
    m_deferred.clear();
    if (!all.isEmpty())
        m_deferred.append({all, m_arrivals, atNs});
    m_deferredSize = all.size();
    m_droppedBeforeDeferred = true;
}

void ReceivedTextPipeline::runPass(const QString& chunk)
{
    // The unit's line ending: a CR that ends a chunk, when the unit sends
    // CR LF, has its LF still to come.
    if (!chunk.isEmpty()) {
        if (m_crEnded && chunk.front() == kLineFeed)
            m_sendsCrLf = true;
        else if (chunk.contains(QLatin1String("\r\n")))
            m_sendsCrLf = true;
        m_crEnded = chunk.back() == kCarriageReturn;
    }
    bool eraseLast = false;
    const QString cleaned = cleanChunk(chunk, &eraseLast);
    showInTerminal(cleaned, eraseLast);
    if (m_log && m_log->isLogOpen())
        m_log->WriteLogChunk(cleaned);
    m_replyBuffer.append(cleaned);
    if (!cleaned.isEmpty())
        m_spans.append({cleaned.size(), m_passArrival, m_passNs});
    // Every complete reply is handled now, in order: none waits for a later
    // chunk, so the panel never falls behind what the unit said.
    while (cutReply()) {
    }
    boundReplyBuffer();
}

void ReceivedTextPipeline::showInTerminal(const QString& chunk, bool eraseLast)
{
    if (!m_terminal)
        return;
    int length = m_terminal->textLength();
    if (length > kTerminalLimit) {
        m_terminal->dropLeading(kTerminalTrim);
        length = m_terminal->textLength();
    }
    m_terminal->setCaret(length);
    // With an empty terminal a leading backspace has nothing to erase.
    if (eraseLast && length > 0)
        m_terminal->select(length - 1, 1);
    m_terminal->replaceSelection(chunk);
    m_terminal->setCaret(m_terminal->textLength());
}

bool ReceivedTextPipeline::cutReply()
{
    for (;;) {
        const qsizetype dollar = m_replyBuffer.indexOf(QLatin1Char('$'));
        const qsizetype lineFeed = m_replyBuffer.indexOf(kLineFeed);
        if (dollar < 0 || lineFeed < 0)
            return false;
        if (dollar > lineFeed) {
            // A line feed before the first "$": drop everything up to the "$".
            dropBufferFront(dollar);
            continue;
        }
        // D and F as 1-based positions.
        const int d = static_cast<int>(dollar) + 1;
        const int f = static_cast<int>(lineFeed) + 1;
        const int payloadLength = f - d - 4;
        if (payloadLength < 0) {
            // Too short to be a reply: consumed, no handler.
            dropBufferFront(f);
            return true;
        }
        const QString payload = m_replyBuffer.mid(d, payloadLength);
        m_frameChecksum = ComputeChecksum(payload);
        m_receivedChecksum = readHexField(m_replyBuffer, f - 3, 2);
        const bool match = m_receivedChecksum == m_frameChecksum;
        if (match && m_statusPanel)
            m_statusPanel(QStringLiteral("Статус: OnLine"));
        if (m_checksumObserver)
            m_checksumObserver(match);
        m_replyData = m_replyBuffer.mid(d + 2, f - d - 2);
        const QChar letter = m_replyBuffer.at(d);
        // The frame that ends here began at its last "$": a frame spliced
        // onto the unfinished start of another (a reply ended by LF alone)
        // is the later one, as far as the request turn is concerned.
        const qsizetype last = m_replyBuffer.lastIndexOf(QLatin1Char('$'), lineFeed);
        m_replyStartLetter = last + 1 < lineFeed ? m_replyBuffer.at(last + 1) : letter;
        if (const Span* start = spanAt(last)) {
            m_replyStartArrival = start->arrival;
            m_replyStartNs = start->atNs;
        }
        dropBufferFront(f);
        const auto handler = m_handlers.constFind(letter);
        if (handler != m_handlers.constEnd() && *handler)
            (*handler)(m_replyData);
        return true;
    }
}

void ReceivedTextPipeline::boundReplyBuffer()
{
    if (m_replyBuffer.size() <= kReplyBufferLimit)
        return;
    const qsizetype lastDollar = m_replyBuffer.lastIndexOf(QLatin1Char('$'));
    if (lastDollar > 0)
        dropBufferFront(lastDollar);
    if (lastDollar < 0 || m_replyBuffer.size() > kReplyBufferLimit)
        dropBufferFront(m_replyBuffer.size());
}
