// A site of units, side by side in one run: one gateway program serving 1,
// 16, 64 and 256 units from one configuration file (the site gateway), and
// the same units served by one gateway program each (one unit per process)
// up to 64. The units are one elk-sim program serving all of them, each on
// a pseudo-terminal of its own at 9600 baud with its own unit model; the
// broker is Debian's mosquitto on a free loopback port.
//
// For each arrangement, over the measured seconds: the gateways' CPU (all
// their processes, % of one core) and per unit, their memory (resident,
// proportional and private, from /proc/PID/smaps_rollup), the status
// messages a second that reached a subscriber of the broker, and the time
// from a value change in a simulated unit to the first status message that
// carries it. The change is made by the simulator's console ("timed unit N
// temp T"), which answers the wall clock of the change; the subscriber
// (mosquitto_sub) stamps each message with the wall clock on arrival, so
// both ends of the latency are taken where they happen, not in this
// program. Each unit's temperature changes again a random 1 to 2 s after
// its change was seen, so the changes fall at every phase of the gateway's
// status interval.
//
//   tum_bench_site [--seconds S] [--settle S] [--units 1,16,64,256]
//                  [--per-unit-max 64] [--modes site,per-unit]

#include "BenchSupport.h"
#include "BrokerProcess.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <pthread.h>
#include <sys/epoll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Applies to each wait on its own: a process coming up, the simulator naming its devices, and the
// units' first statuses.
constexpr int kStartLimitMs = 60000;
// In endProcess() this limit can pass twice, once after the polite request and once after the
// kill. askEveryUnit() uses it too, as the longest wait for the simulator's answers.
constexpr int kStopLimitMs = 10000;
// A change not seen in a status by then is counted as missed.
constexpr qint64 kMissedAfterUs = 10'000'000;
// Not passed to the gateways: it only feeds the printed header and the goal below, so it has to
// agree with the interval they really use.
constexpr int kStatusIntervalMs = 1000; // the gateway's default
// 1200 ms. It is printed beside the measured p99 and decides nothing: a slower result still counts
// as measured.
constexpr int kLatencyGoalMs = kStatusIntervalMs + 200;
// Temperatures the changes step through, in tenths: between the unit's
// default thresholds, so that no alarm is raised.
constexpr int kLowestTenths = 201;
// The range holds 49 values, 20.1 to 24.9. A unit starts at 23.5, so its first change sets 23.6,
// and after 24.9 it goes back to 20.1.
constexpr int kHighestTenths = 249;

// Flushed line by line, so that progress shows at once even when the output goes to a pipe or a
// file during a long run.
void print(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Runs the event loop until `done` holds or the limit passes; false then.
// It sleeps between events: processEvents() with a time limit never waits
// for one, and a benchmark spinning on one of two cores would take its
// share from the programs it measures.
bool runUntil(const std::function<bool()>& done, int limitMs)
{
    const QDeadlineTimer deadline(limitMs);
    // WaitForMoreEvents blocks until something happens. This timer makes something happen every 20
    // ms, so `done` and the deadline are looked at even when no process writes anything.
    QTimer wake;
    wake.start(20);
    while (!done()) {
        // `done` is tested before the deadline, so a condition that has come true by the time the
        // limit passes still counts as met.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The condition never holds, so the false that comes back is the normal end. The wait can overrun
// a little, which is why callers divide by the elapsed time they measured and not by `ms`.
void runFor(int ms)
{
    runUntil([] { return false; }, ms);
}

qint64 wallClockUs()
{
    // The realtime clock, because these times are compared with stamps taken in other processes; a
    // monotonic clock would have another zero point than theirs.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

// CPU seconds of all threads and memory of a process, from /proc.
struct Usage {
    // As read, this is the total since the process began. The measuring methods subtract an
    // earlier reading to get the share of their window.
    double cpuSeconds = 0;
    // The memory figures are in kB and describe the moment of reading; they are not differenced as
    // the CPU time is.
    long residentKb = 0; // VmRSS
    long peakKb = 0;     // VmHWM
    long pssKb = 0;      // proportional share: shared pages divided among their users
    long privateKb = 0;  // pages no other process maps
    bool read = false;
};

// Takes the number out of a line such as "VmRSS:     1536 kB": the key is cut off, the rest
// trimmed to "1536 kB", and its first word gives 1536. A line without a number gives 0.
long kbField(const QByteArray& line, const char* key)
{
    return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').value(0).toLong();
}

// A process that has gone gives an all-zero result. When only one of the two memory files cannot
// be opened, just its figures stay zero.
Usage readUsage(qint64 pid)
{
    Usage usage;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return usage;
    // The search is for the last bracket because the command name may itself hold spaces and
    // brackets, which would shift a plain split. The 2 skips the bracket and the space after it.
    const QByteArray text = stat.readAll();
    // After the command name in brackets: utime and stime are fields 14 and
    // 15 of the line, 12 and 13 counted from the state.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The state is field 3 of the line and index 0 here, so fields 14 and 15 are found at 11 and
    // 12. They count clock ticks: 250 and 50 at 100 ticks a second make 3.0 s.
    if (fields.size() > 12)
        usage.cpuSeconds = double(fields[11].toLongLong() + fields[12].toLongLong()) /
                           double(sysconf(_SC_CLK_TCK));
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                usage.residentKb = kbField(line, "VmRSS:");
            else if (line.startsWith("VmHWM:"))
                usage.peakKb = kbField(line, "VmHWM:");
        }
    }
    // The kernel's totals over all mappings. The private figure is the sum of two lines: 300 kB
    // clean and 1200 kB dirty make 1500 kB.
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (rollup.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : rollup.readAll().split('\n')) {
            if (line.startsWith("Pss:"))
                usage.pssKb = kbField(line, "Pss:");
            else if (line.startsWith("Private_Clean:"))
                usage.privateKb += kbField(line, "Private_Clean:");
            else if (line.startsWith("Private_Dirty:"))
                usage.privateKb += kbField(line, "Private_Dirty:");
        }
    }
    usage.read = true;
    return usage;
}

// Resident sizes added up count a page shared by several processes once for each of them, while
// the proportional figures add up without that. Peaks need not have fallen at the same moment, so
// their sum is an upper bound.
Usage sum(const std::vector<Usage>& list)
{
    Usage total;
    for (const Usage& u : list) {
        total.cpuSeconds += u.cpuSeconds;
        total.residentKb += u.residentKb;
        total.peakKb += u.peakKb;
        total.pssKb += u.pssKb;
        total.privateKb += u.privateKb;
    }
    return total;
}

// Divides by 1024, so 1536 kB is shown as "1.5 MB".
QString megabytes(long kb)
{
    return QString::number(double(kb) / 1024.0, 'f', 1) + QStringLiteral(" MB");
}

// Keeps the first three words of the line, the averages over 1, 5 and 15 minutes, and drops the
// task counts behind them.
QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("?");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// Asks with SIGTERM first, so that the program can close down in order, and kills it only when the
// limit has passed. It blocks without running the event loop, and returns at once for a process
// that is not running.
void endProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(kStopLimitMs)) {
        process.kill();
        process.waitForFinished(kStopLimitMs);
    }
}

