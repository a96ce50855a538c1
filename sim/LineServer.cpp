/*
 * Puts a simulated unit on a line that another program can open: a pseudo-terminal made by open(),
 * or a TCP port, plain or RFC 2217, made by listen(). Received bytes from either source meet in
 * onBytes(), which passes them to the model and queues its reply at the pacer. pump() writes what
 * is due, then asks through wakeIn() to be called for the next piece. Along the way the server
 * counts requests in flight, the gaps between an answer and the next request, and how the pieces
 * were cut, for the text reports.
 */
#include "LineServer.h"

#include "UnitModel.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace {

// The wait before the rest of a write is tried again when the line did not take all of it.
constexpr int kRetryMs = 10;
// Replies no one reads pile up in the line; past this much the unit drops them.
constexpr qsizetype kMaxQueuedBytes = 65536;
// Bounds the memory for gaps; once the list is full, further gaps are left out until gapReport()
// empties it.
constexpr qsizetype kMaxGaps = 65536;
// A client's speed outside this range is not taken, and the answer then names the speed in force.
constexpr quint32 kMinSpeed = 50;
constexpr quint32 kMaxSpeed = 4000000;
const char* const kSignature = "elk-sim";

// Reads errno, so it has to run before another system call can change it.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// The backslash itself is doubled so that the text stays unambiguous: a CR shows as \r, while a
// backslash followed by an r shows as \\r. A byte such as 0x80 becomes \x80.
QString printableBytes(const QByteArray& bytes)
{
    QString text;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r')
            text += QLatin1String("\\r");
        else if (c == '\n')
            text += QLatin1String("\\n");
        else if (c == '\\')
            text += QLatin1String("\\\\");
        else if (u < 32 || u > 126)
            text += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
        else
            text += QLatin1Char(c);
    }
    return text;
}

// Without a host, as in "tcp:4000", `host` stays empty, which listen() takes as this computer
// only. `error` may be null.
std::optional<ListenAddress> ListenAddress::parse(const QString& text, QString* error)
{
    const auto refuse = [&](const QString& why) -> std::optional<ListenAddress> {
        if (error)
            *error = QStringLiteral("--listen \"%1\": %2 (tcp:PORT or rfc2217:PORT, optionally "
                                    "with a host: tcp:0.0.0.0:PORT, rfc2217:[::]:PORT)")
                         .arg(text, why);
        return std::nullopt;
    };
    ListenAddress where;
    QString rest;
    if (text.startsWith(QLatin1String("tcp:"))) {
        rest = text.mid(4);
    } else if (text.startsWith(QLatin1String("rfc2217:"))) {
        rest = text.mid(8);
        where.rfc2217 = true;
    } else {
        return refuse(QStringLiteral("unknown kind"));
    }
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:4000"
    // gives the host "[::1]", then "::1" without its brackets, and the port 4000.
    const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
    QString portText = rest;
    if (colon >= 0) {
        where.host = rest.left(colon);
        portText = rest.mid(colon + 1);
        if (where.host.startsWith(QLatin1Char('[')) && where.host.endsWith(QLatin1Char(']')))
            where.host = where.host.mid(1, where.host.size() - 2);
        // An empty host before a colon, as in "tcp::4000", is refused here too, since it is no
        // address.
        if (QHostAddress(where.host).isNull())
            return refuse(QStringLiteral("the host must be an IP address"));
    }
    bool ok = false;
    const int port = portText.toInt(&ok);
    if (!ok || port < 0 || port > 65535)
        return refuse(QStringLiteral("the port is a number from 0 (any free one) to 65535"));
    where.port = static_cast<quint16>(port);
    return where;
}

LineServer::LineServer(UnitModel& model, const LineTiming& timing, QObject* parent)
    : QObject(parent), m_model(model), m_pacer(timing), m_timing(timing)
{
    // The clamp keeps a negative rate from turning into a huge unsigned speed.
    m_line.speed = static_cast<quint32>(std::max(timing.baudRate, 0));
    m_clock.start();
    m_pauseTimer = new QTimer(this);
    m_pauseTimer->setSingleShot(true);
    // A coarse timer may fire early; pump() checks the clock anyway, but a
    // precise one spares it the extra turns.
    m_pauseTimer->setTimerType(Qt::PreciseTimer);
    connect(m_pauseTimer, &QTimer::timeout, this, &LineServer::pump);
}

