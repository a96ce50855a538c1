/*
 * Shares one MQTT client between the gateway's units and an on-disk or in-memory journal of
 * events. Retained state goes out directly, either on behalf of a unit or as the hub's own
 * message, while events are appended to the journal first and sent from there. The message id
 * returned by a publish ties the three paths together: an acknowledgement is looked up among
 * journal entries, then unit messages, then the hub's own. A journal entry is removed only once
 * acknowledged, so a lost connection just rewinds the read position and sends again. Incoming
 * messages are routed to a unit by exact watched topic or by the unit name in the topic.
 */
#include "BrokerHub.h"

#include "Gateway.h"
#include "GatewayConfig.h"
#include "MqttClient.h"
#include "UnitJson.h"

#include <QDateTime>

BrokerHub::BrokerHub(MqttClient& client, QString gatewayOnlineTopic, QString journalName,
                     QObject* parent)
    : QObject(parent), m_client(&client), m_gatewayOnlineTopic(std::move(gatewayOnlineTopic)),
      m_journalName(std::move(journalName))
{
    m_journalFlush.setInterval(kJournalFlushMs);
    // Removals made as acknowledgements arrive are flushed in batches by this timer. It runs from
    // openJournal() until stop(), which flushes once more itself.
    connect(&m_journalFlush, &QTimer::timeout, this, [this] {
        m_journal.flushRemovals();
        logJournalProblems();
    });
    // Left stopped here: publishOwn() and retryOwn() start it only while one of the hub's own
    // messages was not taken by a connected client.
    m_ownRetry.setInterval(kRetainedRetryMs);
    connect(&m_ownRetry, &QTimer::timeout, this, &BrokerHub::retryOwn);
    connectClient();
}

BrokerHub::~BrokerHub() = default;

void BrokerHub::log(const QString& line) const
{
    if (m_log)
        m_log(line);
}

// Called for the first client and again by replaceClient(), which must first disconnect the old
// one, since message ids of two clients could coincide.
void BrokerHub::connectClient()
{
    connect(m_client, &MqttClient::connected, this, &BrokerHub::onConnected);
    connect(m_client, &MqttClient::connectionLost, this, &BrokerHub::onLost);
    connect(m_client, &MqttClient::sessionTakenOver, this, &BrokerHub::onTakenOver);
    connect(m_client, &MqttClient::attemptFailed, this, &BrokerHub::onAttemptFailed);
    connect(m_client, &MqttClient::messageReceived, this, &BrokerHub::onMessage);
    connect(m_client, &MqttClient::acknowledged, this, &BrokerHub::onAcknowledged);
    connect(m_client, &MqttClient::messagesDropped, this, &BrokerHub::onDropped);
}

bool BrokerHub::openJournal(const QString& folder, qint64 maxBytes, const QString& origin)
{
    const bool onDisk = m_journal.open(folder, maxBytes);
    logJournalProblems();
    // The limit is shown in units of 1 << 20 bytes with one decimal, so 5242880 bytes reads "5.0
    // MB".
    if (onDisk)
        log(QStringLiteral("journal: %1 (%2 entries kept from before, at most %3 MB%4)")
                .arg(m_journal.path())
                .arg(m_journal.count())
                .arg(double(maxBytes) / (1 << 20), 0, 'f', 1)
                .arg(origin.isEmpty() ? QString() : QStringLiteral("; ") + origin));
    // The loss is reported as an ordinary "error" event under the journal's own name, so it waits
    // in the newly opened journal until the broker acknowledges it.
    if (!m_journal.movedAside().isEmpty())
        keep(m_journalName, QStringLiteral("error"),
             QJsonObject{
                 {QStringLiteral("time"), UnitJson::isoTime(QDateTime::currentDateTime())},
                 {QStringLiteral("command"), QString()},
                 {QStringLiteral("value"), QString()},
                 {QStringLiteral("error"),
                  QStringLiteral("the gateway's journal was not sound and was moved aside to %1; "
                                 "what it held may not be delivered")
                      .arg(m_journal.movedAside())},
             });
    m_journalFlush.start();
    return onDisk;
}

void BrokerHub::startBroker()
{
    // A second call does nothing until stop() or replaceClient() resets the flag.
    if (std::exchange(m_started, true))
        return;
    m_client->start();
}

void BrokerHub::lineOpened()
{
    // The exchange clears the flag, so only the first line to open while it is set starts the
    // broker.
    if (std::exchange(m_waitsForLine, false))
        startBroker();
}

