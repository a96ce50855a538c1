/*
 * Checks which frame the request scheduler writes for each pending letter, and which letter is
 * left waiting afterwards, against a fake serial control that records writes and can refuse them.
 * Some tests call the scheduler directly; others feed reply text into the pipeline, which ends in
 * a follow-up request. Expected frames go through the same `buildFrame` as the real code, so these
 * tests pin payloads and order rather than the frame format. Every test builds its own fixture, so
 * no state carries over. Ticks are called by hand except in the last test, which waits for the
 * real timer.
 */
#include "DeviceState.h"
#include "FakeSerialControl.h"
#include "FrameCodec.h"
#include "ProtocolCore.h"
#include "ScriptedPrompts.h"

#include <QtTest>

namespace {

// Fixed time for the scheduler's clock, so that the "b" payload is predictable: 21 November 2010
// gives "21/11/10 09:05:03", day first.
const QDateTime kMorning(QDate(2010, 11, 21), QTime(9, 5, 3));

// Member order matters: `comm` and `state` must exist before `core` is built from them, and
// `scheduler` can bind only after `core`. The callbacks capture `this`, so a fixture must stay
// where it was built and not be copied or moved.
struct Fixture {
    FakeSerialControl comm;
    DeviceState state;
    ScriptedPrompts prompts;
    ProtocolCore core{comm, state};
    RequestScheduler& scheduler = core.scheduler;
    QStringList status;
    QStringList unitClock;

    Fixture()
    {
        comm.setPortOpen(true);
        scheduler.setClock([] { return kMorning; });
        scheduler.setPrompts(&prompts);
        core.setStatusPanel([this](const QString& t) { status.append(t); });
        scheduler.setUnitClockField([this](const QString& t) { unitClock.append(t); });
    }
};

} // namespace

// Qt Test runs each private slot as a test and takes the rows for a slot from the one with the
// same name plus `_data`. A new test has to be declared here to run at all.
class SchedulerTest : public QObject {
    Q_OBJECT
private slots:
    void payloads_data();
    void payloads();
    void noneSendsNothing();
    void closedPortWritesNothingButMovesOn();
    void refusedWriteChangesNothing();
    void acknowledgements_data();
    void acknowledgements();
    void clockReplyShowsUnitClock_data();
    void clockReplyShowsUnitClock();
    void acknowledgementSendFailureShowsBox();
    void panelReplySendFailureShowsInStatus();
    void watchdogTickDropsWaitingCommand();
    void watchdogTickWithPortClosed();
    void watchdogTickRefusedWriteShownInStatus();
    void watchdogTickDuringPassOnlyMarksTheLink();
    void pollNowWaitsForRunningPass();
    void watchdogFiresAfterSilenceAndIsPutOffByData();
};

// `after` is the letter left waiting once the request is out: "c" and "d" stay, while the one-off
// commands fall back to the status poll.
void SchedulerTest::payloads_data()
{
    QTest::addColumn<QString>("letter");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("after");
    QTest::newRow("c status poll") << "c"
                                   << "c "
                                   << "c";
    QTest::newRow("d record read") << "d"
                                   << "d 01"
                                   << "d";
    // Numbers travel as zero-padded hexadecimal: a period of 3600 becomes 000E10 (six digits) and
    // a delay of 300 becomes 012C (four).
    QTest::newRow("e period and delay") << "e"
                                        << "e 000E10 012C"
                                        << "c";
    QTest::newRow("f thresholds, lower first") << "f"
                                               << "f 00C8 00FA"
                                               << "c";
    QTest::newRow("g delete records") << "g"
                                      << "g "
                                      << "c";
    QTest::newRow("h flash settings") << "h"
                                      << "h 06 32"
                                      << "c";
    QTest::newRow("b clock") << "b"
                             << "b 21/11/10 09:05:03 "
                             << "c";
}