LineServer::~LineServer()
{
    if (!m_linkPath.isEmpty()) {
        // Only our own link goes: someone may have put another in its place.
        if (QFileInfo(m_linkPath).symLinkTarget() == QFileInfo(m_devicePath).absoluteFilePath())
            QFile::remove(m_linkPath);
    }
    if (m_controller >= 0)
        ::close(m_controller);
    if (m_device >= 0)
        ::close(m_device);
}

// Makes the pseudo-terminal and keeps both ends open until the destructor. Holding the device end
// matters: on Linux a read at the controller fails with EIO once nobody has the device open, and
// takeReceived() would take that for a line that is gone.
bool LineServer::open(QString* error)
{
    char name[256] = {};
    if (::openpty(&m_controller, &m_device, name, nullptr, nullptr) != 0) {
        if (error)
            *error = QStringLiteral("cannot make a pseudo-terminal: ") + systemError();
        m_controller = m_device = -1;
        return false;
    }
    // Raw on both ends: CR stays CR, nothing echoes back.
    termios tio{};
    ::tcgetattr(m_device, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_device, TCSANOW, &tio);
    ::fcntl(m_controller, F_SETFL, ::fcntl(m_controller, F_GETFL) | O_NONBLOCK);
    ::fcntl(m_controller, F_SETFD, FD_CLOEXEC);
    ::fcntl(m_device, F_SETFD, FD_CLOEXEC);
    m_devicePath = QString::fromLocal8Bit(name);

    // With an outside driver already set, the driver watches the descriptor and no notifier is
    // made.
    if (!m_wake) {
        m_readNotifier = new QSocketNotifier(m_controller, QSocketNotifier::Read, this);
        connect(m_readNotifier, &QSocketNotifier::activated, this, &LineServer::onReadable);
    }
    return true;
}

// Needs open() first, which sets the device path the link points to. An existing symbolic link is
// replaced, whatever it points to; anything else at that path is left alone and makes the call
// fail.
bool LineServer::makeLink(const QString& path, QString* error)
{
    const QFileInfo existing(path);
    // Asked before exists(), which follows links and would report one with a missing target as not
    // there; symlink() would then fail on it.
    if (existing.isSymLink()) {
        QFile::remove(path);
    } else if (existing.exists()) {
        if (error)
            *error =
                QStringLiteral("%1 exists and is not a symbolic link; not replacing it").arg(path);
        return false;
    }
    if (::symlink(m_devicePath.toLocal8Bit().constData(), path.toLocal8Bit().constData()) != 0) {
        if (error)
            *error = QStringLiteral("cannot make the link %1: %2").arg(path, systemError());
        return false;
    }
    // Kept only after success, so the destructor has a path to remove only if the link was made
    // here.
    m_linkPath = path;
    return true;
}

// Lets the paths that run for each piece skip the signal and its byte copies when nobody listens.
// The signal's meta method is looked up once.
bool LineServer::tracing() const
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&LineServer::traffic);
    return isSignalConnected(signal);
}

// From here on wakeIn() goes to `wake` instead of the timer, and nothing in this object watches
// the pseudo-terminal. The driver has to call takeReceived() when bytes wait and pump() when the
// time asked for has come.
void LineServer::driveFromOutside(WakeRequest wake)
{
    m_wake = std::move(wake);
    m_pauseTimer->stop();
    delete m_readNotifier;
    m_readNotifier = nullptr;
}

void LineServer::onReadable()
{
    // A notifier left on would fire again at each turn of the event loop for a descriptor in
    // error.
    if (!takeReceived())
        m_readNotifier->setEnabled(false);
}

