/*
 * Tests the panel's command line at two levels. Some tests call the parsing and environment
 * functions directly in this process; the others start the real program through QProcess and judge
 * it by exit status, output streams, log file and the simulator's trace. Tests with a unit start
 * the simulator first, because its first output line names the device that the program is then
 * given. The test class has no fields: each test builds its own environment, temporary folder and
 * child processes, and a function that changes a variable of this process puts it back.
 */
#include "CommandLine.h"
#include "DisplayCheck.h"
#include "HeldTerminal.h"
#include "PortOpenFailure.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <optional>

// Lets the enum travel inside a QVariant, which is how QtTest stores the cells of a data table;
// the Action columns and their QFETCH need it.
Q_DECLARE_METATYPE(CommandLine::Action)

namespace {

// In milliseconds. Bounds the wait for a child to start, for the simulator's first line, and in
// several tests for the program's end.
constexpr int kStartTimeoutMs = 15000;

// The process environment of a machine without any window system: a
// program that made a window (or only its application object) fails there.
QProcessEnvironment withoutDisplay()
{
    // Starts from the full environment and takes out only the display variables, so that paths and
    // the like still reach the child.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    // The copy alone is changed; the test process keeps its own display variables.
    return env;
}

// Sets the variable `name` to `given` (unset when !set), runs `choose`,
// and gives back what `choose` left there: nullopt when unset. The
// variable is as before afterwards.
std::optional<QByteArray> afterChoosing(const char* name, bool set, const QByteArray& given,
                                        void (*choose)())
{
    // Kept apart from the value because qgetenv returns an empty array both for an unset variable
    // and for one set to nothing.
    const bool wasSet = qEnvironmentVariableIsSet(name);
    const QByteArray was = qgetenv(name);
    if (set)
        qputenv(name, given);
    else
        qunsetenv(name);
    choose();
    // Read before the restore below, which would overwrite the result. The optional keeps "unset"
    // distinct from "set but empty", a difference the callers test.
    const std::optional<QByteArray> now =
        qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name)) : std::nullopt;
    // A variable that was unset is unset again rather than set empty, since code that only asks
    // whether it exists would see a change.
    if (wasSet)
        qputenv(name, was);
    else
        qunsetenv(name);
    return now;
}

} // namespace

// The command line: --device, --help, --version and bad options, parsed and
// in the real program; and the real program started with --device against
// the unit simulator.
class CommandLineTest : public QObject {
    Q_OBJECT
private slots:
    // QtTest pairs the slots by name: it runs `parse_data` to fill the table, then `parse` once
    // for each row. A renamed test must take its `_data` slot along.
    void parse_data();
    void parse();
    void programAnswersWithoutAWindow_data();
    void programAnswersWithoutAWindow();
    void deviceOptionReachesTheUnit();
    void timeZoneNamedOnce_data();
    void timeZoneNamedOnce();
    void plainEventLoopUnlessChosen_data();
    void plainEventLoopUnlessChosen();
    void logOption_data();
    void logOption();
    void missingDisplayFound_data();
    void missingDisplayFound();
    void programWithoutADisplay_data();
    void programWithoutADisplay();
    void signalEndsThePanelCleanly_data();
    void signalEndsThePanelCleanly();
    void signalIgnoredAtStartStaysIgnored();
};

