/*
 * Feeds received serial bytes to the pipeline, whose handlers pass replies to the scheduler, which
 * times the next request. The scheduler reads the pipeline's state back through callbacks, to see
 * a running pass or a half-received frame. Each handler calls takeAnswer first, because the
 * scheduler's turn logic reads the result it leaves.
 */
#include "ProtocolCore.h"

#include "CodePage.h"
#include "SerialControl.h"

ProtocolCore::ProtocolCore(SerialControl& comm, DeviceState& state, QObject* parent)
    : QObject(parent), scheduler(comm, state), m_comm(comm)
{
    scheduler.setPassRunning([this] { return pipeline.passRunning(); });
    scheduler.setArrivalCounter([this] { return pipeline.arrivals(); });
    scheduler.setUnfinishedFrame([this] { return pipeline.hasUnfinishedFrame(); });
    scheduler.setAwaitingLineFeed([this] { return pipeline.awaitingLineFeed(); });
    pipeline.setHandler(QLatin1Char('a'), [this](const QString& data) {
        takeAnswer(QLatin1Char('a'));
        scheduler.HandleClockReply(data);
    });
    for (const char letter : {'b', 'e', 'f', 'g', 'h'}) {
        const QChar l = QLatin1Char(letter);
        pipeline.setHandler(l, [this, l](const QString& data) {
            takeAnswer(l);
            scheduler.HandleAckReply(l, data);
        });
    }
}

void ProtocolCore::setStatusPanel(RequestScheduler::TextSink sink)
{
    // The pipeline takes a copy first, since the scheduler's call moves the sink away.
    pipeline.setStatusPanel(sink);
    scheduler.setStatusPanel(std::move(sink));
}

void ProtocolCore::setPanelReplyHandler(QChar letter, ReceivedTextPipeline::ReplyHandler handler,
                                        ReceivedTextPipeline::ReplyHandler afterSend)
{
    pipeline.setHandler(letter, [this, handler = std::move(handler),
                                 afterSend = std::move(afterSend), letter](const QString& data) {
        takeAnswer(letter);
        if (handler)
            handler(data);
        // Sends nothing while another request still awaits its answer; `afterSend` runs all the
        // same.
        scheduler.sendAfterPanelReply();
        if (afterSend)
            afterSend(data);
    });
}

void ProtocolCore::onComm()
{
    if (m_comm.CommEvent() == SerialControl::kEventReceive)
        receive();
}

void ProtocolCore::receive()
{
    const QByteArray bytes = m_comm.Input();
    m_receivedBytes += bytes.size();
    pipeline.ProcessReceivedText(CodePage::toText(bytes));
    // Restarted after the pass, so the silence counts from the end of the handlers' work.
    scheduler.restartWatchdog();
    scheduler.lineActivity();
}

bool ProtocolCore::takeAnswer(QChar letter)
{
    // A reply handled by its first letter may end a frame spliced onto an
    // unfinished one: the turn goes by the frame that ended.
    const QChar started = pipeline.replyStartLetter();
    // When "$c 1$e 0" is cut as one frame, the handler of "c" runs, but the reply can only answer
    // an "e" request.
    return scheduler.takeAnswer(started.isNull() ? letter : started, pipeline.replyStartArrival(),
                                pipeline.replyStartNs());
}
