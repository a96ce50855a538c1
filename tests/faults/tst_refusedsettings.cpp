#include "ProtocolCore.h"
#include "PtyPair.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "frmMain.h"

#include <QAction>
#include <QTemporaryDir>
#include <QtTest>

// A stored "Settings" text the port will not take, with port 13 on a
// pseudo-terminal of the test. A text the control refuses before opening
// takes the start-up failure path: its description in a message box, the
// watchdog off, the port closed and the port settings dialog shown without
// waiting. A text the line refuses when the port opens takes the path of a
// port that cannot be opened: the dialog shown and waited for, then the
// program ends.
class RefusedSettingsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void refusedSettings_data();
    void refusedSettings();

private:
    QTemporaryDir m_config;
};

void RefusedSettingsTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    // QSettings takes its folder once per process; every case shares this one.
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
}

void RefusedSettingsTest::refusedSettings_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<bool>("refusedBeforeOpening");
    QTest::addColumn<QString>("description");
    QTest::newRow("stop-bits-1.5") << "9600,n,8,1.5" << true << "Invalid stop bits \"1.5\"";
    QTest::newRow("data-bits-4") << "9600,n,4,1" << true << "Invalid data bits \"4\"";
    QTest::newRow("speed-zero") << "0,n,8,1" << true << "Invalid speed \"0\"";
    QTest::newRow("parity-letter") << "9600,x,8,1" << true << "Invalid parity \"x\"";
    QTest::newRow("not-settings") << "garbage" << true << "Invalid settings \"garbage\"";
    QTest::newRow("even-parity-7-bits-on-pty") << "9600,e,7,1" << false << "";
}

void RefusedSettingsTest::refusedSettings()
{
    QFETCH(QString, settings);
    QFETCH(bool, refusedBeforeOpening);
    QFETCH(QString, description);

    PtyPair pty;
    QVERIFY(pty.isValid());
    QVERIFY(
        SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), pty.devicePath()));
    QVERIFY(
        SettingsStore::write(QStringLiteral("Properties"), QStringLiteral("Settings"), settings));

    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    QList<bool> propertiesShown;
    window.setPropertiesShower([&propertiesShown](bool modal) { propertiesShown.append(modal); });
    const bool goesOn = window.startUp();

    QVERIFY(!comm.PortOpen());
    QVERIFY(!window.core().scheduler.Timer2.isActive());
    QVERIFY(!window.mnuOpen->isChecked());
    if (refusedBeforeOpening) {
        QVERIFY(goesOn);
        QCOMPARE(prompts.messages.size(), 1);
        QVERIFY2(prompts.messages.first().text.startsWith(description),
                 qPrintable(prompts.messages.first().text));
        QCOMPARE(prompts.messages.first().buttons, UserPrompts::Buttons::Ok);
        QCOMPARE(propertiesShown, QList<bool>{false});
    } else {
        // The port cannot be opened: no message, the dialog waited for, the end.
        QVERIFY(!goesOn);
        QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
        QCOMPARE(propertiesShown, QList<bool>{true});
    }
    // Nothing was sent on the line.
    QCOMPARE(pty.readAvailable(), QByteArray());
    QVERIFY(window.shutDown());
}

QTEST_MAIN(RefusedSettingsTest)
#include "tst_refusedsettings.moc"
