/*
 * Spaces out the wakes of the event loop: the dispatcher's awake signal restarts a clock, and just
 * before the loop blocks again the thread sleeps off what is left of the interval.
 */
#include "LoopPace.h"

#include <QAbstractEventDispatcher>

#include <ctime>

LoopPace::LoopPace(int intervalUs, QObject* parent) : QObject(parent), m_intervalUs(intervalUs)
{
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (!dispatcher || intervalUs <= 0)
        return;
    connect(dispatcher, &QAbstractEventDispatcher::awake, this, [this] { m_sinceAwake.start(); });
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, [this] {
        if (!m_sinceAwake.isValid())
            return;
        // In nanoseconds: with 2000 us and 500 us spent since the wake, 1500000 are left to sleep.
        const qint64 left = qint64(m_intervalUs) * 1000 - m_sinceAwake.nsecsElapsed();
        if (left <= 0)
            return;
        const timespec wait{0, long(left)};
        ::nanosleep(&wait, nullptr);
    });
}
