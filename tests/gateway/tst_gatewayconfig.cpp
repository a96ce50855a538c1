#include "Discovery.h"
#include "GatewayConfig.h"
#include "TestCertificates.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(GatewayCommandLine::Action)

namespace {

const QString kProgram = QStringLiteral("/usr/bin/tavrel-unit-gateway");

QStringList line(const QStringList& options)
{
    return QStringList{kProgram} + options;
}

QStringList minimal()
{
    return {"--device", "/dev/ttyUSB0", "--mqtt", "mqtt://broker.example", "--unit", "room1"};
}

} // namespace

// The gateway's command line and config file: what each setting becomes,
// where the password may come from, and the refusals, parsed and in the
// real program.
class GatewayConfigTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void settings_data();
    void settings();
    void refused_data();
    void refused();
    void configFile();
    void commandLineWinsOverConfigFile();
    void configFileErrorsNameTheLine_data();
    void configFileErrorsNameTheLine();
    void marksInValues_data();
    void marksInValues();
    void passwordSources_data();
    void passwordSources();
    void filesRelativeToConfigFile();
    void tlsFilesCheckedAtStart_data();
    void tlsFilesCheckedAtStart();
    void programExitStatus_data();
    void programExitStatus();
    void keptSettings_data();
    void keptSettings();
    void entityIdsValidAndDistinct();
    void journalFolderToldAtStart_data();
    void journalFolderToldAtStart();

private:
    QString write(const QString& name, const QByteArray& text,
                  QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner);
    std::unique_ptr<QTemporaryDir> m_dir;
};

void GatewayConfigTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString GatewayConfigTest::write(const QString& name, const QByteArray& text,
                                 QFile::Permissions permissions)
{
    const QString path = m_dir->filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(text);
    file.close();
    file.setPermissions(permissions);
    return path;
}

void GatewayConfigTest::settings_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("username");
    QTest::addColumn<int>("statusIntervalMs");
    QTest::addColumn<bool>("allowCommands");
    QTest::addColumn<QString>("discovery"); // the prefix, or empty when off

    QTest::newRow("defaults") << minimal() << "broker.example" << 1883 << false << "" << 1000
                              << false << "";
    QTest::newRow("port") << QStringList{"--device", "ttyUSB0", "--mqtt", "mqtt://10.0.0.5:1884",
                                         "--unit",   "a"}
                          << "10.0.0.5" << 1884 << false << "" << 1000 << false << "";
    QTest::newRow("tls default port")
        << QStringList{"--device", "/dev/ttyS0", "--mqtt", "mqtts://broker", "--unit", "a"}
        << "broker" << 8883 << true << "" << 1000 << false << "";
    QTest::newRow("scheme in capitals")
        << QStringList{"--device", "/dev/ttyS0", "--mqtt", "MQTT://broker", "--unit", "a"}
        << "broker" << 1883 << false << "" << 1000 << false << "";
    QTest::newRow("ipv6") << QStringList{"--device",          "/dev/ttyS0", "--mqtt",
                                         "mqtt://[::1]:1999", "--unit",     "a"}
                          << "::1" << 1999 << false << "" << 1000 << false << "";
    QTest::newRow("user in url") << QStringList{"--device",         "/dev/ttyS0", "--mqtt",
                                                "mqtt://gw@broker", "--unit",     "a"}
                                 << "broker" << 1883 << false << "gw" << 1000 << false << "";
    QTest::newRow("username option")
        << minimal() + QStringList{"--username", "gw"} << "broker.example" << 1883 << false << "gw"
        << 1000 << false << "";
    QTest::newRow("status interval half a second")
        << minimal() + QStringList{"--status-interval", "0.5"} << "broker.example" << 1883 << false
        << "" << 500 << false << "";
    QTest::newRow("status after every reply")
        << minimal() + QStringList{"--status-interval", "0"} << "broker.example" << 1883 << false
        << "" << 0 << false << "";
    QTest::newRow("commands") << minimal() + QStringList{"--allow-commands"} << "broker.example"
                              << 1883 << false << "" << 1000 << true << "";
    QTest::newRow("discovery") << minimal() + QStringList{"--discovery"} << "broker.example" << 1883
                               << false << "" << 1000 << false << "homeassistant";
    QTest::newRow("discovery with prefix")
        << minimal() + QStringList{"--discovery=ha/test"} << "broker.example" << 1883 << false << ""
        << 1000 << false << "ha/test";
    // Near the gateway's own topics, but not among them.
    QTest::newRow("discovery prefix that begins like the gateway's")
        << minimal() + QStringList{"--discovery=tavrel-ha"} << "broker.example" << 1883 << false
        << "" << 1000 << false << "tavrel-ha";
    QTest::newRow("discovery prefix that holds the gateway's")
        << minimal() + QStringList{"--discovery=ha/tavrel"} << "broker.example" << 1883 << false
        << "" << 1000 << false << "ha/tavrel";
}

