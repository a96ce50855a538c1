#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Pushes an open log file's data to the disk from a thread of its own, so
// that a slow disk (a USB stick, a network folder, a busy disk) never holds up
// the window. The window's thread keeps writing to the file itself; it only
// tells this worker that it wrote something.
//
// While data keeps coming, the worker syncs at most once an interval, counted
// from the end of one sync to the start of the next. A sync
// asked for with requestSync() runs as soon as the one under way (if any) has
// ended, and its outcome goes to the one who asked. A failure of an interval
// sync is kept, the first one only, until takeFailure() takes it.
//
// The worker touches nothing but the file handle it was given and its own
// fields below, which the mutex guards. The handle must stay open until the
// worker is stopped.
class LogSyncWorker : public QObject {
    Q_OBJECT
public:
    // Pushes what was written through `handle` to the disk; on failure returns
    // false with a reason. Runs on the worker's thread.
    using SyncFunction = std::function<bool(int handle, QString* reason)>;

    LogSyncWorker(int handle, SyncFunction sync, std::chrono::milliseconds interval);
    // Stops the thread without a last sync (see stop()).
    ~LogSyncWorker() override;

    // Data went to the file: an interval sync is due.
    void markWritten();

    // Asks for a sync now; returns its ticket. Any sync that starts after the
    // request covers it.
    quint64 requestSync();
    // Whether the sync of `ticket` (or a later one) has ended; if so its
    // failure reason, empty on success, goes to `reason`.
    bool finished(quint64 ticket, QString* reason) const;
    // Blocks until the sync of `ticket` has ended; returns its failure reason.
    QString waitFor(quint64 ticket);

    // The first interval sync failure not yet taken, or the empty text.
    QString takeFailure();
    bool hasFailure() const;

    // Ends the thread and joins it. With `lastSync`, data written since the
    // last sync is synced first (its outcome is not reported). Idempotent.
    void stop(bool lastSync);

signals:
    // A sync ended; `ticket` is the last requested sync it covers. Emitted on
    // the worker's thread.
    void syncFinished(quint64 ticket);

private:
    void run();

    const int m_handle;
    const SyncFunction m_sync;
    const std::chrono::milliseconds m_interval;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;     // the worker waits for work here
    std::condition_variable m_finished; // waitFor() waits here
    bool m_written = false;
    bool m_stop = false;
    bool m_lastSync = false;
    quint64 m_requested = 0;
    quint64 m_done = 0;
    QString m_doneReason;
    QString m_failure;
    std::chrono::steady_clock::time_point m_lastEnd{};

    std::thread m_thread;
};
