#pragma once

#include <QString>
#include <QStringList>

// The program's command line: --device PATH, --log PATH, --help, --version,
// and Qt's own options, which QApplication takes later.
struct CommandLine {
    enum class Action { Run, Help, Version, Error };
    // The exit status of a command line that cannot be used.
    static constexpr int kUsageError = 2;

    Action action = Action::Run;
    // --device: the device port 13 stands for in this run, as a path or a
    // well-formed network address; empty when not given.
    QString device;
    // --log: the communications log to append to from the start, as given;
    // empty when not given.
    QString logFile;
    // Help and Version: the text for standard output. Error: the message for
    // standard error.
    QString text;
};

// Reads the command line (`arguments` as in main(), the program first).
// Needs no application object, so that help, version and errors are told
// without a window system.
CommandLine parseCommandLine(const QStringList& arguments);

// Names the system's time zone file in TZ when TZ is unset (and the file is
// there). Without it the C library looks /etc/localtime up again for every
// local time it makes: a file system call for each request's clock text.
// Named once, the zone is read once; its rules, summer time included, are
// the same. Call before any thread starts.
void nameSystemTimeZone();

// Chooses Qt's plain event loop (poll on the program's own descriptors)
// instead of the GLib main loop, unless QT_NO_GLIB is already in the
// environment (set empty, it keeps the GLib loop). With the line delivering a
// few bytes every millisecond, each turn of the GLib loop (its sources'
// prepare, query and check around the poll) costs about a third more than the
// plain loop's. Call before the application object is made; no effect
// outside Linux and the other X11 systems.
void choosePlainEventLoop();

// True when this thread's event loop runs through GLib's main loop.
bool onGlibEventLoop();

// After the application object is made: when the GLib loop is not running
// but GTK is loaded (Qt's GTK theme), GTK's own file dialogs would get no
// events, so Qt's own dialogs are used instead.
void keepDialogsWorking();

// Under Wine (not on Windows): Qt's FreeType font engine instead of GDI's,
// unless the platform was chosen in QT_QPA_PLATFORM. Wine draws text in the
// panel's font through GDI blank wherever a box holds digits and punctuation
// only. Call before the application object is made.
void chooseFontEngineUnderWine();

// The exit status when the port cannot be opened at start-up and the port
// settings dialog has been closed without a device that opens.
inline constexpr int kStartUpFailed = 1;

// The line for standard error in that case: the reason, or a general one
// when none is known.
QString startUpFailureMessage(const QString& reason);
