#include "MqttClient.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QHostInfo>
#include <QSocketNotifier>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Where Debian keeps the system's certificate authorities, hashed for
// OpenSSL's look-up by directory.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

void initialiseLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// A key protected by a pass phrase is not supported: without this the
// library would ask for the phrase on the terminal, and a service has none.
int refusePassPhrase(char*, int, int, void*)
{
    return 0;
}

QByteArray orNull(const QString& text)
{
    return text.isEmpty() ? QByteArray() : text.toUtf8();
}

const char* pointerOrNull(const QByteArray& bytes)
{
    return bytes.isNull() ? nullptr : bytes.constData();
}

} // namespace

MqttClient::MqttClient(Settings settings, QObject* parent)
    : QObject(parent), m_settings(std::move(settings))
{
    initialiseLibrary();
    m_housekeeping.setInterval(kHousekeepingMs);
    connect(&m_housekeeping, &QTimer::timeout, this, &MqttClient::housekeeping);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &MqttClient::attempt);
    m_attemptTimeout.setSingleShot(true);
    m_attemptTimeout.setInterval(kAttemptTimeoutMs);
    connect(&m_attemptTimeout, &QTimer::timeout, this, [this] {
        if (m_connected)
            return;
        dropClient();
        scheduleRetry();
        emit attemptFailed(
            QStringLiteral("no answer from the broker within %1 s").arg(kAttemptTimeoutMs / 1000));
    });
}

MqttClient::~MqttClient()
{
    m_running = false;
    if (m_lookupId >= 0)
        QHostInfo::abortHostLookup(m_lookupId);
    dropClient();
}

QString MqttClient::describeBroker(const Settings& settings)
{
    const QString host = settings.host.contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + settings.host + QLatin1Char(']')
                             : settings.host;
    return QStringLiteral("%1:%2%3")
        .arg(host)
        .arg(settings.port)
        .arg(settings.tls ? QStringLiteral(" (TLS)") : QString());
}

void MqttClient::start()
{
    if (m_running)
        return;
    m_running = true;
    m_retryDelayMs = m_settings.firstRetryMs;
    attempt();
}

void MqttClient::attempt()
{
    if (!m_running || m_client || m_lookupId >= 0)
        return;
    // The library looks the name up itself, blocking this thread; a slow
    // name server must not hold up the serial side, so the name is looked
    // up here first, off the thread, and the library's own look-up then
    // finds it answered at once.
    if (QHostAddress().setAddress(m_settings.host)) {
        connectTo();
        return;
    }
    m_lookupId = QHostInfo::lookupHost(m_settings.host, this, [this](const QHostInfo& info) {
        m_lookupId = -1;
        if (!m_running)
            return;
        if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
            scheduleRetry();
            emit attemptFailed(
                QStringLiteral("cannot find %1: %2").arg(m_settings.host, info.errorString()));
            return;
        }
        connectTo();
    });
}

