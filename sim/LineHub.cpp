/*
 * Waits on many lines' controller descriptors and one timerfd through a single epoll set, whose
 * own descriptor a QSocketNotifier gives to the event loop. onReady drains the readable lines at
 * once; a line that wants to send later calls wake, which files the time in a queue that runDue
 * works off and armTimer turns into a timer setting. A line's index in m_lines is also its slot in
 * m_dueUs, in the queue and in the epoll data, so indexes are not reused. open must succeed before
 * add.
 */
#include "LineHub.h"

#include "LineServer.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

// The timer's own slot in the epoll set; lines are numbered from 0.
constexpr quint64 kTimerSlot = ~quint64(0);
constexpr int kEventsPerCall = 64;

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

LineHub::LineHub(QObject* parent) : QObject(parent)
{
    m_clock.start();
}

LineHub::~LineHub()
{
    for (LineServer* line : m_lines) {
        if (line)
            line->driveFromOutside([](qint64) {});
    }
    if (m_timer >= 0)
        ::close(m_timer);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

bool LineHub::open(QString* error)
{
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kTimerSlot;
    if (m_epoll < 0 || m_timer < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_timer, &event) != 0) {
        if (error)
            *error = QStringLiteral("cannot make the lines' poll set: ") + systemError();
        return false;
    }
    m_notifier = new QSocketNotifier(m_epoll, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LineHub::onReady);
    return true;
}

bool LineHub::add(LineServer* line, QString* error)
{
    const int index = int(m_lines.size());
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = quint64(index);
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, line->controllerFd(), &event) != 0) {
        if (error)
            *error = QStringLiteral("cannot watch the line: ") + systemError();
        return false;
    }
    m_lines.push_back(line);
    m_dueUs.push_back(-1);
    // Both vectors need their slot before the line gets this callback, as wake indexes them
    // without a check.
    line->driveFromOutside([this, index](qint64 inUs) { wake(index, inUs); });
    return true;
}

void LineHub::remove(LineServer* line)
{
    for (size_t i = 0; i < m_lines.size(); ++i) {
        if (m_lines[i] != line)
            continue;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, line->controllerFd(), nullptr);
        // The old callback holds this hub and the index; an empty one keeps the line from queueing
        // more. The slot stays as nullptr so that the indexes of later lines, already stored in
        // epoll, remain right.
        line->driveFromOutside([](qint64) {});
        m_lines[i] = nullptr;
        m_dueUs[i] = -1;
    }
}

void LineHub::wake(int index, qint64 inUs)
{
    if (inUs < 0) {
        m_dueUs[size_t(index)] = -1;
        return;
    }
    const qint64 at = nowUs() + inUs;
    // Asking again replaces the earlier time: the old queue entry stays, but it no longer matches
    // and is skipped.
    m_dueUs[size_t(index)] = at;
    m_queue.emplace(at, index);
    armTimer();
}

void LineHub::onReady()
{
    epoll_event events[kEventsPerCall];
    for (;;) {
        const int n = ::epoll_wait(m_epoll, events, kEventsPerCall, 0);
        if (n <= 0)
            break;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == kTimerSlot) {
                // Reading clears the timerfd; left unread it would stay readable and wake the
                // event loop again at once.
                quint64 expirations = 0;
                [[maybe_unused]] const ssize_t r =
                    ::read(m_timer, &expirations, sizeof expirations);
                m_armedUs = -1;
                continue;
            }
            const auto index = size_t(events[i].data.u64);
            LineServer* line = index < m_lines.size() ? m_lines[index] : nullptr;
            if (line && !line->takeReceived())
                remove(line);
        }
        if (n < kEventsPerCall)
            break;
    }
    runDue();
}

void LineHub::runDue()
{
    const qint64 now = nowUs();
    while (!m_queue.empty() && m_queue.top().first <= now) {
        const auto [at, index] = m_queue.top();
        m_queue.pop();
        if (m_dueUs[size_t(index)] != at || !m_lines[size_t(index)])
            continue;
        // Cleared before sendDue, since a wake from inside it writes the line's next time here.
        m_dueUs[size_t(index)] = -1;
        // May ask to be woken again, later: it goes into the queue behind.
        m_lines[size_t(index)]->sendDue();
    }
    armTimer();
}

void LineHub::armTimer()
{
    while (!m_queue.empty() && m_dueUs[size_t(m_queue.top().second)] != m_queue.top().first)
        m_queue.pop();
    if (m_queue.empty())
        return;
    // At the next whole millisecond of the hub's clock at or after the
    // earliest piece: never before its time, and the pieces due within the
    // same millisecond share one turn.
    const qint64 at = (m_queue.top().first + 999) / 1000 * 1000;
    // With the earliest piece at 12,300 us, at is 13,000; a timer already set for then or sooner
    // stays, because armTimer runs again after it fires.
    if (m_armedUs >= 0 && m_armedUs <= at)
        return;
    // A zero it_value would disarm the timerfd, so a time already reached still waits 1 us.
    const qint64 delay = std::max<qint64>(1, at - nowUs());
    itimerspec spec{};
    spec.it_value.tv_sec = delay / 1'000'000;
    spec.it_value.tv_nsec = long(delay % 1'000'000) * 1000;
    ::timerfd_settime(m_timer, 0, &spec, nullptr);
    m_armedUs = at;
}