void CommandLineTest::parse_data()
{
    using A = CommandLine::Action;
    // The cells of a row are streamed in the order of these columns, and QFETCH finds them by the
    // name given here, so both must change together.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<A>("action");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("text"); // the text, or a part of it

    // The parser takes the whole argument list, program name first, as the application receives
    // it.
    const QString p = QStringLiteral("/usr/bin/tavrel-unit-monitor");
    QTest::newRow("no options") << QStringList{p} << A::Run << ""
                                << "";
    // Not even the program name is there; the parser must still choose an ordinary run.
    QTest::newRow("no arguments at all") << QStringList{} << A::Run << ""
                                         << "";
    QTest::newRow("--device PATH")
        << QStringList{p, "--device", "/dev/ttyUSB0"} << A::Run << "/dev/ttyUSB0"
        << "";
    QTest::newRow("--device=PATH")
        << QStringList{p, "--device=/dev/serial/by-id/usb-x"} << A::Run << "/dev/serial/by-id/usb-x"
        << "";
    // A bare name is completed with the device folder: "ttyUSB1" comes back as "/dev/ttyUSB1",
    // while the full paths and network addresses in the other rows come back unchanged.
    QTest::newRow("bare device name")
        << QStringList{p, "--device", "ttyUSB1"} << A::Run << "/dev/ttyUSB1"
        << "";
    QTest::newRow("--device tcp address")
        << QStringList{p, "--device", "tcp://10.0.0.5:4001"} << A::Run << "tcp://10.0.0.5:4001"
        << "";
    QTest::newRow("--device rfc2217 ipv6 address")
        << QStringList{p, "--device", "rfc2217://[::1]:4002"} << A::Run << "rfc2217://[::1]:4002"
        << "";
    // A refused address leaves `device` empty, so the faulty value is found only in the message.
    QTest::newRow("--device address without a port")
        << QStringList{p, "--device", "tcp://host"} << A::Error << ""
        << "--device: The address \"tcp://host\" has no port";
    QTest::newRow("--device address with a password")
        << QStringList{p, "--device", "tcp://u:pw@host:4001"} << A::Error << ""
        << "holds a user name or password";
    // These belong to Qt and must pass the parser without an error. "offscreen" is the value of
    // -platform and must not be taken for a stray argument.
    QTest::newRow("Qt's own options")
        << QStringList{p, "-platform", "offscreen", "-reverse"} << A::Run << ""
        << "";
    // The expected part ends in a line break, so an option added to the usage line fails this row
    // until the row is updated.
    QTest::newRow("--help") << QStringList{p, "--help"} << A::Help << ""
                            << "Usage: tavrel-unit-monitor [--device PATH] [--log FILE]\n";
    QTest::newRow("-h") << QStringList{p, "-h"} << A::Help << ""
                        << "  --device PATH  ";
    QTest::newRow("--version") << QStringList{p, "--version"} << A::Version << ""
                               << "tavrel-unit-monitor ";
    QTest::newRow("unknown option") << QStringList{p, "--bogus"} << A::Error << ""
                                    << "tavrel-unit-monitor: Unknown option 'bogus'.\n"
                                       "Try 'tavrel-unit-monitor --help' for the options.\n";
    QTest::newRow("--device without a path") << QStringList{p, "--device"} << A::Error << ""
                                             << "Missing value after '--device'.";
    // The value is a single blank, not an empty string: a path made of blanks counts as none.
    QTest::newRow("--device with an empty path")
        << QStringList{p, "--device", " "} << A::Error << ""
        << "--device needs the path of a device.";
    // Two different paths are an error; neither the first nor the last one wins.
    QTest::newRow("--device twice")
        << QStringList{p, "--device", "/dev/a", "--device", "/dev/b"} << A::Error << ""
        << "--device is given more than once.";
    QTest::newRow("a stray argument") << QStringList{p, "/dev/ttyUSB0"} << A::Error << ""
                                      << "unexpected argument '/dev/ttyUSB0'.";
}

void CommandLineTest::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(CommandLine::Action, action);
    QFETCH(QString, device);
    QFETCH(QString, text);

    const CommandLine result = parseCommandLine(arguments);
    QCOMPARE(result.action, action);
    QCOMPARE(result.device, device);
    // Every string contains the empty one, so rows with an empty `text` check nothing about the
    // message here.
    QVERIFY2(result.text.contains(text), qPrintable(result.text));
    // The table can only look for a part of the text; the pattern covers the whole line, name and
    // three numbers, without fixing the number itself.
    if (action == CommandLine::Action::Version)
        QVERIFY(QRegularExpression(QStringLiteral("^tavrel-unit-monitor \\d+\\.\\d+\\.\\d+\n$"))
                    .match(result.text)
                    .hasMatch());
}

void CommandLineTest::programAnswersWithoutAWindow_data()
{
    // Answers asked for go to standard output with status 0; bad options go to standard error with
    // status 2. Each row expects the other stream to be empty.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::newRow("--help") << QStringList{"--help"} << 0 << "Usage: tavrel-unit-monitor"
                            << "";
    // Fixes the first version number at 1, so a new major version needs a change here.
    QTest::newRow("--version") << QStringList{"--version"} << 0 << "tavrel-unit-monitor 1."
                               << "";
    QTest::newRow("unknown option") << QStringList{"--bogus"} << 2 << ""
                                    << "tavrel-unit-monitor: Unknown option 'bogus'.";
    QTest::newRow("--device without a path") << QStringList{"--device"} << 2 << ""
                                             << "Missing value after '--device'.";
}

