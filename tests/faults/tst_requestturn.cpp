#include "AlarmRecords.h"
#include "FrameCodec.h"
#include "RequestScheduler.h"
#include "SerialControl.h"
#include "SimProcess.h"
#include "StatusDecoding.h"
#include "UnitSession.h"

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
        if (text.startsWith(QLatin1String("$d "))) {
            ++recordRequests[text.mid(3, 2)];
            if (written)
                written->append(QLatin1Char('d') + text.mid(3, 2));
        }
    }
    QHash<QString, int> recordRequests;
    QStringList* written = nullptr; // the record requests, in order, when set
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
    QTRY_VERIFY_WITH_TIMEOUT(line.loadsCompleted > completedBefore, 30000);
    // Ten cycles on, the turn is back to one request at a time, and stays so.
    QVERIFY(line.waitForStatusReplies(10));
    const QString inStep = line.staysInStep(20);
    QVERIFY2(inStep.isEmpty(), qPrintable(inStep));
    const QString rows = line.rowsAgainstUnit(rowsUpTo(7));
    QVERIFY2(rows.isEmpty(), qPrintable(rows));
    QVERIFY2(line.loadsBegun - loadsBefore <= 2,
             qPrintable(
                 QStringLiteral("%1 loads for one new record").arg(line.loadsBegun - loadsBefore)));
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

    QVERIFY(line.sim.command(backlog).startsWith(QLatin1String("ok")));
    // The backlog plays out on the simulator's clock; then a few cycles of
    // the slow unit's own pace bring the turn back in step, for good.
    QTest::qWait(backlogMs);
    QVERIFY(line.waitForStatusReplies(5));
    const QString inStep = line.staysInStep(6);
    QVERIFY2(inStep.isEmpty(), qPrintable(inStep));
    // And the panel follows the unit.
    QVERIFY(line.sim.command("temp 31.7").startsWith(QLatin1String("ok")));
    QTRY_COMPARE_WITH_TIMEOUT(line.session.state().Temperature, 317, 20000);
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

    // The quiet line between an answer and the next request, at the unit,
    // over the recovery and the 25 cycles after it: none between a tenth of
    // a second and a second (longer ones are the watchdog's, the fault's own
    // silence). A turn that waited after its recovery would show such a gap
    // after every recovery; a busy machine's own hold-up of this process
    // lands on one now and then. So the fault comes three times, and the
    // turn must have gone on at once after at least two of them.
    constexpr int kRecoveries = 3;
    QStringList late;
    for (int i = 0; i < kRecoveries; ++i) {
        line.sim.command("gaps");
        QVERIFY(line.sim.command(fault).startsWith(QLatin1String("ok")));
        QTRY_VERIFY_WITH_TIMEOUT(!line.session.isOnline(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(line.session.isOnline(), 20000);
        QVERIFY(line.waitForStatusReplies(25));
        const QString answer = line.sim.command("gaps");
        qInfo().noquote() << "after recovery" << i + 1 << ":" << answer;
        const QHash<QString, double> gaps = parseReport(answer);
        QVERIFY2(gaps.value(QStringLiteral("n")) >= 20, qPrintable(answer));
        if (gaps.value(QStringLiteral("le1000")) > 0 || gaps.value(QStringLiteral("more")) > 2)
            late << answer;
    }
    QVERIFY2(late.size() < kRecoveries - 1, qPrintable(late.join(QStringLiteral("; "))));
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
    // What went on the line and came back, in order: "S" a status reply,
    // "d03" a request for the record that never comes.
    QStringList events;
    QObject::connect(&line.session, &UnitSession::statusReceived, &line.session,
                     [&] { events << QStringLiteral("S"); });
    line.comm.written = &events;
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
    // The status went on between the tries: no two requests for the record
    // that never comes without a status reply between them.
    QVERIFY2(events.contains(QStringLiteral("d03")), qPrintable(events.join(QLatin1Char(' '))));
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (events.at(i) != QLatin1String("d03"))
            continue;
        const qsizetype before = events.lastIndexOf(QStringLiteral("d03"), i - 1);
        if (before >= 0)
            QVERIFY2(events.mid(before, i - before).contains(QStringLiteral("S")),
                     qPrintable(events.join(QLatin1Char(' '))));
    }
}

QTEST_MAIN(RequestTurnTest)
#include "tst_requestturn.moc"
