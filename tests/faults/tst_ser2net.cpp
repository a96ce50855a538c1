/*
 * Drives the main window over TCP and judges the outcome at both ends: in the window's fields and
 * status bar, and at the simulator or its terminal. For each test row init() starts a fresh
 * simulator, picks two ports and puts ser2net on the simulator's terminal; cleanup() ends them in
 * reverse order. A test stores the address for port 13 before startUp(), then waits until the
 * panel shows the simulator's temperature. The tests that break the line give the simulator a new
 * temperature afterwards, so a reading left over from before cannot pass for a recovered link.
 */
#include "BlackHoleProxy.h"
#include "PanelProbe.h"
#include "ProtocolCore.h"
#include "RecordGrid.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "SimProcess.h"
#include "TcpLine.h"
#include "frmMain.h"
#include "frmProperties.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// The real window against a real device server: Debian's ser2net (4.x) in
// front of the simulator's pseudo-terminal, raw (accepter tcp) and Telnet
// with RFC 2217 (accepter telnet(rfc2217),tcp), started and ended by the
// test. What RFC 2217 sets is read back from ser2net's side of the line:
// the pseudo-terminal's own settings.
class Ser2netTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void panelThroughSer2net_data();
    void panelThroughSer2net();
    void silentConnectionThroughSer2net();
    void ser2netRestarts();

private:
    bool startSer2net();
    void stopSer2net();
    QString address(bool rfc2217) const;
    speed_t deviceSpeed() const;

    // Shared by all the tests: holds the settings store as well as ser2net's configuration and pid
    // file, so what one test stores is still there for the next.
    QTemporaryDir m_dir;
    QString m_ser2net;
    SimProcess m_sim{QStringLiteral(ELK_SIM_PATH)};
    QString m_device;
    QProcess m_server;
    // Chosen once in init() and kept for the whole test, so a restarted ser2net listens where the
    // stored address still points.
    quint16 m_rawPort = 0;
    quint16 m_rfc2217Port = 0;
};

namespace {

constexpr const char* kSer2net = "/usr/sbin/ser2net";

// Listening without a port number lets the system choose one. The probe closes on return, which
// leaves the number for ser2net to bind.
quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost);
    return probe.serverPort();
}

// The first status field of a "status" answer of the simulator after "ok":
// field 6 is the lower threshold.
QString lowerThreshold(SimProcess& sim)
{
    return sim.command("status").section(QLatin1Char(' '), 6, 6);
}

} // namespace

void Ser2netTest::initTestCase()
{
    // A skip in initTestCase() skips every test of the class, so none fails merely because the
    // program is absent.
    if (!QFileInfo(QString::fromLatin1(kSer2net)).isExecutable())
        QSKIP("ser2net is not installed (Debian's package ser2net, which scripts/setup.sh "
              "installs): the tests through a real device server are skipped");
    m_ser2net = QString::fromLatin1(kSer2net);
    QVERIFY(m_dir.isValid());
    // Must come before the first use of the settings store, or the tests would work on the user's
    // own settings.
    qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
}

void Ser2netTest::init()
{
    m_device = m_sim.start({QStringLiteral("--temp"), QStringLiteral("22.5"),
                            QStringLiteral("--records"), QStringLiteral("3")});
    QVERIFY(m_device.startsWith(QLatin1String("/dev/")));
    m_rawPort = freePort();
    m_rfc2217Port = freePort();
    QVERIFY(startSer2net());
}

void Ser2netTest::cleanup()
{
    // ser2net goes first because it may hold the simulator's terminal open.
    stopSer2net();
    m_sim.stop();
}

