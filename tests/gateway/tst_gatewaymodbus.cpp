/*
 * Runs one gateway process with two simulated units and an MQTT broker, and checks its Modbus TCP
 * server from outside: a test sets values in a simulator, waits until the broker carries them,
 * then reads or writes registers and compares the two sides. initTestCase starts simulators,
 * broker, probe and gateway once, and the tests share them, so a setting one test leaves in a unit
 * is what the next one finds; init clears the probe's messages but not the units. Tests that need
 * another configuration start a gateway of their own on another port. Well-formed requests go
 * through libmodbus, raw ones are built byte by byte and sent on a plain socket. Refusals and
 * closed connections are matched against text in the gateway's log, read from a position noted
 * beforehand.
 */
#include "BrokerProcess.h"
#include "DeviceState.h"
#include "FrameCodec.h"
#include "GatewayHarness.h"
#include "LineServer.h"
#include "ModbusMap.h"
#include "SiteHarness.h"
#include "StatusDecoding.h"

#include <QJsonArray>
#include <QtTest>

#include <modbus/modbus.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <thread>

namespace {

using namespace ModbusMap;

// Unit 1 takes commands, unit 2 does not; 9 is nobody's.
constexpr int kHall = 1;
// Neither unit is given a modbus-unit-id in the configuration that initTestCase writes, so 1 and 2
// are ids the gateway assigns by itself. initTestCase checks the hall's against the log.
constexpr int kAttic = 2;
// Must stay an id that no unit of the shared gateway has, since the exceptions rows expect code
// 0x0B for it.
constexpr int kNobody = 9;

QString statusTopic(const QString& unit)
{
    return QStringLiteral("tavrel/%1/status").arg(unit);
}

// Gives a request payload the form it has in the simulator's trace: buildFrame wraps it and
// printableBytes makes it readable. Tests count this text in received(), so a match needs the
// whole frame to agree, not just the payload.
QString traced(const QString& payload)
{
    return printableBytes(buildFrame(payload).toLatin1());
}

// A libmodbus client of the gateway's server.
class Client {
public:
    // Makes and configures the context without touching the network; the connection is made by
    // connect(). The unit id set here goes into each request until setUnit changes it.
    explicit Client(int port, int unitId)
    {
        m_context = modbus_new_tcp("127.0.0.1", port);
        modbus_set_slave(m_context, unitId);
        // Seconds and microseconds: 10 s, in place of libmodbus's default of half a second, so
        // that a gateway on a busy machine is not taken for one that gives no answer.
        modbus_set_response_timeout(m_context, 10, 0);
    }
    // modbus_free releases the context but does not close its socket, so the close has to come
    // first.
    ~Client()
    {
        modbus_close(m_context);
        modbus_free(m_context);
    }
    // The class owns the context; a copy would close and free the same one twice.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connect() { return modbus_connect(m_context) == 0; }
    modbus_t* context() { return m_context; }
    // Changes the id for later requests on the same connection. reloadMovesTheServerAndIds uses it
    // to show that the old id 5 is refused where 7 was just answered.
    void setUnit(int unitId) { modbus_set_slave(m_context, unitId); }

    // The registers, or none with the exception code (or -1) in `code`.
    std::optional<QList<quint16>> read(int function, int address, int count, int* code = nullptr)
    {
        // At least one element even for a count of 0, so that data() points at real storage when
        // libmodbus gets it.
        std::vector<quint16> registers(size_t(std::max(count, 1)));
        std::vector<quint8> bits(size_t(std::max(count, 1)));
        int got = -1;
        if (function == 4)
            got = modbus_read_input_registers(m_context, address, count, registers.data());
        else if (function == 3)
            got = modbus_read_registers(m_context, address, count, registers.data());
        else if (function == 2)
            got = modbus_read_input_bits(m_context, address, count, bits.data());
        if (got < 0) {
            // libmodbus reports an exception reply as errno = MODBUS_ENOBASE + code, so a reply
            // with 0x0B ends as 11 here. Its own protocol errors start at MODBUS_EXCEPTION_MAX
            // above the base, and system errors such as a time-out lie outside the range too;
            // those become -1.
            if (code)
                *code = errno > MODBUS_ENOBASE && errno < MODBUS_ENOBASE + MODBUS_EXCEPTION_MAX
                            ? errno - MODBUS_ENOBASE
                            : -1;
            return std::nullopt;
        }
        // Bits come one to a byte, 0 or 1, and are widened to quint16 so that the caller gets the
        // same list type for functions 2, 3 and 4.
        QList<quint16> values;
        for (int i = 0; i < got; ++i)
            values << (function == 2 ? bits[size_t(i)] : registers[size_t(i)]);
        return values;
    }

    // 0 when taken, else the exception code (or -1).
    int write(int address, const QList<quint16>& values)
    {
        int got = -1;
        // The number of values picks the function code: one goes out as function 6, several as
        // function 16. The rows of writesReachTheUnit_data depend on this to cover both.
        if (values.size() == 1) {
            got = modbus_write_register(m_context, address, values.first());
        } else {
            std::vector<quint16> v(values.begin(), values.end());
            got = modbus_write_registers(m_context, address, int(v.size()), v.data());
        }
        if (got >= 0)
            return 0;
        return errno > MODBUS_ENOBASE ? errno - MODBUS_ENOBASE : -1;
    }

private:
    modbus_t* m_context = nullptr;
};

// A plain socket to the server, for what no well-behaved client sends.
class RawSocket {
public:
    // Connects at once and blocks until that is settled. The outcome is kept for connected(),
    // which a test has to check before it sends.
    explicit RawSocket(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // The descriptor is owned here; a copy would close it a second time, perhaps after the number
    // had been given to another file.
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }
    // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return;
    // without it SIGPIPE would end the test program. True means that the whole of `bytes` was
    // handed to the kernel.
    bool send(const QByteArray& bytes)
    {
        return ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) ==
               ssize_t(bytes.size());
    }
    // One reply frame (MBAP header and all), or empty when the server
    // closed the connection or nothing came in time.
    QByteArray receiveFrame(int timeoutMs = 10000)
    {
        // Reads the first 6 bytes, takes the length from bytes 4 and 5, then reads just that many
        // more. A reply of one register has length 5 (unit id, function, byte count, two data
        // bytes), so 11 bytes in all; an exception has length 3, so 9. As nothing past the frame
        // is taken, the next reply stays in the socket for the next call.
        QByteArray frame;
        while (frame.size() < 6 ||
               frame.size() < 6 + int((quint8(frame[4]) << 8) | quint8(frame[5]))) {
            // The time-out counts anew for each piece, so a frame that trickles in may take longer
            // than timeoutMs altogether.
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return {};
            char byte[260];
            const int wanted = frame.size() < 6 ? 6 - int(frame.size())
                                                : 6 + ((quint8(frame[4]) << 8) | quint8(frame[5])) -
                                                      int(frame.size());
            const ssize_t got = ::recv(m_fd, byte, size_t(wanted), 0);
            if (got <= 0)
                return {};
            frame.append(byte, int(got));
        }
        return frame;
    }
    // Whether the server has closed the connection (within the time-out).
    bool closedByServer(int timeoutMs)
    {
        // A recv of 0 is the server's orderly close, and an error other than "nothing there" is a
        // reset; both count as closed. Bytes that are still waiting are read and dropped, so this
        // is not to be called on a socket whose reply is wanted. With a time-out of 0 the loop
        // runs once and does not wait, which moreClientsThanServed needs to look through 200
        // sockets quickly.
        const QDeadlineTimer deadline(timeoutMs);
        do {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs > 0 ? 50 : 0) > 0) {
                char byte[512];
                const ssize_t got = ::recv(m_fd, byte, sizeof byte, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                    return true;
            }
            // Lets Qt objects on this thread work between two looks at the socket.
            if (timeoutMs > 0)
                processEventsFor(1);
        } while (!deadline.hasExpired());
        return false;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// An MBAP frame: transaction, protocol id, length (as given, or right), the
// unit id and the PDU.
QByteArray frame(quint16 transaction, const QByteArray& pdu, int unitId = kHall,
                 quint16 protocol = 0, int length = -1)
{
    // The MBAP length counts the unit id and the PDU: a 5-byte read request gives 6, and a frame
    // of 12 bytes. A `length` of 0 or more goes into the header as it stands while the bytes after
    // it stay the same, which is how the rows of hostileClients_data make a header that disagrees
    // with its content.
    const int l = length >= 0 ? length : int(pdu.size()) + 1;
    QByteArray f;
    f.append(char(transaction >> 8)).append(char(transaction & 0xFF));
    f.append(char(protocol >> 8)).append(char(protocol & 0xFF));
    f.append(char(l >> 8)).append(char(l & 0xFF));
    f.append(char(unitId));
    f.append(pdu);
    return f;
}

// Function, start address and count, high bytes first: readPdu(4, 0, 126) gives 04 00 00 00 7E.
// Nothing is checked, so counts and addresses outside the map can be built as well.
QByteArray readPdu(int function, int address, int count)
{
    QByteArray pdu;
    pdu.append(char(function));
    pdu.append(char(address >> 8)).append(char(address & 0xFF));
    pdu.append(char(count >> 8)).append(char(count & 0xFF));
    return pdu;
}

// Puts a 32-bit value together from two registers, high word first: 1 and 0x86A0 give 65536 +
// 34464 = 100000. `high` is an index into the list, not a register address, and the list must
// reach to high + 1.
qint64 joined(const QList<quint16>& r, int high)
{
    return (qint64(r[high]) << 16) | r[high + 1];
}

} // namespace

