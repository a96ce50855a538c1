#include "NetworkAddress.h"
#include "SerialDevices.h"

#include <QtTest>

// Device server addresses where a device goes: what is read from them, and
// the malformed ones refused with words that name what is wrong (and never
// echo a password).
class NetworkAddressTest : public QObject {
    Q_OBJECT
private slots:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
    void recognisedAsAddress_data();
    void recognisedAsAddress();
    void addressesAreNoPaths();
};

void NetworkAddressTest::accepted_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("rfc2217");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("shown");

    QTest::newRow("tcp name") << "tcp://ds-1.example.org:4001" << false << "ds-1.example.org"
                              << 4001 << "tcp://ds-1.example.org:4001";
    QTest::newRow("socket alias") << "socket://10.0.0.5:4001" << false << "10.0.0.5" << 4001
                                  << "tcp://10.0.0.5:4001";
    QTest::newRow("rfc2217") << "rfc2217://10.0.0.5:2217" << true << "10.0.0.5" << 2217
                             << "rfc2217://10.0.0.5:2217";
    QTest::newRow("ipv6 loopback")
        << "tcp://[::1]:4001" << false << "::1" << 4001 << "tcp://[::1]:4001";
    QTest::newRow("ipv6 rfc2217") << "rfc2217://[fd00::17]:4002" << true << "fd00::17" << 4002
                                  << "rfc2217://[fd00::17]:4002";
    QTest::newRow("scheme in capitals") << "TCP://host:1" << false << "host" << 1 << "tcp://host:1";
    QTest::newRow("blanks around")
        << "  rfc2217://host:65535  " << true << "host" << 65535 << "rfc2217://host:65535";
    QTest::newRow("trailing slash")
        << "tcp://host:4001/" << false << "host" << 4001 << "tcp://host:4001";
}

void NetworkAddressTest::accepted()
{
    QFETCH(QString, text);
    QFETCH(bool, rfc2217);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, shown);

    QString error;
    const std::optional<NetworkAddress> address = NetworkAddresses::parse(text, &error);
    QVERIFY2(address, qPrintable(error));
    QCOMPARE(address->isRfc2217(), rfc2217);
    QCOMPARE(address->host, host);
    QCOMPARE(int(address->port), port);
    QCOMPARE(address->text(), shown);
}

void NetworkAddressTest::refused_data()
{
    QTest::addColumn<QString>("text");
    // Words the message must hold: what is wrong.
    QTest::addColumn<QString>("names");

    QTest::newRow("nothing after the scheme") << "tcp://"
                                              << "no host and port";
    QTest::newRow("no port") << "tcp://host"
                             << "no port";
    QTest::newRow("empty port") << "tcp://host:"
                                << "no port";
    QTest::newRow("port zero") << "tcp://host:0"
                               << "from 1 to 65535";
    QTest::newRow("port too large") << "tcp://host:99999"
                                    << "from 1 to 65535";
    QTest::newRow("port not a number") << "tcp://host:4o01"
                                       << "from 1 to 65535";
    QTest::newRow("unclosed bracket") << "rfc2217://[::1"
                                      << "closing \"]\"";
    QTest::newRow("ipv6 without brackets") << "tcp://::1:4001"
                                           << "without brackets";
    QTest::newRow("not ipv6 in brackets") << "tcp://[host]:4001"
                                          << "not an IPv6 address";
    QTest::newRow("blank inside") << "tcp://my host:4001"
                                  << "blank";
    QTest::newRow("blank before port") << "tcp://host: 4001"
                                       << "blank";
    QTest::newRow("user and password") << "tcp://admin:secret@host:4001"
                                       << "password";
    QTest::newRow("user only") << "rfc2217://admin@host:4001"
                               << "user name";
    QTest::newRow("path after port") << "tcp://host:4001/dev/ttyS0"
                                     << "after the port";
    QTest::newRow("unknown kind") << "telnet://host:23"
                                  << "unknown kind";
    QTest::newRow("no host") << "tcp://:4001"
                             << "no host";
    QTest::newRow("bad host") << "tcp://ho$t:4001"
                              << "not a host name";
}

void NetworkAddressTest::refused()
{
    QFETCH(QString, text);
    QFETCH(QString, names);

    QString error;
    QVERIFY(!NetworkAddresses::parse(text, &error));
    QVERIFY2(error.contains(names), qPrintable(error));
    // The message names the text it refuses, never a password in it.
    QVERIFY2(!error.contains(QLatin1String("secret")), qPrintable(error));
    QVERIFY2(error.contains(text.trimmed().left(6)), qPrintable(error));
}

void NetworkAddressTest::recognisedAsAddress_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("address");
    QTest::newRow("tcp") << "tcp://h:1" << true;
    QTest::newRow("malformed still an address") << "tcp://" << true;
    QTest::newRow("unknown scheme") << "udp://h:1" << true;
    QTest::newRow("device path") << "/dev/ttyUSB0" << false;
    QTest::newRow("bare name") << "ttyUSB0" << false;
    QTest::newRow("windows name") << "COM3" << false;
    QTest::newRow("relative path with colon") << "dir/tcp:x" << false;
}

void NetworkAddressTest::recognisedAsAddress()
{
    QFETCH(QString, text);
    QFETCH(bool, address);
    QCOMPARE(NetworkAddresses::looksLikeAddress(text), address);
}

void NetworkAddressTest::addressesAreNoPaths()
{
    // A typed address stays as it was typed, not made into a path below
    // the current folder.
    QCOMPARE(SerialDevices::normalisePath(QStringLiteral(" tcp://host:4001 ")),
             QStringLiteral("tcp://host:4001"));
    QCOMPARE(SerialDevices::normalisePath(QStringLiteral("rfc2217://[::1]:4002")),
             QStringLiteral("rfc2217://[::1]:4002"));
}

QTEST_GUILESS_MAIN(NetworkAddressTest)
#include "tst_networkaddress.moc"
