#include "LinePacer.h"

#include <QTest>

// The pacing of the simulated line on a stepped microsecond clock: when each
// byte of a reply may reach the far end, in what pieces, and after what
// think time.

namespace {

// A status reply as the unit writes it: 79 characters with CR LF.
const QByteArray kStatusReply =
    "$c +00EB 06 32 00 00 00C8 00FA 14 000E10 000000 012C      21/11/10 09:05:03D9\r\n";

LineTiming timing(int baud, int charBits, int thinkUs = 0)
{
    LineTiming t;
    t.baudRate = baud;
    t.charBits = charBits;
    t.thinkTimeUs = thinkUs;
    return t;
}

struct Write {
    qint64 atUs;
    QByteArray bytes;
};

// Plays the server: wakes at each due time and writes everything due.
QList<Write> drain(LinePacer& pacer)
{
    QList<Write> writes;
    for (int guard = 0; guard < 100000 && !pacer.isEmpty(); ++guard) {
        const qint64 at = pacer.nextDueUs();
        for (QByteArray bytes = pacer.due(at); !bytes.isEmpty(); bytes = pacer.due(at)) {
            writes.append({at, bytes});
            pacer.written(bytes.size());
        }
    }
    return writes;
}

} // namespace

class TestLinePacer : public QObject {
    Q_OBJECT
private slots:
    void characterTimes_data();
    void characterTimes();
    void eachByteNoSoonerThanItsLineTime_data();
    void eachByteNoSoonerThanItsLineTime();
    void replyWaitsForRequestAndThinkTime();
    void writesComeInFifoSizedPieces();
    void laterWriteWaitsForTheLine();
    void pausesCountFromThePreviousStart();
    void shortWriteKeepsTheRest();
    void unpacedWritesAtOnce();
    void usbHandOverTakesWhatTheAdapterHolds();
    void usbHandOverSplitsAtTheCrWhenAsked();
    void answerSettlesWhenItReachedTheAdapter();
};

void TestLinePacer::characterTimes_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("charBits");
    QTest::addColumn<qint64>("count");
    QTest::addColumn<qint64>("expectedUs");

    // 10 bits at 9600 baud: 1041.67 µs a character, rounded up.
    QTest::newRow("9600 8N1 one") << 9600 << 10 << qint64(1) << qint64(1042);
    QTest::newRow("9600 8N1 status reply") << 9600 << 10 << qint64(79) << qint64(82292);
    QTest::newRow("9600 8N1 one second") << 9600 << 10 << qint64(960) << qint64(1'000'000);
    QTest::newRow("1200 7E1") << 1200 << 10 << qint64(12) << qint64(100'000);
    QTest::newRow("19200 8E2") << 19200 << 12 << qint64(16) << qint64(10'000);
    QTest::newRow("none") << 9600 << 10 << qint64(0) << qint64(0);
}

void TestLinePacer::characterTimes()
{
    QFETCH(int, baud);
    QFETCH(int, charBits);
    QFETCH(qint64, count);
    QFETCH(qint64, expectedUs);
    const LineTiming t = timing(baud, charBits);
    QCOMPARE(t.charactersUs(count), expectedUs);
    QCOMPARE(t.charactersIn(expectedUs), count);
    if (expectedUs > 0)
        QCOMPARE(t.charactersIn(expectedUs - 1), count - 1);
}

void TestLinePacer::eachByteNoSoonerThanItsLineTime_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("charBits");
    QTest::newRow("9600 8N1") << 9600 << 10;
    QTest::newRow("1200 7E1") << 1200 << 10;
    QTest::newRow("4800 8E2") << 4800 << 12;
    QTest::newRow("115200 8N1") << 115200 << 10;
}

void TestLinePacer::eachByteNoSoonerThanItsLineTime()
{
    QFETCH(int, baud);
    QFETCH(int, charBits);
    LinePacer pacer(timing(baud, charBits));
    pacer.queueNow(0, {Transmission{kStatusReply, 0}});

    // Exactly the bytes whose line time has passed are due, at every step.
    const LineTiming& t = pacer.timing();
    qsizetype written = 0;
    for (qsizetype k = 1; k <= kStatusReply.size(); ++k) {
        const qint64 at = t.charactersUs(k);
        QCOMPARE(pacer.due(at - 1).size(), k - 1 - written);
        const QByteArray bytes = pacer.due(at);
        QCOMPARE(bytes, kStatusReply.mid(written, k - written));
        if (k % 7 == 0) {
            pacer.written(bytes.size());
            written = k;
        }
    }
    pacer.written(pacer.due(t.charactersUs(kStatusReply.size())).size());
    QVERIFY(pacer.isEmpty());
    QCOMPARE(pacer.nextDueUs(), qint64(-1));
}

