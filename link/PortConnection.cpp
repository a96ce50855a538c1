/*
 * Opens or closes the serial port on one command and keeps the status bar and menu in step with
 * it. After each switch the state is read back from the control, and that decides whether the
 * connect timer starts or stops. Opening notes the start time, each tick writes the time since
 * then, and closing stops the ticks and clears the panel. The panels, menu, failure handler and
 * clock are callbacks that may be left unset; each is tested before use.
 */
#include "PortConnection.h"

#include "SerialControl.h"

#include <QTime>

namespace {

constexpr qint64 kSecondsPerDay = 24 * 60 * 60;

// Without the milliseconds the difference follows the seconds a clock shows: from 10:00:00.9 to
// 10:00:01.1 counts as 1 second, where secsTo on the full times would give 0.
QDateTime toWholeSecond(QDateTime time)
{
    const QTime t = time.time();
    time.setTime(QTime(t.hour(), t.minute(), t.second()));
    return time;
}

} // namespace

PortConnection::PortConnection(SerialControl& comm, QObject* parent) : QObject(parent), m_comm(comm)
{
    Timer1.setInterval(kConnectTimeIntervalMs);
    connect(&Timer1, &QTimer::timeout, this, &PortConnection::connectTimeTick);
}

void PortConnection::setSettingsPanel(std::function<void(const QString&)> panel)
{
    m_settingsPanel = std::move(panel);
}

void PortConnection::setConnectTimePanel(std::function<void(const QString&)> panel)
{
    m_connectTimePanel = std::move(panel);
}

void PortConnection::setMenuState(std::function<void(bool)> menuState)
{
    m_menuState = std::move(menuState);
}

void PortConnection::setFailureHandler(std::function<void()> handler)
{
    m_failureHandler = std::move(handler);
}

void PortConnection::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

QDateTime PortConnection::now() const
{
    // A replaced clock is cut to whole seconds too, so both ends of the difference are treated
    // alike.
    return toWholeSecond(m_clock ? m_clock() : QDateTime::currentDateTime());
}

void PortConnection::portOpenCommand()
{
    try {
        // If this throws, nothing below runs, and menu, panels and timer keep their earlier state.
        m_comm.setPortOpen(!m_comm.PortOpen());
        const bool open = m_comm.PortOpen();
        if (m_menuState)
            m_menuState(open);
        if (open) {
            if (m_settingsPanel)
                m_settingsPanel(QStringLiteral("Параметры: ") + m_comm.Settings());
            StartConnectTimer();
        } else {
            if (m_settingsPanel)
                m_settingsPanel(QStringLiteral("Параметры: "));
            StopConnectTimer();
        }
    } catch (const SerialError&) {
        if (m_failureHandler)
            m_failureHandler();
    }
}

void PortConnection::StartConnectTimer()
{
    // The start is set before the timer runs, since the ticks measure from it. The panel gets its
    // first text with the first tick, one interval later.
    m_connectStart = now();
    Timer1.start();
}

void PortConnection::StopConnectTimer()
{
    Timer1.stop();
    if (m_connectTimePanel)
        m_connectTimePanel(QString());
}

void PortConnection::connectTimeTick()
{
    // The time is measured from the start and not counted in ticks, so late or missed ticks add no
    // error.
    if (m_connectTimePanel)
        m_connectTimePanel(formatConnectTime(m_connectStart.secsTo(now())));
}

// For 90061 seconds the whole day of 86400 drops out and 3661 remain, shown as "01:01:01 ". A
// difference of -5 shows as "00:00:05 ". The sign is removed in unsigned arithmetic because
// negating the lowest qint64 would overflow.
QString PortConnection::formatConnectTime(qint64 seconds)
{
    // The difference read as a time of day; the magnitude is taken first so
    // that the remainder is never negative.
    const quint64 magnitude =
        seconds < 0 ? 0 - static_cast<quint64>(seconds) : static_cast<quint64>(seconds);
    const auto ofDay = static_cast<qint64>(magnitude % kSecondsPerDay);
    return QStringLiteral("%1:%2:%3 ")
        .arg(ofDay / 3600, 2, 10, QLatin1Char('0'))
        .arg(ofDay / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(ofDay % 60, 2, 10, QLatin1Char('0'));
}
