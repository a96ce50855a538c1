#include "FakeSerialControl.h"
#include "FrameCodec.h"
#include "PanelFields.h"
#include "ProtocolCore.h"
#include "RequestScheduler.h"
#include "UnitSession.h"

#include <QSignalSpy>
#include <QtTest>

namespace {

const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);

QString statusData(int lastRecord, int recordCount)
{
    return QStringLiteral(
               "+00EB 06 32 %1 %2 00C8 00FA 15 000E10 000258 012C      21/11/10 09:05:03")
        .arg(lastRecord, 2, 16, QLatin1Char('0'))
        .arg(recordCount, 2, 16, QLatin1Char('0'))
        .toUpper();
}

QByteArray reply(const QString& letterAndData)
{
    return buildFrame(letterAndData).toLatin1() + '\n';
}

QByteArray statusReply(int lastRecord, int recordCount)
{
    return reply(QStringLiteral("c ") + statusData(lastRecord, recordCount));
}

QByteArray recordReply(int number)
{
    return reply(
        QStringLiteral("d %1/11/10 09:05:03 81 -0012").arg(number, 2, 10, QLatin1Char('0')));
}

// Record `number` holding -number x 1.0 degrees, so that each row tells
// which record it holds.
QByteArray numberedRecordReply(int number)
{
    const QString hex =
        QString::number(number * 10, 16).rightJustified(4, QLatin1Char('0')).toUpper();
    return reply(QStringLiteral("d 21/11/10 09:05:03 81 -") + hex);
}

struct Fixture {
    FakeSerialControl comm;
    UnitSession session{comm};
    QStringList statusBar; // "key=text"

    Fixture()
    {
        comm.setPortOpen(true);
        session.setLocale(kEnglish);
        session.setClock([] { return QDateTime(QDate(2010, 11, 21), QTime(9, 5, 7)); });
        session.setStatusBar([this](const QString& key, const QString& text) {
            statusBar.append(key + QLatin1Char('=') + text);
        });
        session.startPolling();
    }
};

} // namespace

class UnitSessionTest : public QObject {
    Q_OBJECT
private slots:
    void statusDecodedForMachines();
    void recordLoadReportsProgressAndEnd();
    void recordLoadCutShortByCommand();
    void tableWithoutRecordsIsReloadedAtOnce();
    void onlineFollowsRepliesAndWatchdog();
    void lostPortReportedAndReopened();
    void lateAnswersLeaveOneRequestInFlight_data();
    void lateAnswersLeaveOneRequestInFlight();
    void lostRequestCostsOneGraceTime();
    void replySentTwiceAnswersOneRequest();
    void answerUnderBoxAfterSendIsHandled();
    void recordReplyFillsTheRowItsRequestAskedFor();
    void loadCutShortAfterLastRequestIsNotComplete();
};

void UnitSessionTest::statusDecodedForMachines()
{
    Fixture f;
    QList<UnitStatus> seen;
    int writtenWhenSeen = -1;
    connect(&f.session, &UnitSession::statusReceived, this, [&](const UnitStatus& status) {
        seen.append(status);
        writtenWhenSeen = static_cast<int>(f.comm.written.size());
    });
    f.comm.receive(statusReply(3, 5));
    QCOMPARE(seen.size(), 1);
    // Reported after the next request went out.
    QCOMPARE(writtenWhenSeen, 1);
    QCOMPARE(f.comm.written.first(), buildFrame(QStringLiteral("d 01")));
    const UnitStatus& s = seen.first();
    QVERIFY(s.checksumOk);
    QCOMPARE(s.received, QDateTime(QDate(2010, 11, 21), QTime(9, 5, 7)));
    QCOMPARE(s.temperature, 235);
    QCOMPARE(s.lowerThreshold, 200);
    QCOMPARE(s.upperThreshold, 250);
    QCOMPARE(s.overheatDelay, 300);
    QCOMPARE(s.rotationPeriod, 3600);
    QCOMPARE(s.rotationCounter, 600);
    QCOMPARE(s.flashCount, 6);
    QCOMPARE(s.flashPause, 50);
    QCOMPARE(s.statusBits, 0x15);
    QCOMPARE(s.lastRecordIndex, 3);
    QCOMPARE(s.recordCount, 5);
    QCOMPARE(s.unitClock, QStringLiteral("21/11/10 09:05:03"));
    QCOMPARE(s.texts[0], QStringLiteral("23.5"));
    QCOMPARE(s.texts[10], QStringLiteral("ОСНОВНОЙ РАБОТА ТРЕВОГА_С "));
    const StatusFlags flags = s.flags();
    QVERIFY(flags.mainIs1 && flags.running1 && flags.ledAlarm1);
    QVERIFY(!flags.mainIs2 && !flags.running2 && !flags.ledAlarm2 && !flags.temperatureAlarm);
    QVERIFY(flags.mainRunning());
    QVERIFY(!flags.backupRunning());

    // A reply whose checksum digits do not match is reported as such.
    QByteArray bad = statusReply(3, 5);
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    f.comm.receive(bad);
    QCOMPARE(seen.size(), 2);
    QVERIFY(!seen.last().checksumOk);
}

