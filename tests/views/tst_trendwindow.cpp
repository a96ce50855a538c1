/*
 * Tests the trend window by feeding status replies against a stepped clock and then reading back
 * the chart's series, axes, hover text and saved image. Most tests build a Shown, which joins a
 * feed, scripted prompts and a visible window; replies go into the feed's history, the window
 * reads that history, and a chosen range or a refresh brings the view up to date before it is
 * checked. The tests of opening behaviour build the window themselves, because what is already in
 * the history when it opens matters there. Times are whole seconds since the epoch, temperatures
 * go in as tenths of a degree and come out as degrees, and spans end one second after their last
 * point.
 */
#include "ScriptedPrompts.h"
#include "SimulatedHour.h"
#include "TrendFeed.h"
#include "TrendView.h"
#include "TrendWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QAreaSeries>
#include <QCategoryAxis>
#include <QGraphicsLineItem>
#include <QImageReader>
#include <QLineSeries>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {

const QLocale kRussian(QLocale::Russian, QLocale::Russia);
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);

constexpr int kMainRunning = TrendFeed::kMain1 | TrendFeed::kRunning1;

// The trend window on the offscreen screen, wide enough for a point a
// column in a ten-minute view.
struct Shown {
    // The order of these members matters: the window is constructed from the feed's history and
    // the prompts, so both must be declared before it, and they are destroyed after it.
    TrendFeed feed;
    ScriptedPrompts prompts;
    TrendWindow window{feed.history, prompts};

    Shown()
    {
        // A fixed locale keeps number formats independent of the machine running the tests. Tests
        // about formatting set their own afterwards.
        window.setLocale(kEnglish);
        window.resize(1500, 700);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    // `seconds` replies, one a second, the temperature from `temperature`.
    void run(
        int seconds, const std::function<int(int)>& temperature = [](int) { return 235; },
        const std::function<int(int)>& bits = [](int) { return kMainRunning; })
    {
        // The clock steps after each reply, so n replies from start fill start to start + n - 1
        // and leave the clock at start + n. After run(300) the newest point is at start + 299 and
        // a following view ends at start + 300.
        for (int second = 0; second < seconds; ++second) {
            // Values are tenths of a degree: the default 235 is 23.5, and the thresholds 200 and
            // 250 are 20.0 and 25.0, which the tests below rely on.
            feed.reply(temperature(second), 200, 250, bits(second));
            feed.step(1000);
        }
    }

    // Where a chart value lies in the view's viewport.
    QPoint pointAt(double second, double degrees) const
    {
        // The result depends on the axis ranges and the plot size at the moment of the call, so
        // choose the range first and call this just before using the point.
        QChart* chart = window.chart();
        // Three mappings follow one another: value to chart through the axes of temperature series
        // 0, chart to scene, and scene to viewport pixels, which mouse events use.
        const QPointF inChart =
            chart->mapToPosition(QPointF(second, degrees), window.temperatureSeries(0));
        return window.chartView()->mapFromScene(chart->mapToScene(inChart));
    }
};

QList<QPointF> temperaturePoints(const TrendWindow& window)
{
    // Gathers the points of all traces, so a count over the result covers the whole temperature
    // curve however it is split.
    QList<QPointF> points;
    for (int trace = 0; trace < TrendWindow::kMaxTraces; ++trace)
        points.append(window.temperatureSeries(trace)->points());
    return points;
}

void wheel(QWidget* viewport, const QPoint& at, int notches, Qt::KeyboardModifiers modifiers = {})
{
    // Qt counts wheel rotation in eighths of a degree, and 120 is one notch of a usual mouse
    // wheel. sendEvent delivers at once, so the view has already reacted when this returns.
    QWheelEvent event(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches),
                      Qt::NoButton, modifiers, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &event);
}

} // namespace