// The gateway's Modbus TCP server against the real simulator and the real
// broker, read and written with libmodbus, Debian's mbpoll and pymodbus: the
// registers hold what the unit reported (and what `status` published of
// the same reply), writes are commands as on set/ and reach the unit, every
// refusal has its exception, and clients that misbehave get their defined
// answer or are closed while the units' statuses keep coming.
class GatewayModbusTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs the test slots in the order they are declared here. Since the units are shared,
    // a slot added in between changes the state that the later ones start from.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void readsMatchTheUnitAndMqtt();
    void alarmsAsBitsAndRegisters();
    void recordsAsRegisterBlocks();
    void writesReachTheUnit_data();
    void writesReachTheUnit();
    void writeAnsweredWhenQueued();
    void exceptions_data();
    void exceptions();
    void unitOffline();
    void oneUnitAnswersItsIdAnd255();
    void addressInUseRefused();
    void reloadMovesTheServerAndIds();
    void hostileClients_data();
    void hostileClients();
    void halfFrameThenSilence();
    void moreClientsThanServed();
    void floodAnsweredInOrder();
    void floodNotRead();
    void mbpollReadsAndWrites();
    void pymodbusReadsAndWrites();

private:
    // Waits until the unit has published `count` more status messages.
    bool waitForStatuses(const QString& unit, int count);
    // The newest status the unit published.
    QJsonObject latestStatus(const QString& unit);
    QStringList runTool(const QString& program, const QStringList& arguments, int* exitCode);

    // Members are destroyed in reverse order, so the probe and the gateway go before the
    // simulators, the folder with the configuration and the broker that they use.
    BrokerProcess m_broker;
    QTemporaryDir m_dir;
    UnitSimulator m_hallSim{QStringLiteral(ELK_SIM_PATH)};
    UnitSimulator m_atticSim{QStringLiteral(ELK_SIM_PATH)};
    std::unique_ptr<WatchedProcess> m_gateway;
    std::unique_ptr<MqttProbe> m_probe;
    // The shared gateway's Modbus port, picked once in initTestCase. Two tests also use it as a
    // port that is certainly taken.
    int m_port = 0;
};

void GatewayModbusTest::initTestCase()
{
    QVERIFY2(BrokerProcess::isInstalled(), "mosquitto is not installed (scripts/setup.sh)");
    QVERIFY2(m_broker.start(), qPrintable(m_broker.log()));
    // The hall runs with --trace because it is the unit whose received requests the tests count.
    // The attic starts with one record; recordsAsRegisterBlocks adds one and expects two.
    const QString hall = m_hallSim.startUnit({"--trace", "--records", "2"});
    const QString attic = m_atticSim.startUnit({"--records", "1"});
    QVERIFY(!hall.isEmpty() && !attic.isEmpty());
    // The port is chosen before the gateway starts because it has to be written into the
    // configuration file.
    m_port = freeLoopbackPort();
    QVERIFY(m_port > 0);
    const QString config = m_dir.filePath(QStringLiteral("site.conf"));
    // The hall alone gets allow-commands. Tests that write to it need that, and the rows that
    // expect exception 1 for a write to the attic need it missing there.
    QVERIFY(writeSiteConfig(
        config,
        {QStringLiteral("name = mb"), QStringLiteral("mqtt = %1").arg(m_broker.url()),
         QStringLiteral("modbus = %1").arg(m_port), QStringLiteral("status-interval = 0")},
        {SiteUnit{QStringLiteral("hall"), hall, {QStringLiteral("allow-commands = true")}},
         SiteUnit{QStringLiteral("attic"), attic, {}}}));
    // The probe subscribes before the gateway is started, so it also gets the first messages the
    // gateway publishes.
    m_probe = std::make_unique<MqttProbe>();
    QVERIFY(m_probe->connect(m_broker.port()));
    QVERIFY(m_probe->subscribe(QStringLiteral("tavrel/#")));
    m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    QVERIFY(m_gateway->start({"--config", config}));
    // Clients may connect from this log line on; an earlier attempt could find nobody listening.
    QVERIFY2(m_gateway->waitForError(QStringLiteral("Modbus TCP on 127.0.0.1:%1").arg(m_port)),
             qPrintable(m_gateway->errors()));
    QVERIFY(m_gateway->errors().contains(QStringLiteral("hall: on %1, topics tavrel/hall/, "
                                                        "commands allowed, Modbus unit id 1")
                                             .arg(hall)));
    // A status from both units means that both have answered once before the first test reads
    // registers.
    QVERIFY(m_probe->waitFor(statusTopic("hall")));
    QVERIFY(m_probe->waitFor(statusTopic("attic")));
}

void GatewayModbusTest::cleanupTestCase()
{
    // A clean stop after all of it, with clients still connected.
    Client connected(m_port, kHall);
    // The client lives to the end of the function, so its connection is still open while
    // terminate() waits for the gateway; an exit code of 0 is expected all the same.
    QVERIFY(connected.connect());
    if (m_gateway)
        QCOMPARE(m_gateway->terminate(), 0);
}

void GatewayModbusTest::init()
{
    // A gateway that has died in an earlier test is noticed here, before the next test can fail in
    // some less telling way.
    QVERIFY(m_gateway->process().state() == QProcess::Running);
    // Each test waits for what it makes happen, never for what came before.
    m_probe->clear();
}

void GatewayModbusTest::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << "gateway log:\n" << m_gateway->errors().right(4000);
}

// Counts from the moment of the call, so the probe must not be cleared while it waits. The limit
// grows with the number asked for: 5 statuses get 20 + 15 = 35 s. False means that it ran out.
bool GatewayModbusTest::waitForStatuses(const QString& unit, int count)
{
    const qsizetype before = m_probe->messages(statusTopic(unit)).size();
    const QDeadlineTimer deadline(20000 + 3000 * count);
    while (m_probe->messages(statusTopic(unit)).size() < before + count) {
        if (deadline.hasExpired())
            return false;
        processEventsFor(20);
    }
    return true;
}

// Gives an empty object when nothing has arrived since the probe was last cleared; its fields then
// read as 0 or false, so call it after a wait for a status.
QJsonObject GatewayModbusTest::latestStatus(const QString& unit)
{
    const auto messages = m_probe->messages(statusTopic(unit));
    return messages.isEmpty() ? QJsonObject() : messages.last().json();
}

