#pragma once

#include "FaultTriggers.h"
#include "LinePacer.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>

class QSocketNotifier;
class QTimer;
class UnitModel;

// Serves a UnitModel on a pseudo-terminal: what the far end writes to the
// device end goes to the model, and the model's writes go back at the pace
// of the line (see LinePacer), piece by piece when a fault trigger asks for
// pauses. A pseudo-terminal has no speed of its own; unpaced, the replies
// go out the moment a request is read. The server keeps its own handle on
// the device end, so the line stays up while no program has it open and a
// panel can open, close and reopen it.
class LineServer : public QObject {
    Q_OBJECT
public:
    explicit LineServer(UnitModel& model, const LineTiming& timing = {}, QObject* parent = nullptr);
    ~LineServer() override;

    // Makes the pseudo-terminal pair; false with `error` set when it cannot.
    bool open(QString* error);
    QString devicePath() const { return m_devicePath; }

    // A symbolic link at `path` to the device end, removed by the destructor.
    // An existing symbolic link there is replaced; any other file is left
    // alone and reported.
    bool makeLink(const QString& path, QString* error);

    // Hands the line's waiting to its owner, which serves many lines from
    // one poll set and one timer (LineHub): the server then watches nothing
    // itself. The owner calls takeReceived() when controllerFd() is readable
    // and sendDue() once the time asked for through `wake` has come; `wake`
    // gets the microseconds from now, or -1 when nothing waits.
    using WakeRequest = std::function<void(qint64 inUs)>;
    void driveFromOutside(WakeRequest wake);
    int controllerFd() const { return m_controller; }
    // Takes what the far end wrote and answers it. False once the line has
    // failed: it is then watched no longer.
    bool takeReceived();
    void sendDue() { pump(); }

    // Queues writes to the line that start as soon as the line is free, each
    // after its own pause.
    void send(const TransmissionPlan& plan);
    bool idle() const { return m_pacer.isEmpty(); }

    // What the unit held, counted where it is true: for each request
    // received, how many of the far end's requests the unit had then (that
    // one included) whose answers were not yet on the line. "ok requests R
    // max M multi K last-multi-ms T held H": R requests so far, M the most
    // in flight at one request since the last report, K requests that came
    // while another was held, T milliseconds since the last of those (-1:
    // none), H held now.
    QString inFlightReport();
    // The quiet line between the end of an answer and the next request, for
    // requests that found the unit holding nothing, since the last report:
    // "ok n N p50 A p90 B p99 C max D" in milliseconds, then how many were
    // at most 10, 50, 100 and 1000 ms and how many longer: "le10 E le50 F
    // le100 G le1000 H more I".
    QString gapReport();

signals:
    // "<- " for bytes received, "-> " for bytes written, control characters
    // shown as \r, \n or \xNN.
    void traffic(const QString& direction, const QByteArray& bytes);

private:
    void onReadable();
    // Whether anyone listens to traffic(): with hundreds of lines in one
    // process, the texts made for nobody are a noticeable share of the work.
    bool tracing() const;
    // Queues `plan` unless too much already waits for a reader.
    bool admit(const TransmissionPlan& plan);
    void pump();
    // The next call of pump(), `us` from now; -1: none.
    void wakeIn(qint64 us);
    qint64 nowUs() const { return m_clock.nsecsElapsed() / 1000; }

    UnitModel& m_model;
    int m_controller = -1;
    int m_device = -1;
    QString m_devicePath;
    QString m_linkPath;
    QSocketNotifier* m_readNotifier = nullptr;
    QTimer* m_pauseTimer = nullptr;
    WakeRequest m_wake;
    QElapsedTimer m_clock;
    LinePacer m_pacer;

    void countRequests(int requests, int answers);
    int m_held = 0;
    qint64 m_requests = 0;
    int m_maxSinceReport = 0;
    qint64 m_multi = 0;
    qint64 m_lastMultiUs = -1;
    qint64 m_lastAnswerEndUs = -1;
    QList<qint64> m_gapsUs; // since the last report, at most kMaxGaps
};

// Bytes as a readable one-line text for the trace.
QString printableBytes(const QByteArray& bytes);
