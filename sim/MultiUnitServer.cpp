/*
 * Runs several simulated units in one process, each on its own pseudo-terminal, and steers them by
 * text commands. open() builds the numbered units on one shared clock and adds each line to a
 * single hub. execute() finds the unit a command names and hands the remaining words to
 * executeForUnit(), which asks the line or the console and then sends whatever the model has to
 * say unasked. runManyUnits() is the program around this: it opens the server, fills in records,
 * then lets the event loop deliver signals and lines from standard input.
 */
#include "MultiUnitServer.h"

#include "LineHub.h"
#include "LineServer.h"
#include "SimConsole.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <sys/socket.h>
#include <unistd.h>

// Members are built in the order declared and destroyed in reverse, so the model must stay first:
// the console and the line are both constructed on it.
struct MultiUnitServer::Unit {
    Unit(const UnitModel::Clock& clock, const UnitSettings& settings, const LineTiming& timing)
        : model(clock, settings), console(model), line(model, timing)
    {
    }
    UnitModel model;
    SimConsole console;
    LineServer line;
};

namespace {

QString error(const QString& reason)
{
    return QStringLiteral("error: ") + reason;
}

qint64 wallClockUs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // The cast comes before the multiplication, so the product is 64 bits wide even where time_t
    // is not. Nanoseconds are cut, not rounded: 5 s and 1999 ns give 5000001.
    return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

} // namespace

MultiUnitServer::MultiUnitServer(const UnitSettings& settings, const LineTiming& timing,
                                 QObject* parent)
    : QObject(parent), m_settings(settings), m_timing(timing)
{
    // Started once, here: a later open() gives its units the same running time, not one beginning
    // at zero.
    m_lineTime.start();
}

MultiUnitServer::~MultiUnitServer()
{
    close();
}

void MultiUnitServer::close()
{
    // The hub was given plain pointers to lines that live inside the units, so it has to go first.
    // With nothing open both steps do nothing, which lets open() and the destructor call this
    // freely.
    m_hub.reset();
    m_units.clear();
}

// All or nothing: after a failure no unit stays open. The units of an earlier call are gone too,
// even when only `count` was out of range.
bool MultiUnitServer::open(int count, const QString& linkPrefix, QString* error)
{
    close();
    if (count < 1 || count > kMaxUnits) {
        if (error)
            *error = QStringLiteral("the number of units is 1 to %1").arg(kMaxUnits);
        return false;
    }
    m_hub = std::make_unique<LineHub>();
    if (!m_hub->open(error)) {
        m_hub.reset();
        return false;
    }
    // Captures `this`, so no model may outlive the server.
    const UnitModel::Clock clock = [this] { return m_lineTime.elapsed(); };
    m_units.reserve(size_t(count));
    for (int number = 1; number <= count; ++number) {
        auto unit = std::make_unique<Unit>(clock, m_settings, m_timing);
        QString reason;
        bool made = unit->line.open(&reason);
        // An empty prefix means no links. Otherwise the number is appended: prefix "/tmp/u" and
        // three units give /tmp/u1 to /tmp/u3.
        if (made && !linkPrefix.isEmpty())
            made = unit->line.makeLink(linkPrefix + QString::number(number), &reason);
        // In the list before the hub takes it, so that a failure closes it too.
        LineServer& line = unit->line;
        // Moves only the pointer; the Unit keeps its address, so `line` stays valid while `unit`
        // is now null.
        m_units.push_back(std::move(unit));
        if (!made || !m_hub->add(&line, &reason)) {
            if (error)
                *error = QStringLiteral("unit %1: %2").arg(number).arg(reason);
            close();
            return false;
        }
    }
    return true;
}

// Connects the units that exist now, so call it once after each successful open(): earlier it
// finds none, and a second call would report each piece of traffic twice.
void MultiUnitServer::forwardTraffic()
{
    for (size_t i = 0; i < m_units.size(); ++i) {
        const int number = int(i) + 1;
        connect(&m_units[i]->line, &LineServer::traffic, this,
                [this, number](const QString& direction, const QByteArray& bytes) {
                    emit traffic(number, direction, bytes);
                });
    }
}

