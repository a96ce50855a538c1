#include "SerialControl.h"

#include "CodePage.h"
#include "PortOpenFailure.h"
#include "SerialDevices.h"
#include "SettingsStore.h"

#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#endif
#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {

constexpr qint32 kMaxSpeed = 4000000;
constexpr int kMaxPort = 255;
#ifdef Q_OS_WIN
constexpr int kWineReadKickMs = 5;
#endif

QSerialPort::Parity toQtParity(char letter)
{
    switch (letter) {
    case 'e':
        return QSerialPort::EvenParity;
    case 'o':
        return QSerialPort::OddParity;
    case 'm':
        return QSerialPort::MarkParity;
    case 's':
        return QSerialPort::SpaceParity;
    default:
        return QSerialPort::NoParity;
    }
}

QSerialPort::StopBits toQtStopBits(const QString& text)
{
    if (text == QLatin1String("2"))
        return QSerialPort::TwoStop;
    if (text == QLatin1String("1.5"))
        return QSerialPort::OneAndHalfStop;
    return QSerialPort::OneStop;
}

// The port's system handle as a number: a file descriptor on Linux, a
// HANDLE on Windows.
qintptr nativeHandle(const QSerialPort& port)
{
#ifdef Q_OS_WIN
    return reinterpret_cast<qintptr>(port.handle());
#else
    return port.handle();
#endif
}

#ifdef Q_OS_UNIX
// Whether the line behind an open handle is still there: a device unplugged
// or a pseudo-terminal whose far end closed reports a hang-up or an error.
// QSerialPort's own error code cannot tell: it reports a write that would
// block (a full output queue) and a read that found the end of the line
// alike, the latter with whatever errno was left over.
bool lineStillThere(qintptr handle)
{
    pollfd line{static_cast<int>(handle), POLLIN | POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&line, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0)
        return false;
    return (line.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}
#else
bool lineStillThere(qintptr)
{
    return false;
}
#endif

} // namespace

SerialError::SerialError(const QString& description)
    : std::runtime_error(description.toStdString()), m_description(description)
{
}

SerialControl::SerialControl(QObject* parent) : QObject(parent)
{
    // While nobody takes the received bytes (a message box is open inside
    // the receive handler), QSerialPort stops reading at this many and the
    // rest waits in the system's driver, which a real line bounds too.
    m_port.setReadBufferSize(kReadBufferSize);
    connect(&m_port, &QSerialPort::readyRead, this, &SerialControl::checkReceiveThreshold);
    connect(&m_port, &QSerialPort::errorOccurred, this, &SerialControl::onPortError);
#ifdef Q_OS_WIN
    // QSerialPort learns that bytes arrived from WaitCommEvent. Wine answers
    // it from the device's modem lines, and on a device without them (a
    // pseudo-terminal standing for the port) its wait ends at once and never
    // reports the bytes: the panel would send and never hear. Under Wine the
    // port is therefore also asked for what arrived every few milliseconds
    // (started when the port opens). Windows itself reports the bytes.
    m_readKick.setInterval(kWineReadKickMs);
    connect(&m_readKick, &QTimer::timeout, this, [this] {
        // Setting the read bound makes QSerialPort start a read of the
        // driver's queue when none is under way (it returns at once with
        // what is there); the bytes come with readyRead as usual. (A peek
        // would not: it reserves the whole bound before asking the port.)
        if (m_port.isOpen())
            m_port.setReadBufferSize(kReadBufferSize);
    });
#endif
}

