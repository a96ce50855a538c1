#include "DeviceServerFixture.h"
#include "FakeSerialControl.h"
#include "PtyPair.h"
#include "ScriptedPrompts.h"
#include "SerialDevices.h"
#include "SettingsStore.h"
#include "TempSettingsStore.h"
#include "Twips.h"
#include "frmProperties.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// A stand-in for this computer's list of serial ports (a test cannot plug
// adapters in); the devices it names are pseudo-terminals the test makes.
class ListedDevices : public SerialDeviceProvider {
public:
    QList<SerialDeviceInfo> devices() const override
    {
        ++asked;
        return list;
    }
    QList<SerialDeviceInfo> list;
    mutable int asked = 0;
};

QString storedPort(int port)
{
    return SettingsStore::read(QStringLiteral("Ports"), QStringLiteral("Com%1").arg(port));
}

QString storedProperty(const char* key)
{
    return SettingsStore::read(QStringLiteral("Properties"), QString::fromLatin1(key));
}

void choose(QComboBox* list, const QString& text)
{
    const int index = list->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    list->setCurrentIndex(index);
}

} // namespace

// The device row of the port settings dialog: which device a port number
// stands for, the devices of this computer with what the system says of
// them, binding one to the port number on OK, and the refusals.
class DeviceListTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void layout();
    void listShowsTheDevices();
    void fieldShowsWhatThePortStandsFor_data();
    void fieldShowsWhatThePortStandsFor();
    void okBindsTheChosenDevice_data();
    void okBindsTheChosenDevice();
    void okReopensTheOpenPort();
    void missingDeviceRefused();
    void deviceServerAddress_data();
    void deviceServerAddress();
    void cancelChangesNothing();
    void refreshFindsAPluggedAdapter();
    void openFailureShownForTheFailedDevice();
    void deviceInMemoryIsNotStored();
    void stableNameSurvivesRenumbering();
    void stableNames();
    void normalisePath_data();
    void normalisePath();

private:
    std::unique_ptr<TempSettingsStore> m_store;
    std::unique_ptr<QTemporaryDir> m_byId;
    std::unique_ptr<PtyPair> m_adapter; // a USB adapter with a stable name
    std::unique_ptr<PtyPair> m_builtIn; // a port without one
    QString m_stableName;
    ListedDevices m_devices;
    QList<bool> m_menuStates;
    std::function<void(bool)> menuState()
    {
        return [this](bool open) { m_menuStates << open; };
    }
};