// Qt Test runs each private slot as a test; a slot ending in _data is not run by itself but
// supplies the rows for the slot of the same name without the suffix.
class TrendWindowTest : public QObject {
    Q_OBJECT
private slots:
    void seriesHoldTheValuesReceived();
    void bandsDrawnWhereStatusBitsChange();
    void longViewIsDecimated();
    void rangesEndAtTheNewestPoint_data();
    void rangesEndAtTheNewestPoint();
    void operatorLeavesFollowing_data();
    void operatorLeavesFollowing();
    void operatorReturnsToFollowing_data();
    void operatorReturnsToFollowing();
    void valueUnderTheMouse_data();
    void valueUnderTheMouse();
    void temperatureLabelsUseTheLocale();
    void savesTheViewAsPng();
    void failedSaveIsReported();
    void menuItemOpensAndRaisesTheWindow();
    void anHourOfTheSimulatedUnit();
    void opensOnTheSpanTheDataFills_data();
    void opensOnTheSpanTheDataFills();
    void laterShowingKeepsTheOperatorsRange();
};

void TrendWindowTest::seriesHoldTheValuesReceived()
{
    Shown s;
    const qint64 start = s.feed.nowSecond();
    // The values run through 200 to 269, and since 13 and 70 share no factor the 120 seconds reach
    // each of them, 269 included. Second 60 would give 210 and is lowered by 300 to -90, a single
    // negative value of -9.0.
    s.run(120, [](int second) { return 200 + (second * 13) % 70 - (second == 60 ? 300 : 0); });
    s.window.chooseRange(TrendWindow::Range::TenMinutes);
    // Ten minutes are 600 seconds, so with more than 600 pixels each second has a column of its
    // own and the exact comparison below is not upset by thinning.
    QVERIFY(s.window.chart()->plotArea().width() > 600);

    QList<QPointF> expected;
    for (int second = 0; second < 120; ++second) {
        const int tenths = 200 + (second * 13) % 70 - (second == 60 ? 300 : 0);
        expected.append(QPointF(double(start + second), tenths / 10.0));
    }
    QCOMPARE(s.window.temperatureSeries(0)->points(), expected);
    // The replies have no gap, so trace 0 holds the whole curve and trace 1 stays empty.
    QCOMPARE(s.window.temperatureSeries(1)->count(), 0);
    // A threshold that does not change is drawn with just its first and last points, here at start
    // and start + 119, instead of one point a second.
    const QList<QPointF> lower{{double(start), 20.0}, {double(start + 119), 20.0}};
    const QList<QPointF> upper{{double(start), 25.0}, {double(start + 119), 25.0}};
    QCOMPARE(s.window.lowerSeries(0)->points(), lower);
    QCOMPARE(s.window.upperSeries(0)->points(), upper);
    // The dip to -9.0 is inside the value axis.
    QVERIFY(s.window.valueAxis()->min() <= -9.0);
    QVERIFY(s.window.valueAxis()->max() >= 26.9);
}

void TrendWindowTest::bandsDrawnWhereStatusBitsChange()
{
    Shown s;
    const qint64 start = s.feed.nowSecond();
    // Main running throughout; the backup from 100 to 199; an alarm at 150.
    s.run(
        300, [](int) { return 240; },
        [](int second) {
            int bits = kMainRunning;
            // Between 100 and 199 air conditioner 2 is main and both run, so the main and backup
            // bands are both present. The alarm bit at 150 is added on top of these and lasts for
            // one reply.
            if (second >= 100 && second < 200)
                bits = TrendFeed::kMain2 | TrendFeed::kRunning1 | TrendFeed::kRunning2;
            if (second == 150)
                bits |= TrendFeed::kTemperatureAlarm;
            return bits;
        });
    s.window.chooseRange(TrendWindow::Range::TenMinutes);
    const double from = double(s.window.viewFrom());
    const double to = double(s.window.viewTo());
    QCOMPARE(s.window.viewTo(), start + 300);

    // Builds the expected outline of a band: the baseline at the view's left edge, four corners
    // for each span, and the baseline at the right edge. The spans {{100, 200}} give six points,
    // rising at start + 100 and falling at start + 200.
    const auto bar = [&](int band, QList<QPair<qint64, qint64>> spans) {
        const auto [bottom, top] = s.window.bandRow(band);
        QList<QPointF> points{{from, bottom}};
        for (const auto& [a, b] : spans)
            points << QPointF(double(start + a), bottom) << QPointF(double(start + a), top)
                   << QPointF(double(start + b), top) << QPointF(double(start + b), bottom);
        points << QPointF(to, bottom);
        return points;
    };
    // Spans are half open: the backup's last reply at 199 gives an end of 200, and the single
    // alarm reply at 150 gives 150 to 151, so it still has a width. Band 0 runs unbroken although
    // the main unit changes at 100.
    QCOMPARE(s.window.bandSeries(0)->upperSeries()->points(), bar(0, {{0, 300}}));
    QCOMPARE(s.window.bandSeries(1)->upperSeries()->points(), bar(1, {{100, 200}}));
    QCOMPARE(s.window.bandSeries(2)->upperSeries()->points(), bar(2, {{150, 151}}));
    // Band 3 covers the time when air conditioner 2 is main. It shares the row of band 0 and so
    // marks part of the main bar instead of taking a row of its own.
    QCOMPARE(s.window.bandSeries(3)->upperSeries()->points(), bar(3, {{100, 200}}));
    QCOMPARE(s.window.bandRow(3), s.window.bandRow(0));
    // The rows lie under the temperature, main on top, alarm at the bottom.
    QVERIFY(s.window.bandRow(0).second < 24.0);
    QVERIFY(s.window.bandRow(1).second < s.window.bandRow(0).first);
    QVERIFY(s.window.bandRow(2).second < s.window.bandRow(1).first);
    QVERIFY(s.window.bandRow(2).first > s.window.valueAxis()->min());
    // The labels are listed from the bottom of the axis upwards, so the three rows come first,
    // alarm before main, and mid() cuts off what follows them.
    QCOMPARE(s.window.valueAxis()->categoriesLabels().mid(0, 3),
             (QStringList{"Тревога", "Резервный", "Основной"}));
}