// Takes what is waiting in one go and passes it on as one block, so that it is timed and counted
// together. False means the descriptor failed and should no longer be watched; having nothing to
// read still gives true.
bool LineServer::takeReceived()
{
    char buffer[4096];
    QByteArray received;
    for (;;) {
        const ssize_t n = ::read(m_controller, buffer, sizeof buffer);
        if (n > 0) {
            received.append(buffer, n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            // The line is gone; stop listening rather than spin on the error.
            emit traffic(QStringLiteral("error"), systemError().toLocal8Bit());
            return false;
        }
        break;
    }
    onBytes(received);
    return true;
}

void LineServer::onBytes(const QByteArray& received)
{
    if (received.isEmpty())
        return;
    if (tracing())
        emit traffic(QStringLiteral("<-"), received);
    // Must come before queueReply(), which starts the reply from the end of the request that is
    // noted here.
    m_pacer.received(nowUs(), received.size());
    // Answers that have ended by now are taken off first, or the new requests would count as
    // overlapping with them.
    settleAnswers(nowUs());
    // The model's own counter tells how many requests these bytes completed, which may be none or
    // several.
    const int requestsBefore = m_model.requestsReceived();
    const TransmissionPlan reply = m_model.receive(received);
    // One answer can be several writes, as a split reply is, so only the writes that end one are
    // counted.
    const auto answers = int(std::count_if(reply.cbegin(), reply.cend(),
                                           [](const Transmission& t) { return t.endsAnswer; }));
    if (!admit(reply)) {
        // The requests did arrive, but no answer will go out, so none is added to the held ones;
        // nothing would ever take it off again.
        countRequests(m_model.requestsReceived() - requestsBefore, 0);
        return;
    }
    // Counted before pump(), which may finish these answers at once on an unpaced line and lower
    // the held count.
    countRequests(m_model.requestsReceived() - requestsBefore, answers);
    m_pacer.queueReply(nowUs(), reply, m_model.slowThinkUs());
    pump();
}

// Opens the TCP side. Once a server is in the list, writeLine() sends to the client and no longer
// to the pseudo-terminal.
bool LineServer::listen(const ListenAddress& where, QString* error)
{
    m_listen = where;
    const auto serve = [this](const QHostAddress& host, quint16 port) -> QTcpServer* {
        auto* server = new QTcpServer(this);
        if (!server->listen(host, port)) {
            delete server;
            return nullptr;
        }
        connect(server, &QTcpServer::newConnection, this, &LineServer::onNewConnection);
        m_servers.append(server);
        return server;
    };
    QTcpServer* first = nullptr;
    if (where.host.isEmpty()) {
        // This computer only, over IPv4 and (where it has it) IPv6, on one port.
        first = serve(QHostAddress(QHostAddress::LocalHost), where.port);
        // Uses the port the first server really got, since `where.port` may be 0. A failure here
        // is ignored: the line is then served over IPv4 alone.
        if (first)
            serve(QHostAddress(QHostAddress::LocalHostIPv6), first->serverPort());
        m_shownHost = QHostAddress(QHostAddress::LocalHost);
    } else {
        const QHostAddress host(where.host);
        first = serve(host, where.port);
        m_shownHost = host;
        // A wildcard address is good for listening but not for connecting, so address() shows the
        // loopback address in its place.
        if (host == QHostAddress(QHostAddress::AnyIPv4) || host == QHostAddress(QHostAddress::Any))
            m_shownHost = QHostAddress(QHostAddress::LocalHost);
        else if (host == QHostAddress(QHostAddress::AnyIPv6))
            m_shownHost = QHostAddress(QHostAddress::LocalHostIPv6);
    }
    if (!first) {
        if (error)
            *error = QStringLiteral("cannot listen on port %1: the port is taken or not allowed")
                         .arg(where.port);
        return false;
    }
    // Replaces a requested port 0 with the one the system chose, so that address() is usable.
    m_listen.port = first->serverPort();
    return true;
}

QString LineServer::address() const
{
    if (m_servers.isEmpty())
        return {};
    const QString host = m_shownHost.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(m_shownHost.toString())
                             : m_shownHost.toString();
    return QStringLiteral("%1://%2:%3")
        .arg(m_listen.rfc2217 ? QStringLiteral("rfc2217") : QStringLiteral("tcp"), host)
        .arg(m_listen.port);
}

void LineServer::onNewConnection()
{
    // Up to two servers share this slot, so the sender tells which one has the connection.
    auto* server = qobject_cast<QTcpServer*>(sender());
    if (!server)
        return;
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        if (m_client) {
            // One client at a time, as a device server's port.
            socket->write("Port already in use\r\n");
            // Qt closes the socket only after the text written above has gone out.
            socket->disconnectFromHost();
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            emit traffic(QStringLiteral("refused"), QByteArray());
            continue;
        }
        m_client = socket;
        ++m_clients;
        // Turns off the merging of small writes in TCP, which would undo the pacing of the pieces.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, &LineServer::onClientReadable);
        connect(socket, &QTcpSocket::disconnected, this, &LineServer::onClientGone);
        emit traffic(QStringLiteral("connected"), socket->peerAddress().toString().toLatin1());
        // Decoder state left by the last client, such as half a command, must not touch the first
        // bytes of this one.
        m_telnet.reset();
        m_refusedOptions.reset();
        // Each connection starts from the line's own settings.
        m_line = ServedLine{};
        m_line.speed = static_cast<quint32>(std::max(m_timing.baudRate, 0));
        updateTiming();
        if (m_listen.rfc2217) {
            QByteArray hello;
            hello += Telnet::option(Telnet::kDo, Telnet::kOptionComPort);
            // Binary mode is offered in both directions so that bytes such as CR pass through
            // Telnet unchanged.
            hello += Telnet::option(Telnet::kWill, Telnet::kOptionBinary);
            hello += Telnet::option(Telnet::kDo, Telnet::kOptionBinary);
            hello += Telnet::option(Telnet::kWill, Telnet::kOptionSuppressGoAhead);
            hello += Telnet::option(Telnet::kDo, Telnet::kOptionSuppressGoAhead);
            sendToClient(hello);
        }
    }
}

