#pragma once

#include "GatewayConfig.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class BrokerHub;
class Gateway;
class MetricsServer;
class WebView;
class ModbusServer;
class MqttClient;

// One gateway process: one unit, or every unit of a site. Each unit has its
// own serial control, UnitSession (request cycle, watchdog, record loads)
// and Gateway (command queue, retained state); they share one event loop,
// one broker connection and one journal, and nothing in one unit waits for
// another: a silent, missing, refusing or flooding line costs its own
// unit's handlers and nothing else. The optional metrics endpoint tells how
// each is.
//
// A site's configuration can be applied again while it runs (reload()):
// units added start, units removed stop (their `online` "false"), units
// whose line or topics changed start afresh, and the others go on polling
// untouched.
class SiteGateway : public QObject {
    Q_OBJECT
public:
    using LogSink = std::function<void(const QString& line)>;
    // The exit status of a gateway that gave its broker session up to
    // another client of the same id.
    static constexpr int kSessionTakenOverExit = 3;

    explicit SiteGateway(SiteConfig config, QObject* parent = nullptr);
    ~SiteGateway() override;

    void setLog(LogSink log) { m_log = std::move(log); }
    void setVersion(const QString& version) { m_version = version; }

    // Starts every unit, the metrics endpoint and the broker connection.
    // 0 when running; else the exit status, with the reason in `error`
    // (GatewayCommandLine::kUsageError for a configuration that can never
    // run: a unit's device that is no terminal).
    int start(QString* error);
    // Every unit's `online` "false", the gateway's too, a goodbye to the
    // broker, every port closed.
    void stop();

    // Applies a site's configuration read again. Refused as a whole, with
    // the reason in `error` and nothing changed, when it cannot be applied
    // (not a site's, the journal moved, a device that is no terminal, a
    // metrics address that cannot be listened on). `summary` tells what
    // changed.
    bool reload(const SiteConfig& next, QString* error, QString* summary);

    const SiteConfig& config() const { return m_config; }
    QStringList unitNames() const;
    // The metrics in Prometheus's text format.
    QByteArray metricsText() const;
    // Where the metrics are served ("127.0.0.1:9101"); empty when off.
    QString metricsAddress() const;
    // Where the web view is served ("127.0.0.1:8080"); empty when off.
    QString httpAddress() const;
    // The unit of a Modbus unit id; nullptr for none. A gateway of one unit
    // also answers to 0 and 255, the ids a client gives a device of its own.
    Gateway* modbusUnit(int unitId) const;

signals:
    // The gateway cannot go on (its broker session taken over again and
    // again): stop it with this exit status.
    void stopRequested(int status);

private:
    struct Unit;
    void watchClient();
    std::unique_ptr<Unit> makeUnit(const GatewayConfig& config);
    bool startUnit(Unit& unit, QString* error);
    const BrokerHub& hub() const;
    void log(const QString& line) const;
    std::unique_ptr<ModbusServer> listenForModbus(const SiteConfig& config, QString* error);
    void mapModbusUnits();
#ifdef TUM_GATEWAY_METRICS
    std::unique_ptr<MetricsServer> listenForMetrics(const SiteConfig& config, QString* error) const;
#endif

    SiteConfig m_config;
    LogSink m_log;
    QString m_version;
    std::unique_ptr<MqttClient> m_client;
    // A site's; a gateway of one unit has its own in its Gateway.
    std::unique_ptr<BrokerHub> m_hub;
    std::vector<std::unique_ptr<Unit>> m_units;
    std::unique_ptr<ModbusServer> m_modbus;
    QHash<int, Gateway*> m_modbusUnits;
#ifdef TUM_GATEWAY_METRICS
    std::unique_ptr<MetricsServer> m_metrics;
    std::unique_ptr<WebView> m_web;
    bool listenForWeb(QString* error);
#endif
};
