#include "AlarmRecords.h"
#include "FrameCodec.h"
#include "RequestScheduler.h"
#include "SerialControl.h"
#include "SimProcess.h"
#include "StatusDecoding.h"
#include "UnitSession.h"

#include <QElapsedTimer>
#include <QHash>
#include <QSignalSpy>
#include <QtTest>

// The request turn on a line paced like a real one: the simulator answers at
// 9600 baud after its think time, handing its replies over in 16 ms pieces
// as a USB adapter does. What the unit holds is counted at the unit (the
// simulator's "inflight" report), not in the panel's own bookkeeping. Each
// case is a fault found from outside: a repeated reply, a slow unit after a
// backlog, the first request after the watchdog's recovery, and a record the
// unit never answers.
class RequestTurnTest : public QObject {
    Q_OBJECT
private slots:
    void repeatedReplyLeavesOneRequestAtTheUnit_data();
    void repeatedReplyLeavesOneRequestAtTheUnit();
    void slowUnitAfterBacklogComesBackInStep_data();
    void slowUnitAfterBacklogComesBackInStep();
    void nextRequestAtOnceAfterRecovery_data();
    void nextRequestAtOnceAfterRecovery();
    void unansweredRecordDoesNotRestartTheLoad();
};

namespace {

constexpr int kWatchdogMs = RequestScheduler::kWatchdogMs;
// As both front ends poll the status during record loads.
constexpr int kStatusDuringLoadMs = UnitSession::kStatusPollDuringLoadMs;

// "ok key value key value ..." as a table of numbers.
QHash<QString, double> parseReport(const QString& answer)
{
    QHash<QString, double> values;
    const QStringList words = answer.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (qsizetype i = 1; i + 1 < words.size(); i += 2)
        values.insert(words.at(i), words.at(i + 1).toDouble());
    return values;
}

// The real control, counting the record requests it wrote by number.
class CountingSerialControl : public SerialControl {
public:
    void Output(const QString& text) override
    {
        SerialControl::Output(text);
        if (text.startsWith(QLatin1String("$d ")))
            ++recordRequests[text.mid(3, 2)];
    }
    QHash<QString, int> recordRequests;
};

// The panel's session on the simulator's line.
struct PacedLine {
    SimProcess sim{QStringLiteral(ELK_SIM_PATH)};
    CountingSerialControl comm;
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
        comm.setPortOpen(true);
        session.setStatusPollsDuringRecordLoads(kStatusDuringLoadMs);
        QObject::connect(&session, &UnitSession::recordsSetUp, [this] { ++loadsBegun; });
        QObject::connect(&session, &UnitSession::recordsReloaded, [this] { ++loadsCompleted; });
        QObject::connect(&session, &UnitSession::statusReceived, [this] { ++statusReplies; });
        session.startPolling();
        return comm.PortOpen();
    }

    QHash<QString, double> inFlight() { return parseReport(sim.command("inflight")); }

    // The unit's records as their "d" replies' data, 1 to COUNT.
    QStringList unitRecords()
    {
        const QStringList parts = sim.command("records").split(QLatin1Char('|'));
        return parts.mid(1);
    }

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

    // The requests that came to the unit while it held another must have
    // ended `withinMs` after `since` started (and none since).
    QString inStepSince(const QElapsedTimer& since, qint64 withinMs)
    {
        const QHash<QString, double> report = inFlight();
        const qint64 lastMultiAgo = qint64(report.value(QStringLiteral("last-multi-ms"), -1));
        if (lastMultiAgo < 0)
            return {};
        const qint64 lastMultiAt = since.elapsed() - lastMultiAgo;
        if (lastMultiAt <= withinMs)
            return {};
        return QStringLiteral("a request reached the unit while it held another %1 ms after the "
                              "fault (%2 such requests in all), later than %3 ms")
            .arg(lastMultiAt)
            .arg(report.value(QStringLiteral("multi")))
            .arg(withinMs);
    }
};

QList<int> rowsUpTo(int count)
{
    QList<int> rows;
    for (int row = 1; row <= count; ++row)
        rows << row;
    return rows;
}

} // namespace

