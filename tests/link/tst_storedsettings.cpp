#include "FakeSerialControl.h"
#include "SettingsStore.h"
#include "StoredSettings.h"
#include "TempSettingsStore.h"

#include <QtTest>

#include <memory>

class TestStoredSettings : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void parseEcho_data();
    void parseEcho();
    void applyStoredSettings_data();
    void applyStoredSettings();
    void handWrittenSettingsLine();
    void storeWritesReadBackValues();
    void storedValuesReadByNextStart();

private:
    std::unique_ptr<TempSettingsStore> m_store;
};

void TestStoredSettings::initTestCase()
{
    m_store = std::make_unique<TempSettingsStore>();
    QVERIFY(m_store->isValid());
}

void TestStoredSettings::init()
{
    m_store->clear();
}

void TestStoredSettings::parseEcho_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("on");
    QTest::newRow("True") << "True" << true << true;
    QTest::newRow("False") << "False" << true << false;
    QTest::newRow("lower case true") << "true" << true << true;
    QTest::newRow("empty reads as off") << "" << true << false;
    QTest::newRow("zero") << "0" << true << false;
    QTest::newRow("minus one") << "-1" << true << true;
    QTest::newRow("fraction") << "0.5" << true << true;
    QTest::newRow("word") << "yes" << false << false;
    QTest::newRow("number then text") << "1x" << false << false;
}

void TestStoredSettings::parseEcho()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(bool, on);
    const std::optional<bool> value = StoredSettings::parseEcho(text);
    QCOMPARE(value.has_value(), valid);
    if (valid)
        QCOMPARE(*value, on);
}

void TestStoredSettings::applyStoredSettings_data()
{
    // A missing key is a null text; LocalEcho starts on, so a run that
    // reaches the echo step shows it by what it writes.
    QTest::addColumn<QString>("settings");
    QTest::addColumn<QString>("handshaking");
    QTest::addColumn<QString>("echo");
    QTest::addColumn<QString>("commPort");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("expectedSettings");
    QTest::addColumn<int>("expectedPort");
    QTest::addColumn<int>("expectedHandshaking");
    QTest::addColumn<bool>("expectedEcho");

    const QString none;
    const QString initial = QStringLiteral("9600,n,8,1");
    QTest::newRow("nothing stored")
        << none << none << none << none << false << initial << 13 << 0 << false;
    QTest::newRow("echo True") << none << none << "True" << none << false << initial << 13 << 0
                               << true;
    QTest::newRow("echo False") << none << none << "False" << none << false << initial << 13 << 0
                                << false;
    QTest::newRow("empty echo") << none << none << "" << none << false << initial << 13 << 0
                                << false;
    QTest::newRow("all stored") << "19200,e,7,2"
                                << "2"
                                << "True"
                                << "3" << false << "19200,e,7,2" << 13 << 2 << true;
    QTest::newRow("stored port 1 still gives 13") << none << none << "False"
                                                  << "1" << false << initial << 13 << 0 << false;
    QTest::newRow("handshaking with blanks")
        << none << " 3 "
        << "False" << none << false << initial << 13 << 3 << false;
    QTest::newRow("settings refused") << "abc"
                                      << "2"
                                      << "False" << none << true << initial << 1 << 0 << true;
    QTest::newRow("handshaking not a number")
        << "4800,o,8,1"
        << "abc"
        << "False" << none << true << "4800,o,8,1" << 13 << 0 << true;
    QTest::newRow("handshaking refused") << none << "7"
                                         << "False" << none << true << initial << 13 << 0 << true;
    QTest::newRow("echo not a truth value")
        << "4800,o,8,1"
        << "1"
        << "yes" << none << true << "4800,o,8,1" << 13 << 1 << true;
}

void TestStoredSettings::applyStoredSettings()
{
    QFETCH(QString, settings);
    QFETCH(QString, handshaking);
    QFETCH(QString, echo);
    QFETCH(QString, commPort);
    QFETCH(bool, fails);
    QFETCH(QString, expectedSettings);
    QFETCH(int, expectedPort);
    QFETCH(int, expectedHandshaking);
    QFETCH(bool, expectedEcho);

    const QString section = QStringLiteral("Properties");
    if (!settings.isNull())
        QVERIFY(SettingsStore::write(section, QStringLiteral("Settings"), settings));
    if (!handshaking.isNull())
        QVERIFY(SettingsStore::write(section, QStringLiteral("Handshaking"), handshaking));
    if (!echo.isNull())
        QVERIFY(SettingsStore::write(section, QStringLiteral("Echo"), echo));
    if (!commPort.isNull())
        QVERIFY(SettingsStore::write(section, QStringLiteral("CommPort"), commPort));

    FakeSerialControl comm;
    bool LocalEcho = true;
    QString description;
    try {
        ::applyStoredSettings(comm, LocalEcho);
    } catch (const SerialError& error) {
        description = error.description();
        QVERIFY(!description.isEmpty());
    }

    QCOMPARE(!description.isEmpty(), fails);
    QCOMPARE(comm.Settings(), expectedSettings);
    QCOMPARE(comm.CommPort(), expectedPort);
    QCOMPARE(comm.Handshaking(), expectedHandshaking);
    QCOMPARE(LocalEcho, expectedEcho);
    QVERIFY(!comm.PortOpen());
}

void TestStoredSettings::handWrittenSettingsLine()
{
    QVERIFY(m_store->writeRaw("[Properties]\nSettings=19200,e,7,1\nEcho=True\n"));
    FakeSerialControl comm;
    bool LocalEcho = false;
    ::applyStoredSettings(comm, LocalEcho);
    QCOMPARE(comm.Settings(), QStringLiteral("19200,e,7,1"));
    QVERIFY(LocalEcho);
}

void TestStoredSettings::storeWritesReadBackValues()
{
    FakeSerialControl comm;
    comm.setSettings(QStringLiteral("2400,S,5,2"));
    comm.setCommPort(7);
    comm.setHandshaking(3);
    QVERIFY(StoredSettings::storePortSettings(comm, true));

    const QString section = QStringLiteral("Properties");
    QCOMPARE(SettingsStore::read(section, QStringLiteral("Settings")),
             QStringLiteral("2400,s,5,2"));
    QCOMPARE(SettingsStore::read(section, QStringLiteral("CommPort")), QStringLiteral("7"));
    QCOMPARE(SettingsStore::read(section, QStringLiteral("Handshaking")), QStringLiteral("3"));
    QCOMPARE(SettingsStore::read(section, QStringLiteral("Echo")), QStringLiteral("True"));

    QVERIFY(StoredSettings::storePortSettings(comm, false));
    QCOMPARE(SettingsStore::read(section, QStringLiteral("Echo")), QStringLiteral("False"));
}

void TestStoredSettings::storedValuesReadByNextStart()
{
    {
        FakeSerialControl comm;
        comm.setSettings(QStringLiteral("57600,m,6,1"));
        comm.setCommPort(2);
        comm.setHandshaking(1);
        StoredSettings::storePortSettings(comm, true);
    }
    FakeSerialControl next;
    bool LocalEcho = false;
    ::applyStoredSettings(next, LocalEcho);
    QCOMPARE(next.Settings(), QStringLiteral("57600,m,6,1"));
    QCOMPARE(next.CommPort(), 13);
    QCOMPARE(next.Handshaking(), 1);
    QVERIFY(LocalEcho);
}

QTEST_GUILESS_MAIN(TestStoredSettings)
#include "tst_storedsettings.moc"