bool MqttClient::prepareClient(QString* error)
{
    dropClient();
    const QByteArray clientId = m_settings.clientId.toUtf8();
    m_client = mosquitto_new(clientId.constData(), true, this);
    if (!m_client) {
        *error = QStringLiteral("cannot make an MQTT client: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION,
                         m_olderNow ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(m_client, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(m_client, &MqttClient::onDisconnect);
    mosquitto_publish_v5_callback_set(m_client, &MqttClient::onPublish);
    mosquitto_message_callback_set(m_client, &MqttClient::onMessage);
    mosquitto_log_callback_set(m_client, &MqttClient::onLog);

    int rc = MOSQ_ERR_SUCCESS;
    if (!m_settings.willTopic.isEmpty()) {
        const QByteArray topic = m_settings.willTopic.toUtf8();
        rc = mosquitto_will_set(m_client, topic.constData(),
                                static_cast<int>(m_settings.willPayload.size()),
                                m_settings.willPayload.constData(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("the last will cannot be set: ") + describeError(rc);
            return false;
        }
    }
    if (!m_settings.username.isEmpty()) {
        const QByteArray user = m_settings.username.toUtf8();
        const QByteArray password = orNull(m_settings.password);
        rc = mosquitto_username_pw_set(m_client, user.constData(), pointerOrNull(password));
        if (rc != MOSQ_ERR_SUCCESS) {
            *error = QStringLiteral("the user name cannot be set: ") + describeError(rc);
            return false;
        }
    }
    if (m_settings.tls) {
        const QByteArray caFile = orNull(m_settings.caFile);
        const QByteArray certFile = orNull(m_settings.certFile);
        const QByteArray keyFile = orNull(m_settings.keyFile);
        rc = mosquitto_tls_set(m_client, pointerOrNull(caFile),
                               caFile.isNull() ? kSystemCaPath : nullptr, pointerOrNull(certFile),
                               pointerOrNull(keyFile), &refusePassPhrase);
        if (rc != MOSQ_ERR_SUCCESS) {
            *error =
                QStringLiteral("TLS cannot be set up (certificate files?): ") + describeError(rc);
            return false;
        }
    }
    return true;
}

void MqttClient::connectTo()
{
    // MQTT 5 at every attempt but the one right after a broker refused it.
    m_olderNow = std::exchange(m_olderOnce, false);
    QString error;
    if (!prepareClient(&error)) {
        dropClient();
        scheduleRetry();
        emit attemptFailed(error);
        return;
    }
    if (!m_olderNow && !setConnectProperties(&error)) {
        dropClient();
        scheduleRetry();
        emit attemptFailed(error);
        return;
    }
    const QByteArray host = m_settings.host.toUtf8();
    const int rc = mosquitto_connect_async(m_client, host.constData(), m_settings.port,
                                           m_settings.keepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        const QString reason = withLibraryReason(describeError(rc));
        dropClient();
        scheduleRetry();
        emit attemptFailed(reason);
        return;
    }
    watchSocket();
    m_attemptTimeout.start();
    m_housekeeping.start();
}

bool MqttClient::setConnectProperties(QString* error)
{
    // The library takes CONNECT properties only through its blocking
    // connect, which would hold up the serial side while a connection is
    // being made. That call keeps the properties for the client before it
    // checks its other arguments: given a keepalive it refuses (below 5 s)
    // it returns at once without connecting, and the asynchronous connect
    // that follows sends the properties kept. The tests show the broker
    // honouring the size.
    mosquitto_property* properties = nullptr;
    int rc = mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE,
                                          static_cast<uint32_t>(m_settings.maxPacketBytes));
    if (rc == MOSQ_ERR_SUCCESS) {
        const QByteArray host = m_settings.host.toUtf8();
        rc = mosquitto_connect_bind_v5(m_client, host.constData(), m_settings.port, 1, nullptr,
                                       properties);
        // The refusal of the keepalive is the expected answer.
        if (rc == MOSQ_ERR_INVAL)
            rc = MOSQ_ERR_SUCCESS;
    }
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_SUCCESS) {
        *error = QStringLiteral("the connection's properties cannot be set: ") + describeError(rc);
        return false;
    }
    return true;
}

void MqttClient::watchSocket()
{
    const int fd = mosquitto_socket(m_client);
    if (fd < 0)
        return;
    m_readNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &MqttClient::readReady);
    m_writeNotifier = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &MqttClient::writeReady);
    updateWriteInterest();
}

void MqttClient::readReady()
{
    if (m_client)
        afterLibraryCall(mosquitto_loop_read(m_client, 1));
}

void MqttClient::writeReady()
{
    if (m_client)
        afterLibraryCall(mosquitto_loop_write(m_client, 1));
}

void MqttClient::housekeeping()
{
    if (m_client)
        afterLibraryCall(mosquitto_loop_misc(m_client));
}

void MqttClient::updateWriteInterest()
{
    if (m_client && m_writeNotifier)
        m_writeNotifier->setEnabled(mosquitto_want_write(m_client));
}

void MqttClient::afterLibraryCall(int rc)
{
    if (!m_client)
        return;
    if (m_refused) {
        const QString reason = m_endReason;
        dropClient();
        scheduleRetry();
        emit attemptFailed(reason);
        return;
    }
    if (m_closed || rc != MOSQ_ERR_SUCCESS) {
        endConnection(m_endReason.isEmpty() ? describeError(rc) : m_endReason);
        return;
    }
    if (m_justConnected) {
        m_justConnected = false;
        emit connected();
        if (!m_client)
            return;
    }
    for (const Acknowledgement& ack : std::exchange(m_acknowledged, {})) {
        // Below 128 the broker passed the message on (16: to nobody).
        emit acknowledged(ack.mid,
                          ack.reasonCode >= 128 ? describeError(ack.reasonCode) : QString());
        if (!m_client)
            return;
    }
    const QList<Received> received = std::exchange(m_received, {});
    for (const Received& message : received)
        emit messageReceived(message.topic, message.payload, message.retained);
    if (const int dropped = std::exchange(m_droppedReceived, 0); dropped > 0)
        emit messagesDropped(dropped);
    if (m_closed) {
        // A publish or subscribe meanwhile found the connection gone.
        afterLibraryCall(MOSQ_ERR_SUCCESS);
        return;
    }
    updateWriteInterest();
}

