/*
 * Drives the real main window over pseudo-terminals to check how it copes when port 13 stands for
 * a device that cannot be opened, and what it then says about the device in use. The settings
 * dialog is worked from inside startUp() or a menu trigger, so a DialogHand has to exist before
 * that call; its timer acts on the dialog and notes what it showed, and the checks follow once the
 * call has returned. Bindings come either from the settings store, kept in a temporary directory
 * and deleted before each case, or from an override held by SerialControl.
 */
#include "PortConnection.h"
#include "ProtocolCore.h"
#include "PtyPair.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "frmMain.h"
#include "frmProperties.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace {

// Port 13 is read from key "Com13" of group "Ports". The tests take an empty result to mean that
// no binding is stored.
QString storedPort(int port)
{
    return SettingsStore::read(QStringLiteral("Ports"), QStringLiteral("Com%1").arg(port));
}

// Acts on the port settings dialog once the window has shown it modally,
// as the operator would.
class DialogHand : public QObject {
public:
    explicit DialogHand(std::function<void(frmProperties&)> act) : m_act(std::move(act))
    {
        // The hand is made before the dialog exists, so the timer keeps looking every 20 ms until
        // a visible one turns up.
        m_timer.setInterval(20);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto* dialog = qobject_cast<frmProperties*>(QApplication::activeModalWidget());
            // The cast also gives null when another kind of modal window is active, so the hand
            // leaves that one alone and looks again.
            if (!dialog || !dialog->isVisible())
                return;
            // Stopped before acting, so that an event loop run by the action itself cannot start
            // the action a second time.
            m_timer.stop();
            ++shown;
            m_act(*dialog);
        });
        m_timer.start();
    }
    // Stays 0 if no dialog came up and ends at 1 otherwise. The timer is not restarted, so a
    // second dialog would be left unanswered.
    int shown = 0;

private:
    std::function<void(frmProperties&)> m_act;
    QTimer m_timer;
};

// What the dialog tells the operator before OK of closing it: the program
// ends unless the port then opens. Empty while that line is not shown.
QString closingNote(const frmProperties& dialog)
{
    // isHidden() asks about the label's own state, so the result does not depend on whether the
    // dialog around it is on screen.
    return dialog.lblClosing && !dialog.lblClosing->isHidden() ? dialog.lblClosing->text()
                                                               : QString();
}

QString settingsTip(frmMain& window)
{
    // The label is found by its object name; renaming it in the window breaks this lookup.
    return window.statusBar()->findChild<QLabel*>(QStringLiteral("Settings"))->toolTip();
}

} // namespace

// Choosing the unit's device from the program's own windows: a port that
// cannot be opened shows the port settings dialog with the reason, and a
// device bound there lets the program go on; the status bar tells the
// device in use.
class DeviceChoiceTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void startUpRecoveredByBindingAPseudoTerminal();
    // Qt Test pairs this with the slot of the same name without "_data" and runs that slot once
    // for each row.
    void startUpEndsWithoutAWorkingDevice_data();
    void startUpEndsWithoutAWorkingDevice();
    void portOpenCommandRecovered();
    void propertiesCommandEndsNothing();
    void settingsTipTellsTheDevice();

private:
    QTemporaryDir m_config;
    QString m_missing;
};

void DeviceChoiceTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    // Has to be set before a test touches the settings, so that they are kept in the temporary
    // directory and not in the user's own.
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
    // Lies in the fresh temporary directory and is never created, so opening it has to fail.
    m_missing = m_config.filePath(QStringLiteral("ttyUSB-unplugged"));
}

void DeviceChoiceTest::init()
{
    // Runs before each data row too. Without it, a binding stored by one row would still be there
    // in the --device rows, which expect none. The result is ignored because the file may not
    // exist yet.
    QFile::remove(m_config.filePath(QStringLiteral("Tavrel_Unit_Monitor.conf")));
}