void TrendWindowTest::longViewIsDecimated()
{
    Shown s;
    // Of the 28800 replies, those at multiples of 600 are 32.0 and last one second; the others lie
    // between 23.0 and 23.4. Taking one reply in so many would lose most of the spikes.
    s.run(8 * 60 * 60, [](int second) { return 230 + (second % 600 == 0 ? 90 : second % 5); });
    s.window.chooseRange(TrendWindow::Range::EightHours);
    const int columns = static_cast<int>(s.window.chart()->plotArea().width());
    const QList<QPointF> points = temperaturePoints(s.window);
    // The bound allows two points a column, room for both a low and a high, plus two spare.
    // Together with the spike count it requires thinning that keeps the extremes.
    QVERIFY2(points.size() <= 2 * columns + 2,
             qPrintable(QStringLiteral("%1 points, %2 columns").arg(points.size()).arg(columns)));
    // Every spike of 32.0 is still drawn.
    const auto spikes =
        std::count_if(points.begin(), points.end(), [](const QPointF& p) { return p.y() == 32.0; });
    // Six spikes an hour for eight hours make 48. The comparison is exact, so a spike drawn twice
    // fails as well as a lost one.
    QCOMPARE(int(spikes), 8 * 6);
}

void TrendWindowTest::rangesEndAtTheNewestPoint_data()
{
    QTest::addColumn<int>("range");
    QTest::addColumn<qint64>("span");
    // The row name is also the text expected on the range button, so changing a caption means
    // changing the name here.
    QTest::newRow("10 минут") << int(TrendWindow::Range::TenMinutes) << qint64(600);
    QTest::newRow("1 час") << int(TrendWindow::Range::Hour) << qint64(3600);
    QTest::newRow("8 часов") << int(TrendWindow::Range::EightHours) << qint64(8 * 3600);
    // The span for this range is the length of the data, and has to match the two hours the test
    // feeds.
    QTest::newRow("Всё") << int(TrendWindow::Range::All) << qint64(2 * 3600);
}

void TrendWindowTest::rangesEndAtTheNewestPoint()
{
    QFETCH(int, range);
    QFETCH(qint64, span);
    Shown s;
    const qint64 start = s.feed.nowSecond();
    s.run(2 * 3600);
    QAbstractButton* button = s.window.rangeButton(TrendWindow::Range(range));
    QCOMPARE(button->text(), QString::fromUtf8(QTest::currentDataTag()));
    button->click();
    QVERIFY(button->isChecked());
    QVERIFY(s.window.isFollowing());
    QCOMPARE(s.window.viewTo(), start + 2 * 3600);
    // A fixed range keeps its length even when there is less data: for eight hours the view starts
    // at start + 7200 - 28800, six hours before the first point.
    QCOMPARE(s.window.viewFrom(), start + 2 * 3600 - span);
    QCOMPARE(s.window.timeAxis()->max(), double(start + 2 * 3600));
    // New points move the view along.
    s.run(30);
    s.window.refresh();
    QCOMPARE(s.window.viewTo(), start + 2 * 3600 + 30);
    // The range over all data keeps its left edge at the first point, so 30 more replies widen it
    // from 7200 to 7230 seconds. The other ranges slide along with their length unchanged.
    const qint64 grown = TrendWindow::Range(range) == TrendWindow::Range::All ? 30 : 0;
    QCOMPARE(s.window.viewTo() - s.window.viewFrom(), span + grown);
}

