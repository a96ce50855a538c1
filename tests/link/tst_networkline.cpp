#include "BlackHoleProxy.h"
#include "CodePage.h"
#include "DeviceServerFixture.h"
#include "SerialControl.h"
#include "TcpLine.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#ifdef Q_OS_UNIX
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

// The serial control on a line to a device server (a server of the test's
// own): bytes both ways, the line settings over RFC 2217 and the server's
// answers, the operator's words for network faults, a connection that goes
// silent, reopening without waiting, and Telnet garbage that must neither
// grow memory nor stall the event loop.
class NetworkLineTest : public QObject {
    Q_OBJECT
private slots:
    void rawBytesBothWays();
    void rfc2217SettingsSentAndChecked();
    void refusedAtOpen_data();
    void refusedAtOpen();
    void refusedChangeKeepsTheOldSettings();
    void openFailureWords_data();
    void openFailureWords();
    void openTimesOut();
    void noEventInsideAnEvent();
    void closedByServerIsALoss();
    void silentConnectionIsALoss_data();
    void silentConnectionIsALoss();
    void liveServerWithSilentUnitStays();
    void silentRawLineWaitsLongerEachTime();
    void reopenWithoutWaiting();
    void telnetGarbageBounded();
};

namespace {

constexpr int kPort = 13;

// A port 13 bound in memory to `address`, with the control's event counted.
struct Control {
    explicit Control(const QString& address)
    {
        comm.setDeviceOverride(kPort, address);
        comm.setCommPort(kPort);
        QObject::connect(&comm, &SerialControl::OnComm, &comm,
                         [this] { events.append(comm.CommEvent()); });
    }
    SerialControl comm;
    QList<int> events;
};

QString errorOf(const std::function<void()>& step)
{
    try {
        step();
    } catch (const SerialError& error) {
        return error.description();
    }
    return {};
}

// A loopback port on which nothing listens.
quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

} // namespace

void NetworkLineTest::rawBytesBothWays()
{
    DeviceServerFixture server(false);
    QVERIFY(server.listen());
    Control c(server.address());
    c.comm.setPortOpen(true);
    QVERIFY(c.comm.PortOpen());
    QCOMPARE(c.comm.openDevice(), server.address());
    QTRY_VERIFY(server.hasClient());

    c.comm.Output(QStringLiteral("$c 63\r"));
    QTRY_COMPARE(server.received, QByteArray("$c 63\r"));

    // Raw bytes, FF among them, come as they are.
    const QByteArray reply = QByteArray("$c +00EB\xff\r\n");
    server.sendData(reply);
    QTRY_VERIFY(c.events.contains(SerialControl::kEventReceive));
    QByteArray in;
    QTRY_VERIFY((in += c.comm.Input()) == reply);
    QCOMPARE(c.comm.OutBufferCount(), 0);
    // No modem lines over raw TCP; settings stay with the control.
    QVERIFY(!c.comm.CDHolding() && !c.comm.CTSHolding() && !c.comm.DSRHolding());
    c.comm.setSettings(QStringLiteral("19200,e,7,1"));
    QCOMPARE(c.comm.Settings(), QStringLiteral("19200,e,7,1"));

    c.comm.setPortOpen(false);
    QVERIFY(!c.comm.PortOpen());
    QTRY_VERIFY(!server.hasClient());
}

