/*
 * Runs a queue of setting pairs as a state machine driven by the session's signals. start() checks
 * everything and builds m_run, nextPair() moves m_index on, and queueCurrent() puts the pair's
 * letter into the session's pending request. onRequestWritten() then sees it leave, and onStatus()
 * judges the reply and calls nextPair() again. Silence, a timeout, a panel command or too many
 * replacements lead to endRun() instead. m_running and m_index must be up to date before a signal
 * goes out, since slots may read the run or start another.
 */
#include "SettingsSender.h"

#include "RequestScheduler.h"
#include "SerialControl.h"
#include "UnitSession.h"

namespace {

// The status poll's "c" is not in the set, so a poll that takes a queued pair's turn counts as the
// request cycle's doing and not as an operator's command.
bool isCommandLetter(QChar letter)
{
    return QStringLiteral("befgh").contains(letter);
}

QString pairName(SettingPair pair)
{
    switch (pair) {
    case SettingPair::Thresholds:
        return QStringLiteral("пороги температуры");
    case SettingPair::Rotation:
        return QStringLiteral("период ротации и время превышения порога");
    case SettingPair::Flash:
        return QStringLiteral("вспышки светодиодов");
    }
    return {};
}

} // namespace

SettingsSender::SettingsSender(UnitSession& session, QObject* parent)
    : QObject(parent), m_session(session)
{
    // Single shot, because one expiry ends the run; queueCurrent() starts it afresh for each pair.
    m_timeout.setSingleShot(true);
    m_timeout.setInterval(kPairTimeoutMs);
    connect(&m_timeout, &QTimer::timeout, this, &SettingsSender::onTimeout);
    connect(&session, &UnitSession::statusReceived, this, &SettingsSender::onStatus);
    connect(&session.scheduler(), &RequestScheduler::requestWritten, this,
            [this](QChar letter, bool) { onRequestWritten(letter); });
    connect(&session.scheduler(), &RequestScheduler::linkSilent, this,
            &SettingsSender::onLinkSilent);
}

SettingValues SettingsSender::settingsOf(const UnitStatus& status)
{
    SettingValues settings;
    settings.lowerThreshold = status.lowerThreshold;
    settings.upperThreshold = status.upperThreshold;
    settings.overheatDelay = status.overheatDelay;
    settings.rotationPeriod = status.rotationPeriod;
    settings.flashCount = status.flashCount;
    settings.flashPause = status.flashPause;
    return settings;
}

// The checks run from state to values: m_unit has to be known before it is dereferenced for the
// comparison. A refusal at any of them returns before m_wanted and m_run are touched, so summary()
// still tells of the previous run.
QString SettingsSender::start(const SettingValues& wanted)
{
    if (m_running)
        return QStringLiteral("Уставки ещё отправляются: дождитесь ответа блока.");
    if (!m_unit)
        return QStringLiteral("Блок ещё не ответил на опрос: его уставки неизвестны, "
                              "отправлять нечего.");
    if (!m_session.comm().PortOpen())
        return QStringLiteral("Порт закрыт: уставки не отправлены.");
    if (!m_session.isOnline())
        return QStringLiteral("Блок не на связи (Статус: OffLine): уставки не отправлены.");
    const QList<SettingPair> changed = changedSettingPairs(wanted, *m_unit);
    if (changed.isEmpty())
        return QStringLiteral("Уставки не изменены: отправлять нечего.");
    // Every changed pair is checked before the first is queued, so a bad value in the last pair
    // cannot leave the earlier ones already sent.
    for (const SettingPair pair : changed) {
        const QString why = checkSettingPair(pair, wanted);
        if (!why.isEmpty())
            return why + QStringLiteral(" Уставки не отправлены.");
    }
    m_wanted = wanted;
    m_run.clear();
    for (const SettingPair pair : changed)
        m_run.append(PairRun{pair, Step::Waiting, std::nullopt, {}});
    // Set before nextPair(), because queueCurrent() does nothing while no run is on. The index
    // starts at -1 so that the increment there lands on pair 0.
    m_running = true;
    m_index = -1;
    nextPair();
    return {};
}

