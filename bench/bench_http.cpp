// The gateway's HTTP endpoint (`metrics`) under attack, beside the same
// gateway left alone, in one run: a site gateway of one unit (elk-sim on a
// pseudo-terminal at 9600 baud), a real broker (Debian's mosquitto on a free
// loopback port), the gateway under the service's descriptor limit (4096).
//
// Each phase lasts the same time. "quiet": nobody talks to the endpoint but
// a scrape a second. "attack": the same scrapes, while 5 000 idle connections
// and 1 000 slow requests (one header byte every 2 s, never the end) are
// held open and opened again as the server closes them (a child process of
// this program, --flood), and 8 headers that never end are sent as fast as
// the server takes them, again and again.
//
// For each phase: the longest and 99th-percentile wait between two status
// messages of the unit at a subscriber of the broker (the gateway publishes
// one a second), the longest quiet gap on the unit's line between an answer
// and the next request (the simulator's own clock), the statuses received,
// the gateway's CPU (% of one core), its resident memory and descriptors at
// most, the scrapes answered and their slowest answer, and the bytes the
// endless headers got in before the server cut them off.
//
//   tum_bench_http [--seconds S]     (default 30)

#include "BenchSupport.h"
#include "BrokerProcess.h"
#include "GatewayHarness.h"
#include "HostileHttp.h"
#include "SiteHarness.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <thread>

namespace {

constexpr rlim_t kGatewayDescriptors = 4096;

void print(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() <= 12)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int descriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                   .size());
}

// One scrape on a fresh connection; the milliseconds it took, -1 without an
// answer within 15 s.
qint64 scrapeMs(int port)
{
    QElapsedTimer clock;
    clock.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool answered = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const QByteArray request =
            "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) ==
            request.size()) {
            QByteArray got;
            char buffer[8192];
            ssize_t n = 0;
            while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
                got.append(buffer, n);
            answered = got.startsWith("HTTP/1.1 200");
        }
    }
    ::close(fd);
    return answered ? clock.elapsed() : -1;
}

struct Phase {
    QString name;
    int statuses = 0;
    qint64 maxGapMs = 0;
    qint64 p99GapMs = 0;
    double lineMaxGapMs = 0;
    double cpuPercent = 0;
    qint64 maxKb = 0;
    int maxFds = 0;
    int scrapes = 0;
    int scrapesAnswered = 0;
    qint64 slowestScrapeMs = 0;
    qint64 endlessMaxBytes = 0;
    int endlessSent = 0;
    QString flood;
};

class Attack {
public:
    bool setUp();
    Phase run(const QString& name, int seconds, bool attack);
    void tearDown();
    qint64 baseKb = 0;
    int baseFds = 0;

private:
    qint64 pid() { return m_gateway->process().processId(); }
    BrokerProcess m_broker;
    QTemporaryDir m_dir;
    std::unique_ptr<UnitSimulator> m_sim;
    std::unique_ptr<WatchedProcess> m_gateway;
    std::unique_ptr<MqttProbe> m_probe;
    int m_port = 0;
};

