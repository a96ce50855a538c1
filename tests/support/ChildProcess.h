#pragma once

#include <QProcess>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

// A program a test starts ends with the test: when the test's process dies
// (a crash, CTest's time-out, a kill), the kernel kills the child too. Left
// running, a gateway or a panel whose unit went away keeps reopening that
// unit's device, and takes the line of whichever simulator of another suite
// gets the device's number next.
inline void endWithThisProcess(QProcess& process)
{
#ifdef Q_OS_LINUX
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#else
    Q_UNUSED(process);
#endif
}