// The far ends of many units' lines, polled as a gateway polls but with
// nothing else to do: a status request, and the next as soon as its reply's
// line feed is in. Runs on a thread of its own with one epoll set, so that
// what it costs is small and measured apart from the simulator's share.
class PlainPoller {
public:
    // Needed on every way out: destroying a std::thread that is still joinable ends the program.
    // It also closes what a start() that failed halfway had opened.
    ~PlainPoller() { stop(); }

    // The descriptors and the counters are complete before the thread exists, and neither
    // container is changed while it runs, so the thread uses them without a lock. After a false
    // return the open descriptors are left to stop().
    bool start(const QStringList& devices)
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            return false;
        // A plain array, because atomics can be neither copied nor moved as a vector's growth
        // would need. make_unique value-initialises it, so the counts start at zero.
        m_cycles = std::make_unique<std::atomic<long>[]>(size_t(devices.size()));
        for (const QString& device : devices) {
            // O_NONBLOCK lets loop() read until nothing is left without getting stuck on one unit.
            // O_NOCTTY keeps the terminal from becoming this program's controlling one.
            const int fd = ::open(device.toLocal8Bit().constData(),
                                  O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0)
                return false;
            // Raw mode stops the terminal from echoing, holding back or translating characters. A
            // carriage return turned into a line feed on input would be counted as the end of a
            // reply.
            termios tio{};
            ::tcgetattr(fd, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(fd, TCSANOW, &tio);
            epoll_event event{};
            event.events = EPOLLIN;
            // The event carries the position in `devices`, which is the index into both m_fds and
            // m_cycles, so no lookup is needed when it fires. It has to be taken before the
            // push_back below.
            event.data.u32 = quint32(m_fds.size());
            m_fds.push_back(fd);
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0)
                return false;
        }
        m_thread = std::thread([this] { loop(); });
        return true;
    }
    // The order matters: the thread uses the descriptors until it is joined, so they are closed
    // only after that. A second call, as from the destructor, finds nothing left to close. m_stop
    // stays set, so a poller serves for one start only.
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (const int fd : m_fds)
            ::close(fd);
        m_fds.clear();
        if (m_epoll >= 0)
            ::close(m_epoll);
        m_epoll = -1;
    }
    // May be called while the thread is counting, since the counter is atomic. It needs a start()
    // that got as far as creating the array.
    long cycles(int unit) const { return m_cycles[size_t(unit)].load(); }
    // Reads the CPU clock of the polling thread alone, so the benchmark's main thread is not in
    // the figure. The thread must not have been joined yet, so take the last reading before
    // stop(). Gives 0 when the clock cannot be read.
    double threadCpuSeconds() const
    {
        clockid_t clock{};
        timespec spent{};
        if (pthread_getcpuclockid(const_cast<std::thread&>(m_thread).native_handle(), &clock) !=
                0 ||
            ::clock_gettime(clock, &spent) != 0)
            return 0.0;
        return double(spent.tv_sec) + double(spent.tv_nsec) / 1e9;
    }

private:
    // Six characters with the carriage return; the length in both write() calls and the 6 in
    // kLineCyclesPerSecond have to change with it.
    static constexpr const char* kRequest = "$c CD\r";

    void loop()
    {
        // One request on each line sets its cycle going. From then on a request is sent only in
        // answer to a line feed, so one at a time is under way per unit.
        for (const int fd : m_fds)
            [[maybe_unused]] const ssize_t n = ::write(fd, kRequest, 6);
        epoll_event events[64];
        char buffer[1024];
        while (!m_stop) {
            // The 100 ms limit is what lets the loop notice m_stop when no unit answers, and so
            // bounds how long stop() waits. An error returns -1, and the inner loop is then
            // skipped.
            const int n = ::epoll_wait(m_epoll, events, 64, 100);
            for (int i = 0; i < n; ++i) {
                const quint32 unit = events[i].data.u32;
                const int fd = m_fds[unit];
                ssize_t got = 0;
                // A reply may arrive in several pieces, so its line feed is what counts, not the
                // number of reads. The loop ends when the non-blocking read reports that nothing
                // is left.
                while ((got = ::read(fd, buffer, sizeof buffer)) > 0) {
                    for (ssize_t k = 0; k < got; ++k) {
                        if (buffer[k] != '\n')
                            continue;
                        m_cycles[unit].fetch_add(1);
                        [[maybe_unused]] const ssize_t w = ::write(fd, kRequest, 6);
                    }
                }
            }
        }
    }

    int m_epoll = -1;
    std::vector<int> m_fds;
    std::unique_ptr<std::atomic<long>[]> m_cycles;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

// What one unit went through in the measured seconds.
struct UnitTrack {
    // The topic the unit's gateway publishes on; run() fills it in and also uses it as the key of
    // m_byTopic.
    QByteArray topic;
    int tenths = 235; // the unit's temperature as last set
    // The change under way: the value set, when the simulator made it, and
    // when a status first carried it (-1: not yet).
    int pendingTenths = -1;
    // Set from the simulator's answer, while seenUs comes from the subscriber. The two arrive
    // through different pipes and may be read in either order, so a change is finished only when
    // both are there.
    qint64 changeUs = -1;
    qint64 seenUs = -1;
    qint64 sentUs = -1; // when the command was written, for the missed count
    // Wall clock time before which no new change is made; it has no effect while a change is
    // pending.
    qint64 nextChangeUs = 0;
    // Counts only inside the measured window, while everSeen is set by a status at any time.
    long statuses = 0;
    bool everSeen = false;
};

// The outcome of one arrangement. `ok` stays false until the run has come to its end, and
// `failure` then tells why. Fields that belong to the other kind of run stay at zero, so printing
// chooses by `mode`.
struct RunResult {
    QString mode;
    int units = 0;
    int processes = 0;
    bool ok = false;
    QString failure;
    double seconds = 0;
    Usage gateways; // summed over the gateway processes; cpuSeconds over the window
    Usage sim;
    // This and the two figures below are CPU seconds over the window, turned into a share of a
    // core only when printed.
    double brokerCpu = 0;
    double subscriberCpu = 0;
    double benchCpu = 0;
    long statuses = 0;
    double slowestUnitRate = 0;
    double fastestUnitRate = 0;
    // One entry for each change that was both confirmed and seen. Missed changes have no entry, so
    // the percentiles have to be read together with `missed`.
    std::vector<double> latenciesMs;
    int missed = 0;
    QString loadBefore;
    QString loadAfter;
    // The simulator alone: status cycles a second per unit, and the plain
    // poller's own CPU.
    double slowestCycleRate = 0;
    double medianCycleRate = 0;
    double pollerCpu = 0;
    // What the simulator saw of the gateway's side: status cycles a second
    // per unit (median, slowest) and the quiet line between an answer and
    // the next request (median of the units' medians, largest 99th
    // percentile), in ms.
    double unitCycleMedian = 0;
    double unitCycleSlowest = 0;
    double quietMedianMs = 0;
    double quietP99Ms = 0;
};

