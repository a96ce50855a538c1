/*
 * Drives UnitModel directly, without a terminal or real time: request bytes go in, and reply bytes
 * or a plan of timed writes come out. respond() gives the bytes joined and receive() keeps the
 * single writes with their delays, which the fault tests need. Time comes from a SteppedClock, so
 * a test moves the clock and then calls update(), or sends a request, to see what the passed time
 * did. The tests go from plain replies over the unit's own behaviour (rotation, alarms, record
 * memory) and bad input to the armed faults.
 */
#include "FaultTriggers.h"
#include "FrameCodec.h"
#include "SteppedClock.h"
#include "UnitModel.h"

#include <QRandomGenerator>
#include <QTest>

// Checksums in the expected frames below were worked out by hand from the
// line's checksum rule, not by the codec under test.

namespace {

// Puts the "$", the checksum and the CR around a payload. The payload includes the blank after the
// letter, so a status poll is "c " and not "c". A frame built here has a right checksum even when
// its contents are wrong.
QByteArray request(const char* payload)
{
    return buildFrame(QLatin1String(payload)).toLatin1();
}

// The state of the worked status example: 23.5 degrees, flashes 6 raw with
// pause 50, a 5-record memory whose newest is number 3, thresholds 20.0 and
// 25.0, air conditioner 1 main and running with its LED alarm, period 3600 s,
// counter 600 s, delay 300 s, clock 21/11/10 09:05:03.
UnitSettings exampleSettings()
{
    UnitSettings s;
    s.temperature = 235;
    s.flashCount = 6;
    s.flashPause = 50;
    s.lowerThreshold = 200;
    s.upperThreshold = 250;
    s.rotationPeriod = 3600;
    s.rotationCounter = 600;
    s.overheatDelay = 300;
    s.recordCapacity = 5;
    s.clockSeconds = exampleClock();
    return s;
}

// Needs the record capacity of 5 from exampleSettings(). Eight records go in: 1 to 5 fill the
// memory and the last three overwrite slots 1 to 3, so the newest is number 3 and the count 5. The
// alarm's own record is lost that way, but its status bit stays, which makes the status 15 instead
// of 14.
void fillExampleRecords(UnitModel& model)
{
    model.raiseLedAlarm(1, 1); // record 1
    for (int i = 0; i < 7; ++i)
        model.addRecord(UnitRecord{exampleClock(), 0x81, 235});
}

// Numbers are hexadecimal: 00EB is 235 tenths, 32 is a pause of 50, 03 05 the newest record and
// the count, 0258 the counter of 600 s, 012C the delay of 300 s.
const QByteArray kExampleData =
    "+00EB 06 32 03 05 00C8 00FA 15 000E10 000258 012C      21/11/10 09:05:03";

} // namespace

class TestUnitModel : public QObject {
    Q_OBJECT
private slots:
    void workedStatusExample();
    void repliesAndChecksums_data();
    void repliesAndChecksums();
    void requestsChangeTheUnit();
    void keepSettingsAcknowledgesAndKeepsOneRequest_data();
    void keepSettingsAcknowledgesAndKeepsOneRequest();
    void requestSplitAcrossChunksAndTwoInOne();
    void rotation();
    void overheatAlarmAndReset();
    void overheatInOneLongStep_data();
    void overheatInOneLongStep();
    void ledAlarm_data();
    void ledAlarm();
    void recordMemoryWrapsAtCapacity();
    void malformedRequestsIgnoredAndCounted_data();
    void malformedRequestsIgnoredAndCounted();
    void randomInputOnlyEverGetsWellFormedReplies();
    void clockRunsWithTimeFactor();
    void replyWithoutLineFeed();
    void faultTriggers_data();
    void faultTriggers();
    void silence();
    void slowUnitAndUnansweredRecord();
    void answerAllLate();
    void noiseBeforeReply();
    void chattyLine();
    void unsolicitedClockReply();
};

void TestUnitModel::workedStatusExample()
{
    SteppedClock clock;
    UnitModel model(clock.source(), exampleSettings());
    fillExampleRecords(model);
    QCOMPARE(model.statusData(), kExampleData);
    QCOMPARE(model.respond(QByteArray("$c CD\r")), "$c " + kExampleData + "8D\r\n");
}

