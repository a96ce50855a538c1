#include "SettingCommands.h"

#include <QtTest>

namespace {

// Current values all different, so a wrong field shows.
DeviceState reported()
{
    DeviceState state;
    state.UpperThreshold = 250;
    state.LowerThreshold = 200;
    state.RotationPeriod = 3600;
    state.OverheatDelay = 300;
    state.FlashCount = 6;
    state.FlashPause = 50;
    return state;
}

} // namespace

class TestSettingCommands : public QObject {
    Q_OBJECT
private slots:
    void eachButton_data();
    void eachButton();
    void thresholdFloors_data();
    void thresholdFloors();
    void twoPressesGiveOneStep();
    void laterPressReplacesPair();
    void flashCountGoesNegative();
    void startsFromZeroBeforeFirstReply();
    void unknownButtonChangesNothing();
};

void TestSettingCommands::eachButton_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("letter");
    // Expected pair of the request, first field then second.
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    QTest::newRow("Command1-delay+") << 1 << "e" << 3600 << 310;
    QTest::newRow("Command2-delay-") << 2 << "e" << 3600 << 290;
    QTest::newRow("Command11-period+") << 11 << "e" << 4200 << 300;
    QTest::newRow("Command12-period-") << 12 << "e" << 3000 << 300;
    QTest::newRow("Command7-upper+") << 7 << "f" << 200 << 251;
    QTest::newRow("Command6-upper-") << 6 << "f" << 200 << 249;
    QTest::newRow("Command3-lower+") << 3 << "f" << 201 << 250;
    QTest::newRow("Command8-lower-") << 8 << "f" << 199 << 250;
    QTest::newRow("Command5-flashes+") << 5 << "h" << 8 << 50;
    QTest::newRow("Command4-flashes-") << 4 << "h" << 4 << 50;
    QTest::newRow("Command10-pause+") << 10 << "h" << 6 << 51;
    QTest::newRow("Command9-pause-") << 9 << "h" << 6 << 49;
}

void TestSettingCommands::eachButton()
{
    QFETCH(int, command);
    QFETCH(QString, letter);
    QFETCH(int, first);
    QFETCH(int, second);
    DeviceState state = reported();
    QString pending = QStringLiteral("c");
    pressSettingButton(command, state, pending);
    QCOMPARE(pending, letter);
    if (letter == QLatin1String("e")) {
        QCOMPARE(state.NewRotationPeriod, first);
        QCOMPARE(state.NewOverheatDelay, second);
    } else if (letter == QLatin1String("f")) {
        QCOMPARE(state.NewLowerThreshold, first);
        QCOMPARE(state.NewUpperThreshold, second);
    } else {
        QCOMPARE(state.NewFlashCount, first);
        QCOMPARE(state.NewFlashPause, second);
    }
    // Reported values above every floor stay as they were.
    const DeviceState before = reported();
    QCOMPARE(state.UpperThreshold, before.UpperThreshold);
    QCOMPARE(state.LowerThreshold, before.LowerThreshold);
    QCOMPARE(state.RotationPeriod, before.RotationPeriod);
    QCOMPARE(state.FlashCount, before.FlashCount);
}

void TestSettingCommands::thresholdFloors_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("current");
    QTest::addColumn<int>("raisedTo");
    QTest::addColumn<int>("newValue");
    QTest::newRow("upper+-from-1") << 7 << 1 << 3 << 4;
    QTest::newRow("upper+-from-3") << 7 << 3 << 3 << 4;
    QTest::newRow("upper--from-4") << 6 << 4 << 5 << 4;
    QTest::newRow("upper--from-5") << 6 << 5 << 5 << 4;
    QTest::newRow("upper--from-6") << 6 << 6 << 6 << 5;
    QTest::newRow("upper--from-0") << 6 << 0 << 5 << 4;
    QTest::newRow("lower+-from-2") << 3 << 2 << 3 << 4;
    QTest::newRow("lower--from-1") << 8 << 1 << 5 << 4;
    QTest::newRow("lower--from-6") << 8 << 6 << 6 << 5;
}

void TestSettingCommands::thresholdFloors()
{
    QFETCH(int, command);
    QFETCH(int, current);
    QFETCH(int, raisedTo);
    QFETCH(int, newValue);
    const bool upper = command == 6 || command == 7;
    DeviceState state;
    state.UpperThreshold = upper ? current : 250;
    state.LowerThreshold = upper ? 200 : current;
    QString pending = QStringLiteral("c");
    pressSettingButton(command, state, pending);
    QCOMPARE(pending, QStringLiteral("f"));
    if (upper) {
        QCOMPARE(state.UpperThreshold, raisedTo);
        QCOMPARE(state.NewUpperThreshold, newValue);
        QCOMPARE(state.NewLowerThreshold, 200);
        QCOMPARE(state.LowerThreshold, 200);
    } else {
        QCOMPARE(state.LowerThreshold, raisedTo);
        QCOMPARE(state.NewLowerThreshold, newValue);
        QCOMPARE(state.NewUpperThreshold, 250);
        QCOMPARE(state.UpperThreshold, 250);
    }
}

void TestSettingCommands::twoPressesGiveOneStep()
{
    DeviceState state = reported();
    QString pending = QStringLiteral("c");
    pressSettingButton(11, state, pending);
    pressSettingButton(11, state, pending);
    QCOMPARE(state.NewRotationPeriod, 4200);
    pressSettingButton(6, state, pending);
    pressSettingButton(6, state, pending);
    QCOMPARE(state.NewUpperThreshold, 249);
}

void TestSettingCommands::laterPressReplacesPair()
{
    DeviceState state = reported();
    QString pending = QStringLiteral("c");
    // Period "+" then delay "+": the period change is lost.
    pressSettingButton(11, state, pending);
    pressSettingButton(1, state, pending);
    QCOMPARE(pending, QStringLiteral("e"));
    QCOMPARE(state.NewRotationPeriod, 3600);
    QCOMPARE(state.NewOverheatDelay, 310);
    // Another pair afterwards: only its letter waits.
    pressSettingButton(5, state, pending);
    QCOMPARE(pending, QStringLiteral("h"));
}

void TestSettingCommands::flashCountGoesNegative()
{
    DeviceState state;
    QString pending = QStringLiteral("c");
    pressSettingButton(4, state, pending);
    QCOMPARE(state.NewFlashCount, -2);
    QCOMPARE(state.NewFlashPause, 0);
}

void TestSettingCommands::startsFromZeroBeforeFirstReply()
{
    DeviceState state;
    QString pending = QStringLiteral("c");
    pressSettingButton(11, state, pending);
    QCOMPARE(state.NewRotationPeriod, 600);
    QCOMPARE(state.NewOverheatDelay, 0);
}

void TestSettingCommands::unknownButtonChangesNothing()
{
    for (const int command : {0, 13, -1}) {
        DeviceState state = reported();
        QString pending = QStringLiteral("c");
        pressSettingButton(command, state, pending);
        QCOMPARE(pending, QStringLiteral("c"));
        QCOMPARE(state.NewRotationPeriod, 0);
        QCOMPARE(state.NewFlashCount, 0);
        QCOMPARE(state.NewUpperThreshold, 0);
        QVERIFY(!findSettingButton(command));
    }
}

QTEST_GUILESS_MAIN(TestSettingCommands)
#include "tst_settingcommands.moc"