void DeviceListTest::initTestCase()
{
    m_store = std::make_unique<TempSettingsStore>();
    QVERIFY(m_store->isValid());
    m_byId = std::make_unique<QTemporaryDir>();
    QVERIFY(m_byId->isValid());
    m_adapter = std::make_unique<PtyPair>();
    m_builtIn = std::make_unique<PtyPair>();
    QVERIFY(m_adapter->isValid() && m_builtIn->isValid());
    m_stableName = m_byId->filePath(QStringLiteral("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
    QVERIFY(QFile::link(m_adapter->devicePath(), m_stableName));
}

void DeviceListTest::init()
{
    m_store->clear();
    m_menuStates.clear();
    SerialDeviceInfo adapter;
    adapter.path = m_adapter->devicePath();
    adapter.description = QStringLiteral("FT232R USB UART");
    adapter.manufacturer = QStringLiteral("FTDI");
    adapter.serialNumber = QStringLiteral("A50285BI");
    adapter.vendorId = 0x0403;
    adapter.productId = 0x6001;
    QList<SerialDeviceInfo> list{adapter};
    SerialDeviceInfo builtIn;
    builtIn.path = m_builtIn->devicePath();
    list << builtIn;
    SerialDevices::attachStableNames(list, m_byId->path());
    m_devices.list = list;
    m_devices.asked = 0;
}

void DeviceListTest::layout()
{
    FakeSerialControl comm;
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState(), nullptr, &m_devices);

    // Taller by the device row; everything else where it was.
    QCOMPARE(dialog.size(), QSize(twips(6015), twips(4260 + frmProperties::kDeviceRowsTwips)));
    QCOMPARE(dialog.tabSettings->geometry(), QRect(twips(90), twips(105), twips(5820),
                                                   twips(4065 + frmProperties::kDeviceRowsTwips)));
    QCOMPARE(dialog.cboPort->geometry(), QRect(twips(900), twips(150), twips(1425), twips(315)));
    QCOMPARE(dialog.cmdOK->geometry(), QRect(twips(4335), twips(705), twips(1080), twips(300)));
    QCOMPARE(dialog.cmdCancel->geometry(),
             QRect(twips(4335), twips(1065), twips(1080), twips(300)));
    QCOMPARE(dialog.cboDevice->geometry(), QRect(twips(900), twips(3555), twips(3345), twips(315)));
    QCOMPARE(dialog.cmdRefresh->text(), QStringLiteral("Refresh"));
    QCOMPARE(dialog.cmdRefresh->geometry().left(), dialog.cmdOK->geometry().left());
    QVERIFY(dialog.cboDevice->isEditable());

    // The row lies below the frames of the settings and inside the frame
    // that holds them all.
    for (QWidget* row :
         {static_cast<QWidget*>(dialog.cboDevice), static_cast<QWidget*>(dialog.cmdRefresh),
          static_cast<QWidget*>(dialog.lblDevice)}) {
        QCOMPARE(row->parentWidget(), dialog.fraSettings);
        QVERIFY(row->geometry().top() >= twips(1635 + 1770));
        QVERIFY(dialog.fraSettings->rect().contains(row->geometry()));
    }
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(dialog.tabSettings->widget(0)->rect().contains(dialog.fraSettings->geometry()));
}

void DeviceListTest::listShowsTheDevices()
{
    FakeSerialControl comm;
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState(), nullptr, &m_devices);

    QComboBox* list = dialog.cboDevice;
    QCOMPARE(list->count(), 2);
    // The entry binds the stable name where the device has one.
    QCOMPARE(list->itemText(0), m_stableName);
    QCOMPARE(list->itemText(1), m_builtIn->devicePath());
    // The list shows the path and what the system says of the device.
    const QString adapterListing = m_adapter->devicePath() +
                                   QStringLiteral(" \u2013 FT232R USB UART, FTDI, serial A50285BI, "
                                                  "USB 0403:6001\n") +
                                   m_stableName;
    QCOMPARE(list->itemData(0, Qt::UserRole + 1).toString(), adapterListing);
    QCOMPARE(list->itemData(1, Qt::UserRole + 1).toString(), m_builtIn->devicePath());
    const QString tip = list->itemData(0, Qt::ToolTipRole).toString();
    for (const QString& line :
         {QStringLiteral("Stable name: ") + m_stableName, QStringLiteral("Manufacturer: FTDI"),
          QStringLiteral("Serial number: A50285BI"),
          QStringLiteral("USB vendor:product: 0403:6001")})
        QVERIFY2(tip.contains(line), qPrintable(tip));

    list->setCurrentIndex(0);
    QCOMPARE(list->currentText(), m_stableName);
    QCOMPARE(dialog.deviceDescription(), adapterListing);
}

void DeviceListTest::fieldShowsWhatThePortStandsFor_data()
{
    QTest::addColumn<QString>("stored"); // Com5, empty for none
    QTest::addColumn<QString>("inMemory");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("shown");
    QTest::newRow("nothing stored") << ""
                                    << ""
                                    << "Com13"
                                    << "/dev/ttyS12";
    QTest::newRow("stored for the port") << "/dev/ttyUSB3"
                                         << ""
                                         << "Com5"
                                         << "/dev/ttyUSB3";
    QTest::newRow("other port") << "/dev/ttyUSB3"
                                << ""
                                << "Com6"
                                << "/dev/ttyS5";
    QTest::newRow("bound in memory") << "/dev/ttyUSB3"
                                     << "/tmp/unit"
                                     << "Com5"
                                     << "/tmp/unit";
}

void DeviceListTest::fieldShowsWhatThePortStandsFor()
{
    QFETCH(QString, stored);
    QFETCH(QString, inMemory);
    QFETCH(QString, port);
    QFETCH(QString, shown);
    if (!stored.isEmpty())
        QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com5"), stored));
    FakeSerialControl comm;
    comm.setCommPort(13);
    comm.setDeviceOverride(5, inMemory);
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState(), nullptr, &m_devices);
    QCOMPARE(dialog.cboDevice->currentText(), QStringLiteral("/dev/ttyS12"));
    choose(dialog.cboPort, port);
    QCOMPARE(dialog.cboDevice->currentText(), shown);
}

