/*
 * Checks how PortConnection opens and closes a port, with a fake control in place of the serial
 * line. Window stands in for the user interface: wire() gives the connection callbacks that append
 * to lists, so a test can read back what was shown and in what order. One command,
 * portOpenCommand(), opens a closed port and closes an open one. The clock is the Window's own
 * field, which the tests move by hand, so connect times come out exact.
 */
#include "FakeSerialControl.h"
#include "PortConnection.h"

#include <QtTest>

namespace {

// The status bar panels and menu items as the main window would keep them.
struct Window {
    QStringList settingsPanel;
    QStringList connectTimePanel;
    QList<bool> menuStates;
    int failures = 0;
    QDateTime now = QDateTime(QDate(2024, 3, 1), QTime(10, 0, 0));

    // The callbacks hold a pointer to this Window, so it must stay in place and alive until the
    // connection has made its last call.
    void wire(PortConnection& connection)
    {
        connection.setSettingsPanel([this](const QString& t) { settingsPanel << t; });
        connection.setConnectTimePanel([this](const QString& t) { connectTimePanel << t; });
        connection.setMenuState([this](bool open) { menuStates << open; });
        connection.setFailureHandler([this] { ++failures; });
        connection.setClock([this] { return now; });
    }
};

} // namespace

class TestPortConnection : public QObject {
    Q_OBJECT
private slots:
    void formatConnectTime_data();
    void formatConnectTime();
    void timerAtStart();
    void openThenClose();
    void reopenRestartsConnectTime();
    void openRefused();
    void timerTicksWriteThePanel();
};

void TestPortConnection::formatConnectTime_data()
{
    QTest::addColumn<qint64>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("nothing") << qint64(0) << "00:00:00 ";
    QTest::newRow("hours minutes seconds") << qint64(3723) << "01:02:03 ";
    QTest::newRow("last second of a day") << qint64(86399) << "23:59:59 ";
    QTest::newRow("a whole day is dropped") << qint64(86400) << "00:00:00 ";
    QTest::newRow("25 hours") << qint64(25 * 3600) << "01:00:00 ";
    // The sign is dropped: 61 seconds are one minute and one second.
    QTest::newRow("clock set back") << qint64(-61) << "00:01:01 ";
    // The lowest qint64 cannot be negated, so the whole days must go first: the remainder by 86400
    // is -55808, and 55808 seconds are 15:30:08.
    QTest::newRow("extreme value") << std::numeric_limits<qint64>::min() << "15:30:08 ";
}

void TestPortConnection::formatConnectTime()
{
    QFETCH(qint64, seconds);
    QFETCH(QString, text);
    QCOMPARE(PortConnection::formatConnectTime(seconds), text);
}

void TestPortConnection::timerAtStart()
{
    FakeSerialControl comm;
    PortConnection connection(comm);
    QCOMPARE(connection.Timer1.interval(), 1000);
    QVERIFY(!connection.Timer1.isActive());
}

void TestPortConnection::openThenClose()
{
    FakeSerialControl comm;
    comm.setSettings(QStringLiteral("19200,E,7,2"));
    PortConnection connection(comm);
    Window window;
    window.wire(connection);

    connection.portOpenCommand();
    QVERIFY(comm.PortOpen());
    QCOMPARE(window.menuStates, QList<bool>{true});
    QCOMPARE(window.settingsPanel, QStringList{QStringLiteral("Параметры: 19200,e,7,2")});
    QVERIFY(connection.Timer1.isActive());
    QCOMPARE(connection.ConnectStart(), window.now);
    // The panel is first written by the tick one second later.
    QVERIFY(window.connectTimePanel.isEmpty());

    // Calling the tick directly spares the wait for the timer; of 25 hours, 24 make a whole day
    // and drop out.
    window.now = window.now.addSecs(25 * 3600);
    connection.connectTimeTick();
    QCOMPARE(window.connectTimePanel.last(), QStringLiteral("01:00:00 "));

    // Settings changed while open do not show until the port is reopened.
    comm.setSettings(QStringLiteral("9600,n,8,1"));
    connection.portOpenCommand();
    QVERIFY(!comm.PortOpen());
    QCOMPARE(window.menuStates, (QList<bool>{true, false}));
    QCOMPARE(window.settingsPanel.last(), QStringLiteral("Параметры: "));
    QVERIFY(!connection.Timer1.isActive());
    QCOMPARE(window.connectTimePanel.last(), QString());
    QCOMPARE(window.failures, 0);
}

void TestPortConnection::reopenRestartsConnectTime()
{
    FakeSerialControl comm;
    PortConnection connection(comm);
    Window window;
    window.wire(connection);

    connection.portOpenCommand();
    window.now = window.now.addSecs(500);
    connection.portOpenCommand();
    window.now = window.now.addSecs(100);
    // The third call is the second opening, at 600 s. A start kept from the first opening would
    // give 662 s, or 00:11:02, at the tick below.
    connection.portOpenCommand();
    QCOMPARE(connection.ConnectStart(), window.now);
    window.now = window.now.addSecs(62);
    connection.connectTimeTick();
    QCOMPARE(window.connectTimePanel.last(), QStringLiteral("00:01:02 "));
}

void TestPortConnection::openRefused()
{
    FakeSerialControl comm;
    comm.refuseOpen = true;
    PortConnection connection(comm);
    Window window;
    window.wire(connection);

    connection.portOpenCommand();

    // The refusal reaches the failure handler once and does not leave portOpenCommand() as an
    // exception, which would end the test.
    QCOMPARE(window.failures, 1);
    QVERIFY(!comm.PortOpen());
    QVERIFY(window.menuStates.isEmpty());
    QVERIFY(window.settingsPanel.isEmpty());
    QVERIFY(!connection.Timer1.isActive());
}

void TestPortConnection::timerTicksWriteThePanel()
{
    FakeSerialControl comm;
    PortConnection connection(comm);
    Window window;
    window.wire(connection);
    connection.portOpenCommand();
    window.now = window.now.addSecs(3);

    // The wait runs the event loop, so Timer1 itself fires here. Its real second does not count:
    // the clock was moved by 3 s beforehand. Only the first entry is compared, as more ticks may
    // follow.
    QTRY_VERIFY_WITH_TIMEOUT(!window.connectTimePanel.isEmpty(), 10000);
    QCOMPARE(window.connectTimePanel.first(), QStringLiteral("00:00:03 "));
}

QTEST_GUILESS_MAIN(TestPortConnection)
#include "tst_portconnection.moc"
