#include "TrendFeed.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace {

using Vertex = TrendHistory::Vertex;
using Span = TrendHistory::Span;

// One status reply within a second.
struct Reply {
    int temperature;
    int lower;
    int upper;
    int bits;
};

constexpr int kMainRunning = TrendFeed::kMain1 | TrendFeed::kRunning1;
// Air conditioner 1 is the backup and runs beside the main one.
constexpr int kBothRunning = TrendFeed::kMain2 | TrendFeed::kRunning1 | TrendFeed::kRunning2;

QList<Vertex> allVertices(const TrendHistory::Drawing& drawing)
{
    QList<Vertex> vertices;
    for (const TrendHistory::Trace& trace : drawing.traces)
        vertices.append(trace.temperature);
    return vertices;
}

} // namespace

char* toString(const TrendHistory::Span& span)
{
    return qstrdup(QByteArray::number(span.from) + ".." + QByteArray::number(span.to));
}

char* toString(const TrendHistory::Vertex& vertex)
{
    return qstrdup(QByteArray::number(vertex.second) + ":" + QByteArray::number(vertex.value));
}

Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(QList<Reply>)

class TrendHistoryTest : public QObject {
    Q_OBJECT
private slots:
    void holdsTheValuesReceived();
    void onePointASecond_data();
    void onePointASecond();
    void damagedReplyLeftOut();
    void clockSetBackJoinsNewestPoint();
    void bandsChangeWhereStatusBitsChange();
    void thresholdsDrawnAsSteps();
    void decimationKeepsExtremes();
    void fineViewDrawsEveryPoint();
    void gapsBreakTheLines_data();
    void gapsBreakTheLines();
    void tooManyGapsBridgeTheNarrowest();
    void keepsSevenDaysAtMost();
    void clockJumpingYearsAhead();
    void daylightSavingChanges_data();
    void daylightSavingChanges();
};

void TrendHistoryTest::holdsTheValuesReceived()
{
    TrendFeed feed;
    const QList<Reply> replies{
        {235, 200, 250, 0x15},                                          // the worked example
        {-5, 200, 250, TrendFeed::kMain1},                              // below zero, nothing runs
        {1234, 190, 260, TrendFeed::kMain2 | TrendFeed::kRunning2},     // main 2 runs
        {251, 190, 260, kBothRunning | TrendFeed::kTemperatureAlarm},   // overheat
        {249, 0, 0xFFFF, TrendFeed::kMain1 | TrendFeed::kRunning2 | 2}, // backup 2, its LED
        {0, 200, 250, 0x80},                                            // bit 128 means nothing
    };
    const qint64 start = feed.nowSecond();
    for (const Reply& r : replies) {
        feed.reply(r.temperature, r.lower, r.upper, r.bits);
        feed.step(1000);
    }
    const QList<quint8> bands{
        TrendHistory::MainRunning | TrendHistory::Alarm,
        0,
        TrendHistory::MainRunning | TrendHistory::SecondIsMain,
        TrendHistory::MainRunning | TrendHistory::BackupRunning | TrendHistory::Alarm |
            TrendHistory::SecondIsMain,
        TrendHistory::BackupRunning | TrendHistory::Alarm,
        0,
    };
    QCOMPARE(feed.history.size(), replies.size());
    for (int i = 0; i < replies.size(); ++i) {
        const TrendPoint point = feed.history.point(i);
        QCOMPARE(point.second, start + i);
        QCOMPARE(point.temperature, replies[i].temperature);
        QCOMPARE(point.minimum, replies[i].temperature);
        QCOMPARE(point.maximum, replies[i].temperature);
        QCOMPARE(point.lowerThreshold, replies[i].lower);
        QCOMPARE(point.upperThreshold, replies[i].upper);
        QCOMPARE(point.bands, bands[i]);
    }
}

