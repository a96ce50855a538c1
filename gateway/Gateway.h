#pragma once

#include "BrokerHub.h"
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
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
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
//
// The connection and the journal are a BrokerHub's: a gateway of one unit
// makes its own; the units of a site share one, each its own Gateway,
// UnitSession and line.
class Gateway : public QObject {
    Q_OBJECT
public:
    // Journal entries handed to the broker and not yet acknowledged.
    static constexpr int kJournalWindow = BrokerHub::kJournalWindow;
    // Removals of acknowledged entries are committed together this often.
    static constexpr int kJournalFlushMs = BrokerHub::kJournalFlushMs;
    // A retained topic the library refused is tried again this often.
    static constexpr int kRetainedRetryMs = BrokerHub::kRetainedRetryMs;
    // Longer command payloads are refused unread.
    static constexpr int kMaxCommandBytes = GatewayConfig::kMaxCommandBytes;
    // Refusals logged and published one by one in each window; the rest of
    // the window's refusals are counted and reported in one summary at its
    // end ("N more commands refused"), in the log and on `error` alike.
    static constexpr int kRefusalsInDetail = 10;
    static constexpr int kRefusalWindowMs = 1000;
    // An alarm's first kAlarmChangesInDetail changes in a window of
    // kAlarmLogWindowMs are logged one by one; the changes that follow
    // within it are counted and summed up at its end ("alarm X changed N
    // more times in the last M s"), and while the alarm goes on flapping
    // each window has its summary only: a line a minute, not one per reply.
    static constexpr int kAlarmChangesInDetail = 4;
    // A retained topic of the unit that another client overwrote is put
    // back at once, and then at most once per this many ms.
    static constexpr int kPutBackMs = 1000;
    static constexpr int kAlarmLogWindowMs = 60000;
    // While the record table reloads, a status poll between record reads
    // at least this often.
    static constexpr int kStatusPollDuringLoadMs = 1000;
    // Commands waiting for their turn; more are refused.
    static constexpr int kMaxWaitingCommands = 16;
    // The fastest a unit's line is read: more than twice what the fastest
    // line the program offers (256000 baud) carries, so never reached by a
    // unit; a line that floods (a pseudo-terminal, a network line) waits
    // beyond it instead of taking the thread from the other units.
    static constexpr qint64 kReceiveLimitBytesPerSecond = 64 * 1024;
    static constexpr qint64 kReceiveBurstBytes = 16 * 1024;
    using LogSink = std::function<void(const QString& line)>;

    // What the metrics tell of a unit, counted since it started.
    struct Counters {
        qint64 cycles = 0;          // status replies handled
        qint64 linkLosses = 0;      // the watchdog found the unit silent
        qint64 commandsTaken = 0;   // commands accepted for their turn
        qint64 commandsRefused = 0; // refused, dropped unread or dropped waiting
    };

    // A gateway of one unit: its own connection (the broker's last will is
    // the unit's `online`) and journal.
    Gateway(GatewayConfig config, UnitSession& session, MqttClient& broker,
            QObject* parent = nullptr);
    // A unit of a site: the connection and the journal are the hub's.
    Gateway(GatewayConfig config, UnitSession& session, BrokerHub& hub, QObject* parent = nullptr);
    ~Gateway() override;

    void setLog(LogSink log);
    void setVersion(const QString& version) { m_version = version; }

    // Opens the port and starts polling; a gateway of one unit opens its
    // journal first and then connects to the broker, a unit of a site joins
    // its hub. A port that cannot be opened is tried again at each watchdog
    // tick, the log saying once why and what the service's user can do; a
    // path that is no terminal at all can never become the unit's port:
    // then nothing is started, the reason is in `error`, and the result is
    // false.
    bool start(QString* error = nullptr);
    // Publishes `online` false and closes the port; a gateway of one unit
    // also says goodbye to the broker, a unit of a site leaves its hub.
    void stop();
    // Closes the port and stops the unit's timers, nothing published: the
    // hub of a site that stops publishes every unit's `online` itself.
    void closeLine();
    // Settings that change how often the unit publishes, taken at once.
    void updateIntervals(const GatewayConfig& config);

    const EventJournal& journal() const { return m_hub->journal(); }
    const BrokerHub& hub() const { return *m_hub; }
    const GatewayConfig& config() const { return m_config; }
    const Counters& counters() const { return m_counters; }
    UnitSession& session() { return m_session; }

    QString unitName() const { return m_config.unit; }
    // Whether the unit's retained state is published: not while another
    // program (a second gateway of the unit) holds its line, whose
    // state is that one's to tell.
    bool publishesState() const { return !m_lineHeldElsewhere; }
    // The unit's line is open now.
    bool holdsLine() const;
    QString topic(const QString& leaf) const { return m_root + QLatin1Char('/') + leaf; }
    // The names taken under set/.
    static QStringList commandNames();