// Null before the first run and after a run's end, when m_index stands at m_run.size(). The
// pointer goes into m_run, so it must not be kept across a new start().
SettingsSender::PairRun* SettingsSender::current()
{
    return m_index >= 0 && m_index < m_run.size() ? &m_run[m_index] : nullptr;
}

void SettingsSender::nextPair()
{
    ++m_index;
    m_cycleTries = 0;
    if (m_index >= m_run.size()) {
        m_running = false;
        m_timeout.stop();
        emit runChanged();
        emit finished();
        return;
    }
    // When something else is pending the pair simply stays Waiting; the next written request or
    // status reply tries again.
    queueCurrent();
    emit runChanged();
}

void SettingsSender::queueCurrent()
{
    PairRun* pair = current();
    if (!m_running || !pair || pair->step != Step::Waiting)
        return;
    // Only in place of the status poll: a record load or a command of the
    // operator keeps its turn.
    QString& pending = m_session.PendingRequest();
    if (pending != QLatin1String("c"))
        return;
    // `pending` refers to the session's own request text, so a successful call changes what the
    // scheduler sends next.
    if (!queueSettingPair(pair->pair, m_wanted, m_session.state(), pending).isEmpty())
        return; // checked at the start; cannot fail here
    pair->step = Step::Queued;
    // From here the pair's turn is at most one request away; while it
    // waits behind a record load it has no limit (the watchdog's silence
    // still ends it).
    m_timeout.start();
    emit runChanged();
}

void SettingsSender::onRequestWritten(QChar letter)
{
    PairRun* pair = current();
    if (!m_running || !pair)
        return;
    if (pair->step == Step::Queued) {
        const QChar ours = QLatin1Char(settingPairLetter(pair->pair));
        // The letter alone is not enough: a panel button may send the same letter with other
        // values. Such a request fails the value check and ends the run below as an operator's
        // command.
        if (letter == ours && pairIsQueued(pair->pair, m_wanted, m_session.state())) {
            pair->step = Step::Sent;
            // The scheduler's own write time is preferred, as onStatus() compares it with the
            // write time of the answered poll; the current clock stands in when nothing is in
            // flight.
            const auto& sent = m_session.scheduler().inFlight();
            m_sentNs = sent ? sent->writtenNs : lineClockNs();
            emit runChanged();
            return;
        }
        if (isCommandLetter(letter)) {
            // A button, the clock label or the deletion dialog of the panel
            // set its own request in place of this one: the last command
            // given wins, as with two presses.
            endRun(QStringLiteral("его место занял запрос \"%1\", поданный с панели").arg(letter));
            return;
        }
        // The request cycle took the turn (a record load began, or the
        // acknowledgement of an earlier request set the status poll).
        pair->step = Step::Waiting;
        // With kCycleTries at 5, five replacements are put up with and the sixth ends the run.
        // nextPair() resets the count for each pair.
        if (++m_cycleTries > kCycleTries) {
            endRun(QStringLiteral("очередь запросов занята чтением журнала"));
            return;
        }
    }
    if (pair->step == Step::Waiting)
        queueCurrent();
}

