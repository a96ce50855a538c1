// The request/reply cycle: the real main window (offscreen) polls the unit
// model over a pseudo-terminal as fast as the model answers. Prints the
// panel's CPU time per cycle and the time from a reply's last byte written
// to the next request's first byte read.

#include "BenchSupport.h"
#include "PanelOnPty.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <pthread.h>

namespace {

constexpr long kWarmUp = 2000;     // cycles before the measured ones
constexpr long kMeasured = 30000;  // measured cycles
constexpr int kRecordEvery = 1000; // a new alarm record every so many replies
constexpr int kTimeLimitMs = 120000;

struct Sample {
    double wall = 0;
    double process = 0;
    double panelThread = 0;
    double unitThread = 0;
};

double cpuOfThread(pthread_t thread)
{
    clockid_t clock{};
    if (pthread_getcpuclockid(thread, &clock) != 0)
        return 0.0;
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

} // namespace

int main(int argc, char** argv)
{
    Bench::ensureOffscreen();
    QApplication app(argc, argv);
    std::printf("cycle benchmark; %s\n", qPrintable(Bench::buildDescription()));

    UnitSettings settings;
    settings.recordCapacity = 16;
    PanelOnPty panel(settings, size_t(kWarmUp + kMeasured + 1));
    if (!panel.startUp())
        return 1;

    const pthread_t panelThread = pthread_self();
    Sample first;
    Sample last;
    QEventLoop loop;
    std::atomic<bool> done{false};
    // Runs on the unit's thread right after a reply is written.
    const auto onReply = [&](long count) {
        if (count != kWarmUp && count != kWarmUp + kMeasured)
            return;
        Sample s{Bench::wallSeconds(), Bench::processCpuSeconds(), cpuOfThread(panelThread),
                 Bench::threadCpuSeconds()};
        if (count == kWarmUp) {
            first = s;
        } else {
            last = s;
            done = true;
            QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
        }
    };
    panel.unit.start(kRecordEvery, onReply);
    QTimer::singleShot(kTimeLimitMs, &loop, &QEventLoop::quit);
    loop.exec();
    // Let the panel read the request that follows the last measured reply.
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
    const long replies = panel.unit.replies();
    const std::vector<double> latencies = panel.unit.latencies(kWarmUp, kWarmUp + kMeasured);
    panel.shutDown();

    if (!done) {
        std::printf("stopped at the time limit after %ld replies: no figures\n", replies);
        return 1;
    }
    const double cycles = double(kMeasured);
    const double wall = last.wall - first.wall;
    const double panelCpu = last.panelThread - first.panelThread;
    const double unitCpu = last.unitThread - first.unitThread;
    const double processCpu = last.process - first.process;
    std::printf("cycles measured: %ld (after %ld warm-up), %.0f cycles/s, window shown "
                "offscreen, records re-read every %d replies\n",
                kMeasured, kWarmUp, cycles / wall, kRecordEvery);
    std::printf("panel CPU per cycle (GUI thread):          %8.1f us\n", panelCpu / cycles * 1e6);
    std::printf("panel CPU per cycle (process - unit model): %8.1f us\n",
                (processCpu - unitCpu) / cycles * 1e6);
    std::printf("unit model thread CPU per cycle:           %8.1f us\n", unitCpu / cycles * 1e6);
    std::printf("reply last byte -> next request first byte: median %.1f us, p99 %.1f us, "
                "max %.1f us (%zu samples)\n",
                Bench::median(latencies) * 1e6, Bench::percentile(latencies, 0.99) * 1e6,
                Bench::percentile(latencies, 1.0) * 1e6, latencies.size());
    std::printf("panel messages shown: %lld\n",
                static_cast<long long>(panel.prompts.messages.size()));
    return 0;
}
