#include "SerialPortLine.h"

#include "SerialControl.h"

#include <QFileInfo>

#include <algorithm>
#include <cerrno>

#ifdef Q_OS_UNIX
#include <poll.h>
#include <termios.h>
#endif

#include <QCoreApplication>

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(SerialPortLine)
};
} // namespace

namespace {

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
// What poll() tells of the handle now (0 when it cannot tell).
short lineEvents(qintptr handle)
{
    pollfd line{static_cast<int>(handle), POLLIN | POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&line, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready < 0 ? short(POLLNVAL) : line.revents;
}

bool lineStillThere(qintptr handle)
{
    return (lineEvents(handle) & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}
#else
bool lineStillThere(qintptr)
{
    return false;
}
#endif

// Why an open line ended, from what can be known: whether the device is
// still there by its name and what the handle reports. QSerialPort's own
// words come last, and only when they say something: for a read that found
// the end of the line they are whatever errno was left over, often
// "Unknown error".
QString vanishedReason(qintptr handle, const QString& device, const QString& libraryReason)
{
#ifdef Q_OS_UNIX
    // (A pseudo-terminal's device goes when its far end closes.)
    const QFileInfo info(device);
    if (!device.isEmpty() && !info.exists()) {
        if (info.isSymLink())
            return Texts::tr("%1 is no longer there (a link to %2, gone): unplugged, or its "
                             "program ended")
                .arg(device, info.symLinkTarget());
        return Texts::tr("%1 is no longer there: unplugged, or its program ended").arg(device);
    }
    const short events = lineEvents(handle);
    if (events & POLLHUP)
        return Texts::tr("the line hung up: its far end closed, or the device was unplugged");
    if (events & POLLNVAL)
        return Texts::tr("the system no longer knows the port's handle");
    if (events & POLLERR)
        return Texts::tr("the line reports an error");
#else
    Q_UNUSED(handle);
    Q_UNUSED(device);
#endif
    if (libraryReason.isEmpty() || libraryReason == QLatin1String("Unknown error"))
        return Texts::tr("the system gave no reason");
    return libraryReason;
}

} // namespace

SerialPortLine::SerialPortLine(QString device, qint64 readBufferSize, QObject* parent)
    : UnitLine(parent), m_device(std::move(device)), m_readBufferSize(readBufferSize)
{
    // While nobody takes the received bytes (a message box is open inside
    // the receive handler), QSerialPort stops reading at this many and the
    // rest waits in the system's driver, which a real line bounds too.
    m_port.setReadBufferSize(m_readBufferSize);
    connect(&m_port, &QSerialPort::readyRead, this, &UnitLine::readyRead);
    connect(&m_port, &QSerialPort::errorOccurred, this, &SerialPortLine::onPortError);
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
            m_port.setReadBufferSize(m_readBufferSize);
    });
#endif
}

SerialPortLine::~SerialPortLine() = default;

void SerialPortLine::fail(const QString& what)
{
    throw SerialError(what);
}

void SerialPortLine::open(const LineSettings& settings, int handshaking, bool dtr)
{
    m_markCarry.clear();
    m_port.setPortName(m_device);
    if (m_device.isEmpty() || !m_port.open(QIODevice::ReadWrite)) {
        m_libraryReason = m_port.errorString();
        m_port.clearError();
        fail(m_libraryReason);
    }
    try {
        applySettings(settings);
        applyHandshaking(handshaking);
    } catch (const SerialError&) {
        m_port.close();
        throw;
    }
    m_libraryReason.clear();
    // Lines a device does not have (a pseudo-terminal has no DTR) are not an
    // error when opening.
    m_port.setDataTerminalReady(dtr);
    m_port.clearError();
    applyTermiosExtras();
#ifdef Q_OS_WIN
    if (SerialControl::runningUnderWine())
        m_readKick.start();
#endif
}

void SerialPortLine::close()
{
    m_port.close();
    m_markCarry.clear();
#ifdef Q_OS_WIN
    m_readKick.stop();
#endif
}

