#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

class QSocketNotifier;
struct mosquitto;
struct mosquitto_message;

// A connection to an MQTT broker through Mosquitto's client library, run by
// the Qt event loop on the calling thread: socket notifiers call the
// library's read and write steps, a timer its housekeeping (keepalive
// pings). No thread of the library's own, so no locks.
//
// It connects by itself and again after every loss, waiting 1 s, then twice
// as long after each failed attempt, up to 30 s (Settings can change both).
// Each attempt starts with a fresh client of the library. A message handed
// over is kept until the broker acknowledges it: when the connection ends
// first, the messages without the retain flag that were not acknowledged
// are sent again, in their order, as soon as the next connection is
// accepted and before connected() is signalled. Retained ones are not:
// they describe a state the caller publishes afresh on every connection.
// While not connected nothing new is accepted: publish() says no and the
// caller decides what to keep. Messages kept unacknowledged are bounded
// (kMaxUnacknowledged); beyond that publish() says no as well.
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
    // waiting at most `timeoutMs` for what is queued to go out, and stops
    // connecting.
    void stop(int timeoutMs = 2000);

    bool isConnected() const { return m_connected; }
    // Hands a message to the library (QoS 1). False when not connected, when
    // too many messages wait for the broker, or when the library refuses.
    bool publish(const QString& topic, const QByteArray& payload, bool retain);
    // Subscribes on the current connection (QoS 1); subscriptions end with it.
    bool subscribe(const QString& pattern);

    // Messages handed over and not yet acknowledged by the broker, those
    // waiting to be sent again after a lost connection among them.
    int unacknowledged() const { return static_cast<int>(m_unacknowledged.size()); }
    // The wait before the attempt now scheduled.
    int retryDelayMs() const { return m_retry.interval(); }
    QString describeBroker() const;

signals:
    // The broker accepted the connection.
    void connected();
    // A connection the broker had accepted ended; another attempt follows.
    void connectionLost(const QString& reason);
    // An attempt did not get as far as an accepted connection; another
    // follows after retryDelayMs().
    void attemptFailed(const QString& reason);
    // A message on a subscribed topic. `retained`: kept by the broker from
    // before, not sent now.
    void messageReceived(const QString& topic, const QByteArray& payload, bool retained);
    // Messages on subscribed topics that were dropped unread: more arrived
    // in one go than are kept (kMaxReceivedPerCall).
    void messagesDropped(int count);

private:
    static void onConnect(mosquitto* client, void* self, int rc);
    static void onDisconnect(mosquitto* client, void* self, int rc);
    static void onPublish(mosquitto* client, void* self, int mid);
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
    // MQTT 5 until a broker says it does not speak it; then 3.1.1, which
    // has no way to tell the broker the largest packet taken.
    bool m_version5 = true;
    // Set by the library's callbacks during a call into it, acted on after
    // the call has returned.
    bool m_justConnected = false;
    bool m_refused = false;
    bool m_closed = false;
    bool m_endPending = false;
    QString m_endReason;
    QList<Received> m_received;
    int m_droppedReceived = 0;
    // The first error the library logged during this attempt (the TLS
    // library's reason for a failed handshake, say).
    QString m_libraryError;
    // Sent and not yet acknowledged, in the order handed over; `mid` 0: to
    // be sent again on the next connection.
    struct Outgoing {
        QString topic;
        QByteArray payload;
        bool retain = false;
        int mid = 0;
    };
    QList<Outgoing> m_unacknowledged;
    void sendAgain();
};
