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

    // The unit's answer: it comes once a request is at the unit (after a
    // quiet line, when one was due).
    void answer(const QByteArray& bytes)
    {
        QTRY_VERIFY(session.scheduler().inFlight());
        comm.receive(bytes);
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
    void answersInOneChunkSendOneRequest();
    void replyOfAnotherLetterAnswersNothing();
    void replySentTwiceAnswersOneRequest_data();
    void replySentTwiceAnswersOneRequest();
    void answerUnderBoxAfterSendIsHandled();
    void recordReplyFillsTheRowItsRequestAskedFor();
    void cutLoadResumesWhereItStopped();
    void requestFollowsTheAnswersLineFeed_data();
    void replyEndedByLineFeedAloneCostsOneTick();
    void requestFollowsTheAnswersLineFeed();
    void loadCutShortAfterLastRequestIsNotComplete();
    void quietLineOutlastsAFrameBegun_data();
    void quietLineOutlastsAFrameBegun();
    void syncTimeOutlastsTwoHandOvers();
    void statusPolledWithinTheIntervalDuringLoads();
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
    // Reported once the next request's turn was settled: the record request
    // waits for a quiet line.
    QCOMPARE(writtenWhenSeen, 0);
    QTRY_COMPARE(f.comm.written.size(), 1);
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
        f.answer(recordReply(number));
    // The last row is written once the quiet line after it has passed.
    QTRY_VERIFY(!f.session.isLoadingRecords());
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
    f.answer(recordReply(1));
    // A threshold button: its request takes the next turn.
    f.session.PendingRequest() = QStringLiteral("f");
    f.answer(recordReply(2));
    QTRY_COMPARE(f.comm.written.last().left(3), QStringLiteral("$f "));
    QCOMPARE(ended, QList<bool>{false});
    QCOMPARE(reloaded, 0);

    // The watchdog cuts a load short too.
    f.answer(statusReply(4, 6));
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
    // The settings stay as the port was opened with them.
    QVERIFY(!statusBar.contains(QStringLiteral("Settings=Параметры: ")));

    // The next tick finds the device back: reopened and polled at once.
    comm.refuseOpen = false;
    session.scheduler().Timer2.setInterval(10);
    QTRY_COMPARE(lost, (QList<bool>{true, false}));
    QVERIFY(comm.PortOpen());
    QVERIFY(comm.written.contains(buildFrame(QStringLiteral("c "))));
    QVERIFY(statusBar.contains(QStringLiteral("Settings=Параметры: 9600,n,8,1")));
}

void UnitSessionTest::answersInOneChunkSendOneRequest()
{
    // Temperatures 33.7 and 33.8: the unit was silent past the watchdog
    // (its poll forgotten, the tick's on its way), then answers both at once.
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

    // The first answers the tick's poll; the second, right behind it,
    // answers nothing: the next request waits for the quiet line after it.
    f.comm.receive(status(337) + status(338));
    QCOMPARE(temperatures.last(), QStringLiteral("33.8"));
    QCOMPARE(f.comm.written.size(), 2);
    QVERIFY(!f.session.scheduler().inFlight());
    QVERIFY(f.session.scheduler().syncRunning());
    QTRY_COMPARE(f.comm.written.size(), 3);
    // From now on one answer, one request.
    for (int cycle = 0; cycle < 30; ++cycle) {
        f.answer(status(339));
        QVERIFY(f.session.scheduler().inFlight());
    }
    QCOMPARE(temperatures.last(), QStringLiteral("33.9"));
}

