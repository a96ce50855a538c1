#include "SettingsStore.h"

#include <QSettings>
#include <QtTest>

namespace {

// Where operators and their tools (regedit, "reg query") find the port
// settings: one key per section under the program's own key.
const QString kProgramKey = QStringLiteral("HKEY_CURRENT_USER\\Software\\Tavrel_Unit_Monitor");
const QString kPropertiesKey = kProgramKey + QStringLiteral("\\Properties");

} // namespace

// The settings store on Windows is the registry. Run in a Wine prefix of its
// own (scripts/windows.sh); with TUM_KEEP_REGISTRY set the values written
// stay for "wine reg query" to check.
class RegistryStoreTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void valuesLandUnderTheProgramsKey_data();
    void valuesLandUnderTheProgramsKey();
    void missingValueReadsAsDefault();
};

void RegistryStoreTest::initTestCase()
{
    QSettings(kProgramKey, QSettings::NativeFormat).remove(QStringLiteral("Properties"));
}

void RegistryStoreTest::cleanupTestCase()
{
    if (!qEnvironmentVariableIsSet("TUM_KEEP_REGISTRY"))
        QSettings(kProgramKey, QSettings::NativeFormat).remove(QStringLiteral("Properties"));
}

void RegistryStoreTest::valuesLandUnderTheProgramsKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::newRow("Settings, commas kept") << "Settings"
                                           << "19200,e,7,2";
    QTest::newRow("CommPort") << "CommPort"
                              << "13";
    QTest::newRow("Handshaking") << "Handshaking"
                                 << "2";
    QTest::newRow("Echo") << "Echo"
                          << "True";
}

void RegistryStoreTest::valuesLandUnderTheProgramsKey()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QVERIFY(SettingsStore::write(QStringLiteral("Properties"), key, value));
    // Read back straight from the registry key, not through the store.
    const QVariant stored = QSettings(kPropertiesKey, QSettings::NativeFormat).value(key);
    QCOMPARE(stored.metaType().id(), QMetaType::QString);
    QCOMPARE(stored.toString(), value);
    QCOMPARE(SettingsStore::read(QStringLiteral("Properties"), key), value);
}

void RegistryStoreTest::missingValueReadsAsDefault()
{
    QCOMPARE(SettingsStore::read(QStringLiteral("Properties"), QStringLiteral("NoSuchKey"),
                                 QStringLiteral("default")),
             QStringLiteral("default"));
}

QTEST_MAIN(RegistryStoreTest)
#include "tst_registrystore.moc"
