/*
 * Meets a missing window system in two stages. missingDisplay() judges from the arguments and the
 * environment alone, before Qt is involved; DisplayStartGuard then routes Qt's messages through
 * guardHandler(), which answers a fatal one with failureLine() and an immediate exit. The guard's
 * constructor, its destructor and the handler share g_previousHandler.
 */
#include "DisplayCheck.h"

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kProgram = "tavrel-unit-monitor";

QString shownVariable(const QProcessEnvironment& environment, const char* name)
{
    const QString key = QString::fromLatin1(name);
    // Keeps a variable that is set but empty ("DISPLAY=") apart from one that is missing ("DISPLAY
    // unset").
    return environment.contains(key) ? QStringLiteral("%1=%2").arg(key, environment.value(key))
                                     : QStringLiteral("%1 unset").arg(key);
}

#if defined(Q_OS_UNIX) && !defined(Q_OS_DARWIN) && !defined(Q_OS_ANDROID)
#define TUM_X11_OR_WAYLAND 1

// Holds one handler, so one guard may live at a time: a second made inside it would store
// guardHandler() here, which would then call itself.
QtMessageHandler g_previousHandler = nullptr;

// Qt's platform chosen on the command line: "-platform NAME" (also with two
// dashes, or "=NAME").
bool platformOnCommandLine(const QStringList& arguments)
{
    // Starts at 1 to pass over the program's name. "-platform" as the last word names no platform
    // and does not count; the form with "=" counts whatever follows.
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        for (const char* option : {"-platform", "--platform"}) {
            const QString name = QString::fromLatin1(option);
            if (argument == name && i + 1 < arguments.size())
                return true;
            if (argument.startsWith(name + QLatin1Char('=')))
                return true;
        }
    }
    return false;
}

void guardHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        if (g_previousHandler)
            g_previousHandler(type, context, message);
        else
            std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    const QString line = DisplayStartGuard::failureLine(QProcessEnvironment::systemEnvironment());
    std::fputs(line.toLocal8Bit().constData(), stderr);
    // std::_Exit() need not flush streams, so the line is pushed out first.
    std::fflush(stderr);
    // In the middle of making the application object: nothing to tidy, and
    // the destructors of half-made objects must not run.
    std::_Exit(kNoDisplay);
}
#endif

} // namespace

QString missingDisplay(const QStringList& arguments, const QProcessEnvironment& environment)
{
#ifdef TUM_X11_OR_WAYLAND
    // A chosen platform is tested first because it may need no display at all, as with offscreen.
    // Empty variables count as unset here.
    if (!environment.value(QStringLiteral("QT_QPA_PLATFORM")).isEmpty() ||
        platformOnCommandLine(arguments))
        return {};
    if (!environment.value(QStringLiteral("DISPLAY")).isEmpty() ||
        !environment.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
        return {};
    return QStringLiteral("%1: no display to show the window on: neither DISPLAY nor "
                          "WAYLAND_DISPLAY is set. Start the panel in a desktop session (or "
                          "over ssh -X).\n")
        .arg(QString::fromLatin1(kProgram));
#else
    Q_UNUSED(arguments);
    Q_UNUSED(environment);
    return {};
#endif
}

DisplayStartGuard::DisplayStartGuard()
{
#ifdef TUM_X11_OR_WAYLAND
    g_previousHandler = qInstallMessageHandler(guardHandler);
#endif
}

DisplayStartGuard::~DisplayStartGuard()
{
#ifdef TUM_X11_OR_WAYLAND
    // The old handler goes back before the slot is cleared, as guardHandler() reads the slot while
    // it is installed.
    qInstallMessageHandler(g_previousHandler);
    g_previousHandler = nullptr;
#endif
}

QString DisplayStartGuard::failureLine(const QProcessEnvironment& environment)
{
    return QStringLiteral("%1: the window system cannot be started here (%2, %3, %4): no window "
                          "can be shown. Start the panel in a desktop session, or set DISPLAY to "
                          "a display that runs.\n")
        .arg(QString::fromLatin1(kProgram), shownVariable(environment, "DISPLAY"),
             shownVariable(environment, "WAYLAND_DISPLAY"),
             shownVariable(environment, "QT_QPA_PLATFORM"));
}
