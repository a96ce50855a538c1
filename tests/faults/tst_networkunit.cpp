#include "BlackHoleProxy.h"
#include "PanelProbe.h"
#include "PortConnection.h"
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
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

// The real window with its unit behind a device server: the simulator
// listening on TCP itself (raw, and Telnet with RFC 2217). The panel polls
// and shows the unit, reads its records, a setting button's request reaches
// the unit, a speed chosen in "Properties..." reaches the server; a
// connection that goes silent without closing (a relay that stops passing
// anything) and a server that restarts are noticed, shown as a lost port,
// and reopened once the server is there again.
class NetworkUnitTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void panelThroughTheNetwork_data();
    void panelThroughTheNetwork();
    void silentConnectionReopened();
    void serverRestartReopened();

private:
    QTemporaryDir m_config;
};

namespace {

void bindPort13(const QString& device)
{
    QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), device));
}

quint16 portOf(const QString& address)
{
    return static_cast<quint16>(address.section(QLatin1Char(':'), -1).toUInt());
}

} // namespace

void NetworkUnitTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
}

void NetworkUnitTest::panelThroughTheNetwork_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("raw") << QStringLiteral("tcp");
    QTest::newRow("rfc2217") << QStringLiteral("rfc2217");
}

void NetworkUnitTest::panelThroughTheNetwork()
{
    QFETCH(QString, kind);
    SimProcess sim{QStringLiteral(ELK_SIM_PATH)};
    const QString address = sim.start({QStringLiteral("--listen"), kind + QStringLiteral(":0"),
                                       QStringLiteral("--temp"), QStringLiteral("22.5"),
                                       QStringLiteral("--records"), QStringLiteral("3")});
    QVERIFY(address.startsWith(kind + QStringLiteral("://127.0.0.1:")));
    bindPort13(address);

    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    window.setPropertiesShower([](bool) { QFAIL("the port settings dialog was shown"); });
    QVERIFY(window.startUp());
    window.show();
    QVERIFY(comm.PortOpen());
    QCOMPARE(comm.openDevice(), address);

    // Every field, on-line, and the records.
    QTRY_VERIFY_WITH_TIMEOUT(window.fieldText(1) == panelTemperature(22.5) && online(window),
                             30000);
    for (int field = 1; field <= 12; ++field)
        QVERIFY2(!window.fieldText(field).isEmpty(), qPrintable(QString::number(field)));
    RecordGrid* grid = window.MSFlexGrid1;
    QTRY_VERIFY_WITH_TIMEOUT(
        grid->rowCount() == 4 && grid->item(3, 3) && !grid->item(3, 3)->text().isEmpty(), 15000);

    // A setting button's request reaches the unit: the lower threshold
    // 20,0 one step up, as the unit itself reports it.
    QTRY_COMPARE_WITH_TIMEOUT(window.core().scheduler.PendingRequest, QStringLiteral("c"), 30000);
    QVERIFY(sim.command("status").section(QLatin1Char(' '), 6, 6) == QLatin1String("00C8"));
    window.Command[3]->click();
    QTRY_COMPARE_WITH_TIMEOUT(sim.command("status").section(QLatin1Char(' '), 6, 6),
                              QStringLiteral("00C9"), 30000);

    if (kind == QLatin1String("rfc2217")) {
        // What the server was told at the opening, and a speed chosen in
        // "Properties..." reaches it while the port is open.
        QVERIFY2(sim.command("line").startsWith(QLatin1String("ok 9600,n,8,1 flow none dtr")),
                 qPrintable(sim.command("line")));
        bool echo = false;
        frmProperties dialog(comm, echo, prompts, [](bool) {});
        dialog.cboSpeed->setCurrentText(QStringLiteral("19200"));
        dialog.cmdOK->click();
        QCOMPARE(comm.Settings(), QStringLiteral("19200,n,8,1"));
        QVERIFY2(sim.command("line").startsWith(QLatin1String("ok 19200,n,8,1")),
                 qPrintable(sim.command("line")));
        QCOMPARE(SettingsStore::read(QStringLiteral("Properties"), QStringLiteral("Settings")),
                 QStringLiteral("19200,n,8,1"));
        // The unit goes on at the new speed.
        QCOMPARE(sim.command("temp 24.5"), QStringLiteral("ok"));
        QTRY_VERIFY_WITH_TIMEOUT(window.fieldText(1) == panelTemperature(24.5), 30000);
        SettingsStore::write(QStringLiteral("Properties"), QStringLiteral("Settings"),
                             QStringLiteral("9600,n,8,1"));
    }

    QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
    QVERIFY(window.shutDown());
    QVERIFY(!comm.PortOpen());
}