void SchedulerTest::payloads()
{
    QFETCH(QString, letter);
    QFETCH(QString, payload);
    QFETCH(QString, after);
    Fixture f;
    f.state.NextRecordIndex = 1;
    f.state.NewRotationPeriod = 3600;
    f.state.NewOverheatDelay = 300;
    f.state.NewLowerThreshold = 200;
    f.state.NewUpperThreshold = 250;
    f.state.NewFlashCount = 6;
    f.state.NewFlashPause = 50;
    f.scheduler.PendingRequest = letter;
    f.scheduler.SendPendingRequest();
    QCOMPARE(f.comm.written, QStringList{buildFrame(payload)});
    QCOMPARE(f.scheduler.PendingRequest, after);
    // Sending "d" moves the index on at once, from 1 to 2, without waiting for the reply.
    QCOMPARE(f.state.NextRecordIndex, letter == QLatin1String("d") ? 2 : 1);
    if (letter == QLatin1String("b")) {
        // Two characters for "b ", 17 for date and time, and one trailing space. `ClockText` keeps
        // just the 17.
        QCOMPARE(payload.size(), 20);
        QCOMPARE(f.state.ClockText, QStringLiteral("21/11/10 09:05:03"));
    }
}

void SchedulerTest::noneSendsNothing()
{
    Fixture f;
    // A letter with no request behind it, the empty one included, stays pending and writes
    // nothing; it does not fall back to "c".
    for (const char* letter : {"None", "x", ""}) {
        f.scheduler.PendingRequest = QString::fromLatin1(letter);
        f.scheduler.SendPendingRequest();
        QCOMPARE(f.scheduler.PendingRequest, QString::fromLatin1(letter));
    }
    QVERIFY(f.comm.written.isEmpty());
}

// A closed port is not an error here: nothing is thrown, and the command is used up as if it had
// been sent, so "f" is not tried again when the port opens.
void SchedulerTest::closedPortWritesNothingButMovesOn()
{
    Fixture f;
    f.comm.setPortOpen(false);
    f.scheduler.PendingRequest = QStringLiteral("f");
    f.scheduler.SendPendingRequest();
    QVERIFY(f.comm.written.isEmpty());
    QCOMPARE(f.scheduler.PendingRequest, QStringLiteral("c"));
}

// Unlike a closed port, a refused write throws to the direct caller and leaves letter and index
// alone, so a repeated send would ask for record 4 again and skip none.
void SchedulerTest::refusedWriteChangesNothing()
{
    Fixture f;
    f.comm.refuseWrites = true;
    f.state.NextRecordIndex = 4;
    f.scheduler.PendingRequest = QStringLiteral("d");
    QVERIFY_THROWS_EXCEPTION(SerialError, f.scheduler.SendPendingRequest());
    QCOMPARE(f.scheduler.PendingRequest, QStringLiteral("d"));
    QCOMPARE(f.state.NextRecordIndex, 4);
}

void SchedulerTest::acknowledgements_data()
{
    // The operator pressed a threshold button ("f") after the request of the
    // acknowledged letter went out: after "e" and "h" it goes next, after
    // the others the status poll does.
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("sent");
    QTest::newRow("b resets") << "$b C9\r\n"
                              << "c ";
    // The zeros are the new thresholds, which this test never sets.
    QTest::newRow("e keeps the command") << "$e D5\r\n"
                                         << "f 0000 0000";
    QTest::newRow("f resets") << "$f D9\r\n"
                              << "c ";
    QTest::newRow("g resets") << "$g DD\r\n"
                              << "c ";
    QTest::newRow("h keeps the command") << "$h E1\r\n"
                                         << "f 0000 0000";
}

void SchedulerTest::acknowledgements()
{
    QFETCH(QString, reply);
    QFETCH(QString, sent);
    Fixture f;
    f.scheduler.PendingRequest = QStringLiteral("f");
    // The follow-up request is written before this call returns, so no event loop is needed before
    // the checks.
    f.core.pipeline.ProcessReceivedText(reply);
    QCOMPARE(f.comm.written, QStringList{buildFrame(sent)});
    QCOMPARE(f.scheduler.PendingRequest, QStringLiteral("c"));
    QCOMPARE(f.status, QStringList{QStringLiteral("Статус: OnLine")});
}

void SchedulerTest::clockReplyShowsUnitClock_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("shown");
    QTest::newRow("full clock") << "21/11/10 09:05:03"
                                << "21/11/10 09:05:03";
    // A short reply shows its checksum digits, CR and LF too.
    QTest::newRow("short reply") << "21/11" << QStringLiteral("21/11%1\r\n");
}