QString MqttClient::withLibraryReason(const QString& reason) const
{
    if (m_libraryError.isEmpty() || reason.contains(m_libraryError))
        return reason;
    return reason + QStringLiteral(" (") + m_libraryError + QLatin1Char(')');
}

void MqttClient::endConnection(const QString& reason)
{
    const QString told = withLibraryReason(reason);
    const bool wasConnected = m_connected;
    const bool takenOver = m_takenOver;
    const qint64 lasted = m_sinceConnected.isValid() ? m_sinceConnected.elapsed() : 0;
    dropClient();
    if (!wasConnected) {
        scheduleRetry();
        emit attemptFailed(told);
        return;
    }
    // A connection the broker ends soon after accepting it, again and
    // again, is most often a session taken over by another client of the
    // same id (brokers before Mosquitto 2.0.15 close it without saying
    // so): the waits go on growing, so that two such clients do not take
    // it from each other every second.
    const bool short_ = takenOver || lasted < kShortConnectionMs;
    m_shortConnections = short_ ? m_shortConnections + 1 : 0;
    if (m_shortConnections < 2)
        m_retryDelayMs = m_settings.firstRetryMs;
    QString why = reason;
    if (m_shortConnections >= 2 && !takenOver)
        why +=
            QStringLiteral(" %1 s after it was accepted (%2 short connections in a row): another "
                           "client with the client id \"%3\" taking the session over (a second "
                           "gateway for this unit?)")
                .arg(double(lasted) / 1000, 0, 'f', 1)
                .arg(m_shortConnections)
                .arg(m_settings.clientId);
    if (m_shortConnections >= kShortConnectionsToGiveUp) {
        // Taking it back would only end the other client's connection in
        // turn, for ever.
        m_running = false;
        m_retry.stop();
        emit sessionTakenOver(why);
        return;
    }
    scheduleRetry();
    emit connectionLost(why);
}

void MqttClient::dropClient()
{
    m_housekeeping.stop();
    m_attemptTimeout.stop();
    // Unregistered before the library closes the socket; deleted later, as
    // this may run inside one of their own signals.
    for (QSocketNotifier** notifier : {&m_readNotifier, &m_writeNotifier}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            (*notifier)->deleteLater();
            *notifier = nullptr;
        }
    }
    if (m_client) {
        mosquitto_destroy(m_client);
        m_client = nullptr;
    }
    m_connected = false;
    m_justConnected = false;
    m_refused = false;
    m_closed = false;
    m_takenOver = false;
    m_endPending = false;
    m_endReason.clear();
    // What the broker did not acknowledge is the caller's to send again.
    m_unacknowledged.clear();
    m_inFlight.clear();
    m_acknowledged.clear();
    m_received.clear();
    m_droppedReceived = 0;
    m_libraryError.clear();
}

void MqttClient::scheduleRetry()
{
    if (!m_running)
        return;
    m_retry.start(m_retryDelayMs);
    m_retryDelayMs = std::min(m_retryDelayMs * 2, m_settings.longestRetryMs);
}