void NetworkUnitTest::silentConnectionReopened()
{
    // A relay in front of the server stops passing anything and closes
    // nothing: to the panel, a server that vanished without a word.
    SimProcess sim{QStringLiteral(ELK_SIM_PATH)};
    const QString address = sim.start({QStringLiteral("--listen"), QStringLiteral("tcp:0"),
                                       QStringLiteral("--temp"), QStringLiteral("21.5")});
    QVERIFY(!address.isEmpty());
    BlackHoleProxy relay(portOf(address));
    QVERIFY(relay.listen());
    bindPort13(QStringLiteral("tcp://127.0.0.1:%1").arg(relay.port()));

    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    window.setPropertiesShower([](bool) { QFAIL("the port settings dialog was shown"); });
    QVERIFY(window.startUp());
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(window.fieldText(1) == panelTemperature(21.5) && online(window),
                             30000);

    relay.cutExisting();
    QElapsedTimer sinceCut;
    sinceCut.start();
    QTRY_VERIFY_WITH_TIMEOUT(!comm.PortOpen(), TcpLine::kSilenceLimitMs + 30000);
    qInfo("port lost %lld ms after the cut", sinceCut.elapsed());
    QCOMPARE(window.statusPanelText(QStringLiteral("Status")), QStringLiteral("Статус: OffLine"));
    // The settings the line is opened again with stay in view.
    QCOMPARE(window.statusPanelText(QStringLiteral("Settings")),
             QStringLiteral("Параметры: 9600,n,8,1"));
    QVERIFY(!window.mnuOpen->isChecked());
    QVERIFY2(statusTip(window).contains(QLatin1String("no answer from the device server")),
             qPrintable(statusTip(window)));
    // The reason without hovering, with the line's address.
    const QString relayAddress = QStringLiteral("tcp://127.0.0.1:%1").arg(relay.port());
    QVERIFY2(lineLostText(window).contains(QLatin1String("no answer from the device server")) &&
                 lineLostText(window).contains(relayAddress),
             qPrintable(lineLostText(window)));
    // It does not cover the panel: the window grows below its fields.
    const QWidget* line = window.findChild<QLabel*>(QStringLiteral("LineLost"));
    const QRect lineInWindow(line->mapTo(&window, QPoint(0, 0)), line->size());
    QVERIFY(lineInWindow.top() > window.centralWidget()->geometry().bottom());
    QVERIFY(lineInWindow.bottom() < window.statusBar()->geometry().top());

    // The relay forgets the dead connections (the server side of the cut
    // one included, which the simulator would otherwise hold as its
    // client) and passes new ones: the panel comes back by itself.
    const quint16 relayPort = relay.port();
    relay.refuse();
    QVERIFY(relay.listen(relayPort));
    QTRY_VERIFY_WITH_TIMEOUT(comm.PortOpen(), SerialControl::kReopenBackOffMs + 30000);
    QCOMPARE(sim.command("temp 26.5"), QStringLiteral("ok"));
    QTRY_VERIFY_WITH_TIMEOUT(window.fieldText(1) == panelTemperature(26.5) && online(window),
                             30000);
    QVERIFY(window.mnuOpen->isChecked());
    QCOMPARE(statusTip(window), QString());
    QCOMPARE(lineLostText(window), QString());
    QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
    QVERIFY(window.shutDown());
}

void NetworkUnitTest::serverRestartReopened()
{
    SimProcess first{QStringLiteral(ELK_SIM_PATH)};
    const QString address = first.start({QStringLiteral("--listen"), QStringLiteral("rfc2217:0"),
                                         QStringLiteral("--temp"), QStringLiteral("21.5")});
    QVERIFY(!address.isEmpty());
    bindPort13(address);

    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    window.setPropertiesShower([](bool) { QFAIL("the port settings dialog was shown"); });
    QVERIFY(window.startUp());
    window.show();
    QTRY_VERIFY_WITH_TIMEOUT(window.fieldText(1) == panelTemperature(21.5) && online(window),
                             30000);

    // The server goes away at once, and its port with it.
    QVERIFY(first.kill());
    QTRY_VERIFY_WITH_TIMEOUT(!comm.PortOpen(), 30000);
    QVERIFY2(statusTip(window).contains(QLatin1String("closed the connection")) ||
                 statusTip(window).contains(QLatin1String("reset the connection")),
             qPrintable(statusTip(window)));
    QVERIFY2(lineLostText(window).contains(comm.lastLossReason()) &&
                 lineLostText(window).contains(address),
             qPrintable(lineLostText(window)));
    QCOMPARE(window.statusPanelText(QStringLiteral("Settings")),
             QStringLiteral("Параметры: 9600,n,8,1"));
    QTRY_COMPARE_WITH_TIMEOUT(window.statusPanelText(QStringLiteral("Status")),
                              QStringLiteral("Статус: OffLine"), 30000);

    // While it is away the watchdog goes on, the tries fail quietly.
    QSignalSpy ticks(&window.core().scheduler.Timer2, &QTimer::timeout);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 2, 30000);
    QVERIFY(!comm.PortOpen());

    // Back on the same port, with another temperature.
    SimProcess second{QStringLiteral(ELK_SIM_PATH)};
    QCOMPARE(
        second.start({QStringLiteral("--listen"), QStringLiteral("rfc2217:%1").arg(portOf(address)),
                      QStringLiteral("--temp"), QStringLiteral("31.5")}),
        address);
    QTRY_VERIFY_WITH_TIMEOUT(comm.PortOpen(), SerialControl::kReopenBackOffMs + 30000);
    QTRY_VERIFY_WITH_TIMEOUT(window.fieldText(1) == panelTemperature(31.5) && online(window),
                             30000);
    QVERIFY(window.mnuOpen->isChecked());
    QCOMPARE(lineLostText(window), QString());
    QVERIFY(second.command("line").startsWith(QLatin1String("ok 9600,n,8,1")));
    QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
    QVERIFY(window.shutDown());
}

QTEST_MAIN(NetworkUnitTest)
#include "tst_networkunit.moc"