// Says "false" for whatever is online while the client can still publish, then stops it and
// forgets all per-connection bookkeeping. The publishes must come before m_client->stop(). Their
// ids are not kept, because the maps are cleared below.
void BrokerHub::endConnection()
{
    m_ownRetry.stop();
    if (m_client->isConnected()) {
        // Units retired whose "false" the broker has not confirmed yet.
        for (auto it = m_own.cbegin(); it != m_own.cend(); ++it) {
            // The gateway's own slot may still hold the "true" put there by onConnected(); sending
            // it here would be pointless, as its "false" follows last.
            if (it.key() != m_gatewayOnlineTopic)
                m_client->publish(it.key(), it->payload, true);
        }
        for (Gateway* unit : std::as_const(m_units)) {
            if (unit->publishesState())
                m_client->publish(unit->topic(QStringLiteral("online")), QByteArrayLiteral("false"),
                                  true);
        }
        if (!m_gatewayOnlineTopic.isEmpty())
            m_client->publish(m_gatewayOnlineTopic, QByteArrayLiteral("false"), true);
        m_client->stop();
        log(QStringLiteral("broker disconnected"));
    } else {
        m_client->stop();
    }
    m_inFlight.clear();
    m_next.clear();
    // Back to the start of the journal: entries sent but not acknowledged are still in it and go
    // out again on the next connection.
    m_sentUpTo = 0;
    m_retainedOwners.clear();
    m_own.clear();
}

void BrokerHub::stop()
{
    m_journalFlush.stop();
    endConnection();
    m_started = false;
    // Comes after the connection has ended, so that removals from the last acknowledgements are
    // flushed too.
    m_journal.flushRemovals();
    if (!m_journal.onDisk() && m_journal.count() > 0)
        log(QStringLiteral("journal: the %1 entries held in memory are lost with this stop (the "
                           "broker did not acknowledge them)")
                .arg(m_journal.count()));
}

void BrokerHub::replaceClient(MqttClient& client, const QString& gatewayOnlineTopic,
                              const QString& journalName)
{
    if (&client == m_client)
        return;
    // Remembered because m_started has to be reset before startBroker() will act on the new
    // client. A hub that was not started stays that way.
    const bool started = m_started;
    endConnection();
    disconnect(m_client, nullptr, this, nullptr);
    m_client = &client;
    m_gatewayOnlineTopic = gatewayOnlineTopic;
    m_journalName = journalName;
    connectClient();
    // The units hear of the loss only once the new client is in place, so anything they ask of the
    // hub in response reaches that one.
    for (Gateway* unit : std::as_const(m_units))
        unit->onBrokerLost();
    m_started = false;
    if (started)
        startBroker();
}

void BrokerHub::add(Gateway* unit)
{
    if (m_units.contains(unit))
        return;
    m_units.append(unit);
    m_byName.insert(unit->unitName(), unit);
    // A unit retired and back: its own state follows, not the "false".
    m_own.remove(unit->topic(QStringLiteral("online")));
    // Without a connection nothing is done here; onConnected() will call every unit in m_units.
    if (m_client->isConnected())
        unit->onBrokerConnected();
}

// Removes each pointer the hub holds to the unit, so that no later message or acknowledgement is
// passed to it. A unit that was never added, or is already retired, is ignored.
void BrokerHub::retire(Gateway* unit)
{
    if (!m_units.removeOne(unit))
        return;
    m_byName.remove(unit->unitName());
    for (auto it = m_watched.begin(); it != m_watched.end();) {
        if (it.value() == unit)
            it = m_watched.erase(it);
        else
            ++it;
    }
    for (auto it = m_retainedOwners.begin(); it != m_retainedOwners.end();) {
        if (it.value() == unit)
            it = m_retainedOwners.erase(it);
        else
            ++it;
    }
    // Published now, or on the next connection; not for a unit whose line
    // another program holds.
    if (unit->publishesState())
        publishOwn(unit->topic(QStringLiteral("online")), QByteArrayLiteral("false"));
}

bool BrokerHub::isConnected() const
{
    return m_client->isConnected();
}

int BrokerHub::publishRetained(Gateway* owner, const QString& topic, const QByteArray& payload)
{
    // An id of 0 means the client did not take the message. No owner is recorded then, and the
    // caller sees the 0.
    const int mid = m_client->publish(topic, payload, true);
    if (mid != 0)
        m_retainedOwners.insert(mid, owner);
    return mid;
}

bool BrokerHub::subscribe(const QString& pattern)
{
    return m_client->subscribe(pattern);
}

void BrokerHub::watch(Gateway* owner, const QString& topic)
{
    m_watched.insert(topic, owner);
    m_client->copyWhole(topic);
    m_client->subscribe(topic);
}

QString BrokerHub::lastRefusal() const
{
    return m_client->lastRefusal();
}