void GatewayModbusTest::readsMatchTheUnitAndMqtt()
{
    // Values of their own, a temperature below zero among them.
    for (const QByteArray& command :
         {QByteArray("temp -3.5"), QByteArray("thresholds 18.5 27"), QByteArray("delay 240"),
          QByteArray("period 100000 5"), QByteArray("flash-settings 8 75")})
        QCOMPARE(m_atticSim.command(command), QStringLiteral("ok"));
    // flash-settings is the last command sent, so a status that shows its pause of 0.75 s was
    // taken after the other four had been carried out too.
    QVERIFY(m_probe->waitFor(statusTopic("attic"), [](const MqttProbe::Message& m) {
        return m.json().value("temperature").toDouble() == -3.5 &&
               m.json().value("flash_pause").toDouble() == 0.75;
    }));

    Client client(m_port, kAttic);
    QVERIFY(client.connect());
    // At least 1, since the wait above has just found a status.
    const qsizetype before = m_probe->messages(statusTopic("attic")).size();
    const auto in = client.read(4, 0, kInputCount);
    QVERIFY(in);
    // Published before and after the read: the read's reply is one of
    // them, or between.
    QVERIFY(waitForStatuses("attic", 1));
    // Starts at the last status published before the read and runs to the newest. The settings do
    // not change in this stretch, so the first status is enough to compare them with; the running
    // counter needs both ends.
    const QList<MqttProbe::Message> around =
        m_probe->messages(statusTopic("attic")).mid(before - 1);
    const QJsonObject mqtt = around.first().json();
    const QList<quint16>& r = *in;

    // Temperatures are signed tenths in an unsigned register: -3.5 degrees is -35, which is held
    // as 0xFFDD. Without the cast to qint16 it would read as 65501.
    QCOMPARE(qint16(r[kTemperature]), qint16(-35));
    QCOMPARE(r[kLowerThreshold], quint16(185));
    QCOMPARE(r[kUpperThreshold], quint16(270));
    QCOMPARE(r[kOverheatDelay], quint16(240));
    QCOMPARE(joined(r, kRotationPeriodHigh), 100000);
    // The raw count is twice the flash count: the 8 set above shows as 4. The pause is in
    // hundredths of a second, 75 for 0.75 s.
    QCOMPARE(r[kFlashCount], quint16(4));
    QCOMPARE(r[kFlashCountRaw], quint16(8));
    QCOMPARE(r[kFlashPause], quint16(75));
    QCOMPARE(r[kOnLine], quint16(1));
    QCOMPARE(r[kChecksumOk], quint16(1));
    QVERIFY(joined(r, kCyclesHigh) > 0);
    QCOMPARE(joined(r, kBadChecksumsHigh), 0);
    QVERIFY(joined(r, kSinceReplyHigh) < 60);

    // The same values as the simulator holds...
    const QString held = m_atticSim.command("status");
    // mid(3) cuts the "ok " off and leaves the payload for decodeStatusReply. The rotation counter
    // is not compared with this reply, because it has moved on since the registers were read.
    QVERIFY(held.startsWith(QLatin1String("ok ")));
    DeviceState unit;
    decodeStatusReply(held.mid(3), unit);
    QCOMPARE(qint16(r[kTemperature]), qint16(unit.Temperature));
    QCOMPARE(r[kLowerThreshold], quint16(unit.LowerThreshold));
    QCOMPARE(r[kUpperThreshold], quint16(unit.UpperThreshold));
    QCOMPARE(r[kStatusBits], quint16(unit.StatusBits));
    QCOMPARE(r[kRecordCount], quint16(unit.RecordCount));
    QCOMPARE(r[kNewestRecord], quint16(unit.LastRecordIndex));

    // ...and as `status` published of the same reply.
    QCOMPARE(qint16(r[kTemperature]) / 10.0, mqtt.value("temperature").toDouble());
    // QCOMPARE allows doubles a small relative difference, so 185 / 10.0 and the 18.5 parsed from
    // JSON match even if their last bits differ.
    QCOMPARE(r[kLowerThreshold] / 10.0, mqtt.value("lower_threshold").toDouble());
    QCOMPARE(r[kUpperThreshold] / 10.0, mqtt.value("upper_threshold").toDouble());
    QCOMPARE(double(r[kOverheatDelay]), mqtt.value("overheat_delay").toDouble());
    QCOMPARE(double(joined(r, kRotationPeriodHigh)), mqtt.value("rotation_period").toDouble());
    QCOMPARE(double(r[kFlashCount]), mqtt.value("flash_count").toDouble());
    QCOMPARE(double(r[kFlashCountRaw]), mqtt.value("flash_count_raw").toDouble());
    QCOMPARE(r[kFlashPause] / 100.0, mqtt.value("flash_pause").toDouble());
    QCOMPARE(double(r[kStatusBits]), mqtt.value("status_bits").toDouble());
    QCOMPARE(double(r[kRecordCount]), mqtt.value("record_count").toDouble());
    QCOMPARE(double(r[kNewestRecord]), mqtt.value("last_record_index").toDouble());
    // The counter runs: between what was published before and after.
    qint64 lowest = LLONG_MAX, highest = LLONG_MIN;
    // The range has two real ends: the status from before the read and the one waited for after it
    // are both in `around`. The start values give way to the first counter seen.
    for (const MqttProbe::Message& m : around) {
        const qint64 counter = qint64(m.json().value("rotation_counter").toDouble());
        lowest = std::min(lowest, counter);
        highest = std::max(highest, counter);
    }
    const qint64 counter = joined(r, kRotationCounterHigh);
    QVERIFY2(counter >= lowest && counter <= highest,
             qPrintable(QStringLiteral("%1 not in %2..%3").arg(counter).arg(lowest).arg(highest)));

    // The holding registers read the same settings.
    const auto hold = client.read(3, 0, kHoldingCount);
    QVERIFY(hold);
    QCOMPARE(qint16((*hold)[kHoldingTemperature]), qint16(-35));
    QCOMPARE((*hold)[kSetLowerThreshold], quint16(185));
    QCOMPARE((*hold)[kSetUpperThreshold], quint16(270));
    QCOMPARE((*hold)[kSetOverheatDelay], quint16(240));
    QCOMPARE(joined(*hold, kSetRotationHigh), 100000);
    QCOMPARE((*hold)[kSetFlashCount], quint16(4));
    QCOMPARE((*hold)[kSetFlashPause], quint16(75));
    // These two registers start an action when 1 is written to them. They hold no setting, so a
    // read gives 0.
    QCOMPARE((*hold)[kSyncClock], quint16(0));
    QCOMPARE((*hold)[kDeleteRecords], quint16(0));
}

void GatewayModbusTest::alarmsAsBitsAndRegisters()
{
    QCOMPARE(m_hallSim.command("alarm 2"), QStringLiteral("ok"));
    QVERIFY(m_probe->waitFor(statusTopic("hall"), [](const MqttProbe::Message& m) {
        return m.json().value("alarms").toObject().value("ac2_led").toBool();
    }));
    Client client(m_port, kHall);
    QVERIFY(client.connect());
    const auto bits = client.read(2, 0, kBitCount);
    QVERIFY(bits);
    QCOMPARE((*bits)[kOnLineBit], quint16(1));
    QCOMPARE((*bits)[kAc2LedAlarmBit], quint16(1));
    QCOMPARE((*bits)[kAnyAlarmBit], quint16(1));
    QCOMPARE((*bits)[kAc1LedAlarmBit], quint16(0));
    const auto in = client.read(4, 0, kInputCount);
    QVERIFY(in);
    QVERIFY((*in)[kAc2Bits] & 1);
    // 0x0A is bits 1 and 3. Both must be set; the other bits of the register are not looked at.
    QCOMPARE((*in)[kAlarms] & 0x0A, 0x0A);
    const QJsonObject mqtt = latestStatus("hall");
    QCOMPARE(bool((*bits)[kAc1MainBit]), mqtt.value("ac1").toObject().value("main").toBool());
    QCOMPARE(bool((*bits)[kAc1RunningBit]), mqtt.value("ac1").toObject().value("running").toBool());

    // The hall is shared, so the alarm is taken back for the tests that follow.
    QCOMPARE(m_hallSim.command("clear"), QStringLiteral("ok"));
    QVERIFY(m_probe->waitFor(statusTopic("hall"), [](const MqttProbe::Message& m) {
        return !m.json().value("alarms").toObject().value("any").toBool();
    }));
    // The bit is read anew until it is 0, because the published status does not prove that the
    // register has changed by the time of the first read. A failed read gives an empty optional,
    // which differs from {0} and is simply tried again.
    QTRY_VERIFY_WITH_TIMEOUT(client.read(2, kAnyAlarmBit, 1) == QList<quint16>{0}, 15000);
}