void LineServer::onClientGone()
{
    if (!m_client)
        return;
    emit traffic(QStringLiteral("disconnected"), QByteArray());
    // Cut off from its signals first and deleted later, since this runs inside a signal of that
    // very socket.
    m_client->disconnect(this);
    m_client->deleteLater();
    m_client = nullptr;
    // What was on its way to that client goes nowhere.
    m_pacer.clear();
    // With the queue emptied, no write is left that could count the held answers down.
    m_held = 0;
}

// Only starts the closing; onClientGone() cleans up when the socket reports it, and until then a
// new client is still refused.
void LineServer::dropClient()
{
    if (m_client)
        m_client->disconnectFromHost();
}

void LineServer::onClientReadable()
{
    if (!m_client)
        return;
    const QByteArray wire = m_client->readAll();
    if (!m_listen.rfc2217) {
        onBytes(wire);
        return;
    }
    QByteArray data;
    QList<Telnet::Decoder::Event> events;
    m_telnet.decode(wire, data, events, std::numeric_limits<qsizetype>::max());
    // Settings go before data, so a speed that came in the same read already times the request
    // that came with it.
    handleTelnet(events);
    onBytes(data);
}

// Takes bytes as they go on the wire, so data must already be escaped. Without a client they are
// dropped. The flush sends them now instead of at a later turn of the event loop, which keeps the
// paced times.
void LineServer::sendToClient(const QByteArray& wire)
{
    if (!m_client || wire.isEmpty())
        return;
    m_client->write(wire);
    m_client->flush();
}

// Acts on whole COM-PORT subnegotiations and turns down options it does not know: DO gets WONT and
// WILL gets DONT. WONT and DONT get no answer, as they leave an option off, which is its state
// anyway.
void LineServer::handleTelnet(const QList<Telnet::Decoder::Event>& events)
{
    using namespace Telnet;
    for (const Decoder::Event& event : events) {
        if (event.kind == Decoder::Event::Kind::Subnegotiation) {
            if (event.option == kOptionComPort && !event.cut)
                handleComPort(event.data);
            continue;
        }
        if (event.kind != Decoder::Event::Kind::Option)
            continue;
        const bool known = event.option == kOptionComPort || event.option == kOptionBinary ||
                           event.option == kOptionSuppressGoAhead;
        if (known)
            continue; // offered with the first bytes
        if (event.verb == kDo && m_refusedOptions.firstRequest(kDo, event.option))
            sendToClient(option(kWont, event.option));
        else if (event.verb == kWill && m_refusedOptions.firstRequest(kWill, event.option))
            sendToClient(option(kDont, event.option));
    }
}