void NetworkLineTest::rfc2217SettingsSentAndChecked()
{
    using namespace Rfc2217;
    DeviceServerFixture server(true);
    QVERIFY(server.listen());
    Control c(server.address());
    c.comm.setSettings(QStringLiteral("4800,o,7,2"));
    c.comm.setHandshaking(1);
    c.comm.setPortOpen(true);
    QVERIFY(c.comm.PortOpen());

    // Everything was set at the opening, before it counted as open.
    QCOMPARE(server.lastSet(SetBaudRate), baudValue(4800));
    QCOMPARE(server.lastSet(SetDataSize), QByteArray(1, 7));
    QCOMPARE(server.lastSet(SetParity), QByteArray(1, char(kParityOdd)));
    QCOMPARE(server.lastSet(SetStopSize), QByteArray(1, char(kStopTwo)));
    QVERIFY(server.options.contains(qMakePair(Telnet::kWill, Telnet::kOptionComPort)));
    QList<QByteArray> controls;
    for (const auto& command : server.commands) {
        if (command.code == SetControl)
            controls << command.value;
    }
    QCOMPARE(controls,
             (QList<QByteArray>{QByteArray(1, char(kFlowXonXoff)), QByteArray(1, char(kDtrOff))}));

    // FF both ways: doubled on the wire, single in the data.
    c.comm.Output(QStringLiteral("$я\r")); // 0xFF in the code page
    QTRY_COMPARE(server.received, QByteArray("$\xff\r"));
    server.sendData(QByteArray("\xff\xff$"));
    QByteArray in;
    QTRY_VERIFY((in += c.comm.Input()) == QByteArray("\xff\xff$"));

    // Changes go to the server and are answered before the call returns.
    const qsizetype before = server.commands.size();
    c.comm.setSettings(QStringLiteral("19200,e,8,1"));
    QCOMPARE(server.lastSet(SetBaudRate), baudValue(19200));
    QCOMPARE(server.lastSet(SetParity), QByteArray(1, char(kParityEven)));
    QCOMPARE(server.lastSet(SetDataSize), QByteArray(1, 8));
    QCOMPARE(server.lastSet(SetStopSize), QByteArray(1, char(kStopOne)));
    QVERIFY(server.commands.size() >= before + 4);
    c.comm.setHandshaking(2);
    QCOMPARE(server.commands.last().value, QByteArray(1, char(kFlowHardware)));
    c.comm.setDTREnable(true);
    QTRY_COMPARE(server.commands.last().value, QByteArray(1, char(kDtrOn)));
    QCOMPARE(c.comm.Settings(), QStringLiteral("19200,e,8,1"));
    c.comm.setPortOpen(false);
}

void NetworkLineTest::refusedAtOpen_data()
{
    QTest::addColumn<int>("misbehaviour");
    QTest::addColumn<int>("command");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("words");
    using M = DeviceServerFixture::Misbehaviour;
    QTest::newRow("speed answered otherwise")
        << int(M::AnswerOtherValue) << int(Rfc2217::SetBaudRate) << Rfc2217::baudValue(9600)
        << "the device server answered the speed 9600 where 19200 was asked";
    QTest::newRow("parity answered otherwise")
        << int(M::AnswerOtherValue) << int(Rfc2217::SetParity)
        << QByteArray(1, char(Rfc2217::kParityMark))
        << "answered the parity mark where none was asked";
    QTest::newRow("data bits unanswered")
        << int(M::NoAnswer) << int(Rfc2217::SetDataSize) << QByteArray()
        << "did not answer the data bits setting (8)";
    QTest::newRow("option refused")
        << int(M::RefuseComPort) << 0 << QByteArray() << "refuses RFC 2217";
    QTest::newRow("raw port") << int(M::NoTelnet) << 0 << QByteArray() << "no Telnet answer";
}

void NetworkLineTest::refusedAtOpen()
{
    QFETCH(int, misbehaviour);
    QFETCH(int, command);
    QFETCH(QByteArray, value);
    QFETCH(QString, words);

    DeviceServerFixture server(true);
    server.misbehaviour = DeviceServerFixture::Misbehaviour(misbehaviour);
    server.otherCommand = static_cast<unsigned char>(command);
    server.otherValue = value;
    QVERIFY(server.listen());
    Control c(server.address());
    c.comm.setSettings(QStringLiteral("19200,n,8,1"));
    const QString error = errorOf([&] { c.comm.setPortOpen(true); });
    QVERIFY2(error.contains(words), qPrintable(error));
    QVERIFY2(error.startsWith(QStringLiteral("Cannot open port 13 (%1): ").arg(server.address())),
             qPrintable(error));
    QVERIFY(!c.comm.PortOpen());
    QCOMPARE(c.comm.lastOpenError(), error);
}