void CommandLineTest::programAnswersWithoutAWindow()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcess program;
    program.setProcessEnvironment(withoutDisplay());
    program.start(QStringLiteral(PROGRAM_PATH), arguments);
    // Also false when the program could not be started at all, for example when nothing is at
    // PROGRAM_PATH.
    QVERIFY(program.waitForFinished(kStartTimeoutMs));
    const QString stdOut = QString::fromUtf8(program.readAllStandardOutput());
    const QString stdErr = QString::fromUtf8(program.readAllStandardError());
    // Checked before the exit code, which means something only after a normal exit.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == exitCode, qPrintable(stdOut + stdErr));
    // Unlike in `parse`, an empty expectation is strict: the stream must then hold nothing at all.
    QVERIFY2(out.isEmpty() ? stdOut.isEmpty() : stdOut.contains(out), qPrintable(stdOut));
    QVERIFY2(err.isEmpty() ? stdErr.isEmpty() : stdErr.contains(err), qPrintable(stdErr));
}

// Runs the whole chain: simulator, its device, the program, and the requests that come back to the
// simulator. Then it takes the unit away while the panel still runs, and ends the panel last.
void CommandLineTest::deviceOptionReachesTheUnit()
{
    // Stands in for the user's configuration folder, so that stored settings neither affect the
    // run nor get changed by it. It is removed when the test returns.
    QTemporaryDir config;
    QVERIFY(config.isValid());

    // The simulator, tracing the requests it receives.
    QProcess sim;
    // --exit-on-eof gives the test a way to end the simulator later, by closing its standard
    // input. The trace comes on standard error, apart from the device name on standard output.
    sim.start(QStringLiteral(ELK_SIM_PATH),
              {QStringLiteral("--exit-on-eof"), QStringLiteral("--trace"),
               QStringLiteral("--records"), QStringLiteral("3")});
    QVERIFY(sim.waitForStarted(kStartTimeoutMs));
    // A started process has not necessarily printed yet, so the line is waited for; readLine alone
    // could return nothing.
    QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), kStartTimeoutMs);
    const QString device = QString::fromLocal8Bit(sim.readLine()).trimmed();
    QVERIFY(device.startsWith(QLatin1String("/dev/")));

    // The installed program as a user starts it, with nothing stored.
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Lets the panel build its window on a machine without a screen.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(PROGRAM_PATH), {QStringLiteral("--device"), device});
    QVERIFY(program.waitForStarted(kStartTimeoutMs));

    // The panel fills in: a status poll is answered, and only a panel that
    // read the answer asks for the unit's records next.
    QByteArray trace;
    // Reading standard error empties it, so the output is gathered in `trace` across calls.
    // Otherwise a "$d " request that arrived while "$c " was awaited would be lost, and a line
    // delivered in two pieces would never match.
    const auto received = [&](const QByteArray& request) {
        trace += sim.readAllStandardError();
        for (const QByteArray& line : trace.split('\n')) {
            if (line.contains(" <- ") && line.contains(request))
                return true;
        }
        return false;
    };
    // The macro calls the lambda again and again and runs the event loop in between, which is what
    // brings in the simulator's new output.
    QTRY_VERIFY_WITH_TIMEOUT(received("$c "), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(received("$d "), 30000);
    QVERIFY2(program.state() == QProcess::Running, program.readAllStandardError().constData());

    // The unit goes first: the panel lets go of the line and of its lock
    // file, which a program ended by a signal would leave behind. (Its
    // terminal stays taken while the panel runs on: see HeldTerminal.)
    HeldTerminal held(device);
    QVERIFY(held.isHeld());
    // Closes the simulator's standard input; with --exit-on-eof that is its signal to end. The
    // kill below covers a simulator that has not ended after ten seconds.
    sim.closeWriteChannel();
    if (!sim.waitForFinished(10000)) {
        sim.kill();
        sim.waitForFinished(5000);
    }
    // The panel notices the loss of the line in its own time, so the release of the lock is
    // polled, not checked once.
    QTRY_VERIFY_WITH_TIMEOUT(!PortOpenFailure::lockHolder(device), 10000);

    // Ended by its own process id; --device left nothing in the store.
    program.terminate();
    // `terminate` sends SIGTERM on Unix. The kill keeps a hanging panel from outliving the test.
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished(5000);
    }
    QFile store(QDir(config.path()).filePath(QStringLiteral("Tavrel_Unit_Monitor.conf")));
    // A panel that stored nothing may not have made the file, so its content is looked at only
    // when it opens.
    if (store.open(QIODevice::ReadOnly))
        QVERIFY(!store.readAll().contains("Com13"));
}