void SchedulerTest::clockReplyShowsUnitClock()
{
    QFETCH(QString, data);
    QFETCH(QString, shown);
    Fixture f;
    const QString payload = QStringLiteral("a ") + data;
    const QString checksum = FormatHex2(ComputeChecksum(payload));
    // A waiting command that the clock reply must discard: the request that follows is "c ", not
    // "e".
    f.scheduler.PendingRequest = QStringLiteral("e");
    f.core.pipeline.ProcessReceivedText(QLatin1Char('$') + payload + checksum +
                                        QStringLiteral("\r\n"));
    QCOMPARE(f.unitClock,
             QStringList{shown.contains(QLatin1String("%1")) ? shown.arg(checksum) : shown});
    QCOMPARE(f.comm.written, QStringList{buildFrame(QStringLiteral("c "))});
}

// When the request after an acknowledgement can't be written, the error is caught within the pass
// and its text is shown in a message box.
void SchedulerTest::acknowledgementSendFailureShowsBox()
{
    Fixture f;
    f.comm.refuseWrites = true;
    f.comm.refuseReason = QStringLiteral("Line is gone");
    f.core.pipeline.ProcessReceivedText(QStringLiteral("$g DD\r\n"));
    QCOMPARE(f.prompts.messages.size(), 1);
    QCOMPARE(f.prompts.messages.first().text, QStringLiteral("Line is gone"));
    QCOMPARE(f.prompts.messages.first().buttons, UserPrompts::Buttons::Ok);
}

// After a panel reply, the same failure goes to the status panel and opens no box. The handler has
// still run, so the reply itself is not lost.
void SchedulerTest::panelReplySendFailureShowsInStatus()
{
    Fixture f;
    bool handled = false;
    f.core.setPanelReplyHandler(QLatin1Char('c'), [&](const QString&) { handled = true; });
    f.scheduler.PendingRequest = QStringLiteral("c");
    f.comm.refuseWrites = true;
    f.comm.refuseReason = QStringLiteral("Line is gone");
    f.core.pipeline.ProcessReceivedText(QStringLiteral("$c 1297\r\n"));
    QVERIFY(handled);
    QVERIFY(f.prompts.messages.isEmpty());
    QCOMPARE(f.status.last(), QStringLiteral("Статус: Line is gone"));
    // The next tick polls again once the line takes writes.
    f.comm.refuseWrites = false;
    f.scheduler.watchdogTick();
    QCOMPARE(f.comm.written, QStringList{buildFrame(QStringLiteral("c "))});
}

// A tick reports the link as down, forgets the last record seen and polls, replacing whatever
// command was waiting.
void SchedulerTest::watchdogTickDropsWaitingCommand()
{
    Fixture f;
    f.scheduler.PendingRequest = QStringLiteral("e");
    f.state.SeenRecordIndex = 3;
    f.scheduler.watchdogTick();
    QCOMPARE(f.status, QStringList{QStringLiteral("Статус: OffLine")});
    QCOMPARE(f.state.SeenRecordIndex, kNoRecordSeen);
    QCOMPARE(f.comm.written, QStringList{buildFrame(QStringLiteral("c "))});
    QCOMPARE(f.scheduler.PendingRequest, QStringLiteral("c"));
}

// The waiting letter is reset to "c" even though nothing can be written.
void SchedulerTest::watchdogTickWithPortClosed()
{
    Fixture f;
    f.comm.setPortOpen(false);
    f.scheduler.PendingRequest = QStringLiteral("d");
    f.scheduler.watchdogTick();
    QCOMPARE(f.status, QStringList{QStringLiteral("Статус: OffLine")});
    QCOMPARE(f.scheduler.PendingRequest, QStringLiteral("c"));
    QVERIFY(f.comm.written.isEmpty());
}

void SchedulerTest::watchdogTickRefusedWriteShownInStatus()
{
    Fixture f;
    f.comm.refuseWrites = true;
    f.comm.refuseReason = QStringLiteral("Line is gone");
    f.scheduler.watchdogTick();
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    // The order counts: the link is marked down before the write is tried.
    QCOMPARE(f.status, (QStringList{QStringLiteral("Статус: OffLine"),
                                    QStringLiteral("Статус: Line is gone")}));
    QVERIFY(f.prompts.messages.isEmpty());
    QCOMPARE(f.scheduler.PendingRequest, QStringLiteral("c"));
}

