/*
 * Checks the commands that ask for or show one property of the serial control, without any window.
 * A test queues an answer in the scripted prompts, runs a command of LineCommands and compares the
 * control's property, the question asked and the messages shown. Numeric answers go through
 * parseNumericAnswer() and then to the control, and either of them can refuse, which gives a
 * message and leaves the property alone. The DTR and line state tests use a control whose lines
 * are plain fields that the test sets.
 */
#include "FakeSerialControl.h"
#include "LineCommands.h"
#include "ScriptedPrompts.h"

#include <QtTest>

namespace {

// A control whose line states and DTR behaviour the test chooses.
class LineStateControl : public FakeSerialControl {
    Q_OBJECT
public:
    using FakeSerialControl::FakeSerialControl;

    bool CDHolding() const override { return cd; }
    bool CTSHolding() const override { return cts; }
    bool DSRHolding() const override { return dsr; }
    bool DTREnable() const override { return dtr; }
    // The refusal is thrown before dtr is touched, so the old state can still be read afterwards.
    // A stuck line ignores the change without an error, which the caller can notice only by
    // reading the state back.
    void setDTREnable(bool on) override
    {
        if (refuseDtr)
            throw SerialError(QStringLiteral("DTR refused"));
        if (!dtrStuck)
            dtr = on;
    }

    bool cd = false;
    bool cts = false;
    bool dsr = false;
    bool dtr = false;
    bool refuseDtr = false;
    bool dtrStuck = false; // the line ignores the change
};

// Names the numeric property of a row, so that one test method can serve all three commands.
enum class Property { InputLen, RThreshold, SThreshold };

// Reads the control directly and not through LineCommands, so the result of a command is checked
// independently of it.
int readProperty(const SerialControl& comm, Property p)
{
    switch (p) {
    case Property::InputLen:
        return comm.InputLen();
    case Property::RThreshold:
        return comm.RThreshold();
    case Property::SThreshold:
        return comm.SThreshold();
    }
    // The three cases return before this point; the line gives the function a value on the
    // remaining path.
    return 0;
}

// Runs the command that belongs to the property which readProperty() reads for the same value.
void runCommand(LineCommands& commands, Property p)
{
    switch (p) {
    case Property::InputLen:
        commands.InputLen();
        break;
    case Property::RThreshold:
        commands.RThreshold();
        break;
    case Property::SThreshold:
        commands.SThreshold();
        break;
    }
}

} // namespace

// Lets Property be used as a column type of the test data. The macro has to stand outside any
// namespace, so it comes after the unnamed one is closed.
Q_DECLARE_METATYPE(Property)

class TestLineCommands : public QObject {
    Q_OBJECT
private slots:
    void parseNumericAnswer_data();
    void parseNumericAnswer();
    void defaultAnswer_data();
    void defaultAnswer();
    void numericCommand_data();
    void numericCommand();
    void numericCommandRefusedByControl();
    void parityReplace_data();
    void parityReplace();
    void dtrEnableShowsReadBack();
    void dtrEnableRefused();
    void lineState_data();
    void lineState();
};

