#include "RequestScheduler.h"

#include "FrameCodec.h"
#include "SerialControl.h"
#include "UserPrompts.h"

RequestScheduler::RequestScheduler(SerialControl& comm, DeviceState& state, QObject* parent)
    : QObject(parent), m_comm(comm), m_state(state)
{
    Timer2.setInterval(kWatchdogMs);
    connect(&Timer2, &QTimer::timeout, this, &RequestScheduler::watchdogTick);
}

QString RequestScheduler::buildPendingPayload()
{
    const QString& letter = PendingRequest;
    const QChar space = QLatin1Char(' ');
    if (letter == QLatin1String("c") || letter == QLatin1String("g"))
        return letter + space;
    if (letter == QLatin1String("d"))
        return QStringLiteral("d ") + formatField(m_state.NextRecordIndex, 2);
    if (letter == QLatin1String("e"))
        return QStringLiteral("e ") + formatField(m_state.NewRotationPeriod, 6) + space +
               formatField(m_state.NewOverheatDelay, 4);
    if (letter == QLatin1String("f"))
        return QStringLiteral("f ") + formatField(m_state.NewLowerThreshold, 4) + space +
               formatField(m_state.NewUpperThreshold, 4);
    if (letter == QLatin1String("h"))
        return QStringLiteral("h ") + formatField(m_state.NewFlashCount, 2) + space +
               formatField(m_state.NewFlashPause, 2);
    if (letter == QLatin1String("b")) {
        BuildClockText(m_state, m_clock);
        m_state.ClockText = fixClockLayout(m_state.ClockText);
        return QStringLiteral("b ") + m_state.ClockText + space;
    }
    return {};
}

void RequestScheduler::SendPendingRequest()
{
    const QString payload = buildPendingPayload();
    if (payload.isEmpty())
        return;
    SendFrame(m_comm, payload);
    if (PendingRequest == QLatin1String("d"))
        ++m_state.NextRecordIndex;
    else
        PendingRequest = QStringLiteral("c");
}

void RequestScheduler::sendReportingInPanel()
{
    try {
        SendPendingRequest();
    } catch (const SerialError& error) {
        if (m_statusPanel)
            m_statusPanel(QStringLiteral("Статус: ") + error.description());
    }
}

void RequestScheduler::sendReportingInBox()
{
    try {
        SendPendingRequest();
    } catch (const SerialError& error) {
        if (m_prompts)
            m_prompts->message(error.description(), UserPrompts::Buttons::Ok,
                               UserPrompts::Icon::None);
    }
}

void RequestScheduler::HandleClockReply(const QString& ReplyData)
{
    if (m_unitClockField)
        m_unitClockField(ReplyData.left(17));
    PendingRequest = QStringLiteral("c");
    sendReportingInBox();
}

void RequestScheduler::HandleAckReply(QChar letter, const QString& ReplyData)
{
    Q_UNUSED(ReplyData);
    // After "e" or "h" a command given meanwhile keeps its turn; after the
    // others the status poll goes next.
    if (letter != QLatin1Char('e') && letter != QLatin1Char('h'))
        PendingRequest = QStringLiteral("c");
    sendReportingInBox();
}

void RequestScheduler::sendAfterPanelReply()
{
    sendReportingInPanel();
}

void RequestScheduler::restartWatchdog()
{
    Timer2.stop();
    Timer2.start();
}

void RequestScheduler::watchdogTick()
{
    if (m_statusPanel)
        m_statusPanel(QStringLiteral("Статус: OffLine"));
    m_state.SeenRecordIndex = kNoRecordSeen;
    if (!passRunning()) {
        PendingRequest = QStringLiteral("c");
        sendReportingInPanel();
    }
    emit linkSilent();
}

void RequestScheduler::pollNow()
{
    if (passRunning())
        return;
    PendingRequest = QStringLiteral("c");
    sendReportingInPanel();
}