void SchedulerTest::watchdogTickDuringPassOnlyMarksTheLink()
{
    Fixture f;
    f.state.SeenRecordIndex = 3;
    int ticksInside = 0;
    // The handler stands for one whose message box lets the watchdog tick
    // before the handler sends its own request.
    f.core.setPanelReplyHandler(QLatin1Char('d'), [&](const QString&) {
        f.scheduler.watchdogTick();
        f.scheduler.watchdogTick();
        // Counts handler runs, not ticks, hence the 1 expected below after two ticks.
        ++ticksInside;
        // A failed check here leaves only the lambda, but it still marks the test as failed.
        QVERIFY(f.comm.written.isEmpty());
        QCOMPARE(f.scheduler.PendingRequest, QStringLiteral("d"));
    });
    f.scheduler.PendingRequest = QStringLiteral("d");
    f.state.RecordCount = 5;
    f.state.NextRecordIndex = 2;
    f.core.pipeline.ProcessReceivedText(QStringLiteral("$d 21/11/10 09:05:03 81 +00EB00\r\n"));
    QCOMPARE(ticksInside, 1);
    // The first entry comes from the inner tick, so the pass reports no status before it calls the
    // handler.
    QCOMPARE(f.status.first(), QStringLiteral("Статус: OffLine"));
    QCOMPARE(f.state.SeenRecordIndex, kNoRecordSeen);
    // Only the handler's own request went out (a record request, after a
    // quiet line).
    QTRY_COMPARE(f.comm.written, QStringList{buildFrame(QStringLiteral("d 02"))});
    // Gives a poll held back by the two ticks time to show up, so that a late second frame would
    // be caught.
    QTest::qWait(50);
    QCOMPARE(f.comm.written.size(), 1);
}

// Inside a pass `pollNow` adds no frame of its own: one "c " goes out for the reply and the call
// together. Outside a pass it writes at once, even though the previous poll is still unanswered.
void SchedulerTest::pollNowWaitsForRunningPass()
{
    Fixture f;
    f.core.setPanelReplyHandler(QLatin1Char('c'), [&](const QString&) { f.scheduler.pollNow(); });
    f.scheduler.PendingRequest = QStringLiteral("c");
    f.core.pipeline.ProcessReceivedText(QStringLiteral("$c 1297\r\n"));
    QCOMPARE(f.comm.written, QStringList{buildFrame(QStringLiteral("c "))});
    f.scheduler.pollNow();
    QCOMPARE(f.comm.written.size(), 2);
}

void SchedulerTest::watchdogFiresAfterSilenceAndIsPutOffByData()
{
    Fixture f;
    QCOMPARE(f.scheduler.Timer2.interval(), 2000);
    QVERIFY(!f.scheduler.Timer2.isActive());
    f.scheduler.PendingRequest = QStringLiteral("c");
    // Received data restarts the timer through this connection; the other tests bypass it by
    // calling the pipeline directly.
    QObject::connect(&f.comm, &SerialControl::OnComm, &f.core, &ProtocolCore::onComm);

    QElapsedTimer clock;
    clock.start();
    f.scheduler.Timer2.start();
    // The waiting macro runs the event loop, without which the timer could not fire.
    QTRY_COMPARE_WITH_TIMEOUT(f.comm.written.size(), 1, 5000);
    // The bound is 200 ms below the 2000 ms interval to allow for timer tolerance.
    QVERIFY(clock.elapsed() >= 1800);

    // Data arriving restarts the wait, whether or not they hold a reply.
    clock.restart();
    QTest::qWait(1000);
    f.comm.receive("noise");
    QTRY_COMPARE_WITH_TIMEOUT(f.comm.written.size(), 2, 5000);
    // Data after 1000 ms plus a fresh 2000 ms wait gives about 3000 ms, less the same 200 ms. Had
    // the data not restarted the timer, the tick would have come near 2000 ms and failed this
    // check.
    QVERIFY(clock.elapsed() >= 2800);
}

// Runs the tests under a `QCoreApplication`, which provides the event loop for timers without
// needing a display.
QTEST_GUILESS_MAIN(SchedulerTest)
#include "tst_scheduler.moc"