// The first byte is the command and the rest its value. For speed, data size, parity and stop bits
// the answer is the setting in force afterwards, not the one asked for: with the line at 9600, a
// request for 10 baud is answered with 9600.
void LineServer::handleComPort(const QByteArray& data)
{
    using namespace Rfc2217;
    if (data.isEmpty())
        return;
    const auto code = static_cast<unsigned char>(data.at(0));
    const QByteArray value = data.mid(1);
    const unsigned char first = value.isEmpty() ? 0 : static_cast<unsigned char>(value.at(0));
    QByteArray answer;
    switch (code) {
    case Signature:
        answer = QByteArray(kSignature);
        break;
    case SetBaudRate: {
        // A value that cannot be read counts as 0, which is below the minimum, so it changes
        // nothing and only asks for the speed.
        const quint32 baud = readBaud(value).value_or(0);
        if (baud >= kMinSpeed && baud <= kMaxSpeed)
            m_line.speed = baud;
        answer = baudValue(m_line.speed);
        break;
    }
    case SetDataSize:
        if (first >= 5 && first <= 8)
            m_line.dataBits = first;
        answer = QByteArray(1, static_cast<char>(m_line.dataBits));
        break;
    case SetParity:
        if (first >= kParityNone && first <= kParitySpace)
            m_line.parity = first;
        answer = QByteArray(1, static_cast<char>(m_line.parity));
        break;
    case SetStopSize:
        if (first >= kStopOne && first <= kStopOneAndHalf)
            m_line.stop = first;
        answer = QByteArray(1, static_cast<char>(m_line.stop));
        break;
    case SetControl: {
        // A value is echoed unless it is one of the two questions, which are answered from the
        // stored state. Values not handled below are echoed too and change nothing. Flow control
        // and DTR show in lineReport() but do not affect the pacing.
        unsigned char reply = first;
        if (first == kAsk) {
            reply = m_line.flow;
        } else if (first >= kFlowNone && first <= kFlowHardware) {
            m_line.flow = first;
        } else if (first == kDtrAsk) {
            reply = m_line.dtr ? kDtrOn : kDtrOff;
        } else if (first == kDtrOn || first == kDtrOff) {
            m_line.dtr = first == kDtrOn;
        }
        answer = QByteArray(1, static_cast<char>(reply));
        break;
    }
    // These are acknowledged with the value that came and have no further effect; queued bytes
    // stay queued.
    case SetLineStateMask:
    case SetModemStateMask:
    case PurgeData:
        answer = value;
        break;
    default:
        return; // notifications and flow requests take no answer
    }
    emit traffic(QStringLiteral("rfc2217"),
                 QByteArray::number(code) + ' ' + value.toHex() + " -> " + answer.toHex());
    updateTiming();
    sendToClient(command(static_cast<unsigned char>(code + kServerOffset), answer));
}

// Starts from the server's own timing each time, so think time, pacing and USB mode survive a
// client's settings and a new client does not inherit the last one's speed.
void LineServer::updateTiming()
{
    LineTiming timing = m_timing;
    if (m_listen.rfc2217) {
        // The line as the client set it: its speed, and start, data, parity
        // and stop bits per character (1.5 stop bits rounded up).
        timing.baudRate = static_cast<int>(m_line.speed);
        // 8 data bits without parity and with one stop bit make 1 + 8 + 0 + 1 = 10; 7 data bits
        // with parity and two stop bits make 1 + 7 + 1 + 2 = 11.
        timing.charBits = 1 + m_line.dataBits + (m_line.parity == Rfc2217::kParityNone ? 0 : 1) +
                          (m_line.stop == Rfc2217::kStopOne ? 1 : 2);
    }
    m_pacer.setTiming(timing);
}

QString LineServer::lineReport() const
{
    const char parity = Rfc2217::parityLetter(m_line.parity);
    // Blanks inside the flow text become hyphens so that the report can be split at its blanks.
    return QStringLiteral("ok %1,%2,%3,%4 flow %5 dtr %6 clients %7 connected %8")
        .arg(m_line.speed)
        .arg(QLatin1Char(parity ? parity : '?'))
        .arg(m_line.dataBits)
        .arg(Rfc2217::stopText(m_line.stop),
             Rfc2217::flowText(m_line.flow).replace(QLatin1Char(' '), QLatin1Char('-')),
             m_line.dtr ? QStringLiteral("on") : QStringLiteral("off"))
        .arg(m_clients)
        .arg(m_client ? 1 : 0);
}

// Returns how many of `bytes` the line took, 0 when it is full for now and the caller should try
// again, or -1 when it has failed. Only the pseudo-terminal can take a part; a client gets the
// whole or nothing.
qint64 LineServer::writeLine(const QByteArray& bytes)
{
    if (m_servers.isEmpty()) {
        const ssize_t n = ::write(m_controller, bytes.constData(), size_t(bytes.size()));
        if (n < 0)
            return errno == EAGAIN || errno == EINTR ? 0 : -1;
        return n;
    }
    // No client: the unit talks to a line with nothing on it.
    if (!m_client)
        return bytes.size();
    if (m_client->bytesToWrite() > kMaxQueuedBytes)
        return 0; // the client reads nothing: wait, as at a full line
    sendToClient(m_listen.rfc2217 ? Telnet::escape(bytes) : bytes);
    // Counts the line's bytes, not the escaped ones: Telnet doubles a 0xFF, so 3 bytes with one of
    // these are 4 on the wire and still 3 for the pacer.
    return bytes.size();
}