void GatewayConfigTest::settings()
{
    QFETCH(QStringList, options);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, tls);
    QFETCH(QString, username);
    QFETCH(int, statusIntervalMs);
    QFETCH(bool, allowCommands);
    QFETCH(QString, discovery);
    QProcessEnvironment empty;
    const GatewayCommandLine result = parseGatewayCommandLine(line(options), empty);
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    const GatewayConfig& c = result.config;
    QVERIFY(c.device.startsWith(QLatin1String("/dev/tty")));
    QCOMPARE(c.broker.host, host);
    QCOMPARE(c.broker.port, port);
    QCOMPARE(c.broker.tls, tls);
    QCOMPARE(c.broker.username, username);
    QCOMPARE(c.broker.password, QString());
    QCOMPARE(c.statusIntervalMs, statusIntervalMs);
    QCOMPARE(c.allowCommands, allowCommands);
    QCOMPARE(c.discovery, !discovery.isEmpty());
    if (c.discovery)
        QCOMPARE(c.discoveryPrefix, discovery);
    QCOMPARE(c.topicRoot(), QStringLiteral("tavrel/") + c.unit);
    QCOMPARE(c.effectiveClientId(), QStringLiteral("tavrel-unit-gateway-") + c.unit);
}

void GatewayConfigTest::refused_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("message"); // a part of it

    QTest::newRow("no device") << QStringList{"--mqtt", "mqtt://b", "--unit", "a"}
                               << "no serial device";
    QTest::newRow("device address without a port")
        << QStringList{"--device", "tcp://ds1", "--mqtt", "mqtt://b", "--unit", "a"}
        << "--device: The address \"tcp://ds1\" has no port";
    QTest::newRow("device address with port 0")
        << QStringList{"--device", "rfc2217://ds1:0", "--mqtt", "mqtt://b", "--unit", "a"}
        << "a port is a number from 1 to 65535";
    QTest::newRow("no broker") << QStringList{"--device", "/dev/ttyS0", "--unit", "a"}
                               << "no broker";
    QTest::newRow("no unit") << QStringList{"--device", "/dev/ttyS0", "--mqtt", "mqtt://b"}
                             << "no unit name";
    QTest::newRow("unit with a slash")
        << QStringList{"--device", "/dev/ttyS0", "--mqtt", "mqtt://b", "--unit", "a/b"}
        << "'a/b' is not a unit name";
    QTest::newRow("unit with a wildcard")
        << QStringList{"--device", "/dev/ttyS0", "--mqtt", "mqtt://b", "--unit", "room#"}
        << "is not a unit name";
    QTest::newRow("unit named gateway")
        << QStringList{"--device", "/dev/ttyS0", "--mqtt", "mqtt://b", "--unit", "gateway"}
        << "--unit: 'gateway' is not a unit name: tavrel/gateway/ holds the gateways' own topics";
    QTest::newRow("unit too long")
        << QStringList{"--device", "/dev/ttyS0", "--mqtt",
                       "mqtt://b", "--unit",     QString(65, QLatin1Char('u'))}
        << "1 to 64 letters";
    QTest::newRow("http url") << QStringList{"--device", "/dev/ttyS0", "--mqtt",
                                             "http://b", "--unit",     "a"}
                              << "is not a broker URL";
    QTest::newRow("bare host") << QStringList{"--device", "/dev/ttyS0", "--mqtt",
                                              "broker",   "--unit",     "a"}
                               << "is not a broker URL";
    QTest::newRow("url with a path")
        << QStringList{"--device", "/dev/ttyS0", "--mqtt", "mqtt://b/x", "--unit", "a"}
        << "a host and a port only";
    QTest::newRow("password in url")
        << QStringList{"--device", "/dev/ttyS0", "--mqtt", "mqtt://u:secret@b", "--unit", "a"}
        << "the URL holds a password";
    // Whatever the URL's fault, nothing before its '@' is repeated.
    const auto withUrl = [](const QString& url) {
        return QStringList{"--device", "/dev/ttyS0", "--mqtt", url, "--unit", "a"};
    };
    QTest::newRow("password with a blank") << withUrl("mqtt://gw:secret Pw@host") << "--mqtt: ";
    QTest::newRow("password with a bad escape")
        << withUrl("mqtt://gw:secret%zz@host") << "--mqtt: ";
    QTest::newRow("password with a hash") << withUrl("mqtt://gw:sec#secret@host") << "--mqtt: ";
    QTest::newRow("password with a slash") << withUrl("mqtt://gw:sec/secret@host") << "--mqtt: ";
    QTest::newRow("password and port 99999")
        << withUrl("mqtt://gw:secret@host:99999") << "--mqtt: ";
    QTest::newRow("user and port 99999") << withUrl("mqtt://secret@host:99999") << "--mqtt: ";
    QTest::newRow("password option")
        << minimal() + QStringList{"--password", "secret"} << "never taken from the command line";
    QTest::newRow("tls file without tls")
        << minimal() + QStringList{"--ca-file", "/etc/hostname"} << "need an mqtts:// broker URL";
    QTest::newRow("handshaking 4")
        << minimal() + QStringList{"--handshaking", "4"} << "takes 0, 1, 2 or 3";
    QTest::newRow("serial settings")
        << minimal() + QStringList{"--serial-settings", "9600,x,8,1"} << "--serial-settings: ";
    QTest::newRow("keepalive 2") << minimal() + QStringList{"--keepalive", "2"}
                                 << "takes 5 to 65535 seconds";
    QTest::newRow("negative interval")
        << minimal() + QStringList{"--status-interval", "-1"} << "takes 0 to 3600 seconds";
    QTest::newRow("bad discovery prefix")
        << minimal() + QStringList{"--discovery=ha/#"} << "is not a discovery prefix";
    QTest::newRow("discovery prefix of the broker's")
        << minimal() + QStringList{"--discovery=$SYS/x"}
        << "'$SYS/x' is not a discovery prefix: topics that begin with '$' are the broker's own";
    QTest::newRow("discovery prefix $ alone")
        << minimal() + QStringList{"--discovery=$"} << "begin with '$' are the broker's own";
    QTest::newRow("discovery prefix the gateway's")
        << minimal() + QStringList{"--discovery=tavrel"}
        << "'tavrel' is not a discovery prefix: tavrel and the topics below it are the gateways' "
           "own";
    QTest::newRow("discovery prefix a command topic")
        << minimal() + QStringList{"--discovery=tavrel/p1/set"} << "are the gateways' own";
    QTest::newRow("discovery prefix under the gateway's")
        << minimal() + QStringList{"--discovery=tavrel/ha"} << "are the gateways' own";
    QTest::newRow("discovery prefix with +")
        << minimal() + QStringList{"--discovery=ha/+/x"} << "is not a discovery prefix";
    QTest::newRow("escape sequence in a value")
        << minimal() + QStringList{"--keepalive", "\x1b[2J\x1b[31m5"} << "not '\\x1b[2J\\x1b[31m5'";
    QTest::newRow("NUL in a value")
        << minimal() + QStringList{"--handshaking", QString::fromLatin1("1\0x", 3)}
        << "not '1\\x00x'";
    QTest::newRow("discovery prefix of 70000 characters")
        << minimal() + QStringList{"--discovery=" + QString(70000, QLatin1Char('h'))}
        << "(70000 characters)' is not a discovery prefix: a topic of at most 256 bytes";
    QTest::newRow("journal too small")
        << minimal() + QStringList{"--journal-size", "1K"} << "takes a size from 64K to 16G";
    QTest::newRow("journal size not a size")
        << minimal() + QStringList{"--journal-size", "lots"} << "not 'lots'";
    QTest::newRow("negative history interval")
        << minimal() + QStringList{"--history-interval", "-5"} << "takes 0 to 86400 seconds";
    QTest::newRow("device twice") << minimal() + QStringList{"--device", "/dev/ttyS1"}
                                  << "--device is given more than once";
    QTest::newRow("unknown option")
        << minimal() + QStringList{"--bogus"} << "Unknown option 'bogus'";
    QTest::newRow("missing config file")
        << minimal() + QStringList{"--config", "/nonexistent/x.conf"} << "no such config file";
}

