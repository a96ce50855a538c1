#pragma once

#include <QByteArray>
#include <QString>

#include <functional>

// A pseudo-terminal pair made by a test: the device end is what the program
// opens as its serial port, the controller end is the far side of the line.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool isValid() const { return m_controller >= 0; }
    QString devicePath() const { return m_devicePath; }
    int controllerFd() const { return m_controller; }

    // Bytes onto the line, as if the unit sent them.
    void write(const QByteArray& bytes);
    // Whatever is waiting on the controller end now.
    QByteArray readAvailable();
    // Reads, while letting Qt events run, until `done` holds for what was
    // read or `timeoutMs` passes; returns all read.
    QByteArray readUntil(const std::function<bool(const QByteArray&)>& done, int timeoutMs);
    // Reads at least `count` bytes or until the time-out.
    QByteArray readBytes(int count, int timeoutMs);

    // Closes the controller end: the line goes away under the program.
    void closeController();

private:
    int m_controller = -1;
    int m_device = -1;
    QString m_devicePath;
};