// Units count from 1, the list from 0; zero, negative and too large numbers give null. The pointer
// holds until close() or the next open().
MultiUnitServer::Unit* MultiUnitServer::unitAt(int unit) const
{
    if (unit < 1 || unit > count())
        return nullptr;
    return m_units[size_t(unit - 1)].get();
}

QString MultiUnitServer::devicePath(int unit) const
{
    const Unit* u = unitAt(unit);
    return u ? u->line.devicePath() : QString();
}

UnitModel* MultiUnitServer::model(int unit) const
{
    Unit* u = unitAt(unit);
    return u ? &u->model : nullptr;
}

LineServer* MultiUnitServer::line(int unit) const
{
    Unit* u = unitAt(unit);
    return u ? &u->line : nullptr;
}

QString MultiUnitServer::helpText()
{
    QStringList lines{QStringLiteral("unit N COMMAND      COMMAND for unit N, one of:")};
    for (const QString& command : SimConsole::commandLines() + SimConsole::faultLines()) {
        // The console's own help and quit are dropped because both words are listed below for the
        // whole server.
        if (command != QLatin1String("help") && command != QLatin1String("quit"))
            lines << QStringLiteral("    ") + command;
    }
    lines << QStringLiteral("timed COMMAND       the answer, then \"at-us\" and the wall clock "
                            "in microseconds")
          << QStringLiteral("units") << QStringLiteral("help") << QStringLiteral("quit");
    return SimConsole::helpAnswer(lines);
}

QString MultiUnitServer::execute(const QString& line)
{
    // Runs of white space become single spaces, so the splits below can count on one: " Unit  2
    // gaps " yields the command "unit" and the rest "2 gaps".
    const QString text = line.simplified();
    const QString command = text.section(QLatin1Char(' '), 0, 0).toLower();
    const QString rest = text.section(QLatin1Char(' '), 1);

    if (command == QLatin1String("unit")) {
        bool parsed = false;
        const int number = rest.section(QLatin1Char(' '), 0, 0).toInt(&parsed);
        const QString unitCommand = rest.section(QLatin1Char(' '), 1);
        Unit* unit = parsed ? unitAt(number) : nullptr;
        if (!unit)
            return error(QStringLiteral("usage: unit N COMMAND, N from 1 to %1").arg(count()));
        if (unitCommand.isEmpty())
            return error(QStringLiteral("usage: unit %1 COMMAND").arg(number));
        return executeForUnit(*unit, unitCommand);
    }
    if (command == QLatin1String("timed")) {
        if (rest.isEmpty())
            return error(QStringLiteral("usage: timed COMMAND"));
        // Runs the inner command first and reads the clock afterwards, so the stamp marks when the
        // answer was ready. Errors are stamped as well.
        const QString answer = execute(rest);
        return answer + QStringLiteral(" at-us ") + QString::number(wallClockUs());
    }
    if (command == QLatin1String("units") && rest.isEmpty())
        return QStringLiteral("ok %1").arg(count());
    if (command == QLatin1String("help"))
        return helpText();
    if (command == QLatin1String("quit") && rest.isEmpty()) {
        // Only raises a flag; the caller checks quitRequested() after printing, so the "ok" still
        // gets out.
        m_quit = true;
        return QStringLiteral("ok");
    }
    if (command.isEmpty())
        return error(QStringLiteral("empty command"));
    return error(QStringLiteral("name the unit: unit N %1 (N from 1 to %2; try help)")
                     .arg(text)
                     .arg(count()));
}

QString MultiUnitServer::executeForUnit(Unit& unit, const QString& command)
{
    const QString word = command.section(QLatin1Char(' '), 0, 0).toLower();
    // With further words, "inflight" and "gaps" are not taken here but go to the console.
    const bool alone = !command.contains(QLatin1Char(' '));
    QString answer;
    if (word == QLatin1String("inflight") && alone)
        answer = unit.line.inFlightReport();
    else if (word == QLatin1String("gaps") && alone)
        answer = unit.line.gapReport();
    else if (word == QLatin1String("handover"))
        answer = unit.line.handOverCommand(command.section(QLatin1Char(' '), 1));
    else if (word == QLatin1String("quit"))
        return error(QStringLiteral("quit ends every unit: send it alone"));
    else
        answer = unit.console.execute(command);
    // A command can leave the model with something to transmit on its own; it is collected here,
    // straight after the command.
    unit.line.send(unit.model.takeUnsolicited());
    return answer;
}

