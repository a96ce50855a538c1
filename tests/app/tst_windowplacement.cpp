/*
 * Drives WindowPlacement at two levels. The rectangle arithmetic and the parsing of stored text
 * run as data tables with no window open, while the rest shows real widgets and compares their
 * frames with the panel's and the screen's. Placements reach the tests through SettingsStore,
 * which is pointed at a temporary directory and emptied before each row, so no row sees a place
 * left by another. The main function must describe the screens before the application object
 * exists, since the expected coordinates are worked out for those sizes.
 */
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "TrafficWindow.h"
#include "UnitSettingsDialog.h"
#include "WindowPlacement.h"
#include "frmMain.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QScreen>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

// Where the panel's own windows open: beside the panel where the screen
// has room, inside the screen always, and where the operator left them the
// last time, kept inside the screen. Run on offscreen screens of 1920 x 1080
// (an ordinary desktop's) and 1280 x 1024 beside it.
class WindowPlacementTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void besideFrame_data();
    void besideFrame();
    void keptInside_data();
    void keptInside();
    void parsePlace_data();
    void parsePlace();
    void panelWindowsOpenBesideThePanel_data();
    void panelWindowsOpenBesideThePanel();
    void operatorsPlaceRemembered();
    void rememberedPlaceKeptOnScreen_data();
    void rememberedPlaceKeptOnScreen();
    void placedByTheProgramNotRemembered();

private:
    // Holds the settings written during the run; it is deleted with the test object, so the user's
    // own configuration is not touched.
    QTemporaryDir m_config;
};

namespace {

// A stand-in for the panel: a window of the panel's outer size.
struct Panel {
    // Centres the widget on the primary screen: QRect(0, 0, 1920, 1080).center() is (959, 539), so
    // the corner lands at (779, 291). That leaves about 780 pixels on the right, enough for the
    // 640 wide windows the tests place beside it.
    Panel()
    {
        widget.setFixedSize(360, 495);
        const QRect room = QGuiApplication::primaryScreen()->availableGeometry();
        widget.move(room.center() - QPoint(180, 248));
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
    }
    QWidget widget;
};

// The tests take an empty result to mean that nothing has been stored under the key.
QString stored(const QString& key)
{
    return SettingsStore::read(QString::fromLatin1(WindowPlacement::kSection), key);
}

QRect room()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

} // namespace

void WindowPlacementTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    // Must come before the first access to the settings, because the configuration directory is
    // looked up from this variable.
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
    // Guards the numbers in the tests: it fails at once if the screen description written in main
    // was not used, or if part of the primary screen is reserved.
    QCOMPARE(room().size(), QSize(1920, 1080));
}

// Runs before every data row as well as every plain test. The file does not exist before the first
// write, so the result of the removal is ignored.
void WindowPlacementTest::init()
{
    QFile::remove(m_config.filePath(QStringLiteral("Tavrel_Unit_Monitor.conf")));
}

