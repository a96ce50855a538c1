#pragma once

#include "FaultTriggers.h"
#include "LinePacer.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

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

    // Queues writes to the line that start as soon as the line is free, each
    // after its own pause.
    void send(const TransmissionPlan& plan);
    bool idle() const { return m_pacer.isEmpty(); }

signals:
    // "<- " for bytes received, "-> " for bytes written, control characters
    // shown as \r, \n or \xNN.
    void traffic(const QString& direction, const QByteArray& bytes);

private:
    void onReadable();
    // Queues `plan` unless too much already waits for a reader.
    bool admit(const TransmissionPlan& plan);
    void pump();
    qint64 nowUs() const { return m_clock.nsecsElapsed() / 1000; }

    UnitModel& m_model;
    int m_controller = -1;
    int m_device = -1;
    QString m_devicePath;
    QString m_linkPath;
    QSocketNotifier* m_readNotifier = nullptr;
    QTimer* m_pauseTimer = nullptr;
    QElapsedTimer m_clock;
    LinePacer m_pacer;
};

// Bytes as a readable one-line text for the trace.
QString printableBytes(const QByteArray& bytes);
