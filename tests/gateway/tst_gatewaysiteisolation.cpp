#include "BrokerProcess.h"
#include "PtyPair.h"
#include "SiteHarness.h"
#include "UnitModel.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

// The healthy units: paced simulators, every status published.
const QStringList kHealthy{"a1", "a2"};
constexpr int kPhaseMs = 3000;
// Requests the control unit answers in a phase, at the least: some 3 s of
// a paced line at 9600 baud on an idle machine.
constexpr int kControlAnswers = 30;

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
// it with junk and replies nobody asked for. Judged where it is true and
// against a control measured at the same time, so that the machine's own
// speed does not count: a unit of the same kind on its own simulator,
// served by a second gateway process with no troubled unit beside it. Each
// healthy unit of the site answers at its simulator at least half as many
// requests as the control in the same phase (a unit held up by another's
// line answers next to none), and every status its simulator answered is
// published at the broker. The quiet line between an answer and the next
// request is printed, not judged.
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
    std::unique_ptr<WatchedProcess> m_control;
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
    if (QTest::currentTestFailed() && m_control)
        qWarning().noquote() << "control gateway log:\n" << m_control->errors();
    if (m_gateway)
        m_gateway->terminate();
    if (m_control)
        m_control->terminate();
    for (const auto& sim : std::as_const(m_sims))
        sim->terminate();
}

