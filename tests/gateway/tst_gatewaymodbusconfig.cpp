/*
 * Writes config files into a temporary directory, runs the gateway's command-line parser on them
 * and checks the Modbus host, port and unit ids it returns, or the text of its refusal. Each test
 * starts in a fresh directory made current by init(), puts files there with write(), and gets its
 * result from parse(), so files must be written before parse() is called. The last test leaves the
 * parser aside and hands errno values straight to ModbusServer::listenProblem(). No test here
 * starts a server.
 */
#include "GatewayConfig.h"
#include "ModbusServer.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>

namespace {

// Fills the place of argv[0] in the list parse() builds; nothing is run from this path.
const QString kProgram = QStringLiteral("/usr/bin/tavrel-unit-gateway");

} // namespace

// The Modbus TCP server's settings: `modbus = [HOST:]PORT` shared by a
// site (and --modbus), each unit's `modbus-unit-id`, given in the order of
// the config where a unit names none, every refusal with its file, line and
// reason; and what the server says when it cannot listen.
class GatewayModbusConfigTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void offByDefault();
    void oneUnit_data();
    void oneUnit();
    void siteIdsInOrder();
    void unitFilesTakeIdsToo();
    void refused_data();
    void refused();
    void moreUnitsThanIds();
    void moreUnitsThanIdsWithModbusOff();
    void listenProblems_data();
    void listenProblems();

private:
    QString write(const QString& name, const QByteArray& text);
    GatewayCommandLine parse(const QStringList& options);
    // Owns the current test's files: replacing or destroying the QTemporaryDir deletes the
    // directory with everything in it.
    std::unique_ptr<QTemporaryDir> m_dir;
};

// Qt Test calls this before every test function and again before every data row, so a unit.conf or
// site.conf left by one row cannot reach the next.
void GatewayModbusConfigTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // The tests name their files relatively ("site.conf", "units-dir = units"), and the refusals
    // expected start with "site.conf:4" without a directory, so the working directory has to be
    // this one.
    QVERIFY(QDir::setCurrent(m_dir->path()));
}

// Makes missing folders first, so "units/hall.conf" needs no preparation, and replaces a file of
// the same name. Returns the relative name as given, or a null string if the file cannot be
// opened.
QString GatewayModbusConfigTest::write(const QString& name, const QByteArray& text)
{
    const QString path = m_dir->filePath(name);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    // The QFile closes as it goes out of scope, which flushes the text before parse() reads the
    // file.
    file.write(text);
    return name;
}

GatewayCommandLine GatewayModbusConfigTest::parse(const QStringList& options)
{
    // Starts empty rather than as a copy of the process environment: HOME is the only variable
    // handed to the parser, and it points at the temporary directory, away from the settings of
    // whoever runs the tests.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), m_dir->path());
    return parseGatewayCommandLine(QStringList{kProgram} + options, environment);
}

void GatewayModbusConfigTest::offByDefault()
{
    const GatewayCommandLine result =
        parse({"--device", "/dev/ttyUSB0", "--mqtt", "mqtt://b", "--unit", "room1"});
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    // Port 0 stands for "no Modbus server"; the unit gets its id all the same.
    QCOMPARE(result.site.modbusPort, 0);
    QCOMPARE(result.site.units.first().modbusUnitId, 1);
}

void GatewayModbusConfigTest::oneUnit_data()
{
    QTest::addColumn<QStringList>("options");
    // Text for unit.conf; left empty, no file is written and the options alone describe the unit.
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("unitId");

    const QStringList line{"--device", "/dev/ttyUSB0", "--mqtt", "mqtt://b", "--unit", "room1"};
    // A port without a host must not open the server to the network: listening on other interfaces
    // has to be asked for, as in the next row.
    QTest::newRow("a port alone: on the loopback")
        << line + QStringList{"--modbus", "1502"} << QByteArray() << "127.0.0.1" << 1502 << 1;
    QTest::newRow("every interface")
        << line + QStringList{"--modbus", "0.0.0.0:1502"} << QByteArray() << "0.0.0.0" << 1502 << 1;
    QTest::newRow("localhost") << line + QStringList{"--modbus", "localhost:502"} << QByteArray()
                               << "127.0.0.1" << 502 << 1;
    // The brackets separate the address's own colons from the one before the port, and are dropped
    // from the stored host.
    QTest::newRow("IPv6") << line + QStringList{"--modbus", "[::1]:1502"} << QByteArray() << "::1"
                          << 1502 << 1;
    QTest::newRow("the config file's, with a unit id")
        << QStringList{"--config", "unit.conf"}
        << QByteArray("device = /dev/ttyUSB0\nmqtt = mqtt://b\nunit = room1\nmodbus = 1503\n"
                      "modbus-unit-id = 17\n")
        << "127.0.0.1" << 1503 << 17;
    // The file says 1503 and the option 1504; the option replaces the file's value whatever the
    // file holds.
    QTest::newRow("the command line wins")
        << QStringList{"--config", "unit.conf", "--modbus", "1504"}
        << QByteArray("device = /dev/ttyUSB0\nmqtt = mqtt://b\nunit = room1\nmodbus = 1503\n")
        << "127.0.0.1" << 1504 << 1;
}

