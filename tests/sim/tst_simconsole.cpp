#include "FaultTriggers.h"
#include "SimConsole.h"
#include "SteppedClock.h"
#include "UnitModel.h"

#include <QTest>

class TestSimConsole : public QObject {
    Q_OBJECT
private slots:
    void commands_data();
    void commands();
    void everyFaultNameArms();
    void helpOneCommandALine_data();
    void helpOneCommandALine();
    void quit();
};

void TestSimConsole::commands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("answerStart");
    // The status data after the command (the unit starts at the defaults,
    // clock 21/11/10 09:05:03, no records).
    QTest::addColumn<QByteArray>("status");
    const QByteArray defaults =
        "+00EB 06 32 00 00 00C8 00FA 14 000E10 000000 012C      21/11/10 09:05:03";
    auto with = [&defaults](int at, const QByteArray& text) {
        QByteArray s = defaults;
        return s.replace(at, text.size(), text);
    };
    QTest::newRow("temperature") << "temp 30.4"
                                 << "ok" << with(0, "+0130");
    QTest::newRow("negative temperature") << "temp -0.5"
                                          << "ok" << with(0, "-0005");
    QTest::newRow("temperature not a number") << "temp warm"
                                              << "error: usage" << defaults;
    QTest::newRow("temperature with two decimals") << "temp 23.55"
                                                   << "error: usage" << defaults;
    QTest::newRow("thresholds") << "thresholds 18 26.5"
                                << "ok" << with(18, "00B4 0109");
    QTest::newRow("negative threshold") << "thresholds -1 26"
                                        << "error: usage" << defaults;
    QTest::newRow("period and counter") << "period 600 30"
                                        << "ok" << with(31, "000258 00001E");
    QTest::newRow("period too large") << "period 16777216"
                                      << "error: usage" << defaults;
    QTest::newRow("delay") << "delay 10"
                           << "ok" << with(45, "000A");
    QTest::newRow("flash settings") << "flash-settings 8 25"
                                    << "ok" << with(6, "08 19");
    QTest::newRow("clock") << "clock 31/12/99 23:59:59"
                           << "ok" << with(55, "31/12/99 23:59:59");
    QTest::newRow("clock not a date") << "clock 30/02/24 10:00:00"
                                      << "error: usage" << defaults;
    QTest::newRow("clock text in the clock's place") << "clock-text <script>x()"
                                                     << "ok" << with(55, "<script>x()      ");
    QTest::newRow("clock text of 17 characters") << "clock-text <b>1234567890</b>"
                                                 << "ok" << with(55, "<b>1234567890</b>");
    QTest::newRow("clock text too long") << "clock-text <script>x</script>"
                                         << "error: usage" << defaults;
    QTest::newRow("clock text with a frame start") << "clock-text $c"
                                                   << "error: usage" << defaults;
    QTest::newRow("LED flash raising the alarm")
        << "flash 2 6 20 3"
        << "ok alarm" << with(12, "01 01").replace(28, 2, "16");
    QTest::newRow("LED flash too slow") << "flash 1 6 60"
                                        << "ok no alarm" << defaults;
    QTest::newRow("LED flash of unit 3") << "flash 3 6 20"
                                         << "error: usage" << defaults;
    QTest::newRow("alarm") << "alarm 1"
                           << "ok" << with(12, "01 01").replace(28, 2, "15");
    QTest::newRow("record") << "record 81 23.5 01/01/10 00:00:00"
                            << "ok" << with(12, "01 01");
    QTest::newRow("record with a bad LED byte") << "record 1FF 23.5"
                                                << "error: usage" << defaults;
    QTest::newRow("fault") << "fault split 2"
                           << "ok" << defaults;
    QTest::newRow("unknown fault") << "fault meltdown"
                                   << "error: usage" << defaults;
    QTest::newRow("status") << "status"
                            << "ok +00EB" << defaults;
    QTest::newRow("counters") << "counters"
                              << "ok handled 0 malformed 0" << defaults;
    QTest::newRow("records of an empty memory") << "records"
                                                << "ok 0 0" << defaults;
    QTest::newRow("unknown command") << "explode"
                                     << "error: unknown command" << defaults;
    QTest::newRow("empty line") << "   "
                                << "error: empty command" << defaults;
}

