#include "FakeSerialControl.h"
#include "ProtocolCore.h"
#include "RecordGrid.h"
#include "ScriptedPrompts.h"
#include "SettingsStore.h"
#include "SimProcess.h"
#include "frmMain.h"
#include "frmProperties.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// Start-up with a settings store that cannot be read or holds garbage.
// Defined outcome: a store that cannot be read or parsed counts as empty, so
// the defaults apply (9600,n,8,1, no flow control, echo off, port 13 on its
// default device) and the start-up goes on and polls. A value that can be
// read but is not a valid setting (bytes that are no UTF-8 read as
// replacement characters) takes the start-up failure path instead: its
// description in a message box, no polling, the port settings dialog.
class SettingsStoreFaultTest : public QObject {
    Q_OBJECT
private slots:
    void unreadableStore_data();
    void unreadableStore();
    void junkSettingsLeaveAWorkingPanel_data();
    void junkSettingsLeaveAWorkingPanel();
};

namespace {

constexpr const char* kStoreName = "Tavrel_Unit_Monitor.conf";

enum class StoreForm {
    RandomBytes, // the file holds random bytes
    NulBytes,    // the file holds only NUL bytes
    Directory,   // a directory stands where the file belongs
    HomeIsFile,  // the configuration folder itself is a regular file
    BadUtf8,     // sections and keys, but values that are no UTF-8
    BadValues,   // well-formed, but the values are junk
};

// Lays the store out in `root` and returns the XDG_CONFIG_HOME to use.
QString prepareStore(const QString& root, StoreForm form)
{
    const QDir dir(root);
    const QString storePath = dir.filePath(QString::fromLatin1(kStoreName));
    const auto writeFile = [](const QString& path, const QByteArray& bytes) {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
    };
    switch (form) {
    case StoreForm::RandomBytes: {
        QRandomGenerator random(20240611);
        QByteArray bytes(64 * 1024, '\0');
        for (char& byte : bytes)
            byte = static_cast<char>(random.bounded(256));
        return writeFile(storePath, bytes) ? root : QString();
    }
    case StoreForm::NulBytes:
        return writeFile(storePath, QByteArray(4096, '\0')) ? root : QString();
    case StoreForm::Directory:
        return dir.mkpath(storePath) ? root : QString();
    case StoreForm::HomeIsFile: {
        const QString home = dir.filePath(QStringLiteral("not-a-folder"));
        return writeFile(home, "plain file\n") ? home : QString();
    }
    case StoreForm::BadUtf8:
        return writeFile(storePath, "[Properties]\nSettings=\xff\xfe\x01\x80\nEcho=\x80\x81\n")
                   ? root
                   : QString();
    case StoreForm::BadValues:
        return writeFile(storePath, "[Properties]\nSettings=~~junk~~\nEcho=maybe\n") ? root
                                                                                     : QString();
    }
    return {};
}

// Points the settings store at `folder`. QSettings takes its folder from
// XDG_CONFIG_HOME once per process, so each case sets it directly as well.
void useStoreFolder(const QString& folder)
{
    qputenv("XDG_CONFIG_HOME", folder.toLocal8Bit());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
}

} // namespace

void SettingsStoreFaultTest::unreadableStore_data()
{
    QTest::addColumn<StoreForm>("form");
    QTest::addColumn<bool>("startUpGoesOn");
    QTest::newRow("random-bytes") << StoreForm::RandomBytes << true;
    QTest::newRow("nul-bytes") << StoreForm::NulBytes << true;
    QTest::newRow("directory-in-place") << StoreForm::Directory << true;
    QTest::newRow("config-home-is-a-file") << StoreForm::HomeIsFile << true;
    QTest::newRow("invalid-utf8") << StoreForm::BadUtf8 << false;
    QTest::newRow("junk-values") << StoreForm::BadValues << false;
}