void GatewayModbusConfigTest::oneUnit()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, file);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(int, unitId);
    if (!file.isEmpty())
        write(QStringLiteral("unit.conf"), file);
    const GatewayCommandLine result = parse(options);
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    // A config file with a single unit and no sections is not a site, yet its unit still sits in
    // `units`, as the first entry.
    QVERIFY(!result.site.isSite());
    QCOMPARE(result.site.modbusHost, host);
    QCOMPARE(result.site.modbusPort, port);
    QCOMPARE(result.site.units.first().modbusUnitId, unitId);
}

void GatewayModbusConfigTest::siteIdsInOrder()
{
    // Units without an id of their own take the lowest free ones, in the
    // order of the sections, passing those others named.
    write(QStringLiteral("site.conf"), "mqtt = mqtt://b\n"
                                       "modbus = 1502\n"
                                       "[unit a]\ndevice = /dev/ttyS0\n"
                                       "[unit b]\ndevice = /dev/ttyS1\nmodbus-unit-id = 2\n"
                                       "[unit c]\ndevice = /dev/ttyS2\n"
                                       "[unit d]\ndevice = /dev/ttyS3\nmodbus-unit-id = 247\n"
                                       "[unit e]\ndevice = /dev/ttyS4\n"
                                       "[unit f]\ndevice = /dev/ttyS5\nmodbus-unit-id = none\n"
                                       "[unit g]\ndevice = /dev/ttyS6\n");
    const GatewayCommandLine result = parse({"--config", "site.conf"});
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    QList<int> ids;
    for (const GatewayConfig& unit : result.site.units)
        ids << unit.modbusUnitId;
    // b and d hold 2 and 247 before any are handed out: a takes 1, c passes 2 and takes 3, e takes
    // 4. f, with `none`, is 0 and uses up no id, so g takes 5.
    QCOMPARE(ids, (QList<int>{1, 2, 3, 247, 4, 0, 5}));
    QCOMPARE(result.site.modbusPort, 1502);
}

void GatewayModbusConfigTest::unitFilesTakeIdsToo()
{
    write(QStringLiteral("units/hall.conf"), "device = /dev/ttyUSB7\nmodbus-unit-id = 1\n");
    // A unit's file from the time it was a gateway of its own may repeat
    // the site's Modbus address.
    write(QStringLiteral("units/attic.conf"), "device = /dev/ttyUSB8\nmodbus = 1502\n");
    write(QStringLiteral("site.conf"),
          "mqtt = mqtt://b\nmodbus = 1502\nunits-dir = units\n[unit a]\ndevice = /dev/ttyS0\n");
    const GatewayCommandLine result = parse({"--config", "site.conf"});
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    QStringList got;
    for (const GatewayConfig& unit : result.site.units)
        got << QStringLiteral("%1 %2").arg(unit.unit).arg(unit.modbusUnitId);
    // The site's own section comes first, then the files, attic before hall although hall was
    // written first. hall names id 1, so a, despite being first, gets 2 and attic 3.
    QCOMPARE(got, (QStringList{"a 2", "attic 3", "hall 1"}));
}