void NetworkLineTest::refusedChangeKeepsTheOldSettings()
{
    DeviceServerFixture server(true);
    QVERIFY(server.listen());
    Control c(server.address());
    c.comm.setPortOpen(true);
    server.misbehaviour = DeviceServerFixture::Misbehaviour::AnswerOtherValue;
    server.otherCommand = Rfc2217::SetBaudRate;
    server.otherValue = Rfc2217::baudValue(9600);
    const QString error = errorOf([&] { c.comm.setSettings(QStringLiteral("38400,n,8,1")); });
    QVERIFY2(error.contains(QLatin1String("answered the speed 9600 where 38400 was asked")),
             qPrintable(error));
    QCOMPARE(c.comm.Settings(), QStringLiteral("9600,n,8,1"));
    QVERIFY(c.comm.PortOpen());
    // The old settings were asked for again.
    QCOMPARE(server.lastSet(Rfc2217::SetBaudRate), Rfc2217::baudValue(9600));
}

void NetworkLineTest::openFailureWords_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("busyServer");
    QTest::addColumn<QString>("words");
    const quint16 closed = closedPort();
    QTest::newRow("nothing listens")
        << QStringLiteral("tcp://127.0.0.1:%1").arg(closed) << false
        << QStringLiteral("connection refused: nothing listens on port %1 of 127.0.0.1; check "
                          "the device server's TCP port")
               .arg(closed);
    QTest::newRow("nothing listens on ipv6")
        << QStringLiteral("rfc2217://[::1]:%1").arg(closed) << false
        << QStringLiteral("nothing listens on port %1 of ::1").arg(closed);
    QTest::newRow("another client holds the port")
        << QString() << true
        << QStringLiteral("the device server closed the connection (the server said \"Port "
                          "already in use\"): another client holds the unit's port");
    QTest::newRow("host not found") << QStringLiteral("tcp://no-such-host.invalid:4001") << false
                                    << QStringLiteral("host \"no-such-host.invalid\" not found");
    QTest::newRow("malformed") << QStringLiteral("tcp://host:0") << false
                               << QStringLiteral("a port is a number from 1 to 65535");
}

void NetworkLineTest::openFailureWords()
{
    QFETCH(QString, address);
    QFETCH(bool, busyServer);
    QFETCH(QString, words);

    DeviceServerFixture server(false);
    if (busyServer) {
        server.misbehaviour = DeviceServerFixture::Misbehaviour::Busy;
        QVERIFY(server.listen());
        address = server.address();
    }
    Control c(address);
    const QString error = errorOf([&] { c.comm.setPortOpen(true); });
    QVERIFY2(error.contains(words), qPrintable(error));
    QVERIFY2(error.contains(QLatin1String("port 13")), qPrintable(error));
    QVERIFY(!c.comm.PortOpen());
    // The dialog's check says the same.
    const QString checked = errorOf([&] { SerialControl::checkDevice(kPort, address); });
    QVERIFY2(checked.contains(words), qPrintable(checked));
}

void NetworkLineTest::openTimesOut()
{
#ifdef Q_OS_UNIX
    // A listener whose queue is full drops further connection requests: to
    // the one connecting, a host that never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    QCOMPARE(::listen(listener, 0), 0);
    socklen_t length = sizeof where;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length);
    const quint16 port = ntohs(where.sin_port);
    QTcpSocket filler1;
    QTcpSocket filler2;
    filler1.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(filler1.waitForConnected(2000));
    filler2.connectToHost(QHostAddress::LocalHost, port);
    filler2.waitForConnected(500);

    NetworkAddress address;
    address.host = QStringLiteral("127.0.0.1");
    address.port = port;
    TcpLine line(address, 4096);
    line.setTimeouts(1500, 0, 0);
    QElapsedTimer waited;
    waited.start();
    const QString error = errorOf([&] { line.open(LineSettings{}, 0, false); });
    QVERIFY2(error.contains(QLatin1String("no answer from 127.0.0.1 within 2 s: the network or a "
                                          "firewall")),
             qPrintable(error));
    QVERIFY(waited.elapsed() >= 1400);
    QVERIFY(!line.isOpen() && !line.isOpening());
    ::close(listener);