void GatewayModbusTest::recordsAsRegisterBlocks()
{
    // The first value is hexadecimal: 21 comes back as 0x21 in the leds register. The -4.5 degrees
    // come back as -45 tenths.
    QCOMPARE(m_atticSim.command("record 21 -4.5 03/02/26 10:20:30"), QStringLiteral("ok"));
    const auto records =
        m_probe->waitFor(QStringLiteral("tavrel/attic/records"), [](const MqttProbe::Message& m) {
            return m.json().value("count").toInt() == 2;
        });
    QVERIFY(records);
    Client client(m_port, kAttic);
    QVERIFY(client.connect());
    // Three blocks are read though the unit holds two records, so that the third shows what lies
    // beyond them. Record n starts at (n - 1) * kRecordRegisters within the reply.
    const auto block = client.read(4, kRecordsStart, 3 * kRecordRegisters);
    QVERIFY(block);
    const QJsonArray rows = records->json().value("records").toArray();
    QCOMPARE(rows.size(), 2);
    for (int n = 1; n <= 2; ++n) {
        const QList<quint16> record = block->mid((n - 1) * kRecordRegisters, kRecordRegisters);
        const QJsonObject row = rows[n - 1].toObject();
        QCOMPARE(int(record[kRecordIndex]), row.value("index").toInt());
        QCOMPARE(int(record[kRecordLeds]), row.value("leds").toInt());
        QCOMPARE(qint16(record[kRecordTemperature]) / 10.0, row.value("temperature").toDouble());
        // Bit 0 of the flags marks the newest record; the other bits are masked off.
        QCOMPARE(bool(record[kRecordFlags] & 1), row.value("newest").toBool());
        // Date and time lie in one register per part, the year in full. Padding to two digits
        // gives the form that MQTT publishes: a minute of 5 becomes "05".
        const QString time = QStringLiteral("%1-%2-%3T%4:%5:%6")
                                 .arg(record[kRecordYear])
                                 .arg(record[kRecordMonth], 2, 10, QLatin1Char('0'))
                                 .arg(record[kRecordDay], 2, 10, QLatin1Char('0'))
                                 .arg(record[kRecordHour], 2, 10, QLatin1Char('0'))
                                 .arg(record[kRecordMinute], 2, 10, QLatin1Char('0'))
                                 .arg(record[kRecordSecond], 2, 10, QLatin1Char('0'));
        QCOMPARE(time, row.value("unit_time").toString());
    }
    // The second block, since records are laid out oldest first and the one just added is the
    // newest.
    const QList<quint16> newest = block->mid(kRecordRegisters, kRecordRegisters);
    QCOMPARE(newest[kRecordLeds], quint16(0x21));
    QCOMPARE(qint16(newest[kRecordTemperature]), qint16(-45));
    QCOMPARE(newest[kRecordYear], quint16(2026));
    QCOMPARE(newest[kRecordSecond], quint16(30));
    // Beyond the records the unit holds: zeros.
    QCOMPARE(block->mid(2 * kRecordRegisters), QList<quint16>(kRecordRegisters, 0));
}

void GatewayModbusTest::writesReachTheUnit_data()
{
    // The rows give register addresses as plain numbers. If a constant in ModbusMap moves, these
    // rows fail, whereas rows written with the constants would move along with it.
    QTest::addColumn<int>("address");
    QTest::addColumn<QList<quint16>>("values");
    // What the unit received, and the status field that shows it took it.
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("field");
    QTest::addColumn<double>("shown");

    // From the unit's defaults: thresholds 20.0 and 25.0, period 3600 s,
    // delay 300 s, raw flash count 6, pause 50 hundredths (each row puts
    // its setting back at the end).
    QTest::newRow("upper threshold, function 6") << 2 << QList<quint16>{265} << "f 00C8 0109"
                                                 << "upper_threshold" << 26.5;
    QTest::newRow("lower threshold, function 16") << 1 << QList<quint16>{180, 265} << "f 00B4 00FA"
                                                  << "lower_threshold" << 18.0;
    // A request carries both settings of its pair, the unwritten one as the unit has it: 000E10 is
    // the period of 3600 s left alone, 0078 the new delay of 120 s.
    QTest::newRow("overheat delay") << 3 << QList<quint16>{120} << "e 000E10 0078"
                                    << "overheat_delay" << 120.0;
    QTest::newRow("rotation period, both halves") << 4 << QList<quint16>{0, 7200} << "e 001C20 012C"
                                                  << "rotation_period" << 7200.0;
    // 1 and 0x86A0 are the two halves of 100000, which needs more than one register; the request
    // carries it as the six hex digits 0186A0.
    QTest::newRow("rotation period above 16 bits")
        << 4 << QList<quint16>{1, 0x86A0} << "e 0186A0 012C"
        << "rotation_period" << 100000.0;
    // The request holds the raw count, twice the register's value: 4 goes out as 08. The 32 after
    // it is the unchanged pause of 50 hundredths.
    QTest::newRow("flash count") << 6 << QList<quint16>{4} << "h 08 32"
                                 << "flash_count" << 4.0;
    QTest::newRow("flash pause") << 7 << QList<quint16>{75} << "h 06 4B"
                                 << "flash_pause" << 0.75;
    // There is nothing to carry besides the letter. The test makes sure of at least one record
    // first, so a count of 0 afterwards shows that the deletion happened.
    QTest::newRow("delete records") << 9 << QList<quint16>{1} << "g "
                                    << "record_count" << 0.0;
    // The clock's request carries the computer's time: counted by its head.
    QTest::newRow("clock sync") << 8 << QList<quint16>{1} << "$b "
                                << "" << 0.0;
}

void GatewayModbusTest::writesReachTheUnit()
{
    QFETCH(int, address);
    QFETCH(QList<quint16>, values);
    QFETCH(QString, request);
    QFETCH(QString, field);
    QFETCH(double, shown);
    // Each row starts from the same settings, whatever earlier rows or tests left behind. The
    // expected requests rely on it, because they contain the setting that was not written as well.
    for (const QByteArray& command :
         {QByteArray("thresholds 20 25"), QByteArray("delay 300"), QByteArray("period 3600"),
          QByteArray("flash-settings 6 50"), QByteArray("record 01 22.5")})
        QCOMPARE(m_hallSim.command(command), QStringLiteral("ok"));
    QVERIFY(m_probe->waitFor(statusTopic("hall"), [](const MqttProbe::Message& m) {
        const QJsonObject s = m.json();
        return s.value("upper_threshold").toDouble() == 25 &&
               s.value("lower_threshold").toDouble() == 20 &&
               s.value("overheat_delay").toDouble() == 300 &&
               s.value("rotation_period").toDouble() == 3600 &&
               s.value("flash_count_raw").toDouble() == 6 &&
               s.value("flash_pause").toDouble() == 0.5 && s.value("record_count").toInt() > 0;
    }));
    // Drops the statuses from before the write. One that still slips in ahead of it shows the
    // values set above, which differ from what each row waits for.
    m_probe->clear();
    // A request that begins with "$" is already the head of a traced frame and is searched for as
    // it is, since the rest of it cannot be known beforehand. The others are framed in full.
    const QString sent = request.startsWith(QLatin1Char('$')) ? request : traced(request);
    // The trace grows over the whole run, so the test looks for one more than there were, not for
    // one.
    const int sentBefore = int(m_hallSim.received().count(sent));

    Client client(m_port, kHall);
    QVERIFY(client.connect());
    // The reply says the command is checked and queued...
    QCOMPARE(client.write(address, values), 0);
    // ...its request goes out at its turn, and the unit's status shows it.
    if (!field.isEmpty())
        QVERIFY2(m_probe->waitFor(statusTopic("hall"),
                                  [&](const MqttProbe::Message& m) {
                                      return m.json().value(field).toDouble() == shown;
                                  }),
                 "the unit did not take the write");
    // Exactly one more: the same request sent twice would fail here, as would none.
    QTRY_VERIFY2_WITH_TIMEOUT(m_hallSim.received().count(sent) == sentBefore + 1, qPrintable(sent),
                              15000);
    QVERIFY(m_gateway->errors().contains(QStringLiteral("hall: command ")));
    // The registers below kSyncClock hold settings and read back what was written. The two from
    // there on read 0 after a 1 was written, so they are left out.
    if (address < kSyncClock) {
        QTRY_VERIFY_WITH_TIMEOUT(client.read(3, address, int(values.size())) == values, 15000);
    }
}

