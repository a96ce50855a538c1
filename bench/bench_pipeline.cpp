// Received text throughput: a recorded conversation of the unit (status and
// record replies with junk lines between them) fed through the receive path
// of the panel (SerialControl input -> code page -> ProcessReceivedText ->
// reply dispatch -> PanelReplies -> next request) with the real terminal
// widget, in chunks of 1, 8, 64 and 1024 bytes, without a log, with one, and
// with one synced after every chunk on the window's thread (the earlier
// arrangement, for comparison).
//
// Then a slow disk: the same conversation arriving in real time at 9600 baud
// with the log open and a stand-in sync that takes 20 or 50 ms, as a USB
// stick or a network folder would; and, for comparison, the same with that
// wait on the window's thread after every chunk, as when each chunk was
// synced there.

#include "AlarmRecords.h"
#include "BenchSupport.h"
#include "CodePage.h"
#include "CommandLine.h"
#include "LogFile.h"
#include "PanelReplies.h"
#include "ProtocolCore.h"
#include "RecordGrid.h"
#include "TerminalView.h"
#include "UnitModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr qsizetype kStreamBytes = 256 * 1024;
constexpr int kRecordEvery = 300;    // replies between two new records at the unit
constexpr int kJunkLineEvery = 7;    // replies between two junk lines
constexpr int kJunkPrefixEvery = 13; // replies preceded by junk without a line feed
constexpr double kMinSeconds = 0.5;  // each case runs whole passes for at least this long...
constexpr double kMaxSeconds = 1.5;  // ...and stops, mid-pass if need be, after this long
constexpr int kChunkSizes[] = {1, 8, 64, 1024};
constexpr double kBaudRates[] = {115200.0, 256000.0};
constexpr double kSlowLineBytesPerSecond = 9600.0 / 10.0;
constexpr int kSlowLineSeconds = 3;
constexpr int kSlowLineTickMs = 1; // how often the "port" hands over what arrived

QDateTime fixedClock()
{
    return QDateTime(QDate(2010, 11, 21), QTime(9, 5, 7));
}

// The panel's receive path without a window: the core, the reply handlers
// with a record grid and field sink, the terminal box, optionally a log.
struct Panel {
    BenchSerialControl comm;
    DeviceState state;
    ProtocolCore core{comm, state};
    AlarmRecords records;
    RecordGrid grid;
    BenchPanelFields fields;
    PanelReplies replies{state, core.scheduler.PendingRequest, records, fields};
    bool localEcho = false;
    TerminalView terminal{comm, localEcho};

    explicit Panel(LogSink* log)
    {
        replies.setClock(fixedClock);
        core.scheduler.setClock(fixedClock);
        registerPanelReplyHandlers(core, replies);
        core.setStatusPanel([](const QString&) {});
        core.pipeline.setTerminal(&terminal);
        core.pipeline.setLog(log);
        grid.resetForStartup();
        grid.showRecords(&records);
        terminal.resize(417, 437);
        terminal.show();
        state.SeenRecordIndex = kNoRecordSeen;
        core.scheduler.PendingRequest = QStringLiteral("c");
    }
};

// Records what the unit model sends to the panel's own requests, with junk
// added: each request the panel writes goes to the model, and the model's
// reply both goes into the stream and back to the panel.
QByteArray recordStream(int* replies)
{
    qint64 lineMs = 0;
    UnitSettings settings;
    settings.clockSeconds = UnitModel::secondsSince2000(2010, 11, 21, 9, 5, 3);
    settings.recordCapacity = 24;
    UnitModel model([&lineMs] { return lineMs; }, settings);
    model.addRecord({settings.clockSeconds - 600, 0x81, 235});

    BenchSerialControl comm;
    DeviceState state;
    ProtocolCore core(comm, state);
    AlarmRecords records;
    BenchPanelFields fields;
    PanelReplies panelReplies(state, core.scheduler.PendingRequest, records, fields);
    panelReplies.setClock(fixedClock);
    registerPanelReplyHandlers(core, panelReplies);
    state.SeenRecordIndex = kNoRecordSeen;
    core.scheduler.PendingRequest = QStringLiteral("c");
    core.scheduler.SendPendingRequest();

    QByteArray stream;
    int count = 0;
    while (stream.size() < kStreamBytes) {
        const QByteArray request = CodePage::toBytes(comm.lastWritten);
        lineMs += 250;
        if (count % kRecordEvery == kRecordEvery - 1)
            model.addRecord({model.clockSeconds(), 0x10 << (count % 4), 240 + count % 50});
        QByteArray piece;
        if (count % kJunkLineEvery == kJunkLineEvery - 1)
            piece += "JUNK line noise 0123456789 *** \r\n";
        if (count % kJunkPrefixEvery == kJunkPrefixEvery - 1)
            piece += "xy~";
        const QByteArray reply = model.respond(request);
        if (reply.isEmpty())
            break; // the model refused the panel's request: nothing more to record
        piece += reply;
        stream += piece;
        ++count;
        comm.incoming = piece;
        core.receive();
    }
    *replies = count;
    return stream;
}