void GatewayConfigTest::refused()
{
    QFETCH(QStringList, options);
    QFETCH(QString, message);
    const GatewayCommandLine result = parseGatewayCommandLine(line(options), {});
    QCOMPARE(result.action, GatewayCommandLine::Action::Error);
    QVERIFY2(result.text.contains(message), qPrintable(result.text));
    QVERIFY(result.text.startsWith(QLatin1String("tavrel-unit-gateway: ")));
    // A password given on the command line is never repeated.
    QVERIFY(!result.text.contains(QLatin1String("secret")));
    // Nothing from outside can drive the terminal or cut the line short,
    // and no value fills a screen.
    for (const QChar c : result.text)
        QVERIFY(c.unicode() >= 0x20 || c == QLatin1Char('\n'));
    QVERIFY(result.text.size() < 1000);
}

void GatewayConfigTest::keptSettings_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("environment"); // NAME=VALUE, or empty
    QTest::addColumn<QString>("stateDir");
    QTest::addColumn<qint64>("journalBytes");
    QTest::addColumn<int>("historyMs");

    QTest::newRow("service's state folder")
        << minimal() << "STATE_DIRECTORY=/var/lib/tavrel-unit-gateway/room1"
        << "/var/lib/tavrel-unit-gateway/room1" << 64LL * 1024 * 1024 << 60000;
    QTest::newRow("by hand: the user's state folder")
        << minimal() << "HOME=/home/op"
        << "/home/op/.local/state/tavrel-unit-gateway/room1" << 64LL * 1024 * 1024 << 60000;
    QTest::newRow("XDG_STATE_HOME")
        << minimal() << "XDG_STATE_HOME=/srv/state"
        << "/srv/state/tavrel-unit-gateway/room1" << 64LL * 1024 * 1024 << 60000;
    QTest::newRow("given") << minimal() + QStringList{"--state-dir",        "/data/gw",
                                                      "--journal-size",     "512K",
                                                      "--history-interval", "0"}
                           << "STATE_DIRECTORY=/var/lib/x"
                           << "/data/gw" << 512LL * 1024 << 0;
    QTest::newRow("size in gigabytes, history every 10 s")
        << minimal() + QStringList{"--journal-size", "1G", "--history-interval", "10"} << ""
        << "" << 1024LL * 1024 * 1024 << 10000;
}

