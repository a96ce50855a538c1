#include "BrokerProcess.h"
#include "PtyPair.h"
#include "SiteHarness.h"
#include "UnitModel.h"

#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

// The healthy units: paced simulators, every status published.
const QStringList kHealthy{"a1", "a2"};
constexpr int kPhaseMs = 3000;

// The far end of a line that floods: as fast as the gateway takes them,
// lines of junk and status replies nobody asked for, from its own thread.
class Flood {
public:
    explicit Flood(int fd) : m_fd(fd)
    {
        qint64 ms = 0;
        UnitModel unit([&ms] { return ms; });
        const QByteArray status = unit.respond("$c CD\r");
        for (int i = 0; i < 64; ++i)
            m_chunk += "JUNK LINE WITHOUT A FRAME 0123456789 ~~~~~~~~~~~~~~~~~~~~~~~~\r\n" + status;
    }
    ~Flood() { stop(); }

    void start()
    {
        m_running = true;
        m_thread = std::thread([this] {
            qsizetype at = 0;
            while (m_running) {
                const ssize_t n =
                    ::write(m_fd, m_chunk.constData() + at, size_t(m_chunk.size() - at));
                if (n > 0) {
                    m_written += n;
                    at = (at + n) % m_chunk.size();
                    continue;
                }
                if (n < 0 && errno != EAGAIN && errno != EINTR)
                    return;
                pollfd p{m_fd, POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
        });
    }
    void stop()
    {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }
    qint64 written() const { return m_written; }

private:
    int m_fd;
    QByteArray m_chunk;
    std::atomic<bool> m_running{false};
    std::atomic<qint64> m_written{0};
    std::thread m_thread;
};

} // namespace

// A site's units do not wait for each other: beside two healthy units on
// paced simulators, the gateway serves a unit whose adapter is missing, one
// whose line takes nothing more (its far end stopped reading with the
// line's buffer full), one that never answers, and one whose line floods
// it with junk and replies nobody asked for. Judged where it is true: the
// quiet line at the healthy simulators between an answer and the next
// request, and every status they answered published at the broker.
class GatewaySiteIsolationTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void troubledUnitsHoldUpNoOther();

private:
    BrokerProcess m_broker;
    QTemporaryDir m_dir;
    QList<std::shared_ptr<UnitSimulator>> m_sims;
    std::unique_ptr<WatchedProcess> m_gateway;
};

void GatewaySiteIsolationTest::initTestCase()
{
    QVERIFY2(BrokerProcess::isInstalled(), "mosquitto is not installed (scripts/setup.sh)");
    QVERIFY2(m_broker.start(), qPrintable(m_broker.log()));
    QVERIFY(m_dir.isValid());
}

void GatewaySiteIsolationTest::cleanup()
{
    if (QTest::currentTestFailed() && m_gateway)
        qWarning().noquote() << "gateway log:\n" << m_gateway->errors();
    if (m_gateway)
        m_gateway->terminate();
    for (const auto& sim : std::as_const(m_sims))
        sim->terminate();
}

