/*
 * Checks the main window's layout, menus, status bar, start-up, shutdown and mouse handling
 * without a serial device. Each test that needs a window builds its own fixture, in which a fake
 * serial control records what is written and injects what is received, scripted prompts answer
 * message boxes, and requests for the port settings dialog are only noted. Input goes in through
 * receive(), clicks or direct calls to the scheduler, and the effect is read from the widgets, the
 * pending or in-flight request, and the fake. Stored settings have to be written before startUp()
 * is called, and the settings file is removed before each test so that none of them carry over.
 */
#include "CommandLine.h"
#include "FakeSerialControl.h"
#include "FrameCodec.h"
#include "LogFile.h"
#include "PortConnection.h"
#include "ProtocolCore.h"
#include "RecordGrid.h"
#include "ScriptedPrompts.h"
#include "SettingsStore.h"
#include "TerminalView.h"
#include "frmMain.h"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The main window over a stand-in control and scripted message boxes; the
// port settings dialog is recorded instead of shown.
struct Fixture {
    // Declared ahead of the window because members are built in this order: the window is
    // constructed with references to both and has to be destroyed before them.
    FakeSerialControl comm;
    ScriptedPrompts prompts;
    frmMain window{comm, prompts};
    // One entry for each time the window asks for the dialog, so an empty list proves that it was
    // not wanted.
    QList<bool> propertiesShown; // modal?

    Fixture()
    {
        // The replacement returns at once and mends nothing, so for the window it is as if the
        // operator had left the dialog without choosing a working port.
        window.setPropertiesShower([this](bool modal) { propertiesShown.append(modal); });
    }

    // The unit's answer to record request `number`, once it is at the unit
    // (a record request goes out after a quiet line). A status poll put
    // between two record requests (at least one a second) is answered
    // first, with the same newest record.
    void answerRecord(int number, const QByteArray& status, const QByteArray& record)
    {
        // A reference, so each later look at it sees the scheduler's present state while the waits
        // below run the event loop.
        const RequestScheduler& scheduler = window.core().scheduler;
        QTRY_VERIFY(scheduler.inFlight());
        if (scheduler.inFlight()->letter == QLatin1Char('c')) {
            comm.receive(status);
            QTRY_VERIFY(scheduler.inFlight());
        }
        // A failed check here leaves only this helper; the calling test runs on, although it is
        // already marked as failed.
        QCOMPARE(scheduler.inFlight()->recordIndex, number);
        comm.receive(record);
    }
};

// Writes to the "Properties" section. Call it before startUp(), which is when the tests expect the
// values to take effect.
void store(const char* key, const char* value)
{
    QVERIFY(SettingsStore::write(QStringLiteral("Properties"), QString::fromLatin1(key),
                                 QString::fromLatin1(value)));
}

// Gives the text expected on the line for a payload, so that tests compare whole frames without
// spelling out checksums.
QString frameOf(const char* payload)
{
    return buildFrame(QString::fromLatin1(payload));
}

// Builds a status reply with a valid checksum. The numbers go in as upper-case hexadecimal: 235
// tenths become 00EB, and statusReply(3, 20) carries 03 and 14. The plus sign is fixed text, so
// tenths must not be negative, and both record arguments must stay within 0 to 255 to keep their
// two digits.
QByteArray statusReply(int lastRecord, int recordCount, qint32 tenths = 235)
{
    const QString data =
        QStringLiteral("+%1 06 32 %2 %3 00C8 00FA 15 000E10 000258 012C      21/11/10 09:05:03")
            .arg(tenths, 4, 16, QLatin1Char('0'))
            .arg(lastRecord, 2, 16, QLatin1Char('0'))
            .arg(recordCount, 2, 16, QLatin1Char('0'))
            .toUpper();
    // The checksum is worked out over the finished upper-case text; changing the case after
    // buildFrame() would spoil it. The line feed comes after the frame and is not part of it.
    return buildFrame(QStringLiteral("c ") + data).toLatin1() + '\n';
}

// The record number is written in decimal here, unlike in the status reply: record 12 begins
// "12/11/10" and record 3 "03/11/10". That makes the rows differ, and it stays two digits wide for
// the numbers up to 20 used below.
QByteArray recordReply(int number)
{
    return buildFrame(
               QStringLiteral("d %1/11/10 09:05:03 81 +00EB").arg(number, 2, 10, QLatin1Char('0')))
               .toLatin1() +
           '\n';
}

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void windowLayout();
    void rowsAndTips_data();
    void rowsAndTips();
    void menus();
    void statusBarPanels();
    void statusBarPanelsFitTheirTexts_data();
    void statusBarPanelsFitTheirTexts();
    void startUpWithNothingStored();
    void startUpWithEchoOn();
    void startUpWithRefusedSettings();
    void startUpWithUnopenablePort();
    void firstPollTwoSecondsAfterStartUp();
    void shutdownWithPortClosedAndLogOpen();
    void shutdownWaitsForOutput_data();
    void shutdownWaitsForOutput();
    void secondCloseDuringShutdownRefused();
    void settingButtonQueuesRequest();
    void clockLabel();
    void clockLabelClick_data();
    void clockLabelClick();
    void terminalHiddenAndShown();
    void terminalShownByLeftClickOnSurface_data();
    void terminalShownByLeftClickOnSurface();
    void longFieldTextShowsItsBeginning();
    void centredWithItsFrame();
    void portOpenFailingFromMenuEndsProgram();
    void staleValuesGreyUntilGoodStatusReply();
    void recordLoadProgressInStatusBar_data();
    void recordLoadProgressInStatusBar();
    void dtrMarkReadBack();

