#include "Gateway.h"
#include "GatewayConfig.h"
#include "GatewayLog.h"
#include "MqttClient.h"
#include "SerialControl.h"
#include "UnitSession.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#ifndef TUM_VERSION
#define TUM_VERSION "unknown"
#endif

namespace {

int g_signalPipe[2] = {-1, -1};

void onSignal(int number)
{
    const char byte = char(number);
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const GatewayCommandLine options = parseGatewayCommandLine(arguments);
    switch (options.action) {
    case GatewayCommandLine::Action::Help:
    case GatewayCommandLine::Action::Version:
        std::fputs(options.text.toLocal8Bit().constData(), stdout);
        return 0;
    case GatewayCommandLine::Action::Error:
        std::fputs(options.text.toLocal8Bit().constData(), stderr);
        return GatewayCommandLine::kUsageError;
    case GatewayCommandLine::Action::Run:
        break;
    }
    const GatewayConfig& config = options.config;

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavrel-unit-gateway"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TUM_VERSION));

    // SIGTERM (systemctl stop), SIGINT and SIGHUP reach the event loop
    // through a socket pair, so that the gateway says goodbye to the broker
    // and closes the port on the way out.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        std::fputs("tavrel-unit-gateway: cannot set up signal handling\n", stderr);
        return 1;
    }
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        [[maybe_unused]] const ssize_t read = ::read(g_signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    SerialControl comm;
    UnitSession session(comm);
    MqttClient client(config.brokerSettings());
    Gateway gateway(config, session, client);
    gateway.setVersion(QStringLiteral(TUM_VERSION));
    gateway.setLog(&writeLogLine);
    writeLogLine(
        QStringLiteral("tavrel-unit-gateway %1: unit %2 on %3, broker %4, topics %5/, "
                       "commands %6")
            .arg(QStringLiteral(TUM_VERSION), config.unit, config.device, client.describeBroker(),
                 config.topicRoot(),
                 config.allowCommands ? QStringLiteral("allowed") : QStringLiteral("off")));
    if (QString error; !gateway.start(&error)) {
        writeLogLine(error);
        return GatewayCommandLine::kUsageError;
    }
    const int status = QCoreApplication::exec();
    gateway.stop();
    writeLogLine(QStringLiteral("stopped"));
    return status;
}
