/*
 * Checks TrafficLog by handing it chunks of bytes with made-up times, so no port, window or real
 * clock is involved. Bytes go in through add(), and the lines that come out are compared in the
 * short notation that feed() and kept() share, or field by field where times and counts matter. Qt
 * Test runs a data function (name ending in _data) before its test and then calls the test once
 * per row. No test shares a log with another, so their order does not matter.
 */
#include "TrafficLog.h"

#include <QDateTime>
#include <QtTest>

// The traffic view's record: how the bytes of the two directions become
// lines in the order of the line, the times, the bound, and the text shown
// and saved.
class TrafficLogTest : public QObject {
    Q_OBJECT
private slots:
    void linesCut_data();
    void linesCut();
    void quietOpenLineEnds_data();
    void quietOpenLineEnds();
    void timesAndSpacing();
    void boundDropsOldestAndCounts();
    void bytesText_data();
    void bytesText();
    void lineText();
    void pauseBreaksTheSpacing();
    void fileTextHoldsEveryLineKept();
};

namespace {

using Traffic = SerialControl::Traffic;

// A chunk as "<bytes" (read from the line) or ">bytes" (written to it).
void feed(TrafficLog& log, const QStringList& chunks, qint64 stepMs = 10)
{
    qint64 at = 1000;
    for (const QString& chunk : chunks) {
        // A chunk without '>' counts as received whatever its first character is, and mid(1) drops
        // that character, so a row must carry its mark.
        const Traffic direction =
            chunk.startsWith(QLatin1Char('>')) ? Traffic::Sent : Traffic::Received;
        log.add(direction, chunk.mid(1).toLatin1(), at);
        at += stepMs;
    }
}

// The lines kept, each as "<bytes" or ">bytes".
QStringList kept(const TrafficLog& log)
{
    QStringList lines;
    for (const TrafficLog::Line& line : log.lines()) {
        // '#' stands for a line that belongs to neither direction, such as the one notePause()
        // adds.
        const QChar mark = line.kind == TrafficLog::Kind::Sent       ? QLatin1Char('>')
                           : line.kind == TrafficLog::Kind::Received ? QLatin1Char('<')
                                                                     : QLatin1Char('#');
        lines.append(mark + QString::fromLatin1(line.bytes));
    }
    return lines;
}

const QString kStatus = QStringLiteral(
    "$c +00EB 06 32 03 05 00C8 00FA 15 000E10 000258 012C      21/11/10 09:05:038D\r\n");

} // namespace

void TrafficLogTest::linesCut_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("a request and its reply")
        << QStringList{">$c 7B\r", "<" + kStatus} << QStringList{">$c 7B\r", "<" + kStatus};
    // The pieces take 5, 40 and size - 46 characters, together size - 1. The third therefore ends
    // with the CR, and the LF is left for a chunk of its own.
    QTest::newRow("a reply in pieces, its LF alone")
        << QStringList{">$c 7B\r", "<" + kStatus.left(5), "<" + kStatus.mid(5, 40),
                       "<" + kStatus.mid(45, kStatus.size() - 46), "<\n"}
        << QStringList{">$c 7B\r", "<" + kStatus};
    QTest::newRow("two replies in one chunk")
        << QStringList{"<$f D9\r\n" + kStatus} << QStringList{"<$f D9\r\n", "<" + kStatus};
    // A received CR does not end its line at once. The '$' after the first CR shows that no LF
    // follows, and the request in the other direction closes the second reply.
    QTest::newRow("replies ending with CR alone")
        << QStringList{"<$f D9\r$g DD\r", ">$c 7B\r"}
        << QStringList{"<$f D9\r", "<$g DD\r", ">$c 7B\r"};
    QTest::newRow("a CR at a chunk's end, its LF in the next")
        << QStringList{"<$f D9\r", "<\n$g DD\r\n"} << QStringList{"<$f D9\r\n", "<$g DD\r\n"};
    // A change of direction ends the open line even without a line end, and the two halves of the
    // reply are not joined again, so the order on the line stays visible.
    QTest::newRow("a poll cuts a reply short, the rest after it")
        << QStringList{"<$c +00E", ">$c 7B\r", "<B 06\r\n"}
        << QStringList{"<$c +00E", ">$c 7B\r", "<B 06\r\n"};
    // A sent CR ends its line at once. The 'q' after it opens a new line, which lines() does not
    // hold yet.
    QTest::newRow("keys typed one by one until Enter")
        << QStringList{">z", ">z", ">\r", ">q"} << QStringList{">zz\r"};
    QTest::newRow("typed keys cut short by the unit's text")
        << QStringList{">zz", "<$c 7B\r\n"} << QStringList{">zz", "<$c 7B\r\n"};
    QTest::newRow("a junk line before the reply")
        << QStringList{"<JUNK\r\n$h E1\r\n"} << QStringList{"<JUNK\r\n", "<$h E1\r\n"};
    QTest::newRow("an LF alone ends a line")
        << QStringList{"<ab\ncd\n"} << QStringList{"<ab\n", "<cd\n"};
    QTest::newRow("an unfinished reply stays open") << QStringList{"<$c +00"} << QStringList{};
}