void UnitSessionTest::recordLoadReportsProgressAndEnd()
{
    Fixture f;
    QList<QPair<int, int>> progress;
    QList<bool> ended;
    int reloaded = 0;
    connect(&f.session, &UnitSession::recordLoadProgress, this, [&](int read, int total) {
        progress.append({read, total});
    });
    connect(&f.session, &UnitSession::recordLoadEnded, this,
            [&](bool completed) { ended.append(completed); });
    connect(&f.session, &UnitSession::recordsReloaded, this, [&] { ++reloaded; });

    f.comm.receive(statusReply(3, 5));
    QVERIFY(f.session.isLoadingRecords());
    for (int number = 1; number <= 5; ++number)
        f.comm.receive(recordReply(number));
    QVERIFY(!f.session.isLoadingRecords());
    QCOMPARE(progress, (QList<QPair<int, int>>{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
    QCOMPARE(ended, QList<bool>{true});
    QCOMPARE(reloaded, 1);

    const AlarmRecords& records = f.session.records();
    QCOMPARE(records.recordCount(), 5);
    for (int row = 1; row <= 5; ++row) {
        QVERIFY(records.row(row).written);
        QCOMPARE(records.row(row).newest, row == 3);
        QCOMPARE(records.row(row).record.temperature(), -18);
        QCOMPARE(records.row(row).record.ledBits, 0x81);
        QCOMPARE(records.row(row).record.texts.temperature, QStringLiteral("-1.8"));
    }
    // Polling goes on, and the next status reply with the same newest
    // record starts no load.
    f.comm.receive(statusReply(3, 5));
    QCOMPARE(ended.size(), 1);
    QCOMPARE(progress.size(), 6);
}

void UnitSessionTest::recordLoadCutShortByCommand()
{
    Fixture f;
    QList<bool> ended;
    int reloaded = 0;
    connect(&f.session, &UnitSession::recordLoadEnded, this,
            [&](bool completed) { ended.append(completed); });
    connect(&f.session, &UnitSession::recordsReloaded, this, [&] { ++reloaded; });
    f.comm.receive(statusReply(3, 5));
    f.comm.receive(recordReply(1));
    // A threshold button: its request takes the next turn.
    f.session.PendingRequest() = QStringLiteral("f");
    f.comm.receive(recordReply(2));
    QCOMPARE(f.comm.written.last().left(3), QStringLiteral("$f "));
    QCOMPARE(ended, QList<bool>{false});
    QCOMPARE(reloaded, 0);

    // The watchdog cuts a load short too.
    f.comm.receive(statusReply(4, 6));
    QVERIFY(f.session.isLoadingRecords());
    f.session.scheduler().Timer2.setInterval(10);
    QTRY_COMPARE(ended, (QList<bool>{false, false}));
    QVERIFY(!f.session.isLoadingRecords());
}

void UnitSessionTest::tableWithoutRecordsIsReloadedAtOnce()
{
    Fixture f;
    QSignalSpy reloaded(&f.session, &UnitSession::recordsReloaded);
    QSignalSpy setUp(&f.session, &UnitSession::recordsSetUp);
    f.comm.receive(statusReply(3, 0));
    QCOMPARE(setUp.count(), 1);
    QCOMPARE(setUp.first().first().toInt(), 0);
    QCOMPARE(reloaded.count(), 1);
    QVERIFY(!f.session.isLoadingRecords());
}

void UnitSessionTest::onlineFollowsRepliesAndWatchdog()
{
    Fixture f;
    QList<bool> changes;
    connect(&f.session, &UnitSession::onlineChanged, this,
            [&](bool online) { changes.append(online); });
    QVERIFY(!f.session.isOnline());
    QByteArray bad = reply(QStringLiteral("a 21/11/10 09:05:03 "));
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    f.comm.receive(bad);
    QVERIFY(changes.isEmpty());
    f.comm.receive(reply(QStringLiteral("a 21/11/10 09:05:03 ")));
    f.comm.receive(reply(QStringLiteral("a 21/11/10 09:05:04 ")));
    QCOMPARE(changes, QList<bool>{true});
    f.session.scheduler().watchdogTick();
    f.session.scheduler().watchdogTick();
    QCOMPARE(changes, (QList<bool>{true, false}));
    QVERIFY(f.statusBar.contains(QStringLiteral("Status=Статус: OffLine")));
    f.comm.receive(statusReply(3, 0));
    QCOMPARE(changes, (QList<bool>{true, false, true}));
}

void UnitSessionTest::lostPortReportedAndReopened()
{
    struct LosingControl : FakeSerialControl {
        void lose()
        {
            setPortOpen(false);
            raiseEvent(kEventPortLost);
        }
    };
    LosingControl comm;
    UnitSession session(comm);
    QStringList statusBar;
    session.setStatusBar([&](const QString& key, const QString& text) {
        statusBar.append(key + QLatin1Char('=') + text);
    });
    QList<bool> lost;
    connect(&session, &UnitSession::portLostChanged, this, [&](bool l) { lost.append(l); });
    comm.setPortOpen(true);
    session.startPolling();
    comm.lose();
    QCOMPARE(lost, QList<bool>{true});
    QVERIFY(session.portLost());
    QCOMPARE(statusBar.last(), QStringLiteral("ConnectTime="));
    QVERIFY(statusBar.contains(QStringLiteral("Settings=Параметры: ")));

    // The next tick finds the device back: reopened and polled at once.
    comm.refuseOpen = false;
    session.scheduler().Timer2.setInterval(10);
    QTRY_COMPARE(lost, (QList<bool>{true, false}));
    QVERIFY(comm.PortOpen());
    QVERIFY(comm.written.contains(buildFrame(QStringLiteral("c "))));
    QVERIFY(statusBar.contains(QStringLiteral("Settings=Параметры: 9600,n,8,1")));
}

void UnitSessionTest::lateAnswersLeaveOneRequestInFlight_data()
{
    // Temperatures 33.7, 33.8, 33.9: the unit was silent past the watchdog
    // (two polls waiting at it), then answers both, then the next.
    QTest::addColumn<bool>("togetherInOneChunk");
    QTest::newRow("both answers in one chunk") << true;
    QTest::newRow("answers in two chunks") << false;
}

void UnitSessionTest::lateAnswersLeaveOneRequestInFlight()
{
    QFETCH(bool, togetherInOneChunk);
    Fixture f;
    QStringList temperatures;
    struct Fields : PanelFields {
        QStringList* seen = nullptr;
        void setFieldText(int number, const QString& text) override
        {
            if (number == 1)
                seen->append(text);
        }
    } fields;
    fields.seen = &temperatures;
    f.session.setPanelFields(&fields);
    const auto status = [](int tenths) {
        QString data = statusData(3, 0);
        data.replace(1, 4, QStringLiteral("%1").arg(tenths, 4, 16, QLatin1Char('0')).toUpper());
        return reply(QStringLiteral("c ") + data);
    };
    f.comm.receive(status(336)); // the turn starts: one poll out
    f.session.scheduler().watchdogTick();
    QCOMPARE(f.comm.written.size(), 2);
    QCOMPARE(f.session.scheduler().outstanding().size(), 2);

    if (togetherInOneChunk) {
        f.comm.receive(status(337) + status(338));
    } else {
        f.comm.receive(status(337));
        // The other answer is right behind: nothing goes out meanwhile.
        QCOMPARE(f.comm.written.size(), 2);
        f.comm.receive(status(338));
    }
    // The panel shows the last answer; one poll went out after it.
    QCOMPARE(temperatures.last(), QStringLiteral("33.8"));
    QCOMPARE(f.comm.written.size(), 3);
    QCOMPARE(f.session.scheduler().outstanding().size(), 1);
    // From now on one answer, one request.
    for (int cycle = 0; cycle < 30; ++cycle) {
        f.comm.receive(status(339));
        QCOMPARE(f.session.scheduler().outstanding().size(), 1);
    }
    QCOMPARE(f.comm.written.size(), 33);
    QCOMPARE(temperatures.last(), QStringLiteral("33.9"));
}

void UnitSessionTest::lostRequestCostsOneGraceTime()
{
    Fixture f;
    f.comm.receive(statusReply(3, 0));
    f.session.scheduler().watchdogTick();
    QCOMPARE(f.session.scheduler().outstanding().size(), 2);
    // The unit lost one of the two polls: one answer comes, then nothing.
    f.comm.receive(statusReply(3, 0));
    QCOMPARE(f.comm.written.size(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(f.comm.written.size(), 3, 10000);
    QCOMPARE(f.session.scheduler().outstanding().size(), 1);
    // And the next answer is followed at once by the next request.
    f.comm.receive(statusReply(3, 0));
    QCOMPARE(f.comm.written.size(), 4);
    QVERIFY(!f.session.scheduler().graceRunning());
}

void UnitSessionTest::replySentTwiceAnswersOneRequest()
{
    // The unit (or the line) repeats a reply in one chunk: both are shown,
    // but the repeat came before the request sent after the first, so it
    // answers nothing and sends nothing.
    Fixture f;
    f.comm.receive(statusReply(3, 0));
    QCOMPARE(f.comm.written.size(), 1);
    f.comm.receive(statusReply(3, 0) + statusReply(3, 0));
    QCOMPARE(f.comm.written.size(), 2);
    QCOMPARE(f.session.scheduler().outstanding().size(), 1);
    QVERIFY(!f.session.scheduler().graceRunning());
    f.comm.receive(statusReply(3, 0));
    QCOMPARE(f.comm.written.size(), 3);
}

void UnitSessionTest::answerUnderBoxAfterSendIsHandled()
{
    // A listener of statusReceived (the recorder) opens a box after the
    // next poll went out; the unit's answer arrives under the box.
    Fixture f;
    f.comm.receive(statusReply(3, 0));
    int reports = 0;
    connect(&f.session, &UnitSession::statusReceived, this, [&] {
        if (++reports == 1)
            f.comm.receive(statusReply(3, 0)); // delivered by the box's event loop
    });
    f.comm.receive(statusReply(3, 0));
    // Both handled before the event ended, and one request is on its way.
    QCOMPARE(reports, 2);
    QVERIFY(f.session.core().pipeline.ReplyBuffer().isEmpty());
    QCOMPARE(f.comm.written.size(), 3);
    QCOMPARE(f.session.scheduler().outstanding().size(), 1);
}

void UnitSessionTest::recordReplyFillsTheRowItsRequestAskedFor()
{
    Fixture f;
    f.comm.receive(statusReply(3, 4));
    QCOMPARE(f.comm.written.last(), buildFrame(QStringLiteral("d 01")));
    // A second record request is on its way before the first is answered.
    f.session.scheduler().SendPendingRequest();
    QCOMPARE(f.comm.written.last(), buildFrame(QStringLiteral("d 02")));
    for (int number = 1; number <= 4; ++number)
        f.comm.receive(numberedRecordReply(number));
    const AlarmRecords& records = f.session.records();
    for (int row = 1; row <= 4; ++row) {
        QVERIFY(records.row(row).written);
        QCOMPARE(records.row(row).record.temperature(), -10 * row);
    }
}

void UnitSessionTest::loadCutShortAfterLastRequestIsNotComplete()
{
    Fixture f;
    QList<bool> ended;
    int reloaded = 0;
    connect(&f.session, &UnitSession::recordLoadEnded, this,
            [&](bool completed) { ended.append(completed); });
    connect(&f.session, &UnitSession::recordsReloaded, this, [&] { ++reloaded; });
    f.comm.receive(statusReply(2, 2));
    f.comm.receive(recordReply(1));
    QCOMPARE(f.comm.written.last(), buildFrame(QStringLiteral("d 02")));
    // The line goes quiet before the last record's reply.
    f.session.scheduler().watchdogTick();
    QCOMPARE(ended, QList<bool>{false});
    QCOMPARE(reloaded, 0);
    QVERIFY(!f.session.records().row(2).written);
}

QTEST_GUILESS_MAIN(UnitSessionTest)
#include "tst_unitsession.moc"
