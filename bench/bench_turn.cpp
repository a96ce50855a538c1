// The request turn against the unit simulator at a line's pace: the panel's
// session (real serial control, real protocol core) polls elk-sim on a
// pseudo-terminal paced at each baud rate given, for a number of seconds.
// Prints status cycles per second against the limit the line sets (one
// cycle: the request's and the reply's transmission time plus the unit's
// think time), and, from the simulator's side, the quiet line between an
// answer and the next request and how many requests found the unit holding
// another.
//
//   tum_bench_turn [--seconds S] [--think MS] [BAUD ...]   (default 10 s, 5 ms, 9600 115200)

#include "RequestScheduler.h"
#include "SerialControl.h"
#include "SimProcess.h"
#include "UnitSession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace {

constexpr int kRequestChars = 6; // "$c CD" CR
constexpr int kReplyChars = 79;  // "$c ", 72 characters of data, two digits, CR LF
constexpr int kCharBits = 10;    // start, 8 data bits, stop
constexpr int kWarmUpMs = 3000;

void wait(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Result {
    double cyclesPerSecond = 0;
    double limit = 0;
    QString gaps;
    QString inFlight;
};

bool measure(int baud, int seconds, int thinkMs, Result& result)
{
    SimProcess sim{QStringLiteral(ELK_SIM_PATH)};
    const QString device = sim.start({QStringLiteral("--baud"), QString::number(baud),
                                      QStringLiteral("--think-time"), QString::number(thinkMs)});
    if (device.isEmpty()) {
        std::fprintf(stderr, "elk-sim did not start\n");
        return false;
    }
    SerialControl comm;
    comm.setDeviceOverride(13, device);
    comm.setCommPort(13);
    comm.setSettings(QStringLiteral("%1,n,8,1").arg(baud));
    try {
        comm.setPortOpen(true);
    } catch (const SerialError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.description()));
        return false;
    }
    UnitSession session(comm);
    session.setStatusPollsDuringRecordLoads(UnitSession::kStatusPollDuringLoadMs);
    qint64 statusReplies = 0;
    QObject::connect(&session, &UnitSession::statusReceived, [&] { ++statusReplies; });
    session.startPolling();
    // The first poll is the watchdog's, two seconds on; then the table of
    // records (none here) and the plain cycle.
    wait(RequestScheduler::kWatchdogMs + kWarmUpMs);
    sim.command("gaps");
    sim.command("inflight");
    const qint64 before = statusReplies;
    QElapsedTimer clock;
    clock.start();
    wait(seconds * 1000);
    const double elapsed = clock.nsecsElapsed() / 1e9;
    result.cyclesPerSecond = double(statusReplies - before) / elapsed;
    const double cycleSeconds =
        double(kRequestChars + kReplyChars) * kCharBits / baud + thinkMs / 1000.0;
    result.limit = 1.0 / cycleSeconds;
    result.gaps = sim.command("gaps").mid(3);
    result.inFlight = sim.command("inflight").mid(3);
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    int seconds = 10;
    int thinkMs = 5;
    QList<int> bauds;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--seconds") && i + 1 < args.size())
            seconds = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--think") && i + 1 < args.size())
            thinkMs = args.at(++i).toInt();
        else
            bauds << args.at(i).toInt();
    }
    if (bauds.isEmpty())
        bauds = {9600, 115200};
    if (seconds <= 0 || thinkMs < 0 || bauds.contains(0)) {
        std::fprintf(stderr, "usage: tum_bench_turn [--seconds S] [--think MS] [BAUD ...]\n");
        return 2;
    }
    std::printf("turn: %d s measured per rate after %d s of warm-up, think time %d ms\n", seconds,
                (RequestScheduler::kWatchdogMs + kWarmUpMs) / 1000, thinkMs);
    int status = 0;
    for (const int baud : std::as_const(bauds)) {
        Result r;
        if (!measure(baud, seconds, thinkMs, r)) {
            status = 1;
            continue;
        }
        std::printf("turn: %6d baud: %.2f cycles/s, line's limit %.2f, %.1f %% of it\n", baud,
                    r.cyclesPerSecond, r.limit, 100.0 * r.cyclesPerSecond / r.limit);
        std::printf("turn: %6d baud: quiet line before a request, ms: %s\n", baud,
                    qPrintable(r.gaps));
        std::printf("turn: %6d baud: at the unit: %s\n", baud, qPrintable(r.inFlight));
        std::fflush(stdout);
    }
    return status;
}
