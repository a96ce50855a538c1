#include "RequestScheduler.h"

#include "FrameCodec.h"
#include "SerialControl.h"
#include "UserPrompts.h"

RequestScheduler::RequestScheduler(SerialControl& comm, DeviceState& state, QObject* parent)
    : QObject(parent), m_comm(comm), m_state(state)
{
    Timer2.setInterval(kWatchdogMs);
    connect(&Timer2, &QTimer::timeout, this, &RequestScheduler::watchdogTick);
    m_grace.setSingleShot(true);
    m_grace.setInterval(kReplyGraceMs);
    connect(&m_grace, &QTimer::timeout, this, &RequestScheduler::graceOver);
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
    const bool written = m_comm.PortOpen();
    SendFrame(m_comm, payload);
    if (written) {
        SentRequest sent;
        sent.letter = PendingRequest.at(0);
        sent.loadNumber = m_loadNumber;
        sent.arrivalsAtSend = m_arrivals ? m_arrivals() : 0;
        if (sent.letter == QLatin1Char('d'))
            sent.recordIndex = m_state.NextRecordIndex;
        m_outstanding.append(sent);
        while (m_outstanding.size() > kOutstandingLimit)
            m_outstanding.removeFirst();
    }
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

std::optional<RequestScheduler::SentRequest> RequestScheduler::takeAnswered(QChar letter,
                                                                            quint64 arrival)
{
    m_answered.reset();
    for (qsizetype i = 0; i < m_outstanding.size(); ++i) {
        const SentRequest& sent = m_outstanding.at(i);
        if (sent.letter == letter && sent.arrivalsAtSend < arrival) {
            m_answered = m_outstanding.takeAt(i);
            return m_answered;
        }
    }
    // The unit answers every request with one reply: a reply of another
    // letter than was asked still answers the oldest request before it. The
    // clock reply is the unit's own and answers none.
    if (letter == QLatin1Char('a'))
        return m_answered;
    for (qsizetype i = 0; i < m_outstanding.size(); ++i) {
        if (m_outstanding.at(i).arrivalsAtSend < arrival) {
            m_answered = m_outstanding.takeAt(i);
            break;
        }
    }
    return m_answered;
}

bool RequestScheduler::holdForOutstanding()
{
    if (m_outstanding.isEmpty()) {
        m_grace.stop();
        return false;
    }
    // A reply that answered a request while others wait: those answers are
    // usually right behind it (a unit answering a backlog). A reply that
    // answered none leaves the turn to the request still on its way.
    if (m_answered && !m_grace.isActive())
        m_grace.start();
    return true;
}

void RequestScheduler::graceOver()
{
    if (passRunning()) {
        // A box opened inside a pass is on screen: the pass sends when it ends.
        m_grace.start();
        return;
    }
    // The answers did not come: the unit lost those requests.
    m_outstanding.clear();
    if (m_graceReportsInBox)
        sendReportingInBox();
    else
        sendReportingInPanel();
}

void RequestScheduler::HandleClockReply(const QString& ReplyData)
{
    if (m_unitClockField)
        m_unitClockField(ReplyData.left(17));
    PendingRequest = QStringLiteral("c");
    m_graceReportsInBox = true;
    if (!holdForOutstanding())
        sendReportingInBox();
}

void RequestScheduler::HandleAckReply(QChar letter, const QString& ReplyData)
{
    Q_UNUSED(ReplyData);
    // After "e" or "h" a command given meanwhile keeps its turn; after the
    // others the status poll goes next.
    if (letter != QLatin1Char('e') && letter != QLatin1Char('h'))
        PendingRequest = QStringLiteral("c");
    m_graceReportsInBox = true;
    if (!holdForOutstanding())
        sendReportingInBox();
}

void RequestScheduler::sendAfterPanelReply()
{
    m_graceReportsInBox = false;
    if (!holdForOutstanding())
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
        m_grace.stop();
        PendingRequest = QStringLiteral("c");
        sendReportingInPanel();
    }
    emit linkSilent();
}

void RequestScheduler::pollNow()
{
    if (passRunning())
        return;
    // The port was opened afresh: nothing sent before is on its way.
    m_outstanding.clear();
    m_grace.stop();
    PendingRequest = QStringLiteral("c");
    sendReportingInPanel();
}