private:
    QTemporaryDir m_config;
};

void MainWindowTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    // Has to come before the first window or store() call, or the tests would read and change the
    // settings of the user running them.
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
}

void MainWindowTest::init()
{
    // Several tests store values, for example an echo setting or refused line settings; left
    // behind, they would change the start-up of the tests that expect nothing stored.
    QFile::remove(m_config.filePath(QStringLiteral("Tavrel_Unit_Monitor.conf")));
}

void MainWindowTest::windowLayout()
{
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.show();
    // Sizes, the status bar's height and the focus are settled only once the window is really on
    // the screen.
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    QCOMPARE(f.window.windowTitle(), QStringLiteral("Панель управления ЭЛК"));
    // Client area 5400 x 7050 twips: 360 x 470 pixels, the status bar inside it.
    const QWidget* client = f.window.centralWidget();
    // The 470 pixels of the client area are shared: 450 for the central widget and 20 for the
    // status bar checked next.
    QCOMPARE(client->size(), QSize(360, 450));
    QCOMPARE(f.window.statusBar()->height(), 20);
    QCOMPARE(f.window.Text[1]->geometry(), QRect(248, 16, 97, 29));
    QCOMPARE(f.window.MSFlexGrid1->geometry(), QRect(16, 296, 329, 145));
    QVERIFY(!(f.window.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!(f.window.windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(f.window.windowFlags() & Qt::WindowCloseButtonHint);
    // Equal limits are what keep the window from being resized.
    QCOMPARE(f.window.minimumSize(), f.window.maximumSize());
    // The lower-threshold row and the terminal lie outside the client area.
    QVERIFY(f.window.Text[7]->geometry().top() >= 470);
    QVERIFY(f.window.Command[8]->geometry().top() >= 470);
    // The terminal starts exactly at the right edge of the 360 pixel wide area. It is out of sight
    // by its position and not hidden, which is why it can hold the focus checked below.
    QCOMPARE(f.window.txtTerm->geometry().left(), 360);
    QVERIFY(!f.window.windowIcon().isNull());
    QVERIFY(f.window.txtTerm->hasFocus());
}

// The numbers under "minus" and "plus" are indexes into Command, with 0 for a row that has no
// buttons. The boxes come in different widths but, apart from the long status field, end at the
// same x: 272 + 49 and 216 + 105 are both 321, just left of the plus buttons at 328.
void MainWindowTest::rowsAndTips_data()
{
    QTest::addColumn<int>("field");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<int>("minus");
    QTest::addColumn<int>("plus");
    QTest::addColumn<bool>("centred");
    QTest::newRow("Text4 upper threshold") << 4 << QRect(272, 56, 49, 19) << 6 << 7 << true;
    QTest::newRow("Text5 overheat delay") << 5 << QRect(272, 80, 49, 19) << 2 << 1 << true;
    QTest::newRow("Text8 rotation period") << 8 << QRect(216, 104, 105, 19) << 12 << 11 << true;
    QTest::newRow("Text9 computer clock") << 9 << QRect(216, 152, 105, 19) << 0 << 0 << false;
    QTest::newRow("Text2 flash count") << 2 << QRect(272, 200, 49, 19) << 4 << 5 << true;
    QTest::newRow("Text6 flash pause") << 6 << QRect(272, 224, 49, 19) << 9 << 10 << true;
    QTest::newRow("Text11 status 1") << 11 << QRect(72, 248, 273, 19) << 0 << 0 << false;
    QTest::newRow("Text7 lower threshold") << 7 << QRect(272, 488, 49, 19) << 8 << 3 << true;
}

void MainWindowTest::rowsAndTips()
{
    QFETCH(int, field);
    QFETCH(QRect, place);
    QFETCH(int, minus);
    QFETCH(int, plus);
    QFETCH(bool, centred);
    Fixture f;
    // Geometry and tips are set when the window is built, so neither startUp() nor show() is
    // needed.
    QLineEdit* text = f.window.Text[field];
    QCOMPARE(text->geometry(), place);
    QVERIFY(!text->toolTip().isEmpty());
    QCOMPARE(bool(text->alignment() & Qt::AlignHCenter), centred);
    if (minus) {
        QCOMPARE(f.window.Command[minus]->text(), QStringLiteral("-"));
        QCOMPARE(f.window.Command[plus]->text(), QStringLiteral("+"));
        // Only the minus button's top is tied to the row; the plus button is tied to its column
        // further down.
        QCOMPARE(f.window.Command[minus]->geometry().top(), place.top());
        QCOMPARE(f.window.Command[minus]->size(), QSize(17, 17));
        QCOMPARE(f.window.Command[plus]->geometry().left(), 328);
    }
}

void MainWindowTest::menus()
{
    Fixture f;
    const QList<QAction*> tops = f.window.menuBar()->actions();
    // The views' own menu and the unit's settings come after the three of
    // the panel, all on one row above it.
    QCOMPARE(tops.size(), 5);
    QCOMPARE(tops[0]->text(), QStringLiteral("&Файл"));
    QCOMPARE(tops[1]->text(), QStringLiteral("&COM порт"));
    QCOMPARE(tops[2]->text(), QStringLiteral("&Параметры связи"));
    QCOMPARE(tops[3]->text(), QStringLiteral("&Вид"));
    QCOMPARE(tops[4]->text(), QStringLiteral("&ЭЛК"));
    // A menu bar that is too narrow wraps its entries onto a second row; equal tops show that this
    // has not happened.
    for (QAction* top : tops)
        QCOMPARE(f.window.menuBar()->actionGeometry(top).top(),
                 f.window.menuBar()->actionGeometry(tops[0]).top());
    QStringList viewItems;
    for (QAction* a : tops[3]->menu()->actions())
        viewItems.append(a->isSeparator() ? QStringLiteral("-") : a->text());
    // Only the first three entries are fixed here, so more may follow them in this menu without
    // breaking the test.
    QCOMPARE(viewItems.mid(0, 3),
             (QStringList{"График температуры", "Терминал", "Обмен с блоком"}));
    QStringList unitItems;
    for (QAction* a : tops[4]->menu()->actions())
        unitItems.append(a->text());
    QCOMPARE(unitItems, QStringList{"Уставки блока..."});
    QStringList fileItems;
    for (QAction* a : tops[0]->menu()->actions())
        fileItems.append(a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(fileItems, (QStringList{"&Open Log File...", "&Close Log File", "-",
                                     "&Transmit Text File...", "-", "E&xit"}));
    QStringList lineItems;
    for (QAction* a : tops[2]->menu()->actions())
        lineItems.append(a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(lineItems,
             (QStringList{"&InputLen...", "&RThreshold...", "&SThreshold...", "P&arityReplace...",
                          "&DTREnable", "-", "&CDHolding...", "CTSH&olding...", "DSRHo&lding..."}));
    QVERIFY(!f.window.mnuCloseLog->isEnabled());
    QVERIFY(!f.window.mnuSendText->isEnabled());
    QVERIFY(f.window.mnuOpenLog->isEnabled());
    // Takes in all actions below the window, whether in a menu or not. No start-up has run, so the
    // mark that an open port puts on its menu entry is not there yet.
    for (QAction* a : f.window.findChildren<QAction*>()) {
        QVERIFY2(!a->isChecked(), qPrintable(a->text()));
        QVERIFY(a->shortcut().isEmpty());
    }
}

void MainWindowTest::statusBarPanels()
{
    // These are the texts before startUp(): bare captions, to which the line settings and the link
    // state are added later.
    Fixture f;
    const auto* settings = f.window.statusBar()->findChild<QLabel*>(QStringLiteral("Settings"));
    const auto* status = f.window.statusBar()->findChild<QLabel*>(QStringLiteral("Status"));
    const auto* connect = f.window.statusBar()->findChild<QLabel*>(QStringLiteral("ConnectTime"));
    QVERIFY(settings && status && connect);
    QCOMPARE(settings->text(), QStringLiteral("Параметры:"));
    QCOMPARE(status->text(), QStringLiteral("Статус:"));
    QCOMPARE(connect->text(), QString());
    QCOMPARE(settings->toolTip(), QStringLiteral("Communications Port Settings"));
    QCOMPARE(connect->toolTip(), QStringLiteral("Connect Time"));
    QVERIFY(settings->width() > status->width());
    QVERIFY(status->width() > connect->width());
}

// The key is the object name of the panel to measure, and the text is the longest one expected
// there. The space at the end of the connect time counts towards its width.
void MainWindowTest::statusBarPanelsFitTheirTexts_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("text");
    QTest::newRow("settings at the widest speed, 1.5 stop bits") << "Settings"
                                                                 << "Параметры: 256000,n,8,1.5";
    QTest::newRow("settings at 115200") << "Settings"
                                        << "Параметры: 115200,n,8,1";
    QTest::newRow("off-line") << "Status"
                              << "Статус: OffLine";
    QTest::newRow("on-line") << "Status"
                             << "Статус: OnLine";
    QTest::newRow("connect time before midnight") << "ConnectTime"
                                                  << "23:59:59 ";
    QTest::newRow("a full load of 255 records") << "RecordLoad"
                                                << "255/255";
}

void MainWindowTest::statusBarPanelsFitTheirTexts()
{
    QFETCH(QString, key);
    QFETCH(QString, text);
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    auto* progress = f.window.statusBar()->findChild<QProgressBar*>(QStringLiteral("RecordLoad"));
    QVERIFY(progress);
    // All four at once, as during a record load.
    f.comm.receive(statusReply(0xFF, 0xFF));
    QVERIFY(progress->isVisible());
    QTRY_COMPARE(progress->text(), QStringLiteral("0/255"));

    auto* panel = f.window.statusBar()->findChild<QWidget*>(key);
    QVERIFY(panel);
    // The text is only measured, in the panel's own font; it is never put into the panel.
    const int textWidth = panel->fontMetrics().horizontalAdvance(text);
    int room = panel->contentsRect().width();
    // A label's contents rectangle already leaves out its frame. A progress bar draws its frame
    // through the style, so the frame width is taken off both sides by hand.
    if (panel == progress) {
        const int frame = panel->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, panel);
        room = panel->width() - 2 * frame;
    }
    // The message names the font because the outcome depends on which one the system supplies.
    QVERIFY2(room >= textWidth, qPrintable(QStringLiteral("%1 needs %2 px, has %3 (font %4)")
                                               .arg(text)
                                               .arg(textWidth)
                                               .arg(room)
                                               .arg(QFontInfo(panel->font()).family())));
    // In the order of their size, inside the window's unchanged width.
    QVERIFY(panel->geometry().right() < f.window.statusBar()->width());
    // The window must not have grown to make room for the load display.
    QCOMPARE(f.window.centralWidget()->width(), 360);
    QCOMPARE(f.window.statusBar()->width(), 360);
    const auto* settings = f.window.statusBar()->findChild<QLabel*>(QStringLiteral("Settings"));
    const auto* status = f.window.statusBar()->findChild<QLabel*>(QStringLiteral("Status"));
    const auto* connect = f.window.statusBar()->findChild<QLabel*>(QStringLiteral("ConnectTime"));
    QVERIFY(settings->geometry().right() < status->geometry().left());
    QVERIFY(status->geometry().right() < connect->geometry().left());
    QVERIFY(connect->geometry().right() < progress->geometry().left());
    QVERIFY(settings->width() > status->width());
    QVERIFY(status->width() > connect->width());
}

// Pins the defaults: port 13 at 9600,n,8,1, local echo off and a status request waiting. Nothing
// has been written yet, because the request goes out only when the scheduler's timer fires.
void MainWindowTest::startUpWithNothingStored()
{
    Fixture f;
    QVERIFY(f.window.startUp());
    // An empty "Echo" reads as off and the start-up goes on.
    QVERIFY(!f.window.LocalEcho);
    QVERIFY(f.prompts.messages.isEmpty());
    QVERIFY(f.comm.PortOpen());
    QCOMPARE(f.comm.CommPort(), 13);
    QCOMPARE(f.window.core().scheduler.PendingRequest, QStringLiteral("c"));
    QVERIFY(f.window.core().scheduler.Timer2.isActive());
    QCOMPARE(f.window.state().SeenRecordIndex, kNoRecordSeen);
    QVERIFY(f.window.MSFlexGrid1->isHidden());
    QVERIFY(f.window.mnuOpen->isChecked());
    QVERIFY(f.window.mnuSendText->isEnabled());
    QCOMPARE(f.window.statusPanelText(QStringLiteral("Settings")),
             QStringLiteral("Параметры: 9600,n,8,1"));
    QVERIFY(f.propertiesShown.isEmpty());
    QVERIFY(f.comm.written.isEmpty());
}

void MainWindowTest::startUpWithEchoOn()
{
    store("Echo", "True");
    store("Settings", "19200,e,7,2");
    store("Handshaking", "2");
    // Stored only to be disregarded: the port opened below is 13 and not 1.
    store("CommPort", "1");
    Fixture f;
    QVERIFY(f.window.startUp());
    QVERIFY(f.window.LocalEcho);
    QCOMPARE(f.comm.Settings(), QStringLiteral("19200,e,7,2"));
    QCOMPARE(f.comm.Handshaking(), 2);
    QCOMPARE(f.comm.CommPort(), 13);
    QVERIFY(f.comm.PortOpen());
}

// Refused line settings are not fatal. The operator gets one message naming the bad text and the
// dialog without modality, and startUp() still returns true, but the port stays closed and no
// polling begins.
void MainWindowTest::startUpWithRefusedSettings()
{
    store("Settings", "9600,x,8,1");
    Fixture f;
    QVERIFY(f.window.startUp());
    QCOMPARE(f.prompts.messages.size(), 1);
    QVERIFY(f.prompts.messages.first().text.contains(QStringLiteral("9600,x,8,1")));
    QCOMPARE(f.prompts.messages.first().icon, UserPrompts::Icon::None);
    QCOMPARE(f.propertiesShown, QList<bool>{false});
    QVERIFY(!f.comm.PortOpen());
    QVERIFY(!f.window.core().scheduler.Timer2.isActive());
    // The idle state is the word "None" and not an empty string.
    QCOMPARE(f.window.core().scheduler.PendingRequest, QStringLiteral("None"));
}

void MainWindowTest::startUpWithUnopenablePort()
{
    Fixture f;
    // Set before startUp(), which makes the attempt to open the port. The recorded dialog changes
    // nothing, so the failure is final.
    f.comm.refuseOpen = true;
    f.comm.refuseReason = QStringLiteral("Cannot open port 13");
    QVERIFY(!f.window.startUp());
    // No message: the port settings dialog, modally, then the program ends.
    QVERIFY(f.prompts.messages.isEmpty());
    QCOMPARE(f.propertiesShown, QList<bool>{true});
    QVERIFY(!f.window.core().scheduler.Timer2.isActive());
    // It ends as a failure, saying why on standard error.
    QCOMPARE(f.window.startUpFailure(), QStringLiteral("Cannot open port 13"));
    // The printed line adds the program's name in front and a line feed behind the reason.
    QCOMPARE(startUpFailureMessage(f.window.startUpFailure()),
             QStringLiteral("tavrel-unit-monitor: Cannot open port 13\n"));
}

void MainWindowTest::firstPollTwoSecondsAfterStartUp()
{
    Fixture f;
    // Started ahead of startUp(), so the time measured also contains the start-up itself and can
    // only come out longer than the timer's wait.
    QElapsedTimer clock;
    clock.start();
    QVERIFY(f.window.startUp());
    QTest::qWait(1000);
    QVERIFY(f.comm.written.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(f.comm.written, QStringList{frameOf("c ")}, 5000);
    // The limit lies below the nominal two seconds to allow for timers that fire a little early.
    QVERIFY(clock.elapsed() >= 1800);
    QCOMPARE(f.window.statusPanelText(QStringLiteral("Status")), QStringLiteral("Статус: OffLine"));
}

void MainWindowTest::shutdownWithPortClosedAndLogOpen()
{
    Fixture f;
    QVERIFY(f.window.startUp());
    // Closed behind the window's back, so shutDown() meets a port that is already shut while a log
    // is still open.
    f.comm.setPortOpen(false);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("session.log"));
    // Stands in for the file dialog, which would block the test.
    f.window.log().setFileChooser([path] { return path; });
    f.window.log().OpenLogFile();
    QVERIFY(f.window.log().isLogOpen());
    QCOMPARE(f.window.windowTitle(), QStringLiteral("Панель управления ЭЛК - session.log"));
    f.comm.outBufferCount = 10; // would never drain, but the port is closed
    QVERIFY(f.window.shutDown());
    QVERIFY(!f.window.log().isLogOpen());
    QVERIFY(f.prompts.messages.isEmpty());
    QCOMPARE(f.window.windowTitle(), QStringLiteral("Панель управления ЭЛК"));
}

// One answer is listed for each time the question is expected. Retry waits again and asks again,
// so that row needs a second answer to come to an end.
void MainWindowTest::shutdownWaitsForOutput_data()
{
    using A = UserPrompts::Answer;
    QTest::addColumn<QList<UserPrompts::Answer>>("answers");
    QTest::addColumn<bool>("ends");
    QTest::newRow("abort keeps running") << QList<A>{A::Abort} << false;
    QTest::newRow("retry then ignore") << QList<A>{A::Retry, A::Ignore} << true;
    QTest::newRow("ignore") << QList<A>{A::Ignore} << true;
}

void MainWindowTest::shutdownWaitsForOutput()
{
    QFETCH(QList<UserPrompts::Answer>, answers);
    QFETCH(bool, ends);
    Fixture f;
    QVERIFY(f.window.startUp());
    // Shortens the wait for the output to drain; the fake's count stays at 10, so every wait runs
    // its full length.
    f.window.setDrainWaitMs(100);
    f.comm.outBufferCount = 10;
    f.prompts.answers = answers;
    QCOMPARE(f.window.shutDown(), ends);
    // As many questions as answers shows that Abort and Ignore stop the asking at once and Retry
    // leads to exactly one more round.
    QCOMPARE(f.prompts.messages.size(), answers.size());
    for (const auto& asked : f.prompts.messages) {
        QCOMPARE(asked.text, QStringLiteral("Data cannot be sent"));
        QCOMPARE(asked.buttons, UserPrompts::Buttons::AbortRetryIgnore);
        QCOMPARE(asked.icon, UserPrompts::Icon::Question);
    }
    // Abort cancels the shutdown as a whole, so the port has to stay open for the program to go
    // on.
    QCOMPARE(f.comm.PortOpen(), !ends);
}

void MainWindowTest::secondCloseDuringShutdownRefused()
{
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.show();
    f.window.setDrainWaitMs(300);
    f.comm.outBufferCount = 10;
    f.prompts.answers = {UserPrompts::Answer::Abort};
    // Starts as true so that the test fails if the timer below never gets to run.
    bool secondAccepted = true;
    // Fires at 50 ms, inside the 300 ms during which close() is waiting for the output. That works
    // only because the wait lets events through, and for the same reason a second close can arrive
    // at all.
    QTimer::singleShot(50, &f.window, [&] {
        QCloseEvent again;
        QCoreApplication::sendEvent(&f.window, &again);
        secondAccepted = again.isAccepted();
    });
    QVERIFY(!f.window.close());
    QVERIFY(!secondAccepted);
    QVERIFY(f.window.isVisible());
    // One question in total: the refused second close neither asked again nor used up an answer.
    QCOMPARE(f.prompts.messages.size(), 1);
}

void MainWindowTest::settingButtonQueuesRequest()
{
    Fixture f;
    QVERIFY(f.window.startUp());
    // Set by hand because no status reply has come in to supply the thresholds the button starts
    // from.
    f.window.state().UpperThreshold = 250;
    f.window.state().LowerThreshold = 200;
    f.window.Command[7]->click();
    QCOMPARE(f.window.core().scheduler.PendingRequest, QStringLiteral("f"));
    f.window.core().scheduler.SendPendingRequest();
    // The button adds one to the upper threshold: 250 becomes 251, which is 00FB. The lower one,
    // 200 or 00C8, is sent unchanged and comes first. SendPendingRequest() is called directly to
    // save waiting for the timer.
    QCOMPARE(f.comm.written, QStringList{frameOf("f 00C8 00FB")});
}

void MainWindowTest::clockLabel()
{
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    QLabel* label8 = f.window.Label8;
    QCOMPARE(label8->text(), QStringLiteral("Текущее время по ЭЛК"));
    QTest::mouseMove(label8, QPoint(5, 5));
    QTRY_COMPARE(label8->text(), QStringLiteral("Синхронизировать"));
    // Onto another control: the caption stays.
    QTest::mouseMove(f.window.Text[1], QPoint(5, 5));
    QCOMPARE(label8->text(), QStringLiteral("Синхронизировать"));
    // Over the window's own surface: both captions come back.
    f.window.Label26->setText(QStringLiteral("x"));
    QTest::mouseMove(f.window.centralWidget(), QPoint(5, 5));
    QTRY_COMPARE(label8->text(), QStringLiteral("Текущее время по ЭЛК"));
    QCOMPARE(f.window.Label26->text(), QStringLiteral("Текущее время по компьютеру"));

    QTest::mouseClick(label8, Qt::LeftButton);
    QCOMPARE(f.window.core().scheduler.PendingRequest, QStringLiteral("b"));
    // Put back to the status request so that the next check cannot pass on what the previous click
    // left behind.
    f.window.core().scheduler.PendingRequest = QStringLiteral("c");
    QTest::mouseDClick(label8, Qt::LeftButton);
    QCOMPARE(f.window.core().scheduler.PendingRequest, QStringLiteral("b"));
    f.window.core().scheduler.PendingRequest = QStringLiteral("c");
    QTest::mouseClick(f.window.Label26, Qt::LeftButton);
    QCOMPARE(f.window.core().scheduler.PendingRequest, QStringLiteral("c"));
}

void MainWindowTest::terminalHiddenAndShown()
{
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    // Gives the terminal some content, so the last check can tell showing it again from starting
    // it afresh.
    f.window.core().pipeline.ProcessReceivedText(QStringLiteral("hello\r\n"));
    // Sent to the viewport, since that is the part of a scrolling view that receives the mouse.
    QTest::mouseDClick(f.window.txtTerm->viewport(), Qt::LeftButton);
    QVERIFY(f.window.txtTerm->isHidden());
    // A click on a control does not bring it back; one on the background does.
    QTest::mouseClick(f.window.Text[1], Qt::LeftButton);
    QVERIFY(f.window.txtTerm->isHidden());
    // The point is given because the default is the widget's centre; this corner is free of
    // controls.
    QTest::mouseClick(f.window.centralWidget(), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(!f.window.txtTerm->isHidden());
    QCOMPARE(f.window.txtTerm->terminalText(), QStringLiteral("hello\r\n"));
}

// The clock is set by a whole left click: press and release of the left button, both on the label.
// A row that does not set it must leave the "c" from start-up pending.
void MainWindowTest::clockLabelClick_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("releasedOverLabel");
    QTest::addColumn<bool>("sets");
    QTest::newRow("left click") << Qt::LeftButton << true << true;
    QTest::newRow("pressed on it, released elsewhere") << Qt::LeftButton << false << false;
    QTest::newRow("right click") << Qt::RightButton << true << false;
}

void MainWindowTest::clockLabelClick()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, releasedOverLabel);
    QFETCH(bool, sets);
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    QLabel* label8 = f.window.Label8;
    // Lies 40 pixels past the label's right edge. The release still goes to the label, as it does
    // for a real mouse that was pressed there.
    const QPoint release = releasedOverLabel ? QPoint(5, 5) : QPoint(label8->width() + 40, 5);
    QTest::mousePress(label8, button, {}, QPoint(5, 5));
    QTest::mouseRelease(label8, button, {}, release);
    QCOMPARE(f.window.core().scheduler.PendingRequest,
             sets ? QStringLiteral("b") : QStringLiteral("c"));
}

void MainWindowTest::terminalShownByLeftClickOnSurface_data()
{
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<bool>("releasedOverControl");
    QTest::addColumn<bool>("shown");
    QTest::newRow("left click on the surface") << Qt::LeftButton << false << true;
    QTest::newRow("right click on the surface") << Qt::RightButton << false << false;
    QTest::newRow("middle click on the surface") << Qt::MiddleButton << false << false;
    QTest::newRow("pressed on the surface, released over a field")
        << Qt::LeftButton << true << false;
}

void MainWindowTest::terminalShownByLeftClickOnSurface()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(bool, releasedOverControl);
    QFETCH(bool, shown);
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    // Hidden directly, so this test does not depend on the double click that normally does it.
    f.window.txtTerm->hide();
    QWidget* client = f.window.centralWidget();
    const QPoint surface(5, 5);
    // Guards the choice of point: if the layout ever put a control here, the test would no longer
    // be clicking the surface.
    QVERIFY(!client->childAt(surface));
    const QPoint release = releasedOverControl ? f.window.Text[1]->geometry().center() : surface;
    QTest::mousePress(client, button, {}, surface);
    // The press alone must not bring the terminal back; the decision falls at the release, which
    // may be over a field.
    QVERIFY(f.window.txtTerm->isHidden());
    QTest::mouseRelease(client, button, {}, release);
    QCOMPARE(f.window.txtTerm->isVisible(), shown);
}

