#ifdef _WIN32
// Winsock before anything that may bring in windows.h, and before the
// headers that build on it.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>
#endif

#include "TcpLine.h"

#include "SerialControl.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTcpSocket>

#include <algorithm>

#if defined(Q_OS_UNIX)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(TcpLine)
};
} // namespace

namespace {

// Bytes taken from the socket at a time.
constexpr qint64 kChunk = 4096;
// Keepalive: first probe after this many seconds idle, then every
// kKeepAliveIntervalS, given up after kKeepAliveCount unanswered.
constexpr int kKeepAliveIdleS = 5;
constexpr int kKeepAliveIntervalS = 2;
// With the idle time and interval above, an idle connection to a vanished server is given up after
// about 5 + 3 * 2 = 11 seconds.
constexpr int kKeepAliveCount = 3;
// Bytes sent and not acknowledged for this long end the connection.
constexpr int kUserTimeoutMs = 10000;

// Keepalive with short intervals, where the system lets them be set: a
// server that vanished is found in seconds rather than hours.
void tuneKeepAlive(qintptr descriptor)
{
    if (descriptor < 0)
        return;
#if defined(Q_OS_WIN)
    // Windows takes both times in milliseconds, 5000 and 2000 here; the structure has no field for
    // the number of probes.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = kKeepAliveIdleS * 1000;
    values.keepaliveinterval = kKeepAliveIntervalS * 1000;
    DWORD returned = 0;
    ::WSAIoctl(static_cast<SOCKET>(descriptor), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr,
               0, &returned, nullptr, nullptr);
#elif defined(Q_OS_LINUX)
    // The results are not looked at: a system that refuses one of these options keeps its own
    // value, and the connection goes on with it.
    const int fd = static_cast<int>(descriptor);
    const int idle = kKeepAliveIdleS;
    const int interval = kKeepAliveIntervalS;
    const int count = kKeepAliveCount;
    const unsigned int userTimeout = kUserTimeoutMs;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
#else
    Q_UNUSED(descriptor);
#endif
}

QString parityName(char letter)
{
    switch (letter) {
    case 'e':
        return Texts::tr("even");
    case 'o':
        return Texts::tr("odd");
    case 'm':
        return Texts::tr("mark");
    case 's':
        return Texts::tr("space");
    case 'n':
        return Texts::tr("none");
    default:
        return Texts::tr("unknown");
    }
}

// SET-CONTROL answers that are not about the outbound flow control (break,
// DTR, RTS, inbound flow).
bool isFlowAnswer(unsigned char value)
{
    // True for the outbound flow values; the kinds named above lie between the two bounds and give
    // false.
    return value <= Rfc2217::kFlowHardware || value >= 17;
}

} // namespace

TcpLine::TcpLine(const NetworkAddress& address, qint64 readBufferSize, QObject* parent)
    : UnitLine(parent), m_address(address), m_readBufferSize(readBufferSize)
{
    // One single-shot timer serves as the deadline of whichever phase is running; starting it for
    // the next phase replaces the old deadline, and phaseTimeout() tells the phases apart by
    // m_state.
    m_phaseTimer.setSingleShot(true);
    connect(&m_phaseTimer, &QTimer::timeout, this, &TcpLine::phaseTimeout);
    m_liveness.setInterval(kLivenessTickMs);
    connect(&m_liveness, &QTimer::timeout, this, &TcpLine::checkLiveness);
}

TcpLine::~TcpLine()
{
    // Unlike close(), this throws away what is still waiting to be sent.
    dropSocket();
}

// Zero or a negative number leaves that timeout as it is.
void TcpLine::setTimeouts(int connectMs, int answerMs, int silenceMs)
{
    if (connectMs > 0)
        m_connectTimeoutMs = connectMs;
    if (answerMs > 0)
        m_answerTimeoutMs = answerMs;
    // Both are set, because the limit in use can grow above the base after silent connections (see
    // fail()) and returns to the base once line data arrives.
    if (silenceMs > 0)
        m_baseSilenceMs = m_silenceLimitMs = silenceMs;
}

