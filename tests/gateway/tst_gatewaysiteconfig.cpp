/*
 * Checks how parseGatewayCommandLine() turns config text, options and an environment into a
 * GatewayCommandLine that either runs or is refused. Tests write their files into a temporary
 * folder with write(), hand the path to parse(), then compare the site, its units or the refusal's
 * text. init() replaces that folder before each test, so no test sees another's files. The
 * table-driven tests take their rows from the slot of the same name ending in _data. One test
 * works without a file: it builds a GatewayConfig by hand and reads the JSON that
 * Discovery::messages() makes of it.
 */
#include "Discovery.h"
#include "GatewayConfig.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Goes first in the argument list, where a real command line has the program. refused() expects
// messages to start with the last part of this path, so the two change together.
const QString kProgram = QStringLiteral("/usr/bin/tavrel-unit-gateway");

} // namespace

// A site's config: the settings shared above the sections, one [unit NAME]
// section per unit, one file per unit in the units folder (the files of
// gateways of one unit, moved there unchanged), and every refusal naming
// the file, the line and the reason.
class GatewaySiteConfigTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test finds init() by its name and calls it before each test function and, in a
    // table-driven one, before each row. The other private slots run as tests in the order
    // declared here, except those ending in _data, which only supply rows.
    void init();
    void siteSettings();
    void unitFileMovedUnchanged();
    void refused_data();
    void refused();
    void moreUnitsThanOneGatewayServes_data();
    void moreUnitsThanOneGatewayServes();
    void mostUnitsOneGatewayServes();
    void oneUnitConfigStaysOneUnit();
    void unitSettingsCompared_data();
    void unitSettingsCompared();
    void discoveryListsBothAvailabilities();
    void gatewayNameByDefault();
    void examplesValid_data();
    void examplesValid();

private:
    // Returns the absolute path of the file written, or an empty string if it could not be opened.
    QString write(const QString& name, const QByteArray& text,
                  QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner);
    // The environment is empty unless a test passes one, so a test that depends on HOME sets it
    // itself and the expected paths do not vary with the machine.
    GatewayCommandLine parse(const QStringList& options,
                             const QProcessEnvironment& environment = {});
    // Owns the current test's folder. Assigning a new one destroys the old QTemporaryDir, which
    // removes its files from disk.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// A failed QVERIFY here marks the test as failed and Qt Test skips its body, so the tests can use
// m_dir without checking it.
void GatewaySiteConfigTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// The name may hold folders, as in "units/hall.conf".
QString GatewaySiteConfigTest::write(const QString& name, const QByteArray& text,
                                     QFile::Permissions permissions)
{
    const QString path = m_dir->filePath(name);
    // Creates the missing parent folders, since QFile::open() does not. For a folder that exists
    // already this does nothing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write(text);
    file.close();
    // Set explicitly after writing, because the mode a new file gets from open() depends on the
    // umask of whoever runs the tests. By default the owner alone can read and write.
    file.setPermissions(permissions);
    return path;
}

GatewayCommandLine GatewaySiteConfigTest::parse(const QStringList& options,
                                                const QProcessEnvironment& environment)
{
    return parseGatewayCommandLine(QStringList{kProgram} + options, environment);
}