void MainWindowTest::longFieldTextShowsItsBeginning()
{
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    QLineEdit* field = f.window.Text[5];
    const QString text = QStringLiteral("1234567890123456789012345678901234567890");
    // Without a text wider than the field there would be no scrolling, and the checks below would
    // prove nothing.
    QVERIFY(field->fontMetrics().horizontalAdvance(text) > field->width());
    // Setting a line edit's text moves its caret to the end, which would show the tail of a long
    // text. The field has to put the caret back to the start.
    f.window.setFieldText(5, text);
    QCOMPARE(field->text(), text);
    // Painted, the view is scrolled to the start: the caret stands at the
    // left edge.
    field->grab();
    QCOMPARE(field->cursorPosition(), 0);
    QVERIFY(field->inputMethodQuery(Qt::ImCursorRectangle).toRect().left() < field->width() / 4);
}

void MainWindowTest::centredWithItsFrame()
{
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    const QRect screen = f.window.screen()->geometry();
    // Centred with the outer size, title bar and borders included, once
    // the frame is known.
    QTRY_VERIFY(qAbs(f.window.frameGeometry().center().y() - screen.center().y()) <= 1);
    QVERIFY(qAbs(f.window.frameGeometry().center().x() - screen.center().x()) <= 1);
}

// Closing by the menu brings up no dialog; only the failed reopening does. Because the recorded
// dialog repairs nothing, the window then closes itself.
void MainWindowTest::portOpenFailingFromMenuEndsProgram()
{
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    f.window.mnuOpen->trigger(); // closes the open port
    QVERIFY(!f.comm.PortOpen());
    QVERIFY(f.propertiesShown.isEmpty());
    // Turned on only now, so that the start-up above could open the port.
    f.comm.refuseOpen = true;
    f.window.mnuOpen->trigger();
    // No message: the port settings dialog, modally, then the window closes.
    QVERIFY(f.prompts.messages.isEmpty());
    QCOMPARE(f.propertiesShown, QList<bool>{true});
    QVERIFY(!f.window.core().scheduler.Timer2.isActive());
    QVERIFY(!f.window.isVisible());
}

