/*
 * Drives the port properties dialog through its widgets and checks what reaches the control, the
 * echo flag, the settings store and the prompts. A test hands the dialog a fake or a real control,
 * a bool for the echo, scripted prompts and a menu callback, makes its choices and clicks a
 * button. By these checks, OK first looks for lists without a choice, then sets the echo, the
 * port, the settings string and the flow control, and saves once all were accepted. A refusal on
 * the way gives one message and leaves the dialog unaccepted. The tests share one temporary store
 * and one list of menu states, both emptied before each run.
 */
#include "FakeSerialControl.h"
#include "PtyPair.h"
#include "ScriptedPrompts.h"
#include "SettingsStore.h"
#include "StoredSettings.h"
#include "TempSettingsStore.h"
#include "Twips.h"
#include "frmProperties.h"

#include <QComboBox>
#include <QDir>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// A control that records what OK writes, and can report a settings string
// of the test's choosing or refuse the flow control.
class RecordingControl : public FakeSerialControl {
    Q_OBJECT
public:
    using FakeSerialControl::FakeSerialControl;

    // A null reportedSettings means the test set nothing, and the fake's own string is reported. A
    // string that is empty but not null is still reported as it stands.
    QString Settings() const override
    {
        return reportedSettings.isNull() ? FakeSerialControl::Settings() : reportedSettings;
    }
    // Records before passing on, so a string that the fake then refuses is listed too. An entry in
    // settingsWrites shows an attempt, not a success.
    void setSettings(const QString& settings) override
    {
        settingsWrites << settings;
        FakeSerialControl::setSettings(settings);
    }
    // A negative value falls back to the fake. Zero cannot serve as the mark for "not set" here,
    // because 0 is a flow value that a row may want to report.
    int Handshaking() const override
    {
        return reportedHandshaking >= 0 ? reportedHandshaking : FakeSerialControl::Handshaking();
    }
    // The attempt is recorded first and the refusal thrown before the base call, so a refused
    // value is listed in handshakingWrites while the fake keeps its old one.
    void setHandshaking(int value) override
    {
        handshakingWrites << value;
        if (refuseHandshaking)
            throw SerialError(QStringLiteral("Flow control refused"));
        FakeSerialControl::setHandshaking(value);
    }
    // Zero means "not set", since the ports count from 1. A negative number is reported as it is
    // and gives the dialog a port without a list entry.
    int CommPort() const override
    {
        return reportedPort != 0 ? reportedPort : FakeSerialControl::CommPort();
    }

    // The three reported values affect reads alone. Writes still reach the fake, but a read keeps
    // giving the reported value until the test changes it.
    QString reportedSettings;
    int reportedHandshaking = -1;
    int reportedPort = 0;
    bool refuseHandshaking = false;
    QStringList settingsWrites;
    QList<int> handshakingWrites;
};

// Reads back one value from the section that OK saves to. The device paths are kept apart from
// these, under Ports.
QString stored(const char* key)
{
    return SettingsStore::read(QStringLiteral("Properties"), QString::fromLatin1(key));
}

// True while all four values read back empty. Entries under Ports are not looked at, so a test may
// bind devices first and still use this check.
bool nothingStored()
{
    return stored("Settings").isEmpty() && stored("CommPort").isEmpty() &&
           stored("Handshaking").isEmpty() && stored("Echo").isEmpty();
}

// Selects an entry by its exact text. When the text is missing, QVERIFY2 returns from this helper
// alone: the failure is recorded and the list keeps its selection, but the calling test runs on.
void choose(QComboBox* list, const QString& text)
{
    const int index = list->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    list->setCurrentIndex(index);
}

} // namespace

// Qt Test finds the tests through the private slots and feeds each one the rows of its _data
// partner, if it has one.
class TestFrmProperties : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void layout();
    void loadPropertySettings_data();
    void loadPropertySettings();
    void loadAgainFollowsTheControl();
    void okUnchangedAppliesAndStores();
    void okChosenValuesReadByNextStart();
    void portChangeWhileClosed();
    void portChangeWhileOpen();
    void portChangeReopenFails();
    void refusedChoiceKeepsDialogOpen_data();
    void refusedChoiceKeepsDialogOpen();
    void emptyListRefused();
    void cancelChangesNothing_data();
    void cancelChangesNothing();
    void storeThatCannotBeWrittenIsToldOnce_data();
    void storeThatCannotBeWrittenIsToldOnce();

