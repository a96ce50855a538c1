/*
 * Drives one line, a serial device or a TCP connection, and turns its signals into numbered events
 * that the program reads as bytes. Opening resolves the port number to a device name, builds or
 * reuses the matching line, then passes it the settings, flow control and DTR state kept here, so
 * these can be set before the port is open. Received bytes stay in the line until Input() or a
 * threshold check counts or pulls them, and what Input() leaves behind waits in m_received. A
 * blocking open by setPortOpen(true) and a background one by startReopen() share the same line and
 * signals; m_opening tells the handlers which of the two is running. Refused operations throw
 * SerialError, while losses and background failures arrive as signals and are kept as texts.
 */
#include "SerialControl.h"

#include "CodePage.h"
#include "NetworkAddress.h"
#include "NetworkFailure.h"
#include "PortOpenFailure.h"
#include "SerialDevices.h"
#include "SerialPortLine.h"
#include "SettingsStore.h"
#include "TcpLine.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#endif
#ifdef Q_OS_WIN
#include <qt_windows.h>
#endif

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(SerialControl)
};
} // namespace

namespace {

// Highest speed that parseSettings() accepts; the check is made on a 64-bit value before it is
// narrowed to qint32.
constexpr qint32 kMaxSpeed = 4000000;
constexpr int kMaxPort = 255;
// Base of the reopening wait, doubled after each failure in a row by onLineOpenFailed().
constexpr int kFirstReopenWaitMs = 2000;

} // namespace

// The QString is kept beside the std::string of the base class, so description() gives the text
// back without a conversion.
SerialError::SerialError(const QString& description)
    : std::runtime_error(description.toStdString()), m_description(description)
{
}

SerialControl::SerialControl(QObject* parent) : QObject(parent) {}

