#pragma once

#include "FakeSerialControl.h"
#include "FrameCodec.h"
#include "UnitModel.h"
#include "UnitSession.h"

#include <QDateTime>
#include <QList>

#include <algorithm>
#include <cmath>

// An hour of the unit model answering a unit session's requests, ten cycles
// a second of stepped time (no real waiting). The temperature wanders round
// 22 degrees, climbs over the upper threshold (25.0) until the overheat
// delay (5 minutes) switches the backup on and raises the temperature alarm,
// falls below the lower threshold (20.0), which ends both, and settles; the
// main air conditioner changes every 20 minutes; at minute 47 an LED of air
// conditioner 1 flashes an alarm, cleared at the unit at minute 52.
struct SimulatedHour {
    static constexpr qint64 kCycleMs = 100;
    static constexpr qint64 kHourMs = 60 * 60 * 1000;
    static constexpr qint64 kLedAlarmMs = 47 * 60 * 1000;
    static constexpr qint64 kClearedMs = 52 * 60 * 1000;

    // What each status reply said, as the session reported it.
    struct Reply {
        qint64 second;
        int temperature;
        int bits;
    };

    FakeSerialControl comm;
    UnitSession session{comm};
    QDateTime start{QDate(2024, 3, 1), QTime(9, 0)};
    qint64 lineMs = 0;
    UnitModel model{[this] { return lineMs; }, settings()};
    QList<Reply> replies;

    SimulatedHour()
    {
        comm.setPortOpen(true);
        session.setClock([this] { return start.addMSecs(lineMs); });
        session.startPolling();
        QObject::connect(&session, &UnitSession::statusReceived, [this](const UnitStatus& s) {
            replies.append({s.received.toSecsSinceEpoch(), s.temperature, s.statusBits});
        });
    }

    static UnitSettings settings()
    {
        UnitSettings unit;
        unit.temperature = temperatureAt(0);
        unit.lowerThreshold = 200;
        unit.upperThreshold = 250;
        unit.rotationPeriod = 20 * 60;
        unit.overheatDelay = 5 * 60;
        unit.clockSeconds = UnitModel::secondsSince2000(2024, 3, 1, 9, 0, 0);
        return unit;
    }

    // Tenths of a degree at a moment of the hour.
    static int temperatureAt(qint64 ms)
    {
        const double minute = double(ms) / 60000.0;
        double tenths = 222 + 6 * std::sin(minute * 0.9);
        if (minute >= 15 && minute < 28)
            tenths = 227 + (minute - 15) / 13 * 38; // up to 26.5
        else if (minute >= 28 && minute < 33)
            tenths = 265 + 2 * std::sin(minute * 3);
        else if (minute >= 33 && minute < 40)
            tenths = 265 - (minute - 33) / 7 * 72; // down to 19.3
        else if (minute >= 40)
            tenths = std::min(193 + (minute - 40) * 6, 222 + 6 * std::sin(minute * 0.9));
        return int(std::lround(tenths));
    }

    // Runs request/reply cycles up to the moment `untilMs` of the hour.
    void runUntil(qint64 untilMs)
    {
        while (lineMs + kCycleMs <= untilMs) {
            lineMs += kCycleMs;
            model.setTemperature(temperatureAt(lineMs));
            if (lineMs == kLedAlarmMs)
                model.flashLed(1, 1, 8, 20);
            if (lineMs == kClearedMs)
                model.clearAlarms();
            // The session's last request; a status poll when it has none (the
            // watchdog's poll, which runs on a real timer).
            const QByteArray request = comm.written.isEmpty()
                                           ? buildFrame(QStringLiteral("c ")).toLatin1()
                                           : comm.written.last().toLatin1();
            comm.written.clear();
            const QByteArray reply = model.respond(request);
            if (!reply.isEmpty())
                comm.receive(reply);
        }
    }

    // The first status reply at or after `fromSecond` whose bits have (or
    // lack, when `set` is false) all of `mask`; -1 when none.
    qint64 firstWhere(int mask, bool set, qint64 fromSecond = 0) const
    {
        for (const Reply& r : replies)
            if (r.second >= fromSecond && ((r.bits & mask) == mask) == set)
                return r.second;
        return -1;
    }
};