void MainWindowTest::staleValuesGreyUntilGoodStatusReply()
{
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.show();
    QLineEdit* field = f.window.Text[4];
    const QColor fresh = field->palette().color(QPalette::Active, QPalette::Text);
    const QColor stale = field->palette().color(QPalette::Disabled, QPalette::Text);
    // If the style drew both groups in one colour, the comparisons below could not tell stale from
    // fresh.
    QVERIFY(fresh != stale);
    const auto textColour = [&](int number) {
        // Reads the active group throughout, so the grey must come from a changed palette and not
        // from the field being disabled.
        return f.window.Text[number]->palette().color(QPalette::Active, QPalette::Text);
    };

    f.comm.receive(statusReply(3, 0));
    QVERIFY(!f.window.fieldsStale());
    const QString upper = f.window.fieldText(4);

    // The watchdog finds the line silent: values look stale, texts stay.
    f.window.core().scheduler.watchdogTick();
    QVERIFY(f.window.fieldsStale());
    for (int number = 1; number <= 12; ++number)
        QCOMPARE(textColour(number), stale);
    QCOMPARE(f.window.fieldText(4), upper);

    // A status reply whose checksum does not match updates the texts but
    // they still look stale.
    QByteArray bad = statusReply(3, 0, 240);
    // The third byte from the end is a checksum digit. A '0' turns into '1' and anything else into
    // '0', so the digit is certain to change and the checksum certain to fail.
    bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
    f.comm.receive(bad);
    // 240 tenths read 24.0: the text is taken over even from the bad reply, and only the grey look
    // tells that it is in doubt. QLocale supplies the decimal mark the window uses.
    QCOMPARE(f.window.fieldText(1), QLocale().toString(24.0, 'f', 1));
    QVERIFY(f.window.fieldsStale());

    // A third value, again with a valid checksum, is what ends the stale look.
    f.comm.receive(statusReply(3, 0, 245));
    QVERIFY(!f.window.fieldsStale());
    for (int number = 1; number <= 12; ++number)
        QCOMPARE(textColour(number), fresh);
}

