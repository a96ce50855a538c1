#pragma once

#include "ChildProcess.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Mosquitto, Debian's MQTT broker, as a child process listening on a free
// loopback port, with a config file of its own in a temporary folder. It is
// ready once a connection to its port succeeds; it is ended by its own
// process id. start() after stop() brings it back on the same port, with no
// retained messages (nothing is persisted).
//
// Run as root, the broker would switch to its own user, which cannot read
// the test's private folder; the config keeps it on the test's user.
class BrokerProcess {
public:
    static constexpr const char* kProgram = "/usr/sbin/mosquitto";
    static constexpr int kReadyTimeoutMs = 10000;

    BrokerProcess() = default;
    ~BrokerProcess() { stop(); }
    BrokerProcess(const BrokerProcess&) = delete;
    BrokerProcess& operator=(const BrokerProcess&) = delete;

    static bool isInstalled() { return QFileInfo(QString::fromLatin1(kProgram)).isExecutable(); }

    // Lines added to the config before the next start (password_file,
    // a TLS listener's files, ...). Without them anyone may connect.
    void setExtraConfig(const QString& lines) { m_extra = lines; }
    QString folder() const { return m_dir.path(); }

    // Starts the broker and waits until it takes connections. The first
    // start picks a free port; a port taken meanwhile by someone else makes
    // it pick another.
    bool start()
    {
        for (int tries = 0; tries < 5; ++tries) {
            const bool samePort = m_port != 0 && m_started;
            if (!samePort)
                m_port = freePort();
            if (m_port == 0)
                return false;
            if (launch()) {
                m_started = true;
                return true;
            }
            if (samePort) {
                // Brought back on its port: the port may still be closing.
                QThread::msleep(200);
                continue;
            }
        }
        return false;
    }

    // SIGTERM by process id, then SIGKILL if it does not end.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
        m_log += m_process.readAllStandardError();
    }

    bool isRunning() const { return m_process.state() == QProcess::Running; }
    qint64 processId() const { return m_process.processId(); }
    int port() const { return m_port; }
    QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(m_port); }
    // What the broker wrote so far.
    QString log()
    {
        m_log += m_process.readAllStandardError();
        return QString::fromLocal8Bit(m_log);
    }

private:
    static int freePort()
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

    static bool acceptsConnections(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }

    bool launch()
    {
        if (!m_dir.isValid())
            return false;
        const QString configPath = m_dir.filePath(QStringLiteral("mosquitto.conf"));
        QFile config(configPath);
        if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        QString text = QStringLiteral("listener %1 127.0.0.1\n"
                                      "persistence false\n"
                                      "log_dest stderr\n")
                           .arg(m_port);
        if (!m_extra.contains(QLatin1String("allow_anonymous")))
            text += QStringLiteral("allow_anonymous true\n");
        if (::geteuid() == 0)
            text += QStringLiteral("user root\n");
        text += m_extra + QLatin1Char('\n');
        config.write(text.toUtf8());
        config.close();

        m_process.setProgram(QString::fromLatin1(kProgram));
        m_process.setArguments({QStringLiteral("-c"), configPath});
        endWithThisProcess(m_process);
        m_process.start();
        if (!m_process.waitForStarted(kReadyTimeoutMs))
            return false;
        const QDeadlineTimer deadline(kReadyTimeoutMs);
        while (!deadline.hasExpired()) {
            if (m_process.state() != QProcess::Running)
                break;
            if (acceptsConnections(m_port))
                return true;
            m_process.waitForFinished(20);
        }
        m_log += m_process.readAllStandardError();
        stop();
        return false;
    }

    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_extra;
    QByteArray m_log;
    int m_port = 0;
    bool m_started = false;
};