void TrendWindowTest::operatorLeavesFollowing_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("scroll bar") << "scroll bar";
    QTest::newRow("wheel zoom") << "wheel zoom";
    QTest::newRow("shift wheel") << "shift wheel";
    QTest::newRow("drag") << "drag";
    QTest::newRow("left key") << "left key";
    QTest::newRow("follow button") << "follow button";
}

void TrendWindowTest::operatorLeavesFollowing()
{
    QFETCH(QString, action);
    Shown s;
    s.run(2 * 3600);
    s.window.chooseRange(TrendWindow::Range::TenMinutes);
    QWidget* viewport = s.window.chartView()->viewport();
    const QRectF plot = s.window.chart()->plotArea();
    const QPoint middle = s.window.chartView()->mapFromScene(plot.center());
    if (action == "scroll bar") {
        s.window.scrollBar()->setValue(s.window.scrollBar()->value() - 1800);
    } else if (action == "wheel zoom") {
        // Zooming about the middle pulls in both edges, so the right edge leaves the newest point,
        // and that is what has to end following.
        wheel(viewport, middle, 2);
    } else if (action == "shift wheel") {
        wheel(viewport, middle, 1, Qt::ShiftModifier);
    } else if (action == "drag") {
        // Dragging 100 pixels to the right brings earlier data into view. Both points are left of
        // the middle, inside the plot, and the press, move and release must come in this order to
        // make a drag.
        const QPoint a = middle - QPoint(200, 0);
        const QPoint b = middle - QPoint(100, 0);
        QTest::mousePress(viewport, Qt::LeftButton, {}, a);
        QTest::mouseMove(viewport, b);
        QTest::mouseRelease(viewport, Qt::LeftButton, {}, b);
    } else if (action == "left key") {
        s.window.chartView()->setFocus();
        QTest::keyClick(s.window.chartView(), Qt::Key_Left);
    } else {
        s.window.followButton()->click();
    }
    QVERIFY(!s.window.isFollowing());
    QVERIFY(!s.window.followButton()->isChecked());
    const qint64 from = s.window.viewFrom();
    const qint64 to = s.window.viewTo();
    // The follow button stops following without moving the view, so its right edge still stands
    // just after the newest point. The other actions must have moved it earlier.
    QVERIFY(to < s.feed.history.lastSecond() + 1 || action == "follow button");
    // New points leave the view where the operator put it.
    s.run(120);
    s.window.refresh();
    QCOMPARE(s.window.viewFrom(), from);
    QCOMPARE(s.window.viewTo(), to);
    QCOMPARE(s.window.timeAxis()->min(), double(from));
}

void TrendWindowTest::operatorReturnsToFollowing_data()
{
    QTest::addColumn<QString>("action");
    QTest::newRow("range button again") << "range button again";
    QTest::newRow("follow button") << "follow button";
    QTest::newRow("scroll bar to the end") << "scroll bar to the end";
    QTest::newRow("right key past the end") << "right key past the end";
}