// Call it after ended answers have been settled and before the new reply is pumped out. A request
// that gets no answer is counted but never held.
void LineServer::countRequests(int requests, int answers)
{
    const qint64 now = nowUs();
    for (int i = 0; i < requests; ++i) {
        // Requests read together: the earlier ones are held when the later come.
        const int inFlight = m_held + 1 + std::min(i, answers);
        ++m_requests;
        m_maxSinceReport = std::max(m_maxSinceReport, inFlight);
        if (inFlight > 1) {
            ++m_multi;
            m_lastMultiUs = now;
            emit traffic(QStringLiteral("!!"), "in flight " + QByteArray::number(inFlight));
        } else if (m_lastAnswerEndUs >= 0 && m_gapsUs.size() < kMaxGaps) {
            m_gapsUs.append(now - m_lastAnswerEndUs);
        }
    }
    m_held += answers;
}

// The maximum covers the time since the previous report and starts again at 0. The other counts
// run on, and last-multi-ms is how long ago the last overlap was, or -1 if there was none.
QString LineServer::inFlightReport()
{
    const QString report = QStringLiteral("ok requests %1 max %2 multi %3 last-multi-ms %4 held %5")
                               .arg(m_requests)
                               .arg(m_maxSinceReport)
                               .arg(m_multi)
                               .arg(m_lastMultiUs < 0 ? -1 : (nowUs() - m_lastMultiUs) / 1000)
                               .arg(m_held);
    m_maxSinceReport = 0;
    return report;
}

QString LineServer::gapReport()
{
    // Takes the list and leaves an empty one, so each report covers the gaps since the one before.
    // The order set by the sort is needed by the percentiles, the searches and the maximum below.
    QList<qint64> gaps = std::exchange(m_gapsUs, {});
    std::sort(gaps.begin(), gaps.end());
    const auto at = [&gaps](double fraction) {
        if (gaps.isEmpty())
            return 0.0;
        // Of 4 gaps, 0.5 picks index 2, the third smallest, and 0.99 picks index 3, the largest.
        const auto i = std::min<qsizetype>(gaps.size() - 1, qsizetype(fraction * gaps.size()));
        return gaps.at(i) / 1000.0;
    };
    const auto upTo = [&gaps](qint64 ms) {
        return std::upper_bound(gaps.cbegin(), gaps.cend(), ms * 1000) - gaps.cbegin();
    };
    // These are running totals; the report subtracts neighbours to get separate ranges. Gaps of 5,
    // 10, 60 and 2000 ms give le10 2, le50 0, le100 1, le1000 0 and more 1.
    const qsizetype le10 = upTo(10), le50 = upTo(50), le100 = upTo(100), le1000 = upTo(1000);
    return QStringLiteral("ok n %1 p50 %2 p90 %3 p99 %4 max %5 le10 %6 le50 %7 le100 %8 "
                          "le1000 %9 more %10")
        .arg(gaps.size())
        .arg(at(0.5), 0, 'f', 2)
        .arg(at(0.9), 0, 'f', 2)
        .arg(at(0.99), 0, 'f', 2)
        .arg(gaps.isEmpty() ? 0.0 : gaps.last() / 1000.0, 0, 'f', 2)
        .arg(le10)
        .arg(le50 - le10)
        .arg(le100 - le50)
        .arg(le1000 - le100)
        .arg(gaps.size() - le1000);
}

// For writes that answer no request, so neither the request count nor the held count goes up.
void LineServer::send(const TransmissionPlan& plan)
{
    if (!admit(plan))
        return;
    m_pacer.queueNow(nowUs(), plan);
    pump();
}

// The queue is measured before the plan joins it, so a plan goes in whole or not at all and the
// last one may carry the queue past the limit. An empty plan is turned down without a trace.
bool LineServer::admit(const TransmissionPlan& plan)
{
    if (plan.isEmpty())
        return false;
    if (m_pacer.queuedBytes() > kMaxQueuedBytes) {
        emit traffic(QStringLiteral("dropped"), QByteArray());
        return false;
    }
    return true;
}