// Ends the socket at once without any of its signals reaching this object. The member is cleared
// and the signals are cut before abort(), which would otherwise call onDisconnected() in the
// middle of the clean-up. The deletion is deferred because this often runs inside a slot called by
// that same socket.
void TcpLine::dropSocket()
{
    if (!m_socket)
        return;
    QTcpSocket* socket = m_socket;
    m_socket = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

void TcpLine::open(const LineSettings& settings, int handshaking, bool dtr)
{
    if (isOpening())
        throw SerialError(Texts::tr("the connection to %1 is being made").arg(name()));
    beginOpen(settings, handshaking, dtr);
    waitUntilSettled();
    if (m_state == State::Open)
        return;
    if (isOpening()) {
        // The wait was cut short (the program is ending).
        dropSocket();
        m_state = State::Closed;
        m_phaseTimer.stop();
        throw SerialError(Texts::tr("the connection to %1 was not finished").arg(name()));
    }
    throw SerialError(NetworkFailure::words(m_address, m_failure));
}

// Starts the opening and returns without waiting; the outcome comes as opened() or openFailed(). A
// call in any state but Closed is ignored.
void TcpLine::beginOpen(const LineSettings& settings, int handshaking, bool dtr)
{
    if (m_state != State::Closed)
        return;
    m_settings = settings;
    m_handshaking = handshaking;
    m_dtr = dtr;
    // The retries are counted for the whole opening, so startConnect(), which runs again for each
    // of them, must not refill the count.
    m_busyRetriesLeft = kBusyRetries;
    startConnect();
}

// Clears what belongs to a single connection, so that a retry does not inherit half a Telnet
// sequence, agreed options or open questions from the one before. The silence limit is left alone
// on purpose: its growth has to outlast the reconnection.
void TcpLine::resetConnection()
{
    dropSocket();
    m_data.clear();
    m_undecoded.clear();
    m_serverWords.clear();
    m_decoder.reset();
    m_refused.reset();
    m_telnetSeen = false;
    m_comPortAgreed = false;
    m_serverBinary = false;
    m_clientBinary = false;
    m_expected.clear();
    m_settingProblem.clear();
    m_probesOutstanding = 0;
    m_settingsSent = false;
    m_answersOverdue = false;
    m_modemState = 0;
    m_receivedOnConnection = false;
    m_failure = {};
}

void TcpLine::startConnect()
{
    resetConnection();
    auto* socket = new QTcpSocket(this);
    m_socket = socket;
    // Qt stops reading from the system at this many bytes; the rest waits
    // there and the server is held back by TCP itself.
    socket->setReadBufferSize(m_readBufferSize);
    connect(socket, &QTcpSocket::connected, this, &TcpLine::onConnected);
    connect(socket, &QTcpSocket::readyRead, this, &TcpLine::onReadable);
    connect(socket, &QTcpSocket::errorOccurred, this, &TcpLine::onSocketError);
    connect(socket, &QTcpSocket::disconnected, this, &TcpLine::onDisconnected);
    // The state is set before connectToHost(), since onConnected() ignores the signal in any other
    // state.
    m_state = State::Connecting;
    m_phaseTimer.start(m_connectTimeoutMs);
    socket->connectToHost(m_address.host, m_address.port);
}

void TcpLine::onConnected()
{
    if (m_state != State::Connecting || !m_socket)
        return;
    // A request must not wait for Nagle's algorithm to gather more.
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_socket->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    // Only now is there a connected descriptor to tune.
    tuneKeepAlive(m_socket->socketDescriptor());
    // Raw TCP has nothing to negotiate. The short settling time lets a server that accepts and
    // then closes at once count as a failed opening instead of an open line that was lost.
    if (!isRfc2217()) {
        m_state = State::Settling;
        m_phaseTimer.start(kSettleMs);
        return;
    }
    // The first bytes offer COM port control and ask for binary transfer and no go-ahead in both
    // directions. Nothing more is sent until the server's DO for the COM port option arrives.
    m_state = State::Negotiating;
    m_phaseTimer.start(m_answerTimeoutMs);
    QByteArray hello;
    hello += Telnet::option(Telnet::kWill, Telnet::kOptionComPort);
    hello += Telnet::option(Telnet::kDo, Telnet::kOptionBinary);
    hello += Telnet::option(Telnet::kWill, Telnet::kOptionBinary);
    hello += Telnet::option(Telnet::kDo, Telnet::kOptionSuppressGoAhead);
    hello += Telnet::option(Telnet::kWill, Telnet::kOptionSuppressGoAhead);
    sendRaw(hello);
    pump();
}

// Without a socket this does nothing, so callers need not check whether an earlier event ended the
// connection. The flush hands the bytes to the system now instead of at the next turn of the event
// loop.
void TcpLine::sendRaw(const QByteArray& bytes)
{
    if (!m_socket || bytes.isEmpty())
        return;
    m_socket->write(bytes);
    m_socket->flush();
}

void TcpLine::sendOption(unsigned char verb, unsigned char option)
{
    sendRaw(Telnet::option(verb, option));
}

void TcpLine::onReadable()
{
    pump();
}

// Moves bytes from the socket towards the reader and then lets the negotiation take its next step.
// It runs on socket signals, before a close is reported, and queued from schedulePump().
void TcpLine::pump()
{
    if (!m_socket)
        return;
    const qsizetype before = m_data.size();
    bool received = false;
    // Taken from the socket only while the reader has room: the rest waits
    // in the socket (bounded) and in the system.
    while (m_data.size() < m_readBufferSize) {
        // New bytes are fetched only when the last chunk is used up, which keeps the order and
        // limits m_undecoded to one chunk.
        if (m_undecoded.isEmpty()) {
            if (m_socket->bytesAvailable() <= 0)
                break;
            m_undecoded = m_socket->read(kChunk);
            if (m_undecoded.isEmpty())
                break;
            received = true;
        }
        if (!isRfc2217()) {
            // With a buffer of 1000 bytes, 900 of them in use, and a chunk of 300, 100 bytes move
            // over, 200 stay in m_undecoded and the loop ends because the buffer is full.
            const qsizetype room = m_readBufferSize - m_data.size();
            m_data += m_undecoded.left(room);
            m_undecoded.remove(0, std::min(room, m_undecoded.size()));
            continue;
        }
        QList<Telnet::Decoder::Event> events;
        const qsizetype taken = m_decoder.decode(m_undecoded, m_data, events, m_readBufferSize);
        // The decoder may stop early when m_data is full; what it did not take stays for the next
        // round.
        m_undecoded.remove(0, taken);
        handleEvents(events);
        if (!m_socket)
            return; // the events ended the connection
    }
    // Any byte from the socket shows that the server is there, Telnet answers included, so the
    // silence clock stops even when no line data came.
    if (received) {
        m_sinceReceive.start();
        m_unansweredSince.invalidate();
    }
    // Counts line data only; Telnet commands have been taken out by now.
    const qsizetype fresh = m_data.size() - before;
    if (fresh > 0) {
        m_receivedOnConnection = true;
        m_silenceLimitMs = m_baseSilenceMs;
        if (m_state != State::Open) {
            // Kept for the failure's words, should the server close now.
            if (m_serverWords.size() < 256)
                m_serverWords += m_data.mid(before, 256 - m_serverWords.size());
        } else {
            signalReadyRead();
        }
    }
    // The reader may have emptied the buffer inside the signal. With the buffer still full nothing
    // is scheduled here, as read() does so once it has made room.
    if (m_data.size() < m_readBufferSize)
        schedulePump();
    checkProgress();
}

void TcpLine::signalReadyRead()
{
    // Not again while a reader handles the signal (a message box inside it
    // runs an event loop), as a serial port does not signal again then
    // either: the reader looks once more when it is done.
    if (m_signalling)
        return;
    m_signalling = true;
    // The guard clears the flag even when a reader leaves by an exception; a flag left set would
    // silence the signal for good.
    const auto done = qScopeGuard([this] { m_signalling = false; });
    emit readyRead();
}

void TcpLine::handleEvents(const QList<Telnet::Decoder::Event>& events)
{
    using Event = Telnet::Decoder::Event;
    for (const Event& event : events) {
        // Handling an event can fail the opening and drop the socket; the events after it then
        // belong to a connection that is gone.
        if (!m_socket)
            return;
        // Decides the words on a timeout: a server that never sent a Telnet command is told apart
        // from one that speaks Telnet without COM port control.
        m_telnetSeen = true;
        if (event.kind == Event::Kind::Option)
            handleOption(event.verb, event.option);
        else if (event.kind == Event::Kind::Subnegotiation &&
                 event.option == Telnet::kOptionComPort && !event.cut)
            handleComPort(event.data);
        // Other commands (NOP, go-ahead, a sub-negotiation of another
        // option or one past its bound) carry nothing for the line.
    }
}

// Answers to our own first offers only change flags and get no reply, since replying to an
// agreement could set off an endless exchange. Other options are refused, with WONT to a DO and
// DONT to a WILL.
void TcpLine::handleOption(unsigned char verb, unsigned char option)
{
    using namespace Telnet;
    switch (verb) {
    case kDo:
        if (option == kOptionComPort) {
            // This is the agreement that checkProgress() waits for before it sends any settings.
            m_comPortAgreed = true;
        } else if (option == kOptionBinary) {
            // From here on write() escapes for binary transfer.
            m_clientBinary = true;
        } else if (option == kOptionSuppressGoAhead) {
            // Asked for with our first bytes.
        } else if (m_refused.firstRequest(kDo, option)) {
            sendOption(kWont, option);
        }
        break;
    case kDont:
        if (option == kOptionComPort) {
            m_comPortAgreed = false;
            // Only an opening fails on this; on an open line just the flag changes.
            if (m_state == State::Negotiating)
                fail(NetworkFailure::Reason::NoComPort);
        } else if (option == kOptionBinary) {
            m_clientBinary = false;
        }
        break;
    case kWill:
        if (option == kOptionBinary) {
            m_serverBinary = true;
            // Outside binary mode Telnet sends a lone CR as CR NUL and the NUL is padding; in
            // binary mode a NUL after CR is data and must be kept.
            m_decoder.setStripNulAfterCr(false);
        } else if (option == kOptionSuppressGoAhead) {
            // Asked for with our first bytes.
        } else if (m_refused.firstRequest(kWill, option)) {
            // Echo above all: the server would send the requests back.
            sendOption(kDont, option);
        }
        break;
    case kWont:
        if (option == kOptionBinary) {
            m_serverBinary = false;
            m_decoder.setStripNulAfterCr(true);
        }
        break;
    default:
        break;
    }
}

QString TcpLine::answerText(const Expected& expected, const QByteArray& value) const
{
    using namespace Rfc2217;
    QString answered;
    switch (expected.command) {
    case SetBaudRate:
        answered = QString::number(readBaud(value).value_or(0));
        break;
    case SetDataSize:
        answered = value.isEmpty() ? QString() : QString::number(quint8(value.at(0)));
        break;
    case SetParity:
        answered = value.isEmpty() ? QString()
                                   : parityName(parityLetter(static_cast<unsigned char>(value[0])));
        break;
    case SetStopSize:
        answered = value.isEmpty() ? QString() : stopText(static_cast<unsigned char>(value[0]));
        break;
    case SetControl:
        answered = value.isEmpty() ? QString() : flowText(static_cast<unsigned char>(value[0]));
        break;
    default:
        break;
    }
    if (answered.isEmpty())
        answered = Texts::tr("an unknown value");
    return Texts::tr("answered the %1 %2 where %3 was asked")
        .arg(expected.what, answered, expected.asked);
}

void TcpLine::handleComPort(const QByteArray& data)
{
    using namespace Rfc2217;
    if (data.isEmpty())
        return;
    const auto code = static_cast<unsigned char>(data.at(0));
    if (code < kServerOffset)
        return; // a client's command: not for us
    // A server answers with the client's command number plus kServerOffset, so taking the offset
    // off gives the number stored in m_expected.
    const auto command = static_cast<unsigned char>(code - kServerOffset);
    const QByteArray value = data.mid(1);
    // The server sends this without being asked; the last value is kept for modemLines().
    if (command == NotifyModemState) {
        if (!value.isEmpty())
            m_modemState = static_cast<unsigned char>(value.at(0));
        return;
    }
    // A probe goes out only while no setting is unanswered, so it is older than a speed setting
    // sent after it. Without this step its answer would be compared with the new speed and
    // reported as a mismatch.
    if (command == SetBaudRate && m_probesOutstanding > 0) {
        // Answers come in order: the oldest speed question is answered.
        --m_probesOutstanding;
        return;
    }
    // DTR and flow control share one command number. An answer to sendDtr() must not be taken for
    // the answer to the flow control question.
    if (command == SetControl && !value.isEmpty() &&
        !isFlowAnswer(static_cast<unsigned char>(value.at(0))))
        return;
    for (qsizetype i = 0; i < m_expected.size(); ++i) {
        if (m_expected[i].command != command)
            continue;
        const Expected expected = m_expected.takeAt(i);
        // Only the first mismatch is kept; the remaining answers are still collected before it is
        // reported.
        if (value != expected.value && m_settingProblem.isEmpty())
            m_settingProblem = answerText(expected, value);
        wake();
        return;
    }
}

void TcpLine::sendSettings(const LineSettings& s, bool withFlow, int handshaking)
{
    using namespace Rfc2217;
    QByteArray bytes;
    const auto ask = [&](unsigned char code, const QByteArray& value, const QString& what,
                         const QString& asked) {
        bytes += command(code, value);
        m_expected.append(Expected{code, value, what, asked});
    };
    ask(SetBaudRate, baudValue(static_cast<quint32>(s.speed)), Texts::tr("speed"),
        QString::number(s.speed));
    ask(SetDataSize, QByteArray(1, static_cast<char>(s.dataBits)), Texts::tr("data bits"),
        QString::number(s.dataBits));
    ask(SetParity, QByteArray(1, static_cast<char>(parityValue(s.parity))), Texts::tr("parity"),
        parityName(s.parity));
    ask(SetStopSize, QByteArray(1, static_cast<char>(stopValue(s.stopBits))),
        Texts::tr("stop bits"), s.stopBits);
    if (withFlow) {
        const unsigned char flow = flowValue(handshaking);
        ask(SetControl, QByteArray(1, static_cast<char>(flow)), Texts::tr("flow control"),
            flowText(flow));
    }
    sendRaw(bytes);
    if (!m_unansweredSince.isValid())
        m_unansweredSince.start();
}

void TcpLine::sendDtr(bool on)
{
    // Servers answer DTR unevenly (some not at all on a line without it):
    // it is sent, not waited for.
    sendRaw(Rfc2217::command(Rfc2217::SetControl, on ? Rfc2217::kDtrOn : Rfc2217::kDtrOff));
}

// Takes the negotiation one step further and is called again after each pump(). The first pass
// after the agreement sends the settings; later passes return until m_expected is empty, then open
// the line or report the mismatch.
void TcpLine::checkProgress()
{
    if (m_state != State::Negotiating || !m_comPortAgreed)
        return;
    // For a mere check the agreement is enough, and the server's port settings stay untouched.
    if (m_checkOnly) {
        reachOpen();
        return;
    }
    if (!m_settingsSent) {
        // The option is agreed: the settings go out, each to be answered.
        m_settingsSent = true;
        sendSettings(m_settings, true, m_handshaking);
        sendDtr(m_dtr);
        // The settings get a full answer time of their own, whatever the agreement used up.
        m_phaseTimer.start(m_answerTimeoutMs);
        return;
    }
    if (!m_expected.isEmpty())
        return;
    if (!m_settingProblem.isEmpty()) {
        fail(NetworkFailure::Reason::Setting, std::exchange(m_settingProblem, {}));
        return;
    }
    reachOpen();
}

void TcpLine::reachOpen()
{
    m_phaseTimer.stop();
    m_state = State::Open;
    m_serverWords.clear();
    // Silence is measured from the opening, not from a request made during the negotiation.
    m_sinceReceive.start();
    m_unansweredSince.invalidate();
    m_liveness.start();
    wake();
    emit opened();
    // Data that came before the line was open raised no readyRead(). The signal is queued so that
    // it does not run inside opened(), and the state is checked again because the line may be
    // closed or the data read by then.
    if (!m_data.isEmpty())
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (isOpen() && !m_data.isEmpty())
                    signalReadyRead();
            },
            Qt::QueuedConnection);
}