private:
    // Made once for the whole run; init() empties it instead of making a new one.
    std::unique_ptr<TempSettingsStore> m_store;
    // The arguments of the menu callback in order of the calls. An empty list means that the
    // dialog did not call it.
    QList<bool> m_menuStates;
    // The callback holds a pointer to this test object, which outlives the dialogs because they
    // are locals of the test methods. The tests expect a call when the port is changed while open:
    // true after it was reopened, false when that failed.
    std::function<void(bool)> menuState()
    {
        return [this](bool open) { m_menuStates << open; };
    }
};

void TestFrmProperties::initTestCase()
{
    m_store = std::make_unique<TempSettingsStore>();
    // A check that fails here makes Qt Test skip the test methods, so none of them runs on a store
    // that could not be set up.
    QVERIFY(m_store->isValid());
}

// Runs before each data row as well as before each plain test, so a value saved by one row cannot
// satisfy the checks of the next.
void TestFrmProperties::init()
{
    m_store->clear();
    m_menuStates.clear();
}

// Pins the texts, counts and indexes that the other tests build on. Sizes are given in twips and
// go through twips(), so no pixel numbers are fixed here.
void TestFrmProperties::layout()
{
    FakeSerialControl comm;
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState());

    QCOMPARE(dialog.windowTitle(), QStringLiteral("CommPort Properties"));
    // 6015 x 4260, and taller by the device row below the settings.
    QCOMPARE(dialog.size(), QSize(twips(6015), twips(4260 + frmProperties::kDeviceRowsTwips)));
    QCOMPARE(dialog.tabSettings->count(), 1);
    QCOMPARE(dialog.tabSettings->tabText(0), QStringLiteral("Properties"));
    QCOMPARE(dialog.fraSettings->parentWidget(), dialog.tabSettings->widget(0));
    QCOMPARE(dialog.fraSettings->pos(), QPoint(0, 0));
    QVERIFY(dialog.cmdOK->isDefault());
    QCOMPARE(dialog.cmdOK->geometry(), QRect(twips(4335), twips(705), twips(1080), twips(300)));
    // Entry i stands for port i + 1: index 15 is Com16, and a port of 17 has no entry.
    QCOMPARE(dialog.cboPort->count(), 16);
    QCOMPARE(dialog.cboPort->itemText(15), QStringLiteral("Com16"));
    QCOMPARE(dialog.cboSpeed->count(), 16);
    QCOMPARE(dialog.cboSpeed->itemText(15), QStringLiteral("256000"));
    QCOMPARE(dialog.cboDataBits->itemText(0), QStringLiteral("4"));
    QCOMPARE(dialog.cboParity->itemText(4), QStringLiteral("Space"));
    QCOMPARE(dialog.cboStopBits->itemText(1), QStringLiteral("1.5"));
    // The index of an option is the flow value itself, so a control that reports 3 selects this
    // one.
    QCOMPARE(dialog.optFlow[3]->text(), QStringLiteral("Xon/RTS"));
    QCOMPARE(dialog.optEcho[1]->text(), QStringLiteral("On"));
}

// The first four columns are what the control and the echo flag report, the other six what the
// dialog has to show. For example, 19200,e,7,1.5 on port 3 with flow 2 selects 19200, Even, 7,
// 1.5, Com3 and option 2.
void TestFrmProperties::loadPropertySettings_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("flow");
    QTest::addColumn<bool>("echo");
    QTest::addColumn<QString>("speed");
    QTest::addColumn<QString>("parity");
    QTest::addColumn<QString>("dataBits");
    QTest::addColumn<QString>("stopBits");
    QTest::addColumn<QString>("portEntry");
    QTest::addColumn<int>("flowChoice");

    QTest::newRow("9600,n,8,1") << "9600,n,8,1" << 1 << 0 << false << "9600"
                                << "None"
                                << "8"
                                << "1"
                                << "Com1" << 0;
    QTest::newRow("one and a half stop bits") << "19200,e,7,1.5" << 3 << 2 << true << "19200"
                                              << "Even"
                                              << "7"
                                              << "1.5"
                                              << "Com3" << 2;
    QTest::newRow("six-digit speed") << "115200,s,5,2" << 16 << 3 << false << "115200"
                                     << "Space"
                                     << "5"
                                     << "2"
                                     << "Com16" << 3;
    // Each part is matched by itself: 1234, x and 9 have no entry and leave their lists blank,
    // while the 2 is still selected as stop bits. Port 17 lies past Com16 and flow 9 past the last
    // option, 3, so FlowChoice becomes -1.
    QTest::newRow("values without entries") << "1234,x,9,2" << 17 << 9 << false << ""
                                            << ""
                                            << ""
                                            << "2"
                                            << "" << -1;
    // Two characters without a comma do not give four parts, so all four settings lists stay
    // blank. The flow and the echo do not come from the string and are still shown.
    QTest::newRow("too short") << "96" << 0 << 1 << true << ""
                               << ""
                               << ""
                               << ""
                               << "" << 1;
    QTest::newRow("empty") << "" << 2 << 1 << true << ""
                           << ""
                           << ""
                           << ""
                           << "Com2" << 1;
}

