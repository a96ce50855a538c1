#include "PacedLine.h"
#include "RequestScheduler.h"

#include <QHash>
#include <QtTest>

// The request turn against faults found from outside with a USB-like
// adapter in front of the unit: replies handed over every 8 to 16 character
// times, split anywhere (between a reply's CR and its LF too), the next
// frame's start in the same piece as the LF before it. Judged at the unit
// (the simulator's "inflight", "handover" and "records" reports) and in
// counts and order, never in this machine's milliseconds.
class UsbHandoverTest : public QObject {
    Q_OBJECT
private slots:
    void garbledRecordReplyIsAskedForAgain_data();
    void garbledRecordReplyIsAskedForAgain();
    void lineFeedWithTheNextFrameWaitsForQuiet_data();
    void lineFeedWithTheNextFrameWaitsForQuiet();
    void lateAnswersAfterTheTickLeaveOneRequest_data();
    void lateAnswersAfterTheTickLeaveOneRequest();
    void tickWithoutNewRecordsKeepsTheTable_data();
    void tickWithoutNewRecordsKeepsTheTable();
    void quietLineWaitsForAFrameBegun_data();
    void quietLineWaitsForAFrameBegun();
};

void UsbHandoverTest::garbledRecordReplyIsAskedForAgain_data()
{
    QTest::addColumn<int>("record");
    QTest::addColumn<QString>("handover");
    QTest::newRow("first record") << 1 << QStringLiteral("line");
    QTest::newRow("a middle record") << 3 << QStringLiteral("line");
    QTest::newRow("the newest, last of the load") << 7 << QStringLiteral("line");
    QTest::newRow("a middle record, USB adapter") << 3 << QStringLiteral("usb");
}

void UsbHandoverTest::garbledRecordReplyIsAskedForAgain()
{
    QFETCH(int, record);
    QFETCH(QString, handover);
    PacedLine line;
    QVERIFY(
        line.start({QStringLiteral("--records"), QStringLiteral("6"), QStringLiteral("--memory"),
                    QStringLiteral("24"), QStringLiteral("--handover"), handover}));
    QTRY_VERIFY_WITH_TIMEOUT(line.loadsCompleted >= 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!line.session.isLoadingRecords(), 5000);

    // The reply to the record's next request has a character changed on the
    // line after its checksum was made; a new record starts a load.
    const int completedBefore = line.loadsCompleted;
    line.comm.written.clear();
    QVERIFY(line.command("fault corrupt-record " + QByteArray::number(record)));
    QVERIFY(line.command("record 81 30.0"));
    QTRY_VERIFY_WITH_TIMEOUT(line.loadsCompleted > completedBefore, 30000);
    const QString rows = line.rowsAgainstUnit(7);
    QVERIFY2(rows.isEmpty(), qPrintable(rows));
    // The record was asked for again, after the garbled reply.
    const QString request = QStringLiteral("d%1").arg(record, 2, 10, QLatin1Char('0'));
    QVERIFY2(line.comm.written.count(request) == 2,
             qPrintable(line.comm.written.join(QLatin1Char(' '))));
    QCOMPARE(line.session.repliesWithBadChecksum(), 1);
}

void UsbHandoverTest::lineFeedWithTheNextFrameWaitsForQuiet_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::newRow("copy 4 ms later") << QByteArray("fault two-replies 4");
    QTest::newRow("copy 30 ms later") << QByteArray("fault two-replies 30");
}

void UsbHandoverTest::lineFeedWithTheNextFrameWaitsForQuiet()
{
    QFETCH(QByteArray, fault);
    PacedLine line;
    QVERIFY(line.start({QStringLiteral("--handover"), QStringLiteral("usb")}));
    QVERIFY(line.waitForStatusReplies(10));

    // The unit repeats a reply, and the adapter hands each of the next eight
    // over split between its CR and its LF: the LF then comes in one piece
    // with the start of the reply behind it, as the unit answers the request
    // it got while the copy was on the line.
    const double heldBefore = line.inFlight().value(QStringLiteral("multi"));
    const QHash<QString, double> piecesBefore = parseReport(line.sim.command("handover"));
    QVERIFY(line.command("fault split-crlf 8"));
    QVERIFY(line.command(fault));
    QVERIFY(line.waitForStatusReplies(30));
    const QString handOver = line.sim.command("handover");
    const QHash<QString, double> pieces = parseReport(handOver);
    QVERIFY2(pieces.value(QStringLiteral("lf-with-frame")) >
                 piecesBefore.value(QStringLiteral("lf-with-frame")),
             qPrintable(handOver));
    // At most the one request that met the copy found the unit holding
    // another; every later one waited for a quiet line.
    const QString inFlight = line.sim.command("inflight");
    const double held = parseReport(inFlight).value(QStringLiteral("multi")) - heldBefore;
    QVERIFY2(
        held <= 1,
        qPrintable(
            QStringLiteral("%1 requests held twice; %2; %3").arg(held).arg(inFlight, handOver)));
}

void UsbHandoverTest::lateAnswersAfterTheTickLeaveOneRequest_data()
{
    QTest::addColumn<QString>("handover");
    QTest::newRow("pieces of each write") << QStringLiteral("line");
    QTest::newRow("USB adapter") << QStringLiteral("usb");
}