void GatewayModbusTest::writeAnsweredWhenQueued()
{
    // The reply tells that the command was checked and queued, not that the
    // unit took it: a unit that acknowledges the request and keeps its old
    // settings has had its write answered all the same.
    QCOMPARE(m_hallSim.command("thresholds 20 25"), QStringLiteral("ok"));
    QVERIFY(m_probe->waitFor(statusTopic("hall"), [](const MqttProbe::Message& m) {
        return m.json().value("upper_threshold").toDouble() == 25 &&
               m.json().value("lower_threshold").toDouble() == 20;
    }));
    QCOMPARE(m_hallSim.command("fault keep-settings"), QStringLiteral("ok"));
    // The lower threshold as the unit has it, 200 tenths or 00C8, and the new upper one of 265 or
    // 0109.
    const QString request = traced(QStringLiteral("f 00C8 0109"));
    const int sentBefore = int(m_hallSim.received().count(request));
    Client client(m_port, kHall);
    QVERIFY(client.connect());
    QCOMPARE(client.write(kSetUpperThreshold, {265}), 0);
    // The request has to be seen leaving first; otherwise the unchanged threshold below could just
    // mean that it was still in the queue.
    QTRY_VERIFY_WITH_TIMEOUT(m_hallSim.received().count(request) == sentBefore + 1, 15000);
    m_probe->clear();
    // Several fresh statuses, so that the last one does not stem from a poll made before the
    // request was dealt with.
    QVERIFY(waitForStatuses("hall", 3));
    QCOMPARE(latestStatus("hall").value("upper_threshold").toDouble(), 25.0);
    // The holding register follows what the unit reports, not what was written: still 250 after an
    // accepted write of 265.
    QCOMPARE(client.read(3, kSetUpperThreshold, 1), QList<quint16>{250});
}

void GatewayModbusTest::exceptions_data()
{
    QTest::addColumn<int>("unitId");
    QTest::addColumn<QByteArray>("pdu");
    // In these rows, 1 stands for a function that is not offered or a write to a unit without
    // allow-commands, 2 for an address outside the map or one that cannot be written that way, 3
    // for a count or value out of range, and 0x0B for an id that no unit has.
    QTest::addColumn<int>("code");

    // Function 6, then address and value with the high bytes first: write6(2, 265) gives 06 00 02
    // 01 09.
    const auto write6 = [](int address, int value) {
        QByteArray pdu;
        pdu.append(char(6)).append(char(address >> 8)).append(char(address & 0xFF));
        pdu.append(char(value >> 8)).append(char(value & 0xFF));
        return pdu;
    };
    // Function 16 with start address, register count, byte count and values: write16(1, {200, 2})
    // gives 10 00 01 00 02 04 00 C8 00 02. The count's high byte is fixed at 0 and the byte count
    // is a single byte, so keep the lists short.
    const auto write16 = [](int address, const QList<int>& values) {
        QByteArray pdu;
        pdu.append(char(16)).append(char(address >> 8)).append(char(address & 0xFF));
        pdu.append(char(0)).append(char(values.size())).append(char(values.size() * 2));
        for (const int v : values)
            pdu.append(char(v >> 8)).append(char(v & 0xFF));
        return pdu;
    };
    QTest::newRow("unknown unit id") << kNobody << readPdu(4, 0, 1) << 0x0B;
    // A gateway of one unit does answer 255, as oneUnitAnswersItsIdAnd255 shows; with two units
    // the id does not say which is meant.
    QTest::newRow("unit id 255 in a site") << 255 << readPdu(4, 0, 1) << 0x0B;
    QTest::newRow("read coils") << kHall << readPdu(1, 0, 1) << 0x01;
    QTest::newRow("write a coil") << kHall << write6(0, 1).replace(0, 1, "\x05") << 0x01;
    QTest::newRow("report server id") << kHall << QByteArray("\x11") << 0x01;
    QTest::newRow("read/write registers")
        << kHall << QByteArray::fromHex("1700000001000100010200ff") << 0x01;
    QTest::newRow("input registers past the map")
        << kHall << readPdu(4, kInputRegisters, 1) << 0x02;
    QTest::newRow("holding registers past the map")
        << kHall << readPdu(3, kHoldingCount - 1, 2) << 0x02;
    // One more than the 125 registers that the protocol allows in a read, hence a bad count and
    // not a bad address.
    QTest::newRow("126 registers at once") << kHall << readPdu(4, 0, 126) << 0x03;
    QTest::newRow("no register") << kHall << readPdu(3, 0, 0) << 0x03;
    QTest::newRow("write the temperature") << kHall << write6(0, 300) << 0x02;
    QTest::newRow("write past the map") << kHall << write6(kHoldingCount, 1) << 0x02;
    // The period takes two registers. One half alone would be joined with an old other half into a
    // period nobody asked for, so it is refused, even with a value that would do.
    QTest::newRow("half the rotation period, high") << kHall << write6(kSetRotationHigh, 0) << 0x02;
    QTest::newRow("half the rotation period, low")
        << kHall << write6(kSetRotationLow, 3600) << 0x02;
    // Two registers from the delay on reach the period's high half but not its low one, so this is
    // half a period again.
    QTest::newRow("delay and the period's high half")
        << kHall << write16(kSetOverheatDelay, {300, 0}) << 0x02;
    QTest::newRow("threshold below 0.4 degrees") << kHall << write6(kSetUpperThreshold, 3) << 0x03;
    // 0x100 in the high word makes 0x1000000 = 16777216, one more than the six hex digits of the
    // unit's request can hold.
    QTest::newRow("rotation period above 16777215")
        << kHall << write16(kSetRotationHigh, {0x100, 0}) << 0x03;
    // 128 flashes are a raw count of 256, too much for the two hex digits the request has for it;
    // 127 would give 254, or FE. The next row passes the same limit with its pause.
    QTest::newRow("flash count 128") << kHall << write6(kSetFlashCount, 128) << 0x03;
    QTest::newRow("flash pause 2.56 s") << kHall << write6(kSetFlashPause, 256) << 0x03;
    QTest::newRow("clock sync with 2") << kHall << write6(kSyncClock, 2) << 0x03;
    QTest::newRow("delete records with 0") << kHall << write6(kDeleteRecords, 0) << 0x03;
    // 200 is a good lower threshold, 2 is too low for the upper one. The whole write has to be
    // refused, and the count of requests at the end of the test shows whether the good half went
    // out.
    QTest::newRow("one bad value of two, none taken")
        << kHall << write16(kSetLowerThreshold, {200, 2}) << 0x03;
    QTest::newRow("write without allow-commands")
        << kAttic << write6(kSetUpperThreshold, 265) << 0x01;
    QTest::newRow("write many without allow-commands")
        << kAttic << write16(kSetLowerThreshold, {200, 250}) << 0x01;
}

