#include "GatewayConfig.h"

#include "NetworkAddress.h"
#include "SerialControl.h"
#include "SerialDevices.h"
#include "TlsFiles.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QUrl>

#include <cmath>
#include <optional>

#ifndef TUM_VERSION
#define TUM_VERSION "unknown"
#endif

namespace {

constexpr const char* kProgram = "tavrel-unit-gateway";
constexpr int kMaxUnitName = 64;
constexpr int kMaxStatusIntervalS = 3600;
constexpr qint64 kMaxSecretBytes = 4096;
constexpr int kMaxHistoryIntervalS = 86400;
// The journal's bound: from 64 KB to 16 GB.
constexpr qint64 kMinJournalBytes = 64LL * 1024;
constexpr qint64 kMaxJournalBytes = 16LL * 1024 * 1024 * 1024;
// A discovery prefix beyond this would make topics no broker takes.
constexpr int kMaxDiscoveryPrefixBytes = 256;
// A value from outside shown in a message: at most this many characters.
constexpr int kMaxShownValue = 80;

// Settings that the config file and the command line share, by name.
const char* const kValueSettings[] = {
    "device",           "serial-settings", "handshaking",     "mqtt",      "unit",
    "username",         "password-file",   "ca-file",         "cert-file", "key-file",
    "client-id",        "keepalive",       "status-interval", "state-dir", "journal-size",
    "history-interval",
};
// Only in the config file.
const char* const kFileOnlySettings[] = {"password", "allow-commands", "discovery"};

QString helpText(const QString& program)
{
    return QStringLiteral(
               "Usage: %1 --device PATH --mqtt URL --unit NAME [options]\n"
               "       %1 --config FILE [options]\n"
               "\n"
               "Polls one air-conditioner control unit on a serial line, as the panel does,\n"
               "and publishes it to an MQTT broker under tavrel/NAME/.\n"
               "\n"
               "The unit:\n"
               "  --device PATH            The unit's serial device (/dev/ttyUSB0, a\n"
               "                           /dev/serial/by-id/ name, a pseudo-terminal), or\n"
               "                           a serial device server: tcp://HOST:PORT (raw)\n"
               "                           or rfc2217://HOST:PORT.\n"
               "  --serial-settings TEXT   Speed, parity, data bits, stop bits\n"
               "                           (default 9600,n,8,1).\n"
               "  --handshaking N          Flow control: 0 none, 1 XON/XOFF, 2 RTS/CTS,\n"
               "                           3 both (default 0).\n"
               "  --unit NAME              The unit's name in the topics: letters, digits,\n"
               "                           '-' and '_', at most 64.\n"
               "\n"
               "The broker:\n"
               "  --mqtt URL               mqtt://HOST[:PORT] (default port 1883) or\n"
               "                           mqtts://HOST[:PORT] for TLS (default port 8883).\n"
               "  --username NAME          User name at the broker.\n"
               "  --password-file FILE     The password: the first line of FILE, which\n"
               "                           others must not be able to read. Or set it in\n"
               "                           the config file, or in %2.\n"
               "  --ca-file FILE           Certificate authority for TLS (default: the\n"
               "                           system's, /etc/ssl/certs).\n"
               "  --cert-file FILE         Client certificate for TLS, with --key-file.\n"
               "  --key-file FILE          Its private key (without a pass phrase).\n"
               "  --client-id ID           MQTT client id (default tavrel-unit-gateway-NAME).\n"
               "  --keepalive SECONDS      Keepalive interval, 5 to 65535 (default 30).\n"
               "\n"
               "What is published and taken:\n"
               "  --status-interval SECONDS  At most one status per this many seconds\n"
               "                           (default 1; 0: after every status reply).\n"
               "  --allow-commands         Take commands on tavrel/NAME/set/... (off by\n"
               "                           default: they are not even subscribed).\n"
               "  --discovery[=PREFIX]     Publish Home Assistant discovery messages under\n"
               "                           PREFIX (default homeassistant).\n"
               "\n"
               "What is kept until the broker has it:\n"
               "  --state-dir FOLDER       The journal's folder (default: the service's\n"
               "                           StateDirectory, else ~/.local/state/\n"
               "                           tavrel-unit-gateway/NAME).\n"
               "  --journal-size SIZE      The journal's bound, e.g. 64M (the default),\n"
               "                           512K, 1G; past it the oldest entries go.\n"
               "  --history-interval SECONDS  While the broker is away, one status per\n"
               "                           this many seconds is kept for tavrel/NAME/history\n"
               "                           (default 60; 0: none).\n"
               "\n"
               "  --config FILE            Read settings from FILE: lines 'name = value'\n"
               "                           with the option names above (and 'password',\n"
               "                           'allow-commands = true', 'discovery = true' or a\n"
               "                           prefix); options on the command line win.\n"
               "  -h, --help               Show this help and exit.\n"
               "  -v, --version            Show the version and exit.\n"
               "\n"
               "Logs go to standard error, one line per change of state. Topics and\n"
               "payloads: docs/mqtt.md.\n")
        .arg(program, QLatin1String(GatewayConfig::kPasswordVariable));
}

// Control characters from outside (an escape sequence, a NUL that would cut
// the line) shown as \xNN.
QString escaped(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7f || (u >= 0x80 && u < 0xa0))
            out += QStringLiteral("\\x%1").arg(int(u), 2, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// A value from outside, fit for a message: escaped and cut short.
QString shownValue(const QString& value)
{
    if (value.size() <= kMaxShownValue)
        return escaped(value);
    return escaped(value.left(kMaxShownValue)) +
           QStringLiteral("... (%1 characters)").arg(value.size());
}

GatewayCommandLine failure(const QString& program, const QString& message, bool pointToHelp)
{
    GatewayCommandLine result;
    result.action = GatewayCommandLine::Action::Error;
    result.text = QStringLiteral("%1: %2\n").arg(escaped(program), escaped(message));
    if (pointToHelp)
        result.text += QStringLiteral("Try '%1 --help' for the options.\n").arg(program);
    return result;
}

struct FileValue {
    QString value;
    int line = 0;
};

// "name = value" lines; blank lines and lines starting with "#" or ";" are
// skipped; a value in double quotes keeps its blanks.
std::optional<QMap<QString, FileValue>> readConfigFile(const QString& path, QString* error)
{
    QFile file(path);
    if (!QFileInfo(path).isFile()) {
        *error = QStringLiteral("%1: no such config file").arg(path);
        return std::nullopt;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot be read: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QStringList known;
    for (const char* name : kValueSettings)
        known << QLatin1String(name);
    for (const char* name : kFileOnlySettings)
        known << QLatin1String(name);

    QMap<QString, FileValue> values;
    int number = 0;
    while (!file.atEnd()) {
        ++number;
        const QString line = QString::fromUtf8(file.readLine(64 * 1024)).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) ||
            line.startsWith(QLatin1Char(';')))
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0) {
            *error = QStringLiteral("%1:%2: expected 'name = value'").arg(path).arg(number);
            return std::nullopt;
        }
        const QString name = line.left(equals).trimmed();
        QString value = line.mid(equals + 1).trimmed();
        if (!known.contains(name)) {
            *error = QStringLiteral("%1:%2: unknown setting '%3'")
                         .arg(path)
                         .arg(number)
                         .arg(shownValue(name));
            return std::nullopt;
        }
        if (values.contains(name)) {
            *error = QStringLiteral("%1:%2: '%3' is set twice (first on line %4)")
                         .arg(path)
                         .arg(number)
                         .arg(name)
                         .arg(values.value(name).line);
            return std::nullopt;
        }
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"')) &&
            value.endsWith(QLatin1Char('"')))
            value = value.mid(1, value.size() - 2);
        values.insert(name, FileValue{value, number});
    }
    return values;
}