// The defaults hold for options not given on the command line; the numbers in the help texts of
// parseOptions() repeat them and have to be kept the same.
struct Options {
    int seconds = 45;
    int settleSeconds = 10;
    QList<int> counts{1, 16, 64, 256};
    int perUnitMax = 64;
    QStringList modes{QStringLiteral("sim"), QStringLiteral("site"), QStringLiteral("per-unit")};
};

// One arrangement from start to teardown, used for a single run(). The programs are QProcess
// children whose output arrives through the event loop, so the handlers, the timer and measure()
// share the members on one thread without locks. changeDueValues() writes a change to the
// simulator, onSimulatorOutput() records when it was made, onSubscriberOutput() when a status
// showed it, and changeDueValues() then closes it as a latency or a miss.
class SiteRun {
public:
    // Broker and options are held by reference and must outlive this object; main() keeps both for
    // the whole program.
    SiteRun(BrokerProcess& broker, const Options& options, QString mode, int units)
        : m_broker(broker), m_options(options)
    {
        m_result.mode = std::move(mode);
        m_result.units = units;
    }
    // Every way out of run(), the failed starts included, leaves its processes to this.
    ~SiteRun() { tearDown(); }

    RunResult run();

private:
    // Always returns false, so that a failing step can record its reason and return in one
    // statement.
    bool fail(const QString& why)
    {
        m_result.failure = why;
        return false;
    }
    // The third of 16 units is "s16u3" under the site gateway and "p16u3" with a gateway each.
    // Mode letter and unit count keep the arrangements apart on the broker they share.
    QString unitName(int index) const
    {
        // Names of this run only, so no retained status of an earlier run
        // is taken for a fresh one.
        return QStringLiteral("%1%2u%3")
            .arg(m_result.mode == QLatin1String("site") ? QLatin1Char('s') : QLatin1Char('p'))
            .arg(m_result.units)
            .arg(index + 1);
    }
    bool startSimulator();
    bool runSimulatorAlone();
    bool startSubscriber();
    bool startSiteGateway();
    bool startPerUnitGateways();
    bool gatewaysRunning(QString* why) const;
    void onSubscriberOutput();
    void onSimulatorOutput();
    void changeDueValues();
    void measure();
    void tearDown();

    BrokerProcess& m_broker;
    const Options& m_options;
    RunResult m_result;
    // Holds the device links, the configuration, the state directories and the logs. It is
    // declared before the processes and so destroyed after them, when the directory is removed.
    QTemporaryDir m_dir;
    QProcess m_sim;
    QProcess m_subscriber;
    // Held by pointer because a QProcess can be neither copied nor moved into a vector.
    std::vector<std::unique_ptr<QProcess>> m_gateways;
    // Entry i belongs to m_gateways[i]; gatewaysRunning() depends on the two being filled in the
    // same order.
    QStringList m_logs; // each gateway's standard error
    std::vector<UnitTrack> m_units;
    // Leads from a status topic to the index in m_units. A topic that is not in it is ignored.
    QHash<QByteArray, int> m_byTopic;
    // Units whose change command waits for the simulator's answer, in order.
    QList<int> m_awaitingAnswer;
    // True only during the measured window: it gates the status count, and m_changing gates the
    // start of new changes. Changes already under way are still followed after both are off.
    bool m_counting = false;
    bool m_changing = false;
    int m_simErrors = 0;
    // While set, a simulator line is taken as an answer to askEveryUnit() and not matched to a
    // change. The two kinds carry no mark that is checked here, so they must not be mixed.
    bool m_collecting = false;
    QList<QByteArray> m_collected;
    // Asks every unit `command` ("counters", "gaps") and returns the answers
    // in unit order.
    QList<QByteArray> askEveryUnit(const QString& command);
    QString m_firstSimError;
};

// Starts the one process that plays all units and waits until it has named a device for each. The
// other methods then open the devices as elk1, elk2 and so on in m_dir, which follow from the
// --link prefix.
bool SiteRun::startSimulator()
{
    m_sim.setProgram(QStringLiteral(ELK_SIM_PATH));
    m_sim.setArguments({QStringLiteral("--exit-on-eof"), QStringLiteral("--units"),
                        QString::number(m_result.units), QStringLiteral("--link"),
                        m_dir.filePath(QStringLiteral("elk"))});
    // The simulator's error output goes straight to this program's own, so it cannot get among the
    // answers read from standard output.
    m_sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_sim.start();
    if (!m_sim.waitForStarted(kStartLimitMs))
        return fail(QStringLiteral("elk-sim could not start"));
    int lines = 0;
    const QDeadlineTimer ready(kStartLimitMs);
    // Reads the start-up lines by blocking calls, without the event loop. It also ends when the
    // simulator does, so a crash at start is reported without waiting out the limit.
    while (lines < m_result.units && !ready.hasExpired() && m_sim.state() == QProcess::Running) {
        if (!m_sim.canReadLine()) {
            m_sim.waitForReadyRead(100);
            continue;
        }
        if (!m_sim.readLine().startsWith("/dev/"))
            return fail(QStringLiteral("elk-sim did not name a device"));
        ++lines;
    }
    if (lines < m_result.units)
        return fail(
            QStringLiteral("elk-sim named %1 of %2 devices").arg(lines).arg(m_result.units));
    // Connected only now, after the device lines have been read, so that the handler gets answers
    // to commands and nothing else.
    QObject::connect(&m_sim, &QProcess::readyReadStandardOutput, &m_sim,
                     [this] { onSimulatorOutput(); });
    return true;
}

// Has to come before the gateways, or their first statuses could pass unseen. waitForStarted()
// only shows that the program runs; that it receives messages is proved when run() sees a status
// from each unit.
bool SiteRun::startSubscriber()
{
    m_subscriber.setProgram(QStringLiteral("mosquitto_sub"));
    // Wall clock of arrival (seconds.nanoseconds), topic, payload.
    m_subscriber.setArguments({QStringLiteral("-h"), QStringLiteral("127.0.0.1"),
                               QStringLiteral("-p"), QString::number(m_broker.port()),
                               QStringLiteral("-t"), QStringLiteral("tavrel/+/status"),
                               QStringLiteral("-F"), QStringLiteral("%U %t %p")});
    // Kept out of standard output, which onSubscriberOutput() reads as messages.
    m_subscriber.setStandardErrorFile(m_dir.filePath(QStringLiteral("subscriber.log")));
    QObject::connect(&m_subscriber, &QProcess::readyReadStandardOutput, &m_subscriber,
                     [this] { onSubscriberOutput(); });
    m_subscriber.start();
    if (!m_subscriber.waitForStarted(kStartLimitMs))
        return fail(QStringLiteral("mosquitto_sub could not start"));
    return true;
}