struct CaseResult {
    qint64 bytes = 0;
    double seconds = 0;
    double cpuSeconds = 0; // the window thread's CPU time over the same passes
    long requests = 0;
    bool partial = false;
};

enum class LogMode {
    Off,
    On,
    // The earlier arrangement, modelled for comparison: each chunk written
    // and then fsync'ed on the window's thread before the pipeline goes on.
    SyncEachChunk,
};

const char* logModeName(LogMode mode)
{
    switch (mode) {
    case LogMode::Off:
        return "off";
    case LogMode::On:
        return "on";
    case LogMode::SyncEachChunk:
        return "sync/chunk";
    }
    return "";
}

class SyncEachChunkLog : public LogSink {
public:
    SyncEachChunkLog(LogFile& log, const QString& path) : m_log(log), m_sameFile(path)
    {
        m_sameFile.open(QIODevice::ReadOnly);
    }
    bool isLogOpen() const override { return m_log.isLogOpen(); }
    void WriteLogChunk(const QString& chunk) override
    {
        m_log.WriteLogChunk(chunk);
        QString reason;
        LogFile::syncToDisk(m_sameFile.handle(), &reason);
    }

private:
    LogFile& m_log;
    QFile m_sameFile; // fsync of any handle pushes the file's data
};

CaseResult runCase(const QByteArray& stream, int chunk, LogMode mode, bool paintEachChunk,
                   const QString& logDir)
{
    BenchPrompts prompts;
    LogFile log(prompts);
    std::unique_ptr<SyncEachChunkLog> syncEachChunk;
    LogSink* sink = nullptr;
    if (mode != LogMode::Off) {
        const QString path = logDir + QStringLiteral("/pipeline-%1-%2-%3.log")
                                          .arg(chunk)
                                          .arg(paintEachChunk ? "paint" : "nopaint")
                                          .arg(int(mode));
        log.setFileChooser([path] { return path; });
        if (mode == LogMode::SyncEachChunk)
            log.setSyncFunction([](int, QString*) { return true; });
        log.OpenLogFile();
        if (!log.isLogOpen()) {
            std::fprintf(stderr, "could not open the log %s\n", qPrintable(path));
            return {};
        }
        sink = &log;
        if (mode == LogMode::SyncEachChunk) {
            syncEachChunk = std::make_unique<SyncEachChunkLog>(log, path);
            sink = syncEachChunk.get();
        }
    }

    CaseResult result;
    const double started = Bench::wallSeconds();
    while (!result.partial && result.seconds < kMinSeconds) {
        // A fresh panel per pass, made outside the timed part, so that every
        // pass follows the conversation the stream was recorded from.
        auto panel = std::make_unique<Panel>(sink);
        QApplication::processEvents();
        const double passStart = Bench::wallSeconds();
        const double passCpuStart = Bench::threadCpuSeconds();
        qsizetype at = 0;
        while (at < stream.size()) {
            panel->comm.incoming = stream.mid(at, chunk);
            at += panel->comm.incoming.size();
            panel->core.receive();
            if (paintEachChunk)
                QApplication::processEvents();
            // Look at the clock now and then only: it costs a system call.
            if ((at & 0xFFF) < chunk && Bench::wallSeconds() - started > kMaxSeconds) {
                result.partial = true;
                break;
            }
        }
        QApplication::processEvents();
        result.seconds += Bench::wallSeconds() - passStart;
        result.cpuSeconds += Bench::threadCpuSeconds() - passCpuStart;
        result.bytes += at;
        result.requests += panel->comm.writes;
    }
    if (!prompts.messages.isEmpty())
        std::printf("  (the log asked %lld question(s): %s)\n",
                    static_cast<long long>(prompts.messages.size()),
                    qPrintable(prompts.messages.first()));
    return result;
}