    // What became of commands handed over by another face (Modbus).
    enum class CommandAnswer {
        Taken,      // queued, each to go out at its turn
        NotAllowed, // the unit's commands are off (no allow-commands)
        BadValue,   // a value out of range or of the wrong form
        Offline,    // the unit is offline or has not reported its settings yet
        QueueFull,  // not room enough in the queue for them all
    };
    // Checks `commands` (name under set/, value as its topic takes it) as
    // commands on set/ are checked, and queues every one of them in order,
    // or none: the first that fails is refused as a command on set/ is
    // (logged, published on `error`).
    CommandAnswer takeCommands(const QList<std::pair<QString, QString>>& commands);
    // The newest status reply since the gateway started, the one `status`
    // publishes; none before the first.
    const std::optional<UnitStatus>& latestStatus() const { return m_latest; }

    // One command from a face that sends them one by one (MQTT's set/, the
    // web view): checked as it arrives and queued for its turn. Empty when taken; otherwise the
    // reason, refused as every refusal is (logged, published on `error`).
    // `valueBytes` is the size of the value as received, which may exceed
    // what `value` keeps.
    QString submitCommand(const QString& name, const QString& value, qsizetype valueBytes);

signals:
    // A command's request went out (the request `letter`, at the turn of the
    // status reply being handled); the status reply after it shows what
    // the unit made of it.
    void commandSent(const QString& name, const QString& value, const QString& letter);
    // A command was refused, at once or later in its wait.
    void commandRefused(const QString& name, const QString& value, const QString& reason);
    // An entry was handed to the journal for the broker: an event, a
    // refusal, a status of the history.
    void kept(const QString& leaf, const QJsonObject& object);

private:
    friend class BrokerHub;
    // From the hub.
    void onBrokerConnected();
    void onBrokerLost();
    void retainedAcknowledged(int mid);
    void onCommandsDropped(int count);
    void onWatched(const QString& topicName, const QByteArray& payload);

    void log(const QString& line) const;
    void onStatus(const UnitStatus& status);
    void publishStatus();
    void onOnlineChanged(bool online);
    void onPortLostChanged(bool lost);
    // "serial port" or "network line", as the log names the unit's line.
    QString lineKind() const;
    void onRecordsReloaded();
    void onMessage(const QString& topic, const QByteArray& payload, bool retained);
    void publishOnline();
    QByteArray onlinePayload() const;
    void putBack();
    void publishRetained(const QString& topicName, const QByteArray& payload);
    void retryRetained();
    void publishEvent(const QJsonObject& event);
    void keep(const QString& leaf, const QJsonObject& object);
    void sampleHistory(const UnitStatus& status);
    void connectBrokerOnceThePortOpens();
    void refuse(const QString& name, const QString& value, const QString& reason);
    void countRefused(int count, const QString& lastCommand, const QString& reason);
    bool publishError(const QString& command, const QString& value, const QString& reason,
                      int refused);
    void reportMoreRefused();
    // Why the command `name` `value` cannot be queued now, with what
    // becomes of it; none when it can (room in the queue aside).
    std::optional<std::pair<CommandAnswer, QString>> checkCommand(const QString& name,
                                                                  const QString& value) const;
    QString queueFullReason() const;
    void applyWaitingCommand();
    void onRecordsSetUp(int recordCount);
    void dropWaitingCommands(const QString& reason);
    void logAlarmChange(int alarm, const QString& name, bool set);
    void sumUpAlarmChanges();

    void wire();

    GatewayConfig m_config;
    UnitSession& m_session;
    // A gateway of one unit owns its hub.
    std::unique_ptr<BrokerHub> m_ownHub;
    BrokerHub* m_hub;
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
    Counters m_counters;

    // Retained topics of this connection not yet acknowledged: the
    // payload, and the message id (0: to be published again).
    struct Retained {
        QByteArray payload;
        int mid = 0;
    };
    QMap<QString, Retained> m_retained;
    QTimer m_retainedRetry;
    // What the unit's watched retained topics should hold (discovery; the
    // online topic follows the session), those another client overwrote,
    // to be put back, and those the log told of on this connection.
    QHash<QString, QByteArray> m_expected;
    QSet<QString> m_putBack;
    QSet<QString> m_toldOverwritten;
    QTimer m_putBackTimer;
    QString m_lastRetainedRefusal;
    // The status history of an outage: when the last sample was kept.
    QElapsedTimer m_sinceHistory;
    // The port was busy at start: the broker waits until it is free, as a
    // second gateway of the same unit would take the first one's session.
    bool m_brokerWaitsForPort = false;
    // The line was busy when tried: nothing is published for the unit
    // until this gateway has opened it.
    bool m_lineHeldElsewhere = false;

    struct Command {
        QString name;
        QString value;
        QString letter; // the request, once it is pending
    };
    QList<Command> m_waiting;

    // Refusals of the current window.
    QTimer m_refusalWindow;
    int m_refusalsInDetail = 0;
    int m_moreRefusedLogged = 0;    // not logged one by one
    int m_moreRefusedPublished = 0; // not published one by one
    QString m_lastRefused;          // "command value: reason" of the last of them
    // Each alarm's changes not logged one by one in the current window.
    struct AlarmChanges {
        QString name;
        int unlogged = 0;
        bool set = false;
        // Changes still to be logged one by one in this window.
        int inDetail = kAlarmChangesInDetail;
    };
    AlarmChanges m_alarmChanges[3];
    QTimer m_alarmLogWindow;
    QElapsedTimer m_alarmWindowStart;
    // The command whose letter is pending, until the next status reply.
    std::optional<Command> m_inTurn;
};
