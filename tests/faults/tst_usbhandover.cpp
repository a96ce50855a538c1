#include "AlarmRecords.h"
#include "FrameCodec.h"
#include "RequestScheduler.h"
#include "SerialControl.h"
#include "SimProcess.h"
#include "StatusDecoding.h"
#include "UnitSession.h"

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

namespace {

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

// The real control, noting the requests it wrote: "S" a status poll, "d03"
// a request for record 3.
class NotingSerialControl : public SerialControl {
public:
    void Output(const QString& text) override
    {
        SerialControl::Output(text);
        if (text.startsWith(QLatin1String("$d ")))
            written << QLatin1Char('d') + text.mid(3, 2);
        else if (text.startsWith(QLatin1String("$c ")))
            written << QStringLiteral("S");
    }
    QStringList written;
};

// The panel's session on the simulator's line.
struct AdapterLine {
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
        session.setStatusPollsDuringRecordLoads(kStatusDuringLoadMs);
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

    // Which rows of 1..count hold another record than the unit's, or none.
    QString rowsAgainstUnit(int count)
    {
        const QStringList unit = sim.command("records").split(QLatin1Char('|')).mid(1);
        const AlarmRecords& table = session.records();
        QStringList wrong;
        for (int row = 1; row <= count; ++row) {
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

    bool waitForStatusReplies(int more, int timeoutMs = 60000)
    {
        const int until = statusReplies + more;
        return QTest::qWaitFor([&] { return statusReplies >= until; }, timeoutMs);
    }
};

} // namespace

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
    AdapterLine line;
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
    AdapterLine line;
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
    AdapterLine line;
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
    AdapterLine line;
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
    AdapterLine line;
    QVERIFY(line.start({QStringLiteral("--handover"), handover}));
    QVERIFY(line.waitForStatusReplies(10));
    for (int i = 0; i < 3; ++i) {
        const double heldBefore = line.inFlight().value(QStringLiteral("multi"));
        QVERIFY(line.command("fault two-replies"));
        QVERIFY(line.command("fault split 3"));
        QVERIFY(line.waitForStatusReplies(10));
        const QString inFlight = line.sim.command("inflight");
        const double held = parseReport(inFlight).value(QStringLiteral("multi")) - heldBefore;
        QVERIFY2(held == 0,
                 qPrintable(QStringLiteral("%1 requests held twice; %2").arg(held).arg(inFlight)));
    }
}

QTEST_MAIN(UsbHandoverTest)
#include "tst_usbhandover.moc"
