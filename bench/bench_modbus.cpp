// The gateway's Modbus TCP server under a building-management system's
// load: one site gateway polling N units (256 by default, one elk-sim
// serving them all, each on a pseudo-terminal of its own at 9600 baud, and
// Debian's mosquitto as the broker), the first 247 of them on the Modbus
// server (Modbus has no more unit ids; the rest `modbus-unit-id = none`).
//
// Two windows of the same length, one after the other: without a Modbus
// client, then with one (libmodbus, one connection) reading every Modbus
// unit's input registers 0 to 24 once a second, one request after the
// other. For each: the gateway's CPU (% of one core, from /proc), and the
// simulator's gaps (the quiet line between the end of a unit's answer and
// its next request, over every unit: how long polling waits); for the
// client's window the round trip of each read (p50, p99, max) and the
// reads that failed.
//
//   tum_bench_modbus [--units N] [--seconds S] [--settle S]

#include "BenchSupport.h"
#include "BrokerProcess.h"
#include "ModbusMap.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <modbus/modbus.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Bench;

namespace {

// Starts a broker, the simulator and the gateway as child processes, writes the gateway's
// configuration from the device paths the simulator prints, and then measures from outside. Every
// Modbus unit must answer before the settling time begins. Each window opens by asking for the
// gaps and dropping the answer, so that the asking at its end covers that window alone, and the
// CPU readings lie between the two. In the second window a thread of its own does the Modbus reads
// while the main thread waits and talks to the simulator.
constexpr int kMaxModbusUnits = 247;
constexpr int kStartLimitMs = 120000;

void print(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// User plus system time of the process so far, in seconds. The program name in the stat line may
// itself hold spaces and brackets, so counting starts after the last ')': the state is then index
// 0, and utime and stime, fields 14 and 15 of the line, are 11 and 12. Gives 0 when the process is
// gone.
double processCpu(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() <= 12)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Binds to port 0 on the loopback address, so that the kernel picks an unused port, and reads back
// which one it was. The socket is closed again for the gateway to bind the same number. Gives 0 on
// failure.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Owns the elk-sim process and speaks to it in lines over its standard input and output. No Qt
// event loop runs in this program, so the output arrives only inside the waitFor calls.
class Simulator {
public:
    bool start(int units, const QString& linkBase)
    {
        m_process.setProgram(QStringLiteral(ELK_SIM_PATH));
        m_process.setArguments(
            {"--exit-on-eof", "--units", QString::number(units), "--link", linkBase});
        // Errors go straight to the benchmark's own stderr, so they cannot mix with the device
        // paths and replies read from stdout.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(kStartLimitMs))
            return false;
        const QDeadlineTimer ready(kStartLimitMs);
        // One line per unit is expected, each a path under /dev/. Any other line ends the start as
        // failed, and so does the deadline if paths are still lacking.
        while (m_devices.size() < units && !ready.hasExpired()) {
            if (!m_process.canReadLine()) {
                m_process.waitForReadyRead(100);
                continue;
            }
            const QByteArray line = m_process.readLine().trimmed();
            if (!line.startsWith("/dev/"))
                return false;
            m_devices << QString::fromLocal8Bit(line);
        }
        return m_devices.size() == units;
    }
    QStringList devices() const { return m_devices; }
    // Sends one line and takes one line back, so a command must have a reply of exactly one line
    // or later replies would be paired with the wrong commands. After ten seconds without a full
    // line it returns whatever is there, possibly nothing.
    QString command(const QString& line)
    {
        m_process.write(line.toUtf8() + '\n');
        m_process.waitForBytesWritten(10000);
        const QDeadlineTimer deadline(10000);
        while (!m_process.canReadLine() && !deadline.hasExpired())
            m_process.waitForReadyRead(20);
        return QString::fromLocal8Bit(m_process.readLine().trimmed());
    }
    ~Simulator()
    {
        // End of file on its input is what --exit-on-eof makes the simulator wait for; the kill is
        // for one that has not left after ten seconds.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
    QStringList m_devices;
};

// Every unit's gaps since the last asking: the largest p99 and max among
// them, and the median of the p99s.
struct Gaps {
    double p99Median = 0;
    double p99Worst = 0;
    double maxWorst = 0;
    long count = 0;
};

Gaps readGaps(Simulator& sim, int units)
{
    Gaps gaps;
    std::vector<double> p99s;
    for (int unit = 1; unit <= units; ++unit) {
        const QStringList words =
            sim.command(QStringLiteral("unit %1 gaps").arg(unit)).split(' ', Qt::SkipEmptyParts);
        // After the first word the reply is read as pairs of name and value: "n 40 p99 3.5 max 9"
        // following it adds 40 to the count, keeps 3.5 for the median and raises the maximum to at
        // least 9. Unknown names are skipped, and an empty reply adds nothing.
        for (qsizetype i = 1; i + 1 < words.size(); i += 2) {
            const double value = words[i + 1].toDouble();
            if (words[i] == QLatin1String("n"))
                gaps.count += long(value);
            else if (words[i] == QLatin1String("p99"))
                p99s.push_back(value);
            else if (words[i] == QLatin1String("max"))
                gaps.maxWorst = std::max(gaps.maxWorst, value);
        }
    }
    for (const double p : p99s)
        gaps.p99Worst = std::max(gaps.p99Worst, p);
    gaps.p99Median = median(p99s);
    return gaps;
}

// Sleeps in steps of 50 ms, so it may overrun by about one step.
void wait(int ms)
{
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QThread::msleep(50);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption unitsOption("units", "Units polled (default 256).", "N", "256");
    const QCommandLineOption secondsOption("seconds", "Each window (default 30).", "S", "30");
    const QCommandLineOption settleOption("settle", "Before the first window (default 15).", "S",
                                          "15");
    parser.addOptions({unitsOption, secondsOption, settleOption});
    parser.process(app);
    // Text that is not a number converts to 0 and so becomes one unit here, and likewise one
    // second below.
    const int units = std::clamp(parser.value(unitsOption).toInt(), 1, 512);
    const int seconds = std::max(parser.value(secondsOption).toInt(), 1);
    const int settle = std::max(parser.value(settleOption).toInt(), 0);
    const int modbusUnits = std::min(units, kMaxModbusUnits);

    print(QStringLiteral("Modbus TCP benchmark: %1 units polled, %2 on the Modbus server, "
                         "windows of %3 s; %4")
              .arg(units)
              .arg(modbusUnits)
              .arg(seconds)
              .arg(buildDescription()));
    // Declared before the processes so that it is destroyed after them: the folder holds the
    // gateway's configuration, state and log, and must outlast the gateway on every return path.
    QTemporaryDir dir;
    BrokerProcess broker;
    if (!dir.isValid() || !broker.start()) {
        print(QStringLiteral("the broker could not start: %1").arg(broker.log()));
        return 1;
    }
    Simulator sim;
    if (!sim.start(units, dir.filePath(QStringLiteral("elk")))) {
        print(QStringLiteral("elk-sim did not start its units"));
        return 1;
    }
    const int port = freePort();
    QString config = QStringLiteral("name = bench\nmqtt = %1\nmodbus = %2\nstate-dir = %3\n")
                         .arg(broker.url())
                         .arg(port)
                         .arg(dir.filePath(QStringLiteral("state")));
    for (int i = 0; i < units; ++i) {
        config += QStringLiteral("\n[unit u%1]\ndevice = %2\n").arg(i + 1).arg(sim.devices()[i]);
        // The index counts from 0, so u247 is the last unit left on the Modbus server and u248 the
        // first taken off it.
        if (i >= kMaxModbusUnits)
            config += QStringLiteral("modbus-unit-id = none\n");
    }
    QFile file(dir.filePath(QStringLiteral("site.conf")));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0)
        return 1;
    // Closing flushes the buffered text, which must be on disk before the gateway starts and reads
    // it.
    file.close();

    QProcess gateway;
    gateway.setProgram(QStringLiteral(GATEWAY_PATH));
    gateway.setArguments({"--config", file.fileName()});
    gateway.setStandardErrorFile(dir.filePath(QStringLiteral("gateway.log")));
    gateway.start();
    if (!gateway.waitForStarted(kStartLimitMs))
        return 1;
    const qint64 pid = gateway.processId();

    // Ready when every Modbus unit has reported.
    modbus_t* client = modbus_new_tcp("127.0.0.1", port);
    // A read without an answer fails after five seconds instead of holding up the loop.
    modbus_set_response_timeout(client, 5, 0);
    const QDeadlineTimer ready(kStartLimitMs);
    int reported = 0;
    while (reported < modbusUnits && !ready.hasExpired()) {
        if (modbus_connect(client) != 0) {
            wait(200);
            continue;
        }
        // The count starts anew on each pass, so all units must answer within the same pass: 246
        // of 247 means another try. The deadline is checked only between passes.
        reported = 0;
        quint16 registers[ModbusMap::kInputCount];
        for (int id = 1; id <= modbusUnits; ++id) {
            modbus_set_slave(client, id);
            // libmodbus returns the number of registers read, or -1 on an error, so the result
            // cannot be added directly.
            reported += modbus_read_input_registers(client, 0, 1, registers) == 1 ? 1 : 0;
        }
        // Leaves no connection open during the first window; the reader thread connects again with
        // the same context.
        modbus_close(client);
        if (reported < modbusUnits)
            wait(500);
    }
    if (reported < modbusUnits) {
        print(QStringLiteral("only %1 of %2 units reported within %3 s")
                  .arg(reported)
                  .arg(modbusUnits)
                  .arg(kStartLimitMs / 1000));
        return 1;
    }
    wait(settle * 1000);

    // Without a client.
    readGaps(sim, units);
    double cpuBefore = processCpu(pid);
    wait(seconds * 1000);
    // CPU seconds over the window's nominal length: 1.5 s used in 30 s gives 5.0 %.
    const double quietCpu = (processCpu(pid) - cpuBefore) / seconds * 100.0;
    const Gaps quietGaps = readGaps(sim, units);

    // With the client.
    std::atomic<bool> stop{false};
    // This and the two counters are plain variables because only the reader thread touches them
    // until it is joined; only the stop flag is shared while it runs.
    std::vector<double> roundTrips;
    long failed = 0;
    long rounds = 0;
    std::thread reader([&] {
        if (modbus_connect(client) != 0) {
            // Not a count: it marks a connection that never came about, and being nonzero it makes
            // the exit code 1.
            failed = -1;
            return;
        }
        auto next = std::chrono::steady_clock::now();
        while (!stop) {
            // The flag is looked at before each read too, so stopping waits for one read at most
            // and not for a whole round.
            for (int id = 1; id <= modbusUnits && !stop; ++id) {
                quint16 registers[ModbusMap::kInputCount];
                modbus_set_slave(client, id);
                const auto begin = std::chrono::steady_clock::now();
                const int got =
                    modbus_read_input_registers(client, 0, ModbusMap::kInputCount, registers);
                const auto end = std::chrono::steady_clock::now();
                // A failed read is counted but its time is left out, so timeouts do not show in
                // the percentiles.
                if (got != ModbusMap::kInputCount)
                    ++failed;
                else
                    roundTrips.push_back(
                        std::chrono::duration<double, std::milli>(end - begin).count());
            }
            ++rounds;
            // Advancing the planned time, not the current one, keeps rounds a second apart however
            // long the reads take. After a round of more than a second the sleep returns at once
            // until the schedule is caught up.
            next += std::chrono::seconds(1);
            std::this_thread::sleep_until(next);
        }
        modbus_close(client);
    });
    // Drops the gaps gathered between the windows, with the reader already started.
    readGaps(sim, units);
    cpuBefore = processCpu(pid);
    wait(seconds * 1000);
    const double busyCpu = (processCpu(pid) - cpuBefore) / seconds * 100.0;
    const Gaps busyGaps = readGaps(sim, units);
    // Set only after the gaps are read, so the load lasts through the whole measurement.
    stop = true;
    reader.join();
    modbus_free(client);

    gateway.terminate();
    if (!gateway.waitForFinished(10000))
        gateway.kill();

    const auto gapText = [](const Gaps& g) {
        return QStringLiteral("gaps p99 median %1 ms, worst unit p99 %2 ms, max %3 ms (%4 gaps)")
            .arg(g.p99Median, 0, 'f', 1)
            .arg(g.p99Worst, 0, 'f', 1)
            .arg(g.maxWorst, 0, 'f', 1)
            .arg(g.count);
    };
    print(QStringLiteral("without a client: gateway CPU %1 % of a core; %2")
              .arg(quietCpu, 0, 'f', 1)
              .arg(gapText(quietGaps)));
    print(QStringLiteral("reading %1 units a second: gateway CPU %2 % of a core; %3")
              .arg(modbusUnits)
              .arg(busyCpu, 0, 'f', 1)
              .arg(gapText(busyGaps)));
    // The maximum needs its own check for an empty list, since the end iterator must not be
    // dereferenced when no read succeeded.
    print(
        QStringLiteral("reads: %1 in %2 rounds, %3 failed; round trip p50 %4 ms, p99 %5 ms, "
                       "max %6 ms")
            .arg(roundTrips.size())
            .arg(rounds)
            .arg(failed)
            .arg(median(roundTrips), 0, 'f', 3)
            .arg(percentile(roundTrips, 0.99), 0, 'f', 3)
            .arg(roundTrips.empty() ? 0.0 : *std::max_element(roundTrips.begin(), roundTrips.end()),
                 0, 'f', 3));
    return failed == 0 ? 0 : 1;
}