void CommandLineTest::timeZoneNamedOnce_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<QByteArray>("expected");
    // The expectation depends on the machine: without /etc/localtime there is no file to name and
    // the variable must stay unset. The leading colon marks the value as a file name for the C
    // library.
    const QByteArray zoneFile = QFileInfo::exists(QStringLiteral("/etc/localtime"))
                                    ? QByteArray(":/etc/localtime")
                                    : QByteArray();
    QTest::newRow("unset: the system's zone file") << false << QByteArray() << zoneFile;
    QTest::newRow("a zone given is kept")
        << true << QByteArray("Europe/Moscow") << QByteArray("Europe/Moscow");
    QTest::newRow("empty (UTC) is kept") << true << QByteArray() << QByteArray();
}

void CommandLineTest::timeZoneNamedOnce()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, given);
    QFETCH(QByteArray, expected);
    const std::optional<QByteArray> now = afterChoosing("TZ", set, given, nameSystemTimeZone);
    // Unset is right only when nothing was given and no zone file exists. The row with the empty
    // value has `set` true, so there the variable must still exist afterwards.
    QCOMPARE(now.has_value(), set || !expected.isEmpty());
    // Turns "unset" into an empty array, which equals `expected` on a machine without the zone
    // file.
    QCOMPARE(now.value_or(QByteArray()), expected);
}

void CommandLineTest::plainEventLoopUnlessChosen_data()
{
    QTest::addColumn<bool>("set");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<QByteArray>("expected");
    // Qt looks at whether QT_NO_GLIB is empty, not at its wording. That makes "1" and "yes" equal
    // in effect, and gives a user who wants GLib's loop the empty value as a way to keep it.
    QTest::newRow("unset: the plain loop") << false << QByteArray() << QByteArray("1");
    QTest::newRow("set empty: GLib's loop is kept") << true << QByteArray() << QByteArray();
    QTest::newRow("set: kept as given") << true << QByteArray("yes") << QByteArray("yes");
}

void CommandLineTest::plainEventLoopUnlessChosen()
{
    QFETCH(bool, set);
    QFETCH(QByteArray, given);
    QFETCH(QByteArray, expected);
    const std::optional<QByteArray> now =
        afterChoosing("QT_NO_GLIB", set, given, choosePlainEventLoop);
    // Holds for every row: the function sets the variable when it was unset and never removes one.
    // It also guards the dereference below.
    QVERIFY(now.has_value());
    QCOMPARE(*now, expected);
}

void CommandLineTest::logOption_data()
{
    using A = CommandLine::Action;
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<A>("action");
    QTest::addColumn<QString>("logFile");
    QTest::addColumn<QString>("text");
    const QString p = QStringLiteral("tavrel-unit-monitor");
    QTest::newRow("--log FILE") << QStringList{p, "--log", "/var/log/unit.log"} << A::Run
                                << "/var/log/unit.log"
                                << "";
    // A relative name is passed on as written; nothing is put in front of it, unlike a bare device
    // name.
    QTest::newRow("--log=FILE with --device")
        << QStringList{p, "--device", "/dev/ttyUSB0", "--log=unit.log"} << A::Run << "unit.log"
        << "";
    QTest::newRow("--log without a file") << QStringList{p, "--log"} << A::Error << ""
                                          << "Missing value after '--log'.";
    // The empty argument is present in the list, so this is another case than the missing value
    // above and has its own message.
    QTest::newRow("--log with an empty name") << QStringList{p, "--log", ""} << A::Error << ""
                                              << "--log needs the name of a file.";
    QTest::newRow("--log twice") << QStringList{p, "--log", "a", "--log", "b"} << A::Error << ""
                                 << "--log is given more than once.";
    // The blanks after FILE are part of the search, so a shift of the help's columns fails this
    // row.
    QTest::newRow("in the help") << QStringList{p, "--help"} << A::Help << ""
                                 << "  --log FILE     ";
}