// The value column counts only in rows with ok true; the rows for refused answers carry a 0 that
// is not compared.
void TestLineCommands::parseNumericAnswer_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<int>("value");

    // Halves go to the even neighbour: 2.5 lies between 2 and 3 and gives 2, while 3.5 gives 4 and
    // -2.5 gives -2. Anything beyond the half, such as 0.5000001, rounds up as usual.
    QTest::newRow("half rounds down to even") << "2.5" << true << 2;
    QTest::newRow("half rounds up to even") << "3.5" << true << 4;
    QTest::newRow("negative half to even") << "-2.5" << true << -2;
    QTest::newRow("just above half") << "0.5000001" << true << 1;
    QTest::newRow("fraction only") << ".5" << true << 0;
    // Text without a number counts as 0 and is not an error. Only the range can make an answer
    // fail in these rows.
    QTest::newRow("not a number") << "abc" << true << 0;
    QTest::newRow("sign alone") << "-" << true << 0;
    QTest::newRow("leading blanks") << "   12" << true << 12;
    // Blanks are skipped even between digits, while another character ends the number: "7xyz"
    // gives 7 and "1,5" gives 1.
    QTest::newRow("blanks inside the number") << "1 2 3" << true << 123;
    QTest::newRow("number then text") << "7xyz" << true << 7;
    QTest::newRow("plus sign") << "+3" << true << 3;
    QTest::newRow("exponent") << "1e3" << true << 1000;
    QTest::newRow("comma ends the number") << "1,5" << true << 1;
    QTest::newRow("upper limit") << "32767" << true << 32767;
    QTest::newRow("lower limit") << "-32768" << true << -32768;
    // The range applies to the rounded value. -32768.5 goes to the even -32768 and is accepted,
    // but 32767.5 goes to the even 32768 and is refused.
    QTest::newRow("rounds onto lower limit") << "-32768.5" << true << -32768;
    // The smallest double is about 4.9e-324, so this underflows. Too small is not out of range:
    // the answer is 0, also when it is written out with 330 zeros or has a minus sign.
    QTest::newRow("tiny exponent") << "1e-400" << true << 0;
    QTest::newRow("too small written out")
        << "0." + QString(330, QLatin1Char('0')) + "1" << true << 0;
    QTest::newRow("too small, negative")
        << "-0." + QString(330, QLatin1Char('0')) + "7" << true << 0;
    QTest::newRow("too small, zeros before the point")
        << "000.0" + QString(330, QLatin1Char('0')) + "5e-2" << true << 0;
    QTest::newRow("above range") << "40000" << false << 0;
    QTest::newRow("rounds above range") << "32767.5" << false << 0;
    QTest::newRow("below range") << "-32769" << false << 0;
    // Above the largest double, about 1.8e308. Such a number must be refused like 40000, whether
    // it has an exponent or is written out with 400 zeros.
    QTest::newRow("huge exponent") << "1e400" << false << 0;
    QTest::newRow("huge written out") << "1" + QString(400, QLatin1Char('0')) << false << 0;
}

// On success the error text has to be empty; on failure it has to name the allowed range.
void TestLineCommands::parseNumericAnswer()
{
    QFETCH(QString, answer);
    QFETCH(bool, ok);
    QFETCH(int, value);

    const LineCommands::NumericAnswer parsed = LineCommands::parseNumericAnswer(answer);
    QCOMPARE(parsed.ok, ok);
    if (ok) {
        QCOMPARE(parsed.value, value);
        QVERIFY(parsed.error.isEmpty());
    } else {
        QVERIFY(parsed.error.contains(QStringLiteral("-32768 to 32767")));
    }
}

// A number that is not negative gets a blank where the sign would stand, so 1 becomes " 1" and -5
// stays "-5". parseNumericAnswer() skips that blank when the user accepts the default.
void TestLineCommands::defaultAnswer_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0 << " 0";
    QTest::newRow("positive") << 1 << " 1";
    QTest::newRow("negative") << -5 << "-5";
}

void TestLineCommands::defaultAnswer()
{
    QFETCH(int, value);
    QFETCH(QString, text);
    QCOMPARE(LineCommands::defaultAnswer(value), text);
}