void TestFrmProperties::loadPropertySettings()
{
    QFETCH(QString, settings);
    QFETCH(int, port);
    QFETCH(int, flow);
    QFETCH(bool, echo);
    QFETCH(QString, speed);
    QFETCH(QString, parity);
    QFETCH(QString, dataBits);
    QFETCH(QString, stopBits);
    QFETCH(QString, portEntry);
    QFETCH(int, flowChoice);

    RecordingControl comm;
    comm.reportedSettings = settings;
    // RecordingControl takes 0 as "not set" and would report the fake's own port. The row's 0 is
    // therefore handed over as -1, which has no entry in the list.
    comm.reportedPort = port == 0 ? -1 : port;
    comm.reportedHandshaking = flow;
    bool LocalEcho = echo;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState());

    QCOMPARE(dialog.cboSpeed->currentText(), speed);
    QCOMPARE(dialog.cboParity->currentText(), parity);
    QCOMPARE(dialog.cboDataBits->currentText(), dataBits);
    QCOMPARE(dialog.cboStopBits->currentText(), stopBits);
    QCOMPARE(dialog.cboPort->currentText(), portEntry);
    QCOMPARE(dialog.FlowChoice, flowChoice);
    // With a flowChoice of -1 no index matches, so the loop then demands that all four options are
    // off.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(dialog.optFlow[i]->isChecked(), i == flowChoice);
    QCOMPARE(dialog.optEcho[1]->isChecked(), echo);
    QCOMPARE(dialog.optEcho[0]->isChecked(), !echo);
    QCOMPARE(dialog.EchoChoice, echo);
}

// Moves the choices away from what the control reports and reloads without clicking OK, so the
// control's values have to win over the ones chosen in the dialog.
void TestFrmProperties::loadAgainFollowsTheControl()
{
    RecordingControl comm;
    comm.reportedHandshaking = 2;
    bool LocalEcho = true;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState());
    dialog.optFlow[1]->click();
    dialog.optEcho[0]->click();
    choose(dialog.cboSpeed, QStringLiteral("300"));

    // Reloading with the same values selects them again, choices included.
    dialog.LoadPropertySettings();
    QCOMPARE(dialog.FlowChoice, 2);
    QVERIFY(dialog.EchoChoice);
    QCOMPARE(dialog.cboSpeed->currentText(), QStringLiteral("9600"));
    // Option 2 is checked already, and Qt sends no toggled signal when a checked button is checked
    // again. FlowChoice has to come out right without one.
    dialog.LoadPropertySettings();
    QCOMPARE(dialog.FlowChoice, 2);

    // A value without an option clears the options.
    comm.reportedHandshaking = 5;
    // Qt does not let the checked button of an exclusive group simply be unchecked, so the buttons
    // are looked at as well as FlowChoice.
    dialog.LoadPropertySettings();
    QCOMPARE(dialog.FlowChoice, -1);
    for (QRadioButton* option : dialog.optFlow)
        QVERIFY(!option->isChecked());

    // Going back to 2 shows that the options can still be selected after they were cleared.
    comm.reportedHandshaking = 2;
    dialog.LoadPropertySettings();
    QCOMPARE(dialog.FlowChoice, 2);
    QVERIFY(dialog.optFlow[2]->isChecked());
}

