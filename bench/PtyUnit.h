#pragma once

#include "UnitModel.h"

#include <QString>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

// The unit model on the far end of a pseudo-terminal pair, answering from a
// thread of its own: it blocks in poll() on the controller end, feeds what
// the panel wrote to the model and writes the model's reply back. The panel
// opens the device end as its serial port.
//
// Reply-to-request latency: the time from the return of the write() that put
// a reply's last byte on the line to the return of the read() that took the
// first byte the panel wrote after it (both CLOCK_MONOTONIC, taken by this
// thread). The thread's own CPU time is kept apart from the panel's.
class PtyUnit {
public:
    // Keeps the latencies of the first `latencySlots` replies (0: none).
    PtyUnit(const UnitSettings& settings, size_t latencySlots);
    ~PtyUnit();
    PtyUnit(const PtyUnit&) = delete;
    PtyUnit& operator=(const PtyUnit&) = delete;

    bool isValid() const { return m_controller >= 0; }
    QString devicePath() const { return m_devicePath; }

    // Starts answering. Every `recordEvery` replies (0: never) the unit
    // stores a new alarm record, so that the panel reads the records again.
    // `onReply` runs on the unit's thread after each reply written, with
    // the number of replies so far.
    void start(int recordEvery, std::function<void(long)> onReply = {});
    // Stops answering: requests are read and dropped from now on.
    void stopAnswering() { m_answering = false; }
    // Writes `bytes` bytes of junk without a line feed, in `chunk`-byte
    // writes, as fast as the panel takes them (stop answering first).
    void writeJunk(qint64 bytes, int chunk);
    // Ends the thread.
    void stop();

    long replies() const { return m_replies; }
    qint64 junkWritten() const { return m_junkWritten; }
    // CPU seconds the unit's thread has used so far.
    double threadCpuSeconds() const;
    // Latencies in seconds of the replies numbered [from, to) (1-based).
    std::vector<double> latencies(long from, long to) const;

private:
    void run(int recordEvery, std::function<void(long)> onReply);
    bool writeAll(const char* data, qint64 size);

    int m_controller = -1;
    int m_device = -1;
    QString m_devicePath;
    UnitSettings m_settings;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_answering{true};
    std::atomic<long> m_replies{0};
    std::atomic<qint64> m_junkToWrite{0};
    std::atomic<int> m_junkChunk{4096};
    std::atomic<qint64> m_junkWritten{0};
    // Written by the thread for reply n before m_replies becomes n, so
    // entries below replies() can be read from any thread.
    std::vector<double> m_latency;
};