void TcpLine::phaseTimeout()
{
    using NetworkFailure::Reason;
    switch (m_state) {
    case State::Pausing:
        startConnect();
        break;
    case State::Connecting:
        fail(Reason::TimedOut, {}, (m_connectTimeoutMs + 999) / 1000);
        break;
    case State::Settling:
        reachOpen();
        break;
    case State::Negotiating:
        if (!m_telnetSeen)
            fail(Reason::NoTelnet, {}, (m_answerTimeoutMs + 999) / 1000);
        else if (!m_comPortAgreed)
            fail(Reason::NoComPort);
        else if (!m_expected.isEmpty())
            fail(Reason::Setting, Texts::tr("did not answer the %1 setting (%2) within %3 s")
                                      .arg(m_expected.first().what, m_expected.first().asked)
                                      .arg((m_answerTimeoutMs + 999) / 1000));
        else
            checkProgress();
        break;
    case State::Open:
        // Settings of the open line not answered in time.
        m_answersOverdue = true;
        wake();
        break;
    case State::Closed:
        break;
    }
}

// Ends a connection for `reason`. Everything is put in order before the signal at the end, because
// a slot connected to it may open the line again. An open line reports lost(), an unfinished
// opening openFailed().
void TcpLine::fail(NetworkFailure::Reason reason, const QString& detail, int seconds)
{
    const bool wasOpen = m_state == State::Open;
    const bool closedAtOnce =
        reason == NetworkFailure::Reason::ClosedByServer || reason == NetworkFailure::Reason::Reset;
    // A pause and a new attempt take the place of the failure, with no signal and no wake(), so a
    // waiting open() simply goes on waiting.
    if (!wasOpen && closedAtOnce && m_busyRetriesLeft > 0) {
        // Perhaps the port is still being released: again in a moment.
        --m_busyRetriesLeft;
        dropSocket();
        m_state = State::Pausing;
        m_phaseTimer.start(kBusyRetryMs);
        return;
    }
    m_failure = NetworkFailure::Finding{reason, detail, seconds};
    if (detail.isEmpty() && (reason == NetworkFailure::Reason::ClosedByServer ||
                             reason == NetworkFailure::Reason::Reset))
        m_failure.detail = NetworkFailure::serverWords(m_serverWords);
    m_phaseTimer.stop();
    m_liveness.stop();
    dropSocket();
    m_state = State::Closed;
    m_expected.clear();
    m_undecoded.clear();
    // A connection that brought no line data at all before it fell silent doubles the limit for
    // the next one, up to kMaxSilenceLimitMs: 15000 ms becomes 30000. A device that seldom talks
    // is thus cut off less and less often.
    if (reason == NetworkFailure::Reason::Silent && !m_receivedOnConnection)
        m_silenceLimitMs = std::min(m_silenceLimitMs * 2, kMaxSilenceLimitMs);
    const QString words = NetworkFailure::words(m_address, m_failure);
    wake();
    if (wasOpen) {
        m_data.clear();
        emit lost(words);
    } else {
        emit openFailed(words);
    }
}

