/*
 * Checks how setting changes become requests to the unit. A change comes in as a button number, as
 * text for a named setting, or as a whole set of values, and ends as two New... fields of
 * DeviceState plus a pending letter: "e", "f" or "h". Settings travel in pairs, so a button or a
 * single text value copies its partner from the reported state. The fields hold the unit's own
 * scale: tenths of a degree, hundredths of a second for the pause, seconds for delay and period,
 * and twice the number of flashes. Refused input must leave the New... fields and the letter
 * untouched.
 */
#include "SettingCommands.h"

#include <QtTest>

#include <array>

// Lets SettingValues be a column of test data. The macro has to stand at global scope, before the
// type is first used as a column.
Q_DECLARE_METATYPE(SettingValues)

namespace {

// Current values all different, so a wrong field shows.
DeviceState reported()
{
    // The New... fields are left at their defaults, which the refusal tests expect to be 0.
    DeviceState state;
    state.UpperThreshold = 250;
    state.LowerThreshold = 200;
    state.RotationPeriod = 3600;
    state.OverheatDelay = 300;
    state.FlashCount = 6;
    state.FlashPause = 50;
    return state;
}

// The pair of new values a request letter sends: "e" rotation period and
// overheat delay, "f" lower and upper threshold, "h" flash count and pause.
std::pair<int, int> newPair(const DeviceState& state, const QString& letter)
{
    // Callers compare the two numbers by position, so the order here has to match the "first" and
    // "second" columns of the data tables: period before delay, lower before upper, count before
    // pause.
    if (letter == QLatin1String("e"))
        return {state.NewRotationPeriod, state.NewOverheatDelay};
    if (letter == QLatin1String("f"))
        return {state.NewLowerThreshold, state.NewUpperThreshold};
    return {state.NewFlashCount, state.NewFlashPause};
}

} // namespace

// QtTest runs the private slots as tests. A slot ending in _data isn't run as a test itself but
// fills the table for the slot of the same name, which then runs once per row, so a new table
// needs exactly that name.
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
    void absoluteValueAccepted_data();
    void absoluteValueAccepted();
    void absoluteValueRefused_data();
    void absoluteValueRefused();
    void absoluteValueAsButtonPress_data();
    void absoluteValueAsButtonPress();
    void absoluteValueCopiesPartnerAsReported();
    void pairQueuedWithBothValues_data();
    void pairQueuedWithBothValues();
    void pairRefusedChangesNothing_data();
    void pairRefusedChangesNothing();
    void refusalSpeaksTheLocale();
    void changedPairs_data();
    void changedPairs();
};

void TestSettingCommands::eachButton_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("letter");
    // Expected pair of the request, first field then second.
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    // The rows assume the values of reported(). A step is 10 s for the delay, 600 s for the
    // period, 1 for a threshold (0.1 degree), 2 for the flash count (one flash) and 1 for the
    // pause (0.01 s). Command11 thus gives 3600 + 600 = 4200, next to the unchanged delay of 300.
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
    // Starts with a letter that isn't among the three expected ones, so a match proves that the
    // press wrote it.
    QString pending = QStringLiteral("c");
    pressSettingButton(command, state, pending);
    QCOMPARE(pending, letter);
    const auto [newFirst, newSecond] = newPair(state, letter);
    QCOMPARE(newFirst, first);
    QCOMPARE(newSecond, second);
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
    // The floor depends on the direction: "+" first lifts the reported threshold to at least 3 and
    // adds 1, "-" lifts it to at least 5 and takes 1 away. From 1, "+" gives 3 and then 4; from 0,
    // "-" gives 5 and then 4. Either way the new value doesn't fall below 4, which is 0.4 degrees.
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
        // The lift is written back into the reported field, not just used for the sum, so after a
        // press the state may no longer show what the unit sent.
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
    // A press counts from the reported value, not from the one already waiting. Both presses give
    // 3600 + 600 = 4200, and a further step has to wait until RotationPeriod itself changes.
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
    // As its partner, this press copies the reported period, 3600, over the 4200 that was waiting.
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
    // The flash count has no floor, unlike the thresholds: 0 - 2 is stored as -2, so the field has
    // to stay signed.
    pressSettingButton(4, state, pending);
    QCOMPARE(state.NewFlashCount, -2);
    QCOMPARE(state.NewFlashPause, 0);
}

