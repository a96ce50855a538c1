#pragma once

#include "EventJournal.h"
#include "GatewayConfig.h"
#include "StatusDecoding.h"
#include "UnitSession.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <optional>

class MqttClient;

// The unit's session bridged to the broker. It publishes under
// tavrel/<unit>/: `status` (retained, at most one per status interval, the
// newest one), `records` (retained, whenever the table holds what the unit
// holds), `online` (retained, following the link watchdog; the broker's last
// will says "false"), `event` (alarm bits set or cleared, the link lost or
// back) and, for refused commands, `error`. With commands allowed it takes
// tavrel/<unit>/set/<name>, which only set values and the pending request,
// as the panel's buttons do. A command is checked when it arrives and waits
// for the status reply after the previous command's request has gone out;
// its request goes out at the turn after that reply. So commands that come
// close together are sent one after the other instead of replacing each
// other, and the pair's partner is copied from a status that already shows
// the earlier command's effect.
//
// Events, command refusals and, while the broker is away, a thinned status
// history go through the journal: each is written to disk before it is
// handed to the broker and removed when the broker has acknowledged it, so
// an outage of the broker or a restart of the gateway loses none. On every
// connection the retained topics go first (they are a state, published
// afresh from the current one and never crowded out by the backlog), then
// the journal drains in its order, a few messages in flight at a time, the
// next one sent as each acknowledgement comes. The serial side polls on
// regardless.
class Gateway : public QObject {
    Q_OBJECT
public:
    // Journal entries handed to the broker and not yet acknowledged.
    static constexpr int kJournalWindow = 10;
    // Removals of acknowledged entries are committed together this often.
    static constexpr int kJournalFlushMs = 200;
    // A retained topic the library refused is tried again this often.
    static constexpr int kRetainedRetryMs = 1000;
    // Longer command payloads are refused unread.
    static constexpr int kMaxCommandBytes = GatewayConfig::kMaxCommandBytes;
    // Refusals logged and published one by one in each window; the rest of
    // the window's refusals are counted and reported in one summary at its
    // end ("N more commands refused"), in the log and on `error` alike.
    static constexpr int kRefusalsInDetail = 10;
    static constexpr int kRefusalWindowMs = 1000;
    // While the record table reloads, a status poll between record reads
    // at least this often.
    static constexpr int kStatusPollDuringLoadMs = 1000;
    // Commands waiting for their turn; more are refused.
    static constexpr int kMaxWaitingCommands = 16;
    using LogSink = std::function<void(const QString& line)>;

    Gateway(GatewayConfig config, UnitSession& session, MqttClient& broker,
            QObject* parent = nullptr);

    void setLog(LogSink log) { m_log = std::move(log); }
    void setVersion(const QString& version) { m_version = version; }

    // Opens the port, starts polling and connects to the broker. A port
    // that cannot be opened is tried again at each watchdog tick, the log
    // saying once why and what the service's user can do; a path that is
    // no terminal at all can never become the unit's port: then nothing is
    // started, the reason is in `error`, and the result is false.
    bool start(QString* error = nullptr);
    // Publishes `online` false, says goodbye to the broker and closes the
    // port.
    void stop();

    const EventJournal& journal() const { return m_journal; }

    QString topic(const QString& leaf) const { return m_root + QLatin1Char('/') + leaf; }
    // The names taken under set/.
    static QStringList commandNames();

private:
    void log(const QString& line) const;
    void onStatus(const UnitStatus& status);
    void publishStatus();
    void onOnlineChanged(bool online);
    void onPortLostChanged(bool lost);
    // "serial port" or "network line", as the log names the unit's line.
    QString lineKind() const;
    void onRecordsReloaded();
    void onBrokerConnected();
    void onBrokerLost(const QString& reason);
    void onBrokerAttemptFailed(const QString& reason);
    void onMessage(const QString& topic, const QByteArray& payload, bool retained);
    void publishOnline();
    void publishRetained(const QString& topicName, const QByteArray& payload);
    void retryRetained();
    void onAcknowledged(int mid, const QString& refusal);
    void publishEvent(const QJsonObject& event);
    void keep(const QString& leaf, const QJsonObject& object);
    void drainJournal();
    void logJournalProblems();
    void sampleHistory(const UnitStatus& status);
    void connectBrokerOnceThePortOpens();
    void refuse(const QString& name, const QString& value, const QString& reason);
    void countRefused(int count, const QString& lastCommand, const QString& reason);
    bool publishError(const QString& command, const QString& value, const QString& reason,
                      int refused);
    void reportMoreRefused();
    void applyWaitingCommand();
    void onRecordsSetUp(int recordCount);
    void dropWaitingCommands(const QString& reason);

    GatewayConfig m_config;
    UnitSession& m_session;
    MqttClient& m_broker;
    QString m_root;
    QString m_version;
    LogSink m_log;

    std::optional<UnitStatus> m_latest;
    bool m_statusPublished = true; // the newest status is on the broker
    QElapsedTimer m_sinceStatus;
    QTimer m_statusTimer;
    std::optional<StatusFlags> m_lastFlags;
    // A status since the link came online: commands need the values the
    // request pairs copy.
    bool m_haveStatus = false;
    bool m_everOnline = false;
    QByteArray m_records;
    QString m_lastFailure;

    EventJournal m_journal;
    QTimer m_journalFlush;
    // Journal entries on the broker's way, by message id, and the last one
    // handed over on this connection; the next are read ahead in `m_next`.
    QHash<int, qint64> m_inFlight;
    qint64 m_sentUpTo = 0;
    QList<EventJournal::Entry> m_next;
    qint64 m_droppedSeen = 0;
    // Retained topics of this connection not yet acknowledged: the
    // payload, and the message id (0: to be published again).
    struct Retained {
        QByteArray payload;
        int mid = 0;
    };
    QMap<QString, Retained> m_retained;
    QTimer m_retainedRetry;
    QString m_lastRetainedRefusal;
    QString m_lastBrokerRefusal;
    // The status history of an outage: when the last sample was kept.
    QElapsedTimer m_sinceHistory;
    // The port was busy at start: the broker waits until it is free, as a
    // second gateway of the same unit would take the first one's session.
    bool m_brokerWaitsForPort = false;

    struct Command {
        QString name;
        QString value;
    };
    QList<Command> m_waiting;

    // Refusals of the current window.
    QTimer m_refusalWindow;
    int m_refusalsInDetail = 0;
    int m_moreRefusedLogged = 0;    // not logged one by one
    int m_moreRefusedPublished = 0; // not published one by one
    QString m_lastRefused;          // "command value: reason" of the last of them
    // The command whose letter is pending, until the next status reply.
    std::optional<Command> m_inTurn;
};
