#include "HeldTerminal.h"
#include "PanelProbe.h"
#include "PortConnection.h"
#include "ProtocolCore.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "SimProcess.h"
#include "frmMain.h"

#include <QAction>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The unit goes away in the middle of a session (its simulator ends, so its
// pseudo-terminal closes under the open port) and later comes back on the
// same link. The window marks the port lost, the watchdog shows the link
// off-line and keeps trying, and once the unit is back the port is reopened
// and the panel polled and on-line again, without a message box.
class UnitVanishesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void unitVanishesAndComesBack_data();
    void unitVanishesAndComesBack();

private:
    QTemporaryDir m_config;
    QString m_link;
};

void UnitVanishesTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
    m_link = QDir(m_config.path()).filePath(QStringLiteral("elk-unit"));
    // Port 13 stands for the link, whichever pseudo-terminal it points at.
    QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), m_link));
}

void UnitVanishesTest::unitVanishesAndComesBack_data()
{
    QTest::addColumn<bool>("killed");
    // Killed: the link is left behind, pointing at a closed pseudo-terminal.
    QTest::newRow("killed") << true;
    // Ended cleanly: the link is removed while the unit is away.
    QTest::newRow("terminated") << false;
}

void UnitVanishesTest::unitVanishesAndComesBack()
{
    QFETCH(bool, killed);

    SimProcess first{QStringLiteral(ELK_SIM_PATH)};
    QVERIFY(!first
                 .start({QStringLiteral("--link"), m_link, QStringLiteral("--temp"),
                         QStringLiteral("21.5")})
                 .isEmpty());

    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    int propertiesShown = 0;
    window.setPropertiesShower([&propertiesShown](bool) { ++propertiesShown; });
    QVERIFY(window.startUp());
    window.show();
    const QString settingsPanel = QStringLiteral("Параметры: ") + comm.Settings();
    QCOMPARE(window.statusPanelText(QStringLiteral("Settings")), settingsPanel);

    // On-line with the unit's temperature. Both are waited for together: on
    // a busy machine a reply may come later than the watchdog's interval,
    // which shows the link off-line until the next good reply.
    const auto showing = [&window](double degrees) {
        return window.fieldText(1) == panelTemperature(degrees) &&
               window.statusPanelText(QStringLiteral("Status")) == QStringLiteral("Статус: OnLine");
    };
    QTRY_VERIFY_WITH_TIMEOUT(showing(21.5), 10000);
    QVERIFY(window.mnuOpen->isChecked());
    QVERIFY(window.connection().Timer1.isActive());

    // The unit vanishes.
    // The terminal the killed unit's link is left pointing at stays taken
    // until the unit is back (see HeldTerminal).
    std::unique_ptr<HeldTerminal> held;
    if (killed) {
        held = std::make_unique<HeldTerminal>(m_link);
        QVERIFY(held->isHeld());
        QVERIFY(first.kill());
    } else {
        first.process().terminate();
        QVERIFY(first.process().waitForFinished(10000));
        QVERIFY(!QFileInfo::exists(m_link));
    }

    QTRY_VERIFY_WITH_TIMEOUT(!comm.PortOpen(), 10000);
    QVERIFY(!window.mnuOpen->isChecked());
    // The settings the port is opened again with stay in view, and why it
    // went away is told beside them.
    QCOMPARE(window.statusPanelText(QStringLiteral("Settings")), settingsPanel);
    QVERIFY2(!lineLostText(window).isEmpty(), "no line-lost reason shown");
    QVERIFY(!window.connection().Timer1.isActive());
    QCOMPARE(window.statusPanelText(QStringLiteral("ConnectTime")), QString());
    QTRY_COMPARE_WITH_TIMEOUT(window.statusPanelText(QStringLiteral("Status")),
                              QStringLiteral("Статус: OffLine"), 10000);

    // While the unit is away the watchdog goes on ticking; each try to
    // reopen fails quietly.
    QSignalSpy ticks(&window.core().scheduler.Timer2, &QTimer::timeout);
    QTRY_VERIFY_WITH_TIMEOUT(ticks.count() >= 2, 15000);
    QVERIFY(!comm.PortOpen());
    QVERIFY(!window.mnuOpen->isChecked());
    QCOMPARE(window.statusPanelText(QStringLiteral("Status")), QStringLiteral("Статус: OffLine"));

    // The unit comes back on the same link, with another temperature.
    SimProcess second{QStringLiteral(ELK_SIM_PATH)};
    QVERIFY(!second
                 .start({QStringLiteral("--link"), m_link, QStringLiteral("--temp"),
                         QStringLiteral("31.5")})
                 .isEmpty());

    QTRY_VERIFY_WITH_TIMEOUT(comm.PortOpen(), 15000);
    held.reset();
    QVERIFY(window.mnuOpen->isChecked());
    QCOMPARE(window.statusPanelText(QStringLiteral("Settings")), settingsPanel);
    QCOMPARE(lineLostText(window), QString());
    QVERIFY(window.connection().Timer1.isActive());
    QTRY_VERIFY_WITH_TIMEOUT(showing(31.5), 10000);

    QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
    QCOMPARE(propertiesShown, 0);
    QVERIFY(window.shutDown());
    QVERIFY(!comm.PortOpen());
}

QTEST_MAIN(UnitVanishesTest)
#include "tst_unitvanishes.moc"