void TcpLine::onSocketError(QAbstractSocket::SocketError error)
{
    using NetworkFailure::Reason;
    if (m_state == State::Closed || !m_socket)
        return;
    // Taken first, because pump() and fail() can drop the socket.
    const QString system = m_socket->errorString();
    switch (error) {
    case QAbstractSocket::HostNotFoundError:
        fail(Reason::HostNotFound);
        break;
    case QAbstractSocket::ConnectionRefusedError:
        // Refused once connected is a reset.
        fail(m_state == State::Connecting ? Reason::Refused : Reason::Reset);
        break;
    case QAbstractSocket::RemoteHostClosedError:
        // What came before the close is read first: the server's words.
        pump();
        // Pumping can itself end the connection, or a reader can close the line inside
        // readyRead(); the failure is not reported a second time.
        if (m_state != State::Closed)
            fail(Reason::ClosedByServer);
        break;
    case QAbstractSocket::SocketTimeoutError:
        fail(m_state == State::Connecting ? Reason::TimedOut : Reason::Silent, {},
             (kUserTimeoutMs + 999) / 1000);
        break;
    case QAbstractSocket::NetworkError:
        // This error code covers several causes, so the system's text decides which of them it
        // was.
        if (system.contains(QLatin1String("reset"), Qt::CaseInsensitive)) {
            pump();
            if (m_state != State::Closed)
                fail(Reason::Reset);
            break;
        }
        // Keepalive or unacknowledged data given up by the system.
        if (m_state == State::Open &&
            system.contains(QLatin1String("timed out"), Qt::CaseInsensitive)) {
            fail(Reason::Silent, {}, (kUserTimeoutMs + 999) / 1000);
            break;
        }
        fail(Reason::Other, system);
        break;
    default:
        fail(Reason::Other, system);
        break;
    }
}