// OK applies and saves the values even when the user touched nothing, so the store ends up with
// the control's current state.
void TestFrmProperties::okUnchangedAppliesAndStores()
{
    RecordingControl comm;
    comm.setCommPort(4);
    comm.setHandshaking(2);
    // The call above went through the recording override. Its entry is dropped so that the list
    // holds just what OK writes.
    comm.handshakingWrites.clear();
    bool LocalEcho = true;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState());

    dialog.cmdOK->click();

    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(prompts.messages.isEmpty());
    // The composed string carries the parity entry's initial in upper case;
    // the stored value is the control's read-back.
    QCOMPARE(comm.settingsWrites, QStringList{QStringLiteral("9600,N,8,1")});
    // The flow is written although it was 2 before, and exactly once.
    QCOMPARE(comm.handshakingWrites, QList<int>{2});
    QCOMPARE(stored("Settings"), QStringLiteral("9600,n,8,1"));
    QCOMPARE(stored("CommPort"), QStringLiteral("4"));
    QCOMPARE(stored("Handshaking"), QStringLiteral("2"));
    QCOMPARE(stored("Echo"), QStringLiteral("True"));
    QVERIFY(LocalEcho);
    QVERIFY(m_menuStates.isEmpty());
}

// A round trip: what OK saves is read back by applyStoredSettings() into another control.
void TestFrmProperties::okChosenValuesReadByNextStart()
{
    FakeSerialControl comm;
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState());
    choose(dialog.cboSpeed, QStringLiteral("38400"));
    choose(dialog.cboParity, QStringLiteral("Odd"));
    choose(dialog.cboDataBits, QStringLiteral("7"));
    choose(dialog.cboStopBits, QStringLiteral("2"));
    choose(dialog.cboPort, QStringLiteral("Com6"));
    dialog.optFlow[1]->click();
    dialog.optEcho[1]->click();
    dialog.cmdOK->click();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(LocalEcho);
    QCOMPARE(comm.CommPort(), 6);

    // This control starts from its own values. 38400, Odd, 7 and 2 can come back as 38400,o,7,2,
    // and the echo can turn from false to true, only by way of the store.
    FakeSerialControl next;
    bool nextEcho = false;
    applyStoredSettings(next, nextEcho);
    QCOMPARE(next.Settings(), QStringLiteral("38400,o,7,2"));
    QCOMPARE(next.Handshaking(), 1);
    QCOMPARE(next.CommPort(), 13);
    QVERIFY(nextEcho);
}

// A closed port is just renumbered. The change must not open it, so the menu callback has nothing
// to report.
void TestFrmProperties::portChangeWhileClosed()
{
    FakeSerialControl comm;
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState());
    choose(dialog.cboPort, QStringLiteral("Com5"));
    dialog.cmdOK->click();

    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(comm.CommPort(), 5);
    QVERIFY(!comm.PortOpen());
    QVERIFY(m_menuStates.isEmpty());
    QCOMPARE(stored("CommPort"), QStringLiteral("5"));
}

// Uses the real control on two pseudo-terminals, because only real lines can show which of them
// the text reaches after the change.
void TestFrmProperties::portChangeWhileOpen()
{
    PtyPair first;
    PtyPair second;
    QVERIFY(first.isValid() && second.isValid());
    // The device paths are stored under the port names before the port is first opened, so that
    // Com1 and Com2 lead to these two lines.
    QVERIFY(SettingsStore::write("Ports", "Com1", first.devicePath()));
    QVERIFY(SettingsStore::write("Ports", "Com2", second.devicePath()));

    SerialControl comm;
    comm.setCommPort(1);
    comm.setPortOpen(true);
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState());
    choose(dialog.cboPort, QStringLiteral("Com2"));
    dialog.cmdOK->click();

    // value(0) gives a default entry when the list is empty, so the failure text can be built even
    // if there was no message.
    QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(comm.PortOpen());
    QCOMPARE(comm.CommPort(), 2);
    QCOMPARE(m_menuStates, QList<bool>{true});

    // The reopened port is the second line.
    comm.Output(QStringLiteral("ping"));
    const QByteArray got =
        second.readUntil([](const QByteArray& b) { return b.contains("ping"); }, 10000);
    QVERIFY(got.contains("ping"));
    // Checked once the text has arrived on the second line: the first one must not have received
    // it as well.
    QVERIFY(!first.readAvailable().contains("ping"));
    comm.setPortOpen(false);
}