#else
    QSKIP("needs a listener with a full queue");
#endif
}

void NetworkLineTest::noEventInsideAnEvent()
{
    // The receive handler opens a message box (an event loop of its own)
    // while more bytes than the control takes at once wait: as on a serial
    // port, no receive event comes inside the one being handled, and the
    // bytes are told once it is done, all of them.
    DeviceServerFixture server(true);
    QVERIFY(server.listen());
    Control c(server.address());
    c.comm.setPortOpen(true);
    QTRY_VERIFY(server.hasClient());
    int depth = 0;
    int deepest = 0;
    QByteArray all;
    bool boxShown = false;
    QObject::connect(&c.comm, &SerialControl::OnComm, &c.comm, [&] {
        if (c.comm.CommEvent() != SerialControl::kEventReceive)
            return;
        ++depth;
        deepest = std::max(deepest, depth);
        all += c.comm.Input();
        if (!boxShown) {
            boxShown = true;
            QEventLoop box;
            QTimer::singleShot(300, &box, &QEventLoop::quit);
            box.exec();
        }
        --depth;
    });
    const QByteArray sent = QByteArray(3 * SerialControl::kReadBufferSize, 'x') + "\r\n";
    server.sendData(sent);
    QTRY_COMPARE(all.size(), sent.size());
    QCOMPARE(all, sent);
    QCOMPARE(deepest, 1);
}

void NetworkLineTest::closedByServerIsALoss()
{
    DeviceServerFixture server(true);
    QVERIFY(server.listen());
    Control c(server.address());
    c.comm.setPortOpen(true);
    server.dropClient();
    QTRY_VERIFY(c.events.contains(SerialControl::kEventPortLost));
    QVERIFY(!c.comm.PortOpen());
    QVERIFY2(c.comm.lastLossReason().contains(QLatin1String("the device server closed the "
                                                            "connection")),
             qPrintable(c.comm.lastLossReason()));
    QCOMPARE(c.comm.openDevice(), QString());
}

void NetworkLineTest::silentConnectionIsALoss_data()
{
    QTest::addColumn<bool>("rfc2217");
    QTest::newRow("raw") << false;
    QTest::newRow("rfc2217") << true;
}

void NetworkLineTest::silentConnectionIsALoss()
{
    // The server vanishes without a word (a cut cable): the relay in front
    // of it swallows everything and closes nothing. The control's requests
    // go unanswered and the connection counts as lost within the silence
    // allowed, not the hours TCP itself would take.
    QFETCH(bool, rfc2217);
    DeviceServerFixture server(rfc2217);
    QVERIFY(server.listen());
    BlackHoleProxy relay(server.port());
    QVERIFY(relay.listen());
    Control c(QStringLiteral("%1://127.0.0.1:%2")
                  .arg(rfc2217 ? QStringLiteral("rfc2217") : QStringLiteral("tcp"))
                  .arg(relay.port()));
    c.comm.setPortOpen(true);
    QVERIFY(c.comm.PortOpen());
    relay.cutExisting();
    QTimer polls;
    QObject::connect(&polls, &QTimer::timeout, &c.comm, [&c] {
        if (c.comm.PortOpen())
            c.comm.Output(QStringLiteral("$c 63\r"));
    });
    polls.start(500);
    QElapsedTimer sinceCut;
    sinceCut.start();
    QTRY_VERIFY_WITH_TIMEOUT(c.events.contains(SerialControl::kEventPortLost),
                             TcpLine::kSilenceLimitMs + 3000);
    qInfo("lost %lld ms after the cut", sinceCut.elapsed());
    QVERIFY(sinceCut.elapsed() >= TcpLine::kSilenceLimitMs - 600);
    QVERIFY2(c.comm.lastLossReason().contains(QLatin1String("no answer from the device server "
                                                            "for 5 s")),
             qPrintable(c.comm.lastLossReason()));
    QVERIFY(relay.swallowed() > 0);
}

