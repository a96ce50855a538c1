#include "RequestScheduler.h"

#include "FrameCodec.h"
#include "SerialControl.h"
#include "UserPrompts.h"

#include <QVarLengthArray>

#include <algorithm>
#include <chrono>

qint64 lineClockNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

RequestScheduler::RequestScheduler(SerialControl& comm, DeviceState& state, QObject* parent)
    : QObject(parent), m_comm(comm), m_state(state)
{
    Timer2.setInterval(kWatchdogMs);
    // A coarse timer may fire up to a twentieth early: the silence counted
    // is the full interval.
    Timer2.setTimerType(Qt::PreciseTimer);
    connect(&Timer2, &QTimer::timeout, this, &RequestScheduler::watchdogTick);
    m_sync.setSingleShot(true);
    m_sync.setTimerType(Qt::PreciseTimer);
    connect(&m_sync, &QTimer::timeout, this, &RequestScheduler::syncOver);
    m_sinceQuiet.start();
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
    // This request takes the turn: a wait for a quiet line is over.
    m_sync.stop();
    if (written) {
        SentRequest sent;
        sent.letter = PendingRequest.at(0);
        sent.arrivalsAtSend = m_arrivals ? m_arrivals() : 0;
        sent.writtenNs = lineClockNs();
        if (sent.letter == QLatin1Char('d'))
            sent.recordIndex = m_state.NextRecordIndex;
        m_inFlight = sent;
        m_strayed = false;
    }
    if (PendingRequest == QLatin1String("d"))
        ++m_state.NextRecordIndex;
    else
        PendingRequest = QStringLiteral("c");
}

void RequestScheduler::send(bool reportInBox, bool afterQuiet)
{
    const QChar letter = PendingRequest.isEmpty() ? QChar() : PendingRequest.at(0);
    try {
        const bool wasInFlight = m_inFlight.has_value();
        const qint64 before = m_inFlight ? m_inFlight->writtenNs : 0;
        SendPendingRequest();
        if (m_inFlight && (!wasInFlight || m_inFlight->writtenNs != before))
            emit requestWritten(letter, afterQuiet);
    } catch (const SerialError& error) {
        if (reportInBox) {
            if (m_prompts)
                m_prompts->message(error.description(), UserPrompts::Buttons::Ok,
                                   UserPrompts::Icon::None);
        } else if (m_statusPanel) {
            m_statusPanel(QStringLiteral("Статус: ") + error.description());
        }
    }
}

bool RequestScheduler::takeAnswer(QChar letter, quint64 startArrival, qint64 startNs)
{
    m_answered.reset();
    if (m_inFlight && m_inFlight->letter == letter && startArrival > m_inFlight->arrivalsAtSend) {
        m_answered = std::exchange(m_inFlight, std::nullopt);
        // The unit's answer time: from the write of the request to the
        // arrival of the reply's "$" (the request's own time on the line and
        // a USB adapter's latency in it). A unit one request behind answers
        // its queued request sooner than that after the reply before, so
        // the sync time drawn from it still outlasts such an answer's start
        // even when the samples come from that state.
        const qint64 answerNs = startNs - m_answered->writtenNs;
        m_answerNs[m_nextSample] = std::max<qint64>(0, answerNs);
        m_nextSample = (m_nextSample + 1) % kAnswerSamples;
        m_samples = std::min(m_samples + 1, kAnswerSamples);
        return true;
    }
    // A reply while another is awaited shows the turn out of step (the
    // unit's own clock reply excepted): the next request waits for a quiet
    // line.
    if (m_inFlight && letter != QLatin1Char('a'))
        m_strayed = true;
    if (m_sync.isActive() && letter != QLatin1Char('a'))
        m_strayInQuiet = true;
    return false;
}

int RequestScheduler::syncTimeMs() const
{
    if (m_samples == 0)
        return kSyncMinMs;
    QVarLengthArray<qint64, kAnswerSamples> samples(m_answerNs.cbegin(),
                                                    m_answerNs.cbegin() + m_samples);
    const auto middle = samples.begin() + samples.size() / 2;
    std::nth_element(samples.begin(), middle, samples.end());
    const qint64 medianNs = *middle;
    const qint64 ms = (medianNs + medianNs / 2) / 1'000'000 + 2;
    return int(std::clamp<qint64>(ms, kSyncMinMs, kSyncMaxMs));
}

bool RequestScheduler::quietLineDue() const
{
    if (PendingRequest == QLatin1String("d") || m_strayed || m_quietAfterTick)
        return true;
    if (m_quietWanted && m_quietWanted())
        return true;
    if (m_unfinishedFrame && m_unfinishedFrame())
        return true;
    const qint64 every = std::max<qint64>(kSyncEveryMs, syncTimeMs() * 3 / 2);
    return m_sinceQuiet.elapsed() >= every;
}

void RequestScheduler::startSync(bool reportInBox)
{
    if (!m_sync.isActive()) {
        m_strayInQuiet = false;
        m_syncBegan.start();
    }
    m_lineEndWait = false;
    m_syncReportsInBox = reportInBox;
    m_sync.start(quietLeftMs());
}