// Writes a configuration with the common keys first and then a section for each unit, such as
// "[unit s16u3]" with "device = .../elk3", and starts one gateway on it.
bool SiteRun::startSiteGateway()
{
    // Keys outside any section serve every unit; each [unit NAME] section is
    // one unit with the one-unit keys.
    const QString path = m_dir.filePath(QStringLiteral("site.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return fail(QStringLiteral("cannot write %1").arg(path));
    QTextStream out(&file);
    out << "name = bench" << m_result.units << '\n';
    out << "mqtt = " << m_broker.url() << '\n';
    out << "state-dir = " << m_dir.filePath(QStringLiteral("state")) << '\n';
    for (int i = 0; i < m_result.units; ++i) {
        out << "\n[unit " << unitName(i) << "]\n";
        out << "device = " << m_dir.filePath(QStringLiteral("elk%1").arg(i + 1)) << '\n';
    }
    // The gateway opens the file by its path, so the whole text has to be on disk before the
    // process is started.
    out.flush();
    file.close();

    auto gateway = std::make_unique<QProcess>();
    // Nobody reads the gateway's standard output, and a pipe for it would cost this program CPU
    // during the measurement.
    gateway->setStandardOutputFile(QProcess::nullDevice());
    m_logs << m_dir.filePath(QStringLiteral("gateway.log"));
    gateway->setStandardErrorFile(m_logs.last());
    gateway->start(QStringLiteral(GATEWAY_PATH), {QStringLiteral("--config"), path});
    if (!gateway->waitForStarted(kStartLimitMs))
        return fail(QStringLiteral("the gateway could not start"));
    m_gateways.push_back(std::move(gateway));
    return true;
}

// Gives each process its own device, unit name and state directory, so that no two share state.
// They are started one after another; a failure leaves those already running to tearDown().
bool SiteRun::startPerUnitGateways()
{
    for (int i = 0; i < m_result.units; ++i) {
        auto gateway = std::make_unique<QProcess>();
        gateway->setStandardOutputFile(QProcess::nullDevice());
        m_logs << m_dir.filePath(QStringLiteral("gateway%1.log").arg(i + 1));
        gateway->setStandardErrorFile(m_logs.last());
        gateway->start(QStringLiteral(GATEWAY_PATH),
                       {QStringLiteral("--device"),
                        m_dir.filePath(QStringLiteral("elk%1").arg(i + 1)),
                        QStringLiteral("--mqtt"), m_broker.url(), QStringLiteral("--unit"),
                        unitName(i), QStringLiteral("--state-dir"),
                        m_dir.filePath(QStringLiteral("state/%1").arg(unitName(i)))});
        if (!gateway->waitForStarted(kStartLimitMs))
            return fail(QStringLiteral("gateway %1 could not start").arg(i + 1));
        m_gateways.push_back(std::move(gateway));
    }
    return true;
}

// Stops at the first gateway that is no longer running. `why` may be null; otherwise it gets the
// number, the exit code and the last 600 characters of that gateway's log, where the reason is
// most likely to stand.
bool SiteRun::gatewaysRunning(QString* why) const
{
    for (size_t i = 0; i < m_gateways.size(); ++i) {
        if (m_gateways[i]->state() == QProcess::Running)
            continue;
        QFile file(m_logs[i]);
        const QString text = file.open(QIODevice::ReadOnly)
                                 ? QString::fromLocal8Bit(file.readAll()).trimmed().right(600)
                                 : QString();
        // The log text goes in as the last argument, because a "%1" inside it would be replaced by
        // any arg() that followed.
        if (why)
            *why = QStringLiteral("gateway %1 ended (exit %2): %3")
                       .arg(i + 1)
                       .arg(m_gateways[i]->exitCode())
                       .arg(text);
        return false;
    }
    return true;
}

// Takes a line apart as stamp, topic and payload at its first two spaces; the payload may hold
// more of them. Every known status is counted, but only one that carries the pending value closes
// the wait for it.
void SiteRun::onSubscriberOutput()
{
    while (m_subscriber.canReadLine()) {
        const QByteArray line = m_subscriber.readLine();
        const qsizetype space1 = line.indexOf(' ');
        const qsizetype space2 = space1 < 0 ? -1 : line.indexOf(' ', space1 + 1);
        if (space2 < 0)
            continue;
        // The subscription covers every unit name, so statuses retained from earlier arrangements
        // arrive too; their topics are not in the table.
        const auto found = m_byTopic.constFind(line.mid(space1 + 1, space2 - space1 - 1));
        if (found == m_byTopic.cend())
            continue;
        UnitTrack& unit = m_units[size_t(*found)];
        unit.everSeen = true;
        if (m_counting)
            ++unit.statuses;
        // With no change pending there is nothing to look for, and once a change was seen later
        // statuses with the same value must not move its time.
        if (unit.pendingTenths < 0 || unit.seenUs >= 0)
            continue;
        // The reading, not the alarm flag of the same name: the one whose
        // value is a number.
        static const QByteArray kKey = "\"temperature\":";
        qsizetype at = line.indexOf(kKey, space2);
        // Steps over a key whose value does not begin like a number, for instance true or false.
        // The line still ends with its line feed, so there is always a character after the key to
        // look at.
        while (at >= 0 && !QByteArray("-0123456789").contains(line.at(at + kKey.size())))
            at = line.indexOf(kKey, at + kKey.size());
        if (at < 0)
            continue;
        const double degrees = std::strtod(line.constData() + at + kKey.size(), nullptr);
        // Compared in whole tenths, because decimal fractions are not exact as doubles. A status
        // that still carries the old value fails here and the wait goes on, since successive
        // values always differ.
        if (std::lround(degrees * 10.0) != unit.pendingTenths)
            continue;
        // "seconds.nanoseconds" taken whole, so that no microsecond is lost
        // to a double's precision.
        const QByteArray stamp = line.left(space1);
        const qsizetype dot = stamp.indexOf('.');
        // "12.034567891" becomes 12,000,000 + 34,567 = 12,034,567 µs. The zeros fill up a short
        // fraction, so ".5" counts as 500,000 and not as 5.
        unit.seenUs = stamp.left(dot).toLongLong() * 1'000'000 +
                      (stamp.mid(dot + 1) + "000000").left(6).toLongLong();
    }
}

// Answers to changes are matched by order alone: the first line belongs to the unit longest in the
// queue. Lines that come while nothing is awaited are dropped.
void SiteRun::onSimulatorOutput()
{
    while (m_sim.canReadLine()) {
        const QByteArray line = m_sim.readLine().trimmed();
        if (m_collecting) {
            m_collected << line;
            continue;
        }
        if (m_awaitingAnswer.isEmpty())
            continue;
        UnitTrack& unit = m_units[size_t(m_awaitingAnswer.takeFirst())];
        const qsizetype at = line.lastIndexOf(" at-us ");
        // A refused change is ended here and becomes neither a latency nor a miss. Its unit's due
        // time has already passed, so the next tick may try the next value.
        if (!line.startsWith("ok") || at < 0) {
            ++m_simErrors;
            if (m_firstSimError.isEmpty())
                m_firstSimError = QString::fromLocal8Bit(line);
            unit.pendingTenths = -1;
            continue;
        }
        // The 7 is the length of " at-us ", so "... at-us 12034567" gives 12034567.
        unit.changeUs = line.mid(at + 7).toLongLong();
    }
}

// Run by the 10 ms ticker and once more as part of the wait after the window. Each call first
// closes changes that are complete or too old, then starts those that are due; a unit never has
// two under way.
void SiteRun::changeDueValues()
{
    const qint64 now = wallClockUs();
    QByteArray commands;
    for (size_t i = 0; i < m_units.size(); ++i) {
        UnitTrack& unit = m_units[i];
        if (unit.pendingTenths >= 0) {
            if (unit.changeUs >= 0 && unit.seenUs >= 0) {
                // Both ends are wall clock times in µs: made at 12,000,000 and seen at 12,640,500
                // gives 640.5 ms. How late this tick notices it does not enter the figure.
                m_result.latenciesMs.push_back(double(unit.seenUs - unit.changeUs) / 1000.0);
            } else if (now - unit.sentUs > kMissedAfterUs) {
                // Measured from sentUs and not from changeUs, because the simulator's answer may
                // be what is lacking.
                ++m_result.missed;
            } else {
                continue;
            }
            unit.pendingTenths = -1;
            // The next change a random 1 to 2 s later: every phase of the
            // status interval gets its share.
            unit.nextChangeUs = now + 1'000'000 + QRandomGenerator::global()->bounded(1'000'000);
            continue;
        }
        if (!m_changing || now < unit.nextChangeUs)
            continue;
        // Every step leads to another value than the one before, also at the turn from 249 to 201.
        // Without that an old status would pass for the new one.
        unit.tenths = unit.tenths >= kHighestTenths ? kLowestTenths : unit.tenths + 1;
        unit.pendingTenths = unit.tenths;
        // Both times are cleared before the command goes out, so that nothing left from the
        // previous change can complete this one.
        unit.changeUs = -1;
        unit.seenUs = -1;
        unit.sentUs = now;
        // Queued in the same pass that builds the commands, so the queue has the order in which
        // the simulator will answer. The simulator counts units from 1: index 2 at 236 tenths
        // becomes "timed unit 3 temp 23.6".
        m_awaitingAnswer.append(int(i));
        commands += QStringLiteral("timed unit %1 temp %2\n")
                        .arg(i + 1)
                        .arg(unit.tenths / 10.0, 0, 'f', 1)
                        .toLatin1();
    }
    if (!commands.isEmpty())
        m_sim.write(commands);
}

// Takes readings, lets the event loop run for the window, takes them again, and only then waits
// for the last changes and does the arithmetic. Everything that describes the window is read
// before that wait, so its length does not weigh on the CPU figures.
void SiteRun::measure()
{
    std::vector<Usage> gatewaysBefore;
    for (const auto& gateway : m_gateways)
        gatewaysBefore.push_back(readUsage(gateway->processId()));
    const Usage simBefore = readUsage(m_sim.processId());
    const Usage brokerBefore = readUsage(m_broker.processId());
    const Usage subscriberBefore = readUsage(m_subscriber.processId());
    const double benchBefore = Bench::processCpuSeconds();
    // "ok handled N malformed M" per unit; "gaps" starts a fresh count.
    const QList<QByteArray> countersBefore = askEveryUnit(QStringLiteral("counters"));
    askEveryUnit(QStringLiteral("gaps"));
    const double wallBefore = Bench::wallSeconds();
    m_result.loadBefore = loadAverage();

    // Every unit's first change within the first two seconds.
    const qint64 now = wallClockUs();
    // Spread at random, so that the units do not all change in the same moment and load the
    // gateway in bursts.
    for (UnitTrack& unit : m_units)
        unit.nextChangeUs = now + QRandomGenerator::global()->bounded(2'000'000);
    // A tick decides only when a change is sent. Its 10 ms do not enter the latency, which starts
    // at the simulator's own time.
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [this] { changeDueValues(); });
    ticker.start(10);
    m_counting = true;
    m_changing = true;
    // The ticker and both output handlers do their work inside this call, from the event loop.
    runFor(m_options.seconds * 1000);
    m_counting = false;
    m_changing = false;
    // The time that really passed, not the seconds asked for; the rates and CPU shares are divided
    // by it.
    m_result.seconds = Bench::wallSeconds() - wallBefore;

    std::vector<Usage> gatewaysAfter;
    for (const auto& gateway : m_gateways)
        gatewaysAfter.push_back(readUsage(gateway->processId()));
    const Usage simAfter = readUsage(m_sim.processId());
    m_result.brokerCpu = readUsage(m_broker.processId()).cpuSeconds - brokerBefore.cpuSeconds;
    m_result.subscriberCpu =
        readUsage(m_subscriber.processId()).cpuSeconds - subscriberBefore.cpuSeconds;
    m_result.benchCpu = Bench::processCpuSeconds() - benchBefore;
    m_result.loadAfter = loadAverage();
    m_result.gateways = sum(gatewaysAfter);
    // Only the CPU time becomes a difference: 2.0 s before and 6.5 s after leave 4.5 s. The memory
    // figures stay those of the end of the window.
    m_result.gateways.cpuSeconds -= sum(gatewaysBefore).cpuSeconds;
    m_result.sim = simAfter;
    m_result.sim.cpuSeconds -= simBefore.cpuSeconds;

    // The changes made in the window may still be on their way.
    runUntil(
        [this] {
            // This call is what closes the pending changes; as m_changing is off it starts no new
            // ones. A change is given up 10 s after it was sent, so the 11 s limit leaves a second
            // to spare.
            changeDueValues();
            for (const UnitTrack& unit : m_units) {
                if (unit.pendingTenths >= 0)
                    return false;
            }
            return true;
        },
        int(kMissedAfterUs / 1000) + 1000);
    ticker.stop();
    // For changes still open when that wait ran out, so that none is lost from the count.
    for (const UnitTrack& unit : m_units) {
        if (unit.pendingTenths >= 0)
            ++m_result.missed;
    }

    const QList<QByteArray> countersAfter = askEveryUnit(QStringLiteral("counters"));
    const QList<QByteArray> gaps = askEveryUnit(QStringLiteral("gaps"));
    // The simulator's counters also ran on through the wait for the last changes, so their rates
    // need this longer time and not m_result.seconds.
    const double measuredFor = Bench::wallSeconds() - wallBefore;
    std::vector<double> cycleRates;
    std::vector<double> quietMedians;
    // askEveryUnit() can return fewer answers than there are units, so the loop keeps to the
    // shortest of the lists.
    for (int i = 0; i < m_result.units && i < countersBefore.size() && i < countersAfter.size() &&
                    i < gaps.size();
         ++i) {
        // From "ok handled 120 malformed 0" the word at index 2 gives 120; a missing word gives 0.
        const auto handled = [](const QByteArray& answer) {
            return answer.split(' ').value(2).toLongLong();
        };
        cycleRates.push_back(double(handled(countersAfter[i]) - handled(countersBefore[i])) /
                             measuredFor);
        // "ok n N p50 A p90 B p99 C max D ..."
        const QList<QByteArray> words = gaps[i].split(' ');
        // Counted by words from 0, the value after "p50" is at index 4 and the one after "p99" at
        // 8.
        quietMedians.push_back(words.value(4).toDouble());
        m_result.quietP99Ms = std::max(m_result.quietP99Ms, words.value(8).toDouble());
    }
    // Without any answers the figures stay at zero; the smallest element of an empty list must not
    // be dereferenced.
    if (!cycleRates.empty()) {
        m_result.unitCycleMedian = Bench::median(cycleRates);
        m_result.unitCycleSlowest = *std::min_element(cycleRates.begin(), cycleRates.end());
        m_result.quietMedianMs = Bench::median(quietMedians);
    }

    std::vector<double> rates;
    for (const UnitTrack& unit : m_units) {
        m_result.statuses += unit.statuses;
        rates.push_back(double(unit.statuses) / m_result.seconds);
    }
    // There is at least one rate here, because parseOptions() accepts no unit count below 1.
    m_result.slowestUnitRate = *std::min_element(rates.begin(), rates.end());
    m_result.fastestUnitRate = *std::max_element(rates.begin(), rates.end());
}

// Sends "unit 1 counters", "unit 2 counters" and so on in one write and collects one line for
// each. No change may be waiting for its answer, or that line would land in the list. When the
// limit passes, the list comes back short.
QList<QByteArray> SiteRun::askEveryUnit(const QString& command)
{
    m_collected.clear();
    m_collecting = true;
    QByteArray lines;
    for (int i = 0; i < m_result.units; ++i)
        lines += QStringLiteral("unit %1 %2\n").arg(i + 1).arg(command).toLatin1();
    m_sim.write(lines);
    runUntil([this] { return m_collected.size() >= m_result.units; }, kStopLimitMs);
    m_collecting = false;
    return m_collected;
}

// Measures what the simulator costs with a poller in place of the gateways; neither broker traffic
// nor value changes take part. Counts and CPU times are differences over the window, after the
// settling time has let the cycles get going.
bool SiteRun::runSimulatorAlone()
{
    QStringList devices;
    for (int i = 0; i < m_result.units; ++i)
        devices << m_dir.filePath(QStringLiteral("elk%1").arg(i + 1));
    PlainPoller poller;
    if (!poller.start(devices))
        return fail(QStringLiteral("the units' devices could not be opened"));
    runFor(m_options.settleSeconds * 1000);
    std::vector<long> before;
    for (int i = 0; i < m_result.units; ++i)
        before.push_back(poller.cycles(i));
    const Usage simBefore = readUsage(m_sim.processId());
    const double pollerBefore = poller.threadCpuSeconds();
    const double wallBefore = Bench::wallSeconds();
    m_result.loadBefore = loadAverage();
    runFor(m_options.seconds * 1000);
    m_result.seconds = Bench::wallSeconds() - wallBefore;
    m_result.sim = readUsage(m_sim.processId());
    m_result.sim.cpuSeconds -= simBefore.cpuSeconds;
    // Read while the poller's thread still runs, since its clock is gone after stop().
    m_result.pollerCpu = poller.threadCpuSeconds() - pollerBefore;
    m_result.loadAfter = loadAverage();
    std::vector<double> rates;
    for (int i = 0; i < m_result.units; ++i)
        rates.push_back(double(poller.cycles(i) - before[size_t(i)]) / m_result.seconds);
    m_result.slowestCycleRate = *std::min_element(rates.begin(), rates.end());
    m_result.medianCycleRate = Bench::median(rates);
    poller.stop();
    return true;
}

// Sets up the units, starts the programs, waits for signs of life, lets things settle and
// measures. A step that fails records its reason and returns the result with `ok` still false; the
// destructor clears up.
RunResult SiteRun::run()
{
    if (m_result.mode == QLatin1String("sim")) {
        print(QStringLiteral("\n-- the simulator alone: %1 unit(s), polled by a plain loop --")
                  .arg(m_result.units));
    } else {
        print(QStringLiteral("\n-- %1: %2 unit(s), %3 --")
                  .arg(m_result.mode == QLatin1String("site")
                           ? QStringLiteral("one site gateway")
                           : QStringLiteral("one gateway per unit"))
                  .arg(m_result.units)
                  .arg(m_result.mode == QLatin1String("site")
                           ? QStringLiteral("one process")
                           : QStringLiteral("%1 process(es)").arg(m_result.units)));
    }
    // Filled before the subscriber starts, because its handler looks up topics and writes into
    // m_units as soon as messages come.
    m_units.resize(size_t(m_result.units));
    for (int i = 0; i < m_result.units; ++i) {
        m_units[size_t(i)].topic = QStringLiteral("tavrel/%1/status").arg(unitName(i)).toUtf8();
        m_byTopic.insert(m_units[size_t(i)].topic, i);
    }
    if (m_result.mode == QLatin1String("sim")) {
        m_result.ok = m_dir.isValid() && startSimulator() && runSimulatorAlone();
        return m_result;
    }
    // The order carries meaning: the simulator makes the devices that the gateways open, and the
    // subscriber listens before the first gateway publishes. The first step that fails keeps the
    // later ones from running.
    const bool started =
        m_dir.isValid() && startSimulator() && startSubscriber() &&
        (m_result.mode == QLatin1String("site") ? startSiteGateway() : startPerUnitGateways());
    if (!started)
        return m_result;
    m_result.processes = int(m_gateways.size());

    // Running once every unit has published a status.
    QString why;
    const bool allSeen = runUntil(
        [&] {
            // A gateway that ended also ends the wait, as its unit would never be seen. That case
            // returns true as well, so `why` has to be tested before allSeen below.
            if (!gatewaysRunning(&why))
                return true;
            for (const UnitTrack& unit : m_units) {
                if (!unit.everSeen)
                    return false;
            }
            return true;
        },
        kStartLimitMs);
    if (!why.isEmpty()) {
        fail(why);
        return m_result;
    }
    if (!allSeen) {
        int seen = 0;
        for (const UnitTrack& unit : m_units)
            seen += unit.everSeen ? 1 : 0;
        fail(QStringLiteral("only %1 of %2 units published a status within %3 s")
                 .arg(seen)
                 .arg(m_result.units)
                 .arg(kStartLimitMs / 1000));
        return m_result;
    }
    // Begins only after the last unit's first status, so that the cost of starting up stays out of
    // the window.
    runFor(m_options.settleSeconds * 1000);
    measure();
    // Checked once more, because a gateway that ended during the window would make its CPU and
    // status figures meaningless.
    if (!gatewaysRunning(&why)) {
        fail(why);
        return m_result;
    }
    // Refused changes are reported but do not make the run fail; they are missing from the
    // latencies.
    if (m_simErrors > 0)
        print(QStringLiteral("the simulator refused %1 change(s): %2")
                  .arg(m_simErrors)
                  .arg(m_firstSimError));
    m_result.ok = true;
    return m_result;
}

// Asks all gateways to end before waiting for any, so that they close down side by side and not
// one after another. They go before the simulator, whose devices they have open.
void SiteRun::tearDown()
{
    for (auto& gateway : m_gateways)
        gateway->terminate();
    for (auto& gateway : m_gateways)
        endProcess(*gateway);
    m_gateways.clear();
    endProcess(m_subscriber);
    if (m_sim.state() != QProcess::NotRunning) {
        // Closing its standard input is the simulator's sign to leave, from --exit-on-eof. Signals
        // are only the second resort.
        m_sim.closeWriteChannel();
        if (!m_sim.waitForFinished(kStopLimitMs))
            endProcess(m_sim);
    }
}

// 4.5 s of CPU in 45 s is "10.00 %". Several threads or processes together can exceed 100 %.
QString percentOfCore(double cpuSeconds, double seconds)
{
    return QString::number(cpuSeconds / seconds * 100.0, 'f', 2) + QStringLiteral(" %");
}

// At 9600 baud, 10 bits a character: the request's 6 characters, the
// reply's 79 and the unit's 5 ms think time.
constexpr double kLineCyclesPerSecond = 1.0 / ((6 + 79) * 10 / 9600.0 + 0.005);

void printResult(const RunResult& r)
{
    if (!r.ok) {
        print(QStringLiteral("not measured: %1").arg(r.failure));
        return;
    }
    if (r.mode == QLatin1String("sim")) {
        print(QStringLiteral("over %1 s (load average %2, then %3)")
                  .arg(r.seconds, 0, 'f', 1)
                  .arg(r.loadBefore, r.loadAfter));
        print(QStringLiteral("simulator: CPU %1 % of a core, %2 % per unit; resident %3, "
                             "private %4")
                  .arg(r.sim.cpuSeconds / r.seconds * 100.0, 0, 'f', 2)
                  .arg(r.sim.cpuSeconds / r.seconds * 100.0 / r.units, 0, 'f', 3)
                  .arg(megabytes(r.sim.residentKb), megabytes(r.sim.privateKb)));
        // The limit is 1 / (850 / 9600 + 0.005), about 10.69 cycles a second: 85 characters of 10
        // bits and the think time. A rate near it means that the line, not the poller, sets the
        // pace.
        print(QStringLiteral("status cycles a unit: median %1 a second, slowest unit %2 (the "
                             "line's limit %3); the poller's thread %4 of a core")
                  .arg(r.medianCycleRate, 0, 'f', 2)
                  .arg(r.slowestCycleRate, 0, 'f', 2)
                  .arg(kLineCyclesPerSecond, 0, 'f', 2)
                  .arg(percentOfCore(r.pollerCpu, r.seconds)));
        return;
    }
    // 4.5 s of CPU in 45 s is 10 %, which 64 units share at 0.156 % each.
    const double share = r.gateways.cpuSeconds / r.seconds * 100.0;
    print(QStringLiteral("over %1 s (load average %2, then %3)")
              .arg(r.seconds, 0, 'f', 1)
              .arg(r.loadBefore, r.loadAfter));
    print(
        QStringLiteral("gateway%1: CPU %2 % of a core, %3 % per unit")
            .arg(r.processes > 1 ? QStringLiteral("s (%1 processes)").arg(r.processes) : QString())
            .arg(share, 0, 'f', 2)
            .arg(share / r.units, 0, 'f', 3));
    print(QStringLiteral("gateway memory%1: resident %2, proportional (PSS) %3, private %4, "
                         "peak resident %5")
              .arg(r.processes > 1 ? QStringLiteral(" (sums)") : QString())
              .arg(megabytes(r.gateways.residentKb), megabytes(r.gateways.pssKb),
                   megabytes(r.gateways.privateKb), megabytes(r.gateways.peakKb)));
    print(QStringLiteral("statuses at the broker: %1 a second (per unit %2, slowest unit %3, "
                         "fastest %4)")
              .arg(double(r.statuses) / r.seconds, 0, 'f', 1)
              .arg(double(r.statuses) / r.seconds / r.units, 0, 'f', 3)
              .arg(r.slowestUnitRate, 0, 'f', 3)
              .arg(r.fastestUnitRate, 0, 'f', 3));
    // The number of changes is that of the latencies, so missed ones come on top of it. The 1.0
    // percentile stands for the maximum.
    print(QStringLiteral("value change -> status at the broker: %1 changes, median %2 ms, p99 %3 "
                         "ms, max %4 ms, missed %5 (goal: p99 within %6 ms)")
              .arg(r.latenciesMs.size())
              .arg(Bench::median(r.latenciesMs), 0, 'f', 0)
              .arg(Bench::percentile(r.latenciesMs, 0.99), 0, 'f', 0)
              .arg(Bench::percentile(r.latenciesMs, 1.0), 0, 'f', 0)
              .arg(r.missed)
              .arg(kLatencyGoalMs));
    print(QStringLiteral("seen by the simulator: %1 status cycles a second a unit (slowest unit "
                         "%2; the line's limit %3); quiet line between an answer and the next "
                         "request: median %4 ms, 99th percentile up to %5 ms")
              .arg(r.unitCycleMedian, 0, 'f', 2)
              .arg(r.unitCycleSlowest, 0, 'f', 2)
              .arg(kLineCyclesPerSecond, 0, 'f', 2)
              .arg(r.quietMedianMs, 0, 'f', 1)
              .arg(r.quietP99Ms, 0, 'f', 1));
    print(QStringLiteral("beside it: simulator (%1 units, one process) %2 of a core, resident %3; "
                         "broker %4; subscriber %5; this benchmark %6")
              .arg(r.units)
              .arg(percentOfCore(r.sim.cpuSeconds, r.seconds), megabytes(r.sim.residentKb),
                   percentOfCore(r.brokerCpu, r.seconds), percentOfCore(r.subscriberCpu, r.seconds),
                   percentOfCore(r.benchCpu, r.seconds)));
}

// Prints Markdown tables, one for the gateways and one for the simulator alone, since their
// columns differ. Each loop skips the rows of the other.
void printTable(const std::vector<RunResult>& results)
{
    print(QStringLiteral("\n-- side by side --"));
    print(QStringLiteral("| gateway | units | CPU % of a core | per unit | RSS | PSS | private | "
                         "statuses/s | latency median | p99 | max | missed | simulator CPU |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"));
    for (const RunResult& r : results) {
        if (r.mode == QLatin1String("sim"))
            continue;
        const QString mode = r.mode == QLatin1String("site") ? QStringLiteral("site (1 process)")
                                                             : QStringLiteral("one per unit");
        if (!r.ok) {
            // A failure may hold lines of a gateway's log. It is cut to 120 characters and its
            // line feeds become blanks, so that it stays within one table row.
            print(QStringLiteral("| %1 | %2 | not measured: %3 |")
                      .arg(mode)
                      .arg(r.units)
                      .arg(r.failure.left(120).replace(QLatin1Char('\n'), QLatin1Char(' '))));
            continue;
        }
        const double share = r.gateways.cpuSeconds / r.seconds * 100.0;
        // arg() replaces the lowest numbered marker still present and reads "%10" as ten, so the
        // arguments have to stand in the order of the columns.
        print(QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 ms | %10 ms | %11 ms | "
                             "%12 | %13 |")
                  .arg(mode)
                  .arg(r.units)
                  .arg(share, 0, 'f', 2)
                  .arg(share / r.units, 0, 'f', 3)
                  .arg(megabytes(r.gateways.residentKb), megabytes(r.gateways.pssKb),
                       megabytes(r.gateways.privateKb))
                  .arg(double(r.statuses) / r.seconds, 0, 'f', 1)
                  .arg(Bench::median(r.latenciesMs), 0, 'f', 0)
                  .arg(Bench::percentile(r.latenciesMs, 0.99), 0, 'f', 0)
                  .arg(Bench::percentile(r.latenciesMs, 1.0), 0, 'f', 0)
                  .arg(r.missed)
                  .arg(percentOfCore(r.sim.cpuSeconds, r.seconds)));
    }
    print(QStringLiteral("\n| simulator alone | units | CPU % of a core | per unit | resident | "
                         "cycles/s a unit (median) | slowest unit | line's limit |"));
    print(QStringLiteral("|---|---:|---:|---:|---:|---:|---:|---:|"));
    for (const RunResult& r : results) {
        if (r.mode != QLatin1String("sim"))
            continue;
        if (!r.ok) {
            print(QStringLiteral("| polled by a plain loop | %1 | not measured: %2 |")
                      .arg(r.units)
                      .arg(r.failure));
            continue;
        }
        const double share = r.sim.cpuSeconds / r.seconds * 100.0;
        print(QStringLiteral("| polled by a plain loop | %1 | %2 | %3 | %4 | %5 | %6 | %7 |")
                  .arg(r.units)
                  .arg(share, 0, 'f', 2)
                  .arg(share / r.units, 0, 'f', 3)
                  .arg(megabytes(r.sim.residentKb))
                  .arg(r.medianCycleRate, 0, 'f', 2)
                  .arg(r.slowestCycleRate, 0, 'f', 2)
                  .arg(kLineCyclesPerSecond, 0, 'f', 2));
    }
}

