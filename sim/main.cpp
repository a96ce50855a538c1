// elk-sim: the ЭЛК unit on a pseudo-terminal, or behind a device server on
// TCP (--listen). The first line of standard output is the device path (or
// the address, tcp://... or rfc2217://...); then each command line on
// standard input is answered with one line, "ok ..." or "error: ...".
// Replies go out at the pace of a serial line after a short think time,
// unless --fast.

#include "FaultTriggers.h"
#include "LineServer.h"
#include "MultiUnitServer.h"
#include "SimConsole.h"
#include "UnitModel.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Filled by main with a socket pair: the handler writes to end 1 and the event loop watches end 0.
// It is global because a signal handler is passed nothing but the signal number.
int g_signalPipe[2] = {-1, -1};

// Does nothing but write(), which is allowed inside a signal handler; Qt calls, stdio and memory
// allocation are not.
void onSignal(int)
{
    // The value is never read. That the socket becomes readable is the whole message.
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// Flushes after each line because stdout is block buffered when it is a pipe, and a script waiting
// for the answer to its command would otherwise hang.
void printLine(const QString& line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

#ifndef TUM_VERSION
#define TUM_VERSION "unknown"
#endif

constexpr const char* kProgram = "elk-sim";
// Bad arguments end the program with this status, as the other programs do.
constexpr int kUsageError = 2;

// Returns the status for main to return in turn, rather than calling exit(), so that the objects
// on main's stack are still destroyed.
int fail(const QString& message)
{
    std::fprintf(stderr, "%s: %s\n", kProgram, message.toUtf8().constData());
    return kUsageError;
}

int usageError(const QString& message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for the options.\n", kProgram,
                 message.toUtf8().constData(), kProgram);
    return kUsageError;
}

// Qt's help text names the program by the path it was started with.
QString helpText(const QCommandLineParser& parser)
{
    QString text = parser.helpText();
    const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
    // Searches backwards from the end of the first line, so a blank or bracket in the program's
    // path does no harm: "Usage: ./build/elk-sim [options]" becomes "Usage: elk-sim [options]".
    // Text of another shape is returned unchanged.
    const qsizetype options = text.lastIndexOf(QLatin1String(" [options]"), lineEnd);
    if (text.startsWith(QLatin1String("Usage: ")) && options > 0)
        text = QStringLiteral("Usage: ") + QLatin1String(kProgram) + text.mid(options);
    return text;
}

// An absent option counts as success and leaves `out` at the default the caller put there; false
// means a bad value, with `error` filled and `out` untouched. Both limits are allowed values.
bool intOption(const QCommandLineParser& parser, const QString& name, int low, int high, int& out,
               QString& error)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    const int value = parser.value(name).toInt(&ok);
    // The test of `ok` cannot be left to the range check: toInt gives 0 for text that is no
    // number, and 0 is in range for options such as --period.
    if (!ok || value < low || value > high) {
        error =
            QStringLiteral("--%1 takes a whole number from %2 to %3").arg(name).arg(low).arg(high);
        return false;
    }
    out = value;
    return true;
}