// The requests that set something are acknowledged with the letter alone, so the checksum of such
// a reply is the same whatever values were sent.
void TestUnitModel::repliesAndChecksums_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("record 1") << request("d 01")
                              << QByteArray("$d 21/11/10 09:05:03 81 +00EB7F\r\n");
    QTest::newRow("record 5") << request("d 05")
                              << QByteArray("$d 21/11/10 09:05:03 81 +00EB7F\r\n");
    QTest::newRow("period and delay") << request("e 000E10 012C") << QByteArray("$e D5\r\n");
    QTest::newRow("thresholds") << request("f 00C8 00FA") << QByteArray("$f D9\r\n");
    QTest::newRow("flash settings") << request("h 06 32") << QByteArray("$h E1\r\n");
    QTest::newRow("delete records") << request("g ") << QByteArray("$g DD\r\n");
    QTest::newRow("set clock") << request("b 21/11/10 09:05:03 ") << QByteArray("$b C9\r\n");
    // Written out instead of built, so that the small letter in the checksum reaches the model as
    // it stands. The reply still has capital digits.
    QTest::newRow("lower-case checksum digits accepted")
        << QByteArray("$h 06 32f0\r") << QByteArray("$h E1\r\n");
}

void TestUnitModel::repliesAndChecksums()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, reply);
    SteppedClock clock;
    UnitSettings settings;
    settings.clockSeconds = exampleClock();
    UnitModel model(clock.source(), settings);
    // Five equal records, so that "d 05" has something to read and gives the same reply as "d 01".
    for (int i = 0; i < 5; ++i)
        model.addRecord(UnitRecord{exampleClock(), 0x81, 235});
    QCOMPARE(model.respond(request), reply);
    QCOMPARE(model.malformedCount(), 0);
    QCOMPARE(model.handledCount(), 1);
}

void TestUnitModel::requestsChangeTheUnit()
{
    SteppedClock clock;
    UnitModel model(clock.source(), {});
    model.addRecord(UnitRecord{0, 0, 0});
    // Four requests in one chunk, each handled in turn. The fields are hexadecimal: 0100 is 256,
    // 0180 is 384, 0A is 10 and 14 is 20.
    model.respond(request("e 000E10 012C") + request("f 0100 0180") + request("h 0A 14") +
                  request("b 01/02/24 13:14:15 "));
    QCOMPARE(model.handledCount(), 4);
    QCOMPARE(model.rotationPeriod(), 3600);
    QCOMPARE(model.overheatDelay(), 300);
    QCOMPARE(model.lowerThreshold(), 256);
    QCOMPARE(model.upperThreshold(), 384);
    QCOMPARE(model.flashCount(), 10);
    QCOMPARE(model.flashPause(), 20);
    QCOMPARE(UnitModel::clockText(model.clockSeconds()), QStringLiteral("01/02/24 13:14:15"));
    // Changing settings and clock leaves the stored record alone; only the "g" request below
    // empties the memory.
    QCOMPARE(model.recordCount(), 1);
    model.respond(request("g "));
    QCOMPARE(model.recordCount(), 0);
    QCOMPARE(model.newestRecord(), 0);
    // The number of the newest record and the count both go back to 00.
    QVERIFY(model.statusData().mid(12, 5) == "00 00");
}

// The values differ from the example settings (3601 and 301 s, thresholds 201 and 251, 8 flashes
// with pause 51), so a request that was taken would show in the status.
void TestUnitModel::keepSettingsAcknowledgesAndKeepsOneRequest_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("ack");
    QTest::newRow("period and delay") << QByteArray("e 000E11 012D") << QByteArray("$e D5\r\n");
    QTest::newRow("thresholds") << QByteArray("f 00C9 00FB") << QByteArray("$f D9\r\n");
    QTest::newRow("flash settings") << QByteArray("h 08 33") << QByteArray("$h E1\r\n");
}

void TestUnitModel::keepSettingsAcknowledgesAndKeepsOneRequest()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, ack);
    SteppedClock clock;
    UnitModel model(clock.source(), exampleSettings());
    // Can be compared as a whole later, clock field included, because the stepped clock stands
    // still in this test.
    const QByteArray before = model.statusData();
    model.armFault(FaultTrigger::KeepSettings, 0);
    // Acknowledged as ever, and nothing taken.
    QCOMPARE(model.respond(request(payload.constData())), ack);
    QCOMPARE(model.statusData(), before);
    QVERIFY(!model.isArmed(FaultTrigger::KeepSettings));
    // Spent: the same request again is taken.
    QCOMPARE(model.respond(request(payload.constData())), ack);
    QVERIFY(model.statusData() != before);
    QCOMPARE(model.malformedCount(), 0);
}