// Reached when the connection ended without an error that had already failed the line, as fail()
// cuts the socket's signals. Bytes that came before the end are still taken in.
void TcpLine::onDisconnected()
{
    if (m_state == State::Closed)
        return;
    pump();
    if (m_state != State::Closed)
        fail(NetworkFailure::Reason::ClosedByServer);
}

// Closes without lost() or openFailed(). The socket is detached from the line's state at once but
// lives on until its queued bytes are sent, then deletes itself.
void TcpLine::close()
{
    m_phaseTimer.stop();
    m_liveness.stop();
    if (m_socket) {
        QTcpSocket* socket = m_socket;
        m_socket = nullptr;
        socket->disconnect(this);
        // What was written goes out before the connection ends.
        socket->disconnectFromHost();
        // With nothing left to send the disconnection may already be complete. Its signal has then
        // passed, and a connection made now would never delete the socket.
        if (socket->state() == QAbstractSocket::UnconnectedState)
            socket->deleteLater();
        else
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // A server that never ends its side is not waited for long.
        QTimer::singleShot(m_connectTimeoutMs, socket, [socket] { socket->abort(); });
    }
    m_state = State::Closed;
    m_data.clear();
    m_undecoded.clear();
    m_expected.clear();
    wake();
}

void TcpLine::write(const QByteArray& bytes)
{
    if (m_state != State::Open || !m_socket)
        throw SerialError(Texts::tr("Operation valid only when the port is open"));
    if (m_socket->bytesToWrite() + bytes.size() > kMaxQueuedBytes)
        throw SerialError(Texts::tr("Cannot write to the port: the device server takes no "
                                    "more data (%1 bytes wait to be sent)")
                              .arg(m_socket->bytesToWrite()));
    const QByteArray wire = isRfc2217() ? Telnet::escape(bytes, !m_clientBinary) : bytes;
    if (m_socket->write(wire) != wire.size())
        throw SerialError(Texts::tr("Cannot write to the port: %1").arg(m_socket->errorString()));
    m_socket->flush();
    if (!m_unansweredSince.isValid())
        m_unansweredSince.start();
}