void UnitSessionTest::replyOfAnotherLetterAnswersNothing()
{
    // A threshold request is at the unit; a status reply (a late answer to
    // a poll the watchdog forgot) comes first: it is shown, and it sends
    // nothing. The acknowledgement then answers the request.
    Fixture f;
    f.comm.receive(statusReply(3, 0));
    f.session.PendingRequest() = QStringLiteral("f");
    f.session.scheduler().watchdogTick(); // forgets the poll; the tick polls
    f.answer(statusReply(3, 0));
    f.session.PendingRequest() = QStringLiteral("f");
    f.answer(statusReply(3, 0));
    QCOMPARE(f.comm.written.last().left(3), QStringLiteral("$f "));
    const qsizetype written = f.comm.written.size();
    f.comm.receive(statusReply(3, 0));
    QCOMPARE(f.comm.written.size(), written);
    QCOMPARE(f.session.scheduler().inFlight()->letter, QLatin1Char('f'));
    // After a reply out of turn, the next request waits for a quiet line.
    f.comm.receive(reply(QStringLiteral("f ")));
    QCOMPARE(f.comm.written.size(), written);
    QTRY_COMPARE(f.comm.written.size(), written + 1);
    QCOMPARE(f.session.scheduler().inFlight()->letter, QLatin1Char('c'));
}

void UnitSessionTest::replySentTwiceAnswersOneRequest_data()
{
    QTest::addColumn<bool>("inOneChunk");
    QTest::newRow("copy in the same chunk") << true;
    QTest::newRow("copy's start in the same chunk") << false;
}

void UnitSessionTest::replySentTwiceAnswersOneRequest()
{
    // The unit (or the line) repeats a reply: both are shown, the copy
    // answers nothing, and the one request after them goes out once the
    // line is quiet.
    QFETCH(bool, inOneChunk);
    Fixture f;
    f.comm.receive(statusReply(3, 0));
    QCOMPARE(f.comm.written.size(), 1);
    const QByteArray copy = statusReply(3, 0);
    if (inOneChunk) {
        f.comm.receive(statusReply(3, 0) + copy);
    } else {
        f.comm.receive(statusReply(3, 0) + copy.left(10));
        QCOMPARE(f.comm.written.size(), 1);
        f.comm.receive(copy.mid(10));
    }
    QCOMPARE(f.comm.written.size(), 1);
    QTRY_COMPARE(f.comm.written.size(), 2);
    f.answer(statusReply(3, 0));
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
    QVERIFY(f.session.scheduler().inFlight());
}

void UnitSessionTest::recordReplyFillsTheRowItsRequestAskedFor()
{
    // Each record request waits for a quiet line, and each row waits for the
    // quiet line after its reply: a copy of a record reply right behind it
    // leaves the row in doubt, so that record is asked for again; a row is
    // never filled from another record's reply.
    Fixture f;
    f.comm.receive(statusReply(3, 4));
    f.answer(numberedRecordReply(1) + numberedRecordReply(1));
    QVERIFY(!f.session.records().row(1).written);
    // The unit answers each request with the record it asked for.
    while (f.comm.written.last().startsWith(QStringLiteral("$d ")) ||
           f.session.isLoadingRecords()) {
        QTRY_VERIFY(f.session.scheduler().inFlight());
        const auto& asked = *f.session.scheduler().inFlight();
        if (asked.letter != QLatin1Char('d'))
            break;
        f.comm.receive(numberedRecordReply(asked.recordIndex));
        QTRY_VERIFY(f.session.scheduler().inFlight());
    }
    QStringList expected;
    for (const int number : {1, 1, 2, 3, 4})
        expected << buildFrame(QStringLiteral("d %1").arg(number, 2, 10, QLatin1Char('0')));
    expected << buildFrame(QStringLiteral("c "));
    QCOMPARE(f.comm.written, expected);
    const AlarmRecords& records = f.session.records();
    for (int row = 1; row <= 4; ++row) {
        QVERIFY(records.row(row).written);
        QCOMPARE(records.row(row).record.temperature(), -10 * row);
    }
}