void TestUnitModel::requestSplitAcrossChunksAndTwoInOne()
{
    SteppedClock clock;
    UnitModel model(clock.source(), {});
    const QByteArray poll = request("c ");
    // The model keeps an unfinished request between calls and answers only when the CR, the last
    // byte, arrives.
    for (int i = 0; i < poll.size() - 1; ++i)
        QVERIFY(model.respond(poll.mid(i, 1)).isEmpty());
    QVERIFY(model.respond(poll.right(1)).startsWith("$c "));

    // A terminal that ends its lines CR LF, two requests in one chunk.
    const QByteArray twice = model.respond(poll + "\n" + request("g ") + "\n");
    QVERIFY(twice.startsWith("$c "));
    QVERIFY(twice.endsWith("$g DD\r\n"));
    // The line feed behind each CR lies between two frames and is not counted as a bad request.
    QCOMPARE(model.malformedCount(), 0);
}

// Each advance of the clock is followed by update(), which brings the model up to it. Bits 4 and
// 16 stand for unit 1 as main and running, 8 and 32 for unit 2.
void TestUnitModel::rotation()
{
    SteppedClock clock;
    UnitSettings settings;
    settings.rotationPeriod = 10;
    settings.rotationCounter = 0;
    UnitModel model(clock.source(), settings);
    QCOMPARE(model.statusBits(), 4 | 16); // 1 main and running, 2 backup and stopped

    clock.advanceSeconds(9);
    model.update();
    QCOMPARE(model.rotationCounter(), 9);
    QVERIFY(model.mainIsUnit1());

    // The tenth second completes the period: the counter goes to 0 and the two units change
    // places.
    clock.advanceSeconds(1);
    model.update();
    QCOMPARE(model.rotationCounter(), 0);
    QCOMPARE(model.statusBits(), 8 | 32);

    // 13 s is one full period and 3 s more, so there is one swap, back to unit 1, and the counter
    // shows 3.
    clock.advanceSeconds(13);
    model.update();
    QCOMPARE(model.rotationCounter(), 3);
    QCOMPARE(model.statusBits(), 4 | 16);
    // The counter runs in the status reply too (positions 39-44).
    QCOMPARE(model.statusData().mid(38, 6), QByteArray("000003"));

    // A year in one step: 3153600 periods of 10 s, an even number of swaps.
    clock.advanceSeconds(365 * 86400);
    model.update();
    QCOMPARE(model.rotationCounter(), 3);
    QVERIFY(model.mainIsUnit1());

    // A period shortened below the running count ("e" request): the next second rotates.
    model.setRotation(5, 9);
    clock.advanceSeconds(1);
    model.update();
    QCOMPARE(model.rotationCounter(), 0);
    QVERIFY(!model.mainIsUnit1());
    // With the period now 5 s, 7 s give one swap and leave 2 s on the counter.
    clock.advanceSeconds(7);
    model.update();
    QCOMPARE(model.rotationCounter(), 2);
    QVERIFY(model.mainIsUnit1());

    // Period 0: no rotation, the counter stands.
    model.setRotation(0, 0);
    clock.advanceSeconds(100);
    model.update();
    QCOMPARE(model.rotationCounter(), 0);
    QVERIFY(model.mainIsUnit1());
}

// Follows one alarm through its whole course: the delay counts only above the upper threshold, the
// alarm stands until the temperature falls below the lower one, and the next alarm needs the full
// delay again.
void TestUnitModel::overheatAlarmAndReset()
{
    SteppedClock clock;
    UnitSettings settings;
    settings.lowerThreshold = 200;
    settings.upperThreshold = 250;
    settings.overheatDelay = 5;
    // No rotation, so unit 1 stays main and the changes in the status bits come from the alarm
    // alone.
    settings.rotationPeriod = 0;
    settings.clockSeconds = exampleClock();
    UnitModel model(clock.source(), settings);

    model.setTemperature(250); // at the threshold is not above it
    // These 10 s do not count towards the delay, but they do move the unit's clock, to 09:05:13.
    clock.advanceSeconds(10);
    model.update();
    QCOMPARE(model.overheatSeconds(), 0);

    model.setTemperature(263);
    // These bits are not the alarm's cause; they are the LED state that the alarm's record must
    // carry.
    model.setLedBits(0x11);
    clock.advanceSeconds(4);
    model.update();
    QCOMPARE(model.overheatSeconds(), 4);
    // Four of the five seconds have passed, so there is neither an alarm nor a record yet.
    QCOMPARE(model.statusBits() & 64, 0);
    QCOMPARE(model.recordCount(), 0);

    clock.advanceSeconds(1);
    model.update();
    QCOMPARE(model.statusBits(), 4 | 16 | 32 | 64); // backup on, temperature alarm
    QCOMPARE(model.recordCount(), 1);
    QCOMPARE(model.newestRecord(), 1);
    // 09:05:03 plus 10, 4 and 1 s is 09:05:18; then the LED bits 11 and 263 tenths, hexadecimal
    // 0107.
    QCOMPARE(model.recordData(1), QByteArray("21/11/10 09:05:18 11 +0107"));

    // One alarm, one record, however long it stays hot.
    clock.advanceSeconds(60);
    model.update();
    QCOMPARE(model.recordCount(), 1);

    // Between the thresholds nothing changes.
    model.setTemperature(220);
    clock.advanceSeconds(30);
    model.update();
    QCOMPARE(model.statusBits(), 4 | 16 | 32 | 64);

    // 195 is below the lower threshold of 200, which ends the alarm, stops the backup and clears
    // the seconds counted.
    model.setTemperature(195);
    clock.advanceSeconds(1);
    model.update();
    QCOMPARE(model.statusBits(), 4 | 16);
    QCOMPARE(model.overheatSeconds(), 0);

    // The count starts again from zero.
    model.setTemperature(300);
    clock.advanceSeconds(4);
    model.update();
    QCOMPARE(model.statusBits() & 64, 0);
    clock.advanceSeconds(1);
    model.update();
    QCOMPARE(model.statusBits() & 64, 64);
    QCOMPARE(model.recordCount(), 2);
}