QString BrokerHub::describeBroker() const
{
    return m_client->describeBroker();
}

int BrokerHub::waitingForAcknowledgement() const
{
    int own = 0;
    // A mid of 0 marks a message waiting for a retry rather than for an acknowledgement, so it is
    // not counted.
    for (const Own& message : m_own)
        own += message.mid != 0 ? 1 : 0;
    return m_client->unacknowledged() + int(m_retainedOwners.size()) + own;
}

void BrokerHub::publishOwn(const QString& topic, const QByteArray& payload)
{
    // One slot per topic: a newer payload replaces an older one along with its id, so a late
    // acknowledgement of the older message no longer clears the slot.
    Own& own = m_own[topic];
    own.payload = payload;
    own.mid = m_client->publish(topic, payload, true);
    // While disconnected no timer is needed, since onConnected() sends everything in m_own.
    if (own.mid == 0 && m_client->isConnected() && !m_ownRetry.isActive())
        m_ownRetry.start();
}

void BrokerHub::retryOwn()
{
    if (!m_client->isConnected())
        return;
    bool waiting = false;
    for (auto it = m_own.begin(); it != m_own.end(); ++it) {
        if (it->mid == 0)
            it->mid = m_client->publish(it.key(), it->payload, true);
        waiting = waiting || it->mid == 0;
    }
    if (!waiting)
        m_ownRetry.stop();
    else if (!m_ownRetry.isActive())
        m_ownRetry.start();
}

// Appends before sending, so an event raised without a connection, or with the window full, simply
// waits in the journal.
void BrokerHub::keep(const QString& unit, const QString& leaf, const QJsonObject& object)
{
    m_journal.append(unit, leaf, object);
    logJournalProblems();
    drainJournal();
}

void BrokerHub::drainJournal()
{
    if (!m_client->isConnected())
        return;
    if (m_journal.droppedTotal() != m_droppedSeen) {
        // What was read ahead may have gone for room.
        m_droppedSeen = m_journal.droppedTotal();
        m_next.clear();
    }
    // At most kJournalWindow entries are unacknowledged at a time; each acknowledgement frees a
    // place and calls this again. m_next holds up to four windows read ahead, which saves a
    // journal read per entry.
    while (m_inFlight.size() < kJournalWindow) {
        if (m_next.isEmpty()) {
            m_next = m_journal.after(m_sentUpTo, 4 * kJournalWindow);
            logJournalProblems();
            if (m_next.isEmpty())
                return;
        }
        // A reference into m_next: its id must be read before removeFirst() below destroys the
        // entry.
        const EventJournal::Entry& entry = m_next.first();
        const int mid = m_client->publish(GatewayConfig::topicRootOf(entry.unit) +
                                              QLatin1Char('/') + entry.leaf,
                                          entry.payload, false);
        // Not taken now: the next acknowledgement or connection tries again.
        if (mid == 0)
            return;
        m_inFlight.insert(mid, entry.id);
        m_sentUpTo = entry.id;
        m_next.removeFirst();
    }
}

void BrokerHub::logJournalProblems()
{
    for (const QString& problem : m_journal.takeProblems())
        log(problem);
    noteJournalState();
}

QString BrokerHub::journalStateTopic() const
{
    return GatewayConfig::topicRootOf(m_journalName) + QStringLiteral("/journal");
}

void BrokerHub::noteJournalState()
{
    const QString place = m_journal.onDisk() ? QStringLiteral("disk") : QStringLiteral("memory");
    const bool full = m_journal.isFull();
    // An empty payload means no state was noted yet, so the first call publishes regardless. Later
    // calls publish only when the place or the full flag changes.
    if (!m_journalStatePayload.isEmpty() && place == m_journalPlace && full == m_journalFull)
        return;
    if (!m_journalStatePayload.isEmpty() && full != m_journalFull)
        log(full ? QStringLiteral("journal: full, the oldest entries are dropped for room")
                 : QStringLiteral("journal: no longer full"));
    m_journalPlace = place;
    m_journalFull = full;
    QJsonObject state{
        {QStringLiteral("time"), UnitJson::isoTime(QDateTime::currentDateTime())},
        {QStringLiteral("state"), place},
        {QStringLiteral("full"), full},
        {QStringLiteral("reason"), m_journal.memoryReason()},
    };
    m_journalStatePayload = UnitJson::compact(state);
    publishOwn(journalStateTopic(), m_journalStatePayload);
}