void MqttClient::stop(int timeoutMs)
{
    m_running = false;
    m_retry.stop();
    if (m_lookupId >= 0) {
        QHostInfo::abortHostLookup(m_lookupId);
        m_lookupId = -1;
    }
    if (m_client && m_connected) {
        const QDeadlineTimer deadline(timeoutMs);
        // The library closes the socket the moment the goodbye is written:
        // acknowledgements still unread then make the system reset the
        // connection, and the broker drops what it had not read yet (the
        // last "online" "false" among it) and publishes the last will. So
        // the messages on their way are seen acknowledged first.
        while (m_client && !m_closed && !m_inFlight.isEmpty() && !deadline.hasExpired()) {
            const bool wantWrite = mosquitto_want_write(m_client);
            pollfd socket{mosquitto_socket(m_client), short(POLLIN | (wantWrite ? POLLOUT : 0)), 0};
            if (socket.fd < 0 || ::poll(&socket, 1, int(deadline.remainingTime())) <= 0)
                break;
            if ((socket.revents & POLLOUT) && mosquitto_loop_write(m_client, 1) != MOSQ_ERR_SUCCESS)
                break;
            if ((socket.revents & (POLLIN | POLLHUP | POLLERR)) &&
                mosquitto_loop_read(m_client, 1) != MOSQ_ERR_SUCCESS)
                break;
        }
        mosquitto_disconnect(m_client);
        // What is queued goes out before the goodbye, which closes the
        // socket once written.
        while (m_client && !m_closed && mosquitto_want_write(m_client) && !deadline.hasExpired()) {
            pollfd socket{mosquitto_socket(m_client), POLLOUT, 0};
            if (socket.fd < 0 || ::poll(&socket, 1, int(deadline.remainingTime())) <= 0)
                break;
            if (mosquitto_loop_write(m_client, 1) != MOSQ_ERR_SUCCESS)
                break;
        }
    }
    dropClient();
    m_unacknowledged.clear();
}

int MqttClient::publish(const QString& topic, const QByteArray& payload, bool retain)
{
    if (!m_client || !m_connected || m_closed) {
        m_lastRefusal = QStringLiteral("not connected");
        return 0;
    }
    if (!retain && m_unacknowledged.size() >= kMaxUnacknowledged) {
        m_lastRefusal = QStringLiteral("%1 messages wait for the broker").arg(kMaxUnacknowledged);
        return 0;
    }
    const QByteArray name = topic.toUtf8();
    int mid = 0;
    const int rc =
        mosquitto_publish(m_client, &mid, name.constData(), static_cast<int>(payload.size()),
                          payload.constData(), 1, retain);
    if (rc == MOSQ_ERR_SUCCESS && !retain)
        m_unacknowledged.insert(mid);
    if (rc == MOSQ_ERR_SUCCESS)
        m_inFlight.insert(mid);
    if (rc != MOSQ_ERR_SUCCESS)
        m_lastRefusal = describeError(rc);
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO)
        connectionEndedOutsideLoop(describeError(rc));
    if (m_closed)
        connectionEndedOutsideLoop(m_endReason);
    updateWriteInterest();
    return rc == MOSQ_ERR_SUCCESS ? mid : 0;
}

bool MqttClient::subscribe(const QString& pattern)
{
    if (!m_client || !m_connected || m_closed)
        return false;
    const QByteArray name = pattern.toUtf8();
    const int rc = mosquitto_subscribe(m_client, nullptr, name.constData(), 1);
    if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO)
        connectionEndedOutsideLoop(describeError(rc));
    if (m_closed)
        connectionEndedOutsideLoop(m_endReason);
    updateWriteInterest();
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::connectionEndedOutsideLoop(const QString& reason)
{
    // The caller is in the middle of its own work: the connection is ended
    // from the event loop, and until then nothing more is sent.
    m_closed = true;
    if (m_endReason.isEmpty())
        m_endReason = reason;
    for (QSocketNotifier* notifier : {m_readNotifier, m_writeNotifier}) {
        if (notifier)
            notifier->setEnabled(false);
    }
    if (m_endPending)
        return;
    m_endPending = true;
    QTimer::singleShot(0, this, [this] {
        if (m_endPending)
            afterLibraryCall(MOSQ_ERR_SUCCESS);
    });
}

QString MqttClient::describeError(int rc)
{
    // Above 127: an MQTT 5 reason code the broker gave for closing.
    if (rc == MOSQ_ERR_KEEPALIVE)
        return QStringLiteral("no answer from the broker within the keepalive interval");
    if (rc == MQTT_RC_SESSION_TAKEN_OVER)
        return QStringLiteral("the broker closed the connection: session taken over (another "
                              "client connected with the same client id: a second gateway for "
                              "this unit, or a client id given twice?)");
    QString text = rc == MOSQ_ERR_ERRNO     ? QString::fromLocal8Bit(std::strerror(errno))
                   : rc == MOSQ_ERR_SUCCESS ? QStringLiteral("the connection was closed")
                   : rc >= 128              ? QStringLiteral("the broker closed the connection: ") +
                                     QString::fromUtf8(mosquitto_reason_string(rc))
                               : QString::fromUtf8(mosquitto_strerror(rc));
    // The library's texts are sentences; here they are parts of a line.
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    if (text.size() > 1 && text[0].isUpper() && text[1].isLower())
        text[0] = text[0].toLower();
    return text;
}

