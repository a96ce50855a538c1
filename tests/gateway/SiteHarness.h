#pragma once

#include "GatewayHarness.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// What the tests of a site's gateway share: its config file, signals to
// it by process id, and what a simulator says of its request turn.

// A site's config: the shared lines, then one section per unit.
struct SiteUnit {
    QString name;
    QString device;
    QStringList lines; // the section's own settings, "name = value"
};

inline bool writeSiteConfig(const QString& path, const QStringList& shared,
                            const QList<SiteUnit>& units)
{
    QString text = shared.join(QLatin1Char('\n')) + QLatin1Char('\n');
    for (const SiteUnit& unit : units) {
        text += QStringLiteral("\n[unit %1]\ndevice = %2\n").arg(unit.name, unit.device);
        for (const QString& line : unit.lines)
            text += line + QLatin1Char('\n');
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(text.toUtf8()) == text.toUtf8().size();
}

// A loopback port nobody listens on now.
inline int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

inline bool sendSignal(WatchedProcess& process, int number)
{
    const qint64 pid = process.process().processId();
    return pid > 0 && ::kill(pid_t(pid), number) == 0;
}

// The simulator's "gaps": the quiet line between the end of an answer and
// the next request, since the last report, in milliseconds.
struct Gaps {
    int count = 0;
    double p50 = 0;
    double p90 = 0;
    double p99 = 0;
    double max = 0;
    bool valid = false;
};

inline Gaps readGaps(UnitSimulator& sim)
{
    // "ok n N p50 A p90 B p99 C max D le10 E ..."
    const QStringList words = sim.command("gaps").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QHash<QString, QString> values;
    for (qsizetype i = 1; i + 1 < words.size(); i += 2)
        values.insert(words[i], words[i + 1]);
    Gaps gaps;
    gaps.valid = !words.isEmpty() && words.first() == QLatin1String("ok") &&
                 values.contains(QStringLiteral("max"));
    gaps.count = values.value(QStringLiteral("n")).toInt();
    gaps.p50 = values.value(QStringLiteral("p50")).toDouble();
    gaps.p90 = values.value(QStringLiteral("p90")).toDouble();
    gaps.p99 = values.value(QStringLiteral("p99")).toDouble();
    gaps.max = values.value(QStringLiteral("max")).toDouble();
    return gaps;
}

inline QString describeGaps(const Gaps& gaps)
{
    return QStringLiteral("n %1 p50 %2 p90 %3 p99 %4 max %5 ms")
        .arg(gaps.count)
        .arg(gaps.p50)
        .arg(gaps.p90)
        .arg(gaps.p99)
        .arg(gaps.max);
}

// Requests the simulator has answered ("ok handled N malformed M").
inline long handledRequests(UnitSimulator& sim)
{
    return sim.command("counters").section(QLatin1Char(' '), 2, 2).toLong();
}