void TestSettingCommands::startsFromZeroBeforeFirstReply()
{
    DeviceState state;
    QString pending = QStringLiteral("c");
    // With nothing reported yet the press still counts from the default: 0 + 600 for the period,
    // and the partner delay is copied as 0.
    pressSettingButton(11, state, pending);
    QCOMPARE(state.NewRotationPeriod, 600);
    QCOMPARE(state.NewOverheatDelay, 0);
}

void TestSettingCommands::unknownButtonChangesNothing()
{
    // Buttons are numbered 1 to 12, so 0 and 13 are the nearest numbers outside. An unknown number
    // is ignored without an error: the letter and the New... fields stay, and findSettingButton()
    // yields a value that tests as false.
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

void TestSettingCommands::absoluteValueAccepted_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("letter");
    // The pair of the request, first field then second, in the unit's units.
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    // The text is in people's units and the expected pair in the unit's: 26.5 degrees becomes 265,
    // 0.75 seconds becomes 75 and 4 flashes become 8. The other half of the pair comes from
    // reported().
    QTest::newRow("upper-threshold") << "upper-threshold"
                                     << "26.5"
                                     << "f" << 200 << 265;
    QTest::newRow("upper-threshold-lowest") << "upper-threshold"
                                            << "0.4"
                                            << "f" << 200 << 4;
    QTest::newRow("upper-threshold-highest") << "upper-threshold"
                                             << "6553.5"
                                             << "f" << 200 << 65535;
    QTest::newRow("upper-threshold-whole") << "upper-threshold"
                                           << "25"
                                           << "f" << 200 << 250;
    // Zeros after the first decimal carry no information, so 25.500 passes the limit of one
    // decimal and becomes 255, whereas 25.55 is refused.
    QTest::newRow("upper-threshold-trailing-zeros") << "upper-threshold"
                                                    << "25.500"
                                                    << "f" << 200 << 255;
    QTest::newRow("upper-threshold-blanks-and-plus") << "upper-threshold"
                                                     << " +25.1\n"
                                                     << "f" << 200 << 251;
    QTest::newRow("lower-threshold") << "lower-threshold"
                                     << "18"
                                     << "f" << 180 << 250;
    QTest::newRow("overheat-delay") << "overheat-delay"
                                    << "120"
                                    << "e" << 3600 << 120;
    QTest::newRow("overheat-delay-zero") << "overheat-delay"
                                         << "0"
                                         << "e" << 3600 << 0;
    QTest::newRow("overheat-delay-highest") << "overheat-delay"
                                            << "65535"
                                            << "e" << 3600 << 65535;
    QTest::newRow("rotation-period") << "rotation-period"
                                     << "7200"
                                     << "e" << 7200 << 300;
    // The period has a wider field than the delay: 16777215 is 0xFFFFFF, while the delay ends at
    // 65535, or 0xFFFF.
    QTest::newRow("rotation-period-highest") << "rotation-period"
                                             << "16777215"
                                             << "e" << 16777215 << 300;
    QTest::newRow("flash-count") << "flash-count"
                                 << "4"
                                 << "h" << 8 << 50;
    // Flashes count double, so 127 gives 254. One more would need 256, which no longer fits a
    // field that ends at 255.
    QTest::newRow("flash-count-highest") << "flash-count"
                                         << "127"
                                         << "h" << 254 << 50;
    QTest::newRow("flash-pause") << "flash-pause"
                                 << "0.75"
                                 << "h" << 6 << 75;
    // A missing decimal is filled up: 1.2 is 120 hundredths, not 12.
    QTest::newRow("flash-pause-one-decimal") << "flash-pause"
                                             << "1.2"
                                             << "h" << 6 << 120;
    QTest::newRow("flash-pause-highest") << "flash-pause"
                                         << "2.55"
                                         << "h" << 6 << 255;
}

void TestSettingCommands::absoluteValueAccepted()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, letter);
    QFETCH(int, first);
    QFETCH(int, second);
    DeviceState state = reported();
    QString pending = QStringLiteral("c");
    // The return value is the reason for a refusal, so an empty string means the value was
    // accepted.
    QCOMPARE(setSettingValue(name, value, state, pending), QString());
    QCOMPARE(pending, letter);
    const auto [newFirst, newSecond] = newPair(state, letter);
    QCOMPARE(newFirst, first);
    QCOMPARE(newSecond, second);
}