void GatewaySiteIsolationTest::troubledUnitsHoldUpNoOther()
{
    QList<SiteUnit> units;
    for (const QString& name : kHealthy) {
        auto sim = std::make_shared<UnitSimulator>(QStringLiteral(ELK_SIM_PATH));
        const QString device = sim->startUnit({"--records", "0"});
        QVERIFY2(!device.isEmpty(), "a simulator did not start");
        m_sims.append(sim);
        units.append(SiteUnit{name, device, {"status-interval = 0"}});
    }
    PtyPair stalled;
    PtyPair silent;
    PtyPair flooding;
    QVERIFY(stalled.isValid() && silent.isValid() && flooding.isValid());
    // The stalled line's buffer towards its far end is full before the
    // gateway writes a byte: every request it sends stays in its own queue.
    {
        const int device = ::open(QFile::encodeName(stalled.devicePath()).constData(),
                                  O_WRONLY | O_NOCTTY | O_NONBLOCK);
        QVERIFY(device >= 0);
        const QByteArray filler(4096, 'x');
        qint64 filled = 0;
        for (ssize_t n = 0; (n = ::write(device, filler.constData(), size_t(filler.size()))) > 0;)
            filled += n;
        ::close(device);
        QVERIFY2(filled > 0, "the stalled line's buffer did not fill");
    }
    units.append(SiteUnit{"missing", "/dev/ttyUSB-no-such-adapter", {}});
    units.append(SiteUnit{"stalled", stalled.devicePath(), {}});
    units.append(SiteUnit{"silent", silent.devicePath(), {}});
    units.append(SiteUnit{"flooding", flooding.devicePath(), {}});
    const QString config = m_dir.filePath(QStringLiteral("site.conf"));
    QVERIFY(writeSiteConfig(config, {"name = iso", "mqtt = " + m_broker.url()}, units));

    MqttProbe probe;
    QVERIFY(probe.connect(m_broker.port()));
    QVERIFY(probe.subscribe(QStringLiteral("tavrel/+/status")));
    m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    QVERIFY(m_gateway->start({"--config", config}));
    for (const QString& name : kHealthy)
        QVERIFY(probe.waitFor(QStringLiteral("tavrel/%1/status").arg(name)));

    // How many statuses of `unit` the broker passed on, and how many
    // requests each healthy simulator answered.
    const auto published = [&](const QString& unit) {
        return probe.messages(QStringLiteral("tavrel/%1/status").arg(unit)).size();
    };
    struct Phase {
        Gaps gaps[2];
        long answered[2] = {0, 0};
        qsizetype published[2] = {0, 0};
    };
    const auto runPhase = [&](Phase& phase) {
        long answeredBefore[2];
        qsizetype publishedBefore[2];
        for (int i = 0; i < 2; ++i) {
            readGaps(*m_sims[i]); // from now on
            answeredBefore[i] = handledRequests(*m_sims[i]);
            publishedBefore[i] = published(kHealthy[i]);
        }
        QTest::qWait(kPhaseMs);
        // The statuses of the last answers are on their way to the probe.
        QTest::qWait(500);
        for (int i = 0; i < 2; ++i) {
            phase.gaps[i] = readGaps(*m_sims[i]);
            phase.answered[i] = handledRequests(*m_sims[i]) - answeredBefore[i];
            phase.published[i] = published(kHealthy[i]) - publishedBefore[i];
        }
    };

    // Beside the missing, stalled and silent units only.
    Phase calm;
    runPhase(calm);
    // And with the flood on top.
    Flood flood(flooding.controllerFd());
    flood.start();
    Phase flooded;
    runPhase(flooded);
    flood.stop();

    qInfo().noquote() << QStringLiteral("flood: %1 KB taken by the gateway in %2 s")
                             .arg(flood.written() / 1024)
                             .arg(kPhaseMs / 1000);
    for (int i = 0; i < 2; ++i) {
        qInfo().noquote() << QStringLiteral("%1 beside the troubled units: %2, %3 answered, %4 "
                                            "published")
                                 .arg(kHealthy[i], describeGaps(calm.gaps[i]))
                                 .arg(calm.answered[i])
                                 .arg(calm.published[i]);
        qInfo().noquote() << QStringLiteral("%1 beside the flood as well: %2, %3 answered, %4 "
                                            "published")
                                 .arg(kHealthy[i], describeGaps(flooded.gaps[i]))
                                 .arg(flooded.answered[i])
                                 .arg(flooded.published[i]);
    }
    // The flood was real, and the gateway took it at its bound for a line
    // (64 KB/s, after a burst of 16 KB; the line holds a few KB more),
    // not as fast as the far end could write: 5 MB and more without it.
    QVERIFY2(flood.written() > 64 * 1024 && flood.written() < 1024 * 1024,
             qPrintable(QString::number(flood.written())));
    QVERIFY(m_gateway->errors().contains(QLatin1String("missing: serial port cannot be opened")));

    for (const Phase* phase : {&calm, &flooded}) {
        for (int i = 0; i < 2; ++i) {
            const Gaps& gaps = phase->gaps[i];
            QVERIFY2(gaps.valid && gaps.count >= 15, qPrintable(describeGaps(gaps)));
            // Polled on time: the next request follows an answer within a
            // few milliseconds, typically and nearly always. (The longest
            // gaps are the quiet lines the request turn keeps on purpose,
            // one every 2 s, and the machine's own scheduling: not judged.)
            QVERIFY2(gaps.p50 <= 5, qPrintable(kHealthy[i] + ": " + describeGaps(gaps)));
            QVERIFY2(gaps.p90 <= 15, qPrintable(kHealthy[i] + ": " + describeGaps(gaps)));
            // Published on time: every status the simulator answered reached
            // the broker (the last one of the phase may be on its way).
            QVERIFY2(phase->published[i] >= phase->answered[i] - 1,
                     qPrintable(QStringLiteral("%1: %2 answered, %3 published")
                                    .arg(kHealthy[i])
                                    .arg(phase->answered[i])
                                    .arg(phase->published[i])));
        }
    }
    // The flood's own unit is served too.
    QVERIFY(m_gateway->errors().contains(QLatin1String("flooding: unit online")));
}

QTEST_GUILESS_MAIN(GatewaySiteIsolationTest)
#include "tst_gatewaysiteisolation.moc"
