// Tries to open one device the way the panel does, and prints what the
// operator would read: the text of a failed opening on the first line, the
// text of the port settings dialog's check on the second. Started by the
// tests as another user, to meet the refusals root never meets.
//
//   tum_open_probe PATH
//
// Exit status: 0 when both failed (texts printed), 3 when the device opened,
// 2 on a bad command line.
#include "SerialControl.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2)
        return 2;
    constexpr int kPort = 13;
    SerialControl comm;
    comm.setCommPort(kPort);
    comm.setDeviceOverride(kPort, args[1]);
    QString opening;
    QString check;
    try {
        comm.setPortOpen(true);
        comm.setPortOpen(false);
    } catch (const SerialError& error) {
        opening = error.description();
    }
    try {
        SerialControl::checkDevice(kPort, args[1]);
    } catch (const SerialError& error) {
        check = error.description();
    }
    if (opening.isEmpty() || check.isEmpty())
        return 3;
    std::printf("%s\n%s\n", opening.toUtf8().constData(), check.toUtf8().constData());
    return 0;
}