// One config exercises most settings at once: values above the sections, values a section or a
// unit file overrides, and values left to their defaults. The folder is given as "units" while the
// config's path is absolute, so it has to be found beside the config and not in the working
// directory.
void GatewaySiteConfigTest::siteSettings()
{
    write(QStringLiteral("units/hall.conf"), "device = /dev/ttyUSB7\n"
                                             "status-interval = 0\n");
    write(QStringLiteral("units/attic.conf"), "device = /dev/serial/by-id/usb-FTDI-A9-if00-port0\n"
                                              "allow-commands = true\n");
    // Not a unit's file: passed over.
    write(QStringLiteral("units/README"), "the site's units\n");
    // Ends in ".conf~", not ".conf". Were it read, the list of names below would hold a fifth
    // unit.
    write(QStringLiteral("units/hall.conf~"), "device = /dev/ttyUSB9\n");
    const QString site = write(QStringLiteral("site.conf"), "# the server rooms\n"
                                                            "name = dc-east\n"
                                                            "mqtt = mqtt://broker.example:1884\n"
                                                            "username = gw\n"
                                                            "keepalive = 20\n"
                                                            "metrics = 9101\n"
                                                            "http = 8080\n"
                                                            "status-interval = 2.5\n"
                                                            "serial-settings = 19200,e,8,1\n"
                                                            "discovery = true\n"
                                                            "units-dir = units\n"
                                                            "\n"
                                                            "[unit room1]\n"
                                                            "device = /dev/ttyUSB0\n"
                                                            "\n"
                                                            "[unit room2]\n"
                                                            "device = ttyUSB1\n"
                                                            "serial-settings = 9600,n,8,1\n"
                                                            "status-interval = 1\n"
                                                            "discovery = false\n");
    // HOME is needed for the default state folder, which is checked below as a path under
    // /home/op.
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), QStringLiteral("/home/op"));
    const GatewayCommandLine result = parse({"--config", site}, env);
    // Passing result.text makes a failure print the parser's refusal instead of just a false
    // condition.
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    const SiteConfig& s = result.site;
    QVERIFY(s.isSite());
    QCOMPARE(s.name, QStringLiteral("dc-east"));
    QCOMPARE(s.broker.host, QStringLiteral("broker.example"));
    QCOMPARE(s.broker.port, 1884);
    QCOMPARE(s.broker.username, QStringLiteral("gw"));
    QCOMPARE(s.broker.keepAliveSeconds, 20);
    // The config says "metrics = 9101" with no host, so the address is filled in as loopback. The
    // same goes for "http = 8080".
    QCOMPARE(s.metricsHost, QStringLiteral("127.0.0.1"));
    QCOMPARE(s.metricsPort, 9101);
    QCOMPARE(s.httpHost, QStringLiteral("127.0.0.1"));
    QCOMPARE(s.httpPort, 8080);
    // The config names no http-token-file.
    QVERIFY(s.httpToken.isEmpty());
    // Built from HOME, the program's folder and the name with ".site" added. A config of one unit
    // gets the bare unit name (see oneUnitConfigStaysOneUnit()), so a site and a unit of the same
    // name do not share a folder.
    QCOMPARE(s.stateDir, QStringLiteral("/home/op/.local/state/tavrel-unit-gateway/dc-east.site"));
    // The config sets no journal size, so this is the default: 64 MiB, 67108864 bytes. The LL
    // keeps the product in 64 bits, like the field it is compared with.
    QCOMPARE(s.journalMaxBytes, 64LL * 1024 * 1024);

    // The connection is the gateway's: its last will is its own topic.
    const MqttClient::Settings broker = s.brokerSettings();
    // The client id carries the site's name, not a unit's, because all units share one connection
    // and a broker drops the older of two clients with the same id.
    QCOMPARE(broker.clientId, QStringLiteral("tavrel-gateway-dc-east"));
    QCOMPARE(broker.willTopic, QStringLiteral("tavrel/gateway/dc-east/online"));
    QCOMPARE(broker.willPayload, QByteArray("false"));
    QCOMPARE(s.gatewayOnlineTopic(), QStringLiteral("tavrel/gateway/dc-east/online"));

    // The sections in order, then the folder's files by name.
    QStringList names;
    for (const GatewayConfig& unit : s.units)
        names << unit.unit;
    // hall.conf was written before attic.conf, so this order shows sorting by name and not by time
    // of creation. A failed QCOMPARE returns from the test, so the four indexes below are reached
    // with four units present.
    QCOMPARE(names, (QStringList{"room1", "room2", "attic", "hall"}));
    const GatewayConfig& room1 = s.units[0];
    const GatewayConfig& room2 = s.units[1];
    const GatewayConfig& attic = s.units[2];
    const GatewayConfig& hall = s.units[3];
    QCOMPARE(room1.device, QStringLiteral("/dev/ttyUSB0"));
    // The section says just "ttyUSB1"; a bare name is taken as a device under /dev.
    QCOMPARE(room2.device, QStringLiteral("/dev/ttyUSB1"));
    QCOMPARE(attic.device, QStringLiteral("/dev/serial/by-id/usb-FTDI-A9-if00-port0"));
    QCOMPARE(hall.device, QStringLiteral("/dev/ttyUSB7"));
    // The site's defaults, and each unit's own where it has one.
    QCOMPARE(room1.serialSettings, QStringLiteral("19200,e,8,1"));
    QCOMPARE(room2.serialSettings, QStringLiteral("9600,n,8,1"));
    // Seconds in the file, whole milliseconds in the config: the site's 2.5 becomes 2500, and
    // room2's own 1 becomes 1000.
    QCOMPARE(room1.statusIntervalMs, 2500);
    QCOMPARE(room2.statusIntervalMs, 1000);
    // hall.conf sets 0. An explicit zero has to win over the site's 2.5 and not be mistaken for a
    // setting left out.
    QCOMPARE(hall.statusIntervalMs, 0);
    QVERIFY(room1.discovery);
    // An explicit false likewise overrides the site's true.
    QVERIFY(!room2.discovery);
    QVERIFY(!room1.allowCommands);
    QVERIFY(attic.allowCommands);
    for (const GatewayConfig& unit : s.units) {
        // Each unit keeps its own topics, such as tavrel/room1, although the connection is shared.
        // The broker's settings are filled into every unit's config too.
        QCOMPARE(unit.topicRoot(), QStringLiteral("tavrel/") + unit.unit);
        QCOMPARE(unit.broker.host, s.broker.host);
    }
}

