#include "LineServer.h"

#include "UnitModel.h"

#include <QFile>
#include <QFileInfo>
#include <QMetaMethod>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr int kRetryMs = 10;
// Replies no one reads pile up in the line; past this much the unit drops them.
constexpr qsizetype kMaxQueuedBytes = 65536;
constexpr qsizetype kMaxGaps = 65536;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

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

LineServer::LineServer(UnitModel& model, const LineTiming& timing, QObject* parent)
    : QObject(parent), m_model(model), m_pacer(timing)
{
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

    if (!m_wake) {
        m_readNotifier = new QSocketNotifier(m_controller, QSocketNotifier::Read, this);
        connect(m_readNotifier, &QSocketNotifier::activated, this, &LineServer::onReadable);
    }
    return true;
}

bool LineServer::makeLink(const QString& path, QString* error)
{
    const QFileInfo existing(path);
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
    m_linkPath = path;
    return true;
}

bool LineServer::tracing() const
{
    static const QMetaMethod signal = QMetaMethod::fromSignal(&LineServer::traffic);
    return isSignalConnected(signal);
}

void LineServer::driveFromOutside(WakeRequest wake)
{
    m_wake = std::move(wake);
    m_pauseTimer->stop();
    delete m_readNotifier;
    m_readNotifier = nullptr;
}

void LineServer::onReadable()
{
    if (!takeReceived())
        m_readNotifier->setEnabled(false);
}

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
    if (received.isEmpty())
        return true;
    if (tracing())
        emit traffic(QStringLiteral("<-"), received);
    m_pacer.received(nowUs(), received.size());
    const int requestsBefore = m_model.requestsReceived();
    const TransmissionPlan reply = m_model.receive(received);
    const auto answers = int(std::count_if(reply.cbegin(), reply.cend(),
                                           [](const Transmission& t) { return t.endsAnswer; }));
    if (!admit(reply)) {
        countRequests(m_model.requestsReceived() - requestsBefore, 0);
        return true;
    }
    countRequests(m_model.requestsReceived() - requestsBefore, answers);
    m_pacer.queueReply(nowUs(), reply, m_model.slowThinkUs());
    pump();
    return true;
}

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
    QList<qint64> gaps = std::exchange(m_gapsUs, {});
    std::sort(gaps.begin(), gaps.end());
    const auto at = [&gaps](double fraction) {
        if (gaps.isEmpty())
            return 0.0;
        const auto i = std::min<qsizetype>(gaps.size() - 1, qsizetype(fraction * gaps.size()));
        return gaps.at(i) / 1000.0;
    };
    const auto upTo = [&gaps](qint64 ms) {
        return std::upper_bound(gaps.cbegin(), gaps.cend(), ms * 1000) - gaps.cbegin();
    };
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

void LineServer::send(const TransmissionPlan& plan)
{
    if (!admit(plan))
        return;
    m_pacer.queueNow(nowUs(), plan);
    pump();
}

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

void LineServer::pump()
{
    const qint64 now = nowUs();
    for (;;) {
        const QByteArray bytes = m_pacer.due(now);
        if (bytes.isEmpty())
            break;
        const ssize_t n = ::write(m_controller, bytes.constData(), size_t(bytes.size()));
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            m_pacer.clear();
            m_held = 0;
            wakeIn(-1);
            return;
        }
        if (n > 0) {
            if (tracing())
                emit traffic(QStringLiteral("->"), bytes.left(n));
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
    wakeIn(next < 0 ? -1 : std::max<qint64>(0, next - now));
}