// Stand-in for a slow disk under the log's sync (a slow disk cannot be had
// here): waits `delay`, then syncs for real. Notes when each sync began and
// ended.
class SlowDisk {
public:
    struct Sync {
        double started = 0;
        double ended = 0;
    };

    explicit SlowDisk(std::chrono::milliseconds delay) : m_delay(delay) {}

    LogFile::SyncFunction function()
    {
        return [this](int handle, QString* reason) {
            Sync sync;
            sync.started = Bench::wallSeconds();
            std::this_thread::sleep_for(m_delay);
            const bool synced = LogFile::syncToDisk(handle, reason);
            sync.ended = Bench::wallSeconds();
            std::lock_guard lock(m_mutex);
            m_syncs.push_back(sync);
            return synced;
        };
    }
    std::vector<Sync> syncs() const
    {
        std::lock_guard lock(m_mutex);
        return m_syncs;
    }

private:
    const std::chrono::milliseconds m_delay;
    mutable std::mutex m_mutex;
    std::vector<Sync> m_syncs;
};

// The log as the pipeline sees it, timing how long the window's thread spends
// in it. With `inlineWait` it also waits that long after every chunk, on the
// window's thread: the earlier arrangement, a sync per chunk there, modelled.
class TimedLog : public LogSink {
public:
    TimedLog(LogFile& log, std::chrono::milliseconds inlineWait)
        : m_log(log), m_inlineWait(inlineWait)
    {
    }
    bool isLogOpen() const override { return m_log.isLogOpen(); }
    void WriteLogChunk(const QString& chunk) override
    {
        const double start = Bench::wallSeconds();
        m_log.WriteLogChunk(chunk);
        if (m_inlineWait.count() > 0)
            std::this_thread::sleep_for(m_inlineWait);
        const double spent = Bench::wallSeconds() - start;
        seconds += spent;
        longest = std::max(longest, spent);
    }
    double seconds = 0;
    double longest = 0; // the longest single call

private:
    LogFile& m_log;
    const std::chrono::milliseconds m_inlineWait;
};

struct PacedResult {
    qint64 due = 0;     // bytes the line had delivered by the end
    qint64 handled = 0; // bytes the panel had taken by then
    double maxLagMs = 0;
    double gapP99Ms = 0;
    double gapMaxMs = 0;
    double inLogShare = 0; // of the window thread's wall time
    double inLogMaxMs = 0; // the longest the window thread spent in the log at once
    long requests = 0;
    size_t syncs = 0;          // while the line ran; the last one, at close, not counted
    double minSyncIdleMs = -1; // shortest time from the end of one sync to the next
    QStringList messages;
};