void GatewayConfigTest::keptSettings()
{
    QFETCH(QStringList, options);
    QFETCH(QString, environment);
    QFETCH(QString, stateDir);
    QFETCH(qint64, journalBytes);
    QFETCH(int, historyMs);
    QProcessEnvironment env;
    if (!environment.isEmpty())
        env.insert(environment.section(QLatin1Char('='), 0, 0),
                   environment.section(QLatin1Char('='), 1));
    const GatewayCommandLine result = parseGatewayCommandLine(line(options), env);
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    QCOMPARE(result.config.stateDir, stateDir);
    QCOMPARE(result.config.journalMaxBytes, journalBytes);
    QCOMPARE(result.config.historyIntervalMs, historyMs);
}

void GatewayConfigTest::entityIdsValidAndDistinct()
{
    // Home Assistant's entity ids: lower-case letters, digits, single '_'
    // neither first nor last. Names that differ keep apart.
    const QStringList names{"room1", "Room1", "ROOM1", "room-1", "room_1", "Room-1_",
                            "_x",    "x__y",  "x_y",   "9",      "A-B-C",  "a_b_c"};
    const QRegularExpression valid(QStringLiteral("^(?!_)(?!.*__)[a-z0-9_]+(?<!_)$"));
    QSet<QString> ids;
    for (const QString& name : names) {
        const QString id = Discovery::entityObjectId(name);
        QVERIFY2(valid.match(id).hasMatch(), qPrintable(name + QStringLiteral(" -> ") + id));
        QVERIFY2(!ids.contains(id), qPrintable(name + QStringLiteral(" shares ") + id));
        ids.insert(id);
    }
    // A name that fits as it is stays as it is.
    QCOMPARE(Discovery::entityObjectId(QStringLiteral("room1")), QStringLiteral("tavrel_room1"));
}

void GatewayConfigTest::configFile()
{
    const QString path = write(QStringLiteral("room1.conf"), "# a comment\n"
                                                             "; another\n"
                                                             "\n"
                                                             "device = /dev/ttyUSB3\n"
                                                             "serial-settings = 19200,e,7,2\n"
                                                             "handshaking = 2\n"
                                                             "unit = room1\n"
                                                             "mqtt = mqtts://broker.example:9883\n"
                                                             "username = gateway\n"
                                                             "password = \" with blanks \"\n"
                                                             "client-id = site-7\n"
                                                             "keepalive = 60\n"
                                                             "status-interval = 2.5\n"
                                                             "allow-commands = yes\n"
                                                             "discovery = homeassistant2\n");
    const GatewayCommandLine result =
        parseGatewayCommandLine(line({"--config", path}), QProcessEnvironment());
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    const GatewayConfig& c = result.config;
    QCOMPARE(c.device, QStringLiteral("/dev/ttyUSB3"));
    QCOMPARE(c.serialSettings, QStringLiteral("19200,e,7,2"));
    QCOMPARE(c.handshaking, 2);
    QCOMPARE(c.unit, QStringLiteral("room1"));
    QCOMPARE(c.broker.host, QStringLiteral("broker.example"));
    QCOMPARE(c.broker.port, 9883);
    QVERIFY(c.broker.tls);
    QCOMPARE(c.broker.username, QStringLiteral("gateway"));
    QCOMPARE(c.broker.password, QStringLiteral(" with blanks "));
    QCOMPARE(c.effectiveClientId(), QStringLiteral("site-7"));
    QCOMPARE(c.broker.keepAliveSeconds, 60);
    QCOMPARE(c.statusIntervalMs, 2500);
    QVERIFY(c.allowCommands);
    QVERIFY(c.discovery);
    QCOMPARE(c.discoveryPrefix, QStringLiteral("homeassistant2"));
}

