/*
 * Answers Modbus TCP clients out of the gateways' latest status and turns register writes into
 * gateway commands. Socket notifiers drive it: accept() takes connections, readFrom() gathers
 * bytes, handleFrames() cuts them into whole frames, and answer() either fills the register tables
 * and replies or passes the request to answerWrite(). A false result travels back up that path to
 * readFrom(), which closes the connection. One libmodbus context and one set of register tables
 * serve all connections and units, so the socket and the tables must be set just before each
 * reply, one request at a time. listen() starts the sweep that ends stalled and quiet connections.
 */
#include "ModbusServer.h"

#include "Gateway.h"
#include "ModbusMap.h"
#include "UnitJson.h"

#include <QHostAddress>
#include <QSocketNotifier>

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The length field counts from the unit id on, so a frame is 6 bytes plus that length: the unit id
// is in both the header and the count.
constexpr int kHeaderBytes = 7; // MBAP: transaction, protocol, length, unit id
constexpr int kMinLength = 2;   // the unit id and a function code
// 260 - 6 = 254, so the largest accepted frame just fills the request buffer in handleFrames().
constexpr int kMaxLength = MODBUS_TCP_MAX_ADU_LENGTH - 6;

constexpr int kReadDiscreteInputs = 0x02;
constexpr int kReadHoldingRegisters = 0x03;
constexpr int kReadInputRegisters = 0x04;
constexpr int kWriteSingleRegister = 0x06;
constexpr int kWriteMultipleRegisters = 0x10;

// Modbus sends the high byte first: the bytes 0x01 0x2C give 300.
quint16 word(const quint8* bytes)
{
    return quint16((bytes[0] << 8) | bytes[1]);
}

// Relies on the map placing each Low register right after its High one. 70000 is stored as 1 and
// 4464 (1 * 65536 + 4464); a value beyond 32 bits keeps only its low 32.
void put32(quint16* registers, int high, qint64 value)
{
    const quint32 v = quint32(value);
    registers[high] = quint16(v >> 16);
    registers[high + 1] = quint16(v & 0xFFFF);
}

// A value in units of 1/`divisor` as the command topics take it: "26.5",
// "0.75".
QString decimalText(int value, int divisor, int decimals)
{
    // The remainder is padded with zeros to `decimals` digits: 105 hundredths must become "1.05",
    // not "1.5". The value must not be negative, or the remainder would carry a sign of its own;
    // register values, being unsigned, meet this.
    return QStringLiteral("%1.%2")
        .arg(value / divisor)
        .arg(value % divisor, decimals, 10, QLatin1Char('0'));
}

} // namespace

// Held by pointer in m_connections, so its address stays the same while the list changes; the
// notifier's lambda and sweep() keep raw pointers to it. The descriptor is a plain number here:
// whoever drops a connection must close it.
struct ModbusServer::Connection {
    int fd = -1;
    QString peer;
    std::unique_ptr<QSocketNotifier> notifier;
    QByteArray buffer; // a frame begun
    // Restarted by received bytes only; replies sent do not count.
    QElapsedTimer sinceActivity;
    // Valid only while `buffer` holds an unfinished frame; sweep() reads an invalid timer as
    // "nothing begun".
    QElapsedTimer sinceFrameBegun;
};

// Neither libmodbus allocation is checked here, as a constructor has no way to report it; listen()
// looks at both and refuses to start without them.
ModbusServer::ModbusServer(UnitLookup lookup, QObject* parent)
    : QObject(parent), m_lookup(std::move(lookup))
{
    // A context for its replies only: each is sent on the socket of the
    // connection it answers, set just before.
    m_context = modbus_new_tcp("127.0.0.1", MODBUS_TCP_DEFAULT_PORT);
    // The arguments are pairs of start and count: no coils, 10 discrete inputs, 10 holding
    // registers and 100 + 255 * 10 = 2650 input registers, all from address 0. The tables start
    // zeroed, and the input registers between the status figures and the records are never filled,
    // so they read 0.
    m_mapping = modbus_mapping_new_start_address(
        0, 0, 0, ModbusMap::kBitCount, 0, ModbusMap::kHoldingCount, 0, ModbusMap::kInputRegisters);
    m_sweep.setInterval(1000);
    connect(&m_sweep, &QTimer::timeout, this, &ModbusServer::sweep);
}

