#include "UnitSession.h"

#include "PanelReplies.h"
#include "PortConnection.h"
#include "ProtocolCore.h"
#include "SerialControl.h"

#include <algorithm>

UnitSession::UnitSession(SerialControl& comm, QObject* parent) : QObject(parent), m_comm(comm)
{
    m_core = std::make_unique<ProtocolCore>(m_comm, m_state);
    m_replies = std::make_unique<PanelReplies>(m_state, m_core->scheduler.PendingRequest, m_records,
                                               m_forwarder);
    m_connection = std::make_unique<PortConnection>(m_comm);
    wire();
}

UnitSession::~UnitSession() = default;

RequestScheduler& UnitSession::scheduler()
{
    return m_core->scheduler;
}

QString& UnitSession::PendingRequest()
{
    return m_core->scheduler.PendingRequest;
}

void UnitSession::FieldForwarder::setFieldText(int number, const QString& text)
{
    if (m_session.m_fields)
        m_session.m_fields->setFieldText(number, text);
}

void UnitSession::wire()
{
    m_core->setPanelReplyHandler(
        QLatin1Char('c'),
        [this](const QString& data) {
            m_replies->HandleStatusReply(data);
            resumeCutLoad();
            resumeRecordLoad();
        },
        [this](const QString&) { handleStatusReply(); });
    m_core->setPanelReplyHandler(
        QLatin1Char('d'),
        [this](const QString& data) {
            m_replies->HandleRecordReply(data);
            rereadGarbledRow();
            pollStatusBetweenRecords();
        },
        [this](const QString&) { followRecordLoad(); });
    // A record reply fills the row of the record its request asked for,
    // and only when it answers that request (see RequestScheduler); the row
    // is held until the quiet line after it shows that the unit owed no
    // other answer, so that a late copy of the reply before, taken for this
    // one, never fills a row.
    // A reply whose checksum did not match says nothing sure about its
    // record (a character changed on the line reads as another value): it
    // fills no row, and the record is asked for again.
    m_replies->setRecordRowWriter([this](int row, const DecodedRecord& record, bool newest) {
        if (!m_lastChecksumOk) {
            m_garbledRow = row;
            return;
        }
        m_heldRow = HeldRow{row, record, newest};
    });
    m_core->scheduler.setQuietLineWanted([this] { return m_heldRow.has_value(); });
    connect(&m_core->scheduler, &RequestScheduler::quietLineOver, this,
            &UnitSession::settleHeldRow);
    m_replies->setRecordNumberSource([this] {
        const auto& answered = m_core->scheduler.answeredRequest();
        if (!answered || answered->letter != QLatin1Char('d'))
            return 0;
        return answered->recordIndex;
    });
    m_core->setStatusPanel(
        [this](const QString& text) { writeStatusBar(QStringLiteral("Status"), text); });
    m_core->scheduler.setUnitClockField([this](const QString& text) {
        if (m_fields)
            m_fields->setFieldText(3, text);
    });
    m_core->pipeline.setChecksumObserver([this](bool match) {
        m_lastChecksumOk = match;
        ++m_repliesReceived;
        m_badChecksums += match ? 0 : 1;
        m_sinceReply.start();
        if (match)
            setOnline(true);
    });
    // A load the tick cut short ends; the next status reply resumes it.
    connect(&m_core->scheduler, &RequestScheduler::linkSilent, this, [this] {
        m_recordsResume = false;
        m_heldRow.reset();
        setOnline(false);
        noteCutLoad();
        followRecordLoad();
    });

    connect(&m_comm, &SerialControl::OnComm, this, &UnitSession::onComm);
    m_receiveLater.setSingleShot(true);
    connect(&m_receiveLater, &QTimer::timeout, this, &UnitSession::takeReceived);
    connect(&m_comm, &SerialControl::OnComm, this, [this] {
        if (m_comm.CommEvent() == SerialControl::kEventPortLost)
            onPortLost();
        else if (m_comm.CommEvent() == SerialControl::kEventPortBack && m_portLost)
            onPortBack();
    });
    // After each tick: a port whose device went away is tried again.
    connect(&m_core->scheduler.Timer2, &QTimer::timeout, this, &UnitSession::reopenLostPort);

    connect(&m_records, &AlarmRecords::setUp, this, [this](int count) {
        // The same records as the load the watchdog cut short: it goes on
        // where it stopped, with the rows it had read.
        if (m_cutLoad && count > 0 && m_cutLoad->newest == m_state.LastRecordIndex &&
            m_cutLoad->count == count) {
            m_resumeCutLoad = true;
            return;
        }
        m_cutLoad.reset();
        m_loadRows.clear();
        m_garbledTries.clear();
        emit recordsSetUp(count);
        if (count == 0)
            emit recordsReloaded();
    });
    connect(&m_records, &AlarmRecords::rowWritten, this, [this](int row) {
        m_loadRows.insert(row);
        emit recordRead(row);
    });

    m_connection->setSettingsPanel(
        [this](const QString& text) { writeStatusBar(QStringLiteral("Settings"), text); });
    m_connection->setConnectTimePanel(
        [this](const QString& text) { writeStatusBar(QStringLiteral("ConnectTime"), text); });
}