// Shared settings in a unit file are accepted when they come to the same values as the site's,
// even if written differently. Here the file puts the user into the URL and leaves out the port,
// while the site has a username line and spells out 1883, the default MQTT port.
void GatewaySiteConfigTest::unitFileMovedUnchanged()
{
    // A file of today's gateway of one unit, password and all, moved into
    // the site's folder: what it shares with the site is the site's.
    write(QStringLiteral("units/password"), "s3cret\n");
    write(QStringLiteral("units/room1.conf"), "device = /dev/ttyUSB3\n"
                                              "unit = room1\n"
                                              "mqtt = mqtt://gw@broker.example\n"
                                              "password-file = password\n"
                                              "allow-commands = true\n"
                                              "status-interval = 2\n");
    // Each password-file is looked up beside the config that names it: units/password for the
    // unit, site-password for the site. The paths differ but the contents match, so the values
    // must be compared and not the paths.
    write(QStringLiteral("site-password"), "s3cret\n");
    const QString site = write(QStringLiteral("site.conf"), "name = s\n"
                                                            "mqtt = mqtt://broker.example:1883\n"
                                                            "username = gw\n"
                                                            "password-file = site-password\n"
                                                            "units-dir = units\n");
    const GatewayCommandLine result = parse({"--config", site});
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    QCOMPARE(result.site.units.size(), 1);
    const GatewayConfig& unit = result.site.units.first();
    QCOMPARE(unit.unit, QStringLiteral("room1"));
    QCOMPARE(unit.device, QStringLiteral("/dev/ttyUSB3"));
    QVERIFY(unit.allowCommands);
    QCOMPARE(unit.statusIntervalMs, 2000);
    QCOMPARE(result.site.broker.password, QStringLiteral("s3cret"));
}