// Changes only the options that were given and prints a message before returning false. process()
// handles --help and unknown options itself and then ends the program.
bool parseOptions(const QCoreApplication& app, Options& options)
{
    QCommandLineParser parser;
    parser.addOptions({
        {QStringLiteral("seconds"), QStringLiteral("Measured seconds per arrangement (45)."),
         QStringLiteral("s")},
        {QStringLiteral("settle"), QStringLiteral("Seconds after every unit's first status (10)."),
         QStringLiteral("s")},
        {QStringLiteral("units"), QStringLiteral("Unit counts (1,16,64,256)."),
         QStringLiteral("list")},
        {QStringLiteral("per-unit-max"),
         QStringLiteral("Most units served one gateway per unit (64)."), QStringLiteral("n")},
        {QStringLiteral("modes"),
         QStringLiteral("Of sim (the simulator alone), site and per-unit (all three)."),
         QStringLiteral("list")},
    });
    parser.addHelpOption();
    parser.process(app);
    bool ok = true;
    // Leaves the default alone when the option is absent. An error does not end the parsing at
    // once, so several bad numbers are reported in one go.
    const auto number = [&](const QString& name, int& out, int low, int high) {
        if (!parser.isSet(name))
            return;
        bool parsed = false;
        const int value = parser.value(name).toInt(&parsed);
        if (!parsed || value < low || value > high) {
            print(QStringLiteral("--%1 takes %2 to %3").arg(name).arg(low).arg(high));
            ok = false;
            return;
        }
        out = value;
    };
    number(QStringLiteral("seconds"), options.seconds, 5, 3600);
    number(QStringLiteral("settle"), options.settleSeconds, 0, 600);
    number(QStringLiteral("per-unit-max"), options.perUnitMax, 0, 1024);
    if (parser.isSet(QStringLiteral("units"))) {
        // A given list replaces the default one and is measured in the order written. An empty
        // item, as in "1,,16", does not parse and is refused.
        options.counts.clear();
        for (const QString& item : parser.value(QStringLiteral("units")).split(QLatin1Char(','))) {
            bool parsed = false;
            const int count = item.toInt(&parsed);
            // At least 1, because later code divides by the unit count and takes the smallest of
            // the per-unit rates.
            if (!parsed || count < 1 || count > 1024) {
                print(QStringLiteral("--units takes counts from 1 to 1024"));
                return false;
            }
            options.counts << count;
        }
    }
    if (parser.isSet(QStringLiteral("modes"))) {
        options.modes = parser.value(QStringLiteral("modes")).split(QLatin1Char(','));
        for (const QString& mode : options.modes) {
            if (mode != QLatin1String("sim") && mode != QLatin1String("site") &&
                mode != QLatin1String("per-unit")) {
                print(QStringLiteral("--modes takes sim, site and per-unit"));
                return false;
            }
        }
    }
    return ok;
}

} // namespace