// The hour in overheatInOneLongStep() is passed in a single update, so the model has to work out
// when within the step the alarm came.
void TestUnitModel::overheatInOneLongStep_data()
{
    QTest::addColumn<int>("delay");
    QTest::addColumn<QByteArray>("alarmTime");
    // The clock starts at 09:05:03; the first second above counts as one.
    QTest::newRow("delay 300 s") << 300 << QByteArray("21/11/10 09:10:03");
    QTest::newRow("delay 0: after the first second above") << 0 << QByteArray("21/11/10 09:05:04");
}

void TestUnitModel::overheatInOneLongStep()
{
    QFETCH(int, delay);
    QFETCH(QByteArray, alarmTime);
    SteppedClock clock;
    UnitSettings settings;
    // 30.0 degrees from the start, above the default upper threshold of 25.0, so counting begins
    // with the first second.
    settings.temperature = 300;
    settings.overheatDelay = delay;
    settings.clockSeconds = exampleClock();
    UnitModel model(clock.source(), settings);
    clock.advanceSeconds(3600);
    model.update();
    QCOMPARE(model.statusBits() & 64, 64);
    QCOMPARE(model.recordCount(), 1);
    // Stored at the second the delay ran out, not at the end of the step.
    QCOMPARE(model.recordData(1).left(17), alarmTime);
}

// An alarm needs at least the set number of flashes and a pause shorter than the set one, so 6
// flashes at 50 raise none. In the record's LED byte the low four bits are the LEDs of unit 1 and
// the high four those of unit 2: LED 4 gives 08 for the one and 80 for the other.
void TestUnitModel::ledAlarm_data()
{
    QTest::addColumn<int>("unit");
    QTest::addColumn<int>("led");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("pause");
    QTest::addColumn<int>("alarmBits");
    QTest::addColumn<QByteArray>("recordLeds");
    // Set: 6 flashes raw, pause 50 hundredths.
    QTest::newRow("unit 1, set count, short pauses") << 1 << 1 << 6 << 30 << 1 << QByteArray("01");
    QTest::newRow("unit 1 LED 4, more flashes") << 1 << 4 << 9 << 49 << 1 << QByteArray("08");
    QTest::newRow("unit 2 LED 1") << 2 << 1 << 6 << 10 << 2 << QByteArray("10");
    QTest::newRow("unit 2 LED 4") << 2 << 4 << 6 << 10 << 2 << QByteArray("80");
    QTest::newRow("too few flashes") << 1 << 1 << 5 << 10 << 0 << QByteArray();
    QTest::newRow("pause as long as the set one") << 1 << 1 << 6 << 50 << 0 << QByteArray();
    QTest::newRow("pauses longer") << 2 << 1 << 8 << 80 << 0 << QByteArray();
}