// Counts what Qt still holds, in escaped form with RFC 2217; bytes already handed to the system
// are not included.
qint64 TcpLine::bytesToWrite() const
{
    return m_socket && m_state == State::Open ? m_socket->bytesToWrite() : 0;
}

QByteArray TcpLine::read(qint64 maxSize)
{
    QByteArray taken;
    if (maxSize > 0 && !m_data.isEmpty()) {
        taken = m_data.left(maxSize);
        m_data.remove(0, taken.size());
    }
    // Room again: what waits in the socket comes in.
    schedulePump();
    return taken;
}

void TcpLine::schedulePump()
{
    // Bytes the socket took while its signal was being handled (a message
    // box inside the reader) raise no signal of their own.
    if (m_pumpScheduled || !m_socket || (m_socket->bytesAvailable() <= 0 && m_undecoded.isEmpty()))
        return;
    // Many requests are merged into one queued call. The flag is cleared before pump() runs, so
    // that pump() can schedule the next round itself. Calling pump() directly would signal new
    // data from within the reader's own read().
    m_pumpScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_pumpScheduled = false;
            pump();
        },
        Qt::QueuedConnection);
}

void TcpLine::applySettings(const LineSettings& settings)
{
    m_settings = settings;
    if (!isRfc2217() || m_state != State::Open)
        return; // over raw TCP the server owns the line settings
    if (!m_expected.isEmpty())
        throw SerialError(Texts::tr("the device server has not answered the last settings "
                                    "yet"));
    m_answersOverdue = false;
    sendSettings(settings, false, m_handshaking);
    m_phaseTimer.start(m_answerTimeoutMs);
    m_settingsWait = true;
    const auto waited = qScopeGuard([this] { m_settingsWait = false; });
    waitUntilSettled();
}