int RequestScheduler::quietLeftMs() const
{
    // A unit that keeps talking (answers it owed one after the other, a
    // chatty line) must not hold the turn for good: a quiet line ends at
    // the latest a watchdog period after it began, as the watchdog would
    // poll a silent line.
    const qint64 left = kWatchdogMs - (m_syncBegan.isValid() ? m_syncBegan.elapsed() : 0);
    return int(std::clamp<qint64>(left, 0, syncTimeMs()));
}

void RequestScheduler::lineActivity()
{
    if (!m_sync.isActive())
        return;
    if (m_lineEndWait && !(m_awaitingLineFeed && m_awaitingLineFeed())) {
        m_lineEndWait = false;
        // The LF came with the start of another frame, or with a whole one
        // (an adapter that split the answer between its CR and its LF hands
        // the LF over with whatever followed it): the unit is still talking,
        // so the rule's quiet line is due, counted from this piece.
        if ((m_unfinishedFrame && m_unfinishedFrame()) || m_strayInQuiet) {
            m_sync.start(quietLeftMs());
            return;
        }
        // The LF alone: the answer is off the line.
        m_sync.stop();
        send(m_syncReportsInBox, true);
        return;
    }
    m_sync.start(quietLeftMs());
}

void RequestScheduler::syncOver()
{
    if (passRunning()) {
        // A box opened inside a pass is on screen: the pass sends when it ends.
        m_sync.start(syncTimeMs());
        return;
    }
    // A frame begun and not ended: the unit is still sending it, and the
    // line's hand-over holds the rest. The quiet line (or the LF wait, now
    // a quiet line) goes on until it ends, within its watchdog period.
    if (m_unfinishedFrame && m_unfinishedFrame() && quietLeftMs() > 0) {
        m_lineEndWait = false;
        m_sync.start(quietLeftMs());
        return;
    }
    // The line has been quiet for longer than the unit takes to answer: it
    // holds no request, and whatever it still had to say has been seen.
    const bool fullQuiet = !std::exchange(m_lineEndWait, false);
    if (fullQuiet) {
        m_sinceQuiet.restart();
        m_quietAfterTick = false;
    }
    m_strayed = false;
    m_inFlight.reset();
    if (fullQuiet)
        emit quietLineOver(!std::exchange(m_strayInQuiet, false));
    send(m_syncReportsInBox, true);
    // The quiet was the panel's own: the watchdog counts the unit's silence
    // from the request that ended it, or a slow unit's think time on top of
    // the quiet would look like a lost line.
    restartWatchdog();
}

void RequestScheduler::turnAfterReply(bool reportInBox)
{
    if (!m_answered) {
        // The answer to the request in flight is still to come; a wait for
        // a quiet line under way counts afresh from this reply's data. With
        // neither (a reply before the first poll) the turn starts here.
        if (m_inFlight || m_sync.isActive())
            return;
    }
    if (quietLineDue()) {
        startSync(reportInBox);
        return;
    }
    if (m_awaitingLineFeed && m_awaitingLineFeed()) {
        // The answer's LF is still on the line (its CR ended the chunk): the
        // request follows it, or the sync time if it never comes.
        startSync(reportInBox);
        m_lineEndWait = true;
        return;
    }
    send(reportInBox, false);
}

void RequestScheduler::HandleClockReply(const QString& ReplyData)
{
    if (m_unitClockField)
        m_unitClockField(ReplyData.left(17));
    PendingRequest = QStringLiteral("c");
    turnAfterReply(true);
}

void RequestScheduler::HandleAckReply(QChar letter, const QString& ReplyData)
{
    Q_UNUSED(ReplyData);
    // After "e" or "h" a command given meanwhile keeps its turn; after the
    // others the status poll goes next.
    if (letter != QLatin1Char('e') && letter != QLatin1Char('h'))
        PendingRequest = QStringLiteral("c");
    turnAfterReply(true);
}

void RequestScheduler::sendAfterPanelReply()
{
    turnAfterReply(false);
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
        // Two seconds of silence: what was sent before is forgotten, and
        // the line has been quiet as long as a sync asks.
        forgetTurn();
        PendingRequest = QStringLiteral("c");
        send(false, true);
        // The request forgotten may still be at the unit (a unit slower than
        // the watchdog, or one that answers late): the answer taken for the
        // poll may be its, with the poll's own answer behind it. A quiet line
        // after that answer shows the unit holds nothing.
        m_quietAfterTick = true;
    }
    emit linkSilent();
}

void RequestScheduler::forgetTurn()
{
    m_sync.stop();
    m_inFlight.reset();
    m_strayed = false;
    m_sinceQuiet.restart();
}

void RequestScheduler::pollNow()
{
    if (passRunning())
        return;
    // The port was opened afresh: nothing sent before is on its way.
    forgetTurn();
    PendingRequest = QStringLiteral("c");
    send(false, true);
}