void GatewayModbusTest::exceptions()
{
    QFETCH(int, unitId);
    QFETCH(QByteArray, pdu);
    QFETCH(int, code);
    // Counts the requests in the hall's trace that set something, by the heads of their frames.
    // Polls begin with other letters and so do not disturb the comparison.
    const auto settingRequests = [this] {
        const QString received = m_hallSim.received();
        int count = 0;
        for (const char* letter : {"$f ", "$e ", "$h ", "$g ", "$b "})
            count += int(received.count(QLatin1String(letter)));
        return count;
    };
    const int sentBefore = settingRequests();
    RawSocket socket(m_port);
    QVERIFY(socket.connected());
    QVERIFY(socket.send(frame(0x1234, pdu, unitId)));
    const QByteArray reply = socket.receiveFrame();
    // An exception reply is 9 bytes: 7 of MBAP header with the unit id, the function and the code.
    QCOMPARE(reply.size(), 9);
    QCOMPARE(reply.left(2), QByteArray("\x12\x34"));
    // Transaction and unit id come back as they were sent, the function with its top bit set: 0x04
    // becomes 0x84.
    QCOMPARE(quint8(reply[6]), quint8(unitId));
    QCOMPARE(quint8(reply[7]), quint8(pdu[0] | 0x80));
    QCOMPARE(int(reply[8]), code);
    // The connection stays and serves the next request.
    QVERIFY(socket.send(frame(0x1235, readPdu(4, 0, 1), kHall)));
    const QByteArray next = socket.receiveFrame();
    // 7 bytes of header, the function, the byte count and one register of two bytes.
    QCOMPARE(next.size(), 11);
    QCOMPARE(quint8(next[7]), quint8(4));
    // Nothing refused reached the unit: only polls went out meanwhile.
    QVERIFY(waitForStatuses("hall", 2));
    QCOMPARE(settingRequests(), sentBefore);
}

void GatewayModbusTest::unitOffline()
{
    QCOMPARE(m_atticSim.command("fault silence 6"), QStringLiteral("ok"));
    QVERIFY(m_probe->waitFor(QStringLiteral("tavrel/attic/online"),
                             [](const MqttProbe::Message& m) { return m.payload == "false"; }));
    Client client(m_port, kAttic);
    QVERIFY(client.connect());
    // Reads tell the last values and that the unit is silent.
    const auto in = client.read(4, kOnLine, 3);
    QVERIFY(in);
    QCOMPARE((*in)[0], quint16(0));
    QVERIFY(joined(*in, 1) >= 2);
    QCOMPARE(client.read(2, kOnLineBit, 1), QList<quint16>{0});
    // The hall polls on meanwhile.
    QVERIFY(waitForStatuses("hall", 2));
    QVERIFY(m_probe->waitFor(
        QStringLiteral("tavrel/attic/online"),
        [](const MqttProbe::Message& m) { return m.payload == "true"; }, 30000));
    // The bit is asked for again until it is set, since the message on the broker and the register
    // need not change at the same instant.
    QTRY_VERIFY_WITH_TIMEOUT(client.read(2, kOnLineBit, 1) == QList<quint16>{1}, 15000);
}

void GatewayModbusTest::oneUnitAnswersItsIdAnd255()
{
    // A gateway of one unit: its id (1 by default), and 0 and 255, which
    // clients give a device of its own.
    UnitSimulator sim(QStringLiteral(ELK_SIM_PATH));
    const QString device = sim.startUnit({});
    QVERIFY(!device.isEmpty());
    const int port = freeLoopbackPort();
    WatchedProcess gateway(QStringLiteral(GATEWAY_PATH));
    QVERIFY(gateway.start({"--device", device, "--mqtt", m_broker.url(), "--unit", "solo",
                           "--modbus", QString::number(port)}));
    QVERIFY(m_probe->waitFor(statusTopic("solo")));
    for (const int id : {1, 0, 255}) {
        Client client(port, id);
        QVERIFY(client.connect());
        const auto in = client.read(4, kTemperature, 1);
        QVERIFY2(in, qPrintable(QString::number(id)));
        // 23.5 degrees, the temperature a simulator started without options reports.
        QCOMPARE((*in)[0], quint16(235));
        // A write: commands are off.
        QCOMPARE(client.write(kSetUpperThreshold, {265}), 1);
    }
    Client other(port, 2);
    QVERIFY(other.connect());
    int code = 0;
    QVERIFY(!other.read(4, 0, 1, &code));
    QCOMPARE(code, 0x0B);
    QCOMPARE(gateway.terminate(), 0);
    // An empty retained message makes the broker forget the one it holds on that topic. The broker
    // is shared, so without this the unit would linger there after its gateway has gone.
    for (const char* leaf : {"status", "records", "online"})
        QVERIFY(m_probe->publish(QStringLiteral("tavrel/solo/") + QLatin1String(leaf), QByteArray(),
                                 true));
}

void GatewayModbusTest::addressInUseRefused()
{
    // Refused at the start, with the reason and what to do.
    UnitSimulator sim(QStringLiteral(ELK_SIM_PATH));
    const QString device = sim.startUnit({});
    QVERIFY(!device.isEmpty());
    WatchedProcess gateway(QStringLiteral(GATEWAY_PATH));
    QVERIFY(gateway.start({"--device", device, "--mqtt", m_broker.url(), "--unit", "taken",
                           "--modbus", QString::number(m_port)}));
    // The process has to end by itself; the test does not stop it. The shared gateway holds the
    // port meanwhile.
    QVERIFY(gateway.process().waitForFinished(20000));
    QCOMPARE(gateway.process().exitCode(), 1);
    QVERIFY2(gateway.errors().contains(
                 QStringLiteral("Modbus TCP: cannot listen on 127.0.0.1:%1: the address is in "
                                "use: another program listens there")
                     .arg(m_port)),
             qPrintable(gateway.errors()));
}

void GatewayModbusTest::reloadMovesTheServerAndIds()
{
    UnitSimulator sim(QStringLiteral(ELK_SIM_PATH));
    const QString device = sim.startUnit({});
    QVERIFY(!device.isEmpty());
    const int first = freeLoopbackPort();
    const QString config = m_dir.filePath(QStringLiteral("reload.conf"));
    // Writes the same file each time, because the gateway was started with that path and reads it
    // again on SIGHUP.
    const auto writeConfig = [&](int port, const QString& id) {
        return writeSiteConfig(config,
                               {QStringLiteral("name = mbreload"),
                                QStringLiteral("mqtt = %1").arg(m_broker.url()),
                                QStringLiteral("modbus = %1").arg(port)},
                               {SiteUnit{QStringLiteral("cellar"),
                                         device,
                                         {QStringLiteral("modbus-unit-id = %1").arg(id)}}});
    };
    QVERIFY(writeConfig(first, QStringLiteral("5")));
    WatchedProcess gateway(QStringLiteral(GATEWAY_PATH));
    QVERIFY(gateway.start({"--config", config}));
    QVERIFY(m_probe->waitFor(statusTopic("cellar")));
    {
        // The block ends this client's connection before the reload takes its port away.
        Client client(first, 5);
        QVERIFY(client.connect());
        QTRY_VERIFY_WITH_TIMEOUT(client.read(4, 0, 1).has_value(), 15000);
    }

    // Another port and another id: the unit polls on, the server moves.
    const int second = freeLoopbackPort();
    QVERIFY(writeConfig(second, QStringLiteral("7")));
    // The log is searched from here on, so that lines from the start of the gateway do not count
    // as a result of the reload.
    qsizetype from = gateway.errors().size();
    QVERIFY(sendSignal(gateway, SIGHUP));
    QVERIFY2(gateway.waitForError(QStringLiteral("configuration reloaded: 1 units"), 15000, from),
             qPrintable(gateway.errors()));
    QVERIFY(gateway.errors().mid(from).contains(
        QStringLiteral("Modbus TCP on 127.0.0.1:%1").arg(second)));
    Client moved(second, 7);
    QVERIFY(moved.connect());
    QVERIFY(moved.read(4, 0, 1));
    moved.setUnit(5);
    int code = 0;
    QVERIFY(!moved.read(4, 0, 1, &code));
    QCOMPARE(code, 0x0B);
    Client old(first, 5);
    // The old port must have been given up: nobody accepts there any more.
    QVERIFY(!old.connect());

    // Refused, with the file, the line and the reason; the server stays.
    const struct {
        // Each case breaks one thing and keeps the rest valid: an id above 247 on the port in use,
        // then the good id 7 on a port that the shared gateway occupies.
        int port;
        QString id;
        QString message;
    } refusals[] = {
        {second, QStringLiteral("300"),
         QStringLiteral("reload.conf:7 (modbus-unit-id): takes a Modbus unit id from 1 to 247")},
        {m_port, QStringLiteral("7"),
         QStringLiteral("Modbus TCP: cannot listen on 127.0.0.1:%1: the address is in use")
             .arg(m_port)},
    };
    for (const auto& refusal : refusals) {
        QVERIFY(writeConfig(refusal.port, refusal.id));
        // Set again for each case; otherwise the second wait would be satisfied by the first
        // case's refusal.
        from = gateway.errors().size();
        QVERIFY(sendSignal(gateway, SIGHUP));
        QVERIFY2(gateway.waitForError(QStringLiteral("configuration refused, nothing changed"),
                                      15000, from),
                 qPrintable(gateway.errors().mid(from)));
        QVERIFY2(gateway.errors().mid(from).contains(refusal.message),
                 qPrintable(gateway.errors().mid(from)));
        // A new connection to the previous port with the previous id shows that the refused file
        // changed neither.
        Client still(second, 7);
        QVERIFY(still.connect());
        QVERIFY(still.read(4, 0, 1));
    }
    QCOMPARE(gateway.terminate(), 0);
}