void TestSimConsole::commands()
{
    QFETCH(QString, command);
    QFETCH(QString, answerStart);
    QFETCH(QByteArray, status);
    SteppedClock clock;
    UnitSettings settings;
    settings.clockSeconds = exampleClock();
    UnitModel model(clock.source(), settings);
    SimConsole console(model);

    const QString answer = console.execute(command);
    QVERIFY2(answer.startsWith(answerStart), qPrintable(answer));
    // An answer has to stay on one line, since whoever reads the console takes one line as one
    // answer.
    QVERIFY(!answer.contains(QLatin1Char('\n')));
    QCOMPARE(model.statusData(), status);
    QVERIFY(!console.quitRequested());
}

// Goes through the table of names itself, so a trigger added there is tested too. The faults pile
// up on one model; with no request and a clock that stands still, none is used up or runs out in
// between.
void TestSimConsole::everyFaultNameArms()
{
    SteppedClock clock;
    UnitModel model(clock.source(), {});
    SimConsole console(model);
    for (const auto& entry : kFaultTriggerNames) {
        QCOMPARE(console.execute(QStringLiteral("fault ") + QLatin1String(entry.name)),
                 QStringLiteral("ok"));
        QVERIFY2(model.isArmed(entry.trigger), entry.name);
    }
}

void TestSimConsole::helpOneCommandALine_data()
{
    QTest::addColumn<QString>("line"); // what the help's line for it reads
    for (const char* line : {"temp DEG",
                             "thresholds LOWER UPPER",
                             "period SECONDS [COUNTER]",
                             "delay SECONDS",
                             "flash-settings RAWCOUNT PAUSE",
                             "clock DD/MM/YY HH:MM:SS",
                             "clock-text [TEXT]",
                             "flash UNIT RAWCOUNT PAUSE [LED]",
                             "alarm UNIT [LED]",
                             "clear",
                             "flap [N]",
                             "led HEX",
                             "record LEDHEX DEG [DD/MM/YY HH:MM:SS]",
                             "delete",
                             "fault NAME [ARG]",
                             "status",
                             "counters",
                             "records",
                             "inflight",
                             "gaps",
                             "help",
                             "quit"})
        QTest::newRow(QByteArray(line).split(' ').first()) << QString::fromLatin1(line);
}

void TestSimConsole::helpOneCommandALine()
{
    // The first line tells how many follow, so that a program reading the
    // answers knows where the help ends; then one command a line, and the
    // fault names in lines that fit a terminal.
    QFETCH(QString, line);
    SteppedClock clock;
    UnitModel model(clock.source(), {});
    SimConsole console(model);
    const QStringList lines = console.execute(QStringLiteral("help")).split(QLatin1Char('\n'));
    QCOMPARE(lines.first(),
             QStringLiteral("ok %1 lines follow, one command a line:").arg(lines.size() - 1));
    QCOMPARE(lines.count(line), 1);
    QString faults;
    for (const QString& text : lines) {
        QVERIFY2(text.size() <= 80, qPrintable(text));
        if (text.startsWith(QLatin1String("faults:")) || text.startsWith(QLatin1String("    ")))
            faults += text.mid(text.indexOf(QLatin1Char(' '))) + QLatin1Char(' ');
    }
    for (const auto& entry : kFaultTriggerNames)
        QVERIFY2(faults.split(QLatin1Char(' ')).contains(QLatin1String(entry.name)), entry.name);
    QVERIFY(!console.quitRequested());
}

// The console only notes the wish to quit and still answers; ending is left to its owner, who asks
// quitRequested().
void TestSimConsole::quit()
{
    SteppedClock clock;
    UnitModel model(clock.source(), {});
    SimConsole console(model);
    QCOMPARE(console.execute(QStringLiteral("quit")), QStringLiteral("ok"));
    QVERIFY(console.quitRequested());
}

QTEST_GUILESS_MAIN(TestSimConsole)
#include "tst_simconsole.moc"