// Each row gives the panel's frame, the wanted size, the smallest acceptable size and the screen.
// The expected results show the order of choice: right, left, below, and last a place overlapping
// the panel. A side counts as having room once the smallest size fits there, and the window is
// then cut down to it.
void WindowPlacementTest::besideFrame_data()
{
    QTest::addColumn<QRect>("main");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QSize>("smallest");
    QTest::addColumn<QRect>("expected");
    QTest::addColumn<QRect>("screen");
    const QSize smallest(360, 200);
    // The panel ends at 780 + 360 = 1140, which becomes the window's left edge; the tops are equal
    // at 290.
    QTest::newRow("room on the right") << QRect(780, 290, 360, 495) << QSize(640, 480) << smallest
                                       << QRect(1140, 290, 640, 480) << QRect(0, 0, 1920, 1080);
    // Only 1920 - 1140 = 780 pixels remain for a width of 960. That is still above the smallest
    // 360, so the window is narrowed instead of being moved to another side.
    QTest::newRow("narrowed to the room on the right")
        << QRect(780, 290, 360, 495) << QSize(960, 560) << smallest << QRect(1140, 290, 780, 560)
        << QRect(0, 0, 1920, 1080);
    // The right side has 1920 - 1860 = 60 pixels, less than 360. The left has 1500, so the window
    // keeps its full width and starts at 1500 - 640 = 860.
    QTest::newRow("room only on the left")
        << QRect(1500, 100, 360, 495) << QSize(640, 480) << smallest << QRect(860, 100, 640, 480)
        << QRect(0, 0, 1920, 1080);
    // 220 pixels on the right and 200 on the left are both under 360, while 1080 - 495 = 585 below
    // takes the full height of 480.
    QTest::newRow("room only below") << QRect(200, 0, 1500, 495) << QSize(640, 480) << smallest
                                     << QRect(200, 495, 640, 480) << QRect(0, 0, 1920, 1080);
    // Below the panel 1080 - 700 = 380 pixels remain, so the height drops from 480 to 380, still
    // above the smallest 200.
    QTest::newRow("lowered to the room below")
        << QRect(200, 0, 1500, 700) << QSize(640, 480) << smallest << QRect(200, 700, 640, 380)
        << QRect(0, 0, 1920, 1080);
    // The sides offer 320 and 300 pixels and nothing remains below. At its smallest width the
    // window starts at 1920 - 360 = 1560 and covers a strip of the panel just 40 pixels wide, up
    // to 1600.
    QTest::newRow("no room: against the right edge, narrowed, level with the panel")
        << QRect(300, 100, 1300, 980) << QSize(640, 480) << smallest << QRect(1560, 100, 360, 480)
        << QRect(0, 0, 1920, 1080);
    // Against the bottom at the smallest height, the window starts at 1080 - 200 = 880 and covers
    // 640 x 120 pixels of a panel ending at 1000. Against the right edge it would cover 240 x 480,
    // which is more.
    QTest::newRow("no room: lowered against the bottom, where it covers the least")
        << QRect(100, 100, 1700, 900) << QSize(640, 480) << smallest << QRect(100, 880, 640, 200)
        << QRect(0, 0, 1920, 1080);
    // The unit settings on a screen of 1280 x 1024 with the panel in its
    // middle: the window covers the panel's foot rather than its fields.
    QTest::newRow("no room: the panel's foot rather than its fields")
        << QRect(458, 266, 364, 492) << QSize(686, 302) << QSize(686, 302)
        << QRect(458, 722, 686, 302) << QRect(0, 0, 1280, 1024);
    // Level with the panel the window would end at 900 + 480 = 1380, so its top is raised to 1080
    // - 480 = 600.
    QTest::newRow("level with the panel as far as the screen allows")
        << QRect(100, 900, 360, 100) << QSize(640, 480) << smallest << QRect(460, 600, 640, 480)
        << QRect(0, 0, 1920, 1080);
    // The width is cut to the 1920 - 360 = 1560 pixels right of the panel and the height to the
    // screen's 1080.
    QTest::newRow("larger than the screen: the screen's size")
        << QRect(0, 0, 360, 495) << QSize(4000, 3000) << smallest << QRect(360, 0, 1560, 1080)
        << QRect(0, 0, 1920, 1080);
}

void WindowPlacementTest::besideFrame()
{
    QFETCH(QRect, main);
    QFETCH(QSize, size);
    QFETCH(QSize, smallest);
    QFETCH(QRect, expected);
    QFETCH(QRect, screen);
    const QRect frame = WindowPlacement::besideFrame(main, screen, size, smallest);
    QCOMPARE(frame, expected);
    QVERIFY(screen.contains(frame));
}

// Only the corner may change here; the size comes back as given even when it exceeds the screen.
void WindowPlacementTest::keptInside_data()
{
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("inside: left alone") << QRect(100, 100, 640, 480) << QRect(100, 100, 640, 480);
    // The corner is pulled back to 1920 - 640 = 1280 and 1080 - 480 = 600.
    QTest::newRow("past the right and bottom edges")
        << QRect(1800, 1000, 640, 480) << QRect(1280, 600, 640, 480);
    QTest::newRow("past the left and top edges")
        << QRect(-300, -50, 640, 480) << QRect(0, 0, 640, 480);
    QTest::newRow("on a screen that is gone")
        << QRect(5000, 3000, 640, 480) << QRect(1280, 600, 640, 480);
    // Aligning the right edge would put the corner at 1920 - 2500 = -580, so the left and top
    // limits have to win over the right and bottom ones.
    QTest::newRow("larger than the screen: its top left corner in view")
        << QRect(500, 500, 2500, 1500) << QRect(0, 0, 2500, 1500);
}