void TrafficLogTest::linesCut()
{
    QFETCH(QStringList, chunks);
    QFETCH(QStringList, lines);
    TrafficLog log;
    feed(log, chunks);
    QCOMPARE(kept(log), lines);
    // Whatever was fed is all in the lines once the open one ends.
    log.endQuietLines(0, true);
    QString fed;
    for (const QString& chunk : chunks)
        fed += chunk.mid(1);
    QString joined;
    for (const QString& line : kept(log))
        joined += line.mid(1);
    // With the marks stripped, equal text means that no byte was lost, doubled or moved by the
    // cutting.
    QCOMPARE(joined, fed);
}

void TrafficLogTest::quietOpenLineEnds_data()
{
    QTest::addColumn<QString>("chunk");
    QTest::newRow("a reply cut short") << QStringLiteral("$c +00");
    QTest::newRow("a reply ending with CR, no LF after it") << QStringLiteral("$f D9\r");
}

void TrafficLogTest::quietOpenLineEnds()
{
    QFETCH(QString, chunk);
    TrafficLog log;
    log.add(Traffic::Received, chunk.toLatin1(), 5000);
    QVERIFY(log.hasOpenLine());
    // One millisecond short of the limit leaves the line open, and exactly the limit ends it.
    log.endQuietLines(5000 + TrafficLog::kQuietLineMs - 1);
    QVERIFY(log.lines().empty());
    log.endQuietLines(5000 + TrafficLog::kQuietLineMs);
    QVERIFY(!log.hasOpenLine());
    QCOMPARE(kept(log), QStringList{"<" + chunk});
    // The line keeps the time its bytes came, not the later time at which it was ended.
    QCOMPARE(log.lines().front().msecs, 5000);
}