void UnitSessionTest::cutLoadResumesWhereItStopped()
{
    // Record 3 gets no answer: each watchdog tick resumes the load at
    // record 3 rather than at 1; after the third try it is given up and
    // the load reads the rest.
    Fixture f;
    QSignalSpy setUp(&f.session, &UnitSession::recordsSetUp);
    QList<int> resumed;
    connect(&f.session, &UnitSession::recordLoadResumed, this,
            [&](int row) { resumed.append(row); });
    f.comm.receive(statusReply(5, 5));
    f.answer(numberedRecordReply(1));
    f.answer(numberedRecordReply(2));
    QTRY_COMPARE(f.comm.written.last(), buildFrame(QStringLiteral("d 03")));
    for (int tick = 1; tick <= UnitSession::kRecordTries; ++tick) {
        f.session.scheduler().watchdogTick();
        QCOMPARE(f.comm.written.last(), buildFrame(QStringLiteral("c ")));
        f.answer(statusReply(5, 5));
        QTRY_VERIFY(f.comm.written.last().startsWith(QStringLiteral("$d ")));
        if (tick < UnitSession::kRecordTries)
            QCOMPARE(f.comm.written.last(), buildFrame(QStringLiteral("d 03")));
    }
    QCOMPARE(f.comm.written.last(), buildFrame(QStringLiteral("d 04")));
    QCOMPARE(resumed, (QList<int>{3, 3, 4}));
    QVERIFY(f.session.records().row(3).missing);
    f.answer(numberedRecordReply(4));
    f.answer(numberedRecordReply(5));
    QTRY_VERIFY(!f.session.isLoadingRecords());
    QCOMPARE(setUp.count(), 1);
    for (const int row : {1, 2, 4, 5})
        QCOMPARE(f.session.records().row(row).record.temperature(), -10 * row);
    QVERIFY(!f.session.records().row(3).written);
    // The table is not read again while the unit's records stay the same.
    f.answer(statusReply(5, 5));
    QCOMPARE(f.comm.written.last(), buildFrame(QStringLiteral("c ")));
    QCOMPARE(setUp.count(), 1);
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
    f.answer(recordReply(1));
    QTRY_COMPARE(f.comm.written.last(), buildFrame(QStringLiteral("d 02")));
    // The line goes quiet before the last record's reply.
    f.session.scheduler().watchdogTick();
    QCOMPARE(ended, QList<bool>{false});
    QCOMPARE(reloaded, 0);
    QVERIFY(!f.session.records().row(2).written);
}

void UnitSessionTest::requestFollowsTheAnswersLineFeed_data()
{
    QTest::addColumn<bool>("unitSendsLineFeed");
    // The read ends at the CR; the LF is still on the line.
    QTest::newRow("unit ends its lines CR LF") << true;
    // The unit never sends an LF: nothing to wait for.
    QTest::newRow("unit ends its lines with CR") << false;
}

void UnitSessionTest::requestFollowsTheAnswersLineFeed()
{
    QFETCH(bool, unitSendsLineFeed);
    Fixture f;
    QByteArray status = statusReply(3, 0);
    if (!unitSendsLineFeed)
        status.chop(1);
    f.comm.receive(status);
    QCOMPARE(f.comm.written.size(), 1);
    const QByteArray untilCr = unitSendsLineFeed ? status.chopped(1) : status;
    f.answer(untilCr);
    if (unitSendsLineFeed) {
        QCOMPARE(f.comm.written.size(), 1);
        f.comm.receive("\n");
    }
    QCOMPARE(f.comm.written.size(), 2);
    f.answer(status);
    QCOMPARE(f.comm.written.size(), 3);
}

void UnitSessionTest::replyEndedByLineFeedAloneCostsOneTick()
{
    // A reply ended by LF alone never completes; the watchdog polls, and
    // its answer completes a frame spliced from the two. That answer, whose
    // own "$" came after the tick's poll, answers it: the next request goes
    // out after the quiet line that follows the tick's answer (the request
    // the tick forgot might still be at the unit), not after a second tick.
    Fixture f;
    f.comm.receive(statusReply(3, 0));
    QByteArray lfOnly = statusReply(3, 0);
    lfOnly.remove(lfOnly.size() - 2, 1); // CR LF -> LF
    f.answer(lfOnly);
    QCOMPARE(f.comm.written.size(), 1);
    f.session.scheduler().watchdogTick();
    QCOMPARE(f.comm.written.size(), 2);
    QSignalSpy ticks(&f.session.scheduler(), &RequestScheduler::linkSilent);
    f.answer(statusReply(3, 0));
    QVERIFY(f.session.scheduler().syncRunning());
    QTRY_COMPARE(f.comm.written.size(), 3);
    QCOMPARE(ticks.count(), 0);
    f.answer(statusReply(3, 0));
    QCOMPARE(f.comm.written.size(), 4);
}