void CommandLineTest::logOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(CommandLine::Action, action);
    QFETCH(QString, logFile);
    QFETCH(QString, text);
    const CommandLine result = parseCommandLine(arguments);
    QCOMPARE(result.action, action);
    QCOMPARE(result.logFile, logFile);
    QVERIFY2(result.text.contains(text), qPrintable(result.text));
}

void CommandLineTest::missingDisplayFound_data()
{
    QTest::addColumn<QStringList>("variables"); // NAME=value
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("missing");
    QTest::newRow("nothing set") << QStringList{} << QStringList{} << true;
    // An empty variable names no display and counts the same as an unset one.
    QTest::newRow("DISPLAY empty") << QStringList{"DISPLAY="} << QStringList{} << true;
    QTest::newRow("X11") << QStringList{"DISPLAY=:0"} << QStringList{} << false;
    QTest::newRow("Wayland") << QStringList{"WAYLAND_DISPLAY=wayland-0"} << QStringList{} << false;
    QTest::newRow("platform in the environment")
        << QStringList{"QT_QPA_PLATFORM=offscreen"} << QStringList{} << false;
    QTest::newRow("platform on the command line")
        << QStringList{} << QStringList{"-platform", "offscreen"} << false;
    // The option is recognised with two dashes and with its value after an equals sign, as well as
    // in the form above.
    QTest::newRow("platform= on the command line")
        << QStringList{} << QStringList{"--platform=vnc"} << false;
    // The option names no platform here, so it does not excuse the missing display.
    QTest::newRow("-platform without its name")
        << QStringList{} << QStringList{"-platform"} << true;
}

void CommandLineTest::missingDisplayFound()
{
    QFETCH(QStringList, variables);
    QFETCH(QStringList, arguments);
    QFETCH(bool, missing);
    // Starts empty instead of from the system's environment, so a display on the machine running
    // the tests cannot change a result.
    QProcessEnvironment env;
    // Splits at the first equals sign: "DISPLAY=:0" gives the name "DISPLAY" and the value ":0",
    // and "DISPLAY=" gives an empty value.
    for (const QString& variable : variables)
        env.insert(variable.section(QLatin1Char('='), 0, 0), variable.section(QLatin1Char('='), 1));
    const QString line =
        missingDisplay(QStringList{QStringLiteral("tavrel-unit-monitor")} + arguments, env);
    // An empty line is the function's way of saying that a window can be shown.
    QCOMPARE(!line.isEmpty(), missing);
    if (missing)
        QCOMPARE(line, QStringLiteral("tavrel-unit-monitor: no display to show the window on: "
                                      "neither DISPLAY nor WAYLAND_DISPLAY is set. Start the "
                                      "panel in a desktop session (or over ssh -X).\n"));
}

void CommandLineTest::programWithoutADisplay_data()
{
    QTest::addColumn<bool>("deadDisplay"); // DISPLAY names a display nobody serves
    QTest::newRow("no display at all") << false;
    QTest::newRow("DISPLAY names no running display") << true;
}

// Both rows end in a failure message, but by different ways: without any display variable the lack
// shows from the environment alone, while a display that does not answer shows only when a
// connection is tried.
void CommandLineTest::programWithoutADisplay()
{
    QFETCH(bool, deadDisplay);
    QProcessEnvironment env = withoutDisplay();
    QTemporaryDir config;
    QVERIFY(config.isValid());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    QString expected;
    if (deadDisplay) {
        // A display number whose server socket is not there.
        int number = 79;
        // An X server for display N on this machine has the socket X followed by N in that folder.
        // The search goes up from 79: if X79 exists and X80 does not, DISPLAY becomes ":80". The
        // limit keeps the loop finite.
        while (number < 200 && QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(number)))
            ++number;
        env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(number));
        // Built from `env` after DISPLAY went in, so that the line is made from the same
        // environment the program gets.
        expected = DisplayStartGuard::failureLine(env);
    } else {
        // Takes the line from the function itself; its exact wording is checked in
        // `missingDisplayFound`.
        expected = missingDisplay({QStringLiteral("tavrel-unit-monitor")}, env);
    }

    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(PROGRAM_PATH),
                  {QStringLiteral("--device"), QStringLiteral("/nonexistent")});
    QVERIFY(program.waitForFinished(kStartTimeoutMs));
    const QString stdErr = QString::fromLocal8Bit(program.readAllStandardError());
    // Ended, not aborted: status 1 and a plain line of its own.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == kNoDisplay, qPrintable(stdErr));
    // Only the end is compared, as other messages may come first; the program's own line must be
    // the last.
    QVERIFY2(stdErr.endsWith(expected), qPrintable(stdErr));
    // The word comes from the message Qt prints before it aborts when no platform plugin can
    // start. Its absence shows that this message did not reach the user.
    QVERIFY2(!stdErr.contains(QLatin1String("Reinstalling")), qPrintable(stdErr));
    QVERIFY(program.readAllStandardOutput().isEmpty());
}

