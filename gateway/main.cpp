#include "GatewayConfig.h"
#include "GatewayLog.h"
#include "LoopPace.h"
#include "MqttClient.h"
#include "SiteGateway.h"
#include "SystemdNotify.h"

#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/resource.h>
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

// A site's units each hold a line open: the soft limit of open files is
// raised to the hard one (systemd's default soft limit is 1024).
void raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A refusal of the command line's parser as one line for the log: without
// the program's name in front and the pointer to --help.
QString refusalLine(const QString& text)
{
    QString line = text.section(QLatin1Char('\n'), 0, 0);
    const QString program = QStringLiteral("tavrel-unit-gateway: ");
    if (line.startsWith(program))
        line = line.mid(program.size());
    return line;
}

QString statusText(const SiteGateway& gateway)
{
    const SiteConfig& c = gateway.config();
    if (!c.isSite())
        return QStringLiteral("unit %1").arg(c.units.first().unit);
    return QStringLiteral("site %1, %2 units").arg(c.name).arg(c.units.size());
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
    const SiteConfig& site = options.site;

    // The zone file named once in TZ is read once: unnamed, the C library
    // looks /etc/localtime up again for every local time made (each status
    // message's clock text), a file system call per unit per cycle. Its
    // rules, summer time included, are the same. Before any thread starts.
    if (!qEnvironmentVariableIsSet("TZ") && ::access("/etc/localtime", R_OK) == 0)
        qputenv("TZ", ":/etc/localtime");

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tavrel-unit-gateway"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TUM_VERSION));
    if (site.isSite())
        raiseOpenFileLimit();
    // A site's many lines are served a wake at a time (one unit's gateway
    // keeps its loop as it was).
    const LoopPace pace(site.isSite() ? LoopPace::kSiteIntervalUs : 0);

    SystemdNotify systemd;
    SiteGateway gateway(site);
    gateway.setVersion(QStringLiteral(TUM_VERSION));
    gateway.setLog(&writeLogLine);

    // SIGTERM (systemctl stop) and SIGINT reach the event loop through a
    // socket pair, so that the gateway says goodbye to the broker and
    // closes the ports on the way out. SIGHUP (systemctl reload) makes a
    // site's gateway read its configuration again; a gateway of one unit
    // stops on it, as it always has.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) {
        std::fputs("tavrel-unit-gateway: cannot set up signal handling\n", stderr);
        return 1;
    }
    QSocketNotifier signalNotifier(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&] {
        char byte = 0;
        if (::read(g_signalPipe[0], &byte, 1) != 1)
            return;
        if (byte != char(SIGHUP) || !site.isSite()) {
            QCoreApplication::quit();
            return;
        }
        systemd.reloading();
        writeLogLine(QStringLiteral("reloading the configuration"));
        const GatewayCommandLine again = parseGatewayCommandLine(arguments);
        QString error;
        QString summary;
        if (again.action != GatewayCommandLine::Action::Run)
            error = refusalLine(again.text);
        else if (gateway.reload(again.site, &error, &summary))
            writeLogLine(QStringLiteral("configuration reloaded: %1").arg(summary));
        if (!error.isEmpty())
            writeLogLine(QStringLiteral("configuration refused, nothing changed (the units "
                                        "running go on): %1")
                             .arg(error));
        systemd.ready(statusText(gateway));
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    const MqttClient::Settings broker = site.brokerSettings();
    if (!site.isSite()) {
        const GatewayConfig& config = options.config;
        writeLogLine(
            QStringLiteral("tavrel-unit-gateway %1: unit %2 on %3, broker %4, topics %5/, "
                           "commands %6")
                .arg(QStringLiteral(TUM_VERSION), config.unit, config.device,
                     MqttClient::describeBroker(broker), config.topicRoot(),
                     config.allowCommands ? QStringLiteral("allowed") : QStringLiteral("off")));
    } else {
        writeLogLine(QStringLiteral("tavrel-unit-gateway %1: site %2, %3 units, broker %4, "
                                    "gateway online at %5")
                         .arg(QStringLiteral(TUM_VERSION), site.name)
                         .arg(site.units.size())
                         .arg(MqttClient::describeBroker(broker), site.gatewayOnlineTopic()));
    }
    QObject::connect(&gateway, &SiteGateway::stopRequested, &app,
                     [](int status) { QCoreApplication::exit(status); });
    QString error;
    if (const int status = gateway.start(&error); status != 0) {
        writeLogLine(error);
        return status;
    }
    systemd.ready(statusText(gateway));
    const int status = QCoreApplication::exec();
    systemd.stopping();
    gateway.stop();
    writeLogLine(QStringLiteral("stopped"));
    return status;
}