void GatewayConfigTest::commandLineWinsOverConfigFile()
{
    // The service names the unit after its instance, whatever the file says.
    const QString path = write(QStringLiteral("a.conf"), "device = /dev/ttyUSB3\n"
                                                         "unit = from-file\n"
                                                         "mqtt = mqtt://file-broker\n"
                                                         "allow-commands = false\n");
    const GatewayCommandLine result = parseGatewayCommandLine(
        line({"--config", path, "--unit", "from-line", "--mqtt", "mqtt://line-broker"}), {});
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    QCOMPARE(result.config.unit, QStringLiteral("from-line"));
    QCOMPARE(result.config.broker.host, QStringLiteral("line-broker"));
    QCOMPARE(result.config.device, QStringLiteral("/dev/ttyUSB3"));
    QVERIFY(!result.config.allowCommands);
}

void GatewayConfigTest::configFileErrorsNameTheLine_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown setting") << QByteArray("device = /dev/ttyS0\ncolour = red\n")
                                     << "a.conf:2: unknown setting 'colour'";
    QTest::newRow("no equals sign")
        << QByteArray("\n\ndevice /dev/ttyS0\n") << "a.conf:3: expected 'name = value'";
    QTest::newRow("set twice") << QByteArray("unit = a\nunit = b\n")
                               << "a.conf:2: 'unit' is set twice (first on line 1)";
    QTest::newRow("bad value") << QByteArray("device = /dev/ttyS0\nunit = a\nmqtt = mqtt://b\n"
                                             "keepalive = soon\n")
                               << "a.conf:4 (keepalive): takes 5 to 65535 seconds";
    QTest::newRow("bad truth") << QByteArray("device = /dev/ttyS0\nunit = a\nmqtt = mqtt://b\n"
                                             "allow-commands = maybe\n")
                               << "a.conf:4 (allow-commands): takes true or false";
    QTest::newRow("config inside config")
        << QByteArray("config = other.conf\n") << "a.conf:1: unknown setting 'config'";
    // What a run needs and the file lacks: the file, and the line it takes.
    QTest::newRow("no unit name")
        << QByteArray("device = /dev/ttyS0\nmqtt = mqtt://b\n")
        << "a.conf: no unit name: set 'unit = NAME' in it, or give --unit NAME.";
    QTest::newRow("no device") << QByteArray("unit = a\nmqtt = mqtt://b\n")
                               << "a.conf: no serial device: set 'device = PATH' in it, or give "
                                  "--device PATH.";
    QTest::newRow("no broker")
        << QByteArray("unit = a\ndevice = /dev/ttyS0\n")
        << "a.conf: no broker: set 'mqtt = URL' in it, or give --mqtt URL (mqtt://HOST[:PORT]).";
    // A comment stands on its own line; a value is never cut at a mark.
    const QString commentAfter = QStringLiteral(": a comment must stand on its own line (a value "
                                                "that holds a blank followed by '#' or ';' is "
                                                "written in double quotes)");
    QTest::newRow("comment after a value")
        << QByteArray("unit = a\nmqtt = mqtt://b\ndevice = /dev/ttyS0     # the unit\n")
        << "a.conf:3 (device)" + commentAfter;
    QTest::newRow("comment after a password, not shown")
        << QByteArray("username = gw\npassword = secret ; the broker's\n")
        << "a.conf:2 (password)" + commentAfter;
    QTest::newRow("comment after a tab")
        << QByteArray("unit = a\n\nstate-dir = /var/lib/gw\t#the journal\n")
        << "a.conf:3 (state-dir)" + commentAfter;
    QTest::newRow("comment after a quoted value")
        << QByteArray("username = gw\npassword = \"secret\" # the broker's\n")
        << "a.conf:2 (password)" + commentAfter;
}

void GatewayConfigTest::configFileErrorsNameTheLine()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, message);
    const QString path = write(QStringLiteral("a.conf"), text);
    const GatewayCommandLine result = parseGatewayCommandLine(line({"--config", path}), {});
    QCOMPARE(result.action, GatewayCommandLine::Action::Error);
    QVERIFY2(result.text.contains(message), qPrintable(result.text));
    QVERIFY2(!result.text.contains(QLatin1String("secret")), qPrintable(result.text));
}