void TrendWindowTest::operatorReturnsToFollowing()
{
    QFETCH(QString, action);
    Shown s;
    s.run(2 * 3600);
    s.window.chooseRange(TrendWindow::Range::TenMinutes);
    // First leaves following, then adds two minutes of data, so the view is well behind the newest
    // point and each action has a real distance to make up.
    s.window.scrollBar()->setValue(s.window.scrollBar()->value() - 60);
    QVERIFY(!s.window.isFollowing());
    s.run(120);
    s.window.refresh();
    if (action == "range button again") {
        s.window.rangeButton(TrendWindow::Range::TenMinutes)->click();
    } else if (action == "follow button") {
        s.window.followButton()->click();
    } else if (action == "scroll bar to the end") {
        s.window.scrollBar()->setValue(s.window.scrollBar()->maximum());
    } else {
        s.window.chartView()->setFocus();
        // The presses carry the view up to the newest point, where it has to stop: the checks
        // below want its end exactly there, not beyond.
        for (int i = 0; i < 4; ++i)
            QTest::keyClick(s.window.chartView(), Qt::Key_Right);
    }
    QVERIFY(s.window.isFollowing());
    QVERIFY(s.window.followButton()->isChecked());
    // The view ends one second after the newest point, which is start + 7319 here, so at start +
    // 7320. Whatever way the operator came back, the length is again ten minutes.
    const qint64 newestEnd = s.feed.history.lastSecond() + 1;
    QCOMPARE(s.window.viewTo(), newestEnd);
    QCOMPARE(s.window.viewTo() - s.window.viewFrom(), qint64(600));
    s.run(10);
    s.window.refresh();
    QCOMPARE(s.window.viewTo(), newestEnd + 10);
}

void TrendWindowTest::valueUnderTheMouse_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("text");
    // The two rows differ only in the decimal sign: the wording and the date format stay the same
    // in both locales.
    QTest::newRow("Russian")
        << kRussian
        << "21.11.2010 09:00:40   Температура: 25,7 °C   Нижний порог: 20,0 °C   Верхний порог: "
           "25,0 °C   Основной: К2, работает   Резервный: К1, работает   Тревога: есть";
    QTest::newRow("English")
        << kEnglish
        << "21.11.2010 09:00:40   Температура: 25.7 °C   Нижний порог: 20.0 °C   Верхний порог: "
           "25.0 °C   Основной: К2, работает   Резервный: К1, работает   Тревога: есть";
}

void TrendWindowTest::valueUnderTheMouse()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, text);
    Shown s;
    s.window.setLocale(locale);
    const qint64 start = s.feed.nowSecond();
    // Second 40 differs from its neighbours in temperature and in status bits, so the expected
    // text appears only if exactly that second is picked.
    s.run(
        60, [](int second) { return second == 40 ? 257 : 231; },
        [](int second) {
            return second == 40 ? TrendFeed::kMain2 | TrendFeed::kRunning1 | TrendFeed::kRunning2 |
                                      TrendFeed::kTemperatureAlarm
                                : kMainRunning;
        });
    // Silence, then more points.
    s.feed.step(120 * 1000);
    s.run(60);
    s.window.chooseRange(TrendWindow::Range::TenMinutes);
    QWidget* viewport = s.window.chartView()->viewport();
    // Taken after the range is chosen, since a change of view would move the point to another
    // pixel.
    const QPoint atForty = s.pointAt(double(start + 40), 25.7);
    QTest::mouseMove(viewport, atForty);
    QCOMPARE(s.window.hoverText(), text);
    QVERIFY(s.window.hoverLine()->isVisible());
    // The line's coordinates belong to the chart, so they go through the scene to the viewport
    // before being compared with the mouse. One pixel is allowed for rounding.
    const QPointF marker = s.window.chartView()->mapFromScene(
        s.window.chart()->mapToScene(s.window.hoverLine()->line().p1()));
    QVERIFY2(std::abs(marker.x() - atForty.x()) <= 1, qPrintable(QString::number(marker.x())));
    // In the silence there is nothing to show but the time.
    QTest::mouseMove(viewport, s.pointAt(double(start + 150), 23.1));
    QVERIFY2(s.window.hoverText().endsWith(QStringLiteral("нет данных")),
             qPrintable(s.window.hoverText()));
    QVERIFY(s.window.hoverText().startsWith(QStringLiteral("21.11.2010 09:02:30")));
    // Out of the plot, nothing is shown.
    QTest::mouseMove(viewport, QPoint(2, 2));
    QCOMPARE(s.window.hoverText(), QString());
    QVERIFY(!s.window.hoverLine()->isVisible());
}

