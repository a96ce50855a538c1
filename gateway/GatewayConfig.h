#pragma once

#include "MqttClient.h"

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Everything a gateway run needs, from the command line and the config file
// (the command line wins), with the password from exactly one place: the
// config file ("password" or "password-file"), --password-file, or the
// environment variable TAVREL_MQTT_PASSWORD. Never from the command line
// itself, and never in the broker's URL.
struct GatewayConfig {
    static constexpr const char* kPasswordVariable = "TAVREL_MQTT_PASSWORD";
    static constexpr const char* kTopicPrefix = "tavrel";
    // The longest command payload taken; longer ones are refused unread.
    static constexpr int kMaxCommandBytes = 64;

    // The serial side.
    QString device;
    QString serialSettings = QStringLiteral("9600,n,8,1");
    int handshaking = 0;

    // The broker; an empty client id stands for "tavrel-unit-gateway-<unit>",
    // and the last will is set by brokerSettings().
    MqttClient::Settings broker;

    // What is published and taken.
    QString unit;
    bool allowCommands = false;
    // The unit's Modbus unit id (kMinModbusUnitId to kMaxModbusUnitId): one
    // unit's 1 unless its config names another; a site's units without one
    // of their own get the lowest free ids in the order of the config. 0:
    // none ('modbus-unit-id = none', or more units than Modbus has ids).
    static constexpr int kMinModbusUnitId = 1;
    static constexpr int kMaxModbusUnitId = 247;
    int modbusUnitId = 0;
    int statusIntervalMs = 1000;
    bool discovery = false;
    QString discoveryPrefix = QStringLiteral("homeassistant");

    // What is kept until the broker has it: the journal's folder (empty:
    // memory only), its bound, and how often the status is sampled into it
    // while the broker is away (0: never).
    QString stateDir;
    // Whose folder it is when not given, for the log ("the default
    // folder; ..."); empty when given.
    QString stateDirOrigin;
    qint64 journalMaxBytes = 64LL * 1024 * 1024;
    int historyIntervalMs = 60000;

    // "tavrel/<unit>"
    QString topicRoot() const;
    static QString topicRootOf(const QString& unit);
    QString effectiveClientId() const;
    // The broker connection these settings ask for, with "online" "false"
    // as the last will; of a received payload no more is copied than a
    // command can hold and one byte to tell a longer one.
    MqttClient::Settings brokerSettings() const;
};

// What one gateway process runs: one unit (the command line, or a config
// file without sections) or a site, many units sharing one broker
// connection, one journal and one metrics endpoint.
struct SiteConfig {
    // At most this many units in one process; more are refused.
    static constexpr int kMaxUnits = 512;
    // The name a site's unit may not take: its topics would meet the
    // gateway's own under tavrel/gateway/.
    static constexpr const char* kReservedUnitName = "gateway";

    // The gateway's own name in tavrel/gateway/<name>/online; empty for one
    // unit, which keeps its own online topic as the last will.
    QString name;
    // The broker; an empty client id stands for "tavrel-gateway-<name>"
    // (one unit: the unit's default).
    MqttClient::Settings broker;
    QString stateDir;
    QString stateDirOrigin; // as in GatewayConfig
    qint64 journalMaxBytes = 64LL * 1024 * 1024;
    // The Prometheus endpoint: off while the port is 0.
    QString metricsHost;
    int metricsPort = 0;
    // The web view (and the metrics at /metrics): off while the port is 0.
    // The token a request must bear (empty: none asked, and no commands).
    QString httpHost;
    int httpPort = 0;
    QString httpToken;
    // The Modbus TCP server: off while the port is 0.
    QString modbusHost;
    int modbusPort = 0;
    // In the order of the config: its sections, then the units folder's
    // files by name.
    QList<GatewayConfig> units;

    bool isSite() const { return !name.isEmpty(); }
    // "tavrel/gateway/<name>/online" for a site, empty for one unit.
    QString gatewayOnlineTopic() const;
    // What the journal files the gateway's own entries under, so that they
    // go to tavrel/gateway/<name>/...
    QString gatewayJournalUnit() const;
    QString effectiveClientId() const;
    // The broker connection: for a site the gateway's online topic is the
    // last will; for one unit exactly what the unit's settings ask for.
    MqttClient::Settings brokerSettings() const;
};

// Whether two configurations of one unit poll and publish alike, the
// settings shared by a site left aside.
bool sameUnitSettings(const GatewayConfig& a, const GatewayConfig& b);

struct GatewayCommandLine {
    enum class Action { Run, Help, Version, Error };
    // The exit status of a command line or config file that cannot be used.
    static constexpr int kUsageError = 2;

    Action action = Action::Run;
    // One unit: its settings (for a site, those of no unit).
    GatewayConfig config;
    // What runs: one unit (a copy of `config`) or a site.
    SiteConfig site;
    // Help and Version: the text for standard output. Error: the message
    // for standard error.
    QString text;
};

// Reads the command line (`arguments` as in main(), the program first), the
// config file it names and the environment. Needs no application object.
// Every file named (config, password, certificates) is checked here, so that
// a run that starts does not stop later for a typing error.
GatewayCommandLine parseGatewayCommandLine(
    const QStringList& arguments,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// A unit name fit for topics and service instances: 1 to 64 letters (a-z,
// A-Z), digits, "-" and "_".
bool isValidUnitName(const QString& name);

// The gateway's name when the config gives none: the computer's host name
// up to its first dot, or "site" when that is no valid name.
QString defaultGatewayName();