// Asks for one call of pump() in `us` microseconds; a negative value cancels it. With the own
// timer, a new request replaces the one before.
void LineServer::wakeIn(qint64 us)
{
    if (m_wake) {
        m_wake(us);
    } else if (us < 0) {
        m_pauseTimer->stop();
    } else {
        // Rounded up to whole milliseconds: a piece never goes out before its time.
        m_pauseTimer->start(int((us + 999) / 1000));
    }
}

void LineServer::settleAnswers(qint64 now)
{
    // Behind a USB adapter the unit is done with an answer once its last
    // byte has reached the adapter, however long the adapter holds it.
    if (!m_pacer.timing().usbHandOver)
        return;
    qint64 endUs = -1;
    const int ended = m_pacer.settle(now, &endUs);
    if (ended > 0) {
        // Kept from going below zero, because a plan passed to send() may end an answer that was
        // never added to the held ones.
        m_held = std::max(0, m_held - ended);
        // Gaps are measured from the moment the last byte reached the adapter, not from when this
        // was noticed.
        m_lastAnswerEndUs = endUs;
    }
}

// Counts the two cuts that test a reader: a piece that ends between CR and LF, and a piece that
// starts with the LF of one reply and already holds the "$" of another.
void LineServer::notePiece(const QByteArray& piece)
{
    ++m_pieces;
    m_largestPiece = std::max(m_largestPiece, piece.size());
    if (piece.endsWith('\r'))
        ++m_crEndedPieces;
    if (piece.startsWith('\n') && piece.contains('$'))
        ++m_lineFeedWithFrame;
}

QString LineServer::handOverReport() const
{
    return QStringLiteral("ok mode %1 pieces %2 cr-ended %3 lf-with-frame %4 largest %5")
        .arg(m_pacer.timing().usbHandOver ? QStringLiteral("usb") : QStringLiteral("line"))
        .arg(m_pieces)
        .arg(m_crEndedPieces)
        .arg(m_lineFeedWithFrame)
        .arg(m_largestPiece);
}

void LineServer::setUsbHandOver(bool on)
{
    // Changed in the server's own timing, since updateTiming() builds the pacer's from it; the
    // mode thus also holds for later clients.
    m_timing.usbHandOver = on;
    updateTiming();
}

// An empty argument only reports, and an unknown word returns the usage text and changes nothing.
QString LineServer::handOverCommand(const QString& argument)
{
    const QString mode = argument.trimmed().toLower();
    if (mode == QLatin1String("usb") || mode == QLatin1String("line"))
        setUsbHandOver(mode == QLatin1String("usb"));
    else if (!mode.isEmpty())
        return QStringLiteral("error: usage: handover [usb|line]");
    return handOverReport();
}

// Can be called at any time: if nothing is due yet, it writes nothing and just asks for the next
// wake-up. The clock is read once, so the whole turn works to one moment and bytes that fall due
// meanwhile wait for the next.
void LineServer::pump()
{
    const qint64 now = nowUs();
    settleAnswers(now);
    for (;;) {
        const QByteArray bytes = m_pacer.due(now);
        if (bytes.isEmpty())
            break;
        const qint64 n = writeLine(bytes);
        if (n < 0) {
            // The line has failed, so the queue and the held answers are dropped and no wake-up is
            // asked for; a retry would fail in the same way.
            m_pacer.clear();
            m_held = 0;
            wakeIn(-1);
            return;
        }
        if (n > 0) {
            notePiece(bytes.left(n));
            if (tracing())
                emit traffic(QStringLiteral("->"), bytes.left(n));
            // The pacer hears only of the bytes really taken, so the rest of a short write is
            // offered again. Answers already settled behind a USB adapter are not in this count.
            const int ended = m_pacer.written(n);
            if (ended > 0) {
                m_held = std::max(0, m_held - ended);
                m_lastAnswerEndUs = now;
            }
        }
        if (n < bytes.size()) {
            // The line's buffer is full: try the rest shortly.
            wakeIn(kRetryMs * 1000);
            return;
        }
    }
    const qint64 next = m_pacer.nextDueUs();
    // A piece that fell due during this turn gives a negative wait, which wakeIn() would take as a
    // cancel, hence the floor of 0.
    wakeIn(next < 0 ? -1 : std::max<qint64>(0, next - now));
}