void TrendWindowTest::temperatureLabelsUseTheLocale()
{
    Shown s;
    s.window.setLocale(kRussian);
    // The temperature rises from 21.5 to 24.4, between the default thresholds of 20.0 and 25.0,
    // whose values are looked for on the axis.
    s.run(30, [](int second) { return 215 + second; });
    s.window.chooseRange(TrendWindow::Range::TenMinutes);
    const QStringList labels = s.window.valueAxis()->categoriesLabels();
    QVERIFY(labels.contains(QStringLiteral("20,0")));
    QVERIFY(labels.contains(QStringLiteral("25,0")));
    // Looking for a dot in all the labels at once also catches a single label formatted without
    // the window's locale.
    QVERIFY(!labels.join(QLatin1Char(' ')).contains(QLatin1Char('.')));
    // The time axis reads local clock times on round minutes.
    const QStringList times = s.window.timeAxis()->categoriesLabels();
    QVERIFY2(times.contains(QStringLiteral("09:00")), qPrintable(times.join(QLatin1Char(' '))));
    // The 30 replies make the view run from 08:50:30 to 09:00:30, so 09:00 falls inside it. The
    // label must also stand at the second it names, not merely be present.
    QCOMPARE(s.window.timeAxis()->endValue(QStringLiteral("09:00")),
             double(QDateTime(QDate(2010, 11, 21), QTime(9, 0)).toSecsSinceEpoch()));
}

void TrendWindowTest::savesTheViewAsPng()
{
    Shown s;
    s.run(300, [](int second) { return 220 + second % 40; });
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString chosen = dir.filePath(QStringLiteral("trend"));
    // Replacing the chooser keeps a file dialog from opening and blocking the test. The name given
    // has no suffix, and the window has to add .png itself.
    s.window.setFileChooser([&](QWidget*) { return chosen; });
    s.window.saveButton()->click();
    const QString saved = chosen + QStringLiteral(".png");
    QVERIFY(QFileInfo::exists(saved));
    QImageReader reader(saved);
    QCOMPARE(reader.format(), QByteArray("png"));
    const QImage image = reader.read();
    // The image is measured in device pixels, so on a scaled screen it is larger than the view by
    // the device pixel ratio.
    QCOMPARE(image.size(), s.window.chartView()->size() * s.window.chartView()->devicePixelRatio());
    QVERIFY(s.prompts.messages.isEmpty());
    // The chart is in it: the main air conditioner's band is there.
    const QColor mainBand = s.window.bandSeries(0)->brush().color();
    int bandPixels = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            bandPixels += image.pixelColor(x, y) == mainBand;
    QVERIFY2(bandPixels > 1000, qPrintable(QString::number(bandPixels)));

    // Cancelled: nothing written, nothing said.
    s.window.setFileChooser([](QWidget*) { return QString(); });
    QVERIFY(!s.window.saveImage());
    QVERIFY(s.prompts.messages.isEmpty());
}

void TrendWindowTest::failedSaveIsReported()
{
    Shown s;
    s.run(10);
    QTemporaryDir dir;
    // The temporary directory has no subdirectory called missing, so the file cannot be created
    // there.
    const QString path = dir.filePath(QStringLiteral("missing/trend.png"));
    s.window.setFileChooser([&](QWidget*) { return path; });
    s.window.saveButton()->click();
    QCOMPARE(s.prompts.messages.size(), 1);
    const ScriptedPrompts::Asked& asked = s.prompts.messages.first();
    // Only the beginning of the message is fixed, with the path in the platform's own separators;
    // what follows the path is left open.
    QVERIFY2(asked.text.startsWith(QStringLiteral("Не удалось сохранить график в файл ") +
                                   QDir::toNativeSeparators(path)),
             qPrintable(asked.text));
    QCOMPARE(asked.buttons, UserPrompts::Buttons::Ok);
    QCOMPARE(asked.icon, UserPrompts::Icon::Exclamation);
    QVERIFY(!QFileInfo::exists(path));
}

