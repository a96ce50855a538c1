#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>
#include <QTime>

// The simulator's trace (elk-sim --trace): what the unit received ("<-", one
// entry a chunk read from its line) and wrote ("->", one entry a write),
// each with the time of day it was noted, bytes escaped as \r \n \\ \xHH.
struct SimTraceEntry {
    QTime time;
    bool toUnit = false; // received by the unit: what the panel wrote
    QByteArray bytes;
};

inline QByteArray unescapeSimTrace(const QString& text)
{
    QByteArray bytes;
    const QByteArray in = text.toUtf8();
    for (qsizetype i = 0; i < in.size(); ++i) {
        const char c = in.at(i);
        if (c != '\\' || i + 1 >= in.size()) {
            bytes.append(c);
            continue;
        }
        const char next = in.at(++i);
        if (next == 'r') {
            bytes.append('\r');
        } else if (next == 'n') {
            bytes.append('\n');
        } else if (next == 'x' && i + 2 < in.size()) {
            bytes.append(char(in.mid(i + 1, 2).toInt(nullptr, 16)));
            i += 2;
        } else {
            bytes.append(next);
        }
    }
    return bytes;
}

// The entries of the trace file, in their order; other lines are left out.
inline QList<SimTraceEntry> readSimTrace(const QString& path)
{
    QList<SimTraceEntry> entries;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    while (!file.atEnd()) {
        QString line = QString::fromUtf8(file.readLine());
        if (line.endsWith(QLatin1Char('\n')))
            line.chop(1);
        // "HH:mm:ss.zzz <- bytes"
        const QString direction = line.mid(13, 2);
        if (line.size() < 16 ||
            (direction != QLatin1String("<-") && direction != QLatin1String("->")))
            continue;
        SimTraceEntry entry;
        entry.time = QTime::fromString(line.left(12), QStringLiteral("HH:mm:ss.zzz"));
        entry.toUnit = direction == QLatin1String("<-");
        entry.bytes = unescapeSimTrace(line.mid(16));
        entries.append(entry);
    }
    return entries;
}

// The frames (from "$" through CR) one side wrote, in their order.
inline QList<QByteArray> simTraceFrames(const QList<SimTraceEntry>& entries, bool toUnit)
{
    QByteArray stream;
    for (const SimTraceEntry& entry : entries) {
        if (entry.toUnit == toUnit)
            stream += entry.bytes;
    }
    QList<QByteArray> frames;
    qsizetype from = 0;
    while ((from = stream.indexOf('$', from)) >= 0) {
        const qsizetype cr = stream.indexOf('\r', from);
        if (cr < 0)
            break;
        frames.append(stream.mid(from, cr - from + 1));
        from = cr + 1;
    }
    return frames;
}

// Every frame (from "$" through CR) of both sides in the order each was
// complete on the line: `toUnit` for the panel's requests.
struct SimTraceFrame {
    bool toUnit = false;
    QByteArray frame;
};

inline QList<SimTraceFrame> simTraceFrameOrder(const QList<SimTraceEntry>& entries)
{
    QList<SimTraceFrame> frames;
    QByteArray pending[2];
    for (const SimTraceEntry& entry : entries) {
        QByteArray& stream = pending[entry.toUnit ? 1 : 0];
        stream += entry.bytes;
        for (;;) {
            const qsizetype dollar = stream.indexOf('$');
            const qsizetype cr = dollar < 0 ? -1 : stream.indexOf('\r', dollar);
            if (cr < 0)
                break;
            frames.append({entry.toUnit, stream.mid(dollar, cr - dollar + 1)});
            stream.remove(0, cr + 1);
        }
    }
    return frames;
}