void CommandLineTest::signalEndsThePanelCleanly_data()
{
    // Each of these signals ends a process by default, which QProcess would report as a crash. A
    // normal exit therefore proves that the program handled the signal itself.
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGHUP") << int(SIGHUP);
    QTest::newRow("SIGINT") << int(SIGINT);
}

// Interrupts a panel in the middle of its traffic and checks three things afterwards: the exit
// status, the removed lock file, and a log that agrees byte for byte with the simulator's trace as
// far as it goes.
void CommandLineTest::signalEndsThePanelCleanly()
{
    QFETCH(int, signalNumber);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("unit.log"));

    // The simulator at a real line's pace, tracing every write it makes.
    QProcess sim;
    sim.start(QStringLiteral(ELK_SIM_PATH),
              {QStringLiteral("--exit-on-eof"), QStringLiteral("--trace"),
               QStringLiteral("--records"), QStringLiteral("2")});
    QVERIFY(sim.waitForStarted(kStartTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), kStartTimeoutMs);
    const QString device = QString::fromLocal8Bit(sim.readLine()).trimmed();
    QVERIFY(device.startsWith(QLatin1String("/dev/")));

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path());
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(PROGRAM_PATH),
                  {QStringLiteral("--device"), device, QStringLiteral("--log"), logPath});
    QVERIFY(program.waitForStarted(kStartTimeoutMs));

    // Replies arrive and are logged: status polls and the records.
    const auto loggedLines = [&logPath] {
        // Opens the file afresh on each call to see what the program has added. Before the log
        // exists the count is 0, so polling can begin at once.
        QFile log(logPath);
        return log.open(QIODevice::ReadOnly) ? log.readAll().count("\r\n") : 0;
    };
    // Waits for six finished lines, so the signal meets a running exchange and the log comparison
    // has something to compare.
    QTRY_VERIFY_WITH_TIMEOUT(loggedLines() >= 6, 30000);
    QVERIFY2(program.state() == QProcess::Running, program.readAllStandardError().constData());

    // Sent with `kill` because `terminate` can send only SIGTERM. The result 0 shows that the
    // process still existed to receive it.
    QCOMPARE(::kill(static_cast<pid_t>(program.processId()), signalNumber), 0);
    QVERIFY(program.waitForFinished(kStartTimeoutMs));
    const QByteArray stdErr = program.readAllStandardError();
    // Ended by itself, not by the signal: status 0.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(program.exitCode() == 0, stdErr.constData());

    // The port was closed: the serial library's lock file is gone.
    const QString lockName =
        QStringLiteral("LCK..") + device.mid(5).replace(QLatin1Char('/'), QLatin1Char('_'));
    // The name drops "/dev/" and turns the remaining slashes into underscores: "/dev/pts/4" gives
    // "LCK..pts_4". The file must be in none of these folders.
    for (const QString& folder : {QStringLiteral("/var/lock"), QStringLiteral("/run/lock"),
                                  QStringLiteral("/tmp"), QDir::tempPath()})
        QVERIFY2(!QFileInfo::exists(QDir(folder).filePath(lockName)), qPrintable(folder));

    // What the unit wrote, from its own trace, as the log keeps it (line
    // feeds dropped, CR LF after every CR).
    sim.closeWriteChannel();
    // The simulator has to be gone before its trace is read below; otherwise its last writes could
    // be missing from `sent`.
    if (!sim.waitForFinished(10000)) {
        sim.kill();
        sim.waitForFinished(5000);
    }
    QByteArray sent;
    for (const QByteArray& line : sim.readAllStandardError().split('\n')) {
        // Marks a write by the simulator; lines without the arrow are skipped. The text begins
        // four characters on, after the arrow and its two blanks.
        const qsizetype arrow = line.indexOf(" -> ");
        if (arrow < 0)
            continue;
        const QByteArray printable = line.mid(arrow + 4);
        for (qsizetype i = 0; i < printable.size(); ++i) {
            // Ordinary characters are taken as they are, and so is a backslash at the very end,
            // which has nothing after it to decode.
            if (printable[i] != '\\' || i + 1 >= printable.size()) {
                sent += printable[i];
                continue;
            }
            // Moves on to the character after the backslash. One that is neither r, n nor a
            // complete x escape stands for itself, so a doubled backslash gives a single one.
            const char next = printable[++i];
            if (next == 'r')
                sent += '\r';
            else if (next == 'n')
                sent += '\n';
            else if (next == 'x' && i + 2 < printable.size()) {
                // `i` stands on the x, with two hex digits after it: "\x1b" becomes the one byte
                // 0x1b. Adding 2 leaves `i` on the last digit, and the loop's own step passes it.
                sent += char(printable.mid(i + 1, 2).toInt(nullptr, 16));
                i += 2;
            } else
                sent += next;
        }
    }
    // The order matters. "A\r\nB\r" first becomes "A\rB\r" and then "A\r\nB\r\n"; the other way
    // round, the line feeds just added would be removed again.
    const QByteArray expected = QByteArray(sent).replace("\n", "").replace("\r", "\r\n");
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logged = log.readAll();
    // Everything the panel received is in the log, in order; what it had
    // not read yet when the signal came is at most the last reply.
    QVERIFY(logged.size() > 0);
    // The log must be a prefix of what was sent, so a lost, doubled or swapped byte fails even
    // when the lengths look plausible.
    QVERIFY2(expected.startsWith(logged),
             qPrintable(
                 QStringLiteral("logged %1 of %2 bytes").arg(logged.size()).arg(expected.size())));
    // Replies are counted by their '$': the part missing from the log may hold one, and a second
    // means that more than the last reply was lost.
    QVERIFY2(expected.mid(logged.size()).count('$') <= 1,
             qPrintable(QString::fromLatin1(expected.mid(logged.size()))));
}

