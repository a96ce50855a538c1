#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// A panel started where no window can be shown (an ssh session without X
// forwarding, a service, a cron job) ends with exit status 1 and one plain
// line on standard error, instead of Qt's abort (status 134) and its advice
// to reinstall the application.

// The exit status when no window can be shown.
inline constexpr int kNoDisplay = 1;

// Checked before the application object is made: on Linux and the other X11
// systems, no window system chosen (QT_QPA_PLATFORM, -platform) and neither
// DISPLAY nor WAYLAND_DISPLAY set. The line for standard error, or the empty
// text when a window can be tried. Elsewhere always empty.
QString missingDisplay(const QStringList& arguments, const QProcessEnvironment& environment);

// While it lives (around the making of the application object), on Linux
// and the other X11 systems: the window system failing to start (DISPLAY names a display that does
// not answer, a platform that cannot be loaded), which Qt reports as a fatal error, ends the
// program with kNoDisplay and a plain line instead. Other messages pass on as before.
class DisplayStartGuard {
public:
    DisplayStartGuard();
    ~DisplayStartGuard();
    DisplayStartGuard(const DisplayStartGuard&) = delete;
    DisplayStartGuard& operator=(const DisplayStartGuard&) = delete;

    // The line written when the window system failed to start, from what
    // the environment names.
    static QString failureLine(const QProcessEnvironment& environment);
};