bool Attack::setUp()
{
    if (!BrokerProcess::isInstalled()) {
        print(QStringLiteral("mosquitto is not installed (scripts/setup.sh)"));
        return false;
    }
    if (!m_broker.start()) {
        print(QStringLiteral("the broker did not start: ") + m_broker.log());
        return false;
    }
    m_sim = std::make_unique<UnitSimulator>(QStringLiteral(ELK_SIM_PATH));
    const QString device = m_sim->startUnit({"--records", "0"});
    if (device.isEmpty()) {
        print(QStringLiteral("the simulator did not start"));
        return false;
    }
    m_port = freeLoopbackPort();
    const QString config = m_dir.filePath(QStringLiteral("site.conf"));
    writeSiteConfig(config,
                    {QStringLiteral("name = bench"), QStringLiteral("mqtt = ") + m_broker.url(),
                     QStringLiteral("metrics = %1").arg(m_port)},
                    {SiteUnit{QStringLiteral("u1"), device, {}}});
    m_probe = std::make_unique<MqttProbe>(QStringLiteral("bench-probe"));
    if (!m_probe->connect(m_broker.port()) || !m_probe->subscribe(QStringLiteral("tavrel/#")))
        return false;
    m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    m_gateway->process().setChildProcessModifier([] {
        const rlimit limit{kGatewayDescriptors, kGatewayDescriptors};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    if (!m_gateway->start({"--config", config}) ||
        !m_probe->waitFor(
            QStringLiteral("tavrel/u1/online"), [](const auto& m) { return m.payload == "true"; },
            30000)) {
        print(QStringLiteral("the gateway did not bring the unit on line:\n") +
              m_gateway->errors());
        return false;
    }
    // Settled: a few statuses, one scrape, then the baseline.
    QElapsedTimer settle;
    settle.start();
    while (m_probe->messages(QStringLiteral("tavrel/u1/status")).size() <= 3 &&
           settle.elapsed() < 30000)
        processEventsFor(50);
    scrapeMs(m_port);
    baseKb = residentKb(pid());
    baseFds = descriptors(pid());
    return true;
}

Phase Attack::run(const QString& name, int seconds, bool attack)
{
    Phase phase;
    phase.name = name;
    const QString statusTopic = QStringLiteral("tavrel/u1/status");
    readGaps(*m_sim); // from now on
    const qsizetype first = m_probe->messages(statusTopic).size();
    const double cpu0 = cpuSeconds(pid());
    phase.maxKb = residentKb(pid());
    phase.maxFds = descriptors(pid());

    std::unique_ptr<QProcess> flood;
    std::atomic<bool> stopEndless{false};
    std::atomic<qint64> endlessMax{0};
    std::atomic<int> endlessSent{0};
    std::thread endless;
    if (attack) {
        flood = std::make_unique<QProcess>();
        flood->start(QCoreApplication::applicationFilePath(),
                     {QStringLiteral("--flood"), QString::number(m_port), QStringLiteral("5000"),
                      QStringLiteral("1000")});
        flood->waitForStarted(10000);
        endless = std::thread([&, port = m_port] {
            while (!stopEndless) {
                for (const auto& r : HostileHttp::endless(port, 8, 16 * 1024 * 1024, 10000)) {
                    endlessMax = std::max(endlessMax.load(), r.bytesSent);
                    ++endlessSent;
                }
            }
        });
    }

    // A scrape a second, in a thread of its own: while the flood holds every
    // connection a scrape waits (up to 15 s) for a free one.
    std::atomic<bool> stopScrapes{false};
    std::atomic<int> scrapes{0};
    std::atomic<int> answered{0};
    std::atomic<qint64> slowest{0};
    std::thread scraper([&, port = m_port] {
        while (!stopScrapes) {
            QElapsedTimer round;
            round.start();
            ++scrapes;
            const qint64 took = scrapeMs(port);
            if (took >= 0) {
                ++answered;
                slowest = std::max(slowest.load(), took);
            }
            while (!stopScrapes && round.elapsed() < 1000)
                QThread::msleep(20);
        }
    });

    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < qint64(seconds) * 1000) {
        processEventsFor(20);
        QThread::msleep(20);
        phase.maxKb = std::max(phase.maxKb, residentKb(pid()));
        phase.maxFds = std::max(phase.maxFds, descriptors(pid()));
    }
    phase.cpuPercent = 100.0 * (cpuSeconds(pid()) - cpu0) / (double(clock.elapsed()) / 1000);
    const QList<MqttProbe::Message> statuses = m_probe->messages(statusTopic).mid(first);
    phase.lineMaxGapMs = readGaps(*m_sim).max;

    stopScrapes = true;
    scraper.join();
    phase.scrapes = scrapes;
    phase.scrapesAnswered = answered;
    phase.slowestScrapeMs = slowest;
    if (attack) {
        stopEndless = true;
        endless.join();
        phase.endlessMaxBytes = endlessMax;
        phase.endlessSent = endlessSent;
        while (flood->canReadLine() || flood->waitForReadyRead(100)) {
            while (flood->canReadLine())
                phase.flood = QString::fromLatin1(flood->readLine().trimmed());
            if (!phase.flood.isEmpty())
                break;
        }
        flood->closeWriteChannel();
        if (!flood->waitForFinished(30000))
            flood->kill();
    }

    phase.statuses = int(statuses.size());
    QList<qint64> gaps;
    for (qsizetype i = 1; i < statuses.size(); ++i)
        gaps.append(statuses[i].receivedMs - statuses[i - 1].receivedMs);
    std::sort(gaps.begin(), gaps.end());
    if (!gaps.isEmpty()) {
        phase.maxGapMs = gaps.last();
        phase.p99GapMs = gaps[std::min(gaps.size() - 1, qsizetype(double(gaps.size()) * 0.99))];
    }
    return phase;
}

void Attack::tearDown()
{
    if (m_gateway)
        m_gateway->terminate();
    if (m_sim)
        m_sim->terminate();
    m_probe.reset();
    m_broker.stop();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--flood") == 0)
        return HostileHttp::floodMain(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The gateway's HTTP endpoint under attack"));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("seconds"), QStringLiteral("Seconds per phase."),
                      QStringLiteral("S"), QStringLiteral("30")});
    parser.process(app);
    const int seconds = std::max(5, parser.value(QStringLiteral("seconds")).toInt());
    HostileHttp::raiseDescriptorLimit(8192);

    print(QStringLiteral("== The gateway's HTTP endpoint under attack (%1 s a phase, gateway "
                         "under %2 descriptors; %3) ==")
              .arg(seconds)
              .arg(kGatewayDescriptors)
              .arg(Bench::buildDescription()));
    Attack bench;
    if (!bench.setUp()) {
        bench.tearDown();
        return 1;
    }
    print(QStringLiteral("baseline: resident %1 kB, %2 descriptors")
              .arg(bench.baseKb)
              .arg(bench.baseFds));
    const Phase quiet = bench.run(QStringLiteral("quiet"), seconds, false);
    const Phase attack = bench.run(QStringLiteral("attack"), seconds, true);
    bench.tearDown();

    print(QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9")
              .arg(QStringLiteral("phase"), -8)
              .arg(QStringLiteral("statuses"), 9)
              .arg(QStringLiteral("max gap ms"), 11)
              .arg(QStringLiteral("p99 gap ms"), 11)
              .arg(QStringLiteral("line max ms"), 12)
              .arg(QStringLiteral("CPU %"), 7)
              .arg(QStringLiteral("RSS +kB"), 8)
              .arg(QStringLiteral("fds max"), 8)
              .arg(QStringLiteral("scrapes ok/slowest ms"), 22));
    for (const Phase& p : {quiet, attack}) {
        print(QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9")
                  .arg(p.name, -8)
                  .arg(p.statuses, 9)
                  .arg(p.maxGapMs, 11)
                  .arg(p.p99GapMs, 11)
                  .arg(p.lineMaxGapMs, 12, 'f', 1)
                  .arg(p.cpuPercent, 7, 'f', 1)
                  .arg(p.maxKb - bench.baseKb, 8)
                  .arg(p.maxFds, 8)
                  .arg(QStringLiteral("%1/%2, %3")
                           .arg(p.scrapesAnswered)
                           .arg(p.scrapes)
                           .arg(p.slowestScrapeMs),
                       22));
    }
    print(QStringLiteral("endless headers: %1 sent, the most bytes one sent before the server "
                         "closed it (most of them into the kernel's socket buffers): %2")
              .arg(attack.endlessSent)
              .arg(attack.endlessMaxBytes));
    print(QStringLiteral("flood at the end: %1").arg(attack.flood));
    return 0;
}