void DeviceListTest::okBindsTheChosenDevice_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("bound"); // "stable", "builtIn" or "typed"
    QTest::newRow("adapter chosen from the list") << "list0"
                                                  << "stable";
    QTest::newRow("adapter's path typed") << "typeAdapter"
                                          << "stable";
    QTest::newRow("port without a stable name") << "list1"
                                                << "builtIn";
    QTest::newRow("pseudo-terminal typed") << "typePty"
                                           << "typed";
}

void DeviceListTest::okBindsTheChosenDevice()
{
    QFETCH(QString, how);
    QFETCH(QString, bound);

    PtyPair unlisted;
    QVERIFY(unlisted.isValid());
    FakeSerialControl comm;
    comm.setCommPort(13);
    bool LocalEcho = true;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState(), nullptr, &m_devices);
    if (how == QLatin1String("list0"))
        dialog.cboDevice->setCurrentIndex(0);
    else if (how == QLatin1String("list1"))
        dialog.cboDevice->setCurrentIndex(1);
    else if (how == QLatin1String("typeAdapter"))
        dialog.cboDevice->setEditText(m_adapter->devicePath());
    else
        dialog.cboDevice->setEditText(QStringLiteral("  ") + unlisted.devicePath());
    dialog.cmdOK->click();

    QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    const QString expected = bound == QLatin1String("stable")    ? m_stableName
                             : bound == QLatin1String("builtIn") ? m_builtIn->devicePath()
                                                                 : unlisted.devicePath();
    // Stored with the four keys of the same OK.
    QCOMPARE(storedPort(13), expected);
    QCOMPARE(storedProperty("Settings"), QStringLiteral("9600,n,8,1"));
    QCOMPARE(storedProperty("CommPort"), QStringLiteral("13"));
    QCOMPARE(storedProperty("Echo"), QStringLiteral("True"));
    QCOMPARE(comm.deviceFor(13), expected);
    QVERIFY(!comm.PortOpen());
    QVERIFY(m_menuStates.isEmpty());
}

void DeviceListTest::okReopensTheOpenPort()
{
    SerialControl comm;
    comm.setCommPort(13);
    comm.setDeviceOverride(13, m_builtIn->devicePath());
    comm.setPortOpen(true);
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState(), nullptr, &m_devices);
    QCOMPARE(dialog.cboDevice->currentText(), m_builtIn->devicePath());
    dialog.cboDevice->setCurrentIndex(0); // the adapter
    dialog.cmdOK->click();

    QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(comm.PortOpen());
    QCOMPARE(comm.openDevice(), m_stableName);
    QCOMPARE(m_menuStates, QList<bool>{true});
    QCOMPARE(storedPort(13), m_stableName);

    // The reopened port is the adapter's line.
    m_builtIn->readAvailable();
    comm.Output(QStringLiteral("ping"));
    const QByteArray got =
        m_adapter->readUntil([](const QByteArray& b) { return b.contains("ping"); }, 10000);
    QVERIFY(got.contains("ping"));
    QVERIFY(!m_builtIn->readAvailable().contains("ping"));
    comm.setPortOpen(false);
}

void DeviceListTest::missingDeviceRefused()
{
    SerialControl comm;
    comm.setCommPort(13);
    comm.setDeviceOverride(13, m_builtIn->devicePath());
    comm.setPortOpen(true);
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState(), nullptr, &m_devices);
    const QString missing = QStringLiteral("/nonexistent/tum-adapter");
    dialog.cboDevice->setEditText(missing);
    QCOMPARE(dialog.deviceDescription(),
             QStringLiteral("/nonexistent/tum-adapter: no such device on this computer."));
    dialog.cmdOK->click();

    QCOMPARE(prompts.messages.size(), 1);
    QCOMPARE(prompts.messages[0].icon, UserPrompts::Icon::Exclamation);
    QCOMPARE(prompts.messages[0].text,
             SerialControl::openFailureText(13, missing, QString())); // the reason, in full
    QVERIFY(prompts.messages[0].text.contains(missing));
    QVERIFY(prompts.messages[0].text.contains(QStringLiteral("no such device")));
    QCOMPARE(dialog.result(), 0);
    // Nothing stored, nothing changed: the port stays open on its device.
    QVERIFY(!QFile::exists(m_store->filePath()));
    QVERIFY(comm.PortOpen());
    QCOMPARE(comm.openDevice(), m_builtIn->devicePath());
    QCOMPARE(comm.deviceFor(13), m_builtIn->devicePath());
    QVERIFY(m_menuStates.isEmpty());

    // An empty field is refused like an empty list.
    dialog.cboDevice->setEditText(QStringLiteral("  "));
    dialog.cmdOK->click();
    QCOMPARE(prompts.messages.size(), 2);
    QCOMPARE(prompts.messages[1].text,
             QStringLiteral("Nothing was changed: choose a value for Device."));
    QVERIFY(!QFile::exists(m_store->filePath()));
    comm.setPortOpen(false);
}