ModbusServer::~ModbusServer()
{
    // Each notifier goes before its descriptor is closed, so that none is left watching a number
    // the system may hand out again.
    for (const auto& connection : m_connections) {
        connection->notifier.reset();
        ::close(connection->fd);
    }
    m_listenNotifier.reset();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    if (m_mapping)
        modbus_mapping_free(m_mapping);
    if (m_context) {
        // The context holds no socket of its own.
        modbus_set_socket(m_context, -1);
        modbus_free(m_context);
    }
}

// `error` is an errno value, passed in by the caller because later calls may overwrite errno
// itself.
QString ModbusServer::listenProblem(int error, const QString& host, int port)
{
    const QString where =
        QStringLiteral("Modbus TCP: cannot listen on %1:%2: ")
            .arg(host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']')
                                                 : host)
            .arg(port);
    switch (error) {
    case EACCES:
    case EPERM:
        if (port < 1024)
            return where + QStringLiteral("permission denied: ports below 1024 (Modbus's own is "
                                          "502) are for privileged programs. Give 'modbus' a "
                                          "port above 1024 (for example 1502), or let the "
                                          "service bind it: AmbientCapabilities="
                                          "CAP_NET_BIND_SERVICE and CapabilityBoundingSet="
                                          "CAP_NET_BIND_SERVICE in a drop-in (systemctl edit "
                                          "tavrel-unit-gateway)");
        return where + QStringLiteral("permission denied");
    case EADDRINUSE:
        return where + QStringLiteral("the address is in use: another program listens there "
                                      "(ss -ltnp 'sport = :%1' tells which); stop it, or give "
                                      "'modbus' another port")
                           .arg(port);
    case EADDRNOTAVAIL:
        return where + QStringLiteral("no interface of this computer has that address");
    default:
        return where + QString::fromLocal8Bit(std::strerror(error));
    }
}