void TestUnitModel::ledAlarm()
{
    QFETCH(int, unit);
    QFETCH(int, led);
    QFETCH(int, count);
    QFETCH(int, pause);
    QFETCH(int, alarmBits);
    QFETCH(QByteArray, recordLeds);
    SteppedClock clock;
    UnitSettings settings;
    settings.flashCount = 6;
    settings.flashPause = 50;
    // A temperature below zero is written as a sign and the hexadecimal size: -15 becomes -000F.
    settings.temperature = -15;
    settings.clockSeconds = exampleClock();
    UnitModel model(clock.source(), settings);

    QCOMPARE(model.flashLed(unit, led, count, pause), alarmBits != 0);
    // The two lowest status bits are the LED alarms, 1 for unit 1 and 2 for unit 2.
    QCOMPARE(model.statusBits() & 3, alarmBits);
    QCOMPARE(model.recordCount(), alarmBits ? 1 : 0);
    if (alarmBits)
        QCOMPARE(model.recordData(1), "21/11/10 09:05:03 " + recordLeds + " -000F");
}

void TestUnitModel::recordMemoryWrapsAtCapacity()
{
    SteppedClock clock;
    UnitModel model(clock.source(), {});
    // Each temperature is the number of its record, so the checks can tell which one a slot holds.
    // With room for 255, record 256 goes to slot 1 and record 257 to slot 2, and the count stays
    // at 255.
    for (int i = 1; i <= 257; ++i)
        model.addRecord(UnitRecord{0, 0, i});
    QCOMPARE(model.recordCount(), 255);
    QCOMPARE(model.newestRecord(), 2);
    QCOMPARE(model.record(2)->temperature, 257); // the newest overwrote slot 2
    QCOMPARE(model.record(3)->temperature, 3);   // the oldest left
    QCOMPARE(model.statusData().mid(12, 5), QByteArray("02 FF"));
    // The highest slot, 255 or FF, can still be read over the line.
    QVERIFY(model.respond(request("d FF")).startsWith("$d "));
}

// Rows built with request() have a right checksum, so they must be refused for their contents.
// Each row has to count as exactly one bad request, the overlong one too.
void TestUnitModel::malformedRequestsIgnoredAndCounted_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("wrong checksum") << QByteArray("$c CE\r");
    QTest::newRow("checksum not hex") << QByteArray("$c ZZ\r");
    QTest::newRow("unknown letter") << request("x ");
    QTest::newRow("upper-case letter") << request("C ");
    QTest::newRow("no blank after letter") << request("cX");
    QTest::newRow("status with a field") << request("c  ");
    QTest::newRow("too short") << QByteArray("$c\r");
    QTest::newRow("empty frame") << QByteArray("$\r");
    QTest::newRow("record number not hex") << request("d 0G");
    QTest::newRow("record number 0") << request("d 00");
    // The number is well formed, but the test stores only one record.
    QTest::newRow("record not held") << request("d 09");
    QTest::newRow("period field short") << request("e 000E10 12C");
    QTest::newRow("thresholds without blank") << request("f 00C8x00FA");
    QTest::newRow("flash settings long") << request("h 06 321");
    QTest::newRow("delete with a field") << request("g 01");
    QTest::newRow("clock not a date") << request("b 32/13/10 09:05:03 ");
    QTest::newRow("clock without trailing blank") << request("b 21/11/10 09:05:03");
    QTest::newRow("junk line") << QByteArray("hello\r");
    // Left without an end; the "$" of the good request that follows is what cuts it off.
    QTest::newRow("request cut by another $") << QByteArray("$c C");
    QTest::newRow("no CR within the limit") << "$c " + QByteArray(100, 'A');
    // The length is given because the first byte is zero, where a plain C string would end.
    QTest::newRow("binary junk") << QByteArray("\x00\xff\x80\x1b[2J\r", 8);
}

void TestUnitModel::malformedRequestsIgnoredAndCounted()
{
    QFETCH(QByteArray, bytes);
    SteppedClock clock;
    UnitSettings settings;
    UnitModel model(clock.source(), settings);
    // One record is held, so that a delete request wrongly carried out would show in the count.
    model.addRecord(UnitRecord{});
    // Never receives anything; it supplies the settings that the tested model must still have.
    const UnitModel before(clock.source(), settings);

    // A bad request gets no reply at all, not even an error.
    QVERIFY(model.respond(bytes).isEmpty());
    // A good request behind it is answered: the bad one never blocks the line.
    const QByteArray reply = model.respond(request("c "));
    QVERIFY2(reply.startsWith("$c "), reply.constData());
    QCOMPARE(model.malformedCount(), 1);
    QVERIFY(!model.lastRejection().isEmpty());
    QCOMPARE(model.handledCount(), 1);
    QCOMPARE(model.recordCount(), 1);
    QCOMPARE(model.rotationPeriod(), before.rotationPeriod());
    QCOMPARE(model.lowerThreshold(), before.lowerThreshold());
    QCOMPARE(model.flashCount(), before.flashCount());
}