void TestSettingCommands::absoluteValueRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    // A part of the reason that names what was wrong.
    QTest::addColumn<QString>("reason");
    // 0.3 degrees is 3 in the unit's scale, one below the 4 that is also the lowest result of a
    // button press.
    QTest::newRow("threshold-below-lowest")
        << "upper-threshold"
        << "0.3"
        << "upper-threshold takes 0.4 to 6553.5 degrees, not 0.3";
    QTest::newRow("threshold-zero") << "lower-threshold"
                                    << "0"
                                    << "0.4 to 6553.5 degrees";
    QTest::newRow("threshold-negative") << "lower-threshold"
                                        << "-5"
                                        << "0.4 to 6553.5 degrees";
    QTest::newRow("threshold-above-field") << "upper-threshold"
                                           << "6553.6"
                                           << "not 6553.6";
    QTest::newRow("threshold-two-decimals") << "upper-threshold"
                                            << "25.55"
                                            << "at most one decimal";
    QTest::newRow("threshold-comma") << "upper-threshold"
                                     << "25,5"
                                     << "not \"25,5\"";
    QTest::newRow("threshold-exponent") << "upper-threshold"
                                        << "2.5e1"
                                        << "for example 25.5";
    QTest::newRow("threshold-hex") << "upper-threshold"
                                   << "0x10"
                                   << "at most one decimal";
    QTest::newRow("threshold-point-only") << "upper-threshold"
                                          << "25."
                                          << "at most one decimal";
    QTest::newRow("threshold-no-integer") << "upper-threshold"
                                          << ".5"
                                          << "at most one decimal";
    QTest::newRow("threshold-empty") << "upper-threshold"
                                     << ""
                                     << "not \"\"";
    QTest::newRow("threshold-words") << "upper-threshold"
                                     << "warm"
                                     << "not \"warm\"";
    QTest::newRow("threshold-nan") << "upper-threshold"
                                   << "nan"
                                   << "at most one decimal";
    QTest::newRow("delay-above-field") << "overheat-delay"
                                       << "65536"
                                       << "0 to 65535 seconds";
    QTest::newRow("delay-fraction") << "overheat-delay"
                                    << "10.5"
                                    << "a whole number of seconds";
    QTest::newRow("period-above-field") << "rotation-period"
                                        << "16777216"
                                        << "0 to 16777215 seconds";
    // These 23 digits overflow a 64-bit integer, yet the reply has to be the one about the range,
    // not the one about the form.
    QTest::newRow("period-huge") << "rotation-period"
                                 << "99999999999999999999999"
                                 << "0 to 16777215 seconds";
    QTest::newRow("flash-count-above-field") << "flash-count"
                                             << "128"
                                             << "0 to 127 flashes";
    QTest::newRow("flash-count-fraction") << "flash-count"
                                          << "1.5"
                                          << "a whole number of flashes";
    QTest::newRow("flash-pause-above-field") << "flash-pause"
                                             << "2.56"
                                             << "0 to 2.55 seconds";
    QTest::newRow("flash-pause-three-decimals") << "flash-pause"
                                                << "0.505"
                                                << "at most two decimals";
    QTest::newRow("unknown-setting") << "temperature"
                                     << "25"
                                     << "unknown setting \"temperature\"";
    QTest::newRow("button-name") << "Command7"
                                 << "25"
                                 << "known: upper-threshold, lower-threshold";
}

void TestSettingCommands::absoluteValueRefused()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, reason);
    DeviceState state = reported();
    // None of the setting requests uses "d", so a letter written by a refused call would show.
    QString pending = QStringLiteral("d");
    const QString error = setSettingValue(name, value, state, pending);
    QVERIFY2(error.contains(reason), qPrintable(error));
    // Nothing waits and nothing changed.
    QCOMPARE(pending, QStringLiteral("d"));
    QCOMPARE(state.NewUpperThreshold, 0);
    QCOMPARE(state.NewLowerThreshold, 0);
    QCOMPARE(state.NewOverheatDelay, 0);
    QCOMPARE(state.NewRotationPeriod, 0);
    QCOMPARE(state.NewFlashCount, 0);
    QCOMPARE(state.NewFlashPause, 0);
}

void TestSettingCommands::absoluteValueAsButtonPress_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    // The value each "+" press yields from reported(), given absolutely.
    QTest::newRow("Command7") << 7 << "upper-threshold"
                              << "25.1";
    QTest::newRow("Command3") << 3 << "lower-threshold"
                              << "20.1";
    QTest::newRow("Command1") << 1 << "overheat-delay"
                              << "310";
    QTest::newRow("Command11") << 11 << "rotation-period"
                               << "4200";
    // One "+" press adds 2 to the reported 6, and the resulting 8 is written as 4 flashes in text.
    QTest::newRow("Command5") << 5 << "flash-count"
                              << "4";
    QTest::newRow("Command10") << 10 << "flash-pause"
                               << "0.51";
}