void RequestTurnTest::repeatedReplyLeavesOneRequestAtTheUnit_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::newRow("copy at once") << QByteArray("fault two-replies");
    QTest::newRow("copy 4 ms later") << QByteArray("fault two-replies 4");
    QTest::newRow("copy 30 ms later") << QByteArray("fault two-replies 30");
    QTest::newRow("copy 100 ms later") << QByteArray("fault two-replies 100");
}

void RequestTurnTest::repeatedReplyLeavesOneRequestAtTheUnit()
{
    QFETCH(QByteArray, fault);
    PacedLine line;
    QVERIFY(line.start({QStringLiteral("--records"), QStringLiteral("6"),
                        QStringLiteral("--memory"), QStringLiteral("24")}));
    QTRY_VERIFY_WITH_TIMEOUT(line.loadsCompleted >= 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!line.session.isLoadingRecords(), 5000);

    // A new record starts a load; the unit repeats the reply it sends next
    // (a record reply, or the status reply before the first record request).
    const int loadsBefore = line.loadsBegun;
    const int completedBefore = line.loadsCompleted;
    line.inFlight();
    QVERIFY(line.sim.command(fault).startsWith(QLatin1String("ok")));
    QVERIFY(line.sim.command("record 81 30.0").startsWith(QLatin1String("ok")));
    QElapsedTimer sinceFault;
    sinceFault.start();
    QTRY_VERIFY_WITH_TIMEOUT(line.loadsCompleted > completedBefore, 15000);
    // A while on, the turn goes on one request at a time.
    QTest::qWait(3000);
    const int statusBefore = line.statusReplies;
    QTest::qWait(3000);

    const QString inStep = line.inStepSince(sinceFault, 2 * kWatchdogMs);
    QVERIFY2(inStep.isEmpty(), qPrintable(inStep));
    const QString rows = line.rowsAgainstUnit(rowsUpTo(7));
    QVERIFY2(rows.isEmpty(), qPrintable(rows));
    QVERIFY2(line.loadsBegun - loadsBefore <= 2,
             qPrintable(
                 QStringLiteral("%1 loads for one new record").arg(line.loadsBegun - loadsBefore)));
    // Some ten status cycles a second at 9600 baud, not twice as many
    // requests as answers nor reloads.
    QVERIFY2(
        line.statusReplies - statusBefore >= 20,
        qPrintable(
            QStringLiteral("%1 status replies in 3 s").arg(line.statusReplies - statusBefore)));
    QVERIFY(!line.session.isLoadingRecords());
}

void RequestTurnTest::slowUnitAfterBacklogComesBackInStep_data()
{
    QTest::addColumn<QString>("thinkMs");
    QTest::addColumn<QByteArray>("backlog");
    QTest::addColumn<int>("backlogMs");
    QTest::newRow("1.2 s, split reply")
        << QStringLiteral("1200") << QByteArray("fault split-gap 2500") << 2500;
    QTest::newRow("0.8 s, silence")
        << QStringLiteral("800") << QByteArray("fault silence 2") << 2000;
    QTest::newRow("1.2 s, late answers")
        << QStringLiteral("1200") << QByteArray("fault answer-all-late 3") << 3000;
}

void RequestTurnTest::slowUnitAfterBacklogComesBackInStep()
{
    QFETCH(QString, thinkMs);
    QFETCH(QByteArray, backlog);
    QFETCH(int, backlogMs);
    PacedLine line;
    QVERIFY(line.start({QStringLiteral("--think-time"), thinkMs}));
    QTRY_VERIFY_WITH_TIMEOUT(line.statusReplies >= 3, 20000);

    line.inFlight();
    QVERIFY(line.sim.command(backlog).startsWith(QLatin1String("ok")));
    QElapsedTimer sinceFault;
    sinceFault.start();
    QTest::qWait(backlogMs + 12000);

    // The slow unit's own answer time comes on top of the recovery.
    const QString inStep =
        line.inStepSince(sinceFault, backlogMs + 2 * kWatchdogMs + thinkMs.toInt());
    QVERIFY2(inStep.isEmpty(), qPrintable(inStep));
    // And the panel follows the unit.
    QVERIFY(line.sim.command("temp 31.7").startsWith(QLatin1String("ok")));
    QTRY_COMPARE_WITH_TIMEOUT(line.session.state().Temperature, 317, 10000);
}