void TestUnitModel::randomInputOnlyEverGetsWellFormedReplies()
{
    SteppedClock clock;
    UnitModel model(clock.source(), {});
    model.addRecord(UnitRecord{});
    // A fixed seed gives the same stream on each run, so a failure can be repeated.
    QRandomGenerator random(20101121);
    // The delete request is missing here, and the junk has no "g" either, so the one record stays
    // and "d 01" can be answered throughout.
    const QList<QByteArray> good = {
        request("c "),          request("d 01"),    request("e 000E10 012C"),
        request("f 00C8 00FA"), request("h 06 32"), request("b 21/11/10 09:05:03 ")};
    static const char kJunk[] = "$$\r\r cdx0123ABCF/:\n\x00\xff";
    // The size is taken from the array because the junk contains a zero byte; the closing zero is
    // left out.
    const QByteArray junk(kJunk, sizeof kJunk - 1);

    // A stream of whole requests, requests with one byte changed, and junk,
    // cut into chunks at random places.
    QByteArray stream;
    for (int round = 0; round < 3000; ++round) {
        QByteArray piece = good.at(int(random.bounded(int(good.size()))));
        // About a third of the pieces stay whole, a third get one byte replaced, and a third
        // become 1 to 7 bytes of junk.
        switch (random.bounded(3)) {
        case 0:
            break;
        case 1:
            piece[int(random.bounded(int(piece.size())))] =
                junk.at(int(random.bounded(int(junk.size()))));
            break;
        default:
            piece.clear();
            for (int i = int(random.bounded(1, 8)); i > 0; --i)
                piece += junk.at(int(random.bounded(int(junk.size()))));
        }
        stream += piece;
    }

    int replies = 0;
    while (!stream.isEmpty()) {
        // Chunks of 1 to 39 bytes: a request may be spread over several, and one chunk may finish
        // more than one.
        const qsizetype cut = random.bounded(1, 40);
        QByteArray out = model.respond(stream.left(cut));
        stream.remove(0, cut);
        while (!out.isEmpty()) {
            const qsizetype end = out.indexOf("\r\n");
            // The shortest reply, such as "$h E1", has 5 characters before the CR.
            QVERIFY2(out.startsWith('$') && end >= 5, out.constData());
            // Between the "$" and the two checksum digits: for "$h E1" the end is 5, so the
            // payload is the 2 characters "h " and the checksum starts at 3.
            const QByteArray payload = out.mid(1, end - 3);
            QCOMPARE(out.mid(end - 2, 2), FormatHex2(ComputeChecksum(payload)).toLatin1());
            out.remove(0, end + 2);
            ++replies;
        }
    }
    // Every request answered was counted as handled, and both kinds occurred.
    QCOMPARE(model.handledCount(), replies);
    // Guards the test itself: a stream that was nearly all good or nearly all bad would prove
    // little.
    QVERIFY(replies > 500);
    QVERIFY(model.malformedCount() > 500);
}

void TestUnitModel::clockRunsWithTimeFactor()
{
    SteppedClock clock;
    UnitSettings settings;
    settings.clockSeconds = exampleClock();
    UnitModel model(clock.source(), settings);
    // Parts of a second are kept, not dropped: 999 ms do not move the unit's clock, and the 1 ms
    // added next completes the second.
    clock.ms += 999;
    model.update();
    QCOMPARE(UnitModel::clockText(model.clockSeconds()), QStringLiteral("21/11/10 09:05:03"));
    clock.ms += 1;
    model.update();
    QCOMPARE(UnitModel::clockText(model.clockSeconds()), QStringLiteral("21/11/10 09:05:04"));
    // 41 days from 21 November: 9 to the end of that month, 31 for December and one more, which
    // also passes the turn of the year.
    clock.advanceSeconds(86400 * 41);
    model.update();
    QCOMPARE(UnitModel::clockText(model.clockSeconds()), QStringLiteral("01/01/11 09:05:04"));

    // At factor 60, one second of the stepped clock is a minute for the unit.
    model.setTimeFactor(60.0);
    clock.advanceSeconds(1);
    model.update();
    QCOMPARE(UnitModel::clockText(model.clockSeconds()), QStringLiteral("01/01/11 09:06:04"));
}

void TestUnitModel::replyWithoutLineFeed()
{
    SteppedClock clock;
    UnitSettings settings;
    settings.lineFeed = false;
    UnitModel model(clock.source(), settings);
    QCOMPARE(model.respond(request("g ")), QByteArray("$g DD\r"));
}