void DeviceListTest::deviceServerAddress_data()
{
    // "{server}" stands for the port of the test's device server, "{closed}"
    // for a port on which nothing listens.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("refusal"); // empty: accepted, bound and stored
    QTest::newRow("rfc2217 server")
        << QStringLiteral("rfc2217://127.0.0.1:{server}")
        << QStringLiteral("a serial device server over RFC 2217") << QString();
    QTest::newRow("raw server") << QStringLiteral("tcp://127.0.0.1:{server}")
                                << QStringLiteral("a serial device server, raw TCP") << QString();
    QTest::newRow("no port") << QStringLiteral("tcp://ds-17") << QStringLiteral("has no port")
                             << QStringLiteral("The address \"tcp://ds-17\" has no port");
    QTest::newRow("unclosed bracket")
        << QStringLiteral("rfc2217://[::1") << QStringLiteral("without its closing")
        << QStringLiteral("without its closing \"]\"");
    QTest::newRow("password") << QStringLiteral("tcp://admin:secret@ds-17:4001")
                              << QStringLiteral("holds a user name or password")
                              << QStringLiteral("holds a user name or password");
    QTest::newRow("nothing listens") << QStringLiteral("tcp://127.0.0.1:{closed}")
                                     << QStringLiteral("a serial device server, raw TCP")
                                     << QStringLiteral("connection refused");
}

void DeviceListTest::deviceServerAddress()
{
    // An address typed where a device goes: the line below says what it is
    // or what is wrong with it; OK checks that it connects, binds it to the
    // port number, reopens the open port on it and stores it. A malformed
    // address or one that does not connect is refused with the reason, and
    // nothing changes.
    QFETCH(QString, typed);
    QFETCH(QString, description);
    QFETCH(QString, refusal);
    DeviceServerFixture server(typed.startsWith(QLatin1String("rfc2217")));
    QVERIFY(server.listen());
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    closed.close();
    typed.replace(QLatin1String("{server}"), QString::number(server.port()))
        .replace(QLatin1String("{closed}"), QString::number(closedPort));

    SerialControl comm;
    comm.setCommPort(13);
    comm.setDeviceOverride(13, m_builtIn->devicePath());
    comm.setPortOpen(true);
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState(), nullptr, &m_devices);
    dialog.cboDevice->setEditText(typed);
    QVERIFY2(dialog.deviceDescription().contains(description),
             qPrintable(dialog.deviceDescription()));
    QVERIFY(!dialog.deviceDescription().contains(QLatin1String("secret")));
    dialog.cmdOK->click();

    if (refusal.isEmpty()) {
        QVERIFY2(prompts.messages.isEmpty(), qPrintable(prompts.messages.value(0).text));
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(comm.PortOpen());
        QCOMPARE(comm.openDevice(), typed);
        QCOMPARE(storedPort(13), typed);
        QCOMPARE(m_menuStates, QList<bool>{true});
        comm.Output(QStringLiteral("ping"));
        QTRY_VERIFY(server.received.contains("ping"));
    } else {
        QCOMPARE(prompts.messages.size(), 1);
        QCOMPARE(prompts.messages[0].icon, UserPrompts::Icon::Exclamation);
        QVERIFY2(prompts.messages[0].text.contains(refusal), qPrintable(prompts.messages[0].text));
        QVERIFY(!prompts.messages[0].text.contains(QLatin1String("secret")));
        QCOMPARE(dialog.result(), 0);
        QVERIFY(!QFile::exists(m_store->filePath()));
        QVERIFY(comm.PortOpen());
        QCOMPARE(comm.openDevice(), m_builtIn->devicePath());
        QVERIFY(m_menuStates.isEmpty());
    }
    comm.setPortOpen(false);
}