void TrendHistoryTest::onePointASecond_data()
{
    QTest::addColumn<QList<Reply>>("replies");
    QTest::addColumn<int>("temperature");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("lower");
    QTest::addColumn<int>("upper");
    QTest::addColumn<int>("bands");

    const int main = kMainRunning;
    QTest::newRow("ten equal replies") << QList<Reply>(10, {235, 200, 250, main}) << 235 << 235
                                       << 235 << 200 << 250 << int(TrendHistory::MainRunning);
    QTest::newRow("the last reply's temperature, extremes beside it")
        << QList<Reply>{{235, 200, 250, main},
                        {299, 200, 250, main},
                        {-12, 200, 250, main},
                        {236, 200, 250, main}}
        << 236 << -12 << 299 << 200 << 250 << int(TrendHistory::MainRunning);
    QTest::newRow("an alarm in one reply is kept")
        << QList<Reply>{{235, 200, 250, main},
                        {235, 200, 250, main | TrendFeed::kLed1},
                        {235, 200, 250, main}}
        << 235 << 235 << 235 << 200 << 250 << int(TrendHistory::MainRunning | TrendHistory::Alarm);
    QTest::newRow("backup switched on and off within the second")
        << QList<Reply>{{251, 200, 250, kBothRunning}, {251, 200, 250, TrendFeed::kMain2}} << 251
        << 251 << 251 << 200 << 250
        << int(TrendHistory::MainRunning | TrendHistory::BackupRunning |
               TrendHistory::SecondIsMain);
    QTest::newRow("the last thresholds hold")
        << QList<Reply>{{235, 200, 250, main}, {235, 199, 250, main}, {235, 198, 251, main}} << 235
        << 235 << 235 << 198 << 251 << int(TrendHistory::MainRunning);
}

void TrendHistoryTest::onePointASecond()
{
    QFETCH(QList<Reply>, replies);
    TrendFeed feed;
    // A point before, with other values, so the second's own are seen.
    feed.reply(100, 100, 300, 0);
    feed.step(1000);
    const qint64 second = feed.nowSecond();
    for (const Reply& r : replies) {
        feed.reply(r.temperature, r.lower, r.upper, r.bits);
        feed.step(1000 / replies.size() - 1);
    }
    QCOMPARE(feed.nowSecond(), second);
    QCOMPARE(feed.history.size(), 2);
    const TrendPoint point = feed.history.point(1);
    QCOMPARE(point.second, second);
    QTEST(int(point.temperature), "temperature");
    QTEST(int(point.minimum), "minimum");
    QTEST(int(point.maximum), "maximum");
    QTEST(int(point.lowerThreshold), "lower");
    QTEST(int(point.upperThreshold), "upper");
    QTEST(int(point.bands), "bands");
    // The next second is a point of its own, the earlier one unchanged.
    feed.step(1000);
    feed.reply(50, 100, 300, 0);
    QCOMPARE(feed.history.size(), 3);
    QCOMPARE(feed.history.point(1).temperature, point.temperature);
    QCOMPARE(feed.history.point(1).lowerThreshold, point.lowerThreshold);
    QCOMPARE(feed.history.point(2).temperature, 50);
    QCOMPARE(feed.history.point(0).lowerThreshold, 100);
}

void TrendHistoryTest::damagedReplyLeftOut()
{
    TrendFeed feed;
    QSignalSpy changed(&feed.history, &TrendHistory::changed);
    feed.reply(235);
    feed.step(1000);
    QByteArray damaged = TrendFeed::statusReply(999, 200, 250, kMainRunning);
    damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == '0' ? '1' : '0';
    feed.comm.receive(damaged);
    QCOMPARE(feed.history.size(), 1);
    QCOMPARE(feed.history.point(0).maximum, 235);
    QCOMPARE(changed.count(), 1);
}

void TrendHistoryTest::clockSetBackJoinsNewestPoint()
{
    TrendFeed feed;
    feed.reply(230);
    feed.step(1000);
    feed.reply(240);
    const qint64 newest = feed.nowSecond();
    feed.step(-3600 * 1000);
    feed.reply(220);
    QCOMPARE(feed.history.size(), 2);
    const TrendPoint point = feed.history.point(1);
    QCOMPARE(point.second, newest);
    QCOMPARE(point.temperature, 220);
    QCOMPARE(point.minimum, 220);
    QCOMPARE(point.maximum, 240);
    // Once the clock passes the newest point, points follow again.
    feed.step(3601 * 1000);
    feed.reply(225);
    QCOMPARE(feed.history.size(), 3);
    QCOMPARE(feed.history.point(2).second, newest + 1);
}

