#include "SystemdNotify.h"

#include <QByteArray>

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <ctime>

SystemdNotify::SystemdNotify(QObject* parent) : QObject(parent)
{
    uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
        // Half the interval, as sd_watchdog_enabled(3) advises, and at
        // least every 100 ms apart.
        m_watchdog.setInterval(int(std::max<uint64_t>(usec / 2000, 100)));
        connect(&m_watchdog, &QTimer::timeout, this, [] { send("WATCHDOG=1"); });
        m_watchdog.start();
    }
}

void SystemdNotify::send(const QByteArray& state)
{
    sd_notify(0, state.constData());
}

namespace {

// A STATUS= value on one line: a line feed would begin another variable.
QByteArray oneLine(const QString& text)
{
    QByteArray bytes = text.toUtf8();
    bytes.replace('\n', ' ');
    return bytes;
}

} // namespace

void SystemdNotify::ready(const QString& status)
{
    send("READY=1\nSTATUS=" + oneLine(status));
}

void SystemdNotify::reloading()
{
    // MONOTONIC_USEC lets a newer systemd tell this reload from an older
    // one; an older one ignores it.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const qint64 usec = qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    send("RELOADING=1\nMONOTONIC_USEC=" + QByteArray::number(usec));
}

void SystemdNotify::stopping()
{
    send("STOPPING=1");
}

void SystemdNotify::status(const QString& text)
{
    send("STATUS=" + oneLine(text));
}