void RequestTurnTest::nextRequestAtOnceAfterRecovery_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::newRow("upper-case letter") << QByteArray("fault upper-letter");
    QTest::newRow("silence") << QByteArray("fault silence 1");
    QTest::newRow("reply ended by LF alone") << QByteArray("fault lf-only");
}

void RequestTurnTest::nextRequestAtOnceAfterRecovery()
{
    QFETCH(QByteArray, fault);
    PacedLine line;
    QVERIFY(line.start({}));
    QTRY_VERIFY_WITH_TIMEOUT(line.statusReplies >= 10, 20000);

    line.sim.command("gaps");
    QVERIFY(line.sim.command(fault).startsWith(QLatin1String("ok")));
    QTRY_VERIFY_WITH_TIMEOUT(!line.session.isOnline(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(line.session.isOnline(), 10000);
    QTest::qWait(3000);

    // The quiet line between an answer and the next request, at the unit:
    // none between a tenth of a second and a second. Longer ones are the
    // watchdog's (the fault's own silence).
    const QString answer = line.sim.command("gaps");
    const QHash<QString, double> gaps = parseReport(answer);
    QVERIFY2(gaps.value(QStringLiteral("n")) >= 20, qPrintable(answer));
    QVERIFY2(gaps.value(QStringLiteral("le1000")) == 0, qPrintable(answer));
    QVERIFY2(gaps.value(QStringLiteral("more")) <= 2, qPrintable(answer));
}

void RequestTurnTest::unansweredRecordDoesNotRestartTheLoad()
{
    PacedLine line;
    QVERIFY(line.start({QStringLiteral("--records"), QStringLiteral("5"),
                        QStringLiteral("--memory"), QStringLiteral("24")}));
    QTRY_VERIFY_WITH_TIMEOUT(line.loadsCompleted >= 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!line.session.isLoadingRecords(), 5000);

    // Record 3 gets no reply for 20 s; a sixth record starts a load.
    QVERIFY(line.sim.command("fault no-record 3").startsWith(QLatin1String("ok")));
    line.comm.recordRequests.clear();
    QList<qint64> statusAt;
    QElapsedTimer sinceFault;
    sinceFault.start();
    QObject::connect(&line.session, &UnitSession::statusReceived, &line.session,
                     [&] { statusAt << sinceFault.elapsed(); });
    QVERIFY(line.sim.command("record 81 30.0").startsWith(QLatin1String("ok")));
    QTRY_VERIFY_WITH_TIMEOUT(line.comm.recordRequests.value(QStringLiteral("03")) >= 1, 10000);

    // The load goes on past the record that never comes and ends.
    QTRY_VERIFY_WITH_TIMEOUT(line.comm.recordRequests.value(QStringLiteral("06")) >= 1, 18000);
    QTRY_VERIFY_WITH_TIMEOUT(!line.session.isLoadingRecords(), 5000);
    QVERIFY2(line.comm.recordRequests.value(QStringLiteral("01")) == 1,
             qPrintable(QStringLiteral("record 1 asked for %1 times")
                            .arg(line.comm.recordRequests.value(QStringLiteral("01")))));
    const QString rows = line.rowsAgainstUnit({1, 2, 4, 5, 6});
    QVERIFY2(rows.isEmpty(), qPrintable(rows));
    QVERIFY(!line.session.records().row(3).written);
    // No endless reload: a while on, record 1 has not been asked for again.
    QTest::qWait(3000);
    QCOMPARE(line.comm.recordRequests.value(QStringLiteral("01")), 1);
    // The status went on between the tries: never more than the watchdog's
    // wait and a cycle without one.
    qint64 longest = 0;
    for (qsizetype i = 1; i < statusAt.size(); ++i)
        longest = qMax(longest, statusAt.at(i) - statusAt.at(i - 1));
    QVERIFY2(longest <= kWatchdogMs + 700,
             qPrintable(QStringLiteral("%1 ms without a status reply").arg(longest)));
}

QTEST_MAIN(RequestTurnTest)
#include "tst_requestturn.moc"