void DeviceListTest::cancelChangesNothing()
{
    FakeSerialControl comm;
    comm.setCommPort(13);
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState(), nullptr, &m_devices);
    dialog.show();
    dialog.cboDevice->setCurrentIndex(0);
    dialog.cmdCancel->click();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!QFile::exists(m_store->filePath()));
    QCOMPARE(comm.deviceFor(13), QStringLiteral("/dev/ttyS12"));
    QCOMPARE(comm.deviceOverride(13), QString());
}

void DeviceListTest::refreshFindsAPluggedAdapter()
{
    const SerialDeviceInfo adapter = m_devices.list.takeFirst(); // not plugged in yet
    FakeSerialControl comm;
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState(), nullptr, &m_devices);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCOMPARE(dialog.cboDevice->count(), 1);
    dialog.cboDevice->setEditText(QStringLiteral("/dev/typed"));

    m_devices.list.prepend(adapter);
    dialog.cmdRefresh->click();
    QCOMPARE(dialog.cboDevice->count(), 2);
    QCOMPARE(dialog.cboDevice->itemText(0), m_stableName);
    QCOMPARE(dialog.cboDevice->currentText(), QStringLiteral("/dev/typed"));

    // Opening the list asks again too.
    m_devices.list.removeFirst();
    const int asked = m_devices.asked;
    dialog.cboDevice->showPopup();
    QCOMPARE(m_devices.asked, asked + 1);
    QCOMPARE(dialog.cboDevice->count(), 1);
    dialog.cboDevice->hidePopup();
    QCOMPARE(dialog.cboDevice->currentText(), QStringLiteral("/dev/typed"));
}

void DeviceListTest::openFailureShownForTheFailedDevice()
{
    FakeSerialControl comm;
    comm.setCommPort(13);
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    frmProperties dialog(comm, LocalEcho, prompts, menuState(), nullptr, &m_devices);
    const QString reason = QStringLiteral("Cannot open port 13: port 13 stands for /dev/ttyS12");
    dialog.setOpenFailure(reason);
    QCOMPARE(dialog.deviceDescription(), reason);
    // Shown with a chance to wrap after each "/".
    QCOMPARE(dialog.lblDevice->text().remove(QChar(0x200b)), reason);
    QVERIFY(dialog.lblDevice->wordWrap());
    dialog.cboDevice->setCurrentIndex(1);
    QCOMPARE(dialog.deviceDescription(), m_builtIn->devicePath());
    dialog.cboDevice->setEditText(QStringLiteral("/dev/ttyS12"));
    QCOMPARE(dialog.deviceDescription(), reason);
}

void DeviceListTest::deviceInMemoryIsNotStored()
{
    SerialControl comm;
    comm.setCommPort(13);
    comm.setDeviceOverride(13, m_builtIn->devicePath());
    bool LocalEcho = false;
    ScriptedPrompts prompts;
    {
        // Left as it is: the device stays bound in memory only.
        frmProperties dialog(comm, LocalEcho, prompts, menuState(), nullptr, &m_devices);
        QCOMPARE(dialog.cboDevice->currentText(), m_builtIn->devicePath());
        dialog.cmdOK->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(storedPort(13), QString());
        QCOMPARE(storedProperty("CommPort"), QStringLiteral("13"));
        QCOMPARE(comm.deviceOverride(13), m_builtIn->devicePath());
    }
    {
        // Another device bound there replaces it, and is stored.
        frmProperties dialog(comm, LocalEcho, prompts, menuState(), nullptr, &m_devices);
        dialog.cboDevice->setCurrentIndex(0);
        dialog.cmdOK->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(storedPort(13), m_stableName);
        QCOMPARE(comm.deviceFor(13), m_stableName);
    }
    QVERIFY(prompts.messages.isEmpty());
}