void TcpLine::applyHandshaking(int handshaking)
{
    m_handshaking = handshaking;
    if (!isRfc2217() || m_state != State::Open)
        return;
    if (!m_expected.isEmpty())
        throw SerialError(Texts::tr("the device server has not answered the last settings "
                                    "yet"));
    m_answersOverdue = false;
    const unsigned char flow = Rfc2217::flowValue(handshaking);
    m_expected.append(Expected{Rfc2217::SetControl, QByteArray(1, static_cast<char>(flow)),
                               Texts::tr("flow control"), Rfc2217::flowText(flow)});
    sendRaw(Rfc2217::command(Rfc2217::SetControl, flow));
    if (!m_unansweredSince.isValid())
        m_unansweredSince.start();
    m_phaseTimer.start(m_answerTimeoutMs);
    m_settingsWait = true;
    const auto waited = qScopeGuard([this] { m_settingsWait = false; });
    waitUntilSettled();
}

void TcpLine::setDtr(bool on)
{
    // Kept in any state: a change made while the option is still being agreed goes out with the
    // settings in checkProgress().
    m_dtr = on;
    if (isRfc2217() && m_state == State::Open)
        sendDtr(on);
}

// Reports the last state the server sent. On raw TCP nothing sets it, so the lines read as off.
ModemLines TcpLine::modemLines() const
{
    ModemLines lines;
    if (m_state != State::Open)
        return lines;
    lines.cd = m_modemState & Rfc2217::kModemCd;
    lines.cts = m_modemState & Rfc2217::kModemCts;
    lines.dsr = m_modemState & Rfc2217::kModemDsr;
    return lines;
}