void UnitSession::setClock(ClockSource clock)
{
    m_clock = clock;
    m_core->scheduler.setClock(clock);
    m_replies->setClock(clock);
    m_connection->setClock(clock);
}

void UnitSession::setLocale(const QLocale& locale)
{
    m_replies->setLocale(locale);
}

void UnitSession::setReceiveLimit(qint64 bytesPerSecond, qint64 burstBytes)
{
    m_receiveLimit = bytesPerSecond;
    m_receiveBurst = burstBytes;
    m_receiveAllowance = burstBytes;
    m_sinceAllowance.start();
}

void UnitSession::onComm()
{
    if (m_receiveLimit <= 0 || m_comm.CommEvent() != SerialControl::kEventReceive) {
        m_core->onComm();
        return;
    }
    takeReceived();
}

void UnitSession::takeReceived()
{
    const qint64 elapsed = m_sinceAllowance.restart();
    m_receiveAllowance =
        std::min(m_receiveBurst, m_receiveAllowance + elapsed * m_receiveLimit / 1000);
    if (m_receiveAllowance <= 0) {
        // Taken again once the pace has made up for what was taken ahead.
        if (!m_receiveLater.isActive())
            m_receiveLater.start(int(1 + (-m_receiveAllowance * 1000) / m_receiveLimit));
        return;
    }
    const qint64 before = m_core->receivedBytes();
    m_core->receive();
    m_receiveAllowance -= m_core->receivedBytes() - before;
}

void UnitSession::startPolling()
{
    m_state.SeenRecordIndex = kNoRecordSeen;
    m_core->scheduler.PendingRequest = QStringLiteral("c");
    m_core->scheduler.Timer2.start();
}

void UnitSession::writeStatusBar(const QString& key, const QString& text)
{
    if (m_statusBar)
        m_statusBar(key, text);
}

void UnitSession::handleStatusReply()
{
    UnitStatus status;
    status.received = m_clock();
    status.checksumOk = m_lastChecksumOk;
    status.temperature = m_state.Temperature;
    status.lowerThreshold = m_state.LowerThreshold;
    status.upperThreshold = m_state.UpperThreshold;
    status.overheatDelay = m_state.OverheatDelay;
    status.rotationPeriod = m_state.RotationPeriod;
    status.rotationCounter = m_state.RotationCounter;
    status.flashCount = m_state.FlashCount;
    status.flashPause = m_state.FlashPause;
    status.statusBits = m_state.StatusBits;
    status.lastRecordIndex = m_state.LastRecordIndex;
    status.recordCount = m_state.RecordCount;
    status.texts = m_replies->lastTexts();
    status.unitClock = status.texts[2];
    followRecordLoad();
    emit statusReceived(status);
}