void TestSettingCommands::absoluteValueAsButtonPress()
{
    QFETCH(int, command);
    QFETCH(QString, name);
    QFETCH(QString, value);
    DeviceState pressed = reported();
    QString pressedPending = QStringLiteral("c");
    pressSettingButton(command, pressed, pressedPending);
    DeviceState set = reported();
    QString setPending = QStringLiteral("c");
    QCOMPARE(setSettingValue(name, value, set, setPending), QString());
    QCOMPARE(setPending, pressedPending);
    QCOMPARE(set.NewUpperThreshold, pressed.NewUpperThreshold);
    QCOMPARE(set.NewLowerThreshold, pressed.NewLowerThreshold);
    QCOMPARE(set.NewOverheatDelay, pressed.NewOverheatDelay);
    QCOMPARE(set.NewRotationPeriod, pressed.NewRotationPeriod);
    QCOMPARE(set.NewFlashCount, pressed.NewFlashCount);
    QCOMPARE(set.NewFlashPause, pressed.NewFlashPause);
}

void TestSettingCommands::absoluteValueCopiesPartnerAsReported()
{
    // A reported threshold below the buttons' floors is neither raised nor
    // refused when it is the partner: it goes to the unit as it came.
    DeviceState state = reported();
    state.UpperThreshold = 1;
    QString pending = QStringLiteral("c");
    QCOMPARE(
        setSettingValue(QStringLiteral("lower-threshold"), QStringLiteral("0.5"), state, pending),
        QString());
    // This route doesn't compare the two thresholds: a lower one of 5 goes with an upper one of 1,
    // while queueSettingPair() refuses a lower threshold that isn't below the upper.
    QCOMPARE(state.NewLowerThreshold, 5);
    QCOMPARE(state.NewUpperThreshold, 1);
    QCOMPARE(state.UpperThreshold, 1);
    QCOMPARE(pending, QStringLiteral("f"));
    // QStringList compares by position, so the order of the names is checked as well as the names.
    QCOMPARE(settingValueNames(),
             QStringList({"upper-threshold", "lower-threshold", "overheat-delay", "rotation-period",
                          "flash-count", "flash-pause"}));
}

namespace {

// The delay comes before the period here, although the request carries the period first. The
// parameters share one type, so a swapped pair still compiles. Values are in the unit's scale and
// aren't limited, which lets the tables ask for impossible ones such as -1.
SettingValues values(qint64 lower, qint64 upper, qint64 delay, qint64 period, qint64 count,
                     qint64 pause)
{
    SettingValues v;
    v.lowerThreshold = lower;
    v.upperThreshold = upper;
    v.overheatDelay = delay;
    v.rotationPeriod = period;
    v.flashCount = count;
    v.flashPause = pause;
    return v;
}

} // namespace

void TestSettingCommands::pairQueuedWithBothValues_data()
{
    QTest::addColumn<int>("pair");
    QTest::addColumn<SettingValues>("wanted");
    QTest::addColumn<QString>("letter");
    QTest::addColumn<int>("first");
    QTest::addColumn<int>("second");
    // Fields outside the tested pair get small, distinct fillers, so a value taken from the wrong
    // field shows. The pair is stored as an int, a type that QtTest columns already know.
    QTest::newRow("thresholds, lower first")
        << int(SettingPair::Thresholds) << values(180, 270, 1, 2, 3, 4) << "f" << 180 << 270;
    // A whole pair may go down to 0, unlike the text for a single threshold, which starts at 0.4
    // degrees, or 4.
    QTest::newRow("thresholds at the field's ends")
        << int(SettingPair::Thresholds) << values(0, 0xFFFF, 1, 2, 3, 4) << "f" << 0 << 0xFFFF;
    QTest::newRow("period first, then delay")
        << int(SettingPair::Rotation) << values(1, 2, 420, 7200, 3, 4) << "e" << 7200 << 420;
    QTest::newRow("period and delay at the fields' ends")
        << int(SettingPair::Rotation) << values(1, 2, 0xFFFF, 0xFFFFFF, 3, 4) << "e" << 0xFFFFFF
        << 0xFFFF;
    // The count is already the unit's number and isn't doubled: 7 is queued as 7, where
    // setSettingValue() would turn 7 flashes into 14.
    QTest::newRow("flash count first, then pause")
        << int(SettingPair::Flash) << values(1, 2, 3, 4, 7, 75) << "h" << 7 << 75;
    QTest::newRow("flash values at the fields' ends")
        << int(SettingPair::Flash) << values(1, 2, 3, 4, 0xFF, 0xFF) << "h" << 0xFF << 0xFF;
}