void GatewaySiteConfigTest::refused_data()
{
    // The site's config, the units folder's files ("NAME\nTEXT"), options
    // beside --config, and a part of the refusal.
    QTest::addColumn<QByteArray>("site");
    QTest::addColumn<QStringList>("unitFiles");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("message");

    const QByteArray head = "mqtt = mqtt://b\n"; // line 1
    const QByteArray withFolder = head + "units-dir = units\n";

    QTest::newRow("two sections of one name")
        << head + "[unit a]\ndevice = /dev/ttyS0\n[unit a]\ndevice = /dev/ttyS1\n"
        << QStringList{} << QStringList{} << "site.conf:4: unit 'a' has a section already (line 2)";
    QTest::newRow("a section and a file of one name")
        << withFolder + "[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{"a.conf\ndevice = x1\n"} << QStringList{}
        << "units/a.conf: unit 'a' is named in site.conf:3 already";
    // The expected text stops at the bracket, so what the message says inside it is left open.
    QTest::newRow("two units on one device")
        << head + "[unit a]\ndevice = /dev/ttyS0\n[unit b]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{}
        << "site.conf:5 (device): '/dev/ttyS0' is the device of unit 'a' as well (";
    // Devices are compared after "ttyS0" has become "/dev/ttyS0"; comparing the raw text would let
    // two units open the same line.
    QTest::newRow("one device spelled two ways")
        << head + "[unit a]\ndevice = /dev/ttyS0\n[unit b]\ndevice = ttyS0\n"
        << QStringList{} << QStringList{} << "is the device of unit 'a' as well";
    QTest::newRow("one device in a section and a file")
        << withFolder + "[unit a]\ndevice = /dev/ttyACM3\n"
        << QStringList{"b.conf\n\ndevice = /dev/ttyACM3\n"} << QStringList{}
        << "units/b.conf:2 (device): '/dev/ttyACM3' is the device of unit 'a' as well";
    QTest::newRow("unknown setting in a section")
        << head + "[unit a]\ndevice = /dev/ttyS0\ncolour = red\n"
        << QStringList{} << QStringList{} << "site.conf:4: unknown setting 'colour'";
    // A site has one broker connection, so one unit cannot have a keepalive of its own.
    QTest::newRow("shared setting in a section")
        << head + "[unit a]\ndevice = /dev/ttyS0\nkeepalive = 10\n"
        << QStringList{} << QStringList{}
        << "site.conf:4: 'keepalive' is shared by every unit of the site";
    // The section has no device either, so this also fixes which refusal comes first.
    QTest::newRow("unit named inside its section")
        << head + "[unit a]\nunit = b\n"
        << QStringList{} << QStringList{} << "site.conf:3: 'unit' is not set in a section";
    QTest::newRow("device above the sections")
        << head + "device = /dev/ttyS0\n[unit a]\ndevice = /dev/ttyS1\n"
        << QStringList{} << QStringList{} << "site.conf:2 (device): is one unit's setting";
    QTest::newRow("set twice in a section")
        << head + "[unit a]\ndevice = /dev/ttyS0\ndevice = /dev/ttyS1\n"
        << QStringList{} << QStringList{} << "site.conf:4: 'device' is set twice (first on line 3)";
    QTest::newRow("unknown section")
        << head + "[units]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:2: unknown section '[units]'";
    QTest::newRow("section without a name")
        << head + "[unit ]\n"
        << QStringList{} << QStringList{} << "site.conf:2: the section names no unit";
    // The name becomes a level of the unit's topics, tavrel/NAME. A slash would split it into two
    // levels, and the "+" and "#" of the next rows are MQTT wildcards, which may not appear in a
    // topic that is published to.
    QTest::newRow("name with a slash")
        << head + "[unit room/1]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:2: 'room/1' is not a unit name";
    QTest::newRow("name with a wildcard")
        << head + "[unit room+]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:2: 'room+' is not a unit name";
    // A "#" inside the brackets is part of the name and does not start a comment.
    QTest::newRow("name with a hash")
        << head + "[unit #1]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:2: '#1' is not a unit name";
    // A unit of this name would have tavrel/gateway as its topic root, where the sites' own topics
    // such as tavrel/gateway/dc-east/online live.
    QTest::newRow("name of the gateways' topics")
        << head + "[unit gateway]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:2: 'gateway' is not a unit name in a site";
    // Topics that begin with "$" are set aside for the broker itself.
    QTest::newRow("a unit's discovery among the broker's topics")
        << head + "[unit a]\ndevice = /dev/ttyS0\ndiscovery = $SYS/ha\n"
        << QStringList{} << QStringList{}
        << "'$SYS/ha' is not a discovery prefix: topics that begin with '$'";
    QTest::newRow("a unit's discovery among the gateways' topics")
        << head + "[unit a]\ndevice = /dev/ttyS0\ndiscovery = tavrel/a/set\n"
        << QStringList{} << QStringList{}
        << "'tavrel/a/set' is not a discovery prefix: tavrel and the topics";
    QTest::newRow("discovery of every unit among the gateways' topics")
        << head + "discovery = tavrel\n[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "'tavrel' is not a discovery prefix";
    QTest::newRow("gateway name with a slash")
        << "name = east/1\n" + head + "[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:1 (name): 'east/1' is not a gateway name";
    // There is no setting to point at, so the refusal gives the section's own line.
    QTest::newRow("unit without a device")
        << head + "[unit a]\nhandshaking = 1\n"
        << QStringList{} << QStringList{} << "site.conf:2: unit 'a' names no device";
    QTest::newRow("bad value in a section")
        << head + "[unit a]\ndevice = /dev/ttyS0\nhandshaking = 7\n"
        << QStringList{} << QStringList{}
        << "site.conf:4 (handshaking): takes 0, 1, 2 or 3, not '7'";
    QTest::newRow("bad default above the sections")
        << head + "status-interval = soon\n[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{}
        << "site.conf:2 (status-interval): takes 0 to 3600 seconds";
    QTest::newRow("unknown setting in a unit file")
        << withFolder << QStringList{"a.conf\ndevice = /dev/ttyS0\ncolour = red\n"} << QStringList{}
        << "units/a.conf:2: unknown setting 'colour'";
    QTest::newRow("section in a unit file")
        << withFolder << QStringList{"a.conf\n[unit b]\ndevice = /dev/ttyS0\n"} << QStringList{}
        << "units/a.conf:1: a unit's file holds the settings of that one unit";
    // A unit in the folder is named by its file without ".conf", so the file's name has to meet
    // the same rules as a section's.
    QTest::newRow("unit file named with a wildcard")
        << withFolder << QStringList{"a+b.conf\ndevice = /dev/ttyS0\n"} << QStringList{}
        << "units/a+b.conf: 'a+b' is not a unit name";
    QTest::newRow("unit file named gateway")
        << withFolder << QStringList{"gateway.conf\ndevice = /dev/ttyS0\n"} << QStringList{}
        << "units/gateway.conf: 'gateway' is not a unit name in a site";
    QTest::newRow("unit file naming another unit")
        << withFolder << QStringList{"a.conf\ndevice = /dev/ttyS0\nunit = b\n"} << QStringList{}
        << "units/a.conf:2 (unit): names the unit 'b', but the file's name makes it 'a'";
    QTest::newRow("unit file with another broker")
        << withFolder << QStringList{"a.conf\ndevice = /dev/ttyS0\nmqtt = mqtt://other\n"}
        << QStringList{} << "units/a.conf:2 (mqtt): differs from the site's (";
    QTest::newRow("unit file with another broker port")
        << withFolder << QStringList{"a.conf\nmqtt = mqtt://b:1884\ndevice = /dev/ttyS0\n"}
        << QStringList{} << "units/a.conf:1 (mqtt): differs from the site's";
    QTest::newRow("unit file with another user in the broker's URL")
        << withFolder << QStringList{"a.conf\ndevice = /dev/ttyS0\nmqtt = mqtt://other@b\n"}
        << QStringList{} << "units/a.conf:2 (mqtt): differs from the site's";
    QTest::newRow("unit file with another user")
        << "username = gw\n" + withFolder
        << QStringList{"a.conf\ndevice = /dev/ttyS0\nusername = other\n"} << QStringList{}
        << "units/a.conf:2 (username): differs from the site's (site.conf:1 (username))";
    // The site sets no client-id, so the unit's value is compared with the default, and the
    // message says so.
    QTest::newRow("unit file with a client id")
        << withFolder << QStringList{"a.conf\ndevice = /dev/ttyS0\nclient-id = gw-a\n"}
        << QStringList{} << "units/a.conf:2 (client-id): differs from the site's (its default)";
    QTest::newRow("unit file with a journal of its own")
        << withFolder << QStringList{"a.conf\ndevice = /dev/ttyS0\nstate-dir = /var/lib/a\n"}
        << QStringList{} << "units/a.conf:2 (state-dir): differs from the site's";
    // The range is checked before the comparison with the site: 2 is refused as below 5, not as
    // different.
    QTest::newRow("unit file with a bad shared value")
        << withFolder << QStringList{"a.conf\ndevice = /dev/ttyS0\nkeepalive = 2\n"}
        << QStringList{} << "units/a.conf:2 (keepalive): takes 5 to 65535 seconds";
    QTest::newRow("unit file with the site's own setting")
        << withFolder << QStringList{"a.conf\ndevice = /dev/ttyS0\nname = x\n"} << QStringList{}
        << "units/a.conf:2 (name): is the site's setting";
    QTest::newRow("unit file without a device")
        << withFolder << QStringList{"a.conf\nhandshaking = 2\n"} << QStringList{}
        << "units/a.conf: unit 'a' names no device";
    // Only the end of the path is expected, since the folder's full path is not fixed by the row.
    QTest::newRow("units folder missing")
        << head + "units-dir = nowhere\n"
        << QStringList{} << QStringList{} << "/nowhere: no such folder";
    QTest::newRow("metrics not a port")
        << head + "metrics = lots\n[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:2 (metrics): takes PORT or HOST:PORT";
    QTest::newRow("metrics on a host name")
        << head + "metrics = example.org:9101\n[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:2 (metrics): takes PORT or HOST:PORT";
    // A port has 16 bits, so 65535 is the highest.
    QTest::newRow("metrics port 70000")
        << head + "metrics = 70000\n[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "(metrics): takes PORT or HOST:PORT";
    QTest::newRow("http not a port")
        << head + "http = lots\n[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:2 (http): takes PORT or HOST:PORT";
    QTest::newRow("http on the metrics address")
        << head + "metrics = 9101\nhttp = 127.0.0.1:9101\n[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:3 (http): is the metrics address too";
    QTest::newRow("http token file missing")
        << head +
               "http = 8080\nhttp-token-file = /nonexistent/token\n[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{}
        << "site.conf:3 (http-token-file): token file /nonexistent/token: no such file";
    // The site's text is valid in this row and the next, so the option alone causes the refusal.
    // In the next row it is refused even though 'a' is a unit of the site.
    QTest::newRow("one unit's device on the command line")
        << head + "[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{"--device", "/dev/ttyS1"}
        << "--device names one unit's setting, and site.conf is a site's config";
    QTest::newRow("one unit's name on the command line")
        << head + "[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{"--unit", "a"} << "--unit names one unit's setting";
    // Ends after the colon: the row fixes the place of the error and leaves the wording of the
    // reason open.
    QTest::newRow("a unit's bad serial settings")
        << head + "[unit a]\ndevice = /dev/ttyS0\nserial-settings = 9600,x,8,1\n"
        << QStringList{} << QStringList{} << "site.conf:4 (serial-settings): ";
}