void TestLinePacer::replyWaitsForRequestAndThinkTime()
{
    LinePacer pacer(timing(9600, 10, 5000));
    // "$c CD" CR read at 1 s: it has fully arrived six characters later.
    pacer.received(1'000'000, 6);
    pacer.queueReply(1'000'000, {Transmission{kStatusReply, 0}});
    const qint64 start = 1'000'000 + 6250 + 5000;
    QVERIFY(pacer.due(start + 1041).isEmpty());
    QCOMPARE(pacer.due(start + 1042), QByteArray("$"));
    const QList<Write> writes = drain(pacer);
    QCOMPARE(writes.last().atUs, start + 82292);

    // Requests read while one is still arriving queue behind it on the line.
    LinePacer busy(timing(9600, 10, 0));
    busy.received(0, 6);
    busy.received(1000, 6);
    busy.queueReply(1000, {Transmission{"$g DD\r\n", 0}});
    QVERIFY(busy.due(12500).isEmpty());
    QCOMPARE(busy.due(12500 + 1042), QByteArray("$"));
}

void TestLinePacer::writesComeInFifoSizedPieces()
{
    LinePacer pacer(timing(9600, 10));
    pacer.queueNow(0, {Transmission{kStatusReply, 0}});
    const QList<Write> writes = drain(pacer);

    // 15 characters take 15.6 ms at 9600 baud, the most that fits in 16 ms.
    QCOMPARE(writes.size(), 6);
    QByteArray joined;
    qsizetype sent = 0;
    for (const Write& w : writes) {
        joined += w.bytes;
        sent += w.bytes.size();
        QCOMPARE(w.atUs, pacer.timing().charactersUs(sent));
    }
    QCOMPARE(joined, kStatusReply);
    for (qsizetype i = 0; i + 1 < writes.size(); ++i)
        QCOMPARE(writes.at(i).bytes.size(), qsizetype(15));
}