void GatewayModbusConfigTest::refused_data()
{
    QTest::addColumn<QByteArray>("site");
    QTest::addColumn<QStringList>("unitFiles"); // "NAME\nTEXT"
    QTest::addColumn<QStringList>("options");
    // Looked for as a part of the error text, so a row may give only its beginning.
    QTest::addColumn<QString>("message");

    const QByteArray head = "mqtt = mqtt://b\n"; // line 1
    QTest::newRow("unit id 0")
        << head + "[unit a]\ndevice = /dev/ttyS0\nmodbus-unit-id = 0\n"
        << QStringList{} << QStringList{}
        << "site.conf:4 (modbus-unit-id): takes a Modbus unit id from 1 to 247 or 'none', not '0'";
    // One past the highest id accepted; siteIdsInOrder() shows 247 being taken.
    QTest::newRow("unit id 248") << head + "[unit a]\ndevice = /dev/ttyS0\nmodbus-unit-id = 248\n"
                                 << QStringList{} << QStringList{}
                                 << "site.conf:4 (modbus-unit-id): takes a Modbus unit id from 1 "
                                    "to 247 or 'none', not '248'";
    QTest::newRow("unit id not a number")
        << head + "[unit a]\ndevice = /dev/ttyS0\nmodbus-unit-id = one\n"
        << QStringList{} << QStringList{} << "site.conf:4 (modbus-unit-id): takes a Modbus unit id";
    QTest::newRow("unit id used twice")
        << head + "[unit a]\ndevice = /dev/ttyS0\nmodbus-unit-id = 5\n"
                  "[unit b]\ndevice = /dev/ttyS1\nmodbus-unit-id = 5\n"
        << QStringList{} << QStringList{}
        << "site.conf:7 (modbus-unit-id): Modbus unit id 5 is unit 'a''s already "
           "(site.conf:4 (modbus-unit-id))";
    QTest::newRow("unit id used twice, in a unit's file")
        << head + "units-dir = units\n[unit a]\ndevice = /dev/ttyS0\nmodbus-unit-id = 9\n"
        << QStringList{"b.conf\ndevice = /dev/ttyS1\nmodbus-unit-id = 9\n"} << QStringList{}
        << "units/b.conf:2 (modbus-unit-id): Modbus unit id 9 is unit 'a''s already";
    QTest::newRow("unit id shared above the sections")
        << head + "modbus-unit-id = 3\n[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:2 (modbus-unit-id): is one unit's setting";
    QTest::newRow("modbus in a section")
        << head + "[unit a]\ndevice = /dev/ttyS0\nmodbus = 1502\n"
        << QStringList{} << QStringList{}
        << "site.conf:4: 'modbus' is shared by every unit of the site";
    QTest::newRow("modbus not a port")
        << head + "modbus = lots\n[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:2 (modbus): takes PORT or HOST:PORT";
    // Of host names only localhost has a row that is accepted, in oneUnit_data(); others need a
    // numeric address.
    QTest::newRow("modbus on a host name")
        << head + "modbus = example.org:502\n[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:2 (modbus): takes PORT or HOST:PORT";
    // Although modbusPort is 0 when the server is off, writing 0 is an error; leaving the setting
    // out is what turns it off.
    QTest::newRow("modbus port 0")
        << head + "modbus = 0\n[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{} << "site.conf:2 (modbus): takes PORT or HOST:PORT";
    // A value from the command line has no file or line, so the refusal names the option instead.
    // Ports end at 65535.
    QTest::newRow("--modbus port 70000")
        << head + "[unit a]\ndevice = /dev/ttyS0\n"
        << QStringList{} << QStringList{"--modbus", "70000"} << "--modbus: takes PORT or HOST:PORT";
    // The counterpart of unitFilesTakeIdsToo(), where a unit's file repeating the site's 1502 is
    // accepted: only a different address is refused.
    QTest::newRow("a unit's file with another Modbus address")
        << head + "modbus = 1502\nunits-dir = units\n"
        << QStringList{"b.conf\ndevice = /dev/ttyS1\nmodbus = 1503\n"} << QStringList{}
        << "units/b.conf:2 (modbus): differs from the site's";
}

