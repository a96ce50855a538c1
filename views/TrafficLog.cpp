/*
 * Cuts the bytes of both directions into timed lines and keeps the latest of them up to a limit.
 * add() gathers bytes in an open line for their direction; once that line ends, endOpen() turns it
 * into a finished one and append() stores it, works out the gap and drops the oldest. takeNew()
 * hands each stored line out once for display, while the kept lines stay for fileText(). The class
 * reads no clock: the callers pass in the times.
 */
#include "TrafficLog.h"

#include "CodePage.h"

#include <QDateTime>

#include <algorithm>

// At least one line is kept, so a line just added is never the one dropped.
TrafficLog::TrafficLog(int maxLines) : m_maxLines(std::max(1, maxLines)) {}

void TrafficLog::add(SerialControl::Traffic direction, const QByteArray& bytes, qint64 msecs)
{
    const int own = slot(direction);
    const bool sent = direction == SerialControl::Traffic::Sent;
    if (m_open[1 - own])
        endOpen(1 - own);
    // A reference to the slot itself: after endOpen(own) it reads as empty, and the next byte
    // opens a new line.
    std::optional<Open>& open = m_open[own];
    for (const char c : bytes) {
        // A CR the unit did not follow with LF ended its line.
        if (open && open->endsWithCr && c != '\n')
            endOpen(own);
        // All bytes of one call share its time, so a line that begins in the middle of a block
        // gets the block's time.
        if (!open)
            open = Open{msecs, msecs, {}, false};
        open->bytes.append(c);
        open->lastMs = msecs;
        open->endsWithCr = false;
        if (c == '\n' || (c == '\r' && sent)) {
            endOpen(own);
        } else if (c == '\r') {
            // The line waits for the next byte. With "A", CR, "B" the "B" ends "A<CR>" and opens
            // its own line; with "A", CR, LF the LF joins and ends it.
            open->endsWithCr = true;
        }
    }
}

void TrafficLog::endQuietLines(qint64 msecs, bool all)
{
    for (int s = 0; s < 2; ++s) {
        // With a last byte at 1000 the line ends at 1500, not at 1499.
        if (m_open[s] && (all || msecs - m_open[s]->lastMs >= kQuietLineMs))
            endOpen(s);
    }
}

void TrafficLog::notePause(qint64 fromMs, qint64 toMs)
{
    // Ended first, so that what came before the pause also stands before it.
    endQuietLines(fromMs, true);
    Line pause;
    pause.kind = Kind::Pause;
    pause.msecs = fromMs;
    pause.pauseEndMs = toMs;
    append(std::move(pause));
    // The time since the line before says nothing across a pause.
    m_lastStartMs = -1;
}

void TrafficLog::clear()
{
    m_lines.clear();
    m_dropped = 0;
    // Has to go to zero with the lines: takeNew() steps back this far from the end of the list.
    m_new = 0;
    m_lastStartMs = -1;
    m_open[0].reset();
    m_open[1].reset();
}

// The slot must hold a line; callers check that first. It is emptied before the line is stored.
void TrafficLog::endOpen(int s)
{
    Open open = *std::exchange(m_open[s], std::nullopt);
    Line line;
    line.kind = s == 0 ? Kind::Sent : Kind::Received;
    line.msecs = open.msecs;
    line.bytes = std::move(open.bytes);
    append(std::move(line));
}

void TrafficLog::append(Line line)
{
    if (line.kind != Kind::Pause) {
        // Measured from start to start across both directions: a request at 1000 and its reply at
        // 1040 give 40.
        line.sinceMs = m_lastStartMs < 0 ? -1 : line.msecs - m_lastStartMs;
        m_lastStartMs = line.msecs;
    }
    m_lines.push_back(std::move(line));
    if (m_lines.size() > std::size_t(m_maxLines)) {
        m_lines.pop_front();
        ++m_dropped;
    }
    // Lines dropped before they were taken no longer count as new: with a limit of 3, five lines
    // between two calls leave 3.
    m_new = std::min(m_new + 1, int(m_lines.size()));
}

