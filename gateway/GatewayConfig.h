#pragma once

#include "MqttClient.h"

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
    int statusIntervalMs = 1000;
    bool discovery = false;
    QString discoveryPrefix = QStringLiteral("homeassistant");

    // What is kept until the broker has it: the journal's folder (empty:
    // memory only), its bound, and how often the status is sampled into it
    // while the broker is away (0: never).
    QString stateDir;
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

struct GatewayCommandLine {
    enum class Action { Run, Help, Version, Error };
    // The exit status of a command line or config file that cannot be used.
    static constexpr int kUsageError = 2;

    Action action = Action::Run;
    GatewayConfig config;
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