void GatewaySiteConfigTest::refused()
{
    QFETCH(QByteArray, site);
    QFETCH(QStringList, unitFiles);
    QFETCH(QStringList, options);
    QFETCH(QString, message);
    // Made for every row, with or without unit files, so that "units-dir = units" does not fail as
    // a missing folder before the rule under test is reached.
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("units")));
    // Splits each entry at its first line break: "a.conf\ndevice = x1\n" is written as
    // units/a.conf holding "device = x1\n". The second section() runs to the end and keeps the
    // later line breaks, on which the line numbers depend.
    for (const QString& unitFile : std::as_const(unitFiles))
        write(QStringLiteral("units/") + unitFile.section(QLatin1Char('\n'), 0, 0),
              unitFile.section(QLatin1Char('\n'), 1).toUtf8());
    write(QStringLiteral("site.conf"), site);
    // Messages name the files as they were given.
    QVERIFY(QDir::setCurrent(m_dir->path()));
    // The relative name is what makes the expected "site.conf:4" and "units/a.conf:2" come out
    // without the temporary folder's path.
    const GatewayCommandLine result =
        parse(QStringList{"--config", QStringLiteral("site.conf")} + options);
    QCOMPARE(result.action, GatewayCommandLine::Action::Error);
    QVERIFY2(result.text.contains(message), qPrintable(result.text));
    QVERIFY(result.text.startsWith(QLatin1String("tavrel-unit-gateway: ")));
    // A refusal hands over no units, not even those read before the error.
    QVERIFY(result.site.units.isEmpty());
}

