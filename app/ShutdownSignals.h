#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM (a logout, a service manager, `kill`), SIGHUP (the terminal the
// panel was started from closed) and SIGINT (Ctrl+C there) reach the event
// loop as shutdownRequested(), so that the program ends as when the window
// is closed: the port and the log closed, exit status 0. The handler only
// writes the signal's number into a socket pair; everything else runs on
// the window's thread. A signal the program was started ignoring (nohup,
// a background job) stays ignored. One instance at a time; elsewhere than
// on Unix it does nothing.
class ShutdownSignals : public QObject {
    Q_OBJECT
public:
    explicit ShutdownSignals(QObject* parent = nullptr);
    ~ShutdownSignals() override;

    // Whether the signals are handled (the socket pair could be made).
    bool isListening() const { return m_notifier != nullptr; }
    // The number of the first signal received, 0 while none has come.
    int received() const { return m_received; }

signals:
    void shutdownRequested(int signalNumber);

private:
    QSocketNotifier* m_notifier = nullptr;
    int m_received = 0;
};