void NetworkLineTest::liveServerWithSilentUnitStays()
{
    // Over RFC 2217 the server answers the control's question about the
    // speed while the unit says nothing: the connection stands.
    DeviceServerFixture server(true);
    QVERIFY(server.listen());
    Control c(server.address());
    c.comm.setPortOpen(true);
    const qsizetype commandsBefore = server.commands.size();
    QTimer polls;
    QObject::connect(&polls, &QTimer::timeout, &c.comm,
                     [&c] { c.comm.Output(QStringLiteral("$c 63\r")); });
    polls.start(500);
    QTest::qWait(TcpLine::kSilenceLimitMs + 2000);
    QVERIFY(!c.events.contains(SerialControl::kEventPortLost));
    QVERIFY(c.comm.PortOpen());
    // The questions it asked: speed, value 0.
    bool asked = false;
    for (qsizetype i = commandsBefore; i < server.commands.size(); ++i)
        asked = asked || (server.commands[i].code == Rfc2217::SetBaudRate &&
                          server.commands[i].value == Rfc2217::baudValue(0));
    QVERIFY(asked);
}

void NetworkLineTest::silentRawLineWaitsLongerEachTime()
{
    // Over raw TCP a live server with a silent unit cannot be told from a
    // cut: each loss with nothing received doubles the silence allowed, so
    // reconnections thin out; anything received brings it back.
    DeviceServerFixture server(false);
    QVERIFY(server.listen());
    NetworkAddress address;
    address.host = QStringLiteral("127.0.0.1");
    address.port = server.port();
    TcpLine line(address, 4096);
    line.setTimeouts(0, 0, 600);
    QSignalSpy lost(&line, &UnitLine::lost);
    for (const int limit : {600, 1200}) {
        QCOMPARE(line.silenceLimitMs(), limit);
        QTRY_VERIFY(!server.hasClient());
        line.open(LineSettings{}, 0, false);
        line.write("$c 63\r");
        QTRY_COMPARE_WITH_TIMEOUT(lost.size(), limit == 600 ? 1 : 2, limit + 3000);
    }
    QCOMPARE(line.silenceLimitMs(), 2400);
    QTRY_VERIFY(!server.hasClient());
    line.open(LineSettings{}, 0, false);
    QTRY_VERIFY(server.hasClient());
    server.sendData("$");
    QTRY_COMPARE(line.silenceLimitMs(), 600);
    line.close();
}

void NetworkLineTest::reopenWithoutWaiting()
{
    DeviceServerFixture server(false);
    server.misbehaviour = DeviceServerFixture::Misbehaviour::Busy;
    QVERIFY(server.listen());
    Control c(server.address());
    // Started, not waited for.
    QVERIFY(!c.comm.startReopen());
    QVERIFY(!c.comm.PortOpen());
    QTRY_VERIFY(!c.comm.lastOpenError().isEmpty());
    QVERIFY2(c.comm.lastOpenError().contains(QLatin1String("Port already in use")),
             qPrintable(c.comm.lastOpenError()));
    // A server that closes at once is tried a few times within the
    // opening, as a device server releasing its port would be.
    const int attempts = server.connections;
    QCOMPARE(attempts, 1 + TcpLine::kBusyRetries);
    // Tried again only after a pause.
    QVERIFY(!c.comm.startReopen());
    QTest::qWait(200);
    QCOMPARE(server.connections, attempts);

    server.misbehaviour = DeviceServerFixture::Misbehaviour::None;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, &c.comm, [&c] { c.comm.startReopen(); });
    ticks.start(100);
    QTRY_VERIFY_WITH_TIMEOUT(c.events.contains(SerialControl::kEventPortBack), 30000);
    QVERIFY(c.comm.PortOpen());
    QCOMPARE(server.connections, attempts + 1);
    QVERIFY(c.comm.lastOpenError().isEmpty());
}