void DeviceChoiceTest::startUpRecoveredByBindingAPseudoTerminal()
{
    QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), m_missing));
    PtyPair unit;
    QVERIFY(unit.isValid());

    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    QString shownDevice;
    QString shownReason;
    QString shownNote;
    // The texts are copied out while the dialog is up, since the checks run only after startUp()
    // has returned.
    DialogHand hand([&](frmProperties& dialog) {
        shownDevice = dialog.cboDevice->currentText();
        shownReason = dialog.deviceDescription();
        shownNote = closingNote(dialog);
        dialog.cboDevice->setEditText(unit.devicePath());
        dialog.cmdOK->click();
    });
    QVERIFY(window.startUp());

    QCOMPARE(hand.shown, 1);
    QCOMPARE(shownDevice, m_missing);
    QCOMPARE(shownReason, SerialControl::openFailureText(13, m_missing, QString()));
    QVERIFY(shownReason.contains(QStringLiteral("port 13 stands for ") + m_missing));
    QCOMPARE(shownNote, frmProperties::closingEndsProgramText());
    // The program goes on with the bound device, which is stored.
    QVERIFY(comm.PortOpen());
    QCOMPARE(comm.openDevice(), unit.devicePath());
    QCOMPARE(storedPort(13), unit.devicePath());
    QVERIFY(window.mnuOpen->isChecked());
    QCOMPARE(window.statusPanelText(QStringLiteral("Settings")),
             QStringLiteral("Параметры: 9600,n,8,1"));
    QVERIFY(window.connection().Timer1.isActive());
    // The pending request "c" is the one looked for on the wire below, as "$c ".
    QCOMPARE(window.core().scheduler.PendingRequest, QStringLiteral("c"));
    QVERIFY(window.core().scheduler.Timer2.isActive());
    QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));

    // And polls.
    const QByteArray poll =
        unit.readUntil([](const QByteArray& b) { return b.contains("$c "); }, 10000);
    QVERIFY(poll.contains("$c "));
    QVERIFY(window.shutDown());
}

void DeviceChoiceTest::startUpEndsWithoutAWorkingDevice_data()
{
    // "cancel", "close" and "ok" are matched by name in the test; any other value, here "missing",
    // takes the last branch.
    QTest::addColumn<QString>("how");
    // Port 13 bound to the missing device in the settings store, or for
    // this run only, as --device does.
    QTest::addColumn<bool>("forThisRun");
    QTest::newRow("Cancel") << "cancel" << false;
    QTest::newRow("close button") << "close" << false;
    QTest::newRow("missing device refused, then Cancel") << "missing" << false;
    QTest::newRow("OK with the device unchanged") << "ok" << false;
    QTest::newRow("--device, OK with the device unchanged") << "ok" << true;
    QTest::newRow("--device, Cancel") << "cancel" << true;
}

void DeviceChoiceTest::startUpEndsWithoutAWorkingDevice()
{
    QFETCH(QString, how);
    QFETCH(bool, forThisRun);
    SerialControl comm;
    if (forThisRun)
        comm.setDeviceOverride(13, m_missing);
    else
        QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), m_missing));

    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    const QString other = m_config.filePath(QStringLiteral("ttyUSB-also-unplugged"));
    QString shownNote;
    DialogHand hand([&](frmProperties& dialog) {
        // Told before anything is pressed.
        shownNote = closingNote(dialog);
        if (how == QLatin1String("cancel")) {
            dialog.cmdCancel->click();
        } else if (how == QLatin1String("close")) {
            dialog.close();
        } else if (how == QLatin1String("ok")) {
            dialog.cmdOK->click();
        } else {
            // A second missing path, different from the bound one, shows that the refusal names
            // the device just typed.
            dialog.cboDevice->setEditText(other);
            dialog.cmdOK->click(); // refused: the dialog stays
            dialog.cmdCancel->click();
        }
    });
    QVERIFY(!window.startUp());

    QCOMPARE(hand.shown, 1);
    QCOMPARE(shownNote, frmProperties::closingEndsProgramText());
    QVERIFY(shownNote.contains(QLatin1String("the program ends")));
    QVERIFY(!comm.PortOpen());
    QVERIFY(!window.core().scheduler.Timer2.isActive());
    // The refused path is not stored: in the "missing" row Com13 still holds the first missing
    // device. An override leaves the store empty, even after OK.
    QCOMPARE(storedPort(13), forThisRun ? QString() : m_missing);
    // Only a newly typed device that fails brings up a message. OK with the device unchanged ends
    // the start without one.
    if (how == QLatin1String("missing")) {
        QCOMPARE(prompts.messages.size(), 1);
        QCOMPARE(prompts.messages[0].text, SerialControl::openFailureText(13, other, QString()));
    } else {
        QVERIFY(prompts.messages.isEmpty());
    }
}