void TrendHistoryTest::bandsChangeWhereStatusBitsChange()
{
    TrendFeed feed;
    const qint64 start = feed.nowSecond();
    // Ten replies a second; the bits of each second, with an LED alarm in
    // one reply of second 25 and the line silent from second 50 to 69.
    for (int second = 0; second < 90; ++second) {
        for (int tenth = 0; tenth < 10; ++tenth) {
            if (second >= 50 && second < 70)
                break;
            int bits = second < 20 ? kMainRunning : kBothRunning;
            if (second >= 30 && second < 40)
                bits |= TrendFeed::kTemperatureAlarm;
            if (second == 25 && tenth == 4)
                bits |= TrendFeed::kLed1;
            if (second >= 40)
                bits = TrendFeed::kMain2 | TrendFeed::kRunning2;
            feed.reply(240, 200, 250, bits);
            feed.step(100);
        }
        if (second >= 50 && second < 70)
            feed.step(1000);
    }
    // Fine enough for every second to have columns of its own.
    const TrendHistory::Drawing drawing = feed.history.drawing(start, start + 90, 360, 16);
    const auto at = [&](qint64 from, qint64 to) { return Span{start + from, start + to}; };
    QCOMPARE(drawing.bands[0], (QList<Span>{at(0, 50), at(70, 90)}));
    QCOMPARE(drawing.bands[1], (QList<Span>{at(20, 40)}));
    QCOMPARE(drawing.bands[2], (QList<Span>{at(25, 26), at(30, 40)}));
    // Air conditioner 2 is the main one from second 20 on.
    QCOMPARE(drawing.bands[3], (QList<Span>{at(20, 50), at(70, 90)}));

    // On a coarse scale the short alarm is a column wide and the silence,
    // narrower than a column, does not split the main band.
    const TrendHistory::Drawing coarse = feed.history.drawing(start, start + 90, 3, 4);
    QCOMPARE(coarse.bands[0], (QList<Span>{at(0, 90)}));
    QCOMPARE(coarse.bands[2], (QList<Span>{at(25, 55)}));
}

void TrendHistoryTest::thresholdsDrawnAsSteps()
{
    TrendFeed feed;
    const qint64 start = feed.nowSecond();
    for (int second = 0; second < 30; ++second) {
        feed.reply(240, second < 10 ? 200 : 190, second < 20 ? 250 : 260);
        feed.step(1000);
    }
    const TrendHistory::Drawing drawing = feed.history.drawing(start, start + 30, 300, 4);
    QCOMPARE(drawing.traces.size(), 1);
    const TrendHistory::Trace& trace = drawing.traces.first();
    const auto v = [&](qint64 second, qint32 value) { return Vertex{start + second, value}; };
    QCOMPARE(trace.lower, (QList<Vertex>{v(0, 200), v(10, 200), v(10, 190), v(29, 190)}));
    QCOMPARE(trace.upper, (QList<Vertex>{v(0, 250), v(20, 250), v(20, 260), v(29, 260)}));
    QCOMPARE(drawing.lowest, 190);
    QCOMPARE(drawing.highest, 260);
}

void TrendHistoryTest::decimationKeepsExtremes()
{
    TrendFeed feed;
    const qint64 start = feed.nowSecond();
    const int seconds = 8 * 60 * 60;
    const int spikeAt = 12345;
    const int dipAt = 23456;
    QRandomGenerator random(7);
    for (int second = 0; second < seconds; ++second) {
        const int wave = static_cast<int>(std::lround(40 * std::sin(second / 900.0)));
        int temperature = 230 + wave + random.bounded(-2, 3);
        if (second == spikeAt)
            temperature = 520;
        if (second == dipAt)
            temperature = -150;
        feed.reply(temperature);
        // A second reply in some seconds, a tenth of a degree off.
        if (second % 7 == 0) {
            feed.step(500);
            feed.reply(temperature + 1);
            feed.step(500);
        } else {
            feed.step(1000);
        }
    }
    QCOMPARE(feed.history.size(), seconds);

    const int columns = 700;
    const qint64 to = start + seconds;
    const TrendHistory::Drawing drawing = feed.history.drawing(start, to, columns, 16);
    QCOMPARE(drawing.traces.size(), 1);
    const QList<Vertex> vertices = allVertices(drawing);
    QVERIFY2(vertices.size() <= 2 * columns, qPrintable(QString::number(vertices.size())));
    QVERIFY(std::is_sorted(vertices.begin(), vertices.end(),
                           [](const Vertex& a, const Vertex& b) { return a.second < b.second; }));
    QVERIFY(vertices.contains(Vertex{start + spikeAt, 520}));
    QVERIFY(vertices.contains(Vertex{start + dipAt, -150}));
    QCOMPARE(drawing.lowest, -150);
    QCOMPARE(drawing.highest, 520);

    // Column by column: the lowest and the highest value of its points, at
    // the first point that had them, and nothing else.
    const double width = double(seconds) / columns;
    QList<QList<Vertex>> expected(columns);
    for (int i = 0; i < feed.history.size(); ++i) {
        const TrendPoint p = feed.history.point(i);
        const int column = static_cast<int>(std::floor((p.second - start) / width));
        QList<Vertex>& found = expected[column];
        if (found.isEmpty()) {
            found = {{p.second, p.minimum}, {p.second, p.maximum}};
            continue;
        }
        if (p.minimum < found[0].value)
            found[0] = {p.second, p.minimum};
        if (p.maximum > found[1].value)
            found[1] = {p.second, p.maximum};
    }
    QList<Vertex> wanted;
    for (QList<Vertex> found : expected) {
        if (found[0].value == found[1].value)
            found.removeLast();
        else if (found[1].second < found[0].second)
            std::swap(found[0], found[1]);
        wanted.append(found);
    }
    QCOMPARE(vertices, wanted);
}