void DeviceListTest::stableNameSurvivesRenumbering()
{
    // Bound by a stable name, the way the device row binds an adapter.
    QTemporaryDir byId;
    QVERIFY(byId.isValid());
    const QString link =
        byId.filePath(QStringLiteral("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
    PtyPair first;
    QVERIFY(QFile::link(first.devicePath(), link));
    QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), link));
    const auto startAndSend = [](const QByteArray& bytes) {
        SerialControl comm;
        comm.setCommPort(13);
        comm.setPortOpen(true);
        comm.Output(QString::fromLatin1(bytes));
        // Closed once the bytes are on the line, however long that takes.
        QTRY_COMPARE_WITH_TIMEOUT(comm.OutBufferCount(), 0, 30000);
        comm.setPortOpen(false);
    };
    startAndSend("first");
    QVERIFY(first.readUntil([](const QByteArray& b) { return b.contains("first"); }, 10000)
                .contains("first"));

    // Plugged in again, the adapter comes up under another number; its
    // stable name follows it.
    PtyPair second;
    QVERIFY(QFile::remove(link));
    QVERIFY(QFile::link(second.devicePath(), link));
    startAndSend("second");
    QVERIFY(second.readUntil([](const QByteArray& b) { return b.contains("second"); }, 10000)
                .contains("second"));
    QVERIFY(!first.readAvailable().contains("second"));
}

void DeviceListTest::stableNames()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QDir root(dir.path());
    QVERIFY(root.mkdir(QStringLiteral("dev")) && root.mkdir(QStringLiteral("by-id")));
    const auto makeFile = [&](const QString& name) {
        QFile f(root.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
    };
    makeFile(QStringLiteral("dev/ttyUSB0"));
    makeFile(QStringLiteral("dev/ttyUSB1"));
    makeFile(QStringLiteral("dev/ttyS0"));
    const QString byId = root.filePath(QStringLiteral("by-id"));
    QVERIFY(QFile::link(root.filePath(QStringLiteral("dev/ttyUSB1")),
                        byId + QStringLiteral("/usb-Prolific_PL2303-if00-port0")));
    QVERIFY(QFile::link(QStringLiteral("../dev/ttyUSB0"),
                        byId + QStringLiteral("/usb-FTDI_FT232R_A50285BI-if00-port0")));
    QVERIFY(QFile::link(root.filePath(QStringLiteral("dev/ttyUSB7")),
                        byId + QStringLiteral("/usb-gone-if00-port0")));

    QList<SerialDeviceInfo> list(3);
    list[0].path = root.filePath(QStringLiteral("dev/ttyUSB0"));
    list[1].path = root.filePath(QStringLiteral("dev/ttyUSB1"));
    list[2].path = root.filePath(QStringLiteral("dev/ttyS0"));
    SerialDevices::attachStableNames(list, byId);
    QCOMPARE(list[0].stableName, byId + QStringLiteral("/usb-FTDI_FT232R_A50285BI-if00-port0"));
    QCOMPARE(list[1].stableName, byId + QStringLiteral("/usb-Prolific_PL2303-if00-port0"));
    QCOMPARE(list[2].stableName, QString());
    QCOMPARE(list[2].preferredName(), list[2].path);

    QList<SerialDeviceInfo> unchanged = list;
    for (SerialDeviceInfo& d : unchanged)
        d.stableName.clear();
    SerialDevices::attachStableNames(unchanged, root.filePath(QStringLiteral("no-such-folder")));
    for (const SerialDeviceInfo& d : unchanged)
        QVERIFY(d.stableName.isEmpty());
}

void DeviceListTest::normalisePath_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("path");
    QTest::newRow("absolute") << "/dev/ttyUSB0"
                              << "/dev/ttyUSB0";
    QTest::newRow("blanks around") << "  /dev/pts/3 "
                                   << "/dev/pts/3";
    QTest::newRow("bare name") << "ttyUSB0"
                               << "/dev/ttyUSB0";
    QTest::newRow("relative path") << "run/elk-unit" << QDir::current().filePath("run/elk-unit");
    QTest::newRow("empty") << "   "
                           << "";
}

void DeviceListTest::normalisePath()
{
    QFETCH(QString, typed);
    QFETCH(QString, path);
    QCOMPARE(SerialDevices::normalisePath(typed), path);
}

QTEST_MAIN(DeviceListTest)
#include "tst_devicelist.moc"
