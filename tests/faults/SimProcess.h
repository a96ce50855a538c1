#pragma once

#include "ChildProcess.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

// The unit simulator as a child process. It is ready once it has printed its
// first line, the device path of its line; after that every command written
// to its standard input answers one line. It is ended by its own process id.
class SimProcess {
public:
    static constexpr int kReadyTimeoutMs = 15000;
    static constexpr int kAnswerTimeoutMs = 10000;

    explicit SimProcess(QString program) : m_program(std::move(program)) {}
    ~SimProcess() { stop(); }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // Starts the simulator and waits for its ready line. Returns the device
    // path (with --listen, the address: tcp://..., rfc2217://...), or the
    // empty text when it did not start or never got ready.
    QString start(const QStringList& arguments)
    {
        m_process.setProgram(m_program);
        QStringList all = QStringList{QStringLiteral("--exit-on-eof")} + arguments;
        if (m_traceFile.isEmpty()) {
            // Its own complaints go straight to the test output.
            m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        } else {
            all << QStringLiteral("--trace");
            m_process.setProcessChannelMode(QProcess::SeparateChannels);
            m_process.setStandardErrorFile(m_traceFile);
        }
        m_process.setArguments(all);
        endWithThisProcess(m_process);
        m_process.start();
        if (!m_process.waitForStarted(kReadyTimeoutMs))
            return {};
        const QByteArray line = readLine(kReadyTimeoutMs);
        const bool ready =
            line.startsWith("/dev/") || line.startsWith("tcp://") || line.startsWith("rfc2217://");
        return ready ? QString::fromLocal8Bit(line) : QString();
    }

    // Writes one command and returns its answer line ("ok ...", "error: ..."),
    // empty when none came in time.
    QString command(const QByteArray& line)
    {
        m_process.write(line + '\n');
        if (!m_process.waitForBytesWritten(kAnswerTimeoutMs))
            return {};
        return QString::fromLocal8Bit(readLine(kAnswerTimeoutMs));
    }

    // The simulator vanishes at once (SIGKILL): its pseudo-terminal closes
    // under whoever has it open, and its link is left behind.
    bool kill()
    {
        if (m_process.state() == QProcess::NotRunning)
            return true;
        m_process.kill();
        return m_process.waitForFinished(kReadyTimeoutMs);
    }

    // Ends the simulator cleanly: standard input closed (it runs with
    // --exit-on-eof), then SIGTERM and SIGKILL if it does not go.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (m_process.waitForFinished(5000))
            return;
        m_process.terminate();
        if (m_process.waitForFinished(5000))
            return;
        kill();
    }

    // Before start(): the simulator traces what it receives and writes
    // (--trace) into `path` instead of the test's output (see SimTrace.h).
    void setTraceFile(const QString& path) { m_traceFile = path; }

    bool isRunning() const { return m_process.state() == QProcess::Running; }
    QProcess& process() { return m_process; }

private:
    QByteArray readLine(int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!m_process.canReadLine() && !deadline.hasExpired() &&
               m_process.state() == QProcess::Running)
            m_process.waitForReadyRead(100);
        return m_process.canReadLine() ? m_process.readLine().trimmed() : QByteArray();
    }

    QString m_program;
    QString m_traceFile;
    QProcess m_process;
};