void SerialPortLine::applySettings(const LineSettings& s)
{
    m_parity = s.parity;
    if (!m_port.isOpen())
        return;
    const bool ok = m_port.setBaudRate(s.speed) && m_port.setParity(toQtParity(s.parity)) &&
                    m_port.setDataBits(static_cast<QSerialPort::DataBits>(s.dataBits)) &&
                    m_port.setStopBits(toQtStopBits(s.stopBits));
    if (!ok) {
        const QString reason = m_port.errorString();
        m_port.clearError();
        fail(Texts::tr("The port refused the settings: %1").arg(reason));
    }
    applyTermiosExtras();
}

void SerialPortLine::applyHandshaking(int value)
{
    m_handshaking = value;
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
        fail(Texts::tr("The port refused the flow control: %1").arg(reason));
    }
    applyTermiosExtras();
}

void SerialPortLine::setParityReplacement(bool replace, char replacement)
{
    m_replaceParityErrors = replace;
    m_replacement = replacement;
    applyTermiosExtras();
}

bool SerialPortLine::marksParityErrors() const
{
#ifdef Q_OS_UNIX
    return m_parity != 'n' && m_replaceParityErrors;
#else
    return false;
#endif
}

// What QSerialPort does not offer: Xon/Xoff together with RTS/CTS, and
// parity-error marking, which drives ParityReplace.
void SerialPortLine::applyTermiosExtras()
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

void SerialPortLine::setDtr(bool on)
{
    if (m_port.isOpen() && !m_port.setDataTerminalReady(on)) {
        const QSerialPort::SerialPortError error = m_port.error();
        const QString reason = m_port.errorString();
        m_port.clearError();
        // A device without the line (a pseudo-terminal) keeps the setting
        // for the next device; any other refusal is an error.
        if (error != QSerialPort::UnsupportedOperationError)
            fail(Texts::tr("The port refused DTR: %1").arg(reason));
    }
}

ModemLines SerialPortLine::modemLines() const
{
    if (!m_port.isOpen())
        return {};
    const QSerialPort::PinoutSignals pins = m_port.pinoutSignals();
    ModemLines lines;
    lines.cd = pins.testFlag(QSerialPort::DataCarrierDetectSignal);
    lines.cts = pins.testFlag(QSerialPort::ClearToSendSignal);
    lines.dsr = pins.testFlag(QSerialPort::DataSetReadySignal);
    return lines;
}

void SerialPortLine::write(const QByteArray& bytes)
{
    if (m_port.write(bytes) != bytes.size()) {
        const QString reason = m_port.errorString();
        m_port.clearError();
        fail(Texts::tr("Cannot write to the port: %1").arg(reason));
    }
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

qint64 SerialPortLine::bytesToWrite() const
{
    if (!m_port.isOpen())
        return 0;
    qint64 waiting = m_port.bytesToWrite();
    if (m_driverQueue) {
        const qint64 inDriver = m_driverQueue(nativeHandle(m_port));
        if (inDriver > 0)
            waiting += inDriver;
    }
    return waiting;
}

qint64 SerialPortLine::bytesAvailable() const
{
    return m_port.isOpen() ? m_port.bytesAvailable() : 0;
}

QByteArray SerialPortLine::read(qint64 maxSize)
{
    if (!m_port.isOpen() || maxSize <= 0)
        return {};
    const QByteArray fresh = m_port.read(maxSize);
    if (!marksParityErrors())
        return fresh;
    return SerialControl::decodeParityMarks(m_markCarry, fresh, m_replacement);
}

void SerialPortLine::onPortError(QSerialPort::SerialPortError error)
{
    // The device went away (unplugged, or the far end of a pseudo-terminal
    // closed): reads then fail at once and for ever, so close the port
    // rather than spin on it, and tell the owner.
    const bool gone = error == QSerialPort::ResourceError || error == QSerialPort::ReadError;
    if (!gone || !m_port.isOpen())
        return;
    // A full output queue (flow control holding the line) makes a write
    // report "would block", which QSerialPort counts as a resource error
    // too: the line is there, the bytes wait in Qt's buffer and go out when
    // the line takes them again.
    if (error == QSerialPort::ResourceError && lineStillThere(nativeHandle(m_port))) {
        m_port.clearError();
        return;
    }
    const QString reason = vanishedReason(nativeHandle(m_port), m_device, m_port.errorString());
    m_port.clearError();
    close();
    emit lost(Texts::tr("the device went away (%1)").arg(reason));
}
