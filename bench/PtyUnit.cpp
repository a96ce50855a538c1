/*
 * Plays the unit on the controller end of a pseudo-terminal, in a thread that reads requests, asks
 * the model for a reply and writes it. Other threads steer it through atomics: they ask for junk,
 * silence it or stop it, and the loop looks at these between polls of at most 50 ms. An object
 * serves one start, as the stop flag is not cleared again.
 */
#include "PtyUnit.h"

#include "BenchSupport.h"

#include <QElapsedTimer>

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

PtyUnit::PtyUnit(const UnitSettings& settings, size_t latencySlots) : m_settings(settings)
{
    char name[256] = {};
    if (::openpty(&m_controller, &m_device, name, nullptr, nullptr) != 0) {
        // With both at -1 isValid() is false and the destructor closes nothing.
        m_controller = m_device = -1;
        return;
    }
    // Raw mode turns off echo and line editing, so bytes pass unchanged. The controller is made
    // non-blocking, so a full line cannot hold up stop().
    termios tio{};
    ::tcgetattr(m_device, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(m_device, TCSANOW, &tio);
    ::fcntl(m_controller, F_SETFL, ::fcntl(m_controller, F_GETFL) | O_NONBLOCK);
    m_devicePath = QString::fromLocal8Bit(name);
    m_latency.assign(latencySlots + 1, 0.0);
}

PtyUnit::~PtyUnit()
{
    // The thread uses the controller, so it must end before the descriptors are closed.
    stop();
    if (m_controller >= 0)
        ::close(m_controller);
    if (m_device >= 0)
        ::close(m_device);
}

void PtyUnit::start(int recordEvery, std::function<void(long)> onReply)
{
    if (!isValid() || m_thread.joinable())
        return;
    m_thread = std::thread(
        [this, recordEvery, onReply = std::move(onReply)] { run(recordEvery, onReply); });
}

void PtyUnit::stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

void PtyUnit::writeJunk(qint64 bytes, int chunk)
{
    // The chunk size goes first: the thread uses it as soon as it sees bytes to write.
    m_junkChunk = chunk;
    m_junkToWrite += bytes;
}

double PtyUnit::threadCpuSeconds() const
{
    if (!const_cast<std::thread&>(m_thread).joinable())
        return 0.0;
    clockid_t clock{};
    if (pthread_getcpuclockid(const_cast<std::thread&>(m_thread).native_handle(), &clock) != 0)
        return 0.0;
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<double> PtyUnit::latencies(long from, long to) const
{
    std::vector<double> out;
    // The latency of reply n is stored when the next request arrives, before m_replies becomes n +
    // 1, so only entries below the count are final.
    to = std::min(to, m_replies.load());
    to = std::min<long>(to, long(m_latency.size()));
    for (long n = std::max(1L, from); n < to; ++n)
        out.push_back(m_latency[size_t(n)]);
    return out;
}

bool PtyUnit::writeAll(const char* data, qint64 size)
{
    qint64 done = 0;
    while (done < size && !m_stop) {
        const ssize_t n = ::write(m_controller, data + done, size_t(size - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            // The line is full: wait for room, but briefly, so that m_stop is looked at again.
            pollfd p{m_controller, POLLOUT, 0};
            ::poll(&p, 1, 50);
        }
    }
    return done == size;
}

void PtyUnit::run(int recordEvery, std::function<void(long)> onReply)
{
    QElapsedTimer lineTime;
    lineTime.start();
    UnitModel model([&lineTime] { return lineTime.elapsed(); }, m_settings);

    double replyWritten = -1.0; // when the last reply's last byte went out
    char buffer[4096];
    const QByteArray junk(64 * 1024, 'j');
    while (!m_stop) {
        // Junk first, when asked for: it goes out in the chunks asked for,
        // whatever the panel writes meanwhile.
        if (m_junkToWrite > 0) {
            // 10000 bytes in chunks of 4096 go out as 4096, 4096 and 1808.
            const qint64 n =
                std::min<qint64>({m_junkToWrite.load(), qint64(m_junkChunk), qint64(junk.size())});
            if (!writeAll(junk.constData(), n))
                break;
            m_junkToWrite -= n;
            m_junkWritten += n;
        }
        pollfd p{m_controller, POLLIN, 0};
        if (::poll(&p, 1, m_junkToWrite > 0 ? 0 : 50) <= 0)
            continue;
        const ssize_t n = ::read(m_controller, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        const double readAt = Bench::wallSeconds();
        if (!m_answering)
            continue;
        const long count = m_replies;
        // Only the first read after a reply is timed; later pieces of the same request find -1
        // here.
        if (replyWritten >= 0 && size_t(count) < m_latency.size()) {
            m_latency[size_t(count)] = readAt - replyWritten;
            replyWritten = -1.0;
        }
        const QByteArray reply = model.respond(QByteArray(buffer, n));
        if (reply.isEmpty())
            continue;
        // With recordEvery 1000, count 999 adds a record with 0x80 and 269. This reply is already
        // made, so it cannot show the record.
        if (recordEvery > 0 && (count + 1) % recordEvery == 0)
            model.addRecord({model.clockSeconds(), 0x01 << (count % 8), 230 + int(count % 40)});
        if (!writeAll(reply.constData(), reply.size()))
            break;
        replyWritten = Bench::wallSeconds();
        m_replies = count + 1;
        if (onReply)
            onReply(count + 1);
    }
}
