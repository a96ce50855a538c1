/*
 * Opens a pseudo-terminal in raw mode and plays the far side of the line through a non-blocking
 * controller descriptor. The loops check m_controller, so after closeController() or a failed
 * openpty() write() does nothing and reads come back empty.
 */
#include "PtyPair.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

PtyPair::PtyPair()
{
    char name[256] = {};
    if (::openpty(&m_controller, &m_device, name, nullptr, nullptr) != 0) {
        m_controller = m_device = -1;
        return;
    }
    // Raw mode keeps the terminal layer from echoing bytes or translating CR and LF, so both ends
    // see exactly what was sent.
    termios tio{};
    ::tcgetattr(m_device, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_device, TCSANOW, &tio);
    ::fcntl(m_controller, F_SETFL, ::fcntl(m_controller, F_GETFL) | O_NONBLOCK);
    m_devicePath = QString::fromLocal8Bit(name);
}

PtyPair::~PtyPair()
{
    closeController();
    if (m_device >= 0)
        ::close(m_device);
}

void PtyPair::closeController()
{
    if (m_controller >= 0)
        ::close(m_controller);
    m_controller = -1;
}

void PtyPair::write(const QByteArray& bytes)
{
    qsizetype done = 0;
    while (m_controller >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(m_controller, bytes.constData() + done,
                                  static_cast<size_t>(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            // An error other than a full buffer or an interrupted call gives up, and the rest of
            // the bytes are dropped.
            break;
        } else {
            pollfd p{m_controller, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
    }
}

QByteArray PtyPair::readAvailable()
{
    QByteArray out;
    char buffer[4096];
    while (m_controller >= 0) {
        const ssize_t n = ::read(m_controller, buffer, sizeof buffer);
        if (n <= 0)
            break;
        out.append(buffer, n);
    }
    return out;
}

QByteArray PtyPair::readUntil(const std::function<bool(const QByteArray&)>& done, int timeoutMs)
{
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (!done(out) && timer.elapsed() < timeoutMs) {
        // The program's port lives in this thread's event loop in such tests, so without this it
        // could not answer while the test waits.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        out += readAvailable();
        if (done(out))
            break;
        pollfd p{m_controller, POLLIN, 0};
        ::poll(&p, 1, 5);
    }
    return out;
}

QByteArray PtyPair::readBytes(int count, int timeoutMs)
{
    return readUntil([count](const QByteArray& b) { return b.size() >= count; }, timeoutMs);
}