void UnitSessionTest::quietLineOutlastsAFrameBegun_data()
{
    QTest::addColumn<QByteArray>("begun");
    QTest::newRow("a lone \"$\"") << QByteArray("$");
    QTest::newRow("the start of a status reply") << QByteArray("$c +00EB 06");
    QTest::newRow("an answer's LF and the next frame's start") << QByteArray("\n$c +00EB");
}

void UnitSessionTest::quietLineOutlastsAFrameBegun()
{
    // A status reply with records: the first record request waits for a
    // quiet line, and in it the unit begins a frame whose rest the line's
    // hand-over holds back.
    QFETCH(QByteArray, begun);
    Fixture f;
    f.comm.receive(statusReply(3, 3));
    QVERIFY(f.session.scheduler().syncRunning());
    QVERIFY(f.comm.written.isEmpty());
    f.comm.receive(begun);
    // Several sync times pass: no request while the frame is unfinished.
    QTest::qWait(6 * f.session.scheduler().syncTimeMs());
    QVERIFY2(f.comm.written.isEmpty(), qPrintable(f.comm.written.join(QLatin1Char(' '))));
    // The frame ends (a reply that answers nothing); a quiet line after it
    // lets the record request go.
    QByteArray rest = statusReply(3, 3);
    rest.remove(0, begun.size() - begun.indexOf('$'));
    f.comm.receive(rest);
    QTRY_COMPARE(f.comm.written.size(), 1);
    QCOMPARE(f.comm.written.first(), buildFrame(QStringLiteral("d 01")));
}

void UnitSessionTest::syncTimeOutlastsTwoHandOvers()
{
    // Answers that come at once (a fast line, or a unit one request behind)
    // do not bring the sync time below two of the line's hand-overs.
    Fixture f;
    f.comm.receive(statusReply(3, 0));
    for (int i = 0; i < 2 * RequestScheduler::kAnswerSamples; ++i)
        f.answer(statusReply(3, 0));
    QVERIFY(f.session.scheduler().syncTimeMs() >= 2 * RequestScheduler::kHandOverMs);
}

void UnitSessionTest::statusPolledWithinTheIntervalDuringLoads()
{
    // A unit whose every reply begins at once and ends 200 ms later (so the
    // sync time stays short and each record takes at least 200 ms), and a
    // load of 16 records with the status polled at least once a second: the
    // poll goes out once one more record would bring its reply later than a
    // second after the last. The time counted ahead is at least two replies,
    // 400 ms, or half the second, so the poll goes out once 600 ms at the
    // most have passed since the last status reply: after three records at
    // the most. A poll due only once the second has passed comes after four
    // or five.
    constexpr int kReplyMs = 200;
    Fixture f;
    f.session.setStatusPollsDuringRecordLoads(UnitSession::kStatusPollDuringLoadMs);
    f.comm.receive(statusReply(16, 16));
    QString order;
    for (int i = 0; i < 40 && f.session.isLoadingRecords(); ++i) {
        QTRY_VERIFY_WITH_TIMEOUT(f.session.scheduler().inFlight(), 5000);
        const QString request = f.comm.written.last();
        const bool record = request.startsWith(QLatin1String("$d "));
        order += record ? QLatin1Char('d') : QLatin1Char('S');
        const QByteArray whole =
            record ? numberedRecordReply(request.mid(3, 2).toInt()) : statusReply(16, 16);
        f.comm.receive(whole.left(1));
        QTest::qWait(kReplyMs);
        f.comm.receive(whole.mid(1));
    }
    QVERIFY(!f.session.isLoadingRecords());
    // The records between two polls, from the second poll on (the first
    // stretch has no times measured yet).
    const QStringList stretches = order.split(QLatin1Char('S'));
    QVERIFY2(stretches.size() >= 4, qPrintable(order));
    for (qsizetype i = 2; i + 1 < stretches.size(); ++i)
        QVERIFY2(stretches.at(i).size() <= 3, qPrintable(order));
}

QTEST_GUILESS_MAIN(UnitSessionTest)
#include "tst_unitsession.moc"