void CommandLineTest::signalIgnoredAtStartStaysIgnored()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath = dir.filePath(QStringLiteral("unit.log"));
    QProcess sim;
    // Needs no trace: this test judges the panel by the growth of its log.
    sim.start(QStringLiteral(ELK_SIM_PATH), {QStringLiteral("--exit-on-eof")});
    QVERIFY(sim.waitForStarted(kStartTimeoutMs));
    QTRY_VERIFY_WITH_TIMEOUT(sim.canReadLine(), kStartTimeoutMs);
    const QString device = QString::fromLocal8Bit(sim.readLine()).trimmed();

    // Started as nohup starts a program: SIGHUP ignored.
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path());
    program.setProcessEnvironment(env);
    // Runs in the child before the program is loaded, so the test process keeps its own handling.
    // An ignored signal stays ignored across exec, whereas a handler would be reset.
    program.setChildProcessModifier([] { std::signal(SIGHUP, SIG_IGN); });
    program.start(QStringLiteral(PROGRAM_PATH),
                  {QStringLiteral("--device"), device, QStringLiteral("--log"), logPath});
    QVERIFY(program.waitForStarted(kStartTimeoutMs));
    const auto loggedLines = [&logPath] {
        QFile log(logPath);
        return log.open(QIODevice::ReadOnly) ? log.readAll().count("\r\n") : 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(loggedLines() >= 2, 30000);

    // SIGHUP changes nothing: the panel goes on polling.
    QCOMPARE(::kill(static_cast<pid_t>(program.processId()), SIGHUP), 0);
    // Counted after the signal was sent. Three further lines are asked for, since a single one
    // might have been on its way already.
    const int before = loggedLines();
    QTRY_VERIFY_WITH_TIMEOUT(loggedLines() >= before + 3, 30000);
    QCOMPARE(program.state(), QProcess::Running);

    // SIGTERM was not ignored at the start, so it must still end the panel in the regular way.
    QCOMPARE(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    QVERIFY(program.waitForFinished(kStartTimeoutMs));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
    sim.closeWriteChannel();
    if (!sim.waitForFinished(10000)) {
        sim.kill();
        sim.waitForFinished(5000);
    }
}

// Provides `main` with the application object that QProcess and the waiting macros rely on. The
// include below it is needed because a class with Q_OBJECT is defined in this source file and not
// in a header.
QTEST_MAIN(CommandLineTest)
#include "tst_commandline.moc"