// The stream arrives at 9600 baud in real time; every tick the event loop
// hands the receive path every byte that has arrived since, as a serial port
// does. Lag: how long the oldest waiting byte had waited when it was handed
// over. Gap: time between two ticks, i.e. how long the window's event loop
// was kept from turning.
PacedResult runPaced(const QByteArray& stream, std::chrono::milliseconds syncDelay,
                     bool syncOnWindowThread, const QString& logDir)
{
    BenchPrompts prompts;
    LogFile log(prompts);
    SlowDisk disk(syncDelay);
    // The modelled earlier arrangement waits on the window's thread instead.
    if (syncOnWindowThread)
        log.setSyncFunction([](int, QString*) { return true; });
    else
        log.setSyncFunction(disk.function());
    const QString path = logDir + QStringLiteral("/paced-%1-%2.log")
                                      .arg(syncDelay.count())
                                      .arg(syncOnWindowThread ? "window" : "thread");
    log.setFileChooser([path] { return path; });
    log.OpenLogFile();
    PacedResult result;
    if (!log.isLogOpen()) {
        std::fprintf(stderr, "could not open the log %s\n", qPrintable(path));
        return result;
    }
    TimedLog timed(log, syncOnWindowThread ? syncDelay : std::chrono::milliseconds(0));
    Panel panel(&timed);
    QApplication::processEvents();

    const qint64 lineBytes =
        std::min<qint64>(stream.size(), qint64(kSlowLineBytesPerSecond * kSlowLineSeconds));
    std::vector<double> gaps;
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(kSlowLineTickMs);
    const double start = Bench::wallSeconds();
    double lastTick = start;
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        const double now = Bench::wallSeconds();
        gaps.push_back((now - lastTick) * 1000.0);
        lastTick = now;
        const qint64 due =
            std::min<qint64>(lineBytes, qint64((now - start) * kSlowLineBytesPerSecond));
        result.due = due;
        if (due > result.handled) {
            // The oldest waiting byte arrived when the line had carried
            // `handled` + 1 bytes.
            const double arrived = start + double(result.handled + 1) / kSlowLineBytesPerSecond;
            result.maxLagMs = std::max(result.maxLagMs, (now - arrived) * 1000.0);
            panel.comm.incoming = stream.mid(result.handled, due - result.handled);
            result.handled = due;
            panel.core.receive();
        }
        if (now - start >= kSlowLineSeconds)
            loop.quit();
    });
    tick.start();
    loop.exec();
    tick.stop();
    const double wall = Bench::wallSeconds() - start;

    result.gapP99Ms = Bench::percentile(gaps, 0.99);
    result.gapMaxMs = Bench::percentile(gaps, 1.0);
    result.inLogShare = wall > 0 ? timed.seconds / wall : 0;
    result.inLogMaxMs = timed.longest * 1000.0;
    result.requests = panel.comm.writes;
    // The syncs while the line ran; the last one, at close, is asked for and
    // does not wait for the interval.
    const std::vector<SlowDisk::Sync> syncs = disk.syncs();
    log.CloseLogFile();
    result.syncs = syncs.size();
    for (size_t i = 1; i < syncs.size(); ++i) {
        const double idle = (syncs[i].started - syncs[i - 1].ended) * 1000.0;
        if (result.minSyncIdleMs < 0 || idle < result.minSyncIdleMs)
            result.minSyncIdleMs = idle;
    }
    result.messages = prompts.messages;
    return result;
}

// The cases to run: every one unless the command line names some.
struct Selection {
    QList<int> chunks;
    QList<LogMode> logs;
    QList<bool> paints;
    bool slowDisk = true;

    bool parse(const QStringList& args)
    {
        bool filtered = false;
        for (int i = 1; i < args.size(); ++i) {
            const QString& a = args[i];
            const QString value = i + 1 < args.size() ? args[i + 1] : QString();
            if (a == QLatin1String("--no-slow-disk")) {
                slowDisk = false;
                continue;
            }
            ++i;
            filtered = true;
            if (a == QLatin1String("--chunk") && value.toInt() > 0)
                chunks << value.toInt();
            else if (a == QLatin1String("--log") && value == QLatin1String("off"))
                logs << LogMode::Off;
            else if (a == QLatin1String("--log") && value == QLatin1String("on"))
                logs << LogMode::On;
            else if (a == QLatin1String("--log") && value == QLatin1String("sync"))
                logs << LogMode::SyncEachChunk;
            else if (a == QLatin1String("--repaint") && value == QLatin1String("each-chunk"))
                paints << true;
            else if (a == QLatin1String("--repaint") && value == QLatin1String("end-of-pass"))
                paints << false;
            else
                return false;
        }
        if (chunks.isEmpty())
            chunks = {std::begin(kChunkSizes), std::end(kChunkSizes)};
        if (logs.isEmpty())
            logs = {LogMode::Off, LogMode::On, LogMode::SyncEachChunk};
        if (paints.isEmpty())
            paints = {true, false};
        if (filtered)
            slowDisk = false;
        return true;
    }
};

} // namespace