void GatewayModbusConfigTest::refused()
{
    QFETCH(QByteArray, site);
    QFETCH(QStringList, unitFiles);
    QFETCH(QStringList, options);
    QFETCH(QString, message);
    // Made for every row, with or without unit files, so `units-dir` always finds its directory.
    QVERIFY(QDir(m_dir->path()).mkpath(QStringLiteral("units")));
    // Splits at the first newline only: section 0 is the file's name, and everything from section
    // 1 on, later newlines included, is its text.
    for (const QString& unitFile : std::as_const(unitFiles))
        write(QStringLiteral("units/") + unitFile.section(QLatin1Char('\n'), 0, 0),
              unitFile.section(QLatin1Char('\n'), 1).toUtf8());
    write(QStringLiteral("site.conf"), site);
    const GatewayCommandLine result =
        parse(QStringList{"--config", QStringLiteral("site.conf")} + options);
    QCOMPARE(result.action, GatewayCommandLine::Action::Error);
    QVERIFY2(result.text.contains(message), qPrintable(result.text));
}

void GatewayModbusConfigTest::moreUnitsThanIds()
{
    QByteArray site = "mqtt = mqtt://b\nmodbus = 1502\n";
    // Units u0 to u247 are one more than the 247 ids: u0 takes 1, u246 takes 247 and u247 finds
    // none left.
    for (int i = 0; i < 248; ++i)
        site += QStringLiteral("[unit u%1]\ndevice = /dev/pts/u%1\n").arg(i).toUtf8();
    write(QStringLiteral("site.conf"), site);
    const GatewayCommandLine result = parse({"--config", "site.conf"});
    QCOMPARE(result.action, GatewayCommandLine::Action::Error);
    QVERIFY2(result.text.contains("unit 'u247' is left without a Modbus unit id: ids 1 to 247 "
                                  "are all taken"),
             qPrintable(result.text));
    // Taken with the units beyond kept off the server.
    site += "modbus-unit-id = none\n";
    // The line just appended falls into the last section, so it applies to u247 alone and leaves
    // exactly 247 units for the 247 ids.
    write(QStringLiteral("site.conf"), site);
    const GatewayCommandLine kept = parse({"--config", "site.conf"});
    QVERIFY2(kept.action == GatewayCommandLine::Action::Run, qPrintable(kept.text));
    QCOMPARE(kept.site.units[247].modbusUnitId, 0);
}

void GatewayModbusConfigTest::moreUnitsThanIdsWithModbusOff()
{
    // Without the server a site may hold more units than Modbus has ids.
    QByteArray site = "mqtt = mqtt://b\n";
    for (int i = 0; i < 256; ++i)
        site += QStringLiteral("[unit u%1]\ndevice = /dev/pts/u%1\n").arg(i).toUtf8();
    write(QStringLiteral("site.conf"), site);
    const GatewayCommandLine result = parse({"--config", "site.conf"});
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    // Ids are handed out with the server off as well, until they run out: index 246 gets the last,
    // 247, and the next unit gets 0 where the same site with `modbus` set would be refused.
    QCOMPARE(result.site.units[246].modbusUnitId, 247);
    QCOMPARE(result.site.units[247].modbusUnitId, 0);
}

void GatewayModbusConfigTest::listenProblems_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("message");
    // This row and the next two give the same input and check three parts of one message, so a
    // failure names the part that is missing.
    QTest::newRow("a privileged port")
        << int(EACCES) << 502
        << "Modbus TCP: cannot listen on 127.0.0.1:502: permission denied: ports below 1024";
    QTest::newRow("a privileged port: the service's capability")
        << int(EACCES) << 502 << "AmbientCapabilities=CAP_NET_BIND_SERVICE";
    QTest::newRow("a privileged port: a port above 1024")
        << int(EACCES) << 502 << "a port above 1024";
    // The port has to appear twice, in the address and in the ss filter, so that the command can
    // be copied as it stands.
    QTest::newRow("in use") << int(EADDRINUSE) << 1502
                            << "127.0.0.1:1502: the address is in use: another program listens "
                               "there (ss -ltnp 'sport = :1502' tells which)";
    QTest::newRow("no such address")
        << int(EADDRNOTAVAIL) << 1502 << "no interface of this computer has that address";
}

void GatewayModbusConfigTest::listenProblems()
{
    QFETCH(int, error);
    QFETCH(int, port);
    QFETCH(QString, message);
    // The error is passed in rather than provoked, so the permission rows give the same result
    // even when the tests run as root.
    const QString text = ModbusServer::listenProblem(error, QStringLiteral("127.0.0.1"), port);
    QVERIFY2(text.contains(message), qPrintable(text));
}

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(GatewayModbusConfigTest)
#include "tst_gatewaymodbusconfig.moc"