void GatewayConfigTest::marksInValues_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("password");
    QTest::newRow("hash without a blank before it") << QByteArray("se#cr;et") << "se#cr;et";
    QTest::newRow("hash first") << QByteArray("#secret") << "#secret";
    QTest::newRow("quoted: hash after a blank") << QByteArray("\"se #cret\"") << "se #cret";
    QTest::newRow("quoted: semicolon after a blank")
        << QByteArray("\" se ;cret \"") << " se ;cret ";
}

void GatewayConfigTest::marksInValues()
{
    // A "#" or ";" is a value's own unless a blank goes before it; in
    // double quotes, always.
    QFETCH(QByteArray, value);
    QFETCH(QString, password);
    const QString path = write(QStringLiteral("a.conf"), "device = /dev/ttyS0\n"
                                                         "unit = a\n"
                                                         "mqtt = mqtt://b\n"
                                                         "username = gw\n"
                                                         "password = " +
                                                             value + "\n");
    const GatewayCommandLine result = parseGatewayCommandLine(line({"--config", path}), {});
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    QCOMPARE(result.config.broker.password, password);
}

void GatewayConfigTest::passwordSources_data()
{
    using P = QFile::Permission;
    QTest::addColumn<QByteArray>("configText"); // empty: no config file
    QTest::addColumn<int>("configPermissions");
    QTest::addColumn<QByteArray>("passwordFileText"); // empty: no --password-file
    QTest::addColumn<int>("passwordFilePermissions");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("password"); // the one taken, or empty when refused
    QTest::addColumn<QString>("message");  // the refusal, a part of it

    const int privateFile = int(P::ReadOwner | P::WriteOwner);
    const int groupReadable = privateFile | int(P::ReadGroup);
    const int everyoneReadable = groupReadable | int(P::ReadOther);
    const QByteArray withPassword = "username = gw\npassword = s3cret\n";

    QTest::newRow("none") << QByteArray() << 0 << QByteArray() << 0 << ""
                          << ""
                          << "";
    QTest::newRow("config file") << withPassword << privateFile << QByteArray() << 0 << ""
                                 << "s3cret"
                                 << "";
    QTest::newRow("config file readable by its group")
        << withPassword << groupReadable << QByteArray() << 0 << ""
        << "s3cret"
        << "";
    QTest::newRow("config file readable by everyone")
        << withPassword << everyoneReadable << QByteArray() << 0 << ""
        << ""
        << "can be read by every user";
    QTest::newRow("config file readable by everyone without a password")
        << QByteArray("username = gw\n") << everyoneReadable << QByteArray() << 0 << ""
        << ""
        << "";
    QTest::newRow("password file") << QByteArray("username = gw\n") << everyoneReadable
                                   << QByteArray("fromfile\n") << privateFile << ""
                                   << "fromfile"
                                   << "";
    QTest::newRow("password file with CR LF")
        << QByteArray("username = gw\n") << privateFile << QByteArray("crlf\r\nsecond line\n")
        << privateFile << ""
        << "crlf"
        << "";
    QTest::newRow("password file readable by everyone")
        << QByteArray("username = gw\n") << privateFile << QByteArray("fromfile\n")
        << everyoneReadable << ""
        << ""
        << "can be read by every user";
    QTest::newRow("empty password file")
        << QByteArray("username = gw\n") << privateFile << QByteArray("\n") << privateFile << ""
        << ""
        << "is empty";
    QTest::newRow("environment") << QByteArray("username = gw\n") << privateFile << QByteArray()
                                 << 0 << "fromenv"
                                 << "fromenv"
                                 << "";
    QTest::newRow("config file and environment")
        << withPassword << privateFile << QByteArray() << 0 << "fromenv"
        << ""
        << "given in more than one place";
    QTest::newRow("password file and environment")
        << QByteArray("username = gw\n") << privateFile << QByteArray("fromfile\n") << privateFile
        << "fromenv"
        << ""
        << "given in more than one place";
    QTest::newRow("password without a user")
        << QByteArray("password = s3cret\n") << privateFile << QByteArray() << 0 << ""
        << ""
        << "a password needs a user name";
}