int main(int argc, char** argv)
{
    Bench::ensureOffscreen();
    // As the panel program does: the fixed clock of the replies makes local times.
    nameSystemTimeZone();
    choosePlainEventLoop();
    QApplication app(argc, argv);
    Selection selection;
    if (!selection.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr,
                     "usage: %s [--chunk 1|8|64|1024]... [--log off|on|sync]... "
                     "[--repaint each-chunk|end-of-pass]... [--no-slow-disk]\n"
                     "with no option every case and the slow disk run\n",
                     argv[0]);
        return 2;
    }
    std::printf("pipeline benchmark; %s\n", qPrintable(Bench::buildDescription()));

    int replies = 0;
    const QByteArray stream = recordStream(&replies);
    std::printf("recorded stream: %lld bytes, %d replies with junk lines between them\n",
                static_cast<long long>(stream.size()), replies);

    QTemporaryDir logDir;
    if (!logDir.isValid()) {
        std::fprintf(stderr, "no temporary folder for the log\n");
        return 1;
    }

    std::printf("%-6s %-10s %-11s %12s %9s %9s %9s %12s %9s\n", "chunk", "log", "repaint",
                "bytes/s", "x115200", "x256000", "requests", "bytes/cpu-s", "cpu x256k");
    for (const bool paint : {true, false}) {
        if (!selection.paints.contains(paint))
            continue;
        for (const LogMode mode : {LogMode::Off, LogMode::On, LogMode::SyncEachChunk}) {
            if (!selection.logs.contains(mode))
                continue;
            for (const int chunk : kChunkSizes) {
                if (!selection.chunks.contains(chunk))
                    continue;
                const CaseResult r = runCase(stream, chunk, mode, paint, logDir.path());
                const double rate = r.seconds > 0 ? double(r.bytes) / r.seconds : 0.0;
                const double cpuRate = r.cpuSeconds > 0 ? double(r.bytes) / r.cpuSeconds : 0.0;
                std::printf("%-6d %-10s %-11s %12.0f %9.1f %9.1f %9ld %12.0f %9.1f%s\n", chunk,
                            logModeName(mode), paint ? "each-chunk" : "end-of-pass", rate,
                            rate / (kBaudRates[0] / 10.0), rate / (kBaudRates[1] / 10.0),
                            r.requests, cpuRate, cpuRate / (kBaudRates[1] / 10.0),
                            r.partial ? "  (stopped at the time cap)" : "");
                std::fflush(stdout);
            }
        }
    }
    std::printf("line rates: 115200 baud = 11520 bytes/s, 256000 baud = 25600 bytes/s "
                "(10 bits a byte); log \"sync/chunk\": each chunk fsync'ed on the window's "
                "thread, as before the sync thread; bytes/cpu-s: bytes per second of the window "
                "thread's own CPU time, which other programs on a busy machine disturb less "
                "than the wall clock\n");
    if (!selection.slowDisk)
        return 0;

    std::printf("\nslow disk: a 9600-baud line (960 bytes/s) in real time for %d s, every "
                "byte that has arrived handed over each %d ms; log open, stand-in sync that "
                "waits before a real fsync\n",
                kSlowLineSeconds, kSlowLineTickMs);
    std::printf("%-13s %5s %6s %8s %8s %8s %8s %8s %10s %9s %6s %9s\n", "sync runs on", "wait",
                "due", "handled", "lag max", "gap p99", "gap max", "in log", "log max", "requests",
                "syncs", "idle min");
    struct SlowCase {
        int delayMs;
        bool onWindowThread;
    };
    for (const SlowCase c : {SlowCase{20, false}, SlowCase{50, false}, SlowCase{20, true}}) {
        const PacedResult r =
            runPaced(stream, std::chrono::milliseconds(c.delayMs), c.onWindowThread, logDir.path());
        const QString syncs =
            c.onWindowThread ? QStringLiteral("-") : QString::number(qulonglong(r.syncs));
        const QString idle = r.minSyncIdleMs >= 0
                                 ? QStringLiteral("%1 ms").arg(r.minSyncIdleMs, 0, 'f', 0)
                                 : QStringLiteral("-");
        std::printf("%-13s %3d ms %6lld %8lld %5.1f ms %5.1f ms %5.1f ms %7.1f %% %7.2f ms %9ld "
                    "%6s %9s\n",
                    c.onWindowThread ? "window (old)" : "sync thread", c.delayMs,
                    static_cast<long long>(r.due), static_cast<long long>(r.handled), r.maxLagMs,
                    r.gapP99Ms, r.gapMaxMs, r.inLogShare * 100.0, r.inLogMaxMs, r.requests,
                    qPrintable(syncs), qPrintable(idle));
        if (!r.messages.isEmpty())
            std::printf("  (the log asked %lld question(s): %s)\n",
                        static_cast<long long>(r.messages.size()), qPrintable(r.messages.first()));
        std::fflush(stdout);
    }
    std::printf("lag: how long the oldest waiting byte had waited when the panel took it; "
                "gap: time between two turns of the event loop; in log: share of the window "
                "thread's time spent in the log; log max: the longest it spent there at once; "
                "syncs: while the line ran (the last one, at "
                "close, not counted); idle min: shortest time from the end of one sync to the "
                "start of the next; \"window (old)\": the same wait on the window's thread after "
                "every chunk, as when each chunk was synced there\n");
    return 0;
}
