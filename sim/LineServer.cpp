#include "LineServer.h"

#include "UnitModel.h"

#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kRetryMs = 10;
// Replies no one reads pile up in the line; past this much the unit drops them.
constexpr qsizetype kMaxQueuedBytes = 65536;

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

LineServer::LineServer(UnitModel& model, QObject* parent) : QObject(parent), m_model(model)
{
    m_pauseTimer = new QTimer(this);
    m_pauseTimer->setSingleShot(true);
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

    m_readNotifier = new QSocketNotifier(m_controller, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &LineServer::onReadable);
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

void LineServer::onReadable()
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
            m_readNotifier->setEnabled(false);
            emit traffic(QStringLiteral("error"), systemError().toLocal8Bit());
        }
        break;
    }
    if (received.isEmpty())
        return;
    emit traffic(QStringLiteral("<-"), received);
    send(m_model.receive(received));
}

void LineServer::send(const TransmissionPlan& plan)
{
    if (plan.isEmpty())
        return;
    qsizetype queued = 0;
    for (const Transmission& t : std::as_const(m_queue))
        queued += t.bytes.size();
    if (queued > kMaxQueuedBytes) {
        emit traffic(QStringLiteral("dropped"), QByteArray());
        return;
    }
    m_queue += plan;
    if (!m_pauseTimer->isActive())
        pump();
}

void LineServer::pump()
{
    while (!m_queue.isEmpty()) {
        Transmission& next = m_queue.first();
        if (next.delayUs > 0) {
            // Round up to whole milliseconds: a pause never comes out shorter.
            m_pauseTimer->start((next.delayUs + 999) / 1000);
            next.delayUs = 0;
            return;
        }
        const ssize_t n = ::write(m_controller, next.bytes.constData(), size_t(next.bytes.size()));
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            m_queue.clear();
            return;
        }
        if (n > 0) {
            emit traffic(QStringLiteral("->"), next.bytes.left(n));
            next.bytes.remove(0, n);
        }
        if (!next.bytes.isEmpty()) {
            // The line's buffer is full: try the rest shortly.
            m_pauseTimer->start(kRetryMs);
            return;
        }
        m_queue.removeFirst();
    }
}