// Measures one arrangement after another and returns 0 when all were measured, 1 when one failed
// or the broker is not available, and 2 for bad options. Missed changes and a p99 beyond the goal
// do not alter the exit code.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    if (!parseOptions(app, options))
        return 2;
    print(QStringLiteral("site benchmark; %1").arg(Bench::buildDescription()));
    if (!BrokerProcess::isInstalled()) {
        print(QStringLiteral("mosquitto is not installed (scripts/setup.sh)"));
        return 1;
    }
    // One broker serves all arrangements, so statuses it retains from one are still there in the
    // next; SiteRun::unitName() makes them distinguishable.
    BrokerProcess broker;
    if (!broker.start()) {
        print(QStringLiteral("the broker could not start: %1").arg(broker.log()));
        return 1;
    }
    print(QStringLiteral("units at 9600 baud, status interval %1 s, %2 s measured after %3 s "
                         "of settling")
              .arg(kStatusIntervalMs / 1000)
              .arg(options.seconds)
              .arg(options.settleSeconds));

    std::vector<RunResult> results;
    bool allMeasured = true;
    for (const int count : options.counts) {
        for (const QString& mode : options.modes) {
            // Left out without a message and not counted as a failure.
            if (mode == QLatin1String("per-unit") && count > options.perUnitMax)
                continue;
            // Lives for one pass of the loop: its destructor ends the processes before the next
            // arrangement starts, so two never compete for the CPU.
            SiteRun run(broker, options, mode, count);
            results.push_back(run.run());
            printResult(results.back());
            // A failed arrangement is remembered for the exit code, but the others are still
            // measured and the tables printed.
            allMeasured = allMeasured && results.back().ok;
        }
    }
    printTable(results);
    broker.stop();
    return allMeasured ? 0 : 1;
}