void SettingsSender::onStatus(const UnitStatus& status)
{
    if (status.checksumOk) {
        m_unit = settingsOf(status);
        emit unitSettingsChanged();
    }
    // Looked up only after unitSettingsChanged, since a slot of that signal may have started a run
    // and rebuilt m_run.
    PairRun* pair = current();
    if (!m_running || !pair)
        return;
    if (pair->step == Step::Sent) {
        // The answer: a good status reply to a poll written after the
        // pair's request (whose acknowledgement came first). A late reply to
        // an earlier poll answers nothing.
        const auto& answered = m_session.scheduler().answeredRequest();
        // With the pair written at 500, a reply to a poll written at 450 still shows the old
        // values and is passed over; one to a poll written at 600 counts. A bad checksum also
        // leaves the pair Sent, waiting for a later reply.
        if (!status.checksumOk || !answered || answered->letter != QLatin1Char('c') ||
            answered->writtenNs <= m_sentNs)
            return;
        pair->answer = settingsOf(status);
        // A pair that differs does not stop the run; the next one is still sent.
        pair->step =
            samePairValues(*pair->answer, m_wanted, pair->pair) ? Step::Accepted : Step::Differs;
        nextPair();
        return;
    }
    if (pair->step == Step::Waiting)
        queueCurrent();
}

void SettingsSender::onLinkSilent()
{
    if (!m_running)
        return;
    endRun(QStringLiteral("связь с блоком потеряна (Статус: OffLine)"));
}

void SettingsSender::onTimeout()
{
    if (!m_running)
        return;
    endRun(QStringLiteral("за %1 с ответа не было").arg(kPairTimeoutMs / 1000));
}

void SettingsSender::endRun(const QString& reason)
{
    PairRun* pair = current();
    if (pair) {
        // The pending request is put back to the poll only if it is still this pair's, letter and
        // values both, so a command the operator has just given is left in place.
        if (pair->step == Step::Queued &&
            m_session.PendingRequest() == QLatin1Char(settingPairLetter(pair->pair)) &&
            pairIsQueued(pair->pair, m_wanted, m_session.state())) {
            // Still waiting for its turn: it is not to go out after all.
            m_session.PendingRequest() = QStringLiteral("c");
        }
        // Once written, the request may have reached the unit, so the pair is reported as
        // unanswered and not as unsent.
        if (pair->step == Step::Sent) {
            pair->step = Step::NoAnswer;
            pair->note = QStringLiteral("нет ответа: ") + reason;
        } else {
            pair->step = Step::NotSent;
            pair->note = QStringLiteral("не отправлено: ") + reason;
        }
    }
    for (int i = m_index + 1; i < m_run.size(); ++i) {
        m_run[i].step = Step::NotSent;
        m_run[i].note = QStringLiteral("не отправлено");
    }
    // Past the end, so current() gives null and late signals find no pair to change.
    m_index = static_cast<int>(m_run.size());
    m_running = false;
    m_timeout.stop();
    emit runChanged();
    emit finished();
}

QString SettingsSender::summary() const
{
    if (m_run.isEmpty())
        return {};
    const int total = static_cast<int>(m_run.size());
    if (m_running) {
        const PairRun& pair = m_run.at(m_index);
        const QString what = pair.step == Step::Sent
                                 ? QStringLiteral("отправлено, ждём ответа блока")
                                 : QStringLiteral("ждёт своей очереди в опросе");
        return QStringLiteral("Запрос %1 из %2 (%3): %4...")
            .arg(m_index + 1)
            .arg(total)
            .arg(pairName(pair.pair), what);
    }
    int accepted = 0;
    QString problem;
    // Only the first pair not accepted is explained. If the second of three differs and the third
    // is accepted, the text says 2 of 3 and names the second.
    for (const PairRun& pair : m_run) {
        if (pair.step == Step::Accepted) {
            ++accepted;
        } else if (problem.isEmpty()) {
            problem = pair.step == Step::Differs
                          ? QStringLiteral("%1: блок хранит не то, что отправлено.")
                                .arg(pairName(pair.pair))
                          : QStringLiteral("%1: %2.").arg(pairName(pair.pair), pair.note);
            // Pair names are in lower case but open a sentence here; both templates contain fixed
            // text, so there is always a first character.
            problem[0] = problem.at(0).toUpper();
        }
    }
    if (accepted == total)
        return QStringLiteral("Блок принял все изменения (запросов: %1).").arg(total);
    return QStringLiteral("Блок принял %1 из %2 запросов. ").arg(accepted).arg(total) + problem;
}