void GatewayModbusTest::hostileClients_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("logged");
    QTest::newRow("protocol id 1")
        << frame(1, readPdu(4, 0, 1), kHall, 1) << "protocol id 1 in its MBAP header";
    // The header announces nothing, yet the unit id and the PDU follow it.
    QTest::newRow("length 0") << frame(1, readPdu(4, 0, 1), kHall, 0, 0)
                              << "a frame length of 0 in its MBAP header";
    // Length 1 covers the unit id alone, which leaves no function code.
    QTest::newRow("length 1") << frame(1, QByteArray(), kHall, 0, 1)
                              << "a frame length of 1 in its MBAP header";
    QTest::newRow("length 300") << frame(1, readPdu(4, 0, 1), kHall, 0, 300)
                                << "a frame length of 300 in its MBAP header";
    // The header is right here, with a length of 9 for the unit id and 8 bytes of PDU, so the
    // complaint has to come from checking the request itself.
    QTest::newRow("a read with bytes to spare")
        << frame(1, readPdu(4, 0, 1) + "xyz") << "a request of function 4 with 8 bytes";
    QTest::newRow("a read cut short")
        << frame(1, readPdu(4, 0, 1).left(3)) << "a request of function 4 with 3 bytes";
    // The PDU announces two registers and 4 bytes of values but carries 2 bytes. The header's
    // length matches what is really sent.
    QTest::newRow("a write whose byte count lies")
        << frame(1, QByteArray::fromHex("100001000204000a")) << "a request of function 16";
    // Bytes 3 and 4 of the text stand where the protocol id belongs: "T" and a space, 0x54 and
    // 0x20, make 21536.
    QTest::newRow("noise") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n")
                           << "protocol id 21536 in its MBAP header";
}

void GatewayModbusTest::hostileClients()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, logged);
    // Noted before the bytes go out, so that the wait below cannot be met by an earlier row's
    // line.
    const qsizetype logFrom = m_gateway->errors().size();
    RawSocket socket(m_port);
    QVERIFY(socket.connected());
    QVERIFY(socket.send(bytes));
    QVERIFY2(socket.closedByServer(15000), "the connection stayed open");
    QVERIFY(m_gateway->waitForError(logged, 15000, logFrom));
    // The others are served meanwhile.
    Client client(m_port, kHall);
    QVERIFY(client.connect());
    QVERIFY(client.read(4, 0, 1));
}

void GatewayModbusTest::halfFrameThenSilence()
{
    const qsizetype logFrom = m_gateway->errors().size();
    RawSocket half(m_port);
    QVERIFY(half.connected());
    // 9 of 12 bytes: the header, the function and half of the address. The length is valid, so the
    // server can tell that more is to come.
    QVERIFY(half.send(frame(7, readPdu(4, 0, 10)).left(9)));
    // The server does not wait for the rest: others are answered, the
    // units poll and publish on.
    Client client(m_port, kHall);
    QVERIFY(client.connect());
    QVERIFY(client.read(4, 0, 10));
    QVERIFY(waitForStatuses("hall", 1));
    QVERIFY(waitForStatuses("attic", 1));
    // The frame never finished: closed.
    QVERIFY2(half.closedByServer(30000), "the half frame's connection stayed open");
    QVERIFY(m_gateway->waitForError(QStringLiteral("closed: a frame begun and not finished"), 15000,
                                    logFrom));
}

void GatewayModbusTest::moreClientsThanServed()
{
    const qsizetype statusesBefore = m_probe->messages(statusTopic("hall")).size();
    std::vector<std::unique_ptr<RawSocket>> crowd;
    for (int i = 0; i < 200; ++i) {
        crowd.push_back(std::make_unique<RawSocket>(m_port));
        // The kernel completes a connection before the server accepts it, so all 200 succeed at
        // first, including those that are closed right after.
        QVERIFY(crowd.back()->connected());
    }
    // 32 are served, the others closed as they are accepted.
    std::vector<bool> closed(crowd.size(), false);
    // Remembers which sockets were found closed and looks again at the open ones only, so the
    // count cannot fall between two calls.
    const auto countClosed = [&] {
        int count = 0;
        for (size_t i = 0; i < crowd.size(); ++i) {
            if (!closed[i])
                closed[i] = crowd[i]->closedByServer(0);
            count += closed[i] ? 1 : 0;
        }
        return count;
    };
    QTRY_VERIFY_WITH_TIMEOUT(countClosed() >= 200 - 32, 30000);
    // The wait above ends as soon as enough are closed; this count would show any beyond that.
    QCOMPARE(countClosed(), 200 - 32);
    int answered = 0;
    // The closed sockets fail in the send or bring no reply, so only served ones add to the count.
    // The short time-out keeps one that stays silent from holding the loop up.
    for (const auto& socket : crowd) {
        if (!socket->send(frame(3, readPdu(4, 0, 1))))
            continue;
        const QByteArray reply = socket->receiveFrame(200);
        answered += reply.size() == 11 ? 1 : 0;
    }
    QCOMPARE(answered, 32);
    QVERIFY(waitForStatuses("hall", 2));
    QVERIFY(m_probe->messages(statusTopic("hall")).size() >= statusesBefore + 2);
    // Once they leave, a newcomer is served.
    crowd.clear();
    // The lambda is called anew for each try and so makes a new connection each time; the server
    // needs a moment to notice that the crowd has left.
    QTRY_VERIFY_WITH_TIMEOUT(
        [this] {
            Client client(m_port, kHall);
            return client.connect() && client.read(4, 0, 1).has_value();
        }(),
        15000);
}

void GatewayModbusTest::floodAnsweredInOrder()
{
    // Requests back to back, in batches, while the units are watched: every
    // one answered in order, and statuses keep arriving.
    RawSocket socket(m_port);
    QVERIFY(socket.connected());
    // The thread reports through these atomics and makes no checks itself; the test's own thread
    // compares them once the flood has ended.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::thread flood([&] {
        quint16 transaction = 0;
        while (!stop) {
            QByteArray batch;
            const quint16 first = transaction;
            // The two ids alternate within a batch, so requests to different units must not
            // overtake each other on one connection. The transaction number wraps after 65535.
            for (int i = 0; i < 50; ++i)
                batch += frame(transaction++, readPdu(4, 0, kInputCount), i % 2 ? kHall : kAttic);
            if (!socket.send(batch))
                return;
            for (int i = 0; i < 50; ++i) {
                const QByteArray reply = socket.receiveFrame();
                const quint16 id =
                    reply.size() < 2 ? 0 : quint16((quint8(reply[0]) << 8) | quint8(reply[1]));
                // The sum is cut to 16 bits just as the transaction was: with first = 65530 and i
                // = 10 both give 4. An exception reply would be shorter and count as wrong too.
                if (reply.size() != 9 + 2 * kInputCount || id != quint16(first + i)) {
                    ++wrong;
                    return;
                }
                ++answered;
            }
        }
    });
    const bool statuses = waitForStatuses("hall", 5) && waitForStatuses("attic", 2);
    // The thread sees this between batches, after reading the replies to the last one. It is
    // joined before any QVERIFY, because a failed check returns from the function, and destroying
    // a std::thread that can still be joined ends the program.
    stop = true;
    flood.join();
    QVERIFY(statuses);
    QCOMPARE(wrong.load(), 0);
    QVERIFY2(answered > 100, qPrintable(QString::number(answered)));
}