void GatewayConfigTest::passwordSources()
{
    QFETCH(QByteArray, configText);
    QFETCH(int, configPermissions);
    QFETCH(QByteArray, passwordFileText);
    QFETCH(int, passwordFilePermissions);
    QFETCH(QString, environment);
    QFETCH(QString, password);
    QFETCH(QString, message);

    QStringList options = minimal();
    if (!configText.isEmpty())
        options << "--config"
                << write(QStringLiteral("gw.conf"), configText,
                         QFile::Permissions(configPermissions));
    if (!passwordFileText.isEmpty())
        options << "--password-file"
                << write(QStringLiteral("password"), passwordFileText,
                         QFile::Permissions(passwordFilePermissions));
    QProcessEnvironment env;
    if (!environment.isEmpty())
        env.insert(QLatin1String(GatewayConfig::kPasswordVariable), environment);

    const GatewayCommandLine result = parseGatewayCommandLine(line(options), env);
    if (message.isEmpty()) {
        QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
        QCOMPARE(result.config.broker.password, password);
    } else {
        QCOMPARE(result.action, GatewayCommandLine::Action::Error);
        QVERIFY2(result.text.contains(message), qPrintable(result.text));
        for (const char* secret : {"s3cret", "fromfile", "fromenv"})
            QVERIFY2(!result.text.contains(QLatin1String(secret)), qPrintable(result.text));
    }
}

void GatewayConfigTest::filesRelativeToConfigFile()
{
    // As systemd hands them over: the config and the files it names in one
    // folder, the program started from elsewhere.
    const TestCertificates certificates;
    QVERIFY2(certificates.isValid(), qPrintable(certificates.error()));
    QFile authority(certificates.path("ca.pem"));
    QVERIFY(authority.open(QIODevice::ReadOnly));
    const QString ca = write(QStringLiteral("ca.pem"), authority.readAll());
    write(QStringLiteral("password"), "beside\n");
    const QString path = write(QStringLiteral("c.conf"), "device = /dev/ttyS0\n"
                                                         "unit = a\n"
                                                         "mqtt = mqtts://b\n"
                                                         "username = gw\n"
                                                         "password-file = password\n"
                                                         "ca-file = ca.pem\n");
    const GatewayCommandLine result = parseGatewayCommandLine(line({"--config", path}), {});
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    QCOMPARE(result.config.broker.password, QStringLiteral("beside"));
    QCOMPARE(QFileInfo(result.config.broker.caFile).canonicalFilePath(),
             QFileInfo(ca).canonicalFilePath());

    // A missing certificate file is told at once, with where it was named.
    const QString missing = write(QStringLiteral("m.conf"), "device = /dev/ttyS0\n"
                                                            "unit = a\n"
                                                            "mqtt = mqtts://b\n"
                                                            "cert-file = client.crt\n"
                                                            "key-file = client.key\n");
    const GatewayCommandLine refused = parseGatewayCommandLine(line({"--config", missing}), {});
    QCOMPARE(refused.action, GatewayCommandLine::Action::Error);
    QVERIFY2(refused.text.contains(QLatin1String("m.conf:4 (cert-file): cert-file ")) &&
                 refused.text.contains(QLatin1String("client.crt: no such file")),
             qPrintable(refused.text));
}

void GatewayConfigTest::tlsFilesCheckedAtStart_data()
{
    // File names of TestCertificates ("text": a file that is no
    // certificate), and a part of the refusal (empty: accepted).
    QTest::addColumn<QString>("caFile");
    QTest::addColumn<QString>("certFile");
    QTest::addColumn<QString>("keyFile");
    QTest::addColumn<QStringList>("refusal");

    QTest::newRow("all sound") << "ca.pem"
                               << "client.crt"
                               << "client.key" << QStringList{};
    QTest::newRow("certificate authority only") << "ca.pem"
                                                << ""
                                                << "" << QStringList{};
    QTest::newRow("ca file is no certificate")
        << "text"
        << ""
        << "" << QStringList{"--ca-file", "text", "holds no certificate"};
    QTest::newRow("cert file is a key")
        << "ca.pem"
        << "client.key"
        << "client.key" << QStringList{"--cert-file", "client.key", "holds no certificate"};
    QTest::newRow("key with a pass phrase")
        << "ca.pem"
        << "client.crt"
        << "locked.key" << QStringList{"--key-file", "locked.key", "pass phrase"};
    QTest::newRow("key file is a certificate")
        << "ca.pem"
        << "client.crt"
        << "client.crt" << QStringList{"--key-file", "client.crt", "holds no private key"};
    QTest::newRow("key readable by every user")
        << "ca.pem"
        << "client.crt"
        << "open.key" << QStringList{"--key-file", "open.key", "can be read by every user"};
    QTest::newRow("key of another certificate")
        << "ca.pem"
        << "client.crt"
        << "other.key" << QStringList{"other.key", "client.crt", "does not belong to"};
}