// Whether every user of the computer may read the file.
bool readableByOthers(const QString& path)
{
    return QFileInfo(path).permissions().testFlag(QFileDevice::ReadOther);
}

// The first line of a file that holds a secret, without its line end.
std::optional<QString> readSecretFile(const QString& path, QString* error)
{
    const QFileInfo info(path);
    if (!info.isFile()) {
        *error = QStringLiteral("password file %1: no such file").arg(path);
        return std::nullopt;
    }
    if (readableByOthers(path)) {
        *error = QStringLiteral("password file %1 can be read by every user; make it private "
                                "first (chmod o-r '%1')")
                     .arg(path);
        return std::nullopt;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("password file %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    QByteArray line = file.readLine(kMaxSecretBytes);
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    if (line.isEmpty()) {
        *error = QStringLiteral("password file %1 is empty").arg(path);
        return std::nullopt;
    }
    return QString::fromUtf8(line);
}

std::optional<bool> parseTruth(const QString& text)
{
    const QString t = text.trimmed().toLower();
    for (const char* yes : {"true", "yes", "on", "1"}) {
        if (t == QLatin1String(yes))
            return true;
    }
    for (const char* no : {"false", "no", "off", "0"}) {
        if (t == QLatin1String(no))
            return false;
    }
    return std::nullopt;
}

// A decimal number and nothing else (a NUL would end the conversion early).
std::optional<double> parseDecimal(const QString& text)
{
    const QString t = text.trimmed();
    for (const QChar c : t) {
        if (!c.isDigit() && !QStringLiteral(".+-eE").contains(c))
            return std::nullopt;
    }
    bool ok = false;
    const double value = t.toDouble(&ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Seconds from 0 to `maxSeconds`, fractions allowed, as whole milliseconds.
std::optional<int> parseIntervalMs(const QString& text, int maxSeconds)
{
    const auto seconds = parseDecimal(text);
    if (!seconds || *seconds < 0 || *seconds > maxSeconds)
        return std::nullopt;
    return int(std::lround(*seconds * 1000));
}

std::optional<int> parseWhole(const QString& text, int lowest, int highest)
{
    // Digits only: the conversion would stop at a NUL and take what stood
    // before it.
    const QString t = text.trimmed();
    for (const QChar c : t) {
        if (!c.isDigit() && c != QLatin1Char('-') && c != QLatin1Char('+'))
            return std::nullopt;
    }
    bool ok = false;
    const int value = t.toInt(&ok);
    if (!ok || value < lowest || value > highest)
        return std::nullopt;
    return value;
}

bool isValidTopicPrefix(const QString& prefix)
{
    if (prefix.isEmpty() || prefix.startsWith(QLatin1Char('/')) ||
        prefix.endsWith(QLatin1Char('/')) || prefix.contains(QLatin1String("//")))
        return false;
    for (const QChar c : prefix) {
        if (c == QLatin1Char('+') || c == QLatin1Char('#') || c.unicode() < 0x20 || c.isSpace())
            return false;
    }
    return true;
}

// "64M", "512K", "1G" or bytes.
std::optional<qint64> parseSize(const QString& text)
{
    QString t = text.trimmed().toUpper();
    if (t.endsWith(QLatin1Char('B')))
        t.chop(1);
    qint64 unit = 1;
    if (t.endsWith(QLatin1Char('K')))
        unit = 1024;
    else if (t.endsWith(QLatin1Char('M')))
        unit = 1024 * 1024;
    else if (t.endsWith(QLatin1Char('G')))
        unit = 1024LL * 1024 * 1024;
    if (unit > 1)
        t.chop(1);
    const auto number = parseDecimal(t);
    if (!number || *number < 0 || *number > 1e12)
        return std::nullopt;
    const double value = *number;
    return qint64(value * double(unit));
}

// The service's state folder (systemd's StateDirectory=, handed over in
// STATE_DIRECTORY), else the user's: ~/.local/state/tavrel-unit-gateway/UNIT.
QString defaultStateDir(const QProcessEnvironment& environment, const QString& unit)
{
    const QString service = environment.value(QStringLiteral("STATE_DIRECTORY"));
    if (!service.isEmpty())
        return service.section(QLatin1Char(':'), 0, 0);
    QString base = environment.value(QStringLiteral("XDG_STATE_HOME"));
    if (base.isEmpty() || QFileInfo(base).isRelative()) {
        const QString home = environment.value(QStringLiteral("HOME"));
        if (home.isEmpty())
            return {};
        base = home + QStringLiteral("/.local/state");
    }
    return base + QStringLiteral("/tavrel-unit-gateway/") + unit;
}

QString checkReadableFile(const QString& what, const QString& path)
{
    const QFileInfo info(path);
    if (!info.isFile())
        return QStringLiteral("%1 %2: no such file").arg(what, path);
    if (!info.isReadable())
        return QStringLiteral("%1 %2 cannot be read").arg(what, path);
    return {};
}

// A broker URL fit for a message: what stands before the last '@' after
// the scheme (a user name, perhaps with a password) is left out.
QString withoutCredentials(const QString& url)
{
    const qsizetype at = url.lastIndexOf(QLatin1Char('@'));
    if (at < 0)
        return url;
    const qsizetype schemeEnd = url.indexOf(QLatin1String("://"));
    const qsizetype start = schemeEnd >= 0 && schemeEnd < at ? schemeEnd + 3 : 0;
    return url.left(start) + QStringLiteral("...@") + url.mid(at + 1);
}

} // namespace

QString GatewayConfig::topicRoot() const
{
    return topicRootOf(unit);
}

QString GatewayConfig::topicRootOf(const QString& unit)
{
    return QLatin1String(kTopicPrefix) + QLatin1Char('/') + unit;
}

QString GatewayConfig::effectiveClientId() const
{
    return broker.clientId.isEmpty() ? QLatin1String(kProgram) + QLatin1Char('-') + unit
                                     : broker.clientId;
}

MqttClient::Settings GatewayConfig::brokerSettings() const
{
    MqttClient::Settings settings = broker;
    settings.clientId = effectiveClientId();
    settings.willTopic = topicRoot() + QStringLiteral("/online");
    settings.willPayload = QByteArrayLiteral("false");
    settings.maxCopiedPayload = kMaxCommandBytes + 1;
    return settings;
}

bool isValidUnitName(const QString& name)
{
    if (name.isEmpty() || name.size() > kMaxUnitName)
        return false;
    for (const QChar c : name) {
        const char16_t u = c.unicode();
        const bool fits = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                          (u >= '0' && u <= '9') || u == '-' || u == '_';
        if (!fits)
            return false;
    }
    return true;
}

GatewayCommandLine parseGatewayCommandLine(const QStringList& arguments,
                                           const QProcessEnvironment& environment)
{
    const QString program = arguments.isEmpty() || QFileInfo(arguments.first()).fileName().isEmpty()
                                ? QString::fromLatin1(kProgram)
                                : QFileInfo(arguments.first()).fileName();

    // "--discovery=PREFIX": a value the parser cannot take on an option that
    // may also stand alone.
    QStringList line = arguments.isEmpty() ? QStringList{program} : arguments;
    for (qsizetype i = 1; i < line.size(); ++i) {
        if (line[i] == QLatin1String("--"))
            break;
        if (line[i].startsWith(QLatin1String("--discovery="))) {
            const QString prefix = line[i].mid(int(qstrlen("--discovery=")));
            line[i] = QStringLiteral("--discovery-prefix");
            line.insert(i + 1, prefix);
            ++i;
        }
    }

    QCommandLineParser parser;
    QMap<QString, QCommandLineOption> valueOptions;
    for (const char* name : kValueSettings) {
        const QString n = QLatin1String(name);
        QCommandLineOption option(n, QString(), QStringLiteral("value"));
        parser.addOption(option);
        valueOptions.insert(n, option);
    }
    const QCommandLineOption config(QStringLiteral("config"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption allowCommands(QStringLiteral("allow-commands"));
    const QCommandLineOption discovery(QStringLiteral("discovery"));
    const QCommandLineOption discoveryPrefix(QStringLiteral("discovery-prefix"), QString(),
                                             QStringLiteral("PREFIX"));
    // Refused with a reason rather than as unknown.
    const QCommandLineOption password(QStringLiteral("password"), QString(),
                                      QStringLiteral("value"));
    for (const QCommandLineOption& option :
         {config, allowCommands, discovery, discoveryPrefix, password})
        parser.addOption(option);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();

    if (!parser.parse(line))
        return failure(program, parser.errorText(), true);
    if (!parser.positionalArguments().isEmpty())
        return failure(program,
                       QStringLiteral("unexpected argument '%1'.")
                           .arg(shownValue(parser.positionalArguments().first())),
                       true);
    if (parser.isSet(help)) {
        GatewayCommandLine result;
        result.action = GatewayCommandLine::Action::Help;
        result.text = helpText(program);
        return result;
    }
    if (parser.isSet(version)) {
        GatewayCommandLine result;
        result.action = GatewayCommandLine::Action::Version;
        result.text = QStringLiteral("%1 %2\n").arg(program, QStringLiteral(TUM_VERSION));
        return result;
    }
    if (parser.isSet(password))
        return failure(program,
                       QStringLiteral("the password is never taken from the command line, where "
                                      "every user can see it: use --password-file FILE, "
                                      "'password = ...' in the config file, or %1.")
                           .arg(QLatin1String(GatewayConfig::kPasswordVariable)),
                       false);
    for (const QCommandLineOption& option : valueOptions) {
        if (parser.values(option).size() > 1)
            return failure(program,
                           QStringLiteral("--%1 is given more than once.").arg(option.names()[0]),
                           true);
    }
    if (parser.values(config).size() > 1 || parser.values(discoveryPrefix).size() > 1)
        return failure(program, QStringLiteral("--config or --discovery given more than once."),
                       true);

    QMap<QString, FileValue> file;
    QString configPath;
    if (parser.isSet(config)) {
        configPath = parser.value(config);
        QString error;
        const auto read = readConfigFile(configPath, &error);
        if (!read)
            return failure(program, error, false);
        file = *read;
    }
    // Where a setting came from, for messages.
    const auto origin = [&](const QString& name) {
        if (parser.isSet(name))
            return QStringLiteral("--") + name;
        return QStringLiteral("%1:%2 (%3)").arg(configPath).arg(file.value(name).line).arg(name);
    };
    const auto given = [&](const QString& name) -> std::optional<QString> {
        if (valueOptions.contains(name) && parser.isSet(name))
            return parser.value(name);
        if (file.contains(name))
            return file.value(name).value;
        return std::nullopt;
    };
    // A file named in the config file may be given relative to its folder:
    // under systemd the config and the files it names are handed over
    // together as credentials, in one folder.
    const auto givenPath = [&](const QString& name) -> std::optional<QString> {
        const auto path = given(name);
        if (!path || parser.isSet(name) || QFileInfo(*path).isAbsolute() || path->isEmpty())
            return path;
        return QFileInfo(configPath).absoluteDir().filePath(*path);
    };
    const auto bad = [&](const QString& name, const QString& message) {
        return failure(program, origin(name) + QStringLiteral(": ") + message, false);
    };

    GatewayCommandLine result;
    GatewayConfig& c = result.config;

    // The unit and its line.
    if (const auto device = given(QStringLiteral("device"))) {
        c.device = SerialDevices::normalisePath(*device);
        if (c.device.isEmpty())
            return bad(QStringLiteral("device"), QStringLiteral("needs the path of a device"));
        QString error;
        if (NetworkAddresses::looksLikeAddress(c.device) &&
            !NetworkAddresses::parse(c.device, &error))
            return bad(QStringLiteral("device"), error);
    } else {
        return failure(program, QStringLiteral("no serial device: give --device PATH."), true);
    }
    if (const auto settings = given(QStringLiteral("serial-settings"))) {
        SerialControl probe;
        try {
            probe.setSettings(settings->trimmed());
        } catch (const SerialError& error) {
            return bad(QStringLiteral("serial-settings"), error.description());
        }
        c.serialSettings = settings->trimmed();
    }
    if (const auto handshaking = given(QStringLiteral("handshaking"))) {
        const auto value = parseWhole(*handshaking, 0, 3);
        if (!value)
            return bad(
                QStringLiteral("handshaking"),
                QStringLiteral("takes 0, 1, 2 or 3, not '%1'").arg(shownValue(*handshaking)));
        c.handshaking = *value;
    }
    if (const auto unit = given(QStringLiteral("unit"))) {
        c.unit = unit->trimmed();
        if (!isValidUnitName(c.unit))
            return bad(QStringLiteral("unit"),
                       QStringLiteral("'%1' is not a unit name: 1 to %2 letters (a-z, A-Z), "
                                      "digits, '-' and '_'")
                           .arg(shownValue(c.unit))
                           .arg(kMaxUnitName));
    } else {
        return failure(program, QStringLiteral("no unit name: give --unit NAME."), true);
    }

    // The broker.
    QString urlUser;
    if (const auto mqtt = given(QStringLiteral("mqtt"))) {
        // A user name and password may stand before the '@': whatever is
        // wrong with the URL, no message repeats that part.
        const QString shown = shownValue(withoutCredentials(mqtt->trimmed()));
        const QUrl url(mqtt->trimmed(), QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.password().isEmpty())
            return bad(QStringLiteral("mqtt"),
                       QStringLiteral("the URL holds a password; give it in the config file, a "
                                      "password file or %1 instead")
                           .arg(QLatin1String(GatewayConfig::kPasswordVariable)));
        if (!url.isValid() || (scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")))
            return bad(QStringLiteral("mqtt"),
                       QStringLiteral("'%1' is not a broker URL: mqtt://HOST[:PORT] or "
                                      "mqtts://HOST[:PORT]")
                           .arg(shown));
        if (url.host().isEmpty())
            return bad(QStringLiteral("mqtt"), QStringLiteral("the URL names no host"));
        if ((!url.path().isEmpty() && url.path() != QLatin1String("/")) || url.hasQuery() ||
            url.hasFragment())
            return bad(QStringLiteral("mqtt"),
                       QStringLiteral("the URL takes a host and a port only, not '%1'").arg(shown));
        c.broker.tls = scheme == QLatin1String("mqtts");
        c.broker.host = url.host();
        c.broker.port = url.port(c.broker.tls ? 8883 : 1883);
        if (c.broker.port < 1)
            return bad(QStringLiteral("mqtt"), QStringLiteral("port 0 is not a broker's port"));
        urlUser = url.userName();
    } else {
        return failure(program, QStringLiteral("no broker: give --mqtt URL (mqtt://HOST[:PORT])."),
                       true);
    }
    if (const auto username = given(QStringLiteral("username"))) {
        if (!urlUser.isEmpty())
            return bad(QStringLiteral("username"),
                       QStringLiteral("the broker URL names a user already"));
        c.broker.username = *username;
        if (c.broker.username.isEmpty())
            return bad(QStringLiteral("username"), QStringLiteral("is empty"));
    } else {
        c.broker.username = urlUser;
    }

    // The password, from exactly one place.
    QStringList sources;
    if (file.contains(QStringLiteral("password")))
        sources << origin(QStringLiteral("password"));
    if (givenPath(QStringLiteral("password-file")))
        sources << origin(QStringLiteral("password-file"));
    const QString fromEnvironment =
        environment.value(QLatin1String(GatewayConfig::kPasswordVariable));
    if (!fromEnvironment.isEmpty())
        sources << QLatin1String(GatewayConfig::kPasswordVariable);
    if (sources.size() > 1)
        return failure(program,
                       QStringLiteral("the password is given in more than one place (%1); give "
                                      "it in one")
                           .arg(sources.join(QStringLiteral(", "))),
                       false);
    if (file.contains(QStringLiteral("password"))) {
        if (readableByOthers(configPath))
            return failure(program,
                           QStringLiteral("%1 holds a password and can be read by every user; "
                                          "make it private first (chmod o-r '%1')")
                               .arg(configPath),
                           false);
        c.broker.password = file.value(QStringLiteral("password")).value;
    } else if (const auto passwordFile = givenPath(QStringLiteral("password-file"))) {
        QString error;
        const auto secret = readSecretFile(*passwordFile, &error);
        if (!secret)
            return bad(QStringLiteral("password-file"), error);
        c.broker.password = *secret;
    } else {
        c.broker.password = fromEnvironment;
    }
    if (!c.broker.password.isEmpty() && c.broker.username.isEmpty())
        return failure(
            program, QStringLiteral("a password needs a user name: give --username NAME."), false);

    for (const auto& [name, target] : {std::pair{QStringLiteral("ca-file"), &c.broker.caFile},
                                       std::pair{QStringLiteral("cert-file"), &c.broker.certFile},
                                       std::pair{QStringLiteral("key-file"), &c.broker.keyFile}}) {
        const auto path = givenPath(name);
        if (!path)
            continue;
        if (!c.broker.tls)
            return bad(name, QStringLiteral("TLS files need an mqtts:// broker URL"));
        const QString problem = checkReadableFile(name, *path);
        if (!problem.isEmpty())
            return bad(name, problem);
        *target = *path;
    }
    if (c.broker.certFile.isEmpty() != c.broker.keyFile.isEmpty())
        return failure(program,
                       QStringLiteral("a client certificate needs both --cert-file and "
                                      "--key-file."),
                       false);
    // Read now, so that a file that cannot serve stops the program here.
    if (!c.broker.caFile.isEmpty()) {
        if (const QString problem = TlsFiles::checkCertificates(c.broker.caFile);
            !problem.isEmpty())
            return bad(QStringLiteral("ca-file"), problem);
    }
    if (!c.broker.certFile.isEmpty()) {
        if (const QString problem = TlsFiles::checkCertificates(c.broker.certFile);
            !problem.isEmpty())
            return bad(QStringLiteral("cert-file"), problem);
        if (const QString problem = TlsFiles::checkPrivateKey(c.broker.keyFile); !problem.isEmpty())
            return bad(QStringLiteral("key-file"), problem);
        if (readableByOthers(c.broker.keyFile))
            return bad(QStringLiteral("key-file"),
                       QStringLiteral("the private key %1 can be read by every user; make it "
                                      "private first (chmod o-r '%1')")
                           .arg(c.broker.keyFile));
        if (const QString problem = TlsFiles::checkKeyMatches(c.broker.certFile, c.broker.keyFile);
            !problem.isEmpty())
            return bad(QStringLiteral("key-file"), problem);
    }
    if (const auto clientId = given(QStringLiteral("client-id"))) {
        c.broker.clientId = clientId->trimmed();
        if (c.broker.clientId.isEmpty())
            return bad(QStringLiteral("client-id"), QStringLiteral("is empty"));
    }
    if (const auto keepAlive = given(QStringLiteral("keepalive"))) {
        const auto value = parseWhole(*keepAlive, 5, 65535);
        if (!value)
            return bad(
                QStringLiteral("keepalive"),
                QStringLiteral("takes 5 to 65535 seconds, not '%1'").arg(shownValue(*keepAlive)));
        c.broker.keepAliveSeconds = *value;
    }

    // What is published and taken.
    if (const auto interval = given(QStringLiteral("status-interval"))) {
        const auto ms = parseIntervalMs(*interval, kMaxStatusIntervalS);
        if (!ms)
            return bad(QStringLiteral("status-interval"),
                       QStringLiteral("takes 0 to %1 seconds, not '%2'")
                           .arg(kMaxStatusIntervalS)
                           .arg(shownValue(*interval)));
        c.statusIntervalMs = *ms;
    }
    if (parser.isSet(allowCommands)) {
        c.allowCommands = true;
    } else if (file.contains(QStringLiteral("allow-commands"))) {
        const auto value = parseTruth(file.value(QStringLiteral("allow-commands")).value);
        if (!value)
            return bad(QStringLiteral("allow-commands"), QStringLiteral("takes true or false"));
        c.allowCommands = *value;
    }
    if (parser.isSet(discoveryPrefix)) {
        c.discovery = true;
        c.discoveryPrefix = parser.value(discoveryPrefix);
    } else if (parser.isSet(discovery)) {
        c.discovery = true;
    } else if (file.contains(QStringLiteral("discovery"))) {
        const QString value = file.value(QStringLiteral("discovery")).value;
        if (const auto truth = parseTruth(value)) {
            c.discovery = *truth;
        } else {
            c.discovery = true;
            c.discoveryPrefix = value;
        }
    }
    if (c.discovery && (!isValidTopicPrefix(c.discoveryPrefix) ||
                        c.discoveryPrefix.toUtf8().size() > kMaxDiscoveryPrefixBytes))
        return failure(program,
                       QStringLiteral("'%1' is not a discovery prefix: a topic of at most %2 "
                                      "bytes without '+', '#', blanks or a '/' at either end")
                           .arg(shownValue(c.discoveryPrefix))
                           .arg(kMaxDiscoveryPrefixBytes),
                       false);

    // What is kept until the broker has it.
    if (const auto folder = given(QStringLiteral("state-dir"))) {
        c.stateDir = *folder;
        if (c.stateDir.trimmed().isEmpty())
            return bad(QStringLiteral("state-dir"), QStringLiteral("is empty"));
    } else {
        c.stateDir = defaultStateDir(environment, c.unit);
    }
    if (const auto size = given(QStringLiteral("journal-size"))) {
        const auto bytes = parseSize(*size);
        if (!bytes || *bytes < kMinJournalBytes || *bytes > kMaxJournalBytes)
            return bad(QStringLiteral("journal-size"),
                       QStringLiteral("takes a size from 64K to 16G (e.g. 64M), not '%1'")
                           .arg(shownValue(*size)));
        c.journalMaxBytes = *bytes;
    }
    if (const auto interval = given(QStringLiteral("history-interval"))) {
        const auto ms = parseIntervalMs(*interval, kMaxHistoryIntervalS);
        if (!ms)
            return bad(QStringLiteral("history-interval"),
                       QStringLiteral("takes 0 to %1 seconds, not '%2'")
                           .arg(kMaxHistoryIntervalS)
                           .arg(shownValue(*interval)));
        c.historyIntervalMs = *ms;
    }
    return result;
}