namespace {

int g_manySignalPipe[2] = {-1, -1};

void onManySignal(int)
{
    // A signal handler may call only async-signal-safe functions: write() is one, Qt's and stdio's
    // are not.
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_manySignalPipe[1], &byte, 1);
}

void printOut(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    // Into a pipe stdout is buffered in blocks; without the flush a program waiting for the answer
    // would not see it.
    std::fflush(stdout);
}

int failWith(const QString& message)
{
    std::fprintf(stderr, "elk-sim: %s\n", message.toUtf8().constData());
    return 2;
}

} // namespace

int runManyUnits(QCoreApplication& app, const UnitSettings& settings, const LineTiming& timing,
                 const ManyUnitsOptions& options)
{
    MultiUnitServer server(settings, timing);
    QString error;
    if (!server.open(options.count, options.linkPrefix, &error))
        return failWith(error);
    for (int number = 1; number <= server.count(); ++number) {
        UnitModel& model = *server.model(number);
        for (int i = 0; i < options.presetRecords; ++i)
            model.addRecord(UnitRecord{model.clockSeconds(), 0, model.temperature()});
        for (const QString& record : options.records) {
            // Takes the same path as a typed command, so the text is checked alike; the first one
            // refused ends the program.
            const QString answer =
                server.execute(QStringLiteral("unit %1 record %2").arg(number).arg(record));
            if (answer != QLatin1String("ok"))
                return failWith(QStringLiteral("--record \"%1\": %2").arg(record, answer));
        }
    }

    if (options.trace) {
        server.forwardTraffic();
        QObject::connect(&server, &MultiUnitServer::traffic,
                         [](int unit, const QString& direction, const QByteArray& bytes) {
                             const QString stamp = QDateTime::currentDateTime().toString(
                                 QStringLiteral("HH:mm:ss.zzz"));
                             std::fprintf(stderr, "%s %d %s %s\n", stamp.toUtf8().constData(), unit,
                                          direction.toUtf8().constData(),
                                          printableBytes(bytes).toUtf8().constData());
                             std::fflush(stderr);
                         });
    }

    // SIGINT, SIGTERM and SIGHUP reach the event loop through a socket pair,
    // so the links are removed and the lines closed on the way out.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_manySignalPipe) != 0)
        return failWith(QStringLiteral("cannot set up signal handling"));
    QSocketNotifier signalNotifier(g_manySignalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action {};
    // Installed only once the socket pair and its notifier exist, so the handler has a valid
    // descriptor to write to.
    action.sa_handler = onManySignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    // Writing to a reader that has gone now returns an error instead of killing the process before
    // its cleanup.
    std::signal(SIGPIPE, SIG_IGN);

    // Keeps an unfinished line between reads: "unit 1 ga" waits here until "ps" and the newline
    // arrive.
    QByteArray pendingInput;
    QSocketNotifier stdinNotifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinNotifier, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // At end of input the descriptor stays readable, so the notifier would fire without
            // end. The units are served on unless exitOnEof is set.
            stdinNotifier.setEnabled(false);
            if (options.exitOnEof)
                QCoreApplication::quit();
            return;
        }
        pendingInput.append(buffer, n);
        qsizetype end = 0;
        while ((end = pendingInput.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pendingInput.left(end)).trimmed();
            pendingInput.remove(0, end + 1);
            if (line.isEmpty())
                continue;
            printOut(server.execute(line));
            if (server.quitRequested()) {
                QCoreApplication::quit();
                // Lines that came after "quit" in the same read are not run.
                return;
            }
        }
        // Only an unfinished line is left at this point, so the limit keeps input without a
        // newline from growing without bound.
        if (pendingInput.size() > 4096) {
            pendingInput.clear();
            printOut(QStringLiteral("error: command line too long"));
        }
    });

    // One path per line in unit order, ahead of any command's answer, since standard input is read
    // only once the loop runs.
    for (int number = 1; number <= server.count(); ++number)
        printOut(server.devicePath(number));
    return app.exec();
}
