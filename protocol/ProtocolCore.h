#pragma once

#include "ReceivedTextPipeline.h"
#include "RequestScheduler.h"

#include <QObject>

class SerialControl;
struct DeviceState;

// The unit's protocol in one piece: the received text pipeline, the reply
// dispatch and the request scheduler with its watchdog. Each handled reply
// ends with the next request.
class ProtocolCore : public QObject {
    Q_OBJECT
public:
    ProtocolCore(SerialControl& comm, DeviceState& state, QObject* parent = nullptr);

    ReceivedTextPipeline pipeline;
    RequestScheduler scheduler;

    // The "Status" panel, written by the pipeline and the scheduler.
    void setStatusPanel(RequestScheduler::TextSink sink);

    // A status or record reply handler: it runs, then the next request goes
    // out (a refused write shown in the "Status" panel), then `afterSend`.
    void setPanelReplyHandler(QChar letter, ReceivedTextPipeline::ReplyHandler handler,
                              ReceivedTextPipeline::ReplyHandler afterSend = {});

    // The OnComm event: received data go through the pipeline; other events
    // change nothing.
    void onComm();

    // The receive branch: take the waiting bytes, turn them into text, run
    // the pipeline, restart the watchdog.
    void receive();
    // Bytes taken from the line so far.
    qint64 receivedBytes() const { return m_receivedBytes; }

private:
    // Whether the reply being handled answers the request in flight.
    bool takeAnswer(QChar letter);

    SerialControl& m_comm;
    qint64 m_receivedBytes = 0;
};
