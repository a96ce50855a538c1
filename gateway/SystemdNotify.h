#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

// Tells systemd how the service is (sd_notify, libsystemd): READY=1 once
// the gateway runs, RELOADING=1 and READY=1 again around a reload, STOPPING=1
// on the way out, a STATUS= line for `systemctl status`. When the service
// has WatchdogSec=, a timer on the event loop sends WATCHDOG=1 at half that
// interval: a loop that hangs stops the pings, and systemd restarts the
// gateway. Outside systemd (no NOTIFY_SOCKET) every call does nothing.
class SystemdNotify : public QObject {
    Q_OBJECT
public:
    explicit SystemdNotify(QObject* parent = nullptr);

    void ready(const QString& status);
    void reloading();
    void stopping();
    void status(const QString& text);
    // The ping interval; 0 when systemd does not watch.
    int watchdogIntervalMs() const { return m_watchdog.isActive() ? m_watchdog.interval() : 0; }

private:
    static void send(const QByteArray& state);

    QTimer m_watchdog;
};