// Writes the configuration, starts ser2net and returns true only once both ports accept a
// connection. It can be called again after stopSer2net(): the file is truncated and rewritten with
// the same ports and device. Both connections start the line at 9600, so a later 19200 must have
// been set by a client.
bool Ser2netTest::startSer2net()
{
    // Both ports on the one device; one client at a time, as by default.
    const QString config = QStringLiteral("%YAML 1.1\n"
                                          "---\n"
                                          "connection: &raw\n"
                                          "  accepter: tcp,127.0.0.1,%1\n"
                                          "  connector: serialdev,%3,9600n81,local\n"
                                          "connection: &rfc2217\n"
                                          "  accepter: telnet(rfc2217),tcp,127.0.0.1,%2\n"
                                          "  connector: serialdev,%3,9600n81,local\n")
                               .arg(m_rawPort)
                               .arg(m_rfc2217Port)
                               .arg(m_device);
    const QString configPath = m_dir.filePath(QStringLiteral("ser2net.yaml"));
    QFile file(configPath);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(config.toUtf8()) != config.toUtf8().size())
        return false;
    // Closing flushes the text to disk before ser2net reads it.
    file.close();
    m_server.setProgram(m_ser2net);
    // -n: in the foreground; -d: its messages to standard error.
    m_server.setArguments({QStringLiteral("-n"), QStringLiteral("-d"), QStringLiteral("-c"),
                           configPath, QStringLiteral("-P"),
                           m_dir.filePath(QStringLiteral("ser2net.pid"))});
    m_server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_server.start();
    if (!m_server.waitForStarted(5000))
        return false;
    // Ready once its ports take connections; the test's own connection is
    // closed before any data.
    for (QDeadlineTimer deadline(10000); !deadline.hasExpired();) {
        bool ready = true;
        for (const quint16 port : {m_rawPort, m_rfc2217Port}) {
            QTcpSocket knock;
            knock.connectToHost(QHostAddress::LocalHost, port);
            // Once one port has failed, the other is not waited for in this round, which limits a
            // round to about one timeout.
            ready = ready && knock.waitForConnected(500);
            knock.abort();
        }
        if (ready)
            return true;
        // A ser2net that has already exited will not open its ports, so the rest of the ten
        // seconds is not spent on it.
        if (m_server.state() != QProcess::Running)
            return false;
        // qWait() runs the event loop, which also lets m_server notice that its process has ended.
        QTest::qWait(100);
    }
    return false;
}

// Does nothing if the process is not running, so cleanup() may follow a test that stopped it
// itself. Waiting for the end matters for a restart: a QProcess that is still running cannot be
// started again.
void Ser2netTest::stopSer2net()
{
    if (m_server.state() == QProcess::NotRunning)
        return;
    m_server.terminate();
    if (!m_server.waitForFinished(5000)) {
        m_server.kill();
        m_server.waitForFinished(5000);
    }
}

QString Ser2netTest::address(bool rfc2217) const
{
    return rfc2217 ? QStringLiteral("rfc2217://127.0.0.1:%1").arg(m_rfc2217Port)
                   : QStringLiteral("tcp://127.0.0.1:%1").arg(m_rawPort);
}

