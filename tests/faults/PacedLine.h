#pragma once

#include "AlarmRecords.h"
#include "SerialControl.h"
#include "SimProcess.h"
#include "StatusDecoding.h"
#include "UnitSession.h"

#include <QHash>
#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QtDebug>

// A unit session of the panel on the simulator's paced line, and what the
// request-turn suites read at the unit: its reports, its records against the
// rows, and the turn's step counted in the unit's status cycles.

// "ok key value key value ..." as a table of numbers.
inline QHash<QString, double> parseReport(const QString& answer)
{
    QHash<QString, double> values;
    const QStringList words = answer.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (qsizetype i = 1; i + 1 < words.size(); i += 2)
        values.insert(words.at(i), words.at(i + 1).toDouble());
    return values;
}

// The real control, noting the requests it wrote in order ("S" a status
// poll, "d03" a request for record 3) and counting record requests by number.
class NotingSerialControl : public SerialControl {
public:
    void Output(const QString& text) override
    {
        SerialControl::Output(text);
        if (text.startsWith(QLatin1String("$d "))) {
            ++recordRequests[text.mid(3, 2)];
            written << QLatin1Char('d') + text.mid(3, 2);
        } else if (text.startsWith(QLatin1String("$c "))) {
            written << QStringLiteral("S");
        }
    }
    QHash<QString, int> recordRequests;
    QStringList written;
};

struct PacedLine {
    SimProcess sim{QStringLiteral(ELK_SIM_PATH)};
    NotingSerialControl comm;
    UnitSession session{comm};
    int loadsBegun = 0;
    int loadsCompleted = 0;
    int statusReplies = 0;

    bool start(const QStringList& arguments)
    {
        const QString device = sim.start(arguments);
        if (device.isEmpty())
            return false;
        comm.setDeviceOverride(13, device);
        comm.setCommPort(13);
        comm.setSettings(QStringLiteral("9600,n,8,1"));
        try {
            comm.setPortOpen(true);
        } catch (const SerialError& error) {
            qWarning().noquote() << "cannot open" << device << ":" << error.description();
            return false;
        }
        // As both front ends poll the status during record loads.
        session.setStatusPollsDuringRecordLoads(UnitSession::kStatusPollDuringLoadMs);
        QObject::connect(&session, &UnitSession::recordsSetUp, [this] { ++loadsBegun; });
        QObject::connect(&session, &UnitSession::recordsReloaded, [this] { ++loadsCompleted; });
        QObject::connect(&session, &UnitSession::statusReceived, [this] { ++statusReplies; });
        session.startPolling();
        return comm.PortOpen();
    }

    bool command(const QByteArray& line)
    {
        return sim.command(line).startsWith(QLatin1String("ok"));
    }
    QHash<QString, double> inFlight() { return parseReport(sim.command("inflight")); }

    // The unit's records as their "d" replies' data, 1 to COUNT.
    QStringList unitRecords() { return sim.command("records").split(QLatin1Char('|')).mid(1); }

    // Which rows hold another record than the unit's, and which are empty.
    QString rowsAgainstUnit(const QList<int>& rows)
    {
        const QStringList unit = unitRecords();
        const AlarmRecords& table = session.records();
        QStringList wrong;
        for (const int row : rows) {
            if (row > unit.size() || row > table.recordCount()) {
                wrong << QStringLiteral("row %1 missing from the table or the unit").arg(row);
                continue;
            }
            if (!table.row(row).written) {
                wrong << QStringLiteral("row %1 empty").arg(row);
                continue;
            }
            const RecordRowTexts want =
                decodeRecord(unit.at(row - 1) + QStringLiteral("00\r\n"), QLocale()).texts;
            const RecordRowTexts& got = table.row(row).record.texts;
            if (got.date != want.date || got.time != want.time || got.leds != want.leds ||
                got.temperature != want.temperature)
                wrong << QStringLiteral("row %1 holds %2 %3 %4, the unit's record is %5 %6 %7")
                             .arg(row)
                             .arg(got.date, got.time, got.temperature, want.date, want.time,
                                  want.temperature);
        }
        return wrong.join(QStringLiteral("; "));
    }
    // Rows 1 to `count`.
    QString rowsAgainstUnit(int count)
    {
        QList<int> rows;
        for (int row = 1; row <= count; ++row)
            rows << row;
        return rowsAgainstUnit(rows);
    }

    // Requests that reached the unit while it held another, since it began.
    qint64 heldTwice() { return qint64(inFlight().value(QStringLiteral("multi"), -1)); }

    // Waits until `more` further status replies have come, however long the
    // machine takes for them (the line's pace sets how long that is).
    bool waitForStatusReplies(int more, int timeoutMs = 60000)
    {
        const int until = statusReplies + more;
        return QTest::qWaitFor([&] { return statusReplies >= until; }, timeoutMs);
    }

    // The turn is in step again once the unit sees no request while it holds
    // another over the next `cycles` status replies: judged at the unit, in
    // cycles of the line, not in milliseconds of this machine.
    QString staysInStep(int cycles)
    {
        const qint64 before = heldTwice();
        const double requestsBefore = inFlight().value(QStringLiteral("requests"));
        const int statusBefore = statusReplies;
        if (!waitForStatusReplies(cycles))
            return QStringLiteral("%1 status replies, not %2, before the wait's end")
                .arg(statusReplies - statusBefore)
                .arg(cycles);
        const QHash<QString, double> after = inFlight();
        const qint64 now = qint64(after.value(QStringLiteral("multi"), -1));
        if (now != before)
            return QStringLiteral("%1 requests reached the unit while it held another in %2 "
                                  "status cycles after the recovery (%3 in all)")
                .arg(now - before)
                .arg(statusReplies - statusBefore)
                .arg(now);
        // Not twice as many requests as answers: one request a cycle, and
        // the status replies that came are the unit's answers to them.
        const double requests = after.value(QStringLiteral("requests")) - requestsBefore;
        if (requests > 2 * (statusReplies - statusBefore) + 2)
            return QStringLiteral("%1 requests at the unit for %2 status replies")
                .arg(requests)
                .arg(statusReplies - statusBefore);
        return {};
    }
};