void DeviceChoiceTest::portOpenCommandRecovered()
{
    PtyPair first;
    // A second pseudo-terminal, so that the device chosen in the dialog can be told from the one
    // stored at the start.
    PtyPair second;
    QVERIFY(first.isValid() && second.isValid());
    QVERIFY(
        SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), first.devicePath()));
    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    QVERIFY(window.startUp());
    window.show();
    QVERIFY(window.core().scheduler.Timer2.isActive());

    // Closed by the operator; meanwhile port 13 has come to stand for a
    // device that is not there.
    window.mnuOpen->trigger();
    // The same menu action closes an open port and opens a closed one, hence the two triggers in
    // this test.
    QVERIFY(!comm.PortOpen());
    // The override wins over the stored path of the first pseudo-terminal, which could still be
    // opened.
    comm.setDeviceOverride(13, m_missing);

    QString shownReason;
    QString shownNote;
    DialogHand hand([&](frmProperties& dialog) {
        shownReason = dialog.deviceDescription();
        shownNote = closingNote(dialog);
        dialog.cboDevice->setEditText(second.devicePath());
        dialog.cmdOK->click();
    });
    window.mnuOpen->trigger();

    QCOMPARE(hand.shown, 1);
    QCOMPARE(shownReason, SerialControl::openFailureText(13, m_missing, QString()));
    QCOMPARE(shownNote, frmProperties::closingEndsProgramText());
    // The successful open has cleared the error left by the failed one.
    QCOMPARE(comm.lastOpenError(), QString());
    QVERIFY(window.isVisible());
    QVERIFY(comm.PortOpen());
    QCOMPARE(comm.openDevice(), second.devicePath());
    // The choice made in the dialog replaces the stored path, although the failing device came
    // from an override.
    QCOMPARE(storedPort(13), second.devicePath());
    QVERIFY(window.mnuOpen->isChecked());
    QVERIFY(window.core().scheduler.Timer2.isActive());
    QVERIFY(prompts.messages.isEmpty());
    QVERIFY(window.shutDown());
}

void DeviceChoiceTest::propertiesCommandEndsNothing()
{
    PtyPair unit;
    QVERIFY(unit.isValid());
    QVERIFY(
        SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), unit.devicePath()));
    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    QVERIFY(window.startUp());
    window.show();

    // "Properties..." with the port closed: closing the dialog ends nothing,
    // and the dialog says nothing of it.
    window.mnuOpen->trigger();
    QVERIFY(!comm.PortOpen());
    // A starting value that is not empty tells a dialog without the note, which gives an empty
    // string, from a dialog that never ran.
    QString shownNote = QStringLiteral("not shown");
    DialogHand hand([&](frmProperties& dialog) {
        shownNote = closingNote(dialog);
        dialog.cmdCancel->click();
    });
    window.mnuProperties->trigger();
    QCOMPARE(hand.shown, 1);
    QCOMPARE(shownNote, QString());
    QVERIFY(window.isVisible());
    QVERIFY(window.shutDown());
}

void DeviceChoiceTest::settingsTipTellsTheDevice()
{
    PtyPair unit;
    QVERIFY(unit.isValid());
    QTemporaryDir dir;
    // The link gives the device two names, so the tip can be checked for both the bound path and
    // the one it leads to.
    const QString link = dir.filePath(QStringLiteral("elk-unit"));
    QVERIFY(QFile::link(unit.devicePath(), link));

    SerialControl comm;
    // What --device does: port 13 stands for the link in this run only.
    comm.setDeviceOverride(13, link);
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    // Replaces the dialog, so an unexpected open failure is reported as a test failure instead of
    // waiting for an operator.
    window.setPropertiesShower([](bool) { QFAIL("the port settings dialog was shown"); });
    // Before the start the tip is the bare title, with no device line.
    QCOMPARE(settingsTip(window), QStringLiteral("Communications Port Settings"));
    QVERIFY(window.startUp());
    QVERIFY(comm.PortOpen());
    // With the port open the tip reads "Device: link (pseudo-terminal path)"; once closed, it
    // names only what port 13 stands for.
    QCOMPARE(settingsTip(window), QStringLiteral("Communications Port Settings\nDevice: %1 (%2)")
                                      .arg(link, unit.devicePath()));

    window.mnuOpen->trigger();
    QVERIFY(!comm.PortOpen());
    QCOMPARE(
        settingsTip(window),
        QStringLiteral("Communications Port Settings\nPort 13 stands for %1 (not open)").arg(link));
    // Bound in memory only: nothing of it is in the settings store.
    QCOMPARE(storedPort(13), QString());
    QVERIFY(window.shutDown());
}

QTEST_MAIN(DeviceChoiceTest)
#include "tst_devicechoice.moc"