void MainWindowTest::recordLoadProgressInStatusBar_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("all records read") << "read";
    QTest::newRow("cut short by a button") << "button";
    QTest::newRow("cut short by the watchdog") << "watchdog";
}

// The three endings share a first part: a status reply announcing 20 records starts the load, and
// 12 of them are answered, which leaves 8 for the endings to deal with. In each case the progress
// bar has to disappear.
void MainWindowTest::recordLoadProgressInStatusBar()
{
    QFETCH(QString, end);
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    auto* progress = f.window.statusBar()->findChild<QProgressBar*>(QStringLiteral("RecordLoad"));
    QVERIFY(progress);
    QVERIFY(progress->isHidden());
    // After the three panels of the status bar.
    const auto* connectTime =
        f.window.statusBar()->findChild<QLabel*>(QStringLiteral("ConnectTime"));

    f.comm.receive(statusReply(3, 20));
    QVERIFY(progress->isVisible());
    QVERIFY(progress->geometry().left() >= connectTime->geometry().right());
    QVERIFY(progress->geometry().right() < f.window.statusBar()->width());
    // The maximum is the record count from the reply, not the newest record number, 3, which is
    // sent along with it.
    QCOMPARE(progress->maximum(), 20);
    QCOMPARE(progress->value(), 0);
    for (int number = 1; number <= 12; ++number) {
        f.answerRecord(number, statusReply(3, 20), recordReply(number));
        // Counted once the quiet line after the row has passed.
        QTRY_COMPARE(progress->value(), number);
    }
    QCOMPARE(progress->toolTip(), QStringLiteral("Записи: 12 из 20"));
    if (end == QLatin1String("read")) {
        for (int number = 13; number <= 20; ++number)
            f.answerRecord(number, statusReply(3, 20), recordReply(number));
    } else if (end == QLatin1String("button")) {
        // The button's request takes the turn after whatever is on its way
        // (record 13 or a status poll, depending on whether the poll fell
        // due); no later record goes out before it. Its acknowledgement and
        // the status poll after it end the load.
        f.window.Command[7]->click();
        const RequestScheduler& scheduler = f.window.core().scheduler;
        bool acknowledged = false;
        // Three turns are enough for a status poll, record 13 and the button's own request; the
        // fourth is a reserve. The limit stops the test from looping for ever if the request never
        // comes.
        for (int turn = 0; turn < 4 && !acknowledged; ++turn) {
            QTRY_VERIFY(scheduler.inFlight());
            // Copied, since answering changes what is in flight and the old values are needed for
            // the comparison at the end of the turn.
            const auto request = *scheduler.inFlight();
            if (request.letter == QLatin1Char('c')) {
                f.comm.receive(statusReply(3, 20));
            } else if (request.letter == QLatin1Char('d')) {
                // Record 13 may already be under way, but a higher number here would mean that the
                // load had gone on ahead of the button.
                QCOMPARE(request.recordIndex, 13);
                f.comm.receive(recordReply(13));
            } else {
                // The unit acknowledges a setting by sending its letter back without data, so the
                // reply is built from the request itself.
                f.comm.receive(buildFrame(QString(request.letter) + QLatin1Char(' ')).toLatin1() +
                               '\n');
                acknowledged = true;
            }
            // Waits until the answered request is gone, so the next turn does not answer it twice.
            // The record number is compared as well because two record requests share the letter.
            QTRY_VERIFY(!scheduler.inFlight() || scheduler.inFlight()->letter != request.letter ||
                        scheduler.inFlight()->recordIndex != request.recordIndex);
        }
        QVERIFY(acknowledged);
        QTRY_COMPARE(scheduler.inFlight()->letter, QLatin1Char('c'));
        f.comm.receive(statusReply(3, 20));
    } else {
        // A silent line ends the load at once, without any further reply.
        f.window.core().scheduler.watchdogTick();
    }
    // The last row read is written once the quiet line after it has passed.
    QTRY_VERIFY(progress->isHidden());
}

// The menu's mark has to agree with what the control reports after each of the two toggles, first
// on and then off.
void MainWindowTest::dtrMarkReadBack()
{
    Fixture f;
    QVERIFY(f.window.startUp());
    f.window.mnuDTREnable->trigger();
    QCOMPARE(f.window.mnuDTREnable->isChecked(), f.comm.DTREnable());
    QVERIFY(f.comm.DTREnable());
    f.window.mnuDTREnable->trigger();
    QVERIFY(!f.window.mnuDTREnable->isChecked());
    QVERIFY(!f.comm.DTREnable());
}

QTEST_MAIN(MainWindowTest)
#include "tst_mainwindow.moc"
