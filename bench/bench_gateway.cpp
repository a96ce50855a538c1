// The gateway's cost. Part one runs it in this process, as the program does
// (the unit's session, the gateway and its Mosquitto client on one event
// loop), against the unit model answering as fast as it can over a
// pseudo-terminal and a real broker (Debian's mosquitto on a free loopback
// port): CPU per cycle and memory over 100 000 cycles, publishing at most
// one status a second and after every reply. Part two starts ten gateway
// programs against ten simulator programs at the line's own pace, all on
// one broker, and prints each one's CPU and memory; part three does the same
// for one gateway over a minute.

#include "BenchSupport.h"
#include "BrokerProcess.h"
#include "Gateway.h"
#include "GatewayConfig.h"
#include "MqttClient.h"
#include "PtyUnit.h"
#include "SerialControl.h"
#include "UnitSession.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <unistd.h>
#include <vector>

namespace {

// The start readings are taken only after this many replies, which keeps the start-up out of the
// figures per cycle.
constexpr long kWarmUpCycles = 2000;
// Counted from the end of the warm-up within one run, so they must ascend: the mark 10000 comes
// 9000 cycles after the mark 1000.
constexpr long kCycleMarks[] = {1000, 10000, 50000, 100000};
constexpr int kRecordEvery = 1000;
// Ten minutes for each single wait, the warm-up and every mark, not for the whole run.
constexpr int kPhaseLimitMs = 600000;

constexpr int kUnits = 10;
// The programs run this long before their start readings, so that starting and connecting are not
// measured.
constexpr int kSettleSeconds = 10;
constexpr int kMeasureSeconds = 30;
constexpr int kAloneMeasureSeconds = 60;

// Flushes after each line: into a pipe or a file the output would otherwise stay in the buffer
// during the long waits.
void print(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Runs the event loop until `done` holds or the limit passes; false then.
bool runUntil(const std::function<bool()>& done, int limitMs)
{
    const QDeadlineTimer deadline(limitMs);
    // The condition is tested before the deadline, so one that already holds gives true even when
    // the time is up.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// CPU seconds (user and system) and memory of another process, from /proc.
struct ProcessFigures {
    // A total since that process started, so a measurement is the difference of two readings.
    double cpuSeconds = 0;
    Bench::Memory memory;
};

// A file that cannot be opened, as when the process is gone, leaves its figures at 0.
ProcessFigures readProcess(qint64 pid)
{
    ProcessFigures figures;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        // The command name may hold spaces and brackets itself, hence the search for the last
        // bracket. Skipping it and the space after it makes fields[0] field 3, so field 14 is
        // fields[11] and field 15 is fields[12]. The times are in clock ticks: at 100 ticks a
        // second, 250 + 50 ticks are 3 seconds.
        const QByteArray text = stat.readAll();
        // Fields after the command name in brackets: state is field 3,
        // utime 14 and stime 15.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            figures.cpuSeconds =
                double(fields[11].toLongLong() + fields[12].toLongLong()) / sysconf(_SC_CLK_TCK);
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            // Takes the first word after the key and drops the unit: "VmRSS:  20480 kB" gives
            // 20480. The key must be the one the line starts with, since only its length is used.
            const auto kb = [&](const char* key) {
                return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').value(0).toLong();
            };
            if (line.startsWith("VmHWM:"))
                figures.memory.peakKb = kb("VmHWM:");
            else if (line.startsWith("VmRSS:"))
                figures.memory.residentKb = kb("VmRSS:");
        }
    }
    return figures;
}

QString megabytes(long kb)
{
    return QString::number(kb / 1024.0, 'f', 1) + QStringLiteral(" MB");
}

// Part one: the gateway in this process for 100 000 cycles.
bool runInProcess(BrokerProcess& broker, int statusIntervalMs)
{
    print(QStringLiteral("\n-- in process, status %1 --")
              .arg(statusIntervalMs > 0
                       ? QStringLiteral("at most every %1 ms").arg(statusIntervalMs)
                       : QStringLiteral("after every reply")));
    UnitSettings settings;
    settings.recordCapacity = 16;
    // No latency slots: this benchmark looks at CPU time and memory only.
    PtyUnit unit(settings, 0);
    if (!unit.isValid()) {
        print(QStringLiteral("no pseudo-terminal"));
        return false;
    }

    GatewayConfig config;
    config.device = unit.devicePath();
    config.broker.host = QStringLiteral("127.0.0.1");
    config.broker.port = broker.port();
    config.unit = QStringLiteral("bench");
    // Declared before the gateway, so it is destroyed after it: the folder is there for as long as
    // the gateway object lives.
    const QTemporaryDir state;
    config.stateDir = state.path();
    config.statusIntervalMs = statusIntervalMs;

    // Each object is handed to a later one, and destruction runs the other way round, so the
    // gateway goes before the session and the client, and the session before the serial control.
    SerialControl comm;
    UnitSession session(comm);
    MqttClient client(config.brokerSettings());
    Gateway gateway(config, session, client);
    // What reached the broker, counted by a subscriber of its own that
    // writes to a file, so that reading it costs this thread nothing.
    QTemporaryDir folder;
    const QString received = folder.filePath(QStringLiteral("status.txt"));
    QProcess subscriber;
    subscriber.setStandardOutputFile(received);
    subscriber.start(QStringLiteral("mosquitto_sub"),
                     {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t",
                      config.topicRoot() + QStringLiteral("/status")});
    if (!folder.isValid() || !subscriber.waitForStarted(10000)) {
        print(QStringLiteral("mosquitto_sub could not start"));
        return false;
    }
    // mosquitto_sub ends each message with a line feed, so counting these counts statuses. The
    // whole file is read each time, which is why this is called only before and after the measured
    // cycles.
    const auto published = [&] {
        QFile file(received);
        return file.open(QIODevice::ReadOnly) ? long(file.readAll().count('\n')) : 0L;
    };

    // The peak belongs to the whole process and does not fall again, so a second call of this
    // function starts with the peak of the first.
    const Bench::Memory beforeStart = Bench::readMemory();
    gateway.start();
    unit.start(kRecordEvery);
    // Replies alone are not enough: the unit may answer before the broker connection stands, and
    // those cycles would lack the publishing that is to be measured.
    if (!runUntil([&] { return client.isConnected() && unit.replies() >= kWarmUpCycles; },
                  kPhaseLimitMs)) {
        print(QStringLiteral("the gateway did not get going"));
        return false;
    }
    print(QStringLiteral("%1 %2")
              .arg(QStringLiteral("before start:"), -28)
              .arg(Bench::formatMemory(beforeStart)));

    // Read afresh, since waiting for the connection can take the count beyond the warm-up. The
    // thread clock is that of the calling thread, whose event loop runs the gateway.
    const long startCycles = unit.replies();
    const double startThread = Bench::threadCpuSeconds();
    const double startUnit = unit.threadCpuSeconds();
    const double startWall = Bench::wallSeconds();
    const ProcessFigures startBroker = readProcess(broker.processId());
    const long startPublished = published();
    for (const long mark : kCycleMarks) {
        if (!runUntil([&] { return unit.replies() - startCycles >= mark; }, kPhaseLimitMs)) {
            print(QStringLiteral("stopped: %1 cycles not reached in time").arg(mark));
            return false;
        }
        print(QStringLiteral("%1 %2")
                  .arg(QStringLiteral("after %1 cycles:").arg(mark), -28)
                  .arg(Bench::formatMemory(Bench::readMemory())));
    }
    // The unit goes on answering after the last mark is seen, so the real count, 100000 or a
    // little more, is the divisor. The unit's CPU time has to be read before unit.stop(), after
    // which it is 0.
    const long cycles = unit.replies() - startCycles;
    const double wall = Bench::wallSeconds() - startWall;
    const double gatewayCpu = Bench::threadCpuSeconds() - startThread;
    const double unitCpu = unit.threadCpuSeconds() - startUnit;
    const double brokerCpu = readProcess(broker.processId()).cpuSeconds - startBroker.cpuSeconds;
    // The last statuses arrive before they are counted; with the unit
    // silent no more come.
    unit.stopAnswering();
    // The condition never holds, so this is a plain wait of 1.5 seconds with the event loop
    // running, in which the client can still send.
    runUntil([] { return false; }, 1500);
    const long statuses = published() - startPublished;

    print(QStringLiteral("cycles: %1 in %2 s (%3 a second)")
              .arg(cycles)
              .arg(wall, 0, 'f', 1)
              .arg(cycles / wall, 0, 'f', 0));
    // Seconds divided by cycles, in millionths: 4 s over 100000 cycles are 40 us.
    print(QStringLiteral("gateway CPU per cycle (its thread): %1 us")
              .arg(gatewayCpu / double(cycles) * 1e6, 0, 'f', 1));
    print(QStringLiteral("unit model thread CPU per cycle: %1 us")
              .arg(unitCpu / double(cycles) * 1e6, 0, 'f', 1));
    print(QStringLiteral("broker CPU per cycle: %1 us")
              .arg(brokerCpu / double(cycles) * 1e6, 0, 'f', 1));
    print(QStringLiteral("statuses seen by a subscriber: %1 (%2 a second)")
              .arg(statuses)
              .arg(statuses / wall, 0, 'f', 1));

    gateway.stop();
    unit.stop();
    subscriber.terminate();
    subscriber.waitForFinished(5000);
    return true;
}

// Parts two and three: `units` gateway programs, as many simulator
// programs, one broker, measured for `seconds`.
bool runPrograms(BrokerProcess& broker, int units, int seconds)
{
    // The first argument fills both places marked %1, as there is one simulator for each gateway.
    print(QStringLiteral("\n-- %1 gateway program(s), %1 simulator(s) at 9600 baud, one broker, "
                         "%2 s --")
              .arg(units)
              .arg(seconds));
    // Entry i of one list belongs to entry i of the other. The pointers are needed because a
    // QProcess can be neither copied nor moved.
    std::vector<std::unique_ptr<QProcess>> sims;
    std::vector<std::unique_ptr<QProcess>> gateways;
    const QTemporaryDir state; // the gateways' journals
    // Gateways end before simulators, so none loses its line while it is shutting down. It also
    // works on lists filled only in part, as the early returns below need.
    const auto cleanUp = [&] {
        for (auto& list : {&gateways, &sims}) {
            for (auto& process : *list) {
                process->terminate();
                // This is false as well for a program that has already ended; kill() then does
                // nothing.
                if (!process->waitForFinished(10000))
                    process->kill();
                process->waitForFinished(5000);
            }
        }
    };
    for (int i = 0; i < units; ++i) {
        auto sim = std::make_unique<QProcess>();
        sim->start(QStringLiteral(ELK_SIM_PATH), {"--exit-on-eof"});
        if (!sim->waitForStarted(10000)) {
            print(QStringLiteral("elk-sim could not start"));
            cleanUp();
            return false;
        }
        // The simulator names its device in its first line of output. Waiting for a complete line
        // avoids taking half a path.
        const QDeadlineTimer ready(10000);
        while (!sim->canReadLine() && !ready.hasExpired())
            sim->waitForReadyRead(50);
        const QString device = QString::fromLocal8Bit(sim->readLine().trimmed());
        // Put in the list before its answer is checked, so that cleanUp() ends this simulator too.
        sims.push_back(std::move(sim));
        if (!device.startsWith(QLatin1String("/dev/"))) {
            print(QStringLiteral("elk-sim did not name its device"));
            cleanUp();
            return false;
        }
        auto gateway = std::make_unique<QProcess>();
        // Messages of the gateways would otherwise pile up in this process, which does not read
        // them.
        gateway->setStandardErrorFile(QProcess::nullDevice());
        // The name, unit1 for i = 0, becomes part of the status topic and is used again for the
        // table below. Each gateway has a state folder of its own.
        gateway->start(QStringLiteral(GATEWAY_PATH),
                       {"--device", device, "--mqtt", broker.url(), "--unit",
                        QStringLiteral("unit%1").arg(i + 1), "--state-dir",
                        state.filePath(QStringLiteral("unit%1").arg(i + 1))});
        if (!gateway->waitForStarted(10000)) {
            print(QStringLiteral("the gateway could not start"));
            cleanUp();
            return false;
        }
        gateways.push_back(std::move(gateway));
    }

    // The + stands for one topic level, here the unit's name, so one subscriber sees every unit.
    // With -v each line starts with the topic.
    QProcess subscriber;
    subscriber.start(
        QStringLiteral("mosquitto_sub"),
        {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t", "tavrel/+/status", "-v"});
    if (!subscriber.waitForStarted(10000)) {
        print(QStringLiteral("mosquitto_sub could not start"));
        cleanUp();
        return false;
    }
    QHash<QByteArray, long> statuses;
    bool counting = false;
    QObject::connect(&subscriber, &QProcess::readyReadStandardOutput, [&] {
        // Lines are read even while nothing is counted, so statuses from the settling time are not
        // left over for the measurement. The text up to the first space is the topic, the key of
        // the count.
        while (subscriber.canReadLine()) {
            const QByteArray line = subscriber.readLine();
            if (counting)
                ++statuses[line.left(line.indexOf(' '))];
        }
    });

    runUntil([] { return false; }, kSettleSeconds * 1000);
    std::vector<ProcessFigures> gatewayStart;
    std::vector<ProcessFigures> simStart;
    // These totals include the start-up and the settling time, and are subtracted below.
    for (int i = 0; i < units; ++i) {
        gatewayStart.push_back(readProcess(gateways[size_t(i)]->processId()));
        simStart.push_back(readProcess(sims[size_t(i)]->processId()));
    }
    const ProcessFigures brokerStart = readProcess(broker.processId());
    const double startWall = Bench::wallSeconds();
    // A plain bool is enough: the handler runs on this thread, and only while the event loop does.
    counting = true;
    runUntil([] { return false; }, seconds * 1000);
    counting = false;
    // The measured time is the divisor below, since the wait can last a little longer than asked
    // for.
    const double wall = Bench::wallSeconds() - startWall;

    std::vector<double> cpuShares;
    std::vector<double> simShares;
    print(QStringLiteral("%1 %2 %3 %4 %5")
              .arg(QStringLiteral("gateway"), -8)
              .arg(QStringLiteral("CPU % of a core"), 16)
              .arg(QStringLiteral("resident"), 10)
              .arg(QStringLiteral("peak"), 10)
              .arg(QStringLiteral("statuses/s"), 11));
    bool allRunning = true;
    for (int i = 0; i < units; ++i) {
        const qint64 pid = gateways[size_t(i)]->processId();
        // QProcess gives an ended program the process id 0, which has no files in /proc, so its
        // row is no measurement. The table is still printed, but the run counts as failed.
        allRunning = allRunning && gateways[size_t(i)]->state() == QProcess::Running;
        const ProcessFigures now = readProcess(pid);
        // 0.6 CPU seconds over 30 s are 2 % of one core.
        const double share = (now.cpuSeconds - gatewayStart[size_t(i)].cpuSeconds) / wall * 100;
        cpuShares.push_back(share);
        simShares.push_back((readProcess(sims[size_t(i)]->processId()).cpuSeconds -
                             simStart[size_t(i)].cpuSeconds) /
                            wall * 100);
        // Must match the topic as the subscriber prints it. A unit without any status gives 0.
        const QByteArray topic = QStringLiteral("tavrel/unit%1/status").arg(i + 1).toUtf8();
        print(QStringLiteral("%1 %2 %3 %4 %5")
                  .arg(QStringLiteral("unit%1").arg(i + 1), -8)
                  .arg(share, 16, 'f', 2)
                  .arg(megabytes(now.memory.residentKb), 10)
                  .arg(megabytes(now.memory.peakKb), 10)
                  .arg(statuses.value(topic) / wall, 11, 'f', 2));
    }
    // One figure for the broker's work for all units together, not for each gateway.
    const double brokerShare =
        (readProcess(broker.processId()).cpuSeconds - brokerStart.cpuSeconds) / wall * 100;
    print(QStringLiteral("over %1 s: gateways %2 % of a core each (median; all of them %3 %), "
                         "simulators %4 % each (median), broker %5 %")
              .arg(wall, 0, 'f', 1)
              .arg(Bench::median(cpuShares), 0, 'f', 2)
              .arg(std::accumulate(cpuShares.begin(), cpuShares.end(), 0.0), 0, 'f', 1)
              .arg(Bench::median(simShares), 0, 'f', 2)
              .arg(brokerShare, 0, 'f', 2));
    if (!allRunning)
        print(QStringLiteral("a gateway ended during the run"));
    subscriber.terminate();
    subscriber.waitForFinished(5000);
    cleanUp();
    return allRunning;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    print(QStringLiteral("gateway benchmark; %1").arg(Bench::buildDescription()));
    if (!BrokerProcess::isInstalled()) {
        print(QStringLiteral("mosquitto is not installed (scripts/setup.sh)"));
        return 1;
    }
    // One broker serves all the runs, so its CPU time is taken as a difference in each of them.
    BrokerProcess broker;
    if (!broker.start()) {
        print(QStringLiteral("the broker could not start: %1").arg(broker.log()));
        return 1;
    }
    bool ok = runInProcess(broker, 1000);
    // The call stands before `&& ok`, so each part runs even when an earlier one failed; one
    // failure is enough for exit status 1.
    ok = runInProcess(broker, 0) && ok;
    ok = runPrograms(broker, kUnits, kMeasureSeconds) && ok;
    ok = runPrograms(broker, 1, kAloneMeasureSeconds) && ok;
    broker.stop();
    return ok ? 0 : 1;
}