// The asked column is the prompt as ScriptedPrompts records it: title, question and default
// answer, joined by bars. The default is the current value in the form of defaultAnswer().
void TestLineCommands::numericCommand_data()
{
    QTest::addColumn<Property>("property");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("message");
    QTest::addColumn<QString>("asked");

    // InputLen starts at 0, RThreshold at 1, SThreshold at 0.
    const QString inputLen = QStringLiteral("InputLen|Enter New InputLen:| 0");
    const QString rThreshold = QStringLiteral("RThreshold|Enter New RThreshold:| 1");
    const QString sThreshold = QStringLiteral("SThreshold|Enter New SThreshold Value| 0");

    QTest::newRow("InputLen half to even down")
        << Property::InputLen << "2.5" << 2 << false << inputLen;
    QTest::newRow("InputLen half to even up")
        << Property::InputLen << "3.5" << 4 << false << inputLen;
    QTest::newRow("InputLen empty changes nothing")
        << Property::InputLen << "" << 0 << false << inputLen;
    QTest::newRow("InputLen out of range")
        << Property::InputLen << "40000" << 0 << true << inputLen;
    // Text without a number is parsed as 0 and written, so the threshold falls from 1 to 0.
    QTest::newRow("RThreshold not a number")
        << Property::RThreshold << "abc" << 0 << false << rThreshold;
    // The threshold starts at 1, so an unchanged property can be told from one that was set to 0.
    QTest::newRow("RThreshold empty changes nothing")
        << Property::RThreshold << "" << 1 << false << rThreshold;
    QTest::newRow("RThreshold out of range")
        << Property::RThreshold << "40000" << 1 << true << rThreshold;
    QTest::newRow("SThreshold value") << Property::SThreshold << " 16" << 16 << false << sThreshold;
    QTest::newRow("SThreshold out of range")
        << Property::SThreshold << "-99999" << 0 << true << sThreshold;
}

// Starts from a fresh control in each row, which is why the expected value of a refused answer is
// the property's starting value.
void TestLineCommands::numericCommand()
{
    QFETCH(Property, property);
    QFETCH(QString, answer);
    QFETCH(int, expected);
    QFETCH(bool, message);
    QFETCH(QString, asked);

    FakeSerialControl comm;
    ScriptedPrompts prompts;
    prompts.inputAnswers << answer;
    LineCommands commands(comm, prompts);

    runCommand(commands, property);

    QCOMPARE(prompts.inputs, QStringList{asked});
    QCOMPARE(readProperty(comm, property), expected);
    QCOMPARE(prompts.messages.size(), message ? 1 : 0);
    if (message) {
        QCOMPARE(prompts.messages[0].icon, UserPrompts::Icon::Exclamation);
        QCOMPARE(prompts.messages[0].buttons, UserPrompts::Buttons::Ok);
    }
}

// -1 lies inside the range of parseNumericAnswer(), so it gets as far as the control, and the
// refusal comes from there. The command has to turn that into a message and keep the 8.
void TestLineCommands::numericCommandRefusedByControl()
{
    FakeSerialControl comm;
    comm.setInputLen(8);
    ScriptedPrompts prompts;
    prompts.inputAnswers << "-1";
    LineCommands commands(comm, prompts);

    commands.InputLen();

    QCOMPARE(prompts.inputs.value(0), QStringLiteral("InputLen|Enter New InputLen:| 8"));
    QCOMPARE(comm.InputLen(), 8);
    QCOMPARE(prompts.messages.size(), 1);
    QCOMPARE(prompts.messages[0].icon, UserPrompts::Icon::Exclamation);
    QVERIFY(prompts.messages[0].text.contains(QStringLiteral("InputLen")));
}

// The current character "?" is offered as it is, without the leading blank of the numeric
// defaults. Where a row expects "?" again, the control has kept its old value.
void TestLineCommands::parityReplace_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("message");

    QTest::newRow("longer answer cut to one character") << "xyz"
                                                        << "x" << false;
    // A cancelled prompt is written through here, whereas the numeric commands leave their
    // property alone.
    QTest::newRow("cancel writes the empty text") << ""
                                                  << "" << false;
    // This character does not fit into one byte, so it is refused with a message.
    QTest::newRow("no single-byte form refused") << QStringLiteral("日") << "?" << true;
}