void TestSettingCommands::pairQueuedWithBothValues()
{
    QFETCH(int, pair);
    QFETCH(SettingValues, wanted);
    QFETCH(QString, letter);
    QFETCH(int, first);
    QFETCH(int, second);
    DeviceState state = reported();
    const DeviceState before = state;
    QString pending = QStringLiteral("c");
    // Both halves come from `wanted`, so unlike the button and text routes nothing is copied from
    // the reported state.
    QCOMPARE(queueSettingPair(SettingPair(pair), wanted, state, pending), QString());
    QCOMPARE(pending, letter);
    QCOMPARE(newPair(state, letter), std::make_pair(first, second));
    // A queued pair has to be recognisable from the state alone, since pairIsQueued() isn't given
    // the pending letter.
    QVERIFY(pairIsQueued(SettingPair(pair), wanted, state));
    QCOMPARE(QString(QLatin1Char(settingPairLetter(SettingPair(pair)))), letter);
    // The reported values stay as the unit said them.
    QCOMPARE(state.UpperThreshold, before.UpperThreshold);
    QCOMPARE(state.LowerThreshold, before.LowerThreshold);
    QCOMPARE(state.RotationPeriod, before.RotationPeriod);
    QCOMPARE(state.FlashCount, before.FlashCount);
}

void TestSettingCommands::pairRefusedChangesNothing_data()
{
    QTest::addColumn<int>("pair");
    QTest::addColumn<SettingValues>("wanted");
    QTest::addColumn<QString>("reason");
    const int f = int(SettingPair::Thresholds);
    const int e = int(SettingPair::Rotation);
    const int h = int(SettingPair::Flash);
    // Equality is refused too: the lower threshold must be strictly below the upper, so 250 with
    // 250 fails.
    QTest::newRow("lower threshold equal to the upper")
        << f << values(250, 250, 1, 2, 3, 4) << "должен быть ниже верхнего";
    QTest::newRow("lower threshold above the upper")
        << f << values(260, 250, 1, 2, 3, 4) << "должен быть ниже верхнего";
    QTest::newRow("upper threshold beyond four digits")
        << f << values(200, 0x10000, 1, 2, 3, 4) << "Верхний порог температуры должен быть от";
    QTest::newRow("lower threshold below zero")
        << f << values(-1, 250, 1, 2, 3, 4) << "Нижний порог температуры должен быть от";
    // 0x1000000 is 16777216 s. 194 days take 16761600 s and leave 15616 s, which is 4 h 20 min 16
    // s. The limit 0xFFFFFF is one second less, hence the 15 s in the message.
    QTest::newRow("period beyond six digits")
        << e << values(1, 2, 300, 0x1000000, 3, 4)
        << "194 д 04 ч 20 м 15 с, а задано 194 д 04 ч 20 м 16 с";
    QTest::newRow("period below zero")
        << e << values(1, 2, 300, -600, 3, 4) << "Период ротации должен быть от";
    QTest::newRow("delay beyond four digits")
        << e << values(1, 2, 0x10000, 3600, 3, 4) << "от 0 до 65535 с, а задано 65536 с";
    QTest::newRow("delay below zero")
        << e << values(1, 2, -10, 3600, 3, 4) << "Время превышения порога должно быть от";
    // The message speaks of flashes, not of the unit's numbers: 0x100 is 256 and shows as 128,
    // while the limit of 255 shows as 127 because halving drops the remainder.
    QTest::newRow("flash count beyond two digits")
        << h << values(1, 2, 3, 4, 0x100, 50) << "от 0 до 127, а задано 128";
    QTest::newRow("flash pause beyond two digits")
        << h << values(1, 2, 3, 4, 6, 0x100) << "Длительность паузы между вспышками должна быть от";
}