void TrafficLogTest::timesAndSpacing()
{
    TrafficLog log;
    log.add(Traffic::Sent, "$c 7B\r", 10'000);
    // The reply's first byte at +81 ms, its end 80 ms later.
    log.add(Traffic::Received, kStatus.left(20).toLatin1(), 10'081);
    log.add(Traffic::Received, kStatus.mid(20).toLatin1(), 10'161);
    log.add(Traffic::Sent, "$c 7B\r", 10'163);
    QCOMPARE(log.lines().size(), std::size_t(3));
    QCOMPARE(log.lines()[0].msecs, 10'000);
    // -1 means there is no earlier line to measure from.
    QCOMPARE(log.lines()[0].sinceMs, -1);
    QCOMPARE(log.lines()[1].msecs, 10'081);
    QCOMPARE(log.lines()[1].sinceMs, 81);
    QCOMPARE(log.lines()[2].msecs, 10'163);
    // Counted from the start of the reply: 10163 - 10081 = 82. Counted from its last piece it
    // would be 2.
    QCOMPARE(log.lines()[2].sinceMs, 82);
}

void TrafficLogTest::boundDropsOldestAndCounts()
{
    TrafficLog log(10);
    for (int i = 0; i < 25; ++i)
        log.add(Traffic::Sent, QByteArray::number(i) + '\r', 1000 + i);
    QCOMPARE(log.lines().size(), std::size_t(10));
    QCOMPARE(log.dropped(), quint64(15));
    QCOMPARE(log.lines().front().bytes, QByteArray("15\r"));
    QCOMPARE(log.lines().back().bytes, QByteArray("24\r"));
    // Not yet taken: only what is still kept.
    const QList<TrafficLog::Line> taken = log.takeNew();
    QCOMPARE(taken.size(), 10);
    QCOMPARE(taken.front().bytes, QByteArray("15\r"));
    QVERIFY(log.takeNew().isEmpty());
    log.add(Traffic::Sent, "25\r", 2000);
    const QList<TrafficLog::Line> next = log.takeNew();
    QCOMPARE(next.size(), 1);
    QCOMPARE(next.front().bytes, QByteArray("25\r"));
    QCOMPARE(log.dropped(), quint64(16));
}

void TrafficLogTest::bytesText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("a request") << QByteArray("$c 7B\r") << QStringLiteral("$c 7B<CR>");
    QTest::newRow("line end, backspace")
        << QByteArray("a\bc\r\n") << QStringLiteral("a<BS>c<CR><LF>");
    // A plain '<' is written twice, so these four characters give "<<CR>" while a real CR byte
    // gives "<CR>".
    QTest::newRow("a '<' told from a name") << QByteArray("<CR>") << QStringLiteral("<<CR>");
    // 0xCE and 0xCA are the Cyrillic letters О and К in Windows-1251.
    QTest::newRow("Cyrillic in the line's code page")
        << QByteArray("\xCE\xCA") << QStringLiteral("ОК");
    QTest::newRow("other control bytes by number")
        << QByteArray("\x01\x1b\x7f", 3) << QStringLiteral("<01><1B><7F>");
    // Built by count, because a NUL in a string literal would end the text and leave the array
    // empty.
    QTest::newRow("NUL") << QByteArray(1, '\0') << QStringLiteral("<00>");
    QTest::newRow("the byte the code page leaves undefined")
        << QByteArray("\x98") << QStringLiteral("<98>");
    QTest::newRow("a no-break space shows by number")
        << QByteArray("\xA0") << QStringLiteral("<A0>");
}

void TrafficLogTest::bytesText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(TrafficLog::bytesText(bytes), text);
}

void TrafficLogTest::lineText()
{
    // A QDateTime made without a zone is local time, so the expected clock text holds in whatever
    // zone the test runs.
    const qint64 at = QDateTime(QDate(2024, 3, 5), QTime(9, 5, 3, 7)).toMSecsSinceEpoch();
    TrafficLog log;
    log.add(Traffic::Sent, "$c 7B\r", at);
    log.add(Traffic::Received, "$c X\r\n", at + 81);
    // The spacing column is left blank but keeps its width, so the arrows of both lines stand in
    // the same place.
    QCOMPARE(TrafficLog::lineText(log.lines()[0]),
             QStringLiteral("09:05:03.007         → $c 7B<CR>"));
    QCOMPARE(TrafficLog::lineText(log.lines()[1]),
             QStringLiteral("09:05:03.088     +81 ← $c X<CR><LF>"));
}

void TrafficLogTest::pauseBreaksTheSpacing()
{
    const qint64 at = QDateTime(QDate(2024, 3, 5), QTime(9, 0)).toMSecsSinceEpoch();
    TrafficLog log;
    log.add(Traffic::Sent, "$c 7B\r", at);
    // No line end here: notePause() has to close this line first, or the pause would not come
    // after it in the list.
    log.add(Traffic::Received, "$c X", at + 50);
    log.notePause(at + 100, at + 60'000);
    log.add(Traffic::Sent, "$c 7B\r", at + 60'010);
    QCOMPARE(kept(log), (QStringList{">$c 7B\r", "<$c X", "#", ">$c 7B\r"}));
    QCOMPARE(TrafficLog::lineText(log.lines()[2]),
             QStringLiteral("09:00:00.100  — запись не велась до 09:01:00.000 —"));
    // The spacing starts afresh after a pause, since bytes that went unrecorded may lie between
    // the two lines.
    QCOMPARE(log.lines()[3].sinceMs, -1);
}

void TrafficLogTest::fileTextHoldsEveryLineKept()
{
    TrafficLog log(3);
    const qint64 at = QDateTime(QDate(2024, 3, 5), QTime(9, 0)).toMSecsSinceEpoch();
    for (int i = 0; i < 5; ++i)
        log.add(Traffic::Sent, "$c 7B\r", at + i);
    const QStringList lines = log.fileText(at + 1000).split(QLatin1Char('\n'));
    QVERIFY2(lines[0].startsWith(QStringLiteral("Обмен с блоком ЭЛК, сохранён 05.03.2024 "
                                                "09:00:01; строк: 3, первая 05.03.2024; "
                                                "более ранних строк отброшено: 2")),
             qPrintable(lines[0]));
    // The header comes first and an empty line stands before the first traffic line, which is why
    // the lines kept start at index 3.
    QCOMPARE(lines[2], QString());
    QCOMPARE(lines.mid(3, 3), (QStringList{TrafficLog::lineText(log.lines()[0]),
                                           TrafficLog::lineText(log.lines()[1]),
                                           TrafficLog::lineText(log.lines()[2])}));
    // 3 lines at the head, 3 of traffic, and the empty piece that split() leaves after the final
    // LF.
    QCOMPARE(lines.size(), 7); // the last line's end
}

QTEST_GUILESS_MAIN(TrafficLogTest)
#include "tst_trafficlog.moc"