// The open port has to be given up before the new one is tried, so a failed open leaves no open
// port at all. The number goes back to 1, the menu is told false and nothing is saved.
void TestFrmProperties::portChangeReopenFails()
{
    PtyPair first;
    QVERIFY(first.isValid());
    QVERIFY(SettingsStore::write("Ports", "Com1", first.devicePath()));
    // This path names no device, so opening Com3 has to fail.
    QVERIFY(SettingsStore::write("Ports", "Com3", "/nonexistent/tum-no-such-device"));

    SerialControl comm;
    comm.setPortOpen(true);
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState());
    choose(dialog.cboPort, QStringLiteral("Com3"));
    dialog.optEcho[1]->click();
    dialog.cmdOK->click();

    QCOMPARE(prompts.messages.size(), 1);
    QCOMPARE(prompts.messages[0].icon, UserPrompts::Icon::Exclamation);
    QVERIFY(!prompts.messages[0].text.isEmpty());
    // Zero is also the value of QDialog::Rejected. The check shows that OK did not accept the
    // dialog, not that the dialog was closed.
    QCOMPARE(dialog.result(), 0);
    QCOMPARE(comm.CommPort(), 1);
    QVERIFY(!comm.PortOpen());
    QCOMPARE(m_menuStates, QList<bool>{false});
    QVERIFY(LocalEcho); // set before the port change
    QVERIFY(nothingStored());
}

// Each row changes one thing from a choice that would be accepted: the data bits, the stop bits or
// the control's answer to the flow control. The message can then have just that one cause.
void TestFrmProperties::refusedChoiceKeepsDialogOpen_data()
{
    QTest::addColumn<QString>("dataBits");
    QTest::addColumn<QString>("stopBits");
    QTest::addColumn<bool>("refuseFlow");
    QTest::newRow("four data bits") << "4"
                                    << "1" << false;
#ifndef Q_OS_WIN
    // The POSIX terminal interface knows one or two stop bits, so 1.5 is refused there. The
    // Windows serial interface has a value for it, which is why the row is left out on that
    // platform.
    QTest::newRow("one and a half stop bits") << "8"
                                              << "1.5" << false;
#endif
    QTest::newRow("flow control refused") << "8"
                                          << "1" << true;
}

// A refusal halfway does not undo the earlier steps: the echo and the new port stay, while the
// store is left alone because saving comes last.
void TestFrmProperties::refusedChoiceKeepsDialogOpen()
{
    QFETCH(QString, dataBits);
    QFETCH(QString, stopBits);
    QFETCH(bool, refuseFlow);

    RecordingControl comm;
    comm.refuseHandshaking = refuseFlow;
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState());
    choose(dialog.cboPort, QStringLiteral("Com2"));
    choose(dialog.cboDataBits, dataBits);
    choose(dialog.cboStopBits, stopBits);
    dialog.optEcho[1]->click();
    dialog.cmdOK->click();

    QCOMPARE(prompts.messages.size(), 1);
    QCOMPARE(prompts.messages[0].icon, UserPrompts::Icon::Exclamation);
    QCOMPARE(dialog.result(), 0);
    QVERIFY(nothingStored());
    // What went before the refused step stays in force.
    QVERIFY(LocalEcho);
    QCOMPARE(comm.CommPort(), 2);
    // These checks fit only the rows where the settings string is refused: the flow control is
    // then never reached and the old string stays. In the flow control row the settings step has
    // already run and the refused attempt is recorded.
    if (!refuseFlow) {
        QVERIFY(comm.handshakingWrites.isEmpty());
        QCOMPARE(comm.Settings(), QStringLiteral("9600,n,8,1"));
    }
}

// Lists without a choice are found before anything is applied. Unlike a refusal by the control,
// this leaves even the echo and the port as they were.
void TestFrmProperties::emptyListRefused()
{
    RecordingControl comm;
    // 9 has no option and 1234 no speed entry, while n, 8 and 1 can be selected. Two fields are
    // left without a choice, and one message has to name both.
    comm.reportedHandshaking = 9;
    comm.reportedSettings = QStringLiteral("1234,n,8,1");
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState());
    choose(dialog.cboPort, QStringLiteral("Com7"));
    dialog.optEcho[1]->click();
    dialog.cmdOK->click();

    QCOMPARE(prompts.messages.size(), 1);
    QVERIFY(prompts.messages[0].text.contains(QStringLiteral("Maximum Speed")));
    QVERIFY(prompts.messages[0].text.contains(QStringLiteral("Flow Control")));
    QCOMPARE(dialog.result(), 0);
    QVERIFY(!LocalEcho);
    QCOMPARE(comm.CommPort(), 1);
    QVERIFY(comm.settingsWrites.isEmpty());
    QVERIFY(comm.handshakingWrites.isEmpty());
    QVERIFY(nothingStored());
}