void TestLinePacer::laterWriteWaitsForTheLine()
{
    LinePacer pacer(timing(9600, 10));
    pacer.queueNow(0, {Transmission{kStatusReply, 0}});
    // An unsolicited reply wanted while the status reply is on the line.
    pacer.queueNow(20'000, {Transmission{"$a 21/11/10 09:05:03 A1\r\n", 0}});
    const QList<Write> writes = drain(pacer);
    qsizetype total = 0;
    for (const Write& w : writes) {
        total += w.bytes.size();
        QVERIFY(w.atUs >= pacer.timing().charactersUs(total));
    }
    QCOMPARE(total, kStatusReply.size() + 25);
    QCOMPARE(writes.last().atUs, pacer.timing().charactersUs(total));
}

void TestLinePacer::pausesCountFromThePreviousStart()
{
    // A reply split in three pieces 100 ms apart: each piece starts 100 ms
    // after the previous one started, and takes its own line time.
    LinePacer pacer(timing(9600, 10));
    pacer.queueNow(
        0, {Transmission{"$g ", 0}, Transmission{"DD", 100'000}, Transmission{"\r\n", 100'000}});
    const QList<Write> split = drain(pacer);
    QCOMPARE(split.size(), 3);
    QCOMPARE(split.at(0).atUs, qint64(3125));
    QCOMPARE(split.at(1).atUs, qint64(100'000 + 2084));
    QCOMPARE(split.at(2).atUs, qint64(200'000 + 2084));

    // One byte per write at the character time: the line is the limit, so
    // each byte arrives one character time after the one before.
    LinePacer bytes(timing(9600, 10));
    TransmissionPlan plan;
    for (int i = 0; i < 5; ++i)
        plan.append(Transmission{QByteArray(1, 'x'), i == 0 ? 0 : 1041});
    bytes.queueNow(0, plan);
    const QList<Write> single = drain(bytes);
    QCOMPARE(single.size(), 5);
    for (int i = 0; i < 5; ++i)
        QCOMPARE(single.at(i).atUs, qint64(1042) * (i + 1));
}

void TestLinePacer::shortWriteKeepsTheRest()
{
    LinePacer pacer(timing(9600, 10));
    pacer.queueNow(0, {Transmission{kStatusReply, 0}});
    const qint64 at = pacer.nextDueUs();
    QCOMPARE(pacer.due(at), kStatusReply.left(15));
    pacer.written(4);
    QCOMPARE(pacer.due(at), kStatusReply.mid(4, 11));
    QCOMPARE(pacer.queuedBytes(), kStatusReply.size() - 4);
    // Already due, so due again at once.
    QVERIFY(pacer.nextDueUs() <= at);
}

void TestLinePacer::unpacedWritesAtOnce()
{
    LineTiming t = timing(9600, 10, 5000);
    t.paced = false;
    LinePacer pacer(t);
    pacer.received(500, 6);
    pacer.queueReply(500, {Transmission{kStatusReply, 0}});
    QCOMPARE(pacer.nextDueUs(), qint64(500));
    QCOMPARE(pacer.due(500), kStatusReply);
    pacer.written(kStatusReply.size());
    QVERIFY(pacer.isEmpty());

    // Pauses of a fault plan still hold.
    pacer.queueNow(1000, {Transmission{"ab", 0}, Transmission{"cd", 100'000}});
    const QList<Write> writes = drain(pacer);
    QCOMPARE(writes.size(), 2);
    QCOMPARE(writes.at(0).atUs, qint64(1000));
    QCOMPARE(writes.at(1).atUs, qint64(101'000));
    QCOMPARE(writes.at(1).bytes, QByteArray("cd"));
}

namespace {

LineTiming usbTiming()
{
    LineTiming t = timing(9600, 10);
    t.usbHandOver = true;
    return t;
}

} // namespace

void TestLinePacer::usbHandOverTakesWhatTheAdapterHolds()
{
    // Two replies back to back, as from a unit one request behind.
    LinePacer pacer(usbTiming());
    pacer.queueNow(0, {Transmission{kStatusReply, 0, true}, Transmission{kStatusReply, 0, true}});
    const QList<Write> writes = drain(pacer);
    QByteArray all;
    bool lineFeedWithNext = false;
    for (qsizetype i = 0; i < writes.size(); ++i) {
        all += writes[i].bytes;
        lineFeedWithNext = lineFeedWithNext ||
                           (writes[i].bytes.startsWith('\n') && writes[i].bytes.contains('$')) ||
                           writes[i].bytes.contains("\n$");
        // Every 8 to 16 character times, never more than arrived meanwhile.
        QVERIFY(writes[i].bytes.size() <= 16);
        if (i > 0) {
            const qint64 gapUs = writes[i].atUs - writes[i - 1].atUs;
            QVERIFY2(gapUs >= usbTiming().charactersUs(8) && gapUs <= usbTiming().charactersUs(16),
                     qPrintable(QString::number(gapUs)));
        }
    }
    QCOMPARE(all, kStatusReply + kStatusReply);
    QVERIFY(lineFeedWithNext);
}

void TestLinePacer::usbHandOverSplitsAtTheCrWhenAsked()
{
    LinePacer pacer(usbTiming());
    Transmission first{kStatusReply, 0, true};
    first.handOverAtCr = true;
    pacer.queueNow(0, {first, Transmission{kStatusReply, 0, true}});
    const QList<Write> writes = drain(pacer);
    qsizetype crEnded = -1;
    for (qsizetype i = 0; i < writes.size() && crEnded < 0; ++i) {
        if (writes[i].bytes.endsWith('\r'))
            crEnded = i;
    }
    QVERIFY(crEnded >= 0 && crEnded + 1 < writes.size());
    // The LF goes with the next hand-over, and the next reply's start with it.
    QVERIFY(writes[crEnded + 1].bytes.startsWith("\n$c"));
    QCOMPARE(writes[crEnded].atUs, usbTiming().charactersUs(kStatusReply.size() - 1));
}

void TestLinePacer::answerSettlesWhenItReachedTheAdapter()
{
    LinePacer pacer(usbTiming());
    pacer.queueNow(0, {Transmission{kStatusReply, 0, true}});
    const qint64 endUs = usbTiming().charactersUs(kStatusReply.size());
    QCOMPARE(pacer.settle(endUs - 1), 0);
    qint64 at = -1;
    QCOMPARE(pacer.settle(endUs, &at), 1);
    QCOMPARE(at, endUs);
    // Not counted again when the adapter hands it over.
    QCOMPARE(pacer.settle(endUs + 1), 0);
    int ended = 0;
    for (int guard = 0; guard < 1000 && !pacer.isEmpty(); ++guard) {
        const qint64 due = pacer.nextDueUs();
        const QByteArray bytes = pacer.due(due);
        ended += pacer.written(bytes.size());
    }
    QVERIFY(pacer.isEmpty());
    QCOMPARE(ended, 0);
}

QTEST_GUILESS_MAIN(TestLinePacer)
#include "tst_linepacer.moc"