void UnitSession::followRecordLoad()
{
    // A load runs while the record request stays pending; the scheduler has
    // raised NextRecordIndex past the record on its way.
    const int total = m_state.RecordCount;
    const bool reading = m_core->scheduler.PendingRequest == QLatin1String("d") ||
                         m_recordsResume || m_heldRow.has_value();
    if (reading && total > 0) {
        const int read = qBound(0, recordsInLoad(total), total);
        // Once for each step: a row read is reported when it is confirmed.
        if (!m_loading || read != m_progressShown) {
            m_loading = true;
            m_progressShown = read;
            emit recordLoadProgress(read, total);
        }
        return;
    }
    if (!m_loading)
        return;
    m_loading = false;
    // Complete only when every record's reply arrived: a load cut short
    // after its last request (a tick before that reply) is not.
    const bool completed = recordsInLoad(total) >= total;
    // The table misses rows: the next status reply reads it again, unless
    // every row it misses was given up (the unit never answers them; they
    // are asked for again when its records change).
    if (!completed && firstRowToRead(total) > 0)
        m_state.SeenRecordIndex = kNoRecordSeen;
    if (completed)
        emit recordLoadProgress(total, total);
    emit recordLoadEnded(completed);
    if (completed)
        emit recordsReloaded();
}

void UnitSession::settleHeldRow(bool clean)
{
    if (!m_heldRow)
        return;
    const HeldRow held = *std::exchange(m_heldRow, std::nullopt);
    if (clean) {
        m_records.writeRecordRow(held.row, held.record, held.newest);
    } else {
        // The unit said something in the quiet line: the answer taken for
        // this row may have been another's. The row is read again, unless a
        // command took the turn (then the load ends short and is read again
        // from the next status reply).
        QString& pending = m_core->scheduler.PendingRequest;
        if (pending == QLatin1String("d") || pending == QLatin1String("c")) {
            m_state.NextRecordIndex = held.row;
            pending = QStringLiteral("d");
            m_recordsResume = false;
        }
    }
    followRecordLoad();
}

void UnitSession::rereadGarbledRow()
{
    const int row = std::exchange(m_garbledRow, 0);
    if (row <= 0 || row > m_state.RecordCount)
        return;
    // A command that took the turn keeps it; the load then ends short and is
    // read again from the next status reply.
    QString& pending = m_core->scheduler.PendingRequest;
    if (pending != QLatin1String("d") && pending != QLatin1String("c"))
        return;
    if (++m_garbledTries[row] >= kRecordTries) {
        // A line that garbles this record every time: it is given up as one
        // the unit never answers, and the rest of the table is read.
        if (!m_cutLoad || m_cutLoad->newest != m_state.LastRecordIndex ||
            m_cutLoad->count != m_state.RecordCount)
            m_cutLoad = CutLoad{m_state.LastRecordIndex, m_state.RecordCount, {}, {}};
        m_cutLoad->givenUp.insert(row);
        m_records.markRowMissing(row);
        return;
    }
    m_state.NextRecordIndex = row;
    pending = QStringLiteral("d");
}

int UnitSession::firstRowToRead(int total) const
{
    for (int row = 1; row <= total; ++row) {
        if (!m_loadRows.contains(row) && !(m_cutLoad && m_cutLoad->givenUp.contains(row)))
            return row;
    }
    return 0;
}

void UnitSession::noteCutLoad()
{
    if (m_state.RecordCount <= 0)
        return;
    const int total = m_state.RecordCount;
    if (!m_loading) {
        // The table holds the unit's records (every row read or given up):
        // the reload the tick asks for goes on from the first row still to
        // read, which is none, unless the unit's records changed meanwhile.
        if (m_records.recordCount() != total || firstRowToRead(total) > 0)
            return;
        if (!m_cutLoad || m_cutLoad->newest != m_state.LastRecordIndex || m_cutLoad->count != total)
            m_cutLoad = CutLoad{m_state.LastRecordIndex, total, {}, {}};
        return;
    }
    if (!m_cutLoad || m_cutLoad->newest != m_state.LastRecordIndex || m_cutLoad->count != total)
        m_cutLoad = CutLoad{m_state.LastRecordIndex, total, {}, {}};
    // The row the unit left unanswered is the first not yet read: after a
    // few tries it is given up, so that the rest of the table is read.
    const int row = firstRowToRead(total);
    if (row > 0 && ++m_cutLoad->tries[row] >= kRecordTries) {
        m_cutLoad->givenUp.insert(row);
        m_records.markRowMissing(row);
    }
}