void TrendWindowTest::menuItemOpensAndRaisesTheWindow()
{
    TrendFeed feed;
    ScriptedPrompts prompts;
    QMenu menu;
    // An item already in the menu shows that the view puts its own action before the existing
    // ones.
    menu.addAction(QStringLiteral("Терминал"));
    TrendView view(feed.session, menu, prompts);

    // Points are kept before the window is ever opened.
    const qint64 start = feed.nowSecond();
    for (int second = 0; second < 30; ++second) {
        feed.reply(240 + second);
        feed.step(1000);
    }
    QCOMPARE(view.history().size(), 30);
    // The window is created when the action is first triggered, while the view's history fills
    // from the session without it.
    QVERIFY(!view.window());

    QCOMPARE(menu.actions().first()->text(), QStringLiteral("График температуры"));
    QCOMPARE(menu.actions().first(), view.action());
    view.action()->trigger();
    TrendWindow* window = view.window();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->windowTitle(), QStringLiteral("График температуры"));
    QVERIFY(window->isWindow());
    QVERIFY(!window->isModal());
    window->resize(1500, 700);
    // The chart may be laid out some time after the resize, so this keeps processing events until
    // the plot is wide enough for a point a second.
    QTRY_VERIFY(window->chart()->plotArea().width() > 1300);
    window->chooseRange(TrendWindow::Range::TenMinutes);
    QCOMPARE(window->temperatureSeries(0)->count(), 30);
    QCOMPARE(window->temperatureSeries(0)->at(29), QPointF(double(start + 29), 26.9));

    // Closed and chosen again: the same window, shown again.
    window->close();
    QVERIFY(!window->isVisible());
    view.action()->trigger();
    QCOMPARE(view.window(), window);
    QVERIFY(window->isVisible());
}

void TrendWindowTest::anHourOfTheSimulatedUnit()
{
    SimulatedHour hour;
    ScriptedPrompts prompts;
    QMenu menu;
    TrendView view(hour.session, menu, prompts);
    // Stops one cycle before the full hour, so the last reply still belongs to second 3599 and the
    // history holds exactly 3600 points.
    hour.runUntil(SimulatedHour::kHourMs - SimulatedHour::kCycleMs);
    const TrendHistory& history = view.history();
    const qint64 start = hour.start.toSecsSinceEpoch();

    // A point for every second that had a status reply, and every second had.
    QSet<qint64> seconds;
    for (const SimulatedHour::Reply& r : hour.replies)
        seconds.insert(r.second);
    QCOMPARE(history.size(), int(seconds.size()));
    QCOMPARE(history.firstSecond(), start);
    QCOMPARE(history.lastSecond(), start + 3599);
    QCOMPARE(history.size(), 3600);

    // The temperature crossed the upper threshold where the replies did.
    const auto crossing =
        std::find_if(hour.replies.begin(), hour.replies.end(),
                     [](const SimulatedHour::Reply& r) { return r.temperature > 250; });
    QVERIFY(crossing != hour.replies.end());
    // The index of the crossing second. That point must be above 25.0 and the one before it must
    // not be, which shows that the crossing was not shifted by a second.
    const int at = history.lowerBound(crossing->second);
    QVERIFY(history.point(at).maximum > 250);
    QVERIFY(history.point(at - 1).maximum <= 250);

    // The bands begin and end at the replies whose bits changed: the backup
    // runs (both running bits) and the temperature alarm comes after the
    // overheat delay, the LED alarm at minute 47, air conditioner 2 is the
    // main one from minute 20 to 40.
    const auto span = [&](int mask) {
        const qint64 from = hour.firstWhere(mask, true);
        return TrendHistory::Span{from, hour.firstWhere(mask, false, from)};
    };
    const TrendHistory::Span backup = span(TrendFeed::kRunning1 | TrendFeed::kRunning2);
    const TrendHistory::Span overheat = span(TrendFeed::kTemperatureAlarm);
    const TrendHistory::Span led = span(TrendFeed::kLed1);
    const TrendHistory::Span second = span(TrendFeed::kMain2);
    // The backup starts after an overheat delay of five minutes. Two seconds of slack allow for
    // times cut to whole seconds, so it must begin more than 298 seconds after the crossing.
    QVERIFY(backup.from > crossing->second + 5 * 60 - 2);
    QCOMPARE(overheat, backup);
    QCOMPARE(led.from, start + SimulatedHour::kLedAlarmMs / 1000);
    QCOMPARE(led.to, start + SimulatedHour::kClearedMs / 1000);
    QCOMPARE(second, (TrendHistory::Span{start + 20 * 60, start + 40 * 60}));
    const TrendHistory::Drawing drawing =
        history.drawing(start, start + 3600, 4 * 3600, TrendWindow::kMaxTraces);
    QCOMPARE(drawing.traces.size(), 1);
    QCOMPARE(drawing.bands[0], (QList<TrendHistory::Span>{{start, start + 3600}}));
    QCOMPARE(drawing.bands[1], QList<TrendHistory::Span>{backup});
    // The alarm band combines the temperature alarm and the LED alarm. They do not overlap in this
    // hour, so they stay two spans in order of time.
    QCOMPARE(drawing.bands[2], (QList<TrendHistory::Span>{overheat, led}));
    QCOMPARE(drawing.bands[3], QList<TrendHistory::Span>{second});

    // The window's hour shows them.
    view.showWindow();
    TrendWindow* window = view.window();
    window->resize(1500, 700);
    QTRY_VERIFY(window->chart()->plotArea().width() > 1300);
    window->chooseRange(TrendWindow::Range::Hour);
    const QList<QPointF> bar = window->bandSeries(1)->upperSeries()->points();
    // One span makes six outline points, as in the band test above: point 1 is where the bar rises
    // and point 3 is on its falling edge.
    QCOMPARE(bar.size(), 6);
    QCOMPARE(bar[1].x(), double(backup.from));
    QCOMPARE(bar[3].x(), double(backup.to));
}