// Each row gives the trigger, its argument, all bytes expected, the number of writes they come in
// and the pause before each write after the first. With a single write the pause is not looked at.
void TestUnitModel::faultTriggers_data()
{
    QTest::addColumn<int>("trigger");
    QTest::addColumn<int>("arg");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<int>("pauseUs");
    const QByteArray normal = "$c " + kExampleData + "8D\r\n";
    // Names the row after the trigger and puts in the first column; each use below adds the other
    // four.
    auto row = [](FaultTrigger t) -> QTestData& {
        return QTest::newRow(faultTriggerName(t)) << int(t);
    };
    row(FaultTrigger::WrongChecksum) << 0 << "$c " + kExampleData + "8E\r\n" << 1 << 0;
    row(FaultTrigger::SplitReply) << 4 << normal << 4 << kSplitPauseMs * 1000;
    row(FaultTrigger::JunkLine) << 0 << "JUNK\r\n" + normal << 1 << 0;
    row(FaultTrigger::JunkBeforeDollar) << 0 << "xy" + normal << 1 << 0;
    row(FaultTrigger::LfOnly) << 0 << "$c " + kExampleData + "8D\n" << 1 << 0;
    row(FaultTrigger::TwoReplies) << 0 << normal + normal << 1 << 0;
    // The copy once the reply is on the line (a character 1041 us at 9600
    // baud) and 30 ms more have passed.
    QTest::newRow("two-replies 30 ms apart")
        << int(FaultTrigger::TwoReplies) << 30 << normal + normal << 2
        << int(normal.size()) * (10'000'000 / 9600) + 30'000;
    // The checksum follows the changed letter, 0D instead of 8D, so only the letter is wrong in
    // this reply.
    row(FaultTrigger::UpperCaseLetter) << 0 << "$C " + kExampleData + "0D\r\n" << 1 << 0;
    row(FaultTrigger::ByteByByte) << 0 << normal << int(normal.size()) << 10'000'000 / 9600;
    row(FaultTrigger::SplitGap) << 700 << normal << 2 << 700'000;
}

void TestUnitModel::faultTriggers()
{
    QFETCH(int, trigger);
    QFETCH(int, arg);
    QFETCH(QByteArray, expected);
    QFETCH(int, pieces);
    QFETCH(int, pauseUs);
    SteppedClock clock;
    UnitModel model(clock.source(), exampleSettings());
    fillExampleRecords(model);

    model.armFault(FaultTrigger(trigger), arg);
    QVERIFY(model.isArmed(FaultTrigger(trigger)));
    // Uses receive() because the joined bytes of respond() would hide how the reply was divided
    // and timed.
    const TransmissionPlan plan = model.receive(request("c "));
    QCOMPARE(plan.size(), pieces);
    QByteArray joined;
    for (qsizetype i = 0; i < plan.size(); ++i) {
        joined += plan[i].bytes;
        QCOMPARE(plan[i].delayUs, i == 0 ? 0 : pauseUs);
    }
    QCOMPARE(joined, expected);

    // Spent by that reply: the next one is the plain reply again.
    QVERIFY(!model.isArmed(FaultTrigger(trigger)));
    QCOMPARE(model.respond(request("c ")), "$c " + kExampleData + "8D\r\n");
}