bool ModbusServer::listen(const QString& host, int port, QString* error)
{
    if (!m_context || !m_mapping) {
        *error = QStringLiteral("Modbus TCP: libmodbus could not be set up: %1")
                     .arg(QString::fromLocal8Bit(modbus_strerror(errno)));
        return false;
    }
    const QHostAddress address(host);
    const bool six = address.protocol() == QAbstractSocket::IPv6Protocol;
    const int fd =
        ::socket(six ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Non-blocking matters for the listening socket: accept() calls accept4 until it fails, and on
    // a blocking socket the call after the last waiting client would hold up the event loop.
    if (fd < 0) {
        *error = listenProblem(errno, host, port);
        return false;
    }
    // Lets the port be bound again at once after a restart, while connections of the previous run
    // still linger in the kernel.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int result = -1;
    if (six) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(quint16(port));
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        // Qt gives the IPv6 bytes in network order already, so they are copied as they are; the
        // IPv4 address below comes as a host-order number and needs htonl.
        std::memcpy(&a.sin6_addr, &bytes, sizeof bytes);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(quint16(port));
        a.sin_addr.s_addr = htonl(address.toIPv4Address());
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The message is made before the socket is closed, since closing may change errno.
    if (result != 0 || ::listen(fd, 64) != 0) {
        *error = listenProblem(errno, host, port);
        ::close(fd);
        return false;
    }
    m_listenFd = fd;
    m_port = port;
    m_listenNotifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(m_listenNotifier.get(), &QSocketNotifier::activated, this, &ModbusServer::accept);
    m_sweep.start();
    return true;
}

// Counts lines in windows of 60 seconds. A window opens with the first line after the previous one
// ran out, and that same call reports how many lines the old window left unsaid; no timer does it,
// so the count waits until another client gives cause for a line.
void ModbusServer::noteClient(const QString& line)
{
    // A crowd of clients must not become a crowd of log lines.
    if (!m_clientLinesSince.isValid() || m_clientLinesSince.elapsed() >= 60000) {
        if (m_clientLinesUnsaid > 0 && m_log)
            m_log(QStringLiteral("Modbus TCP: %1 more clients refused or closed in the last "
                                 "minute")
                      .arg(m_clientLinesUnsaid));
        m_clientLinesSince.start();
        m_clientLines = 0;
        m_clientLinesUnsaid = 0;
    }
    if (m_clientLines >= kClientLinesPerMinute) {
        ++m_clientLinesUnsaid;
        return;
    }
    ++m_clientLines;
    if (m_log)
        m_log(line);
}

void ModbusServer::accept()
{
    // A few at a time: a crowd at the door waits for the next wake.
    for (int i = 0; i < 64; ++i) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const int fd = ::accept4(m_listenFd, reinterpret_cast<sockaddr*>(&from), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        QHostAddress address;
        address.setAddress(reinterpret_cast<const sockaddr*>(&from));
        QString peer = address.toString();
        if (from.ss_family == AF_INET)
            peer += QStringLiteral(":%1").arg(
                ntohs(reinterpret_cast<const sockaddr_in*>(&from)->sin_port));
        // A client over the limit is still accepted and then closed at once. Left in the queue, it
        // would keep the listening socket readable and wake the loop again and again.
        if (int(m_connections.size()) >= kMaxConnections) {
            ::close(fd);
            noteClient(QStringLiteral("Modbus TCP: %1 refused: %2 clients are connected, the "
                                      "most served at once")
                           .arg(peer)
                           .arg(kMaxConnections));
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        connection->peer = peer;
        // Started before any byte arrives, so a client that connects and never sends is closed as
        // quiet too.
        connection->sinceActivity.start();
        connection->notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        Connection* raw = connection.get();
        connect(connection->notifier.get(), &QSocketNotifier::activated, this,
                [this, raw] { readFrom(raw); });
        m_connections.push_back(std::move(connection));
    }
}

// Reads one chunk per wake. What is left in the socket wakes the notifier again, so a client that
// sends a lot cannot keep the others from their turn. `connection` may be gone after close(), so
// nothing may use it after that call.
void ModbusServer::readFrom(Connection* connection)
{
    char chunk[kReadChunk];
    const ssize_t got = ::recv(connection->fd, chunk, sizeof chunk, 0);
    // The client ended the connection itself: an empty reason closes it without a log line.
    if (got == 0) {
        close(connection, QString());
        return;
    }
    if (got < 0) {
        // These three mean only that there is nothing to read right now; the connection stays and
        // waits for the next wake.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            close(connection, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    connection->sinceActivity.start();
    // Started only when the buffer was empty. A client sending a frame byte by byte renews
    // sinceActivity each time but not this timer, so the frame's deadline still comes.
    if (connection->buffer.isEmpty())
        connection->sinceFrameBegun.start();
    connection->buffer.append(chunk, int(got));
    QString why;
    if (!handleFrames(*connection, &why))
        close(connection, why);
}

// Answers each whole frame in the buffer, in order, and keeps an unfinished rest for the next
// read. False means the stream can no longer be followed or answered: after a bad header there is
// no telling where the next frame begins, so the connection has to end.
bool ModbusServer::handleFrames(Connection& connection, QString* why)
{
    QByteArray& buffer = connection.buffer;
    // Frames are only stepped over during the loop and removed together afterwards, so `header`
    // keeps pointing into unchanged data.
    qsizetype at = 0;
    while (buffer.size() - at >= kHeaderBytes) {
        const auto* header = reinterpret_cast<const quint8*>(buffer.constData() + at);
        const int protocol = word(header + 2);
        const int length = word(header + 4);
        if (protocol != 0) {
            *why =
                QStringLiteral("protocol id %1 in its MBAP header, not 0 (Modbus)").arg(protocol);
            return false;
        }
        if (length < kMinLength || length > kMaxLength) {
            *why = QStringLiteral("a frame length of %1 in its MBAP header (%2 to %3 are "
                                  "Modbus TCP's)")
                       .arg(length)
                       .arg(kMinLength)
                       .arg(kMaxLength);
            return false;
        }
        // A read request has the length field 6 and so takes 12 bytes; with 11 of them in the
        // buffer the loop stops and waits.
        const int whole = 6 + length;
        if (buffer.size() - at < whole)
            break;
        // libmodbus reads the request's fields at their places: a buffer of
        // the largest frame, zero beyond this one.
        quint8 request[MODBUS_TCP_MAX_ADU_LENGTH] = {};
        std::memcpy(request, header, size_t(whole));
        at += whole;
        if (!answer(connection, request, whole, why))
            return false;
    }
    // If frames were taken and bytes remain, those bytes begin a new frame, which gets a full time
    // limit of its own. If none was taken, the timer runs on from the frame's first byte.
    buffer.remove(0, at);
    if (buffer.isEmpty())
        connection.sinceFrameBegun.invalidate();
    else if (at > 0)
        connection.sinceFrameBegun.start();
    return true;
}

// Expects one whole frame in a buffer of the largest size, as request[12] is read even when the
// frame is shorter. False closes the connection, with the reason in `why`; an exception reply that
// was sent counts as success.
bool ModbusServer::answer(Connection& connection, const quint8* request, int length, QString* why)
{
    const int unitId = request[6];
    const int function = request[7];
    // Bytes from the function code on. Reads and single writes have 5 (function, address, count or
    // value). Function 16 has 6 and then its data: two registers make request[12] 4 and this 10.
    const int pdu = length - 7;
    Gateway* gateway = m_lookup(unitId);
    const bool served = function == kReadDiscreteInputs || function == kReadHoldingRegisters ||
                        function == kReadInputRegisters || function == kWriteSingleRegister ||
                        function == kWriteMultipleRegisters;
    // A request whose length does not fit its function is no Modbus frame.
    const bool fits =
        !served ||
        (function == kWriteMultipleRegisters ? pdu >= 6 && pdu == 6 + request[12] : pdu == 5);
    if (!fits) {
        *why = QStringLiteral("a request of function %1 with %2 bytes, which does not fit it")
                   .arg(function)
                   .arg(pdu);
        return false;
    }
    bool sent = false;
    // The order decides which exception a client sees: an unknown unit comes before an unknown
    // function. Writes are passed on before the status check, so they do not need a status; reads
    // do, because fill() dereferences it.
    if (!gateway)
        sent = replyException(connection, request, MODBUS_EXCEPTION_GATEWAY_TARGET);
    else if (!served)
        sent = replyException(connection, request, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    else if (function == kWriteSingleRegister || function == kWriteMultipleRegisters)
        sent = answerWrite(connection, *gateway, request, length);
    else if (!gateway->latestStatus())
        // Nothing to tell yet: no status since the gateway started.
        sent = replyException(connection, request, MODBUS_EXCEPTION_GATEWAY_TARGET);
    else {
        const int address = word(request + 8);
        const int count = word(request + 10);
        // The record table is filled only for a read that reaches it: address 90 with count 10
        // ends at 99 and skips it, count 11 takes it. Otherwise the table may still hold another
        // unit's rows, so this condition must cover every read that touches them.
        fill(*gateway,
             function == kReadInputRegisters && address + count > ModbusMap::kRecordsStart);
        // Address and count are not checked here: libmodbus compares them with the tables and
        // sends the exception itself.
        sent = reply(connection, request, length);
    }
    if (!sent)
        *why = QStringLiteral("it does not take its replies");
    return sent;
}

// Turns the whole request into a list of commands before handing any over, so a request refused
// along the way leaves nothing queued.
bool ModbusServer::answerWrite(Connection& connection, Gateway& gateway, const quint8* request,
                               int length)
{
    using namespace ModbusMap;
    if (!gateway.config().allowCommands)
        return replyException(connection, request, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    const int function = request[7];
    const int address = word(request + 8);
    QList<quint16> values;
    if (function == kWriteSingleRegister) {
        values << word(request + 10);
    } else {
        const int count = word(request + 10);
        // answer() has matched request[12] with the frame's length, and this matches it with the
        // count; together they keep the reads below inside the frame. The data begins at byte 13:
        // 7 of header, then function, address, count and byte count.
        if (count < 1 || count > MODBUS_MAX_WRITE_REGISTERS || request[12] != count * 2)
            return replyException(connection, request, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
        for (int i = 0; i < count; ++i)
            values << word(request + 13 + 2 * i);
    }
    // One past the last register. The period's two registers must come in one request: 4 to 5 (end
    // 6) passes, while starting at 5 or ending after 4 (end 5) is refused, since half a period
    // would be a wrong value.
    const int end = address + int(values.size());
    // Writable: 1 to 9, the period's two halves together.
    if (address < kSetLowerThreshold || end > kHoldingCount || (address == kSetRotationLow) ||
        (address <= kSetRotationHigh && end == kSetRotationLow))
        return replyException(connection, request, MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS);

    QList<std::pair<QString, QString>> commands;
    for (int r = address; r < end; ++r) {
        const int value = values[r - address];
        // Only the two actions have their values checked here. The settings' ranges are left to
        // takeCommands(), whose BadValue becomes the same exception.
        switch (r) {
        case kSetLowerThreshold:
            commands.append({QStringLiteral("lower-threshold"), decimalText(value, 10, 1)});
            break;
        case kSetUpperThreshold:
            commands.append({QStringLiteral("upper-threshold"), decimalText(value, 10, 1)});
            break;
        case kSetOverheatDelay:
            commands.append({QStringLiteral("overheat-delay"), QString::number(value)});
            break;
        case kSetRotationHigh:
            // 1 in the high register and 20864 in the low give 86400 seconds. The low register is
            // sure to be in `values`, as a request ending after the high one was refused above;
            // the extra step of `r` then passes over it.
            commands.append({QStringLiteral("rotation-period"),
                             QString::number((qint64(value) << 16) | values[r + 1 - address])});
            ++r;
            break;
        case kSetFlashCount:
            commands.append({QStringLiteral("flash-count"), QString::number(value)});
            break;
        case kSetFlashPause:
            commands.append({QStringLiteral("flash-pause"), decimalText(value, 100, 2)});
            break;
        case kSyncClock:
        case kDeleteRecords:
            if (value != 1)
                return replyException(connection, request, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
            commands.append(
                {r == kSyncClock ? QStringLiteral("sync-clock") : QStringLiteral("delete-records"),
                 QString()});
            break;
        default:
            break;
        }
    }
    // Each outcome gets an exception that tells the client what kind of refusal it was: busy, for
    // instance, invites another try, while a bad value does not.
    switch (gateway.takeCommands(commands)) {
    // For a write, libmodbus also stores the values in the shared holding registers. That does no
    // harm to later reads, because fill() sets every holding register again before a read is
    // answered.
    case Gateway::CommandAnswer::Taken:
        // The echo of the request: it is checked and queued; the unit's next
        // status shows it done.
        return reply(connection, request, length);
    case Gateway::CommandAnswer::NotAllowed:
        return replyException(connection, request, MODBUS_EXCEPTION_ILLEGAL_FUNCTION);
    case Gateway::CommandAnswer::BadValue:
        return replyException(connection, request, MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE);
    case Gateway::CommandAnswer::Offline:
        return replyException(connection, request, MODBUS_EXCEPTION_GATEWAY_TARGET);
    case Gateway::CommandAnswer::QueueFull:
        return replyException(connection, request, MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY);
    }
    return false;
}

// The context still has the socket of the connection answered last, so it must be set each time.
// The socket is non-blocking: when a client does not read and its buffers are full, sending fails
// instead of holding up the event loop, and false lets the caller close it.
bool ModbusServer::reply(Connection& connection, const quint8* request, int length)
{
    modbus_set_socket(m_context, connection.fd);
    return modbus_reply(m_context, request, length, m_mapping) > 0;
}

bool ModbusServer::replyException(Connection& connection, const quint8* request, int code)
{
    modbus_set_socket(m_context, connection.fd);
    return modbus_reply_exception(m_context, request, unsigned(code)) > 0;
}

// Overwrites the shared tables with one unit's figures. The gateway must have a latest status. The
// status registers, holding registers and bits are set anew on each call, so nothing of the unit
// read before shows through; the records are set only when asked for.
void ModbusServer::fill(Gateway& gateway, bool records)
{
    using namespace ModbusMap;
    UnitSession& session = gateway.session();
    const UnitStatus& s = *gateway.latestStatus();
    const StatusFlags flags = s.flags();
    const bool online = session.isOnline();
    quint16* in = m_mapping->tab_input_registers;
    // Through qint16 a negative temperature keeps its two's complement: -55 (5.5 degrees below
    // zero) is stored as 65481.
    in[kTemperature] = quint16(qint16(s.temperature));
    in[kLowerThreshold] = quint16(s.lowerThreshold);
    in[kUpperThreshold] = quint16(s.upperThreshold);
    in[kOverheatDelay] = quint16(s.overheatDelay);
    put32(in, kRotationPeriodHigh, s.rotationPeriod);
    // The unit counts twice the flashes the panel shows: 10 from the unit reads 5 here, while
    // kFlashCountRaw keeps the 10.
    in[kFlashCount] = quint16(s.flashCount / 2);
    in[kFlashPause] = quint16(s.flashPause);
    put32(in, kRotationCounterHigh, s.rotationCounter);
    in[kStatusBits] = quint16(s.statusBits);
    // Flags add up: an LED alarm on a running unit that is not the main one gives 1 + 4 = 5.
    in[kAc1Bits] =
        quint16((flags.ledAlarm1 ? 1 : 0) | (flags.mainIs1 ? 2 : 0) | (flags.running1 ? 4 : 0));
    in[kAc2Bits] =
        quint16((flags.ledAlarm2 ? 1 : 0) | (flags.mainIs2 ? 2 : 0) | (flags.running2 ? 4 : 0));
    in[kAlarms] = quint16((flags.ledAlarm1 ? 1 : 0) | (flags.ledAlarm2 ? 2 : 0) |
                          (flags.temperatureAlarm ? 4 : 0) | (flags.anyAlarm() ? 8 : 0));
    in[kRecordCount] = quint16(s.recordCount);
    in[kNewestRecord] = quint16(s.lastRecordIndex);
    in[kOnLine] = online ? 1 : 0;
    const qint64 sinceReply = session.msSinceLastReply();
    // Milliseconds become whole seconds, rounded down: 1999 gives 1. A negative figure sets both
    // registers to 0xFFFF.
    put32(in, kSinceReplyHigh, sinceReply < 0 ? qint64(0xFFFFFFFF) : sinceReply / 1000);
    put32(in, kCyclesHigh, gateway.counters().cycles);
    put32(in, kBadChecksumsHigh, session.repliesWithBadChecksum());
    in[kFlashCountRaw] = quint16(s.flashCount);
    in[kChecksumOk] = s.checksumOk ? 1 : 0;

    quint16* hold = m_mapping->tab_registers;
    // Copied from the input registers rather than computed again, so the two tables cannot
    // disagree.
    hold[kHoldingTemperature] = in[kTemperature];
    hold[kSetLowerThreshold] = in[kLowerThreshold];
    hold[kSetUpperThreshold] = in[kUpperThreshold];
    hold[kSetOverheatDelay] = in[kOverheatDelay];
    hold[kSetRotationHigh] = in[kRotationPeriodHigh];
    hold[kSetRotationLow] = in[kRotationPeriodLow];
    hold[kSetFlashCount] = in[kFlashCount];
    hold[kSetFlashPause] = in[kFlashPause];
    // These two are actions without a state to show, so they read 0 even after a 1 was written.
    hold[kSyncClock] = 0;
    hold[kDeleteRecords] = 0;

    // libmodbus keeps one discrete input per byte, 0 or 1, which is what the bools convert to.
    quint8* bits = m_mapping->tab_input_bits;
    bits[kOnLineBit] = online;
    bits[kAc1LedAlarmBit] = flags.ledAlarm1;
    bits[kAc2LedAlarmBit] = flags.ledAlarm2;
    bits[kTemperatureAlarmBit] = flags.temperatureAlarm;
    bits[kAnyAlarmBit] = flags.anyAlarm();
    bits[kAc1MainBit] = flags.mainIs1;
    bits[kAc2MainBit] = flags.mainIs2;
    bits[kAc1RunningBit] = flags.running1;
    bits[kAc2RunningBit] = flags.running2;
    bits[kChecksumOkBit] = s.checksumOk;

    if (!records)
        return;
    const AlarmRecords& table = session.records();
    // Cleared first: rows beyond this unit's count, and fields the loop leaves out, must read 0
    // and not what an earlier request put there.
    std::memset(in + kRecordsStart, 0, sizeof(quint16) * kMaxRecords * kRecordRegisters);
    // The limit keeps the writes inside the table: record 255 starts at 100 + 254 * 10 = 2640 and
    // ends at 2649, the last input register.
    const int count = std::min(table.recordCount(), int(kMaxRecords));
    for (int r = 1; r <= count; ++r) {
        const AlarmRecords::Row& row = table.row(r);
        quint16* out = in + kRecordsStart + (r - 1) * kRecordRegisters;
        // Set before the check below, so a record that was given up shows its flag although its
        // index stays 0.
        out[kRecordFlags] = quint16((row.newest ? 1 : 0) | (row.missing ? 2 : 0));
        if (!row.written)
            continue;
        const DecodedRecord& record = row.record;
        out[kRecordIndex] = quint16(r);
        const QString clock = record.texts.date + QLatin1Char(' ') + record.texts.time;
        // A clock text that is no date leaves the six fields at the 0 from the clearing above.
        if (!UnitJson::unitTimeIso(clock).isEmpty()) {
            // Takes the two digits at a fixed place of "date time": day at 0, month at 3, year at
            // 6, hour at 9, minute at 12, second at 15. Year digits 25 become 2025.
            const auto number = [&](int at) { return quint16(clock.mid(at, 2).toInt()); };
            out[kRecordYear] = quint16(2000 + number(6));
            out[kRecordMonth] = number(3);
            out[kRecordDay] = number(0);
            out[kRecordHour] = number(9);
            out[kRecordMinute] = number(12);
            out[kRecordSecond] = number(15);
        }
        out[kRecordLeds] = quint16(record.ledBits);
        out[kRecordTemperature] = quint16(qint16(record.temperature()));
    }
}

// Takes the connection out of the list, closes its descriptor and frees it; a pointer that is not
// in the list is ignored. An empty `why` leaves the log alone.
void ModbusServer::close(Connection* connection, const QString& why)
{
    if (!why.isEmpty())
        noteClient(QStringLiteral("Modbus TCP: %1 closed: %2").arg(connection->peer, why));
    const auto it = std::find_if(m_connections.begin(), m_connections.end(),
                                 [&](const auto& c) { return c.get() == connection; });
    if (it == m_connections.end())
        return;
    // Ended after the wake that asked: the notifier may be the one whose
    // signal runs now.
    std::unique_ptr<Connection> gone = std::move(*it);
    m_connections.erase(it);
    // Switched off before the descriptor is closed, so the notifier, which lives on until the
    // event loop deletes it, neither watches a closed number nor calls readFrom() with a freed
    // connection.
    gone->notifier->setEnabled(false);
    ::close(gone->fd);
    QSocketNotifier* notifier = gone->notifier.release();
    notifier->deleteLater();
}

void ModbusServer::sweep()
{
    // Collected first and closed afterwards, because close() erases from the list this loop walks
    // through.
    std::vector<std::pair<Connection*, QString>> closing;
    for (const auto& connection : m_connections) {
        // Checked before the quiet time, so a client that stalls in the middle of a frame is
        // closed with that reason. As the sweep runs once a second, a limit may be passed by about
        // that much.
        if (connection->sinceFrameBegun.isValid() &&
            connection->sinceFrameBegun.elapsed() >= kFrameTimeoutMs)
            closing.push_back(
                {connection.get(), QStringLiteral("a frame begun and not finished within %1 s")
                                       .arg(kFrameTimeoutMs / 1000)});
        else if (connection->sinceActivity.elapsed() >= kIdleTimeoutMs)
            closing.push_back(
                {connection.get(), QStringLiteral("quiet for %1 s").arg(kIdleTimeoutMs / 1000)});
    }
    for (const auto& [connection, why] : closing)
        close(connection, why);
}
