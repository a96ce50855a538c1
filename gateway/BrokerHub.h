#pragma once

#include "EventJournal.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>

class Gateway;
class MqttClient;

// What the units of one gateway process share: the broker connection, the
// journal of what the broker has not acknowledged yet, and, for a site, the
// gateway's own availability (tavrel/gateway/<name>/online, the
// connection's last will). It hands the connection's news to the units: on
// every connection the gateway's availability and each unit's retained
// state first, then the journal drains in its order, a few messages in
// flight at a time, the next one sent as each acknowledgement comes; an
// acknowledgement goes to the unit that published the message, a command to
// the unit its topic names. So the work per message does not grow with the
// number of units.
//
// The connection's log lines (connected, lost, not reachable) and the
// journal's are written once, here, not once per unit.
class BrokerHub : public QObject {
    Q_OBJECT
public:
    // Journal entries handed to the broker and not yet acknowledged.
    static constexpr int kJournalWindow = 10;
    // Removals of acknowledged entries are committed together this often.
    static constexpr int kJournalFlushMs = 200;
    // A retained topic the library refused is tried again this often.
    static constexpr int kRetainedRetryMs = 1000;
    using LogSink = std::function<void(const QString& line)>;

    // `gatewayOnlineTopic`: published "true" on every connection and
    // "false" on a clean stop; empty for a gateway of one unit, whose own
    // online topic is the last will. `journalName`: what the journal files
    // the gateway's own entries under (the unit's name for one unit).
    BrokerHub(MqttClient& client, QString gatewayOnlineTopic, QString journalName,
              QObject* parent = nullptr);
    ~BrokerHub() override;

    void setLog(LogSink log) { m_log = std::move(log); }

    // Opens the journal in `folder` (memory only when it cannot serve) and
    // logs where it is, with `origin` (whose folder it is, when it was not
    // given) after the figures; a journal that was not sound and was set aside is
    // reported on the `error` topic of the journal name. True when on disk.
    bool openJournal(const QString& folder, qint64 maxBytes, const QString& origin = QString());
    const EventJournal& journal() const { return m_journal; }

    // Begins connecting (once).
    void startBroker();
    bool brokerStarted() const { return m_started; }
    // Begins connecting once a unit's line opens (lineOpened()): while
    // another program holds every line, a second gateway of these units
    // would only take the first one's place at the broker.
    void startBrokerOnceALineOpens() { m_waitsForLine = true; }
    bool waitsForLine() const { return m_waitsForLine; }
    void lineOpened();
    // Every unit's `online` and the gateway's "false", a goodbye to the
    // broker, the journal's removals committed.
    void stop();
    // Carries on with another connection (other settings, perhaps another
    // gateway name): the current one ends as on stop(), the next begins at
    // once when the hub had started. What was in flight is sent again from
    // the journal.
    void replaceClient(MqttClient& client, const QString& gatewayOnlineTopic,
                       const QString& journalName);

    // A unit joins: when the broker is connected its retained state goes
    // out at once. `retire` publishes its `online` "false" and forgets it.
    void add(Gateway* unit);
    void retire(Gateway* unit);
    const QList<Gateway*>& units() const { return m_units; }

    // For the units.
    bool isConnected() const;
    QString gatewayOnlineTopic() const { return m_gatewayOnlineTopic; }
    // Publishes a retained message (QoS 1) for `owner`, which is told
    // retainedAcknowledged(mid) when the broker has it. 0: not taken now
    // (lastRefusal() says why).
    int publishRetained(Gateway* owner, const QString& topic, const QByteArray& payload);
    bool subscribe(const QString& pattern);
    // Subscribes to one of `owner`'s retained topics, whose messages then go
    // to it whole (Gateway::onWatched), so that it sees another client
    // overwrite them.
    void watch(Gateway* owner, const QString& topic);
    QString lastRefusal() const;
    // Writes an entry to the journal and sends what the window allows.
    void keep(const QString& unit, const QString& leaf, const QJsonObject& object);
    QString describeBroker() const;

    // For the metrics: messages handed to the broker and not acknowledged
    // yet, retained ones included.
    int waitingForAcknowledgement() const;

private:
    void connectClient();
    void onConnected();
    void onLost(const QString& reason);
    void onTakenOver(const QString& reason);
    void onAttemptFailed(const QString& reason);
    void onAcknowledged(int mid, const QString& refusal);
    void onMessage(const QString& topic, const QByteArray& payload, bool retained);
    void onDropped(int count);
    void drainJournal();
    void logJournalProblems();
    // The journal's state (where, why in memory, full) on its retained
    // topic, published when it changes and again on every connection.
    void noteJournalState();
    QString journalStateTopic() const;
    void publishOwn(const QString& topic, const QByteArray& payload);
    void retryOwn();
    void log(const QString& line) const;
    // Publishes `online` "false" for every unit and the gateway, then says
    // goodbye.
    void endConnection();

    MqttClient* m_client;
    QString m_gatewayOnlineTopic;
    QString m_journalName;
    LogSink m_log;
    bool m_started = false;
    bool m_waitsForLine = false;

    QList<Gateway*> m_units;
    QHash<QString, Gateway*> m_byName;
    // Retained topics of the units watched for other clients' messages.
    QHash<QString, Gateway*> m_watched;
    // Retained messages on their way, by message id: whose they are.
    QHash<int, Gateway*> m_retainedOwners;
    // The gateway's own retained topics on their way (mid 0: to be
    // published again).
    struct Own {
        QByteArray payload;
        int mid = 0;
    };
    QMap<QString, Own> m_own;
    QTimer m_ownRetry;

    EventJournal m_journal;
    QTimer m_journalFlush;
    // Journal entries on the broker's way, by message id, and the last one
    // handed over on this connection; the next are read ahead in `m_next`.
    QHash<int, qint64> m_inFlight;
    qint64 m_sentUpTo = 0;
    QList<EventJournal::Entry> m_next;
    qint64 m_droppedSeen = 0;
    // The journal's state last published: "disk"/"memory", full, and the
    // payload.
    QString m_journalPlace;
    bool m_journalFull = false;
    QByteArray m_journalStatePayload;
    QString m_lastFailure;
    QString m_lastBrokerRefusal;
};