void TcpLine::wake()
{
    if (m_waitLoop) {
        // Tells a wake-up by the line from a loop that ended because the application is quitting.
        m_wokenByLine = true;
        m_waitLoop->quit();
    }
}

void TcpLine::waitUntilSettled()
{
    // Opening: until open or failed. Open: until the settings are answered.
    const auto busy = [this] {
        if (isOpening())
            return true;
        return m_state == State::Open && !m_expected.isEmpty() && !m_answersOverdue;
    };
    while (busy()) {
        QEventLoop loop;
        m_waitLoop = &loop;
        m_wokenByLine = false;
        // Timers and the line go on; the operator's clicks wait.
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        m_waitLoop = nullptr;
        if (!m_wokenByLine)
            break; // the program is ending
    }
    if (isOpening())
        return; // the caller tells
    m_phaseTimer.stop();
    if (m_state != State::Open) {
        // Lost while the settings were on their way.
        if (m_settingsWait)
            throw SerialError(NetworkFailure::words(m_address, m_failure));
        return;
    }
    if (!m_expected.isEmpty()) {
        // Not answered: the first open question is named.
        const Expected first = m_expected.first();
        m_expected.clear();
        throw SerialError(NetworkFailure::words(
            m_address, {NetworkFailure::Reason::Setting,
                        Texts::tr("did not answer the %1 setting (%2) within %3 s")
                            .arg(first.what, first.asked)
                            .arg((m_answerTimeoutMs + 999) / 1000),
                        0}));
    }
    if (!m_settingProblem.isEmpty()) {
        const QString problem = std::exchange(m_settingProblem, {});
        throw SerialError(
            NetworkFailure::words(m_address, {NetworkFailure::Reason::Setting, problem, 0}));
    }
}

// Runs on each tick of m_liveness. Raw TCP has no harmless question to send, so there only a write
// that brought nothing back can start the silence clock.
void TcpLine::checkLiveness()
{
    if (m_state != State::Open)
        return;
    if (isRfc2217() && m_expected.isEmpty() && m_probesOutstanding == 0 &&
        m_sinceReceive.isValid() && m_sinceReceive.elapsed() >= kProbeAfterMs) {
        // Asks the server for the line speed: any answer shows it is there.
        ++m_probesOutstanding;
        // Speed 0 is RFC 2217's way of asking for the present speed, so the probe changes nothing
        // on the port.
        sendRaw(Rfc2217::command(Rfc2217::SetBaudRate, Rfc2217::baudValue(0)));
        if (!m_unansweredSince.isValid())
            m_unansweredSince.start();
    }
    if (m_unansweredSince.isValid() && m_unansweredSince.elapsed() >= m_silenceLimitMs)
        fail(NetworkFailure::Reason::Silent, {}, (m_silenceLimitMs + 999) / 1000);
}