void NetworkLineTest::telnetGarbageBounded()
{
    // While nobody reads, a server sends a flood of unknown options, a
    // sub-negotiation that runs for a megabyte, and a megabyte of IAC bytes.
    // What the control holds stays within its bound, each unknown option
    // is refused once, the event loop keeps turning, and the data after
    // the garbage still arrives in full.
    DeviceServerFixture server(true);
    QVERIFY(server.listen());
    Control c(server.address());
    c.comm.setPortOpen(true);
    c.comm.setRThreshold(0);

    QByteArray flood;
    for (int i = 0; i < 20000; ++i)
        flood += Telnet::option(i % 2 ? Telnet::kDo : Telnet::kWill,
                                static_cast<unsigned char>(100 + i % 100));
    flood +=
        QByteArray::fromHex("fffa2c6b") + QByteArray(1 << 20, 'z') + QByteArray::fromHex("fff0");
    flood += QByteArray(1 << 20, '\xff');
    flood += "$tail\r\n";

    QElapsedTimer clock;
    clock.start();
    qint64 lastTick = 0;
    qint64 longestGap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
        longestGap = std::max(longestGap, clock.elapsed() - lastTick);
        lastTick = clock.elapsed();
    });
    ticker.start(10);
    server.sendWire(flood);
    qint64 mostHeld = 0;
    // The control takes what its bound allows; the rest waits on the
    // server's side of the connection.
    QTRY_VERIFY_WITH_TIMEOUT((mostHeld = std::max<qint64>(mostHeld, c.comm.InBufferCount())) >=
                                 SerialControl::kReadBufferSize,
                             10000);
    QTest::qWait(300);
    mostHeld = std::max<qint64>(mostHeld, c.comm.InBufferCount());
    QVERIFY2(mostHeld <= SerialControl::kReadBufferSize, qPrintable(QString::number(mostHeld)));

    QByteArray all;
    qsizetype arrivals = 0;
    qsizetype largestArrival = 0;
    QObject::connect(&c.comm, &SerialControl::OnComm, &c.comm, [&] {
        if (c.comm.CommEvent() != SerialControl::kEventReceive)
            return;
        const QByteArray part = c.comm.Input();
        ++arrivals;
        largestArrival = std::max(largestArrival, part.size());
        all += part;
    });
    c.comm.setRThreshold(1);
    QTRY_VERIFY_WITH_TIMEOUT(all.endsWith("$tail\r\n"), 20000);
    QCOMPARE(all.size(), (1 << 19) + 7);
    QCOMPARE(all.count('\xff'), 1 << 19);
    qInfo("longest pause of a 10 ms timer during the flood: %lld ms; %lld arrivals, the largest "
          "%lld bytes",
          longestGap, qint64(arrivals), qint64(largestArrival));
    // The work per arrival is bounded: the data came in turns of the event
    // loop of at most the read buffer each, never the flood at once. (How
    // long the loop paused is this machine's speed: printed, not judged.)
    QVERIFY2(largestArrival <= SerialControl::kReadBufferSize,
             qPrintable(QString::number(largestArrival)));
    QVERIFY2(arrivals >= all.size() / SerialControl::kReadBufferSize,
             qPrintable(QString::number(arrivals)));
    // One refusal for each of the hundred options asked, both ways.
    int refusals = 0;
    for (const auto& option : server.options) {
        if ((option.first == Telnet::kWont || option.first == Telnet::kDont) &&
            option.second >= 100 && option.second < 200)
            ++refusals;
    }
    QCOMPARE(refusals, 100);
    QVERIFY(c.comm.PortOpen());
}

QTEST_MAIN(NetworkLineTest)
#include "tst_networkline.moc"