// Terminal settings belong to the device, not to one descriptor, so a second open sees what
// ser2net has set. A failure gives B0, which equals neither speed the test expects.
speed_t Ser2netTest::deviceSpeed() const
{
    // O_NOCTTY keeps the terminal from becoming the test's controlling terminal; O_NONBLOCK keeps
    // the open from waiting for a carrier.
    const int fd = ::open(m_device.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return B0;
    termios tio{};
    const speed_t speed = ::tcgetattr(fd, &tio) == 0 ? ::cfgetospeed(&tio) : B0;
    ::close(fd);
    return speed;
}

void Ser2netTest::panelThroughSer2net_data()
{
    QTest::addColumn<bool>("rfc2217");
    QTest::newRow("raw") << false;
    QTest::newRow("rfc2217") << true;
}

void Ser2netTest::panelThroughSer2net()
{
    QFETCH(bool, rfc2217);
    QVERIFY(
        SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), address(rfc2217)));
    // Matches the 9600n81 in ser2net's configuration; written for each row because the store
    // outlives the row.
    SettingsStore::write(QStringLiteral("Properties"), QStringLiteral("Settings"),
                         QStringLiteral("9600,n,8,1"));

    // Declared before the window so that they are destroyed after it.
    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    // QFAIL returns only from the lambda: the failure is recorded while the test function runs on.
    window.setPropertiesShower([](bool) { QFAIL("the port settings dialog was shown"); });
    QVERIFY(window.startUp());
    window.show();
    QVERIFY(comm.PortOpen());

    // Both conditions must hold at the same moment, so they share one wait.
    QTRY_VERIFY_WITH_TIMEOUT(window.fieldText(1) == panelTemperature(22.5) && online(window),
                             30000);
    for (int field = 1; field <= 12; ++field)
        QVERIFY2(!window.fieldText(field).isEmpty(), qPrintable(QString::number(field)));
    RecordGrid* grid = window.MSFlexGrid1;
    // The three records from init() make four rows, 0 to 3; text in row 3 shows that the last row
    // is filled too.
    QTRY_VERIFY_WITH_TIMEOUT(
        grid->rowCount() == 4 && grid->item(3, 3) && !grid->item(3, 3)->text().isEmpty(), 15000);

    // Record reads are requests such as "d03"; waiting for "c" keeps the click from falling among
    // them.
    QTRY_COMPARE_WITH_TIMEOUT(window.core().scheduler.PendingRequest, QStringLiteral("c"), 30000);
    // The thresholds are hexadecimal: 00C8 is 200 and one click makes it 00C9, 201. Reading them
    // from the simulator shows that the command reached the unit.
    QCOMPARE(lowerThreshold(m_sim), QStringLiteral("00C8"));
    window.Command[3]->click();
    QTRY_COMPARE_WITH_TIMEOUT(lowerThreshold(m_sim), QStringLiteral("00C9"), 30000);

    if (rfc2217) {
        // The panel's speed is ser2net's: set at the opening, and changed
        // in "Properties..." while the port is open.
        QCOMPARE(deviceSpeed(), speed_t(B9600));
        bool echo = false;
        frmProperties dialog(comm, echo, prompts, [](bool) {});
        dialog.cboSpeed->setCurrentText(QStringLiteral("19200"));
        dialog.cmdOK->click();
        // value(0) gives an empty entry when the list is empty, so the failure text can be built
        // either way.
        QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
        QCOMPARE(comm.Settings(), QStringLiteral("19200,n,8,1"));
        QCOMPARE(deviceSpeed(), speed_t(B19200));
        // The panel showed 22.5 until now, so 24.5 can only come from a reply received after the
        // change of speed.
        QCOMPARE(m_sim.command("temp 24.5"), QStringLiteral("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(window.fieldText(1) == panelTemperature(24.5), 30000);
    }
    QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
    QVERIFY(window.shutDown());
    QVERIFY(!comm.PortOpen());
}

void Ser2netTest::silentConnectionThroughSer2net()
{
    // ser2net behind a relay that goes silent: RFC 2217's question to the
    // server goes unanswered too, so the connection counts as lost.
    BlackHoleProxy relay(m_rfc2217Port);
    QVERIFY(relay.listen());
    QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"),
                                 QStringLiteral("rfc2217://127.0.0.1:%1").arg(relay.port())));
    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    window.setPropertiesShower([](bool) { QFAIL("the port settings dialog was shown"); });
    QVERIFY(window.startUp());
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(window.fieldText(1) == panelTemperature(22.5) && online(window),
                             30000);

    // From here the limit on silence has to end the connection, hence a wait of that limit plus
    // slack for a busy machine.
    relay.cutExisting();
    QTRY_VERIFY_WITH_TIMEOUT(!comm.PortOpen(), TcpLine::kSilenceLimitMs + 30000);
    QVERIFY2(statusTip(window).contains(QLatin1String("no answer from the device server")),
             qPrintable(statusTip(window)));
    // Until the dead connection is gone ser2net holds its port for it.
    const quint16 relayPort = relay.port();
    relay.refuse();
    // The same port number again, because the stored address names it and the window reopens that
    // address by itself.
    QVERIFY(relay.listen(relayPort));
    QTRY_VERIFY_WITH_TIMEOUT(comm.PortOpen(), SerialControl::kReopenBackOffMs + 30000);
    QCOMPARE(m_sim.command("temp 27.5"), QStringLiteral("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(window.fieldText(1) == panelTemperature(27.5) && online(window),
                             30000);
    QVERIFY(window.shutDown());
}

void Ser2netTest::ser2netRestarts()
{
    // The raw address: here the loss shows as ser2net's end of the connection closing, so the wait
    // below does not include the silence limit.
    QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), address(false)));
    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    window.setPropertiesShower([](bool) { QFAIL("the port settings dialog was shown"); });
    QVERIFY(window.startUp());
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(window.fieldText(1) == panelTemperature(22.5) && online(window),
                             30000);

    stopSer2net();
    QTRY_VERIFY_WITH_TIMEOUT(!comm.PortOpen(), 30000);
    QVERIFY(!window.mnuOpen->isChecked());
    // The settings stay in view while the port is closed, since it will be reopened with them.
    QCOMPARE(window.statusPanelText(QStringLiteral("Settings")),
             QStringLiteral("Параметры: ") + comm.Settings());
    QVERIFY2(lineLostText(window).contains(comm.lastLossReason()),
             qPrintable(lineLostText(window)));
    QVERIFY(startSer2net());
    QTRY_VERIFY_WITH_TIMEOUT(comm.PortOpen(), SerialControl::kReopenBackOffMs + 30000);
    QCOMPARE(m_sim.command("temp 28.5"), QStringLiteral("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(window.fieldText(1) == panelTemperature(28.5) && online(window),
                             30000);
    QVERIFY(window.mnuOpen->isChecked());
    // Both the loss and the recovery must pass without a message box.
    QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
    QVERIFY(window.shutDown());
}

// Supplies main() with the application object that widgets need. The moc file is included after it
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(Ser2netTest)
#include "tst_ser2net.moc"