void TrendWindowTest::opensOnTheSpanTheDataFills_data()
{
    QTest::addColumn<int>("seconds"); // of status replies before the window opens
    QTest::addColumn<int>("range");
    QTest::newRow("nothing received yet") << 0 << int(TrendWindow::Range::All);
    QTest::newRow("three minutes") << 180 << int(TrendWindow::Range::All);
    // With fifty minutes of data the hour would be partly empty, so all the data is shown; with
    // ninety minutes the hour is full and becomes the opening range.
    QTest::newRow("fifty minutes") << 50 * 60 << int(TrendWindow::Range::All);
    QTest::newRow("an hour and a half") << 90 * 60 << int(TrendWindow::Range::Hour);
}

void TrendWindowTest::opensOnTheSpanTheDataFills()
{
    QFETCH(int, seconds);
    QFETCH(int, range);
    TrendFeed feed;
    const qint64 start = feed.nowSecond();
    for (int second = 0; second < seconds; ++second) {
        feed.reply(235 + second % 7);
        feed.step(1000);
    }
    ScriptedPrompts prompts;
    // Created only after the replies, since the opening range is chosen from the data already in
    // the history.
    TrendWindow window(feed.history, prompts);
    window.resize(1500, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QCOMPARE(int(window.range()), range);
    QVERIFY(window.rangeButton(TrendWindow::Range(range))->isChecked());
    QVERIFY(window.isFollowing());
    // Without replies there is no first or newest point to compare with, and reading the series'
    // first point would be out of range.
    if (seconds == 0)
        return;
    QCOMPARE(window.viewTo(), start + seconds);
    if (TrendWindow::Range(range) == TrendWindow::Range::All) {
        // The first point at the plot's left edge, the newest at its right.
        QCOMPARE(window.viewFrom(), start);
        QCOMPARE(window.temperatureSeries(0)->at(0).x(), double(start));
    } else {
        // Data all across the hour shown.
        QCOMPARE(window.viewFrom(), start + seconds - 3600);
        // The first drawn point may lie a little inside the left edge, so a minute is allowed. A
        // larger gap would mean that the hour is not filled.
        QVERIFY(window.temperatureSeries(0)->at(0).x() <= double(window.viewFrom() + 60));
    }
}

void TrendWindowTest::laterShowingKeepsTheOperatorsRange()
{
    TrendFeed feed;
    for (int second = 0; second < 240; ++second) {
        feed.reply(240);
        feed.step(1000);
    }
    ScriptedPrompts prompts;
    TrendWindow window(feed.history, prompts);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.range(), TrendWindow::Range::All);
    // A choice made by the operator, different from the range the window opened with.
    window.rangeButton(TrendWindow::Range::TenMinutes)->click();
    window.close();

    // Two hours on, the window shown again: the operator's range stays.
    for (int second = 0; second < 2 * 3600; ++second) {
        feed.reply(240);
        feed.step(1000);
    }
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QCOMPARE(window.range(), TrendWindow::Range::TenMinutes);
    QCOMPARE(window.viewTo() - window.viewFrom(), 600);
}

// The test class is declared in this source file, so the code moc generates for it is included
// here, after the declaration it needs.
QTEST_MAIN(TrendWindowTest)
#include "tst_trendwindow.moc"