void GatewayConfigTest::tlsFilesCheckedAtStart()
{
    // Every TLS file is read when the program starts: a file that cannot
    // serve stops it there (exit status 2) with the file and the reason,
    // instead of failing each connection later.
    QFETCH(QString, caFile);
    QFETCH(QString, certFile);
    QFETCH(QString, keyFile);
    QFETCH(QStringList, refusal);
    const TestCertificates certificates;
    QVERIFY2(certificates.isValid(), qPrintable(certificates.error()));
    const QString text = write(QStringLiteral("text"), "just some text\n");
    // The sound key, readable by every user.
    QFile key(certificates.path(QStringLiteral("client.key")));
    QVERIFY(key.open(QIODevice::ReadOnly));
    const QString openKey = write(QStringLiteral("open.key"), key.readAll(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    const auto file = [&](const QString& name) {
        return name == QLatin1String("text")       ? text
               : name == QLatin1String("open.key") ? openKey
                                                   : certificates.path(name);
    };
    QStringList options = QStringList{"--device", "/dev/ttyS0", "--mqtt",    "mqtts://b",
                                      "--unit",   "a",          "--ca-file", file(caFile)};
    if (!certFile.isEmpty())
        options << "--cert-file" << file(certFile) << "--key-file" << file(keyFile);
    const GatewayCommandLine result = parseGatewayCommandLine(line(options), {});
    if (refusal.isEmpty()) {
        QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
        return;
    }
    QCOMPARE(result.action, GatewayCommandLine::Action::Error);
    for (const QString& part : refusal)
        QVERIFY2(result.text.contains(part),
                 qPrintable(part + QStringLiteral(" not in: ") + result.text));
}

void GatewayConfigTest::programExitStatus_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output"); // a part of standard output, or of standard error
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: tavrel-unit-gateway --device";
    QTest::newRow("version") << QStringList{"--version"} << 0 << "tavrel-unit-gateway ";
    QTest::newRow("bad option") << QStringList{"--bogus"} << 2 << "Unknown option 'bogus'";
    QTest::newRow("nothing given") << QStringList{} << 2 << "no serial device";
    QTest::newRow("password on the command line")
        << QStringList{"--password", "x"} << 2 << "never taken from the command line";
}

void GatewayConfigTest::programExitStatus()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QString, output);
    QProcess program;
    // No window system, no broker, no device: none is needed to answer.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(GATEWAY_PATH), arguments);
    QVERIFY(program.waitForFinished(15000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), status);
    const QString text = QString::fromLocal8Bit(status == 0 ? program.readAllStandardOutput()
                                                            : program.readAllStandardError());
    QVERIFY2(text.contains(output), qPrintable(text));
}

void GatewayConfigTest::journalFolderToldAtStart_data()
{
    // A folder not given is told as the default, so that one started by
    // hand says where it keeps what waits for the broker.
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("environment"); // NAME=VALUE under the test's folder
    QTest::addColumn<QString>("line");        // the log's, the folder under the test's
    QTest::newRow("by hand: the default folder")
        << QStringList{} << "XDG_STATE_HOME=state"
        << "journal: @/state/tavrel-unit-gateway/room1/journal.sqlite (0 entries kept from "
           "before, at most 64.0 MB; the default folder; --state-dir FOLDER names another)\n";
    QTest::newRow("the service's folder")
        << QStringList{} << "STATE_DIRECTORY=service"
        << "journal: @/service/journal.sqlite (0 entries kept from before, at most 64.0 MB; the "
           "service's StateDirectory)\n";
    QTest::newRow("given") << QStringList{"--state-dir", "@/given"} << "XDG_STATE_HOME=state"
                           << "journal: @/given/journal.sqlite (0 entries kept from before, at "
                              "most 64.0 MB)\n";
}

void GatewayConfigTest::journalFolderToldAtStart()
{
    QFETCH(QStringList, options);
    QFETCH(QString, environment);
    QFETCH(QString, line);
    const QString root = m_dir->path();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("STATE_DIRECTORY"));
    env.insert(environment.section(QLatin1Char('='), 0, 0),
               root + QLatin1Char('/') + environment.section(QLatin1Char('='), 1));
    QStringList arguments{"--device", root + QStringLiteral("/no-such-tty"),
                          "--mqtt",   "mqtt://127.0.0.1:1",
                          "--unit",   "room1"};
    for (const QString& option : std::as_const(options))
        arguments << QString(option).replace(QLatin1Char('@'), root);
    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(GATEWAY_PATH), arguments);
    QVERIFY(program.waitForStarted(10000));
    const QString expected = QString(line).replace(QLatin1Char('@'), root);
    QString errors;
    const QDeadlineTimer deadline(30000);
    while (!errors.contains(expected) && program.state() == QProcess::Running &&
           !deadline.hasExpired()) {
        program.waitForReadyRead(100);
        errors += QString::fromLocal8Bit(program.readAllStandardError());
    }
    program.terminate();
    QVERIFY(program.waitForFinished(15000));
    errors += QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(errors.contains(expected), qPrintable(errors));
}

QTEST_GUILESS_MAIN(GatewayConfigTest)
#include "tst_gatewayconfig.moc"