// Same contract as intOption, with the result in tenths of a degree, as UnitSettings holds it (235
// for 23.5). It checks no range, so main tests the sign of the thresholds itself.
bool tenthsOption(const QCommandLineParser& parser, const QString& name, int& out, QString& error)
{
    if (!parser.isSet(name))
        return true;
    if (!parseTenths(parser.value(name), out)) {
        error = QStringLiteral("--%1 takes degrees with at most one decimal, e.g. 23.5").arg(name);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("elk-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Simulated ЭЛК air-conditioner control unit on a pseudo-terminal, or behind "
                       "a serial device server on TCP (--listen)."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    // Without a `value` name the option is a plain switch; with one it takes an argument, and the
    // name appears in the help.
    auto option = [&parser](const char* name, const char* description,
                            const char* value = nullptr) {
        if (value)
            parser.addOption(
                {QLatin1String(name), QString::fromUtf8(description), QLatin1String(value)});
        else
            parser.addOption({QLatin1String(name), QString::fromUtf8(description)});
    };
    option("link", "Also make a symbolic link to the device at PATH (removed at exit).", "path");
    option("units",
           "Serve N units, each on a pseudo-terminal of its own (--link PATH: PATH1..PATHN).", "n");
    option("listen",
           "Serve the unit on TCP instead of a pseudo-terminal, as a serial device server: "
           "tcp:PORT for raw bytes, rfc2217:PORT for Telnet with RFC 2217 (the client's line "
           "settings pace the replies). This computer's loopback addresses only, unless a host "
           "is given: tcp:0.0.0.0:PORT. PORT 0 takes a free port. The first line of output is "
           "then the address to open (tcp://127.0.0.1:PORT).",
           "kind:port");
    option("exit-on-eof", "End when standard input closes.");
    option("trace", "Print each request and reply with a timestamp on standard error.");
    option("no-lf", "End replies with CR alone (default: CR LF).");
    option("temp", "Temperature, degrees (default 23.5).", "deg");
    option("lower", "Lower threshold, degrees (default 20.0).", "deg");
    option("upper", "Upper threshold, degrees (default 25.0).", "deg");
    option("period", "Rotation period, seconds (default 3600; 0 stops rotation).", "s");
    option("counter", "Rotation counter at start, seconds (default 0).", "s");
    option("delay", "Overheat delay, seconds (default 300).", "s");
    option("flash-count", "LED flash count, raw (twice the flashes shown; default 6).", "n");
    option("flash-pause", "LED flash pause, hundredths of a second (default 50).", "n");
    option("clock", "Unit clock at start, \"DD/MM/YY HH:MM:SS\" (default: the computer's).",
           "time");
    option("memory", "Record memory size, 1..255 (default 255).", "n");
    option("records", "Store N records at start (LED 00, the starting temperature).", "n");
    option("record", "Store a record at start: \"LEDHEX DEG [DD/MM/YY HH:MM:SS]\" (repeatable).",
           "record");
    option("time-factor", "Unit seconds per real second (default 1).", "f");
    option("baud", "Line speed: replies go out at this pace (default 9600).", "bps");
    option("char-bits",
           "Bits of one character on the line, start and stop bits included "
           "(default 10, as in 8 data bits, no parity, 1 stop bit).",
           "n");
    option("think-time",
           "Milliseconds from the end of a request to the start of its reply "
           "(default 5).",
           "ms");
    option("handover",
           "How the computer gets the unit's bytes: line (each write in pieces of up to 16 ms, "
           "the default) or usb (all the adapter holds, every 8 to 16 character times).",
           "mode");
    option("fast", "Answer at once, as fast as the pseudo-terminal allows: no line pacing and no "
                   "think time (for tests and benchmarks).");
    // parse() only reports, where process() would print and exit by itself, so errors keep this
    // program's wording and status. It also means --help and --version must be acted on below, and
    // that an unknown option beside --help is still an error.
    if (!parser.parse(QCoreApplication::arguments()))
        return usageError(parser.errorText());
    // Catches a forgotten pair of quotes: in --record 00 23.5 the option takes only 00, and 23.5
    // is left over as an argument.
    if (!parser.positionalArguments().isEmpty())
        return usageError(
            QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().first()));
    if (parser.isSet(helpOption)) {
        std::fputs(helpText(parser).toUtf8().constData(), stdout);
        return 0;
    }
    if (parser.isSet(versionOption)) {
        std::printf("%s %s\n", kProgram, TUM_VERSION);
        return 0;
    }
    // Stays empty for a pseudo-terminal; whether it holds an address decides further down how the
    // server is opened and what the first output line says.
    std::optional<ListenAddress> listen;
    if (parser.isSet(QStringLiteral("listen"))) {
        QString listenError;
        listen = ListenAddress::parse(parser.value(QStringLiteral("listen")), &listenError);
        if (!listen)
            return usageError(listenError);
        if (parser.isSet(QStringLiteral("link")))
            return usageError(QStringLiteral("--link makes a link to the pseudo-terminal, which "
                                             "--listen does not make."));
    }

    UnitSettings settings;
    QString error;
    // The chain stops at the first bad option, so `error` holds that option's message. Options not
    // given leave the UnitSettings defaults in place.
    if (!tenthsOption(parser, QStringLiteral("temp"), settings.temperature, error) ||
        !tenthsOption(parser, QStringLiteral("lower"), settings.lowerThreshold, error) ||
        !tenthsOption(parser, QStringLiteral("upper"), settings.upperThreshold, error) ||
        !intOption(parser, QStringLiteral("period"), 0, 0xFFFFFF, settings.rotationPeriod, error) ||
        !intOption(parser, QStringLiteral("counter"), 0, 0xFFFFFF, settings.rotationCounter,
                   error) ||
        !intOption(parser, QStringLiteral("delay"), 0, 0xFFFF, settings.overheatDelay, error) ||
        !intOption(parser, QStringLiteral("flash-count"), 0, 255, settings.flashCount, error) ||
        !intOption(parser, QStringLiteral("flash-pause"), 0, 255, settings.flashPause, error) ||
        !intOption(parser, QStringLiteral("memory"), 1, 255, settings.recordCapacity, error) ||
        !intOption(parser, QStringLiteral("baud"), 50, 4000000, settings.baudRate, error) ||
        !intOption(parser, QStringLiteral("char-bits"), 7, 12, settings.charBits, error))
        return usageError(error);
    // Speed and character size go to the line timing as well as to the model's settings, so both
    // reckon with the same character time: 10 bits at 9600 baud take about 1042 microseconds.
    LineTiming timing;
    timing.baudRate = settings.baudRate;
    timing.charBits = settings.charBits;
    timing.paced = !parser.isSet(QStringLiteral("fast"));
    if (parser.isSet(QStringLiteral("handover"))) {
        const QString mode = parser.value(QStringLiteral("handover"));
        if (mode != QLatin1String("usb") && mode != QLatin1String("line"))
            return usageError(QStringLiteral("--handover is usb or line, not '%1'").arg(mode));
        timing.usbHandOver = mode == QLatin1String("usb");
    }
    // The option is in milliseconds and the timing in microseconds, so the default is converted
    // down, perhaps replaced, and converted back. The largest value, 60000 ms, gives 60,000,000
    // and fits an int.
    int thinkMs = timing.thinkTimeUs / 1000;
    if (!intOption(parser, QStringLiteral("think-time"), 0, 60000, thinkMs, error))
        return usageError(error);
    timing.thinkTimeUs = thinkMs * 1000;
    if (settings.lowerThreshold < 0 || settings.upperThreshold < 0)
        return usageError(QStringLiteral("the thresholds are 0 or more degrees"));
    int presetCount = 0;
    if (!intOption(parser, QStringLiteral("records"), 0, 255, presetCount, error))
        return usageError(error);
    if (parser.isSet(QStringLiteral("clock"))) {
        // The sign can be tested only here, where --clock was given: parseClockText returns -1 for
        // bad text, and the same -1 as the untouched default means the computer's local time.
        settings.clockSeconds = UnitModel::parseClockText(parser.value(QStringLiteral("clock")));
        if (settings.clockSeconds < 0)
            return usageError(QStringLiteral("--clock takes \"DD/MM/YY HH:MM:SS\""));
    }
    if (parser.isSet(QStringLiteral("time-factor"))) {
        bool ok = false;
        settings.timeFactor = parser.value(QStringLiteral("time-factor")).toDouble(&ok);
        if (!ok || settings.timeFactor <= 0.0 || settings.timeFactor > 1e6)
            return usageError(QStringLiteral("--time-factor takes a number above 0"));
    }
    settings.lineFeed = !parser.isSet(QStringLiteral("no-lf"));
    if (parser.isSet(QStringLiteral("units"))) {
        // The count of 0 is a placeholder. --units is known to be set here, so intOption below
        // either writes a count of at least 1 or fails. The --record texts are handed over
        // unparsed.
        ManyUnitsOptions many{0,
                              parser.value(QStringLiteral("link")),
                              parser.isSet(QStringLiteral("trace")),
                              parser.isSet(QStringLiteral("exit-on-eof")),
                              presetCount,
                              parser.values(QStringLiteral("record"))};
        if (!intOption(parser, QStringLiteral("units"), 1, MultiUnitServer::kMaxUnits, many.count,
                       error))
            return usageError(error);
        if (listen)
            return usageError(QStringLiteral("--units serves pseudo-terminals; --listen serves one "
                                             "unit on TCP: give one of them."));
        // Everything after this, the signal and standard input handling included, serves the
        // single unit only.
        return runManyUnits(app, settings, timing, many);
    }

    // A monotonic timer, so setting the computer's clock does not make the unit's time jump. It is
    // started before the model is built and declared before it, because the model's clock function
    // refers to it for as long as the model lives.
    QElapsedTimer lineTime;
    lineTime.start();
    UnitModel model([&lineTime] { return lineTime.elapsed(); }, settings);
    SimConsole console(model);
    // These go in before the --record ones and so take the lower numbers. When the memory is full
    // the oldest gives way: --memory 10 --records 12 leaves the last ten.
    for (int i = 0; i < presetCount; ++i)
        model.addRecord(UnitRecord{model.clockSeconds(), 0, model.temperature()});
    for (const QString& record : parser.values(QStringLiteral("record"))) {
        // Goes through the console command, so option and command share one syntax: --record "00
        // 23.5" runs as "record 00 23.5". An answer other than "ok" becomes the error message.
        const QString answer = console.execute(QStringLiteral("record ") + record);
        if (answer != QLatin1String("ok"))
            return usageError(QStringLiteral("--record \"%1\": %2").arg(record, answer));
    }

    LineServer server(model, timing);
    // From here on the arguments are known to be good and a failure comes from the system, hence
    // fail() without the hint about --help.
    if (listen ? !server.listen(*listen, &error) : !server.open(&error))
        return fail(error);
    // Must follow open(), since there is no device to link to before it.
    if (parser.isSet(QStringLiteral("link")) &&
        !server.makeLink(parser.value(QStringLiteral("link")), &error))
        return fail(error);

    if (parser.isSet(QStringLiteral("trace"))) {
        // The trace goes to standard error to keep standard output to the address line and one
        // answer per command. Its stamps are local wall clock time, not the unit's time.
        QObject::connect(
            &server, &LineServer::traffic, [](const QString& direction, const QByteArray& bytes) {
                const QString stamp =
                    QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss.zzz"));
                std::fprintf(stderr, "%s %s %s\n", stamp.toUtf8().constData(),
                             direction.toUtf8().constData(),
                             printableBytes(bytes).toUtf8().constData());
                std::fflush(stderr);
            });
    }

    // SIGINT, SIGTERM and SIGHUP (its terminal closed) reach the event loop
    // through a socket pair, so the link is removed and the line closed on
    // the way out.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return fail(QStringLiteral("cannot set up signal handling"));
    // The socket pair and this notifier exist before the handlers are installed. A signal that
    // comes before app.exec() leaves its byte waiting in the socket, and the event loop quits on
    // it as soon as it starts.
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGHUP, &action, nullptr);
    // Writing to a pipe or socket whose other end has closed would otherwise kill the process;
    // ignored, the signal turns into a failed write.
    std::signal(SIGPIPE, SIG_IGN);

    const bool exitOnEof = parser.isSet(QStringLiteral("exit-on-eof"));
    // Bytes of a command line whose newline has not come yet. One read may end in the middle of a
    // line or bring several.
    QByteArray pendingInput;
    QSocketNotifier stdinNotifier(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&stdinNotifier, &QSocketNotifier::activated, [&] {
        char buffer[1024];
        // Reads the descriptor directly: stdio could take in several lines at once and keep them
        // in its own buffer, where the notifier would not see them.
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            // A descriptor at end of file stays readable, so the notifier would fire without
            // pause. Without --exit-on-eof the unit goes on serving, and takes no more commands.
            stdinNotifier.setEnabled(false);
            if (exitOnEof)
                QCoreApplication::quit();
            return;
        }
        pendingInput.append(buffer, n);
        qsizetype end = 0;
        while ((end = pendingInput.indexOf('\n')) >= 0) {
            // Decoded only once the line is whole, so a UTF-8 character split between two reads
            // survives. Trimming also removes the CR of a CR LF line end.
            const QString line = QString::fromUtf8(pendingInput.left(end)).trimmed();
            pendingInput.remove(0, end + 1);
            if (line.isEmpty())
                continue;
            // What the line carried is the line server's to tell.
            if (line == QLatin1String("inflight"))
                printLine(server.inFlightReport());
            else if (line == QLatin1String("gaps"))
                printLine(server.gapReport());
            else if (line.section(QLatin1Char(' '), 0, 0) == QLatin1String("handover"))
                printLine(server.handOverCommand(line.section(QLatin1Char(' '), 1)));
            else if (line == QLatin1String("line"))
                printLine(server.lineReport());
            else if (line == QLatin1String("drop")) {
                server.dropClient();
                printLine(QStringLiteral("ok"));
            } else
                printLine(console.execute(line));
            // A command may have armed an unsolicited clock reply; it goes out right after that
            // command's answer. The plan is empty when none is armed.
            server.send(model.takeUnsolicited());
            // Tested after the answer is printed, so the quitting command is answered too. Lines
            // behind it in the buffer are not run.
            if (console.quitRequested()) {
                QCoreApplication::quit();
                return;
            }
        }
        // Whole lines have been taken out by now, so this measures only an unfinished one and
        // bounds the memory that input without a newline can use.
        if (pendingInput.size() > 4096) {
            pendingInput.clear();
            printLine(QStringLiteral("error: command line too long"));
        }
    });

    // Printed once the device is open and the link made, and before the event loop can run a
    // command, so it is always the first line and tells a script that it may connect.
    printLine(listen ? server.address() : server.devicePath());
    return app.exec();
}