void GatewaySiteConfigTest::moreUnitsThanOneGatewayServes_data()
{
    QTest::addColumn<int>("sections");
    QTest::addColumn<int>("files");
    QTest::addColumn<QString>("message");
    // 10 000 sections: refused at the first beyond the bound, on its line.
    QTest::newRow("10 000 sections")
        << 10000 << 0 << QStringLiteral("site.conf:%1: more than 512 units").arg(3 + 512 * 2);
    QTest::newRow("513 sections")
        << 513 << 0 << QStringLiteral("site.conf:%1: more than 512 units").arg(3 + 512 * 2);
    QTest::newRow("10 000 unit files")
        << 0 << 10000 << QStringLiteral("units holds 10000 unit files");
    // Neither count is over the bound alone; 300 + 213 = 513 is one too many.
    QTest::newRow("sections and files together")
        << 300 << 213 << QStringLiteral("units holds 213 unit files, 513 units with the sections");
}

void GatewaySiteConfigTest::moreUnitsThanOneGatewayServes()
{
    QFETCH(int, sections);
    QFETCH(int, files);
    QFETCH(QString, message);
    QByteArray site = "mqtt = mqtt://b\nunits-dir = units\n";
    for (int i = 0; i < sections; ++i)
        site += QStringLiteral("[unit s%1]\ndevice = /dev/pts/s%1\n").arg(i).toUtf8();
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("units")));
    for (int i = 0; i < files; ++i) {
        // Opened directly and not through write(), so that a file that cannot be created fails the
        // test at once. A missing file would change the count the message is expected to give.
        QFile file(m_dir->filePath(QStringLiteral("units/f%1.conf").arg(i)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QStringLiteral("device = /dev/pts/f%1\n").arg(i).toUtf8());
    }
    write(QStringLiteral("site.conf"), site);
    QVERIFY(QDir::setCurrent(m_dir->path()));
    const GatewayCommandLine result = parse({"--config", "site.conf"});
    QCOMPARE(result.action, GatewayCommandLine::Action::Error);
    QVERIFY2(result.text.contains(message), qPrintable(result.text));
}

// Together with the rows of 513 units above, this fixes the bound from both sides. The counts and
// messages are written as numbers, so a change of SiteConfig::kMaxUnits means changing them as
// well.
void GatewaySiteConfigTest::mostUnitsOneGatewayServes()
{
    // The bound itself is taken: 256 sections and 256 files.
    QByteArray site = "mqtt = mqtt://b\nunits-dir = units\n";
    // Each unit needs a device of its own, hence the running number: two units on one device would
    // be refused for that reason.
    for (int i = 0; i < 256; ++i)
        site += QStringLiteral("[unit s%1]\ndevice = /dev/pts/s%1\n").arg(i).toUtf8();
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("units")));
    for (int i = 0; i < 256; ++i)
        write(QStringLiteral("units/f%1.conf").arg(i),
              QStringLiteral("device = /dev/pts/f%1\n").arg(i).toUtf8());
    const GatewayCommandLine result = parse({"--config", write("site.conf", site)});
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    QCOMPARE(result.site.units.size(), SiteConfig::kMaxUnits);
}