void MqttClient::onConnect(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<MqttClient*>(self);
    if (client->m_connected)
        return;
    if (rc == 0) {
        client->m_connected = true;
        client->m_justConnected = true;
        client->m_sinceConnected.start();
        if (client->m_shortConnections == 0)
            client->m_retryDelayMs = client->m_settings.firstRetryMs;
        client->m_attemptTimeout.stop();
        return;
    }
    if (!client->m_olderNow &&
        (rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION || rc == CONNACK_REFUSED_PROTOCOL_VERSION)) {
        // An older broker: the next attempt speaks MQTT 3.1.1.
        client->m_olderOnce = true;
        client->m_refused = true;
        client->m_endReason = QStringLiteral(
            "the broker does not speak MQTT 5; trying 3.1.1 for this connection, which cannot "
            "tell it the largest message the gateway takes: a command message of any size is "
            "read whole (limit it on the broker: message_size_limit)");
        client->m_retryDelayMs = client->m_settings.firstRetryMs;
        return;
    }
    // MQTT 5's reasons for the refusals 3.1.1 has as well, in 3.1.1's words.
    const int v3 = rc == MQTT_RC_BAD_USERNAME_OR_PASSWORD ? CONNACK_REFUSED_BAD_USERNAME_PASSWORD
                   : rc == MQTT_RC_NOT_AUTHORIZED         ? CONNACK_REFUSED_NOT_AUTHORIZED
                                                          : rc;
    // "Connection Refused: not authorised."
    QString why =
        QString::fromUtf8(v3 >= 128 ? mosquitto_reason_string(v3) : mosquitto_connack_string(v3));
    const QString refused = QStringLiteral("Connection Refused: ");
    if (why.startsWith(refused, Qt::CaseInsensitive))
        why = why.mid(refused.size());
    while (why.endsWith(QLatin1Char('.')))
        why.chop(1);
    client->m_refused = true;
    client->m_endReason = QStringLiteral("the broker refused the connection: %1").arg(why);
}

void MqttClient::onDisconnect(mosquitto*, void* self, int rc)
{
    auto* client = static_cast<MqttClient*>(self);
    client->m_closed = true;
    client->m_takenOver = rc == MQTT_RC_SESSION_TAKEN_OVER;
    if (client->m_endReason.isEmpty())
        client->m_endReason = describeError(rc);
}

void MqttClient::onPublish(mosquitto*, void* self, int mid, int reasonCode,
                           const mosquitto_property*)
{
    auto* client = static_cast<MqttClient*>(self);
    client->m_unacknowledged.remove(mid);
    client->m_inFlight.remove(mid);
    client->m_acknowledged.append(Acknowledgement{mid, reasonCode});
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* client = static_cast<MqttClient*>(self);
    if (client->m_received.size() >= kMaxReceivedPerCall) {
        ++client->m_droppedReceived;
        return;
    }
    Received received;
    received.topic = QString::fromUtf8(message->topic);
    if (message->payload && message->payloadlen > 0) {
        const qsizetype limit = client->m_copiedWhole.contains(received.topic)
                                    ? 0
                                    : client->m_settings.maxCopiedPayload;
        const qsizetype size = limit > 0 ? std::min<qsizetype>(message->payloadlen, limit)
                                         : qsizetype(message->payloadlen);
        received.payload = QByteArray(static_cast<const char*>(message->payload), size);
    }
    received.retained = message->retain;
    client->m_received.append(received);
}

void MqttClient::onLog(mosquitto*, void* self, int level, const char* text)
{
    auto* client = static_cast<MqttClient*>(self);
    if (!(level & MOSQ_LOG_ERR) || !text || !client->m_libraryError.isEmpty())
        return;
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify
    // failed": the words after the codes.
    QString error = QString::fromUtf8(text).left(kMaxLibraryErrorChars);
    const qsizetype codes = error.lastIndexOf(QLatin1String("::"));
    if (error.startsWith(QLatin1String("OpenSSL Error")) && codes >= 0)
        error = error.mid(codes + 2);
    else if (error.startsWith(QLatin1String("Error: ")))
        error = error.mid(7);
    error = error.trimmed();
    while (error.endsWith(QLatin1Char('.')))
        error.chop(1);
    client->m_libraryError = error;
}
