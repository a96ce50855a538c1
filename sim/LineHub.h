#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>
#include <queue>
#include <utility>
#include <vector>

class LineServer;
class QSocketNotifier;

// Serves many LineServers from one epoll set and one timer, so that the
// cost of a wake-up grows with the lines that have something to do, not
// with the lines there are: an event loop that polls every line's notifier
// asks the kernel about every pseudo-terminal at every turn, and with
// hundreds of lines that is most of the work. The event loop sees one
// descriptor; the pieces due within the same millisecond go out in one
// turn, as each line's own whole-millisecond timer would send them.
class LineHub : public QObject {
    Q_OBJECT
public:
    explicit LineHub(QObject* parent = nullptr);
    ~LineHub() override;

    // False with `error` set when the epoll set or its timer cannot be made.
    bool open(QString* error);
    // Takes over an open line's waiting (LineServer::driveFromOutside). The
    // line must outlive the hub or be removed first.
    bool add(LineServer* line, QString* error);
    void remove(LineServer* line);

private:
    void onReady();
    void wake(int index, qint64 inUs);
    void runDue();
    void armTimer();
    qint64 nowUs() const { return m_clock.nsecsElapsed() / 1000; }

    int m_epoll = -1;
    int m_timer = -1; // a timerfd in the epoll set
    QSocketNotifier* m_notifier = nullptr;
    QElapsedTimer m_clock;
    std::vector<LineServer*> m_lines; // by index; removed ones are nullptr
    std::vector<qint64> m_dueUs;      // when each line asked to be woken; -1: not
    // (time, index), earliest first; an entry whose time is no longer the
    // line's own is stale and skipped.
    using Entry = std::pair<qint64, int>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> m_queue;
    qint64 m_armedUs = -1; // when the timer fires; -1: disarmed
};
