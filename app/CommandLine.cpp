/*
 * Turns the program's arguments into a CommandLine value and settles a few process-wide choices of
 * Qt and the C library. parseCommandLine neither prints nor exits: the caller acts on the returned
 * action and text. The other set-up functions work through environment variables or an application
 * attribute, and a variable that is already set is left alone. Their order matters, because TZ,
 * QT_NO_GLIB and QT_QPA_PLATFORM must be in place before their readers start, while
 * keepDialogsWorking needs the event loop that comes with the application object.
 */
#include "CommandLine.h"

#include "NetworkAddress.h"
#include "SerialControl.h"
#include "SerialDevices.h"

#include <QAbstractEventDispatcher>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

// Where Qt may run its event loop through GLib's main loop.
#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN) && !defined(Q_OS_ANDROID)
#define TUM_GLIB_LOOP_POSSIBLE 1
#include <dlfcn.h>
#endif

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    // Gives a plain struct a static tr(). The context name is the key to the translation file, so
    // renaming it would lose the translated texts.
    Q_DECLARE_TR_FUNCTIONS(CommandLine)
};
} // namespace

#ifndef TUM_VERSION
// Must expand to a quoted literal: QStringLiteral below does not take a variable.
#define TUM_VERSION "unknown"
#endif

namespace {

constexpr const char* kProgram = "tavrel-unit-monitor";

// Options that every Qt program takes (QGuiApplication and QApplication
// read them); accepted here so that they still reach Qt.
const char* const kQtValueOptions[] = {
    "platform",        "platformpluginpath",
    "platformtheme",   "plugin",
    "qwindowgeometry", "qwindowicon",
    "qwindowtitle",    "session",
    "display",         "geometry",
    "style",           "stylesheet",
    "qmljsdebugger",   "dialogs",
    "fontengine",      "name",
    "title",
};
// These take no value. A name in the wrong list would make the parser swallow the next argument,
// or leave the option's value behind as a stray argument, which is refused.
const char* const kQtFlagOptions[] = {"reverse", "widgetcount", "nograb", "dograb", "sync"};

QString helpText(const QString& program)
{
    return QStringLiteral(
               "Usage: %1 [--device PATH] [--log FILE]\n"
               "\n"
               "Control panel for the air-conditioner control unit on a serial line.\n"
               "\n"
               "Options:\n"
               "  --device PATH  Use the serial device PATH for port 13 in this run only,\n"
               "                 without storing it: /dev/ttyUSB0, a /dev/serial/by-id/ name,\n"
               "                 a pseudo-terminal. A bare name (ttyUSB0) is taken from /dev.\n"
               "                 Or a serial device server's address: tcp://HOST:PORT\n"
               "                 (socket://HOST:PORT) for raw bytes, rfc2217://HOST:PORT for\n"
               "                 Telnet with the line settings; an IPv6 address in brackets.\n"
               "  --log FILE     Keep the communications log in FILE from the start, as\n"
               "                 \"Open Log File...\" does; an existing FILE is appended to.\n"
               "  -h, --help     Show this help and exit.\n"
               "  -v, --version  Show the version and exit.\n"
               "\n"
               "Without options the panel opens port 13, the device that \"[Ports] Com13\" of\n"
               "the settings store names (else /dev/ttyS12); choose it in \"COM порт\" ->\n"
               "\"Properties...\". Qt's own options (-platform, -style, ...) are taken as in\n"
               "every Qt program.\n")
        .arg(program);
}

// Starts from a fresh value, so an error carries no device or log file, even if one was already
// read.
CommandLine failure(const QString& program, const QString& message)
{
    CommandLine result;
    result.action = CommandLine::Action::Error;
    // Both texts go in with one arg() call, so a percent sign typed by the user stays as it is.
    result.text =
        QStringLiteral("%1: %2\nTry '%1 --help' for the options.\n").arg(program, message);
    return result;
}

} // namespace

