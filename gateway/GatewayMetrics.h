#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

// What a gateway tells a Prometheus server that scrapes it: per unit
// whether it answers, its cycles, replies with a bad checksum, link
// losses, commands taken and refused and the age of its last reply; per
// gateway whether the broker is connected, the messages waiting for the
// broker's acknowledgement and the journal's events held and dropped.
namespace GatewayMetrics {

struct Unit {
    QString name;
    bool online = false;
    qint64 cycles = 0;
    qint64 badChecksums = 0;
    qint64 linkLosses = 0;
    qint64 commandsTaken = 0;
    qint64 commandsRefused = 0;
    qint64 msSinceReply = -1; // -1: no reply yet (the series is left out)
};

struct Figures {
    bool brokerConnected = false;
    int unacknowledged = 0;
    qint64 eventsHeld = 0;
    qint64 eventsDropped = 0;
    bool journalOnDisk = true;
    bool journalFull = false;
    QList<Unit> units;
};

// The Prometheus text exposition format (version 0.0.4).
QByteArray render(const Figures& figures);

} // namespace GatewayMetrics

#ifdef TUM_GATEWAY_METRICS
class HttpServer;

// The figures served over HTTP at /metrics (GET and HEAD), made afresh by
// `source` on the event loop for the scrapes that wait together (see
// HttpServer for the bounds and the threads).
class MetricsServer : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
    using Source = std::function<QByteArray()>;

    explicit MetricsServer(Source source, QObject* parent = nullptr);
    ~MetricsServer() override;

    // Listens on `host` (an address) and `port`; false with the reason.
    bool listen(const QString& host, int port, QString* error);
    // The port listened on (useful after asking for port 0).
    int port() const;

private:
    Source m_source;
    std::unique_ptr<HttpServer> m_server;
};
#endif