void GatewaySiteConfigTest::oneUnitConfigStaysOneUnit()
{
    // Today's file of one unit: no gateway topic, the unit's own last will
    // and client id, its journal folder.
    const QString path = write(QStringLiteral("room1.conf"), "device = /dev/ttyUSB0\n"
                                                             "mqtt = mqtt://b\n"
                                                             "metrics = 127.0.0.1:9200\n");
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), QStringLiteral("/home/op"));
    // Nothing in the file names the unit, so --unit does. The same option is refused beside a
    // site's config.
    const GatewayCommandLine result = parse({"--config", path, "--unit", "room1"}, env);
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    const SiteConfig& s = result.site;
    QVERIFY(!s.isSite());
    QCOMPARE(s.units.size(), 1);
    // An empty topic marks that there is no gateway topic to publish; the last will below is then
    // the unit's.
    QVERIFY(s.gatewayOnlineTopic().isEmpty());
    QCOMPARE(s.brokerSettings().willTopic, QStringLiteral("tavrel/room1/online"));
    QCOMPARE(s.brokerSettings().clientId, QStringLiteral("tavrel-unit-gateway-room1"));
    // The unit's name without the ".site" that a site's folder ends in.
    QCOMPARE(s.stateDir, QStringLiteral("/home/op/.local/state/tavrel-unit-gateway/room1"));
    QCOMPARE(s.metricsPort, 9200);
    // For a config of one unit, result.config carries that unit as well as result.site.
    QCOMPARE(result.config.unit, QStringLiteral("room1"));

    // A site's own settings in a file of one unit.
    const QString named =
        write(QStringLiteral("named.conf"), "device = /dev/ttyUSB0\nmqtt = mqtt://b\nname = x\n");
    const GatewayCommandLine refused = parse({"--config", named, "--unit", "room1"});
    QCOMPARE(refused.action, GatewayCommandLine::Action::Error);
    QVERIFY2(refused.text.contains(QLatin1String("named.conf:3 (name): is a site's setting")),
             qPrintable(refused.text));
}

// An empty key changes nothing. The other values have to differ from the defaults, because the
// base config sets only the device: a row that spelled out a default would compare as the same.
void GatewaySiteConfigTest::unitSettingsCompared_data()
{
    // What a reload starts afresh: a change of the line or of what is
    // published where.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    QTest::addColumn<bool>("same");
    QTest::newRow("nothing") << ""
                             << "" << true;
    QTest::newRow("device") << "device"
                            << "/dev/ttyS9" << false;
    QTest::newRow("serial settings") << "serial-settings"
                                     << "19200,n,8,1" << false;
    QTest::newRow("handshaking") << "handshaking"
                                 << "2" << false;
    QTest::newRow("commands") << "allow-commands"
                              << "true" << false;
    QTest::newRow("discovery") << "discovery"
                               << "true" << false;
    QTest::newRow("status interval") << "status-interval"
                                     << "5" << false;
}

void GatewaySiteConfigTest::unitSettingsCompared()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(bool, same);
    const QByteArray base = "mqtt = mqtt://b\n[unit a]\ndevice = /dev/ttyS0\n";
    // The two configs go to files of different names, so the row "nothing" also shows that the
    // file a unit was read from does not count as a difference.
    const GatewayCommandLine before = parse({"--config", write("before.conf", base)});
    QByteArray changed = base;
    // The base text ends inside [unit a], so a line added at its end belongs to that unit and not
    // to the site.
    if (!key.isEmpty())
        changed += (key + QStringLiteral(" = ") + value + QLatin1Char('\n')).toUtf8();
    // The base has a device line already and a second one would be refused as set twice, so the
    // text is built anew, replacing what was added above.
    if (key == QLatin1String("device"))
        changed = "mqtt = mqtt://b\n[unit a]\ndevice = " + value.toUtf8() + "\n";
    const GatewayCommandLine after = parse({"--config", write("after.conf", changed)});
    QVERIFY2(before.action == GatewayCommandLine::Action::Run, qPrintable(before.text));
    QVERIFY2(after.action == GatewayCommandLine::Action::Run, qPrintable(after.text));
    QCOMPARE(sameUnitSettings(before.site.units.first(), after.site.units.first()), same);
}

