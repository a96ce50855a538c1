#include "CommandLine.h"
#include "DisplayCheck.h"
#include "LogFile.h"
#include "QtTranslations.h"
#include "SerialControl.h"
#include "ShutdownSignals.h"
#include "StoredSettings.h"
#include "TerminalView.h"
#include "UserPrompts.h"
#include "frmMain.h"

#include <QApplication>

#include <cstdio>
#include <optional>

int main(int argc, char* argv[])
{
    // Read before any window system is touched: help, version and a bad
    // option need none.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine options = parseCommandLine(arguments);
    switch (options.action) {
    case CommandLine::Action::Help:
    case CommandLine::Action::Version:
        std::fputs(options.text.toLocal8Bit().constData(), stdout);
        return 0;
    case CommandLine::Action::Error:
        std::fputs(options.text.toLocal8Bit().constData(), stderr);
        return CommandLine::kUsageError;
    case CommandLine::Action::Run:
        break;
    }

    // Without a window system Qt would abort: one plain line instead.
    if (const QString problem = missingDisplay(arguments, QProcessEnvironment::systemEnvironment());
        !problem.isEmpty()) {
        std::fputs(problem.toLocal8Bit().constData(), stderr);
        return kNoDisplay;
    }

    nameSystemTimeZone();
    choosePlainEventLoop();
    chooseFontEngineUnderWine();
    std::optional<DisplayStartGuard> displayGuard(std::in_place);
    QApplication app(argc, argv);
    displayGuard.reset();
    keepDialogsWorking();
    installTranslations(app);
    QApplication::setFont(frmMain::panelFont(8.25));
    SerialControl comm;
    // --device: port 13 stands for that device in this run; nothing is stored.
    if (!options.device.isEmpty())
        comm.setDeviceOverride(StoredSettings::kStartupPort, options.device);
    QtUserPrompts prompts;
    frmMain window(comm, prompts);
    prompts.setParent(&window);
    // SIGTERM, SIGHUP and SIGINT end the program as closing the window does.
    ShutdownSignals shutdownSignals;
    QObject::connect(&shutdownSignals, &ShutdownSignals::shutdownRequested, &window,
                     [&window] { window.endBySignal(); });
    // --log: everything received is logged, from the first reply on.
    if (!options.logFile.isEmpty())
        window.log().openFile(options.logFile);
    const bool started = window.startUp();
    // Ended by a signal during the start-up (in the port settings dialog):
    // the shutdown has run.
    if (window.endedBySignal())
        return 0;
    if (!started) {
        // The port could not be opened and the operator closed the port
        // settings dialog: the program ends, and says why to its caller.
        std::fputs(startUpFailureMessage(window.startUpFailure()).toLocal8Bit().constData(),
                   stderr);
        return kStartUpFailed;
    }
    window.show();
    window.txtTerm->setFocus();
    return QApplication::exec();
}