void UsbHandoverTest::lateAnswersAfterTheTickLeaveOneRequest()
{
    // For 3 s the unit answers nothing, then every request it got: the one
    // the watchdog forgot and the watchdog's poll, one behind the other.
    QFETCH(QString, handover);
    PacedLine line;
    QVERIFY(line.start({QStringLiteral("--handover"), handover}));
    QVERIFY(line.waitForStatusReplies(10));
    const double heldBefore = line.inFlight().value(QStringLiteral("multi"));
    QVERIFY(line.command("fault answer-all-late 3"));
    QTRY_VERIFY_WITH_TIMEOUT(!line.session.isOnline(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(line.session.isOnline(), 20000);
    QVERIFY(line.waitForStatusReplies(30));
    // The watchdog's poll found the unit holding the request it forgot; no
    // request after it did.
    const QString inFlight = line.sim.command("inflight");
    const double held = parseReport(inFlight).value(QStringLiteral("multi")) - heldBefore;
    QVERIFY2(held <= 1,
             qPrintable(QStringLiteral("%1 requests held twice; %2").arg(held).arg(inFlight)));
}

void UsbHandoverTest::tickWithoutNewRecordsKeepsTheTable_data()
{
    QTest::addColumn<QByteArray>("fault");
    QTest::newRow("silence 3 s") << QByteArray("fault silence 3");
    QTest::newRow("reply split for 2.5 s") << QByteArray("fault split-gap 2500");
    QTest::newRow("reply without its CR") << QByteArray("fault lf-only");
}

void UsbHandoverTest::tickWithoutNewRecordsKeepsTheTable()
{
    QFETCH(QByteArray, fault);
    PacedLine line;
    QVERIFY(
        line.start({QStringLiteral("--records"), QStringLiteral("6"), QStringLiteral("--memory"),
                    QStringLiteral("24"), QStringLiteral("--handover"), QStringLiteral("usb")}));
    QTRY_VERIFY_WITH_TIMEOUT(line.loadsCompleted >= 1, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!line.session.isLoadingRecords(), 5000);

    // The watchdog finds the line silent; the unit's records stay as they
    // were, so the table has nothing to read again.
    const int loadsBefore = line.loadsBegun;
    line.comm.written.clear();
    QVERIFY(line.command(fault));
    QTRY_VERIFY_WITH_TIMEOUT(!line.session.isOnline(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(line.session.isOnline(), 20000);
    QVERIFY(line.waitForStatusReplies(10));
    QVERIFY2(!line.comm.written.join(QLatin1Char(' ')).contains(QLatin1Char('d')),
             qPrintable(line.comm.written.join(QLatin1Char(' '))));
    QCOMPARE(line.loadsBegun, loadsBefore);
    const QString rows = line.rowsAgainstUnit(6);
    QVERIFY2(rows.isEmpty(), qPrintable(rows));
    // A new record is still read.
    QVERIFY(line.command("record 81 30.0"));
    QTRY_VERIFY_WITH_TIMEOUT(line.comm.written.contains(QStringLiteral("d07")), 20000);
}

void UsbHandoverTest::quietLineWaitsForAFrameBegun_data()
{
    QTest::addColumn<QString>("handover");
    QTest::newRow("pieces of each write") << QStringLiteral("line");
    QTest::newRow("USB adapter") << QStringLiteral("usb");
}

void UsbHandoverTest::quietLineWaitsForAFrameBegun()
{
    // The unit sends its reply twice in one write, in three pieces 100 ms
    // apart: the second piece ends the reply and begins the copy, whose rest
    // comes 100 ms later, longer than the sync time. The quiet line the
    // copy's start calls for lasts until the copy has ended.
    QFETCH(QString, handover);
    PacedLine line;
    QVERIFY(line.start({QStringLiteral("--handover"), handover}));
    QVERIFY(line.waitForStatusReplies(10));
    // A USB adapter may also end a piece right after the reply's LF and hand
    // the copy's start over with its next piece, 8 to 16 character times
    // later: then the line shows a whole reply and nothing begun, and no rule
    // can see the copy coming (the quiet line every two seconds ends that
    // one). So behind the adapter one of the three episodes may hold a
    // request twice; a quiet line that ended inside the begun copy would in
    // every one of them.
    const int allowed = handover == QLatin1String("usb") ? 1 : 0;
    double heldInAll = 0;
    QStringList reports;
    for (int i = 0; i < 3; ++i) {
        const double heldBefore = line.inFlight().value(QStringLiteral("multi"));
        QVERIFY(line.command("fault two-replies"));
        QVERIFY(line.command("fault split 3"));
        QVERIFY(line.waitForStatusReplies(10));
        const QString inFlight = line.sim.command("inflight");
        heldInAll += parseReport(inFlight).value(QStringLiteral("multi")) - heldBefore;
        reports << inFlight;
    }
    QVERIFY2(heldInAll <= allowed,
             qPrintable(QStringLiteral("%1 requests held twice in three episodes; %2")
                            .arg(heldInAll)
                            .arg(reports.join(QStringLiteral("; ")))));
}

QTEST_MAIN(UsbHandoverTest)
#include "tst_usbhandover.moc"
