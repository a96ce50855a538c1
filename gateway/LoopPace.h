#pragma once

#include <QElapsedTimer>
#include <QObject>

// The event loop of a gateway with many units wakes for every piece a line
// delivers (a reply comes in several, 16 ms of line time each), and every
// wake polls every line: with hundreds of lines most of the time goes to
// waking and polling. Kept from waking again sooner than `intervalUs`
// after its last wake, the loop takes what arrived meanwhile, on every line,
// in one wake. A piece then waits at most that long; the first after a
// quiet moment does not wait at all.
class LoopPace : public QObject {
    Q_OBJECT
public:
    // The pace of a site's gateway.
    static constexpr int kSiteIntervalUs = 2000;

    explicit LoopPace(int intervalUs, QObject* parent = nullptr);

private:
    int m_intervalUs;
    QElapsedTimer m_sinceAwake;
};