bool SerialControl::runningUnderWine()
{
#ifdef Q_OS_WIN
    // The module is only looked up, not loaded, so no handle has to be released. Wine's ntdll
    // exports wine_get_version and the one of Windows does not, which is what the test rests on.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

SerialControl::~SerialControl() = default;

// Never returns. Setters call it before they assign, so a refused value leaves the old one in
// force.
void SerialControl::fail(const QString& what) const
{
    throw SerialError(what);
}

QString SerialControl::deviceForPort(int port)
{
    // Trimmed, so an entry of blanks counts as no entry and falls through to the default device.
    const QString mapped =
        SettingsStore::read(QStringLiteral("Ports"), QStringLiteral("Com%1").arg(port)).trimmed();
#ifdef Q_OS_WIN
    // A COM port is its number; a device server is reached by its address.
    if (NetworkAddresses::looksLikeAddress(mapped))
        return mapped;
    return QStringLiteral("COM%1").arg(port);
#else
    if (!mapped.isEmpty())
        return mapped;
    // Device numbers start at 0 and port numbers at 1: port 1 is /dev/ttyS0.
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
#endif
}

QString SerialControl::deviceFor(int port) const
{
    // An in-memory binding wins over the stored one. Only non-blank names are ever inserted, so an
    // empty result here means that there is no binding.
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

bool SerialControl::isNetworkPort(int port) const
{
    return NetworkAddresses::looksLikeAddress(deviceFor(port));
}

void SerialControl::checkDevice(int port, const QString& device)
{
    // The probe is a line of its own, separate from m_line. It takes default settings, no flow
    // control and DTR off, since only reachability is being tested.
    if (NetworkAddresses::looksLikeAddress(device)) {
        QString error;
        const std::optional<NetworkAddress> address = NetworkAddresses::parse(device, &error);
        if (!address)
            throw SerialError(error);
        TcpLine probe(*address, kReadBufferSize);
        probe.setCheckOnly(true);
        try {
            probe.open(LineSettings{}, 0, false);
        } catch (const SerialError& e) {
            // The line's bare reason is wrapped with port and address here, giving the same
            // wording as openFailure() gives for a real opening.
            throw SerialError(NetworkFailure::describeOpen(port, address->text(), e.description()));
        }
        probe.close();
        return;
    }
    const QString path = SerialDevices::normalisePath(device);
    QSerialPort probe;
    probe.setPortName(path);
    // An empty path is refused before open() is tried; the failure text is then built from the
    // port number and whatever errorString() holds.
    if (path.isEmpty() || !probe.open(QIODevice::ReadWrite))
        throw SerialError(openFailureText(port, path, probe.errorString()));
    probe.close();
}

bool SerialControl::PortOpen() const
{
    return lineOpen();
}

bool SerialControl::lineOpen() const
{
    // There is no line at all until the first prepareLine(), hence the null test that the other
    // members lean on.
    return m_line && m_line->isOpen();
}

// Parsing comes before anything is replaced, so a malformed address throws with the old line still
// in place. A line of the same kind and name is kept, along with its connections; only a new one
// gets connected below.
void SerialControl::prepareLine(const QString& named)
{
    std::unique_ptr<UnitLine> line;
    if (NetworkAddresses::looksLikeAddress(named)) {
        QString error;
        const std::optional<NetworkAddress> address = NetworkAddresses::parse(named, &error);
        if (!address)
            throw SerialError(Texts::tr("Cannot open port %1: %2").arg(m_commPort).arg(error));
        // The cast gives null both for no line and for the other kind, so the name is compared
        // only on a line of the right type.
        if (qobject_cast<TcpLine*>(m_line.get()) && m_line->name() == address->text())
            return;
        line = std::make_unique<TcpLine>(*address, kReadBufferSize);
    } else {
        const QString device = SerialDevices::normalisePath(named);
        if (qobject_cast<SerialPortLine*>(m_line.get()) && m_line->name() == device)
            return;
        auto serial = std::make_unique<SerialPortLine>(device, kReadBufferSize);
        serial->setDriverQueueReader(m_driverQueue);
        line = std::move(serial);
    }
    // The old line is cut off before it is destroyed by the assignment, so nothing it emits while
    // closing can reach the handlers as if it came from the new one.
    if (m_line)
        m_line->disconnect(this);
    m_line = std::move(line);
    connect(m_line.get(), &UnitLine::readyRead, this, &SerialControl::checkReceiveThreshold);
    connect(m_line.get(), &UnitLine::lost, this, &SerialControl::onLineLost);
    connect(m_line.get(), &UnitLine::opened, this, &SerialControl::onLineOpened);
    connect(m_line.get(), &UnitLine::openFailed, this, &SerialControl::onLineOpenFailed);
    // A fresh line knows nothing of the ParityReplace set earlier, so it is handed over here.
    applyParityReplacement();
}

QString SerialControl::openFailure(const QString& reason) const
{
    if (const auto* serial = qobject_cast<const SerialPortLine*>(m_line.get())) {
        // The device would not open: why is found out; a refused setting
        // says so itself.
        if (!serial->libraryReason().isEmpty() || serial->name().isEmpty())
            return openFailureText(m_commPort, serial->name(), serial->libraryReason());
        return reason;
    }
    return NetworkFailure::describeOpen(m_commPort, m_line ? m_line->name() : QString(), reason);
}

// Closing an already closed port is no error, opening an open one is. A successful return from
// opening means the line is open; every failure throws and leaves its text in m_lastOpenError,
// except the refusals made before the attempt starts.
void SerialControl::setPortOpen(bool open)
{
    if (open == lineOpen()) {
        if (open)
            fail(Texts::tr("Port already open"));
        // A reopening under way ends.
        if (m_line && m_line->isOpening() && !m_opening)
            m_line->close();
        return;
    }
    // Reached when something run during a blocking open asks for a second one; the line is still
    // closed then, so the test above does not catch it.
    if (m_opening)
        fail(Texts::tr("The port is being opened"));
    // Bytes of the previous session must not be read as part of the new one, and an explicit open
    // or close also forgets the reopening back-off.
    m_received.clear();
    m_reopenFailures = 0;
    m_reopenDue = QDeadlineTimer();
    if (!open) {
        m_line->close();
        return;
    }

    try {
        prepareLine(deviceFor(m_commPort).trimmed());
    } catch (const SerialError& error) {
        m_lastOpenError = m_lastFailureReason = error.description();
        throw;
    }
    if (m_line->isOpening())
        m_line->close(); // a reopening under way gives way to this one
    m_opening = true;
    // Clears the flag on the throwing paths too; left set, it would block every later opening and
    // mute the line's opened and openFailed handlers.
    const auto opened = qScopeGuard([this] { m_opening = false; });
    try {
        m_line->open(m_settings, m_handshaking, m_dtrEnable);
    } catch (const SerialError& error) {
        // Two texts are kept: the line's own words for a log, and the full one with port and
        // advice for the operator, which is also what is thrown.
        m_lastFailureReason = error.description();
        m_lastOpenError = openFailure(error.description());
        fail(m_lastOpenError);
    }
    m_openDevice = m_line->name();
    m_lastOpenError.clear();
    m_lastLossReason.clear();
    // Bytes may have come in before the open returned; the check runs from the event loop, after
    // the caller has finished.
    scheduleThresholdCheck();
}

// Meant to be called repeatedly. For a network line, false may mean that an attempt has just
// begun, is still running or is not yet due; failures of the attempt itself come through
// onLineOpenFailed(), and only a malformed address throws.
bool SerialControl::startReopen()
{
    if (PortOpen())
        return true;
    if (m_opening)
        return false;
    const QString named = deviceFor(m_commPort).trimmed();
    if (!NetworkAddresses::looksLikeAddress(named)) {
        setPortOpen(true);
        return PortOpen();
    }
    if (m_line && m_line->isOpening())
        return false;
    // A default-made QDeadlineTimer has already expired, so the first attempt starts without a
    // wait.
    if (!m_reopenDue.hasExpired())
        return false;
    try {
        prepareLine(named);
    } catch (const SerialError& error) {
        m_lastOpenError = m_lastFailureReason = error.description();
        throw;
    }
    m_line->beginOpen(m_settings, m_handshaking, m_dtrEnable);
    return lineOpen();
}

void SerialControl::onLineOpened()
{
    if (m_opening)
        return; // setPortOpen(true) goes on from here itself
    // Same bookkeeping as at the end of setPortOpen(true), but here no caller is waiting, so the
    // event tells the program. State is updated first because handlers may query it.
    m_reopenFailures = 0;
    m_reopenDue = QDeadlineTimer();
    m_received.clear();
    m_openDevice = m_line->name();
    m_lastOpenError.clear();
    m_lastLossReason.clear();
    raiseEvent(kEventPortBack);
    scheduleThresholdCheck();
}

void SerialControl::onLineOpenFailed(const QString& reason)
{
    // During a blocking open the failure is thrown by open() and recorded there; counting it here
    // as well would delay later reopenings.
    if (m_opening)
        return;
    m_lastFailureReason = reason;
    m_lastOpenError = openFailure(reason);
    ++m_reopenFailures;
    // The first failure gives shift 0 and 2000 ms, the third shift 2 and 8000 ms. From the fourth
    // on kReopenBackOffMs holds the wait at 16000 ms, and the cap of 4 keeps the shift from
    // overflowing however many failures add up.
    const int shift = std::min(m_reopenFailures - 1, 4);
    m_reopenDue.setRemainingTime(std::min(kFirstReopenWaitMs << shift, kReopenBackOffMs));
}

void SerialControl::onLineLost(const QString& reason)
{
    // Bytes already pulled but not taken are dropped before the event, so a handler cannot read
    // the tail of a broken transfer as fresh input.
    m_received.clear();
    m_lastLossReason = m_lastFailureReason = reason;
    raiseEvent(kEventPortLost);
}

void SerialControl::setCommPort(int port)
{
    if (lineOpen())
        fail(Texts::tr(
            "Port already open: the port number can only be changed while the port is closed"));
    if (port < 1 || port > kMaxPort)
        fail(Texts::tr("Invalid port number: %1 (1 to %2)").arg(port).arg(kMaxPort));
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

// Touches no member and returns only a fully checked result, so a bad field can never leave
// settings half changed.
LineSettings SerialControl::parseSettings(const QString& text)
{
    const QString example =
        Texts::tr(" (expected speed,parity,data bits,stop bits, such as 9600,n,8,1)");
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 4)
        throw SerialError(Texts::tr("Invalid settings \"%1\"").arg(text) + example);

    LineSettings s;
    bool ok = false;
    const QString& speed = parts[0];
    const qint64 speedValue = speed.toLongLong(&ok);
    // toLongLong() accepts a sign and surrounding blanks, so "+9600" would convert; the digit test
    // refuses it.
    const bool digitsOnly = !speed.isEmpty() && std::all_of(speed.begin(), speed.end(),
                                                            [](QChar c) { return c.isDigit(); });
    if (!ok || !digitsOnly || speedValue < 1 || speedValue > kMaxSpeed)
        throw SerialError(Texts::tr("Invalid speed \"%1\" in settings \"%2\"").arg(speed, text));
    s.speed = static_cast<qint32>(speedValue);

    const QString parity = parts[1].toLower();
    // The length is tested as well because contains() looks for a substring: "eo" or an empty
    // field would otherwise pass.
    if (parity.size() != 1 || !QStringLiteral("eonms").contains(parity))
        throw SerialError(Texts::tr("Invalid parity \"%1\" in settings \"%2\" (e, o, n, m or s)")
                              .arg(parts[1], text));
    s.parity = parity.at(0).toLatin1();

    const QString& dataBits = parts[2];
    if (dataBits.size() != 1 || dataBits.at(0) < QLatin1Char('5') ||
        dataBits.at(0) > QLatin1Char('8'))
        throw SerialError(
            Texts::tr("Invalid data bits \"%1\" in settings \"%2\" (5 to 8)").arg(dataBits, text));
    s.dataBits = dataBits.toInt();

    const QString& stopBits = parts[3];
#ifdef Q_OS_WIN
    const bool stopOk = stopBits == QLatin1String("1") || stopBits == QLatin1String("1.5") ||
                        stopBits == QLatin1String("2");
    const QString allowed = Texts::tr("1, 1.5 or 2");
#else
    const bool stopOk = stopBits == QLatin1String("1") || stopBits == QLatin1String("2");
    const QString allowed = Texts::tr("1 or 2; 1.5 is not supported on this platform");
#endif
    if (!stopOk)
        throw SerialError(Texts::tr("Invalid stop bits \"%1\" in settings \"%2\" (%3)")
                              .arg(stopBits, text, allowed));
    s.stopBits = stopBits;
    return s;
}

void SerialControl::setSettings(const QString& settings)
{
    const LineSettings parsed = parseSettings(settings);
    if (lineOpen()) {
        const LineSettings old = m_settings;
        try {
            m_line->applySettings(parsed);
        } catch (const SerialError&) {
            // The line may have taken part of the new settings before refusing, so the old ones
            // are put back. An error of this second attempt is swallowed so that the caller gets
            // the first, and m_settings still holds the old values.
            try {
                if (lineOpen())
                    m_line->applySettings(old);
            } catch (const SerialError&) {
            }
            throw;
        }
    } else if (m_line) {
        m_line->applySettings(parsed); // kept for the next opening
    }
    m_settings = parsed;
}

void SerialControl::setHandshaking(int value)
{
    if (value < 0 || value > 3)
        fail(Texts::tr("Invalid flow control value: %1 (0 to 3)").arg(value));
    // The line goes first: if it throws, m_handshaking keeps the value that was in force.
    if (m_line)
        m_line->applyHandshaking(value);
    m_handshaking = value;
}

void SerialControl::applyParityReplacement()
{
    if (!m_line)
        return;
    // An empty ParityReplace turns replacement off; the text is converted only when it has a
    // character, so at(0) has a byte to take.
    const bool replace = !m_parityReplace.isEmpty();
    m_line->setParityReplacement(replace,
                                 replace ? CodePage::toBytes(m_parityReplace).at(0) : '\0');
}

void SerialControl::setDTREnable(bool on)
{
    if (lineOpen())
        m_line->setDtr(on);
    m_dtrEnable = on;
}

bool SerialControl::CDHolding() const
{
    return lineOpen() && m_line->modemLines().cd;
}

bool SerialControl::CTSHolding() const
{
    return lineOpen() && m_line->modemLines().cts;
}

bool SerialControl::DSRHolding() const
{
    return lineOpen() && m_line->modemLines().dsr;
}

void SerialControl::setInputLen(int value)
{
    if (value < 0)
        fail(Texts::tr("Invalid property value: InputLen cannot be negative (%1)").arg(value));
    m_inputLen = value;
}

void SerialControl::setRThreshold(int value)
{
    if (value < 0)
        fail(Texts::tr("Invalid property value: RThreshold cannot be negative (%1)").arg(value));
    m_rThreshold = value;
    // Lowering the threshold can make bytes that already wait sufficient, and no new arrival need
    // come to announce them. Zero turns the receive event off.
    scheduleThresholdCheck();
}

void SerialControl::setSThreshold(int value)
{
    if (value < 0)
        fail(Texts::tr("Invalid property value: SThreshold cannot be negative (%1)").arg(value));
    m_sThreshold = value;
}

void SerialControl::setParityReplace(const QString& value)
{
    if (value.size() > 1)
        fail(Texts::tr("Invalid property value: ParityReplace takes one character"));
    // A '?' coming from any other character is taken as the code page's substitute for something
    // it cannot express, and refused.
    if (!value.isEmpty() && CodePage::toBytes(value).at(0) == '?' && value != QLatin1String("?"))
        fail(Texts::tr("Invalid property value: \"%1\" has no single-byte form").arg(value));
    m_parityReplace = value;
    applyParityReplacement();
}

void SerialControl::Output(const QString& text)
{
    if (!lineOpen())
        fail(Texts::tr("Operation valid only when the port is open"));
    const QByteArray bytes = CodePage::toBytes(text);
    // Noted as it is handed to the line: once written, the unit (another
    // process, a device server) may read it and answer before this one runs
    // again, and the view would show the answer's time before the request's.
    // A write the line refuses raises its error right after.
    if (m_trafficTap)
        m_trafficTap(Traffic::Sent, bytes);
    m_line->write(bytes);
}

int SerialControl::OutBufferCount() const
{
    if (!lineOpen())
        return 0;
    const qint64 waiting = m_line->bytesToWrite();
    // Clamped before narrowing, so a huge queue cannot turn into a negative count.
    return static_cast<int>(std::min<qint64>(waiting, std::numeric_limits<int>::max()));
}

void SerialControl::setDriverQueueReader(DriverQueueReader reader)
{
    // Kept here as well as passed on, because prepareLine() gives it to each serial line made
    // later. Network lines have no use for it.
    m_driverQueue = std::move(reader);
    if (auto* serial = qobject_cast<SerialPortLine*>(m_line.get()))
        serial->setDriverQueueReader(m_driverQueue);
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
    // Counts both places where received bytes can wait: those left over from an earlier Input()
    // and those still in the line.
    return m_received.size() + (lineOpen() ? m_line->bytesAvailable() : 0);
}

// Tops up m_received from the line, then cuts the result off its front. With InputLen 10 and 25
// bytes waiting, 10 are returned and 15 stay; under an RThreshold of 1 another check is then
// scheduled, so the rest is announced without a new arrival.
QByteArray SerialControl::Input()
{
    // Counted even when nothing is returned: checkReceiveThreshold() compares the count to learn
    // whether the handler read at all.
    ++m_inputCalls;
    // Leftovers use up the bound: with 384 bytes held, at most 16000 more are pulled.
    if (lineOpen() && m_received.size() < kReadBufferSize)
        m_received += m_line->read(kReadBufferSize - m_received.size());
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
    // Joining the carried bytes to the new ones lets a mark split between two reads decode as if
    // it were whole: FF carried over, then 00 41, gives one replacement byte.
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
        // A lone FF at the end is ambiguous, so it waits in the carry for the next call instead of
        // being output.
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
            // FF 00 without its third byte: both are carried, since the damaged byte that must be
            // swallowed with them has not come yet.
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
    // Set before the signal, because handlers learn from CommEvent() which event they are serving.
    m_commEvent = code;
    emit OnComm();
}

void SerialControl::checkReceiveThreshold()
{
    if (!lineOpen() && m_received.isEmpty())
        return;
    // The threshold is read again after the handler, which may have changed it or closed the port.
    // The repeat is scheduled only if the handler called Input(); without that condition a handler
    // that leaves its bytes alone would be called again endlessly.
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
    // Several requests before the event loop runs merge into one check.
    if (m_checkScheduled)
        return;
    m_checkScheduled = true;
    // Having this object as context drops the pending call if the control is destroyed first. The
    // flag is cleared before the check so that the check can schedule the next one.
    QTimer::singleShot(0, this, [this] {
        m_checkScheduled = false;
        checkReceiveThreshold();
    });
}