bool SerialControl::runningUnderWine()
{
#ifdef Q_OS_WIN
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

SerialControl::~SerialControl() = default;

void SerialControl::fail(const QString& what) const
{
    throw SerialError(what);
}

QString SerialControl::deviceForPort(int port)
{
#ifdef Q_OS_WIN
    return QStringLiteral("COM%1").arg(port);
#else
    const QString mapped =
        SettingsStore::read(QStringLiteral("Ports"), QStringLiteral("Com%1").arg(port)).trimmed();
    if (!mapped.isEmpty())
        return mapped;
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
#endif
}

QString SerialControl::deviceFor(int port) const
{
    const QString bound = m_deviceOverrides.value(port);
    return bound.isEmpty() ? deviceForPort(port) : bound;
}

void SerialControl::setDeviceOverride(int port, const QString& device)
{
    if (device.trimmed().isEmpty())
        m_deviceOverrides.remove(port);
    else
        m_deviceOverrides.insert(port, device.trimmed());
}

QString SerialControl::openFailureText(int port, const QString& device,
                                       const QString& libraryReason)
{
    return PortOpenFailure::describe(port, device, PortOpenFailure::diagnose(device, libraryReason),
                                     PortOpenFailure::currentUser());
}

void SerialControl::checkDevice(int port, const QString& device)
{
    const QString path = SerialDevices::normalisePath(device);
    QSerialPort probe;
    probe.setPortName(path);
    if (path.isEmpty() || !probe.open(QIODevice::ReadWrite))
        throw SerialError(openFailureText(port, path, probe.errorString()));
    probe.close();
}

bool SerialControl::PortOpen() const
{
    return m_port.isOpen();
}

void SerialControl::setPortOpen(bool open)
{
    if (open == m_port.isOpen()) {
        if (open)
            fail(QStringLiteral("Port already open"));
        return;
    }
    m_received.clear();
    m_markCarry.clear();
    if (!open) {
        m_port.close();
#ifdef Q_OS_WIN
        m_readKick.stop();
#endif
        return;
    }

    const QString device = SerialDevices::normalisePath(deviceFor(m_commPort));
    m_port.setPortName(device);
    if (device.isEmpty() || !m_port.open(QIODevice::ReadWrite)) {
        m_lastOpenError = openFailureText(m_commPort, device, m_port.errorString());
        m_port.clearError();
        fail(m_lastOpenError);
    }
    try {
        applyLineSettings(m_settings);
        applyHandshaking(m_handshaking);
    } catch (const SerialError& error) {
        m_port.close();
        m_lastOpenError = error.description();
        throw;
    }
    m_openDevice = device;
    m_lastOpenError.clear();
    // Lines a device does not have (a pseudo-terminal has no DTR) are not an
    // error when opening.
    m_port.setDataTerminalReady(m_dtrEnable);
    m_port.clearError();
    applyTermiosExtras();
#ifdef Q_OS_WIN
    if (runningUnderWine())
        m_readKick.start();
#endif
    scheduleThresholdCheck();
}

void SerialControl::setCommPort(int port)
{
    if (m_port.isOpen())
        fail(QStringLiteral(
            "Port already open: the port number can only be changed while the port is closed"));
    if (port < 1 || port > kMaxPort)
        fail(QStringLiteral("Invalid port number: %1 (1 to %2)").arg(port).arg(kMaxPort));
    m_commPort = port;
}

QString SerialControl::Settings() const
{
    return QStringLiteral("%1,%2,%3,%4")
        .arg(m_settings.speed)
        .arg(QLatin1Char(m_settings.parity))
        .arg(m_settings.dataBits)
        .arg(m_settings.stopBits);
}

SerialControl::LineSettings SerialControl::parseSettings(const QString& text)
{
    const QString example =
        QStringLiteral(" (expected speed,parity,data bits,stop bits, such as 9600,n,8,1)");
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        throw SerialError(QStringLiteral("Invalid settings \"%1\"").arg(text) + example);

    LineSettings s;
    bool ok = false;
    const QString& speed = parts[0];
    const qint64 speedValue = speed.toLongLong(&ok);
    const bool digitsOnly = !speed.isEmpty() && std::all_of(speed.begin(), speed.end(),
                                                            [](QChar c) { return c.isDigit(); });
    if (!ok || !digitsOnly || speedValue < 1 || speedValue > kMaxSpeed)
        throw SerialError(
            QStringLiteral("Invalid speed \"%1\" in settings \"%2\"").arg(speed, text));
    s.speed = static_cast<qint32>(speedValue);

    const QString parity = parts[1].toLower();
    if (parity.size() != 1 || !QStringLiteral("eonms").contains(parity))
        throw SerialError(
            QStringLiteral("Invalid parity \"%1\" in settings \"%2\" (e, o, n, m or s)")
                .arg(parts[1], text));
    s.parity = parity.at(0).toLatin1();

    const QString& dataBits = parts[2];
    if (dataBits.size() != 1 || dataBits.at(0) < QLatin1Char('5') ||
        dataBits.at(0) > QLatin1Char('8'))
        throw SerialError(QStringLiteral("Invalid data bits \"%1\" in settings \"%2\" (5 to 8)")
                              .arg(dataBits, text));
    s.dataBits = dataBits.toInt();

    const QString& stopBits = parts[3];
#ifdef Q_OS_WIN
    const bool stopOk = stopBits == QLatin1String("1") || stopBits == QLatin1String("1.5") ||
                        stopBits == QLatin1String("2");
    const QString allowed = QStringLiteral("1, 1.5 or 2");
#else
    const bool stopOk = stopBits == QLatin1String("1") || stopBits == QLatin1String("2");
    const QString allowed = QStringLiteral("1 or 2; 1.5 is not supported on this platform");
#endif
    if (!stopOk)
        throw SerialError(QStringLiteral("Invalid stop bits \"%1\" in settings \"%2\" (%3)")
                              .arg(stopBits, text, allowed));
    s.stopBits = stopBits;
    return s;
}

void SerialControl::setSettings(const QString& settings)
{
    const LineSettings parsed = parseSettings(settings);
    if (m_port.isOpen()) {
        const LineSettings old = m_settings;
        try {
            applyLineSettings(parsed);
        } catch (const SerialError&) {
            try {
                applyLineSettings(old);
            } catch (const SerialError&) {
            }
            throw;
        }
    }
    m_settings = parsed;
    applyTermiosExtras();
}

void SerialControl::applyLineSettings(const LineSettings& s)
{
    if (!m_port.isOpen())
        return;
    const bool ok = m_port.setBaudRate(s.speed) && m_port.setParity(toQtParity(s.parity)) &&
                    m_port.setDataBits(static_cast<QSerialPort::DataBits>(s.dataBits)) &&
                    m_port.setStopBits(toQtStopBits(s.stopBits));
    if (!ok) {
        const QString reason = m_port.errorString();
        m_port.clearError();
        fail(QStringLiteral("The port refused the settings: %1").arg(reason));
    }
}

void SerialControl::setHandshaking(int value)
{
    if (value < 0 || value > 3)
        fail(QStringLiteral("Invalid flow control value: %1 (0 to 3)").arg(value));
    if (m_port.isOpen())
        applyHandshaking(value);
    m_handshaking = value;
    applyTermiosExtras();
}

void SerialControl::applyHandshaking(int value)
{
    if (!m_port.isOpen())
        return;
    QSerialPort::FlowControl flow = QSerialPort::NoFlowControl;
    if (value == 1)
        flow = QSerialPort::SoftwareControl;
    else if (value >= 2)
        flow = QSerialPort::HardwareControl;
    if (!m_port.setFlowControl(flow)) {
        const QString reason = m_port.errorString();
        m_port.clearError();
        fail(QStringLiteral("The port refused the flow control: %1").arg(reason));
    }
}

bool SerialControl::marksParityErrors() const
{
#ifdef Q_OS_UNIX
    return m_settings.parity != 'n' && !m_parityReplace.isEmpty();
#else
    return false;
#endif
}

// What QSerialPort does not offer: Xon/Xoff together with RTS/CTS, and
// parity-error marking, which drives ParityReplace.
void SerialControl::applyTermiosExtras()
{
#ifdef Q_OS_UNIX
    if (!m_port.isOpen())
        return;
    const int fd = static_cast<int>(m_port.handle());
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        return;
    if (m_handshaking == 3)
        tio.c_iflag |= IXON | IXOFF;
    if (marksParityErrors()) {
        tio.c_iflag |= INPCK | PARMRK;
        tio.c_iflag &= ~static_cast<tcflag_t>(IGNPAR | ISTRIP);
    } else {
        tio.c_iflag &= ~static_cast<tcflag_t>(PARMRK);
    }
    ::tcsetattr(fd, TCSANOW, &tio);
#endif
}

void SerialControl::setDTREnable(bool on)
{
    if (m_port.isOpen() && !m_port.setDataTerminalReady(on)) {
        const QSerialPort::SerialPortError error = m_port.error();
        const QString reason = m_port.errorString();
        m_port.clearError();
        // A device without the line (a pseudo-terminal) keeps the setting
        // for the next device; any other refusal is an error.
        if (error != QSerialPort::UnsupportedOperationError)
            fail(QStringLiteral("The port refused DTR: %1").arg(reason));
    }
    m_dtrEnable = on;
}

bool SerialControl::CDHolding() const
{
    if (!m_port.isOpen())
        return false;
    return m_port.pinoutSignals().testFlag(QSerialPort::DataCarrierDetectSignal);
}

bool SerialControl::CTSHolding() const
{
    if (!m_port.isOpen())
        return false;
    return m_port.pinoutSignals().testFlag(QSerialPort::ClearToSendSignal);
}

bool SerialControl::DSRHolding() const
{
    if (!m_port.isOpen())
        return false;
    return m_port.pinoutSignals().testFlag(QSerialPort::DataSetReadySignal);
}

void SerialControl::setInputLen(int value)
{
    if (value < 0)
        fail(QStringLiteral("Invalid property value: InputLen cannot be negative (%1)").arg(value));
    m_inputLen = value;
}

void SerialControl::setRThreshold(int value)
{
    if (value < 0)
        fail(QStringLiteral("Invalid property value: RThreshold cannot be negative (%1)")
                 .arg(value));
    m_rThreshold = value;
    scheduleThresholdCheck();
}

void SerialControl::setSThreshold(int value)
{
    if (value < 0)
        fail(QStringLiteral("Invalid property value: SThreshold cannot be negative (%1)")
                 .arg(value));
    m_sThreshold = value;
}

void SerialControl::setParityReplace(const QString& value)
{
    if (value.size() > 1)
        fail(QStringLiteral("Invalid property value: ParityReplace takes one character"));
    if (!value.isEmpty() && CodePage::toBytes(value).at(0) == '?' && value != QLatin1String("?"))
        fail(QStringLiteral("Invalid property value: \"%1\" has no single-byte form").arg(value));
    m_parityReplace = value;
    applyTermiosExtras();
}

void SerialControl::Output(const QString& text)
{
    if (!m_port.isOpen())
        fail(QStringLiteral("Operation valid only when the port is open"));
    const QByteArray bytes = CodePage::toBytes(text);
    if (m_port.write(bytes) != bytes.size()) {
        const QString reason = m_port.errorString();
        m_port.clearError();
        fail(QStringLiteral("Cannot write to the port: %1").arg(reason));
    }
    if (m_trafficTap)
        m_trafficTap(Traffic::Sent, bytes);
    m_port.flush();
#if defined(Q_OS_UNIX)
    // The flush puts the request on the line but leaves the port watching
    // for writability, so the next turn of the event loop wakes only to
    // learn that the line took it: one more poll for every request, which a
    // unit answering back to back makes thousands a second. When all of it
    // went out, a second flush ends that write at once and the watch stops.
    // Whatever the line did not take stays with the watch as before.
    if (m_port.bytesToWrite() == 0)
        m_port.flush();
#endif
}

int SerialControl::OutBufferCount() const
{
    if (!m_port.isOpen())
        return 0;
    qint64 waiting = m_port.bytesToWrite();
    if (m_driverQueue) {
        const qint64 inDriver = m_driverQueue(nativeHandle(m_port));
        if (inDriver > 0)
            waiting += inDriver;
    }
    return static_cast<int>(std::min<qint64>(waiting, std::numeric_limits<int>::max()));
}

qint64 SerialControl::readDriverQueue(qintptr handle)
{
#if defined(Q_OS_UNIX)
    int queued = 0;
    if (::ioctl(static_cast<int>(handle), TIOCOUTQ, &queued) != 0)
        return -1;
    return queued;
#elif defined(Q_OS_WIN)
    COMSTAT status{};
    DWORD errors = 0;
    if (!::ClearCommError(reinterpret_cast<HANDLE>(handle), &errors, &status))
        return -1;
    return status.cbOutQue;
#else
    Q_UNUSED(handle);
    return -1;
#endif
}

qint64 SerialControl::waitingBytes() const
{
    return m_received.size() + (m_port.isOpen() ? m_port.bytesAvailable() : 0);
}

QByteArray SerialControl::Input()
{
    ++m_inputCalls;
    if (m_port.isOpen() && m_received.size() < kReadBufferSize) {
        const QByteArray fresh = m_port.read(kReadBufferSize - m_received.size());
        if (marksParityErrors()) {
            const char replacement = CodePage::toBytes(m_parityReplace).at(0);
            m_received += decodeParityMarks(m_markCarry, fresh, replacement);
        } else {
            m_received += fresh;
        }
    }
    const qsizetype count =
        m_inputLen == 0 ? m_received.size() : std::min<qsizetype>(m_inputLen, m_received.size());
    QByteArray taken = m_received.left(count);
    m_received.remove(0, count);
    if (m_rThreshold > 0 && waitingBytes() >= m_rThreshold)
        scheduleThresholdCheck();
    if (m_trafficTap && !taken.isEmpty())
        m_trafficTap(Traffic::Received, taken);
    return taken;
}

QByteArray SerialControl::decodeParityMarks(QByteArray& carry, const QByteArray& input,
                                            char replacement)
{
    const QByteArray data = carry + input;
    carry.clear();
    QByteArray out;
    out.reserve(data.size());
    qsizetype i = 0;
    while (i < data.size()) {
        const char c = data.at(i);
        if (c != '\xff') {
            out.append(c);
            ++i;
            continue;
        }
        if (i + 1 >= data.size()) {
            carry = data.mid(i);
            break;
        }
        if (data.at(i + 1) == '\xff') {
            out.append('\xff');
            i += 2;
            continue;
        }
        if (data.at(i + 1) == '\0') {
            if (i + 2 >= data.size()) {
                carry = data.mid(i);
                break;
            }
            out.append(replacement);
            i += 3;
            continue;
        }
        // Not a mark after all: pass the byte through.
        out.append(c);
        ++i;
    }
    return out;
}

void SerialControl::raiseEvent(int code)
{
    m_commEvent = code;
    emit OnComm();
}

void SerialControl::checkReceiveThreshold()
{
    if (!m_port.isOpen() && m_received.isEmpty())
        return;
    if (m_rThreshold > 0 && waitingBytes() >= m_rThreshold) {
        const quint64 inputsBefore = m_inputCalls;
        raiseEvent(kEventReceive);
        // Bytes that came after the handler took its input (a message box
        // inside it runs an event loop) raise no readyRead of their own:
        // QSerialPort does not signal again while its signal is handled.
        // Bytes the handler left unread wait for the next arrival.
        if (m_inputCalls != inputsBefore && m_rThreshold > 0 && waitingBytes() >= m_rThreshold)
            scheduleThresholdCheck();
    }
}

void SerialControl::scheduleThresholdCheck()
{
    if (m_checkScheduled)
        return;
    m_checkScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_checkScheduled = false;
        checkReceiveThreshold();
    });
}

void SerialControl::onPortError(QSerialPort::SerialPortError error)
{
    // The device went away (unplugged, or the far end of a pseudo-terminal
    // closed): reads then fail at once and for ever, so close the port
    // rather than spin on it, and tell the owner.
    const bool lost = error == QSerialPort::ResourceError || error == QSerialPort::ReadError;
    if (!lost || !m_port.isOpen())
        return;
    // A full output queue (flow control holding the line) makes a write
    // report "would block", which QSerialPort counts as a resource error
    // too: the line is there, the bytes wait in Qt's buffer and go out when
    // the line takes them again.
    if (error == QSerialPort::ResourceError && lineStillThere(nativeHandle(m_port))) {
        m_port.clearError();
        return;
    }
    m_port.clearError();
    m_port.close();
    m_received.clear();
    m_markCarry.clear();
    raiseEvent(kEventPortLost);
}
