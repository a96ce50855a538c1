// The request cycle through a device server's connection against the same
// cycle through a pseudo-terminal: the panel's session (real serial control,
// real protocol core) polls elk-sim --fast, which answers at once, for a
// number of seconds on each line in turn, round after round, so that a
// busy machine weighs on all three alike. Prints status cycles per second
// through the pseudo-terminal, tcp:// and rfc2217:// side by side, each
// network line as a share of the pseudo-terminal's, and the panel's CPU
// time per cycle. A request that waited for Nagle's algorithm and a
// delayed acknowledgement (40 ms) would show as 25 cycles/s or fewer.
//
//   tum_bench_network [--seconds S] [--rounds N]   (default 5 s, 3 rounds)

#include "SerialControl.h"
#include "SimProcess.h"
#include "UnitSession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace {

constexpr int kWarmUpMs = 1000;

void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

double processCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct Line {
    const char* name;
    QStringList arguments; // elk-sim's, besides --fast
    double cycles = 0;
    double seconds = 0;
    double cpu = 0;
};

// One run: cycles counted for `seconds` after a warm-up.
bool measure(Line& line, int seconds)
{
    SimProcess sim{QStringLiteral(ELK_SIM_PATH)};
    const QString device = sim.start(QStringList{QStringLiteral("--fast")} + line.arguments);
    if (device.isEmpty()) {
        std::fprintf(stderr, "elk-sim did not start\n");
        return false;
    }
    SerialControl comm;
    comm.setDeviceOverride(13, device);
    comm.setCommPort(13);
    try {
        comm.setPortOpen(true);
    } catch (const SerialError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.description()));
        return false;
    }
    UnitSession session(comm);
    qint64 replies = 0;
    QObject::connect(&session, &UnitSession::statusReceived, [&] { ++replies; });
    session.startPolling();
    // The first poll is the watchdog's, two seconds on.
    QElapsedTimer start;
    start.start();
    while (replies == 0 && start.elapsed() < 10000)
        wait(20);
    wait(kWarmUpMs);
    const qint64 before = replies;
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    wait(seconds * 1000);
    line.seconds += clock.nsecsElapsed() / 1e9;
    line.cycles += double(replies - before);
    line.cpu += processCpuSeconds() - cpuBefore;
    comm.setPortOpen(false);
    return replies > before;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    int seconds = 5;
    int rounds = 3;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--seconds") && i + 1 < args.size())
            seconds = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--rounds") && i + 1 < args.size())
            rounds = args.at(++i).toInt();
        else
            seconds = 0;
    }
    if (seconds <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: tum_bench_network [--seconds S] [--rounds N]\n");
        return 2;
    }
    Line lines[] = {
        {"pseudo-terminal", {}},
        {"tcp://", {QStringLiteral("--listen"), QStringLiteral("tcp:0")}},
        {"rfc2217://", {QStringLiteral("--listen"), QStringLiteral("rfc2217:0")}},
    };
    std::printf("network: elk-sim --fast, %d rounds of %d s on each line, in turn\n", rounds,
                seconds);
    for (int round = 0; round < rounds; ++round) {
        for (Line& line : lines) {
            if (!measure(line, seconds))
                return 1;
        }
    }
    const double ptyRate = lines[0].cycles / lines[0].seconds;
    for (const Line& line : lines) {
        const double rate = line.cycles / line.seconds;
        std::printf("network: %-16s %8.0f cycles/s  %5.1f %% of the pseudo-terminal's  "
                    "panel process CPU %6.1f us per cycle (simulator not counted)\n",
                    line.name, rate, 100.0 * rate / ptyRate, line.cpu / line.cycles * 1e6);
    }
    return 0;
}