void TestFrmProperties::cancelChangesNothing_data()
{
    QTest::addColumn<bool>("closeButton");
    QTest::newRow("Cancel") << false;
    QTest::newRow("close button") << true;
}

// Both ways out must drop the choices. The port, speed, flow and echo are all changed first, so
// that any value applied early would show.
void TestFrmProperties::cancelChangesNothing()
{
    QFETCH(bool, closeButton);

    RecordingControl comm;
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState());
    // A QDialog turns close() into a rejection only while it is visible, so the close button row
    // needs the dialog on the screen.
    dialog.show();
    choose(dialog.cboPort, QStringLiteral("Com4"));
    choose(dialog.cboSpeed, QStringLiteral("300"));
    dialog.optFlow[3]->click();
    dialog.optEcho[1]->click();
    if (closeButton)
        dialog.close();
    else
        dialog.cmdCancel->click();

    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // A fresh dialog also has the result 0, the same as Rejected, so this is the check that shows
    // it really closed.
    QVERIFY(!dialog.isVisible());
    QVERIFY(!LocalEcho);
    QCOMPARE(comm.CommPort(), 1);
    QVERIFY(comm.settingsWrites.isEmpty());
    QVERIFY(comm.handshakingWrites.isEmpty());
    QVERIFY(nothingStored());
    QVERIFY(prompts.messages.isEmpty());
}

void TestFrmProperties::storeThatCannotBeWrittenIsToldOnce_data()
{
    QTest::addColumn<bool>("bindDevice"); // OK also binds a device: five values in one save
    QTest::newRow("settings only") << false;
    QTest::newRow("settings and a device binding") << true;
}

// A failed save is not a refused choice: the dialog is accepted and the values hold for this run,
// with one message however many values were to be written.
void TestFrmProperties::storeThatCannotBeWrittenIsToldOnce()
{
    QFETCH(bool, bindDevice);

    // A store whose file cannot be made: a folder stands in its place (a
    // refusal that holds for root too).
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    const QString file = elsewhere.filePath(QStringLiteral("Tavrel_Unit_Monitor.conf"));
    // Makes a folder under the very name of the settings file, so the file cannot be created
    // there.
    QVERIFY(QDir().mkpath(file));
    // Declared after the temporary folder, so it is destroyed before that folder is removed.
    StoreMovedTo moved(elsewhere.path(), m_store->folder());

    PtyPair line;
    QVERIFY(line.isValid());
    SerialControl comm;
    comm.setCommPort(13);
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState());
    choose(dialog.cboSpeed, QStringLiteral("19200"));
    dialog.optEcho[1]->click();
    // The path is typed into the device list as a user would do it. It belongs to the port
    // selected at that moment, 13, which is why deviceFor(13) is asked below.
    if (bindDevice)
        dialog.cboDevice->setEditText(line.devicePath());
    dialog.cmdOK->click();

    // One box for the one failed save, naming the file and the reason.
    QCOMPARE(prompts.messages.size(), 1);
    const ScriptedPrompts::Asked& told = prompts.messages.first();
    QCOMPARE(told.icon, UserPrompts::Icon::Exclamation);
    QCOMPARE(told.buttons, UserPrompts::Buttons::Ok);
    QVERIFY2(told.text.contains(file + QStringLiteral(": a folder stands in the file's place")),
             qPrintable(told.text));
    // The choices still apply to this run.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(comm.Settings(), QStringLiteral("19200,n,8,1"));
    QVERIFY(LocalEcho);
    // The binding is known to the control in this run even though it could not be saved.
    if (bindDevice)
        QCOMPARE(comm.deviceFor(13), line.devicePath());
    // Nothing reached the disk.
    QVERIFY(QFileInfo(file).isDir());
    QCOMPARE(QDir(elsewhere.path()).entryList(QDir::Files), QStringList());
}

// The dialog needs a full QApplication, which this macro creates. The moc output is included below
// because the Q_OBJECT classes are defined in this source file.
QTEST_MAIN(TestFrmProperties)
#include "tst_frmproperties.moc"