void UnitSession::resumeCutLoad()
{
    if (!std::exchange(m_resumeCutLoad, false))
        return;
    // The status reply set the reload up from record 1: it goes on with the
    // first row still to read instead, or ends when none is left.
    const int row = firstRowToRead(m_state.RecordCount);
    if (row > 0) {
        m_state.NextRecordIndex = row;
        m_core->scheduler.PendingRequest = QStringLiteral("d");
        emit recordLoadResumed(row);
    } else if (m_core->scheduler.PendingRequest == QLatin1String("d")) {
        m_core->scheduler.PendingRequest = QStringLiteral("c");
    }
}

int UnitSession::recordsInLoad(int total) const
{
    int count = 0;
    for (const int row : m_loadRows) {
        if (row >= 1 && row <= total)
            ++count;
    }
    return count;
}

void UnitSession::setOnline(bool online)
{
    if (online == m_online)
        return;
    m_online = online;
    emit onlineChanged(online);
}

void UnitSession::onPortLost()
{
    // The device went away under an open port (unplugged, or the simulator
    // ended): the port shows as closed, and the watchdog, which goes on
    // marking the link off-line, tries to open it again at each tick. The
    // settings panel keeps the settings it is opened again with: only the
    // operator's "Port &Open" closes the port for good.
    m_portLost = true;
    m_connection->StopConnectTimer();
    emit portLostChanged(true);
}

void UnitSession::reopenLostPort()
{
    if (!m_portLost || m_comm.PortOpen())
        return;
    try {
        // A line that takes time to open (a network connection) reports
        // back with its own event.
        if (!m_comm.startReopen())
            return;
    } catch (const SerialError&) {
        return; // still away; the next tick tries again
    }
    onPortBack();
}

void UnitSession::onPortBack()
{
    m_portLost = false;
    writeStatusBar(QStringLiteral("Settings"), QStringLiteral("Параметры: ") + m_comm.Settings());
    m_connection->StartConnectTimer();
    emit portLostChanged(false);
    // The tick that just ran found the port closed: poll now.
    m_core->scheduler.pollNow();
}

void UnitSession::pollStatusBetweenRecords()
{
    // How long one record takes, from one record reply to the next.
    const qint64 sinceRecord = m_sinceRecordReply.isValid() ? m_sinceRecordReply.restart() : -1;
    if (!m_sinceRecordReply.isValid())
        m_sinceRecordReply.start();
    if (m_recordFollowsRecord && sinceRecord >= 0)
        m_recordCycleMs = sinceRecord;
    m_recordFollowsRecord = true;
    // The record reply's handler has left the next read pending; the status
    // poll goes in its place when one is due, the read after its reply.
    QString& pending = m_core->scheduler.PendingRequest;
    if (m_statusDuringLoadMs <= 0 || pending != QLatin1String("d"))
        return;
    // Due once another record first would bring the status reply later than
    // the interval: the next record's time and the status poll's own (from
    // the record reply it follows to its reply) are counted ahead, at most
    // half the interval between them (a unit slow to answer still reads a
    // few records between two polls).
    const qint64 ahead =
        std::min<qint64>(m_recordCycleMs + m_statusTurnMs, m_statusDuringLoadMs / 2);
    if (m_sinceStatusReply.isValid() && m_sinceStatusReply.elapsed() + ahead < m_statusDuringLoadMs)
        return;
    pending = QStringLiteral("c");
    m_recordsResume = true;
}

void UnitSession::resumeRecordLoad()
{
    if (m_recordsResume && m_sinceRecordReply.isValid())
        m_statusTurnMs = m_sinceRecordReply.elapsed();
    m_recordFollowsRecord = false;
    m_sinceStatusReply.start();
    if (!std::exchange(m_recordsResume, false))
        return;
    // Unless the status reply started the reload afresh (a new record) or
    // a command took the turn, the read that gave way goes out now.
    QString& pending = m_core->scheduler.PendingRequest;
    if (pending == QLatin1String("c") && m_state.RecordCount > 0 &&
        m_state.NextRecordIndex <= m_state.RecordCount)
        pending = QStringLiteral("d");
}