// With a gateway topic, an entity depends on two things: the unit answering and the gateway being
// connected. The messages must then list both topics, and without one they must keep the form for
// a single unit.
void GatewaySiteConfigTest::discoveryListsBothAvailabilities()
{
    GatewayConfig unit;
    unit.unit = QStringLiteral("room1");
    unit.discovery = true;
    const QString gateway = QStringLiteral("tavrel/gateway/east/online");
    const QList<Discovery::Message> messages = Discovery::messages(unit, "1.0", gateway);
    QCOMPARE(messages.size(), 7);
    for (const Discovery::Message& message : messages) {
        const QJsonObject config = QJsonDocument::fromJson(message.payload).object();
        // The single availability_topic and the availability list are alternatives, so a config
        // with the list must not carry the other key.
        QVERIFY2(!config.contains(QLatin1String("availability_topic")), message.payload);
        QStringList topics;
        for (const QJsonValue& entry : config.value(QLatin1String("availability")).toArray()) {
            const QJsonObject a = entry.toObject();
            topics << a.value(QLatin1String("topic")).toString();
            // These have to match what is published on the online topics; siteSettings() checks
            // that the last will sends "false".
            QCOMPARE(a.value(QLatin1String("payload_available")).toString(), QString("true"));
            QCOMPARE(a.value(QLatin1String("payload_not_available")).toString(), QString("false"));
        }
        // This entity shows the unit's online state itself. If it also depended on
        // tavrel/room1/online, it would become unavailable when the unit goes offline instead of
        // showing that it is offline.
        if (message.topic.contains(QLatin1String("/online/"))) {
            // The unit's online state is read while the gateway is there.
            QCOMPARE(topics, QStringList{gateway});
        } else {
            QCOMPARE(topics, (QStringList{"tavrel/room1/online", gateway}));
            // With "all", the entity is available only while both topics say true. Otherwise one
            // of them could keep it available while the other says false.
            QCOMPARE(config.value(QLatin1String("availability_mode")).toString(),
                     QStringLiteral("all"));
        }
    }
    // A gateway of one unit: the unit's topic alone, as before.
    for (const Discovery::Message& message : Discovery::messages(unit, "1.0")) {
        const QJsonObject config = QJsonDocument::fromJson(message.payload).object();
        // Both keys belong to the list form, so neither may appear when no gateway topic was
        // passed.
        QVERIFY(!config.contains(QLatin1String("availability")));
        QVERIFY(!config.contains(QLatin1String("availability_mode")));
    }
}

void GatewaySiteConfigTest::gatewayNameByDefault()
{
    const QString site =
        write(QStringLiteral("site.conf"), "mqtt = mqtt://b\n[unit a]\ndevice = /dev/ttyS0\n");
    const GatewayCommandLine result = parse({"--config", site});
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    // The first label of the host name is used: "rack1.example.org" gives "rack1". If that breaks
    // the rules for unit names, the gateway is called "site", so the expected value is worked out
    // here and does not depend on the machine.
    const QString host = QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0);
    QCOMPARE(result.site.name, isValidUnitName(host) ? host : QStringLiteral("site"));
    QCOMPARE(result.site.name, defaultGatewayName());
}

// The last column is the number of units each example sets up, so adding or removing a unit there
// means changing the row.
void GatewaySiteConfigTest::examplesValid_data()
{
    QTest::addColumn<QString>("example");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("units");
    QTest::newRow("site") << "site.conf.example" << QStringList{} << 2;
    QTest::newRow("one unit") << "unit.conf.example" << QStringList{"--unit", "room1"} << 1;
}

void GatewaySiteConfigTest::examplesValid()
{
    // The examples as shipped (read beside a copy, so that files they name
    // relative to themselves are looked for there) are configs that run.
    QFETCH(QString, example);
    QFETCH(QStringList, options);
    QFETCH(int, units);
    // The macro has to expand to a string literal, since it is joined with "/" at compile time.
    QFile source(QStringLiteral(TUM_GATEWAY_SOURCE_DIR "/") + example);
    QVERIFY(source.open(QIODevice::ReadOnly));
    // An example that cannot be opened has failed the test already, so an empty copy is not
    // mistaken for the example's text.
    const QString path = write(example, source.readAll());
    const GatewayCommandLine result = parse(QStringList{"--config", path} + options);
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    QCOMPARE(result.site.units.size(), units);
    // The count decides what is expected: a site for the row with 2 units, a config of one unit
    // for the row with 1.
    QCOMPARE(result.site.isSite(), units > 1);
}

// Provides a main() with a QCoreApplication, so the tests need no display. The .moc file is
// included after it because the Q_OBJECT class is defined in this source file, and moc's output
// has to see the whole class.
QTEST_GUILESS_MAIN(GatewaySiteConfigTest)
#include "tst_gatewaysiteconfig.moc"