void GatewaySiteIsolationTest::troubledUnitsHoldUpNoOther()
{
    // m_sims: the healthy units' simulators, then the control's.
    QList<SiteUnit> units;
    QStringList devices;
    for (int i = 0; i < kHealthy.size() + 1; ++i) {
        auto sim = std::make_shared<UnitSimulator>(QStringLiteral(ELK_SIM_PATH));
        const QString device = sim->startUnit({"--records", "0"});
        QVERIFY2(!device.isEmpty(), "a simulator did not start");
        m_sims.append(sim);
        devices.append(device);
    }
    for (int i = 0; i < kHealthy.size(); ++i)
        units.append(SiteUnit{kHealthy[i], devices[i], {"status-interval = 0"}});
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
    const QString controlConfig = m_dir.filePath(QStringLiteral("control.conf"));
    QVERIFY(writeSiteConfig(controlConfig,
                            {"name = control", "mqtt = " + m_broker.url(),
                             "state-dir = " + m_dir.filePath(QStringLiteral("control-state"))},
                            {SiteUnit{"control", devices.last(), {"status-interval = 0"}}}));

    MqttProbe probe;
    QVERIFY(probe.connect(m_broker.port()));
    QVERIFY(probe.subscribe(QStringLiteral("tavrel/+/status")));
    m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    QVERIFY(m_gateway->start({"--config", config}));
    m_control = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    QVERIFY(m_control->start({"--config", controlConfig}));
    for (const QString& name : kHealthy + QStringList{"control"})
        QVERIFY(probe.waitFor(QStringLiteral("tavrel/%1/status").arg(name), 30000));
    // The flooding line is open before its phase.
    QVERIFY2(m_gateway->waitForError(QStringLiteral("flooding: serial port open"), 30000),
             qPrintable(m_gateway->errors()));

    // How many statuses of `unit` the broker passed on, and how many
    // requests each simulator answered.
    const auto published = [&](const QString& unit) {
        return probe.messages(QStringLiteral("tavrel/%1/status").arg(unit)).size();
    };
    const int healthy = int(kHealthy.size());
    struct Phase {
        Gaps gaps[3];
        long answered[3] = {0, 0, 0};
        qsizetype published[2] = {0, 0};
        qint64 ms = 0;
    };
    // A phase lasts at least kPhaseMs and until the control has answered
    // kControlAnswers requests (and `more`, when given, holds), however
    // long this machine takes for them.
    const auto runPhase = [&](Phase& phase, const std::function<bool()>& more) {
        long answeredBefore[3];
        qsizetype publishedBefore[2];
        for (int i = 0; i <= healthy; ++i) {
            readGaps(*m_sims[i]); // from now on
            answeredBefore[i] = handledRequests(*m_sims[i]);
            if (i < healthy)
                publishedBefore[i] = published(kHealthy[i]);
        }
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(kPhaseMs);
        QTRY_VERIFY_WITH_TIMEOUT(handledRequests(*m_sims[healthy]) - answeredBefore[healthy] >=
                                         kControlAnswers &&
                                     (!more || more()),
                                 60000);
        phase.ms = clock.elapsed();
        for (int i = 0; i <= healthy; ++i) {
            phase.gaps[i] = readGaps(*m_sims[i]);
            phase.answered[i] = handledRequests(*m_sims[i]) - answeredBefore[i];
        }
        // Every status answered reaches the broker: waited for, not
        // timed (the last one of the phase may still be on its way).
        for (int i = 0; i < healthy; ++i) {
            QTRY_VERIFY_WITH_TIMEOUT(
                published(kHealthy[i]) - publishedBefore[i] >= phase.answered[i] - 1, 30000);
            phase.published[i] = published(kHealthy[i]) - publishedBefore[i];
        }
    };

    // Beside the missing, stalled and silent units only.
    Phase calm;
    runPhase(calm, {});
    if (QTest::currentTestFailed())
        return;
    // And with the flood on top, until the gateway has taken more of it
    // than a burst and a line's buffer hold.
    Flood flood(flooding.controllerFd());
    flood.start();
    Phase flooded;
    runPhase(flooded, [&] { return flood.written() > 64 * 1024; });
    flood.stop();
    if (QTest::currentTestFailed())
        return;

    qInfo().noquote() << QStringLiteral("flood: %1 KB taken by the gateway in %2 ms")
                             .arg(flood.written() / 1024)
                             .arg(flooded.ms);
    for (const Phase* phase : {&calm, &flooded}) {
        const QString when = phase == &calm ? QStringLiteral("beside the troubled units")
                                            : QStringLiteral("beside the flood as well");
        qInfo().noquote() << QStringLiteral("control in the same %1 ms: %2, %3 answered")
                                 .arg(phase->ms)
                                 .arg(describeGaps(phase->gaps[healthy]))
                                 .arg(phase->answered[healthy]);
        for (int i = 0; i < healthy; ++i)
            qInfo().noquote() << QStringLiteral("%1 %2: %3, %4 answered, %5 published")
                                     .arg(kHealthy[i], when, describeGaps(phase->gaps[i]))
                                     .arg(phase->answered[i])
                                     .arg(phase->published[i]);
    }
    // The flood was real, and the gateway took it at its bound for a line
    // (64 KB/s, after a burst of 16 KB; the line holds a few KB more), not
    // as fast as the far end could write (megabytes a second without it):
    // a busy machine only takes less.
    const qint64 bound = 16 * 1024 + 64 * 1024 * flooded.ms / 1000;
    QVERIFY2(flood.written() > 64 * 1024 && flood.written() < 2 * bound + 64 * 1024,
             qPrintable(QStringLiteral("%1 bytes in %2 ms").arg(flood.written()).arg(flooded.ms)));
    QVERIFY(
        m_gateway->waitForError(QStringLiteral("missing: serial port cannot be opened"), 30000));

    for (const Phase* phase : {&calm, &flooded}) {
        for (int i = 0; i < healthy; ++i) {
            // Polled on time: as often as the control, give or take what
            // the gateway's other lines cost it (half is generous; a unit
            // held up behind a troubled one answers a few a watchdog
            // period).
            QVERIFY2(2 * phase->answered[i] >= phase->answered[healthy],
                     qPrintable(QStringLiteral("%1: %2 answered, the control %3")
                                    .arg(kHealthy[i])
                                    .arg(phase->answered[i])
                                    .arg(phase->answered[healthy])));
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
    QVERIFY(m_gateway->waitForError(QStringLiteral("flooding: unit online"), 30000));
}

QTEST_GUILESS_MAIN(GatewaySiteIsolationTest)
#include "tst_gatewaysiteisolation.moc"
