/*
 * Runs one background thread that syncs a file handle, driven by flags and counters under one
 * mutex. Writers set a flag that leads to a paced sync, while explicit requests take rising ticket
 * numbers and skip the pacing. The loop in run() serves both, publishes each outcome under the
 * mutex and then signals it.
 */
#include "LogSyncWorker.h"

#include <QCoreApplication>

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(LogSyncWorker)
};
} // namespace

LogSyncWorker::LogSyncWorker(int handle, SyncFunction sync, std::chrono::milliseconds interval)
    : m_handle(handle), m_sync(std::move(sync)), m_interval(interval)
{
    // Started in the body, when every field run() uses has been constructed.
    m_thread = std::thread([this] { run(); });
}

LogSyncWorker::~LogSyncWorker()
{
    stop(false);
}

void LogSyncWorker::markWritten()
{
    std::lock_guard lock(m_mutex);
    // A flag still set means the worker has yet to start the sync that will cover this write too.
    if (m_written)
        return;
    m_written = true;
    m_wake.notify_one();
}

quint64 LogSyncWorker::requestSync()
{
    std::lock_guard lock(m_mutex);
    const quint64 ticket = ++m_requested;
    m_wake.notify_one();
    return ticket;
}

bool LogSyncWorker::finished(quint64 ticket, QString* reason) const
{
    std::lock_guard lock(m_mutex);
    if (m_done < ticket)
        return false;
    *reason = m_doneReason;
    return true;
}

QString LogSyncWorker::waitFor(quint64 ticket)
{
    std::unique_lock lock(m_mutex);
    m_finished.wait(lock, [this, ticket] { return m_done >= ticket || m_stop; });
    if (m_done < ticket)
        return Texts::tr("the log's sync was stopped");
    return m_doneReason;
}

bool LogSyncWorker::hasFailure() const
{
    std::lock_guard lock(m_mutex);
    return !m_failure.isEmpty();
}

QString LogSyncWorker::takeFailure()
{
    std::lock_guard lock(m_mutex);
    QString failure;
    // Emptying the field lets run() keep the next interval failure.
    failure.swap(m_failure);
    return failure;
}

void LogSyncWorker::stop(bool lastSync)
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
        m_lastSync = lastSync;
        m_wake.notify_one();
        m_finished.notify_all();
    }
    // Joined with the mutex released, because run() must lock it again to see m_stop and return.
    m_thread.join();
}

void LogSyncWorker::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || m_requested > m_done || m_written; });
        if (!m_stop && m_requested == m_done) {
            // Only newly written data: wait out the interval since the last
            // sync ended, unless someone asks for a sync meanwhile.
            m_wake.wait_until(lock, m_lastEnd + m_interval,
                              [this] { return m_stop || m_requested > m_done; });
        }
        if (m_stop && !(m_lastSync && m_written))
            return;

        const quint64 ticket = m_requested;
        // Cleared before the sync starts, so a write marked during it sets the flag again and gets
        // another sync.
        m_written = false;
        lock.unlock();
        QString reason;
        const bool synced = m_sync(m_handle, &reason);
        if (!synced && reason.isEmpty())
            reason = Texts::tr("the data could not be pushed to the disk");
        const auto ended = std::chrono::steady_clock::now();
        lock.lock();
        m_lastEnd = ended;

        // With m_done at 2, a sync that took ticket 3 answers that request; one that took 2 was an
        // interval sync, even if request 3 arrived meanwhile.
        if (ticket > m_done) {
            m_done = ticket;
            m_doneReason = synced ? QString() : reason;
        } else if (!synced && m_failure.isEmpty()) {
            m_failure = reason;
        }
        m_finished.notify_all();
        // Emitted unlocked, so a directly connected slot can call finished() without deadlock.
        lock.unlock();
        emit syncFinished(ticket);
        lock.lock();
    }
}