void TrendHistoryTest::fineViewDrawsEveryPoint()
{
    TrendFeed feed;
    const qint64 start = feed.nowSecond();
    QList<Vertex> sent;
    for (int second = 0; second < 600; ++second) {
        const int temperature = 200 + (second * 37) % 90;
        feed.reply(temperature);
        sent.append({start + second, temperature});
        feed.step(1000);
    }
    const TrendHistory::Drawing drawing = feed.history.drawing(start, start + 600, 1200, 16);
    QCOMPARE(allVertices(drawing), sent);
    // A view inside the points reaches one point beyond each edge.
    const TrendHistory::Drawing middle = feed.history.drawing(start + 100, start + 200, 400, 16);
    QCOMPARE(allVertices(middle), sent.mid(99, 102));
}

void TrendHistoryTest::gapsBreakTheLines_data()
{
    QTest::addColumn<int>("silentSeconds");
    QTest::addColumn<int>("columns");
    QTest::addColumn<int>("traces");
    QTest::newRow("a short pause is no gap") << 9 << 1000 << 1;
    QTest::newRow("eleven silent seconds break the line") << 11 << 1000 << 2;
    QTest::newRow("a gap narrower than a column is bridged") << 30 << 3 << 1;
}

void TrendHistoryTest::gapsBreakTheLines()
{
    QFETCH(int, silentSeconds);
    QFETCH(int, columns);
    TrendFeed feed;
    const qint64 start = feed.nowSecond();
    for (int second = 0; second < 100; ++second) {
        feed.reply(230);
        feed.step(1000);
    }
    feed.step(qint64(silentSeconds - 1) * 1000);
    for (int second = 0; second < 100; ++second) {
        feed.reply(240);
        feed.step(1000);
    }
    const TrendHistory::Drawing drawing =
        feed.history.drawing(start, feed.nowSecond(), columns, 16);
    QTEST(int(drawing.traces.size()), "traces");
    if (drawing.traces.size() == 2) {
        QCOMPARE(drawing.traces[0].to, start + 100);
        QCOMPARE(drawing.traces[1].from, start + 99 + silentSeconds);
        QCOMPARE(drawing.traces[0].lower.last(), (Vertex{start + 99, 200}));
    }
}

void TrendHistoryTest::tooManyGapsBridgeTheNarrowest()
{
    TrendFeed feed;
    const qint64 start = feed.nowSecond();
    // Ten stretches of 20 points; the gaps after them grow: 12, 13, ... 20 s.
    for (int stretch = 0; stretch < 10; ++stretch) {
        for (int second = 0; second < 20; ++second) {
            feed.reply(200 + stretch);
            feed.step(1000);
        }
        feed.step(qint64(11 + stretch) * 1000);
    }
    const TrendHistory::Drawing all = feed.history.drawing(start, feed.nowSecond(), 5000, 16);
    QCOMPARE(all.traces.size(), 10);
    const TrendHistory::Drawing capped = feed.history.drawing(start, feed.nowSecond(), 5000, 4);
    QCOMPARE(capped.traces.size(), 4);
    // The three widest gaps (before stretches 7, 8 and 9) are kept.
    QCOMPARE(capped.traces[1].from, all.traces[7].from);
    QCOMPARE(capped.traces[2].from, all.traces[8].from);
    QCOMPARE(capped.traces[3].from, all.traces[9].from);
    QCOMPARE(capped.traces[0].to, all.traces[6].to);
    QCOMPARE(allVertices(capped), allVertices(all));
}