CommandLine parseCommandLine(const QStringList& arguments)
{
    // "/usr/bin/panel" gives "panel"; an empty list, or a path ending in a slash, gives kProgram.
    const QString program = arguments.isEmpty() || QFileInfo(arguments.first()).fileName().isEmpty()
                                ? QString::fromLatin1(kProgram)
                                : QFileInfo(arguments.first()).fileName();

    QCommandLineParser parser;
    // Qt's own options are written with one dash: -platform offscreen.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption device(QStringLiteral("device"),
                                    QStringLiteral("The serial device for port 13 in this run."),
                                    QStringLiteral("PATH"));
    parser.addOption(device);
    const QCommandLineOption log(QStringLiteral("log"),
                                 QStringLiteral("The communications log from the start."),
                                 QStringLiteral("FILE"));
    parser.addOption(log);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    for (const char* name : kQtValueOptions) {
        // The value name makes the parser expect a value; without it, "offscreen" in "-platform
        // offscreen" would count as an unexpected argument.
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char* name : kQtFlagOptions) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }

    // parse() skips the first entry as the program's name, so an empty list gets one.
    const QStringList line = arguments.isEmpty() ? QStringList{program} : arguments;
    // parse() only reports a failure, whereas process() would print and exit by itself.
    if (!parser.parse(line))
        return failure(program, parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return failure(
            program,
            QStringLiteral("unexpected argument '%1'.").arg(parser.positionalArguments().first()));

    CommandLine result;
    // Help goes before version, and both before the checks of --device and --log: "--help --log a
    // --log b" still shows the help. An unknown option has already failed above.
    if (parser.isSet(help)) {
        result.action = CommandLine::Action::Help;
        result.text = helpText(program);
        return result;
    }
    if (parser.isSet(version)) {
        result.action = CommandLine::Action::Version;
        result.text = QStringLiteral("%1 %2\n").arg(program, QStringLiteral(TUM_VERSION));
        return result;
    }
    if (parser.isSet(device)) {
        // values() keeps each occurrence, so a repeated option is refused instead of the last one
        // silently winning.
        const QStringList values = parser.values(device);
        if (values.size() > 1)
            return failure(program, QStringLiteral("--device is given more than once."));
        result.device = SerialDevices::normalisePath(values.first());
        // An empty device means "not given" to the caller, so an empty result has to stop here.
        if (result.device.isEmpty())
            return failure(program, QStringLiteral("--device needs the path of a device."));
        QString error;
        // Only checks the address; result.device stays text.
        if (NetworkAddresses::looksLikeAddress(result.device) &&
            !NetworkAddresses::parse(result.device, &error))
            return failure(program, QStringLiteral("--device: ") + error);
    }
    if (parser.isSet(log)) {
        const QStringList values = parser.values(log);
        if (values.size() > 1)
            return failure(program, QStringLiteral("--log is given more than once."));
        result.logFile = values.first();
        // Trimmed for the test only: a name of blanks is refused, but " a.log" keeps its space.
        if (result.logFile.trimmed().isEmpty())
            return failure(program, QStringLiteral("--log needs the name of a file."));
    }
    return result;
}

void nameSystemTimeZone()
{
    // The leading colon marks a file name, not a zone rule. An empty TZ counts as set.
    if (!qEnvironmentVariableIsSet("TZ") && QFileInfo::exists(QStringLiteral("/etc/localtime")))
        qputenv("TZ", ":/etc/localtime");
}

void choosePlainEventLoop()
{
#ifdef TUM_GLIB_LOOP_POSSIBLE
    if (!qEnvironmentVariableIsSet("QT_NO_GLIB"))
        qputenv("QT_NO_GLIB", "1");
#endif
}

bool onGlibEventLoop()
{
    const QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance();
    // Compared by class name, as the class is not in Qt's public headers; dispatchers derived from
    // it match too.
    return loop && loop->inherits("QEventDispatcherGlib");
}

void keepDialogsWorking()
{
#ifdef TUM_GLIB_LOOP_POSSIBLE
    // The null test is needed because onGlibEventLoop() also answers false when there is no loop
    // at all.
    if (!QAbstractEventDispatcher::instance() || onGlibEventLoop())
        return;
    // RTLD_NOLOAD: only asks whether the library is already in the process.
    if (void* gtk = dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD)) {
        // A successful dlopen adds a reference even with RTLD_NOLOAD; this gives it back, and GTK
        // stays loaded for its other users.
        dlclose(gtk);
        QCoreApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    }
#endif
}

void chooseFontEngineUnderWine()
{
    if (SerialControl::runningUnderWine() && !qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "windows:fontengine=freetype");
}

QString startUpFailureMessage(const QString& reason)
{
    // Folds line breaks and runs of blanks into single spaces, keeping the message on one line; a
    // reason of blanks only becomes empty and gets the general text.
    QString text = reason.simplified();
    if (text.isEmpty())
        text = Texts::tr("the serial port could not be opened");
    return QStringLiteral("tavrel-unit-monitor: %1\n").arg(text);
}
