#pragma once

#include "SerialControl.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <deque>
#include <optional>

// The line's traffic in both directions as lines an engineer can read: each
// request the program wrote and each reply it read, with the time its first
// byte passed and its direction. Bounded: the oldest lines are dropped, and
// counted, beyond the limit.
//
// Bytes are cut into lines where the line ends them: a sent line ends with
// its CR (a request frame's end, Enter typed in the terminal); a received
// line ends with its LF, or before the next byte when a CR is not followed
// by LF. Bytes of the other direction end an open line first, so the order
// of the lines is the order on the line; a line left open a while (a reply
// cut short by the unit, keys typed without Enter) is ended as it stands
// by endQuietLines().
class TrafficLog {
public:
    static constexpr int kDefaultMaxLines = 20000;
    // An open line quiet this long is ended as it stands.
    static constexpr int kQuietLineMs = 500;

    enum class Kind { Sent, Received, Pause };

    struct Line {
        Kind kind = Kind::Sent;
        qint64 msecs = 0;    // when its first byte passed, since the epoch
        qint64 sinceMs = -1; // since the line before it began; -1 for the first
        QByteArray bytes;    // a pause: empty
        qint64 pauseEndMs = 0;
    };

    explicit TrafficLog(int maxLines = kDefaultMaxLines);

    int maxLines() const { return m_maxLines; }
    // Bytes that passed at `msecs` in `direction`.
    void add(SerialControl::Traffic direction, const QByteArray& bytes, qint64 msecs);
    // Ends the open lines whose last byte came `kQuietLineMs` or longer
    // before `msecs`; all of them with `all`.
    void endQuietLines(qint64 msecs, bool all = false);
    // Whether a line is still open (more bytes may join it).
    bool hasOpenLine() const { return m_open[0].has_value() || m_open[1].has_value(); }
    // Nothing was recorded from `fromMs` to `toMs` (the view was closed).
    void notePause(qint64 fromMs, qint64 toMs);
    void clear();

    // The lines kept, oldest first, and how many older ones were dropped.
    const std::deque<Line>& lines() const { return m_lines; }
    quint64 dropped() const { return m_dropped; }
    // The lines ended since the last call (at most maxLines), oldest first.
    QList<Line> takeNew();

    // One line as the view shows it and the file holds it:
    // "HH:mm:ss.zzz  +Δms  → text", control bytes as <CR>, <LF>, <xx>.
    static QString lineText(const Line& line);
    // The bytes as text: the line's code page, control bytes named.
    static QString bytesText(const QByteArray& bytes);
    // The whole record for a file: a heading (when saved, how many lines,
    // how many dropped before them), then every line kept.
    QString fileText(qint64 savedMs) const;

private:
    struct Open {
        qint64 msecs = 0;
        qint64 lastMs = 0;
        QByteArray bytes;
        bool endsWithCr = false;
    };
    static int slot(SerialControl::Traffic direction)
    {
        return direction == SerialControl::Traffic::Sent ? 0 : 1;
    }
    void endOpen(int slot);
    void append(Line line);

    int m_maxLines;
    std::deque<Line> m_lines;
    quint64 m_dropped = 0;
    int m_new = 0; // lines at the end not yet taken
    qint64 m_lastStartMs = -1;
    std::optional<Open> m_open[2];
};