void WindowPlacementTest::keptInside()
{
    QFETCH(QRect, frame);
    QFETCH(QRect, expected);
    QCOMPARE(WindowPlacement::keptInside(frame, QRect(0, 0, 1920, 1080)), expected);
}

// A place is x, y, width and height separated by commas. The corner may be negative, as a screen
// can lie left of or above the primary one, but width and height must be above zero.
void WindowPlacementTest::parsePlace_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QRect>("expected");
    QTest::newRow("four numbers") << "120,80,640,400" << true << QRect(120, 80, 640, 400);
    QTest::newRow("negative corner, blanks")
        << " -20, -5 ,640,400" << true << QRect(-20, -5, 640, 400);
    QTest::newRow("empty") << "" << false << QRect();
    QTest::newRow("three numbers") << "1,2,3" << false << QRect();
    QTest::newRow("five numbers") << "1,2,3,4,5" << false << QRect();
    QTest::newRow("a word") << "1,2,wide,4" << false << QRect();
    QTest::newRow("no width") << "1,2,0,4" << false << QRect();
    QTest::newRow("negative height") << "1,2,3,-4" << false << QRect();
}

void WindowPlacementTest::parsePlace()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QRect, expected);
    const std::optional<QRect> place = WindowPlacement::parsePlace(text);
    QCOMPARE(place.has_value(), valid);
    if (valid) {
        QCOMPARE(*place, expected);
        // Whatever placeText writes must be read back as the same rectangle, or a remembered
        // window would shift from one opening to the next.
        QCOMPARE(WindowPlacement::parsePlace(WindowPlacement::placeText(*place)), place);
    }
}

void WindowPlacementTest::panelWindowsOpenBesideThePanel_data()
{
    QTest::addColumn<QString>("window");
    // Index into QGuiApplication::screens(), in the order of the description in main: 0 is the
    // larger screen, 1 the smaller.
    QTest::addColumn<int>("screen");
    // Whether it fits beside the panel there; else it may cover the
    // panel's foot (its status bar), never its fields.
    QTest::addColumn<bool>("fits");
    QTest::addColumn<QString>("name");
    const struct {
        const char* row;
        const char* item;
        const char* name;
        bool fitsSmall;
    } windows[] = {
        // The unit settings and the trend are wider than the room on either
        // side of the panel on the smaller screen.
        {"unit settings", "mnuUnitSettings", "frmUnitSettings", false},
        {"traffic view", "mnuTraffic", "frmTraffic", true},
        {"terminal", "mnuTerminal", "frmTerminal", true},
        {"trend", "mnuTrend", "", false},
    };
    // Every window gets a row on both screens; on the larger one all of them are expected to fit
    // beside the panel.
    for (const auto& w : windows) {
        QTest::addRow("%s, 1920 x 1080", w.row) << w.item << 0 << true << w.name;
        QTest::addRow("%s, 1280 x 1024", w.row) << w.item << 1 << w.fitsSmall << w.name;
    }
}