QList<TrafficLog::Line> TrafficLog::takeNew()
{
    QList<Line> taken;
    taken.reserve(m_new);
    for (auto it = m_lines.end() - m_new; it != m_lines.end(); ++it)
        taken.append(*it);
    m_new = 0;
    return taken;
}

QString TrafficLog::bytesText(const QByteArray& bytes)
{
    // One character per byte in the line's code page; control bytes and a
    // byte the code page leaves without a printable character by name.
    const QString decoded = CodePage::toText(bytes);
    // When the decoded length differs, positions no longer match the bytes, and those from 0x80 up
    // are shown as hex codes.
    const bool oneEach = decoded.size() == bytes.size();
    QString text;
    text.reserve(bytes.size() + 8);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto byte = static_cast<unsigned char>(bytes.at(i));
        if (byte == '\r') {
            text += QLatin1String("<CR>");
        } else if (byte == '\n') {
            text += QLatin1String("<LF>");
        } else if (byte == 8) {
            text += QLatin1String("<BS>");
        } else if (byte == '<') {
            // Doubled, so that "<CR>" sent as text is told from a CR.
            text += QLatin1String("<<");
        } else if (byte >= 0x20 && byte < 0x7F) {
            text += QLatin1Char(char(byte));
        } else {
            const QChar ch = oneEach && byte >= 0x80 ? decoded.at(i) : QChar();
            // The no-break space and the soft hyphen would look like a blank or like nothing, so
            // they too appear as codes.
            if (!ch.isNull() && ch.isPrint() && ch != QChar(0xA0) && ch != QChar(0xAD))
                text += ch;
            else
                text += QStringLiteral("<%1>").arg(byte, 2, 16, QLatin1Char('0')).toUpper();
        }
    }
    return text;
}

QString TrafficLog::lineText(const Line& line)
{
    const QString time =
        QDateTime::fromMSecsSinceEpoch(line.msecs).toString(QStringLiteral("HH:mm:ss.zzz"));
    if (line.kind == Kind::Pause) {
        return QStringLiteral("%1  — запись не велась до %2 —")
            .arg(time, QDateTime::fromMSecsSinceEpoch(line.pauseEndMs)
                           .toString(QStringLiteral("HH:mm:ss.zzz")));
    }
    const QString since = line.sinceMs < 0 ? QString() : QStringLiteral("+%1").arg(line.sinceMs);
    const QChar arrow = line.kind == Kind::Sent ? QChar(0x2192) : QChar(0x2190);
    // One arg() call for all four, so a "%1" in the traffic stays as it is. The gap is padded to
    // seven characters to keep the columns in line.
    return QStringLiteral("%1 %2 %3 %4")
        .arg(time, since.rightJustified(7), arrow, bytesText(line.bytes));
}

// Open lines are not included; a caller that wants them ends them first.
QString TrafficLog::fileText(qint64 savedMs) const
{
    QString text = QStringLiteral("Обмен с блоком ЭЛК, сохранён %1; строк: %2")
                       .arg(QDateTime::fromMSecsSinceEpoch(savedMs).toString(
                           QStringLiteral("dd.MM.yyyy HH:mm:ss")))
                       .arg(m_lines.size());
    // The lines carry only the time of day, so the heading gives the date of the first.
    if (!m_lines.empty())
        text += QStringLiteral(", первая %1")
                    .arg(QDateTime::fromMSecsSinceEpoch(m_lines.front().msecs)
                             .toString(QStringLiteral("dd.MM.yyyy")));
    if (m_dropped > 0)
        text += QStringLiteral("; более ранних строк отброшено: %1").arg(m_dropped);
    text += QLatin1Char('\n');
    text += QStringLiteral("Время первого байта строки, мс от начала предыдущей строки, "
                           "→ отправлено панелью, ← принято от блока; <CR> <LF> <BS> <xx> — "
                           "управляющие байты, << — знак «<»\n\n");
    for (const Line& line : m_lines) {
        text += lineText(line);
        text += QLatin1Char('\n');
    }
    return text;
}
