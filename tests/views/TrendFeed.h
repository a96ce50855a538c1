#pragma once

#include "FakeSerialControl.h"
#include "FrameCodec.h"
#include "TrendHistory.h"
#include "UnitSession.h"

#include <QDateTime>
#include <QHash>

#include <cstdlib>

// Status replies fed through a unit session over a stand-in serial line,
// the session's clock stepped by the test, and a trend history taking them.
struct TrendFeed {
    // Status bits: which air conditioner is the main one, which runs, alarms.
    static constexpr int kLed1 = 1;
    static constexpr int kMain1 = 4;
    static constexpr int kMain2 = 8;
    static constexpr int kRunning1 = 16;
    static constexpr int kRunning2 = 32;
    static constexpr int kTemperatureAlarm = 64;

    FakeSerialControl comm;
    UnitSession session{comm};
    TrendHistory history;
    QDateTime now{QDate(2010, 11, 21), QTime(9, 0, 0)};
    int replies = 0;
    QHash<QString, QByteArray> frames;

    TrendFeed()
    {
        comm.setPortOpen(true);
        session.setClock([this] { return now; });
        session.startPolling();
        history.attach(session);
    }

    static QByteArray statusReply(int temperature, int lower, int upper, int bits)
    {
        const QString data =
            QStringLiteral("%1%2 06 32 00 00 %3 %4 %5 000E10 000258 012C      21/11/10 09:05:03")
                .arg(temperature < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                .arg(FormatHex4(std::abs(temperature)), FormatHex4(lower), FormatHex4(upper),
                     FormatHex2(bits));
        return buildFrame(QStringLiteral("c ") + data).toLatin1() + '\n';
    }

    // One status reply now.
    void reply(int temperature, int lower = 200, int upper = 250, int bits = kMain1 | kRunning1)
    {
        // Long runs repeat a few replies: each is framed once.
        const QString key =
            QStringLiteral("%1 %2 %3 %4").arg(temperature).arg(lower).arg(upper).arg(bits);
        auto frame = frames.constFind(key);
        if (frame == frames.constEnd())
            frame = frames.insert(key, statusReply(temperature, lower, upper, bits));
        comm.receive(*frame);
        // The requests sent in answer are of no interest here.
        if (++replies % 1024 == 0)
            comm.written.clear();
    }

    void step(qint64 milliseconds) { now = now.addMSecs(milliseconds); }
    qint64 nowSecond() const { return now.toSecsSinceEpoch(); }
};