void TestUnitModel::slowUnitAndUnansweredRecord()
{
    SteppedClock clock;
    UnitModel model(clock.source(), exampleSettings());
    fillExampleRecords(model);
    // -1 means that no slow answers are in force.
    QCOMPARE(model.slowThinkUs(), -1);
    model.armFault(FaultTrigger::SlowUnit, 800);
    QCOMPARE(model.slowThinkUs(), 800'000);
    // This fault ends with time and not with the next reply.
    clock.ms += kSlowSeconds * 1000;
    QCOMPARE(model.slowThinkUs(), -1);

    // Record 2 gets no reply for a while; the others do, and every request
    // received counts, answered or not. The last write of each answer is
    // marked as its end.
    model.armFault(FaultTrigger::UnansweredRecord, 2);
    const int before = model.requestsReceived();
    // Three requests in one chunk: the one for record 2 is passed over without holding up record
    // 3, so two answers remain.
    const TransmissionPlan plan =
        model.receive(request("d 01") + request("d 02") + request("d 03"));
    QCOMPARE(model.requestsReceived(), before + 3);
    QCOMPARE(plan.size(), 2);
    QVERIFY(plan[0].endsAnswer && plan[1].endsAnswer);
    QCOMPARE(plan[1].bytes, model.replyFrame('d', model.recordData(3)));
    clock.ms += kUnansweredSeconds * 1000;
    QCOMPARE(model.respond(request("d 02")), model.replyFrame('d', model.recordData(2)));
}

// The silence lasts 3000 ms: at 2999 ms the unit still says nothing, and at 3000 ms it answers.
// The good requests that went unanswered are not counted as malformed.
void TestUnitModel::silence()
{
    SteppedClock clock;
    UnitModel model(clock.source(), {});
    model.armFault(FaultTrigger::Silence, 3);
    QVERIFY(model.respond(request("c ")).isEmpty());
    clock.ms += 2999;
    QVERIFY(model.respond(request("g ")).isEmpty());
    clock.ms += 1;
    QVERIFY(model.respond(request("c ")).startsWith("$c "));
    QCOMPARE(model.malformedCount(), 0);
}

void TestUnitModel::answerAllLate()
{
    // Requests within the pause are all answered at its end, one behind the
    // other: each answer waits for the time left of the pause.
    SteppedClock clock;
    UnitModel model(clock.source(), exampleSettings());
    model.armFault(FaultTrigger::AnswerAllLate, 3);
    const TransmissionPlan first = model.receive(request("c "));
    clock.ms += 2000;
    const TransmissionPlan second = model.receive(request("c "));
    QCOMPARE(first.size(), 1);
    QCOMPARE(second.size(), 1);
    // Both delays aim at the same moment: 3 s from the first request, and 1 s from the second,
    // which came 2 s later.
    QCOMPARE(first.first().delayUs, 3'000'000);
    QCOMPARE(second.first().delayUs, 1'000'000);
    QVERIFY(first.first().bytes.startsWith("$c "));
    // The pause is over exactly at its end, so the next answer goes out without a delay.
    clock.ms += 1000;
    QVERIFY(!model.isArmed(FaultTrigger::AnswerAllLate));
    QCOMPARE(model.receive(request("c ")).first().delayUs, 0);
}

void TestUnitModel::noiseBeforeReply()
{
    SteppedClock clock;
    UnitModel model(clock.source(), exampleSettings());
    fillExampleRecords(model);
    model.armFault(FaultTrigger::Noise);
    const QByteArray out = model.respond(request("c "));
    const QByteArray normal = "$c " + kExampleData + "8D\r\n";
    QVERIFY(out.endsWith(normal));
    const QByteArray noise = out.left(out.size() - normal.size());
    QCOMPARE(noise.size(), kNoiseBytes);
    // A "$" in the noise would look like the start of a reply, and a CR or LF would split the
    // noise off as a line of its own.
    for (const char c : noise)
        QVERIFY(c != '$' && c != '\r' && c != '\n');
}

void TestUnitModel::chattyLine()
{
    SteppedClock clock;
    UnitModel model(clock.source(), exampleSettings());
    model.armFault(FaultTrigger::Chatty, 2);
    const TransmissionPlan plan = model.takeUnsolicited();
    // Lines enough to fill the 2 s asked for, one each kChattyLineMs; the first goes out at once.
    QCOMPARE(plan.size(), 2000 / kChattyLineMs);
    for (qsizetype i = 0; i < plan.size(); ++i) {
        // Without a "$" none of these lines can be taken for the start of a reply.
        QVERIFY(!plan[i].bytes.contains('$'));
        QVERIFY(plan[i].bytes.endsWith("\r\n"));
        QCOMPARE(plan[i].delayUs, i == 0 ? 0 : kChattyLineMs * 1000);
    }
    // Taking the lines uses up the fault, so a second call finds nothing to send.
    QVERIFY(model.takeUnsolicited().isEmpty());
}

void TestUnitModel::unsolicitedClockReply()
{
    SteppedClock clock;
    UnitModel model(clock.source(), exampleSettings());
    QVERIFY(model.takeUnsolicited().isEmpty());
    model.armFault(FaultTrigger::UnsolicitedClock);
    const TransmissionPlan plan = model.takeUnsolicited();
    QCOMPARE(plan.size(), 1);
    // The letter "a" with the unit's clock, sent without a request; the checksum D8 follows the
    // time directly.
    QCOMPARE(plan.first().bytes, QByteArray("$a 21/11/10 09:05:03D8\r\n"));
    QVERIFY(model.takeUnsolicited().isEmpty());

    // Armed and not taken by the line server, it goes out ahead of the next reply.
    model.armFault(FaultTrigger::UnsolicitedClock);
    QCOMPARE(model.respond(request("g ")), QByteArray("$a 21/11/10 09:05:03D8\r\n$g DD\r\n"));
}

QTEST_GUILESS_MAIN(TestUnitModel)
#include "tst_unitmodel.moc"