void TestLineCommands::parityReplace()
{
    QFETCH(QString, answer);
    QFETCH(QString, expected);
    QFETCH(bool, message);

    FakeSerialControl comm;
    ScriptedPrompts prompts;
    prompts.inputAnswers << answer;
    LineCommands commands(comm, prompts);

    commands.ParityReplace();

    QCOMPARE(prompts.inputs, QStringList{"ParityReplace|Enter Replace Character|?"});
    QCOMPARE(comm.ParityReplace(), expected);
    QCOMPARE(prompts.messages.size(), message ? 1 : 0);
}

// The command takes no argument: it asks for the opposite of the current state and returns the
// state read afterwards. From low, two calls give true and then false.
void TestLineCommands::dtrEnableShowsReadBack()
{
    LineStateControl comm;
    ScriptedPrompts prompts;
    LineCommands commands(comm, prompts);

    QCOMPARE(commands.DTREnable(), true);
    QCOMPARE(comm.dtr, true);
    QCOMPARE(commands.DTREnable(), false);
    QCOMPARE(comm.dtr, false);

    // A line that keeps its state: the mark shows the state, not the wish.
    comm.dtrStuck = true;
    // The line is low, so the command tries to raise it. The line stays low and false comes back,
    // without a message because nothing was refused.
    QCOMPARE(commands.DTREnable(), false);
    QVERIFY(prompts.messages.isEmpty());
}

// The line is high, so the command tries to lower it. After the refusal it returns the state that
// still holds, true, and shows the control's own error text.
void TestLineCommands::dtrEnableRefused()
{
    LineStateControl comm;
    comm.dtr = true;
    comm.refuseDtr = true;
    ScriptedPrompts prompts;
    LineCommands commands(comm, prompts);

    QCOMPARE(commands.DTREnable(), true);
    QCOMPARE(prompts.messages.size(), 1);
    QCOMPARE(prompts.messages[0].text, QStringLiteral("DTR refused"));
    QCOMPARE(prompts.messages[0].icon, UserPrompts::Icon::Exclamation);
}

// The line column picks the line: 0 for CD, 1 for CTS and 2 for DSR. Both states are tried for
// each, so a fixed text cannot pass.
void TestLineCommands::lineState_data()
{
    QTest::addColumn<int>("line");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QString>("text");
    QTest::newRow("CD raised") << 0 << true << "CDHolding = True";
    QTest::newRow("CD low") << 0 << false << "CDHolding = False";
    QTest::newRow("CTS raised") << 1 << true << "CTSHolding = True";
    QTest::newRow("CTS low") << 1 << false << "CTSHolding = False";
    QTest::newRow("DSR raised") << 2 << true << "DSRHolding = True";
    QTest::newRow("DSR low") << 2 << false << "DSRHolding = False";
}

void TestLineCommands::lineState()
{
    QFETCH(int, line);
    QFETCH(bool, on);
    QFETCH(QString, text);

    LineStateControl comm;
    // The other lines hold the opposite state, so a mixed-up line shows.
    comm.cd = comm.cts = comm.dsr = !on;
    ScriptedPrompts prompts;
    LineCommands commands(comm, prompts);
    // The chosen line is set before its command runs, because the command shows the state at the
    // time of the call.
    switch (line) {
    case 0:
        comm.cd = on;
        commands.CDHolding();
        break;
    case 1:
        comm.cts = on;
        commands.CTSHolding();
        break;
    default:
        comm.dsr = on;
        commands.DSRHolding();
        break;
    }

    QCOMPARE(prompts.messages.size(), 1);
    QCOMPARE(prompts.messages[0].text, text);
    QCOMPARE(prompts.messages[0].buttons, UserPrompts::Buttons::Ok);
    // Showing a state is plain information, so it has no icon, unlike the exclamation mark of the
    // refusals.
    QCOMPARE(prompts.messages[0].icon, UserPrompts::Icon::None);
}

// No widgets are used here, so the tests run on a QCoreApplication and need no display.
QTEST_GUILESS_MAIN(TestLineCommands)
#include "tst_linecommands.moc"