void GatewayModbusTest::floodNotRead()
{
    // A client that sends and never reads: its replies fill its socket, and
    // it is closed; the units are not held up.
    RawSocket socket(m_port);
    QVERIFY(socket.connected());
    // With a small receive buffer on this side, unread replies back up to the server sooner.
    const int small = 4096;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    QByteArray batch;
    for (int i = 0; i < 100; ++i)
        batch += frame(quint16(i), readPdu(4, 0, 120), kHall);
    std::atomic<bool> stop{false};
    std::atomic<bool> closed{false};
    std::thread flood([&] {
        // Whole frames only: a batch is sent to its end before the next.
        ::fcntl(socket.fd(), F_SETFL, O_NONBLOCK);
        // The position within the batch of 1200 bytes. A non-blocking send may take a part: after
        // 500 bytes the next one goes on at 500, and at the end it wraps to 0. Starting over after
        // a part would break a frame, and the server would then close for another reason.
        qsizetype at = 0;
        while (!stop) {
            const ssize_t sent = ::send(socket.fd(), batch.constData() + at,
                                        size_t(batch.size() - at), MSG_NOSIGNAL);
            // A full socket is expected here and is tried again after a pause; another error means
            // that the connection is gone.
            if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                closed = true;
                return;
            }
            if (sent > 0)
                at = (at + sent) % batch.size();
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // (The log says why, unless this minute's lines about clients are
    // spent: the closes are then counted.)
    const QDeadlineTimer deadline(30000);
    while (!closed && !deadline.hasExpired())
        processEventsFor(20);
    // The result is kept and checked after the join, so that a failure cannot leave the function
    // with the thread still running.
    const bool statuses = waitForStatuses("hall", 2);
    stop = true;
    flood.join();
    QVERIFY2(closed, "the connection stayed open");
    QVERIFY(statuses);
}

QStringList GatewayModbusTest::runTool(const QString& program, const QStringList& arguments,
                                       int* exitCode)
{
    // Gives the lines of standard output followed by those of standard error, without empty ones.
    // A program that does not start or runs past 30 s gives exit code -1 and no lines, so callers
    // should look at the code first.
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        *exitCode = -1;
        return {};
    }
    *exitCode = process.exitCode();
    return QString::fromLocal8Bit(process.readAllStandardOutput() + process.readAllStandardError())
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void GatewayModbusTest::mbpollReadsAndWrites()
{
    const QString mbpoll = QStringLiteral("/usr/bin/mbpoll");
    if (!QFileInfo(mbpoll).isExecutable())
        QSKIP("mbpoll is not installed (apt install mbpoll; scripts/setup.sh)");
    QCOMPARE(m_hallSim.command("thresholds 20 25"), QStringLiteral("ok"));
    QVERIFY(m_probe->waitFor(statusTopic("hall"), [](const MqttProbe::Message& m) {
        return m.json().value("upper_threshold").toDouble() == 25;
    }));
    // -0 makes register references start at 0 as in the map, -1 asks for one poll so that the
    // program ends by itself, and -o is the time-out in seconds.
    const QStringList common{"-m", "tcp", "-p", QString::number(m_port), "-a", "1", "-0",
                             "-1", "-o",  "5"};
    int exit = 0;
    // Input registers 0 to 2: "[0]: 235" and so on.
    const QStringList read =
        runTool(mbpoll, common + QStringList{"-t", "3", "-r", "0", "-c", "3", "127.0.0.1"}, &exit);
    QCOMPARE(exit, 0);
    QMap<int, int> values;
    // Picks out the lines with a value and passes over the program's banner and statistics.
    static const QRegularExpression line(QStringLiteral(R"(^\[(\d+)\]:\s+(-?\d+))"));
    for (const QString& text : read) {
        const auto match = line.match(text.trimmed());
        if (match.hasMatch())
            values.insert(match.captured(1).toInt(), match.captured(2).toInt());
    }
    QCOMPARE(values.value(1), 200);
    QCOMPARE(values.value(2), 250);
    QCOMPARE(values.value(0) / 10.0, latestStatus("hall").value("temperature").toDouble());
    // The 32-bit rotation period, high word first (mbpoll's -B).
    const QStringList period = runTool(
        mbpoll, common + QStringList{"-t", "3:int", "-B", "-r", "4", "-c", "1", "127.0.0.1"},
        &exit);
    QCOMPARE(exit, 0);
    QVERIFY2(period.join('\n').contains(
                 QString::number(latestStatus("hall").value("rotation_period").toInt())),
             qPrintable(period.join('\n')));

    // A write: the upper threshold to 26.5 degrees.
    runTool(mbpoll, common + QStringList{"-t", "4", "-r", "2", "127.0.0.1", "265"}, &exit);
    QCOMPARE(exit, 0);
    QVERIFY(m_probe->waitFor(statusTopic("hall"), [](const MqttProbe::Message& m) {
        return m.json().value("upper_threshold").toDouble() == 26.5;
    }));
    // An exception: unit 2 takes no commands.
    const QStringList refused =
        runTool(mbpoll,
                QStringList{"-m", "tcp", "-p", QString::number(m_port), "-a", "2", "-0", "-1", "-t",
                            "4", "-r", "2", "127.0.0.1", "265"},
                &exit);
    // The tool has to report the refusal by its exit code as well as in its text.
    QVERIFY(exit != 0);
    QVERIFY2(refused.join('\n').contains(QStringLiteral("Illegal function")),
             qPrintable(refused.join('\n')));
}

void GatewayModbusTest::pymodbusReadsAndWrites()
{
    const QString python = QStringLiteral("/usr/bin/python3");
    const QString script = QStringLiteral(MODBUS_CLIENT_SCRIPT);
    int exit = 0;
    // Starts the script anew for each request and returns the last line it printed, which holds
    // the result; `exit` is set along with it.
    const auto run = [&](const QStringList& arguments) {
        const QStringList out =
            runTool(python, QStringList{script, QString::number(m_port)} + arguments, &exit);
        return out.isEmpty() ? QString() : out.last();
    };
    // This first call finds out whether the library is there: the script's exit code 3 leads to a
    // skip, and its output is not looked at.
    const QString first = run({"1", "read-input", "0", "3"});
    if (exit == 3 || !QFileInfo(python).isExecutable())
        QSKIP("pymodbus is not installed (apt install python3-pymodbus; scripts/setup.sh)");
    QCOMPARE(m_hallSim.command("thresholds 21 24"), QStringLiteral("ok"));
    QVERIFY(m_probe->waitFor(statusTopic("hall"), [](const MqttProbe::Message& m) {
        return m.json().value("upper_threshold").toDouble() == 24;
    }));
    // Tried again until the registers show the new thresholds, with a fresh process for each try.
    QTRY_COMPARE_WITH_TIMEOUT(run({"1", "read-holding", "1", "2"}), QStringLiteral("ok 210 240"),
                              15000);
    QCOMPARE(run({"2", "read-bits", "0", "1"}), QStringLiteral("ok 1"));
    // Both thresholds in one write.
    QCOMPARE(run({"1", "write", "1", "195", "255"}), QStringLiteral("ok"));
    QVERIFY(m_probe->waitFor(statusTopic("hall"), [](const MqttProbe::Message& m) {
        return m.json().value("lower_threshold").toDouble() == 19.5 &&
               m.json().value("upper_threshold").toDouble() == 25.5;
    }));
    // 0.3 degrees is below the lowest threshold taken, so this is a bad value. The next line asks
    // an id without a unit: 11 is 0x0B in decimal.
    QCOMPARE(run({"1", "write", "2", "3"}), QStringLiteral("exception 3"));
    QCOMPARE(run({"9", "read-input", "0", "1"}), QStringLiteral("exception 11"));
}

QTEST_GUILESS_MAIN(GatewayModbusTest)
#include "tst_gatewaymodbus.moc"
