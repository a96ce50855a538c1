// The request turn against the unit simulator at a line's pace: the panel's
// session (real serial control, real protocol core) polls elk-sim on a
// pseudo-terminal paced at each baud rate given, for a number of seconds.
// Prints status cycles per second against the limit the line sets (one
// cycle: the request's and the reply's transmission time plus the unit's
// think time), and, from the simulator's side, the quiet line between an
// answer and the next request and how many requests found the unit holding
// another. Then the unit stores a new record and the panel reads its 100
// records: the time that takes against the line's limit for them.
//
//   tum_bench_turn [--seconds S] [--think MS] [--trace] [BAUD ...]
//                  (default 10 s, 5 ms, 9600 115200; --trace: the simulator's
//                  trace of the line on standard error)

#include "RequestScheduler.h"
#include "SerialControl.h"
#include "SimProcess.h"
#include "UnitSession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kRequestChars = 6; // "$c CD" CR
constexpr int kReplyChars = 79;  // "$c ", 72 characters of data, two digits, CR LF
constexpr int kCharBits = 10;    // start, 8 data bits, stop
constexpr int kWarmUpMs = 3000;
constexpr int kRecordRequestChars = 8; // "$d 01" two digits CR
constexpr int kRecordReplyChars = 33;  // "$d ", 26 characters of data, two digits, CR LF
constexpr int kRecords = 100;

// The real control, noting when it last took received data.
class TimedSerialControl : public SerialControl {
public:
    QByteArray Input() override
    {
        sinceInput.start();
        return SerialControl::Input();
    }
    QElapsedTimer sinceInput;
};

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
    QString atOnce;
    double loadSeconds = -1;
    double loadLimit = 0;
};

bool measure(int baud, int seconds, int thinkMs, bool trace, Result& result)
{
    SimProcess sim{QStringLiteral(ELK_SIM_PATH)};
    QStringList arguments{QStringLiteral("--baud"),       QString::number(baud),
                          QStringLiteral("--think-time"), QString::number(thinkMs),
                          QStringLiteral("--records"),    QString::number(kRecords - 1)};
    if (trace)
        arguments << QStringLiteral("--trace");
    const QString device = sim.start(arguments);
    if (device.isEmpty()) {
        std::fprintf(stderr, "elk-sim did not start\n");
        return false;
    }
    TimedSerialControl comm;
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
    QList<qint64> quietUs, atOnceUs;
    QObject::connect(
        &session.scheduler(), &RequestScheduler::requestWritten, [&](QChar, bool afterQuiet) {
            (afterQuiet ? quietUs : atOnceUs).append(comm.sinceInput.nsecsElapsed() / 1000);
        });
    qint64 statusReplies = 0;
    QObject::connect(&session, &UnitSession::statusReceived, [&] { ++statusReplies; });
    bool firstLoad = false;
    QObject::connect(&session, &UnitSession::recordsReloaded, [&] { firstLoad = true; });
    session.startPolling();
    // The first poll is the watchdog's, two seconds on; then the table of
    // records, then the plain cycle.
    QElapsedTimer start;
    start.start();
    while (!firstLoad && start.elapsed() < 120'000)
        wait(50);
    wait(kWarmUpMs);
    sim.command("gaps");
    sim.command("inflight");
    quietUs.clear();
    atOnceUs.clear();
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
    // The panel's side: from the data that completed an answer to the next
    // request, for the requests that followed at once, and how many waited
    // for a quiet line.
    std::sort(atOnceUs.begin(), atOnceUs.end());
    if (!atOnceUs.isEmpty())
        result.atOnce = QStringLiteral("%1 requests at once after an answer (from its data: p50 "
                                       "%2 ms, p99 %3 ms), %4 after a quiet line")
                            .arg(atOnceUs.size())
                            .arg(atOnceUs.at(atOnceUs.size() / 2) / 1000.0, 0, 'f', 2)
                            .arg(atOnceUs.at(atOnceUs.size() * 99 / 100) / 1000.0, 0, 'f', 2)
                            .arg(quietUs.size());

    // A new record: the whole table is read again.
    QElapsedTimer load;
    QObject::connect(&session, &UnitSession::recordsSetUp, [&] { load.start(); });
    bool reloaded = false;
    QObject::connect(&session, &UnitSession::recordsReloaded, [&] {
        if (load.isValid() && !reloaded) {
            reloaded = true;
            result.loadSeconds = load.nsecsElapsed() / 1e9;
        }
    });
    sim.command("record 81 30.0");
    QElapsedTimer limit;
    limit.start();
    while (!reloaded && limit.elapsed() < 120'000)
        wait(50);
    result.loadLimit =
        kRecords *
        (double(kRecordRequestChars + kRecordReplyChars) * kCharBits / baud + thinkMs / 1000.0);
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    int seconds = 10;
    int thinkMs = 5;
    bool trace = false;
    QList<int> bauds;
    const QStringList args = app.arguments().mid(1);
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--seconds") && i + 1 < args.size())
            seconds = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--think") && i + 1 < args.size())
            thinkMs = args.at(++i).toInt();
        else if (args.at(i) == QLatin1String("--trace"))
            trace = true;
        else
            bauds << args.at(i).toInt();
    }
    if (bauds.isEmpty())
        bauds = {9600, 115200};
    if (seconds <= 0 || thinkMs < 0 || bauds.contains(0)) {
        std::fprintf(stderr,
                     "usage: tum_bench_turn [--seconds S] [--think MS] [--trace] [BAUD ...]\n");
        return 2;
    }
    std::printf("turn: %d s measured per rate, %d s after the first load of the records, think "
                "time %d ms\n",
                seconds, kWarmUpMs / 1000, thinkMs);
    int status = 0;
    for (const int baud : std::as_const(bauds)) {
        Result r;
        if (!measure(baud, seconds, thinkMs, trace, r)) {
            status = 1;
            continue;
        }
        std::printf("turn: %6d baud: %.2f cycles/s, line's limit %.2f, %.1f %% of it\n", baud,
                    r.cyclesPerSecond, r.limit, 100.0 * r.cyclesPerSecond / r.limit);
        std::printf("turn: %6d baud: quiet line before a request, ms: %s\n", baud,
                    qPrintable(r.gaps));
        std::printf("turn: %6d baud: at the unit: %s\n", baud, qPrintable(r.inFlight));
        std::printf("turn: %6d baud: the panel: %s\n", baud, qPrintable(r.atOnce));
        std::printf("turn: %6d baud: %d records read in %.2f s, the line's limit %.2f s "
                    "(%.1f %% of the time)\n",
                    baud, kRecords, r.loadSeconds, r.loadLimit,
                    100.0 * r.loadLimit / r.loadSeconds);
        std::fflush(stdout);
    }
    return status;
}
