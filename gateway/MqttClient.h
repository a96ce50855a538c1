#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

class QSocketNotifier;
struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;

// A connection to an MQTT broker through Mosquitto's client library, run by
// the Qt event loop on the calling thread: socket notifiers call the
// library's read and write steps, a timer its housekeeping (keepalive
// pings). No thread of the library's own, so no locks.
//
// It connects by itself and again after every loss, waiting 1 s, then twice
// as long after each failed attempt, up to 30 s (Settings can change both).
// Each attempt starts with a fresh client of the library and speaks MQTT 5;
// only the attempt right after a broker said it does not speak 5 speaks
// 3.1.1. A message handed over is the caller's until the broker
// acknowledges it (acknowledged()): when the connection ends first, nothing
// is sent again by this class, and the caller, which keeps what it must
// not lose, sends it again on the next connection. While not connected
// nothing is accepted: publish() says no. Messages without the retain flag
// that wait for their acknowledgement are bounded (kMaxUnacknowledged);
// beyond that publish() says no to them. Retained ones, a state of a few
// topics that the caller publishes afresh on every connection, are never
// crowded out by them.
//
// A connection that has gone dead without being closed (a cut network, a
// NAT that forgot the flow) is noticed by the keepalive: when nothing has
// come from the broker for the keepalive interval a ping is sent, and
// without an answer within another interval the connection is given up.
class MqttClient : public QObject {
    Q_OBJECT
public:
    static constexpr int kFirstRetryMs = 1000;
    static constexpr int kLongestRetryMs = 30000;
    static constexpr int kMaxUnacknowledged = 100;
    static constexpr int kHousekeepingMs = 500;
    // An attempt that has no answer from the broker by then is given up.
    static constexpr int kAttemptTimeoutMs = 15000;
    // A connection the broker ends sooner than this counts as short: after
    // it the wait before the next attempt is not set back to the first.
    static constexpr int kShortConnectionMs = 10000;
    // So many short connections in a row (a session taken over by another
    // client of the same id, again and again) and the client gives up
    // instead of taking it back: sessionTakenOver().
    static constexpr int kShortConnectionsToGiveUp = 3;
    // The largest packet taken from the broker, told it when connecting
    // (MQTT 5's Maximum Packet Size): the broker drops larger messages for
    // this client instead of sending them.
    static constexpr int kDefaultMaxPacketBytes = 4096;

    struct Settings {
        QString host;
        int port = 1883;
        bool tls = false;
        QString caFile; // empty: the system's certificate authorities
        QString certFile;
        QString keyFile;
        QString username;
        QString password;
        QString clientId;
        int keepAliveSeconds = 30;
        // The last will: published by the broker when the connection ends
        // without a goodbye.
        // The most of a received message's payload that is copied out of
        // the library; the rest is cut off.
        // 0: all of it.
        qsizetype maxCopiedPayload = 0;
        int maxPacketBytes = kDefaultMaxPacketBytes;
        QString willTopic;
        QByteArray willPayload;
        // The waits between attempts (tests shorten them).
        int firstRetryMs = kFirstRetryMs;
        int longestRetryMs = kLongestRetryMs;
    };

    explicit MqttClient(Settings settings, QObject* parent = nullptr);
    ~MqttClient() override;

    // Begins connecting; the first attempt is made at once.
    void start();
    // Says goodbye to the broker (its last will is then not published),
    // waiting at most `timeoutMs` for the messages on their way to be
    // acknowledged and for the goodbye to go out, and stops connecting.
    void stop(int timeoutMs = 2000);

    bool isConnected() const { return m_connected; }
    // Hands a message to the library (QoS 1) and returns its message id,
    // which acknowledged() names once the broker has it. 0 when not
    // connected, when too many messages without the retain flag wait for the
    // broker, or when the library refuses (lastRefusal() says why).
    int publish(const QString& topic, const QByteArray& payload, bool retain);
    QString lastRefusal() const { return m_lastRefusal; }
    // Subscribes on the current connection (QoS 1); subscriptions end with it.
    bool subscribe(const QString& pattern);
    // Messages on `topic` are copied whole, beyond Settings::maxCopiedPayload
    // (the client's own retained topics it compares with what it published).
    void copyWhole(const QString& topic) { m_copiedWhole.insert(topic); }

