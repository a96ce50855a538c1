/*
 * Reads the clocks and the kernel's memory figures for the benchmarks and turns samples into
 * percentiles. The clock functions share one reader, and the benchmarks subtract two readings of
 * the same clock. Memory goes from the text of /proc to numbers in kB and from there to a line in
 * MB.
 */
#include "BenchSupport.h"

#include "CommandLine.h"

#include <QAbstractEventDispatcher>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace Bench {

// A variable that is set but empty counts as not set.
void ensureOffscreen()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

QString buildDescription()
{
    QString text = QStringLiteral("build: %1").arg(QStringLiteral(TUM_BENCH_BUILD_TYPE));
#ifdef TUM_BENCH_SANITIZED
    text += QStringLiteral(", sanitizers: address,undefined (figures are NOT release figures)");
#else
    text += QStringLiteral(", sanitizers: none");
#endif
    text += QStringLiteral(", Qt %1, platform %2")
                .arg(QString::fromLatin1(qVersion()),
                     QString::fromLocal8Bit(qgetenv("QT_QPA_PLATFORM")));
    // There is a dispatcher only once the application object exists; before that the line says
    // nothing of the event loop.
    if (QAbstractEventDispatcher::instance())
        text += onGlibEventLoop() ? QStringLiteral(", event loop GLib")
                                  : QStringLiteral(", event loop plain");
    return text;
}

namespace {
double secondsOf(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Gives the number after `key`, without its unit, or -1 when the key is missing: "VmRSS:  2048 kB"
// gives 2048.
long statusField(const QByteArray& status, const char* key)
{
    const qsizetype at = status.indexOf(key);
    if (at < 0)
        return -1;
    const qsizetype from = at + qsizetype(qstrlen(key));
    const qsizetype end = status.indexOf('\n', from);
    QByteArray value = status.mid(from, end < 0 ? -1 : end - from);
    value = value.trimmed();
    if (value.endsWith("kB"))
        value.chop(2);
    return value.trimmed().toLong();
}
} // namespace

double wallSeconds()
{
    return secondsOf(CLOCK_MONOTONIC);
}
double processCpuSeconds()
{
    return secondsOf(CLOCK_PROCESS_CPUTIME_ID);
}
double threadCpuSeconds()
{
    return secondsOf(CLOCK_THREAD_CPUTIME_ID);
}

Memory readMemory()
{
    // /proc files report a size of 0: read them as a stream.
    Memory memory;
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (!file)
        return memory;
    QByteArray status;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        status.append(buffer, qsizetype(n));
    std::fclose(file);
    memory.peakKb = statusField(status, "VmHWM:");
    memory.residentKb = statusField(status, "VmRSS:");
    return memory;
}

QString formatMemory(const Memory& memory)
{
    return QStringLiteral("peak (VmHWM) %1 MB, resident (VmRSS) %2 MB")
        .arg(double(memory.peakKb) / 1024.0, 0, 'f', 1)
        .arg(double(memory.residentKb) / 1024.0, 0, 'f', 1);
}

// Takes its own copy, so sorting leaves the caller's order alone.
double percentile(std::vector<double> samples, double fraction)
{
    if (samples.empty())
        return 0.0;
    std::sort(samples.begin(), samples.end());
    // Nearest rank.
    const auto rank = static_cast<size_t>(std::ceil(fraction * double(samples.size())));
    // Ranks start at 1, so the clamp turns fraction 0 into the smallest sample. Ten samples at
    // 0.99 give ceil(9.9) = 10, the largest.
    return samples[std::clamp<size_t>(rank, 1, samples.size()) - 1];
}

// An even count gives the lower middle sample, not a mean: 1, 2, 3, 4 gives 2.
double median(std::vector<double> samples)
{
    return percentile(std::move(samples), 0.5);
}

} // namespace Bench