void WindowPlacementTest::panelWindowsOpenBesideThePanel()
{
    QFETCH(QString, window);
    QFETCH(int, screen);
    QFETCH(bool, fits);
    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain panel(comm, prompts);
    // In the middle of the screen, as the start-up puts it.
    const QRect area = QGuiApplication::screens().at(screen)->availableGeometry();
    // The size has to be settled before the next line halves it to centre the panel.
    panel.adjustSize();
    panel.move(area.center() - QPoint(panel.width() / 2, panel.height() / 2));
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    const QRect panelFrame = panel.frameGeometry();
    QVERIFY(area.contains(panelFrame));

    // Taken before the action is triggered, so that a window created by the action can be told
    // from those that existed earlier, hidden or not. The trend has no name in the table and is
    // found this way.
    const QWidgetList tops = QApplication::topLevelWidgets();
    const QSet<QWidget*> before(tops.cbegin(), tops.cend());
    panel.findChild<QAction*>(window)->trigger();
    // The window of the item: one of the panel's own, or made on opening.
    QFETCH(QString, name);
    QWidget* opened = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (top != &panel && top->isVisible() &&
            (top->objectName() == name || !before.contains(top)))
            opened = top;
    }
    QVERIFY(opened);
    QVERIFY(QTest::qWaitForWindowExposed(opened));
    const QRect frame = opened->frameGeometry();
    const QString where = QStringLiteral("panel %1,%2 %3x%4, window %5,%6 %7x%8")
                              .arg(panelFrame.x())
                              .arg(panelFrame.y())
                              .arg(panelFrame.width())
                              .arg(panelFrame.height())
                              .arg(frame.x())
                              .arg(frame.y())
                              .arg(frame.width())
                              .arg(frame.height());
    QVERIFY2(area.contains(frame), qPrintable(where));
    if (fits) {
        QVERIFY2(!frame.intersects(panelFrame), qPrintable(where));
        // To the panel's right, level with it.
        QVERIFY2(frame.left() > panelFrame.right(), qPrintable(where));
        QCOMPARE(frame.top(), panelFrame.top());
    } else {
        // Below the panel's fields, whatever of the panel it covers.
        const QRect covered = frame.intersected(panelFrame);
        // The point mapped below is the first row under this field. If the frames did not meet,
        // the intersection would be a null rectangle with its top at 0 and the check would fail,
        // so these rows require an overlap confined to the panel's foot.
        const QWidget* lowest = panel.Text[12];
        QVERIFY2(covered.top() > lowest->mapToGlobal(QPoint(0, lowest->height())).y(),
                 qPrintable(where));
    }
    opened->close();
}

void WindowPlacementTest::operatorsPlaceRemembered()
{
    Panel panel;
    {
        // The inner scope ends the first window and its placement before the second pair is made,
        // so the place can reach the second only through the store.
        QWidget window;
        WindowPlacement placement(window, QStringLiteral("Probe"), &panel.widget, true);
        placement.placeFirst(QSize(640, 480), QSize(360, 200));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(stored(QStringLiteral("Probe")), QString());

        // The operator drags it elsewhere and makes it larger: the window
        // system moves it.
        window.windowHandle()->setGeometry(QRect(100, 150, 700, 500));
        // The new geometry arrives as an event from the platform, hence the polling.
        QTRY_COMPARE(window.geometry(), QRect(100, 150, 700, 500));
        // Written soon after, without waiting for the window to close.
        QTRY_VERIFY_WITH_TIMEOUT(!stored(QStringLiteral("Probe")).isEmpty(), 5000);
        // A second move followed at once by hiding: the stored text must already hold the last
        // position when hide() returns, with no wait for a delayed write.
        window.windowHandle()->setFramePosition(QPoint(120, 160));
        QTRY_COMPARE(window.pos(), QPoint(120, 160));
        window.hide();
        // The stored rectangle joins the frame's corner, from pos(), with the size without the
        // frame, here 120,160,700,500. Mixing the two any other way would make the window creep by
        // the frame's width.
        QCOMPARE(stored(QStringLiteral("Probe")),
                 WindowPlacement::placeText(QRect(window.pos(), QSize(700, 500))));
    }
    // Next time it opens there, though that covers the panel.
    QWidget again;
    WindowPlacement placement(again, QStringLiteral("Probe"), &panel.widget, true);
    placement.placeFirst(QSize(640, 480), QSize(360, 200));
    const std::optional<QRect> place = WindowPlacement::parsePlace(stored(QStringLiteral("Probe")));
    QVERIFY(place);
    // Checked before show(), so the place is applied in advance and the window does not jump after
    // appearing.
    QCOMPARE(QRect(again.pos(), again.size()), *place);
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    QCOMPARE(again.size(), QSize(700, 500));
    // Another window's place is its own.
    QCOMPARE(stored(QStringLiteral("Other")), QString());
}