    // Messages without the retain flag handed over on this connection and
    // not yet acknowledged by the broker.
    int unacknowledged() const { return static_cast<int>(m_unacknowledged.size()); }
    // The protocol of the connection or of the attempt under way.
    bool speaksVersion5() const { return !m_olderNow; }
    // The wait before the attempt now scheduled.
    int retryDelayMs() const { return m_retry.interval(); }
    QString describeBroker() const { return describeBroker(m_settings); }
    // "host:port", "[::1]:port", " (TLS)" added for TLS.
    static QString describeBroker(const Settings& settings);

signals:
    // The broker accepted the connection.
    void connected();
    // A connection the broker had accepted ended; another attempt follows.
    void connectionLost(const QString& reason);
    // An attempt did not get as far as an accepted connection; another
    // follows after retryDelayMs().
    void attemptFailed(const QString& reason);
    // The broker acknowledged the message publish() returned `mid` for.
    // `refusal`: the broker's reason when it took the message but did not
    // pass it on (MQTT 5: not authorised, quota exceeded...), else empty.
    void acknowledged(int mid, const QString& refusal);
    // A message on a subscribed topic. `retained`: kept by the broker from
    // before, not sent now.
    void messageReceived(const QString& topic, const QByteArray& payload, bool retained);
    // Messages on subscribed topics that were dropped unread: more arrived
    // in one go than are kept (kMaxReceivedPerCall).
    void messagesDropped(int count);
    // The connection was taken over by another client of the same id
    // kShortConnectionsToGiveUp times in a row: the client has stopped and
    // tries no more (`reason` says why).
    void sessionTakenOver(const QString& reason);

private:
    static void onConnect(mosquitto* client, void* self, int rc);
    static void onDisconnect(mosquitto* client, void* self, int rc);
    static void onPublish(mosquitto* client, void* self, int mid, int reasonCode,
                          const struct mqtt5__property* properties);
    static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
    static void onLog(mosquitto* client, void* self, int level, const char* text);
    QString withLibraryReason(const QString& reason) const;

    void attempt();
    void connectTo();
    bool prepareClient(QString* error);
    void watchSocket();
    void afterLibraryCall(int rc);
    void readReady();
    void writeReady();
    void housekeeping();
    void updateWriteInterest();
    void endConnection(const QString& reason);
    void connectionEndedOutsideLoop(const QString& reason);
    void dropClient();
    void scheduleRetry();
    static QString describeError(int rc);
    bool setConnectProperties(QString* error);

    struct Received {
        QString topic;
        QByteArray payload;
        bool retained = false;
    };
    // Messages kept from one call into the library; more are dropped.
    static constexpr int kMaxReceivedPerCall = 256;
    static constexpr int kMaxLibraryErrorChars = 200;

    Settings m_settings;
    mosquitto* m_client = nullptr;
    QSocketNotifier* m_readNotifier = nullptr;
    QSocketNotifier* m_writeNotifier = nullptr;
    QTimer m_housekeeping;
    QTimer m_retry;
    QTimer m_attemptTimeout;
    int m_lookupId = -1;
    int m_retryDelayMs = kFirstRetryMs;
    bool m_running = false;
    bool m_connected = false;
    // The next attempt speaks 3.1.1, as the broker refused MQTT 5 at the
    // last one. 3.1.1 has no way to tell the broker the largest packet
    // taken, so it is used no longer than needed.
    bool m_olderOnce = false;
    bool m_olderNow = false;
    QString m_lastRefusal;
    // Set by the library's callbacks during a call into it, acted on after
    // the call has returned.
    bool m_justConnected = false;
    bool m_refused = false;
    bool m_closed = false;
    bool m_takenOver = false;
    QElapsedTimer m_sinceConnected;
    int m_shortConnections = 0;
    bool m_endPending = false;
    QString m_endReason;
    QList<Received> m_received;
    int m_droppedReceived = 0;
    QSet<QString> m_copiedWhole;
    // The first error the library logged during this attempt (the TLS
    // library's reason for a failed handshake, say).
    QString m_libraryError;
    // Message ids without the retain flag sent on this connection and not
    // yet acknowledged; and of every message, retained ones included.
    QSet<int> m_unacknowledged;
    QSet<int> m_inFlight;
    struct Acknowledgement {
        int mid = 0;
        int reasonCode = 0;
    };
    // Acknowledgements during one call into the library, told after it.
    QList<Acknowledgement> m_acknowledged;
};