void TestSettingCommands::pairRefusedChangesNothing()
{
    QFETCH(int, pair);
    QFETCH(SettingValues, wanted);
    QFETCH(QString, reason);
    DeviceState state = reported();
    // These distinct marks stand for changes already waiting. A refused call has to keep them, and
    // two swapped fields would show as well.
    state.NewLowerThreshold = 11;
    state.NewUpperThreshold = 12;
    state.NewRotationPeriod = 13;
    state.NewOverheatDelay = 14;
    state.NewFlashCount = 15;
    state.NewFlashPause = 16;
    QString pending = QStringLiteral("d");
    const QString why = queueSettingPair(SettingPair(pair), wanted, state, pending);
    QVERIFY2(why.contains(reason), qPrintable(why));
    // The check alone gives the same text as the attempt to queue, so a caller can ask beforehand
    // without a state or a pending letter.
    QCOMPARE(checkSettingPair(SettingPair(pair), wanted), why);
    QCOMPARE(pending, QStringLiteral("d"));
    const std::array<qint32, 6> now{state.NewLowerThreshold, state.NewUpperThreshold,
                                    state.NewRotationPeriod, state.NewOverheatDelay,
                                    state.NewFlashCount,     state.NewFlashPause};
    // The extra parentheses keep the commas of the template arguments and braces inside one macro
    // argument.
    QCOMPARE(now, (std::array<qint32, 6>{11, 12, 13, 14, 15, 16}));
}

void TestSettingCommands::refusalSpeaksTheLocale()
{
    // The upper threshold is the one refused: 70000 tenths are 7000 degrees, more than the 65535
    // the field holds. The limits and the value are formatted with the QLocale passed in, so
    // Russian gives "6553,5" and English "6553.5".
    const SettingValues wanted = values(200, 70000, 1, 2, 3, 4);
    const QString russian =
        checkSettingPair(SettingPair::Thresholds, wanted, QLocale(QLocale::Russian));
    QVERIFY2(russian.contains(QStringLiteral("от 0,0 °C до 6553,5 °C, а задано 7000,0 °C")),
             qPrintable(russian));
    const QString english =
        checkSettingPair(SettingPair::Thresholds, wanted, QLocale(QLocale::English));
    QVERIFY2(english.contains(QStringLiteral("6553.5 °C")), qPrintable(english));
}

void TestSettingCommands::changedPairs_data()
{
    QTest::addColumn<SettingValues>("wanted");
    QTest::addColumn<QList<int>>("pairs");
    // These numbers have to match `unit` in changedPairs(). If one copy is edited alone, the
    // comparison reports pairs that no row changed.
    const SettingValues unit = values(200, 250, 300, 3600, 6, 50);
    // `member` is a pointer to a field of SettingValues, so a row names just the field that
    // differs. Working on a copy keeps `unit` intact for the next rows.
    const auto changed = [&unit](auto member, qint64 value) {
        SettingValues v = unit;
        v.*member = value;
        return v;
    };
    QTest::newRow("nothing changed") << unit << QList<int>{};
    QTest::newRow("only the upper threshold")
        << changed(&SettingValues::upperThreshold, 260) << QList<int>{int(SettingPair::Thresholds)};
    // Only the delay differs, yet the whole rotation pair is reported, because both values go out
    // in one request.
    QTest::newRow("only the delay, the period's partner")
        << changed(&SettingValues::overheatDelay, 310) << QList<int>{int(SettingPair::Rotation)};
    SettingValues two = changed(&SettingValues::flashPause, 60);
    two.rotationPeriod = 7200;
    // The result follows a fixed order of thresholds, rotation, flash and not the order of edits:
    // the pause is changed first here, but the rotation pair still comes first.
    QTest::newRow("period and pause, in the order of sending")
        << two << QList<int>{int(SettingPair::Rotation), int(SettingPair::Flash)};
    SettingValues all = values(190, 260, 310, 4200, 8, 70);
    QTest::newRow("all three") << all
                               << QList<int>{int(SettingPair::Thresholds),
                                             int(SettingPair::Rotation), int(SettingPair::Flash)};
}

void TestSettingCommands::changedPairs()
{
    QFETCH(SettingValues, wanted);
    QFETCH(QList<int>, pairs);
    const SettingValues unit = values(200, 250, 300, 3600, 6, 50);
    QList<int> got;
    for (const SettingPair pair : changedSettingPairs(wanted, unit))
        got.append(int(pair));
    QCOMPARE(got, pairs);
}

// The tests use no widgets, so this main sets up a QCoreApplication and needs no display. The moc
// output is included below because the Q_OBJECT class is defined in a .cpp.
QTEST_GUILESS_MAIN(TestSettingCommands)
#include "tst_settingcommands.moc"