void WindowPlacementTest::rememberedPlaceKeptOnScreen_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("resizable");
    // Where the frame ends up: "as stored", against the screen's "right"
    // edge, in its "top left" corner, filling it "all", in its "bottom
    // right" corner, or "beside" the panel as without a stored place.
    QTest::addColumn<QString>("where");
    QTest::addColumn<QSize>("size");
    QTest::newRow("on the screen: as it was")
        << "200,100,500,400" << true << "as stored" << QSize(500, 400);
    // The two screens together end at 1920 + 1280 = 3200. The window returns to the primary
    // screen, where the panel is, and keeps its height of 300.
    QTest::newRow("off the right of both screens")
        << "3500,300,500,400" << true << "right" << QSize(500, 400);
    QTest::newRow("above and left of the screen")
        << "-900,-700,500,400" << true << "top left" << QSize(500, 400);
    // Unlike keptInside alone, this also cuts the size. The empty QSize skips the size check,
    // since the whole frame is compared with the screen instead.
    QTest::newRow("larger than the screen: the screen's size")
        << "10,10,2500,1500" << true << "all" << QSize();
    // The stored 500 x 400 is ignored for the window's own 300 x 300. From 1700,900 that would
    // reach 2000 and 1200, past both edges, hence the corner.
    QTest::newRow("fixed size: only its place")
        << "1700,900,500,400" << false << "bottom right" << QSize(300, 300);
    QTest::newRow("not a place: beside the panel") << "here" << true << "beside" << QSize(640, 480);
}

void WindowPlacementTest::rememberedPlaceKeptOnScreen()
{
    QFETCH(QString, text);
    QFETCH(bool, resizable);
    QFETCH(QString, where);
    QFETCH(QSize, size);
    // Has to be stored before placeFirst(), which is where the place is expected to take effect.
    QVERIFY(SettingsStore::write(QString::fromLatin1(WindowPlacement::kSection),
                                 QStringLiteral("Probe"), text));
    Panel panel;
    QWidget window;
    if (!resizable)
        window.setFixedSize(300, 300);
    WindowPlacement placement(window, QStringLiteral("Probe"), &panel.widget, resizable);
    placement.placeFirst(QSize(640, 480), QSize(360, 200));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QRect frame = window.frameGeometry();
    QVERIFY(room().contains(frame));
    if (!size.isEmpty())
        QCOMPARE(window.size(), size);
    if (where == QLatin1String("as stored")) {
        QCOMPARE(window.pos(), QPoint(200, 100));
    } else if (where == QLatin1String("right")) {
        QCOMPARE(frame.right(), room().right());
        QCOMPARE(frame.top(), 300);
    } else if (where == QLatin1String("top left")) {
        QCOMPARE(frame.topLeft(), room().topLeft());
    } else if (where == QLatin1String("all")) {
        QCOMPARE(frame, room());
    } else if (where == QLatin1String("bottom right")) {
        QCOMPARE(frame.bottomRight(), room().bottomRight());
    } else {
        QVERIFY(!frame.intersects(panel.widget.frameGeometry()));
        QVERIFY(frame.left() > panel.widget.frameGeometry().right());
    }
}

void WindowPlacementTest::placedByTheProgramNotRemembered()
{
    // Only the operator's moves are remembered: the program's own, and a
    // window closed where it was put, leave the store alone.
    Panel panel;
    {
        QWidget window;
        WindowPlacement placement(window, QStringLiteral("Probe"), &panel.widget, true);
        placement.placeFirst(QSize(640, 480), QSize(360, 200));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Moves and sizes the widget through QWidget calls, whereas the operator's moves are
        // imitated through the window handle.
        window.move(window.pos() + QPoint(10, 10));
        window.resize(600, 400);
        placement.keepOnScreen();
        // Lets events already queued by these changes be delivered before the window hides, the
        // moment at which an operator's place would be stored.
        QTest::qWait(0);
        window.hide();
    }
    QCOMPARE(stored(QStringLiteral("Probe")), QString());
}

// Written out instead of using QTEST_MAIN because the platform is chosen while QApplication is
// being constructed. The temporary directory is declared first and so outlives the application.
int main(int argc, char* argv[])
{
    // Two screens side by side for the offscreen platform: an ordinary
    // desktop's and a smaller one.
    QTemporaryDir screens;
    QFile config(screens.filePath(QStringLiteral("screens.json")));
    if (!screens.isValid() || !config.open(QIODevice::WriteOnly))
        return 1;
    config.write(R"({"screens": [
        {"name": "desk", "x": 0, "y": 0, "width": 1920, "height": 1080,
         "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1},
        {"name": "small", "x": 1920, "y": 0, "width": 1280, "height": 1024,
         "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    // Flushes the description to disk before the platform plugin opens it by name.
    config.close();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + config.fileName().toLocal8Bit());
    QApplication app(argc, argv);
    WindowPlacementTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_windowplacement.moc"