void TrendHistoryTest::keepsSevenDaysAtMost()
{
    TrendFeed feed;
    const qint64 start = feed.nowSecond();
#if defined(TUM_SANITIZER_BUILD) || defined(Q_OS_WIN)
    // The same path at a seventh of the size: the sanitizers' checks make
    // a week of replies take minutes, and so does Wine, where the Windows
    // build's suites are run (close to 300 s for this function alone, the
    // test library's limit for one, against some 10 s natively).
    feed.history.setKeepSeconds(TrendHistory::kKeepSeconds / 7);
#endif
    const qint64 keep = feed.history.keepSeconds();
    // Eight days of one reply a second (two with the keep shortened), the
    // lower threshold stepping each hour; the alarm on in the first hour only.
    for (qint64 second = 0; second < keep + 24 * 60 * 60; ++second) {
        const int lower = 150 + static_cast<int>((second / 3600) % 50);
        feed.reply(230, lower, 250, kMainRunning | (second < 3600 ? TrendFeed::kLed1 : 0));
        feed.step(1000);
        if (second == keep - 1) {
            QCOMPARE(feed.history.size(), int(keep));
            QCOMPARE(feed.history.firstSecond(), start);
        }
    }
    const qint64 last = start + keep + 24 * 60 * 60 - 1;
    QCOMPARE(feed.history.size(), int(keep));
    QCOMPARE(feed.history.lastSecond(), last);
    QCOMPARE(feed.history.firstSecond(), last - keep + 1);
    // The oldest point kept has the thresholds in force at its time.
    const qint64 firstOffset = last - keep + 1 - start;
    QCOMPARE(feed.history.point(0).lowerThreshold,
             150 + static_cast<int>((firstOffset / 3600) % 50));
    // 16 bytes a point, one threshold step an hour.
    QVERIFY2(feed.history.memoryBytes() <= keep * 16 + (keep / 3600 + 2) * 24,
             qPrintable(QString::number(feed.history.memoryBytes())));
    const TrendHistory::Drawing drawing =
        feed.history.drawing(feed.history.firstSecond(), last + 1, 1000, 16);
    QVERIFY(drawing.bands[2].isEmpty());
    QCOMPARE(drawing.bands[0].size(), 1);
}

void TrendHistoryTest::clockJumpingYearsAhead()
{
    TrendFeed feed;
    feed.reply(230);
    feed.step(1000);
    feed.reply(231);
    // Thirty years on: beyond what a point's offset holds, and far beyond
    // the 7 days kept.
    feed.now = feed.now.addYears(30);
    feed.reply(232);
    feed.step(1000);
    feed.reply(233);
    QCOMPARE(feed.history.size(), 2);
    QCOMPARE(feed.history.point(0).second, feed.nowSecond() - 1);
    QCOMPARE(feed.history.point(1).second, feed.nowSecond());
    QCOMPARE(feed.history.point(1).temperature, 233);
}

void TrendHistoryTest::daylightSavingChanges_data()
{
    // UTC seconds of the replies: [from, from + span), two a second, or only
    // at `from` and at `from + span` (the line silent between).
    QTest::addColumn<qint64>("from");
    QTest::addColumn<int>("span");
    QTest::addColumn<bool>("silent");
    const qint64 back = QDateTime(QDate(2010, 10, 31), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    const qint64 forward = QDateTime(QDate(2010, 3, 28), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    QTest::newRow("clocks go back") << back << 7200 << false;
    QTest::newRow("clocks go forward") << forward << 7200 << false;
    // 02:59:30 summer time, then 02:59:40 winter time: the same local minute.
    QTest::newRow("silent across the change") << back + 3570 << 3610 << true;
}

void TrendHistoryTest::daylightSavingChanges()
{
    QFETCH(qint64, from);
    QFETCH(int, span);
    QFETCH(bool, silent);
    // Central European time, written out so that no zone files are needed.
    const QByteArray zone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    tzset();
    TrendFeed feed;
    QList<qint64> stamps;
    for (qint64 second = from; second <= from + span; ++second) {
        if (silent && second != from && second != from + span)
            continue;
        // The session's stamps are local times, as the system clock gives them.
        feed.now = QDateTime::fromSecsSinceEpoch(second).addMSecs(100);
        stamps.append(second);
        feed.reply(230);
        feed.step(500);
        feed.reply(231);
    }
    if (hadZone)
        qputenv("TZ", zone);
    else
        qunsetenv("TZ");
    tzset();
    QCOMPARE(feed.history.size(), stamps.size());
    for (int i = 0; i < stamps.size(); ++i)
        QCOMPARE(feed.history.point(i).second, stamps[i]);
}

QTEST_GUILESS_MAIN(TrendHistoryTest)
#include "tst_trendhistory.moc"