void SettingsStoreFaultTest::unreadableStore()
{
    QFETCH(StoreForm, form);
    QFETCH(bool, startUpGoesOn);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString home = prepareStore(root.path(), form);
    QVERIFY(!home.isEmpty());
    useStoreFolder(home);

    // The store reads as missing, not as garbage.
    if (startUpGoesOn) {
        QCOMPARE(SettingsStore::read(QStringLiteral("Properties"), QStringLiteral("Settings"),
                                     QStringLiteral("missing")),
                 QStringLiteral("missing"));
        QCOMPARE(SerialControl::deviceForPort(13), QStringLiteral("/dev/ttyS12"));
    }

    // The stand-in control opens no device, whatever port 13 stands for.
    FakeSerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    QList<bool> propertiesShown;
    window.setPropertiesShower([&propertiesShown](bool modal) { propertiesShown.append(modal); });
    QVERIFY(window.startUp());

    if (startUpGoesOn) {
        QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
        QVERIFY(propertiesShown.isEmpty());
        QVERIFY(comm.PortOpen());
        QCOMPARE(comm.Settings(), QStringLiteral("9600,n,8,1"));
        QCOMPARE(comm.Handshaking(), 0);
        QCOMPARE(comm.CommPort(), 13);
        QVERIFY(!window.LocalEcho);
        QVERIFY(window.core().scheduler.Timer2.isActive());
        QCOMPARE(window.core().scheduler.PendingRequest, QStringLiteral("c"));
    } else {
        QCOMPARE(prompts.messages.size(), 1);
        QVERIFY2(prompts.messages.first().text.startsWith(QLatin1String("Invalid")),
                 qPrintable(prompts.messages.first().text));
        QVERIFY(!comm.PortOpen());
        QVERIFY(!window.core().scheduler.Timer2.isActive());
        QCOMPARE(propertiesShown, QList<bool>{false});
    }
    QVERIFY(window.shutDown());
}

void SettingsStoreFaultTest::junkSettingsLeaveAWorkingPanel_data()
{
    // How the operator leaves the port settings dialog of the failed start.
    QTest::addColumn<bool>("ok");
    QTest::newRow("Cancel, then Port Open") << false;
    QTest::newRow("OK") << true;
}

void SettingsStoreFaultTest::junkSettingsLeaveAWorkingPanel()
{
    QFETCH(bool, ok);

    SimProcess sim(QStringLiteral(ELK_SIM_PATH));
    const QString device = sim.start({});
    QVERIFY(!device.isEmpty());
    const auto handled = [&sim] {
        // "ok handled N malformed M": requests the unit answered.
        const QStringList words = sim.command("counters").split(QLatin1Char(' '));
        return words.value(0) == QLatin1String("ok") ? words.value(2).toInt() : -1;
    };

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QString storeFile = QDir(root.path()).filePath(QString::fromLatin1(kStoreName));
    {
        QFile file(storeFile);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Properties]\nSettings=~~junk~~\nEcho=False\n");
    }
    useStoreFolder(root.path());

    // The device given for this run, as --device gives it.
    SerialControl comm;
    comm.setDeviceOverride(13, device);
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    QVERIFY(window.startUp());
    window.show();

    // The message names the value and where it is stored.
    QCOMPARE(prompts.messages.size(), 1);
    const QString told = prompts.messages.first().text;
    QVERIFY2(told.contains(QLatin1String("\"~~junk~~\"")), qPrintable(told));
    QVERIFY2(told.contains(storeFile), qPrintable(told));

    // The port settings dialog shows port 13 and the device given.
    frmProperties* dialog = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* shown = qobject_cast<frmProperties*>(widget); shown && shown->isVisible())
            dialog = shown;
    }
    QVERIFY(dialog);
    QCOMPARE(dialog->cboPort->currentText(), QStringLiteral("Com13"));
    QCOMPARE(dialog->cboDevice->currentText(), device);

    // The panel as after a start: the grid hidden until a status reply sets
    // it up, the status bar's texts; nothing sent yet.
    QVERIFY(window.MSFlexGrid1->isHidden());
    QCOMPARE(window.statusPanelText(QStringLiteral("Settings")), QStringLiteral("Параметры:"));
    QCOMPARE(window.statusPanelText(QStringLiteral("Status")), QStringLiteral("Статус:"));
    QVERIFY(!comm.PortOpen());
    QCOMPARE(handled(), 0);

    if (ok) {
        dialog->cmdOK->click();
    } else {
        dialog->cmdCancel->click();
        QVERIFY(!comm.PortOpen());
        QVERIFY(!window.core().scheduler.Timer2.isActive());
        window.mnuOpen->trigger();
    }

    // The port opens and the request turn begins: the unit answers polls,
    // the panel fills in and the record grid is set up.
    QVERIFY(comm.PortOpen());
    QVERIFY(window.mnuOpen->isChecked());
    QVERIFY(window.core().scheduler.Timer2.isActive());
    QTRY_VERIFY_WITH_TIMEOUT(handled() >= 2, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(!window.fieldText(1).isEmpty(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!window.MSFlexGrid1->isHidden(), 10000);
    QCOMPARE(window.statusPanelText(QStringLiteral("Status")), QStringLiteral("Статус: OnLine"));
    QCOMPARE(prompts.messages.size(), 1);
    QVERIFY(window.shutDown());
}

QTEST_MAIN(SettingsStoreFaultTest)
#include "tst_settingsstore.moc"