void BrokerHub::onConnected()
{
    log(QStringLiteral("broker connected: %1%2")
            .arg(m_client->describeBroker(),
                 m_client->speaksVersion5() ? QString() : QStringLiteral(" (MQTT 3.1.1)")));
    m_lastFailure.clear();
    m_retainedOwners.clear();
    // The retained state first, the gateway's (with the "false" of units
    // retired and not yet acknowledged) and every unit's, then the journal.
    if (!m_gatewayOnlineTopic.isEmpty())
        m_own[m_gatewayOnlineTopic] = Own{QByteArrayLiteral("true"), 0};
    if (!m_journalStatePayload.isEmpty())
        m_own[journalStateTopic()] = Own{m_journalStatePayload, 0};
    // Ids from an earlier connection no longer count. Setting them to 0 makes retryOwn() send
    // every slot again.
    for (auto it = m_own.begin(); it != m_own.end(); ++it)
        it->mid = 0;
    retryOwn();
    for (Gateway* unit : std::as_const(m_units))
        unit->onBrokerConnected();
    if (m_journal.count() > 0)
        log(QStringLiteral("sending the %1 entries the journal holds").arg(m_journal.count()));
    drainJournal();
}

void BrokerHub::onLost(const QString& reason)
{
    // What was on its way is sent again from the journal on the next
    // connection; the broker may have some of it already (seq tells).
    m_inFlight.clear();
    m_next.clear();
    // m_own is left alone, unlike in endConnection(): onConnected() publishes its messages again.
    m_sentUpTo = 0;
    m_retainedOwners.clear();
    m_ownRetry.stop();
    for (Gateway* unit : std::as_const(m_units))
        unit->onBrokerLost();
    // Whole seconds, rounded down: a delay of 1500 ms is logged as 1 s.
    log(QStringLiteral("broker connection lost: %1; trying again in %2 s")
            .arg(reason)
            .arg(m_client->retryDelayMs() / 1000));
}

void BrokerHub::onTakenOver(const QString& reason)
{
    // The same reset as in onLost(), so no id of the ended session is matched later.
    m_inFlight.clear();
    m_next.clear();
    m_sentUpTo = 0;
    m_retainedOwners.clear();
    m_ownRetry.stop();
    for (Gateway* unit : std::as_const(m_units))
        unit->onBrokerLost();
    log(QStringLiteral("broker connection lost: %1; giving the broker session up rather than "
                       "take it back from that client again and again: the gateway stops (exit "
                       "status 3, which the service does not restart on); give each gateway a "
                       "client id of its own")
            .arg(reason));
}

void BrokerHub::onAttemptFailed(const QString& reason)
{
    // One line for a series of attempts that fail alike.
    if (reason == m_lastFailure)
        return;
    m_lastFailure = reason;
    log(QStringLiteral("broker not reachable: %1; trying again, at longest every %2 s")
            .arg(reason)
            .arg(MqttClient::kLongestRetryMs / 1000));
}

void BrokerHub::onAcknowledged(int mid, const QString& refusal)
{
    // A refusal is only logged, once until a different one comes. The message still counts as
    // acknowledged below, so a refused journal entry is removed and not sent again.
    if (!refusal.isEmpty() && refusal != m_lastBrokerRefusal) {
        m_lastBrokerRefusal = refusal;
        log(QStringLiteral("the broker took a message but did not pass it on: %1").arg(refusal));
    }
    if (const auto entry = m_inFlight.constFind(mid); entry != m_inFlight.cend()) {
        m_journal.remove(*entry);
        m_inFlight.erase(entry);
        // The removal may have ended the full state, which is then logged and published before the
        // freed place is filled.
        noteJournalState();
        drainJournal();
        return;
    }
    // take() also forgets the id, and gives null for one that no unit owns.
    if (Gateway* owner = m_retainedOwners.take(mid)) {
        owner->retainedAcknowledged(mid);
        return;
    }
    for (auto it = m_own.begin(); it != m_own.end(); ++it) {
        if (it->mid == mid) {
            m_own.erase(it);
            return;
        }
    }
}

void BrokerHub::onMessage(const QString& topic, const QByteArray& payload, bool retained)
{
    // An exact watched topic wins over the unit name, so a unit can watch topics outside its own.
    if (Gateway* owner = m_watched.value(topic)) {
        owner->onWatched(topic, payload);
        return;
    }
    // tavrel/<unit>/set/<name>
    const QString unit = topic.section(QLatin1Char('/'), 1, 1);
    // For "tavrel/unit1/set/name" the section at index 1 is "unit1". A name that matches no unit
    // is ignored.
    if (Gateway* owner = m_byName.value(unit))
        owner->onMessage(topic, payload, retained);
}

void BrokerHub::onDropped(int count)
{
    // The count does not say whose commands were dropped, so every unit is told the whole number.
    for (Gateway* unit : std::as_const(m_units))
        unit->onCommandsDropped(count);
}
