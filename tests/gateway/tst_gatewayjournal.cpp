#include "BlackHoleProxy.h"
#include "BrokerProcess.h"
#include "GatewayHarness.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QMap>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kUnit = QStringLiteral("room4");
const QString kRoot = QStringLiteral("tavrel/room4/");

QString topic(const char* leaf)
{
    return kRoot + QLatin1String(leaf);
}

// What the subscriber got on one leaf, in the order it arrived.
struct Arrived {
    QList<qint64> seqs; // every copy
    QMap<qint64, QJsonObject> bySeq;

    int duplicates() const { return int(seqs.size() - bySeq.size()); }
    // Seqs between the first and the last that never came.
    QList<qint64> missing() const
    {
        QList<qint64> gaps;
        if (bySeq.isEmpty())
            return gaps;
        for (qint64 seq = bySeq.firstKey(); seq <= bySeq.lastKey(); ++seq) {
            if (!bySeq.contains(seq))
                gaps << seq;
        }
        return gaps;
    }
    // Copies aside, each seq arrived after the one before it.
    bool inOrder() const
    {
        qint64 highest = 0;
        for (const qint64 seq : seqs) {
            if (seq < highest && !bySeq.contains(seq))
                return false;
            if (seq > highest) {
                highest = seq;
            } else if (seq < highest) {
                // Only a copy may come back behind a later seq.
                if (seqs.count(seq) < 2)
                    return false;
            }
        }
        return true;
    }
};

Arrived arrived(const MqttProbe& probe, const QString& topicName)
{
    Arrived result;
    for (const MqttProbe::Message& m : probe.messages(topicName)) {
        const QJsonObject object = m.json();
        const qint64 seq = object.value("seq").toInteger();
        result.seqs << seq;
        result.bySeq.insert(seq, object);
    }
    return result;
}

int flapsLeft(UnitSimulator& sim)
{
    // "ok N"
    return sim.command("flap").section(QLatin1Char(' '), 1, 1).toInt();
}

long handledRequests(UnitSimulator& sim)
{
    return sim.command("counters").section(QLatin1Char(' '), 2, 2).toLong();
}

} // namespace

// The gateway's journal with the real program, the real broker and the
// unit simulator: events through kills and outages, its bound, a bad
// journal file, a full disk, and the broker link's faults it must not bring
// back (retained state lost after a reconnect, held events waiting for a
// status, two gateways for one unit).
class GatewayJournalTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void eventsSurviveKillsAndAnOutage();
    void heldEventsGoOutWithoutAStatus();
    void fullJournalDropsOldestAndSaysSo();
    void retainedStateAfterReconnect_data();
    void retainedStateAfterReconnect();
    void badJournalSetAside_data();
    void badJournalSetAside();
    void fullDiskKeepsPolling();
    void secondGatewayOnABusyPortStaysOffTheBroker();
    void sharedClientIdTellsTheTakeover();

private:
    // The broker up with the probe subscribed to the unit's topics; the
    // gateway reaches it through the relay, which refuses it for now.
    void brokerAwayForTheGateway();
    QStringList gatewayArguments(const QString& device, const QString& brokerUrl,
                                 const QStringList& extra = {}) const;
    bool startGateway(WatchedProcess& gateway, const QStringList& extra = {});
    // Waits until the probe has had no message on `topicName` for `quietMs`.
    void waitUntilQuiet(const QString& topicName, int quietMs, int timeoutMs);

    std::unique_ptr<BrokerProcess> m_broker;
    std::unique_ptr<UnitSimulator> m_sim;
    std::unique_ptr<WatchedProcess> m_gateway;
    std::unique_ptr<MqttProbe> m_probe;
    std::unique_ptr<BlackHoleProxy> m_relay;
    quint16 m_relayPort = 0;
    QString m_device;
    std::unique_ptr<QTemporaryDir> m_state;
};

void GatewayJournalTest::init()
{
    QVERIFY2(BrokerProcess::isInstalled(), "mosquitto is not installed (scripts/setup.sh)");
    m_broker = std::make_unique<BrokerProcess>();
    // The subscriber takes thousands at once: none dropped by the broker.
    m_broker->setExtraConfig(QStringLiteral("max_queued_messages 0\n"));
    m_sim = std::make_unique<UnitSimulator>(QStringLiteral(ELK_SIM_PATH));
    m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    m_state = std::make_unique<QTemporaryDir>();
    QVERIFY(m_state->isValid());
    m_device = m_sim->startUnit({"--fast"});
    QVERIFY2(!m_device.isEmpty(), "the simulator did not start");
}

void GatewayJournalTest::cleanup()
{
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "gateway log:\n" << m_gateway->errors().right(6000);
        qWarning().noquote() << "broker log:\n" << m_broker->log().right(3000);
    }
    m_gateway->terminate();
    m_probe.reset();
    m_relay.reset();
    m_sim->terminate();
    m_broker->stop();
}

void GatewayJournalTest::brokerAwayForTheGateway()
{
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    m_probe = std::make_unique<MqttProbe>();
    QVERIFY(m_probe->connect(m_broker->port()));
    QVERIFY(m_probe->subscribe(kRoot + QLatin1Char('#')));
    m_relay = std::make_unique<BlackHoleProxy>(quint16(m_broker->port()));
    QVERIFY(m_relay->listen());
    m_relayPort = m_relay->port();
    m_relay->refuse();
}

QStringList GatewayJournalTest::gatewayArguments(const QString& device, const QString& brokerUrl,
                                                 const QStringList& extra) const
{
    return QStringList{"--device", device, "--mqtt",      brokerUrl,
                       "--unit",   kUnit,  "--state-dir", m_state->path()} +
           extra;
}

bool GatewayJournalTest::startGateway(WatchedProcess& gateway, const QStringList& extra)
{
    const QString url =
        m_relay ? QStringLiteral("mqtt://127.0.0.1:%1").arg(m_relayPort) : m_broker->url();
    return gateway.start(gatewayArguments(m_device, url, extra));
}

void GatewayJournalTest::waitUntilQuiet(const QString& topicName, int quietMs, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    qsizetype count = -1;
    QElapsedTimer still;
    while (!deadline.hasExpired()) {
        const qsizetype now = m_probe->messages(topicName).size();
        if (now != count) {
            count = now;
            still.start();
        } else if (count > 0 && still.elapsed() >= quietMs) {
            return;
        }
        processEventsFor(50);
    }
}

void GatewayJournalTest::eventsSurviveKillsAndAnOutage()
{
    // The broker away; a flapping alarm raises 10 000 events; the gateway
    // is killed twice at a random moment and started again; the broker
    // comes back. Every event the gateway logged reaches the subscriber, in
    // seq order, none missing, and the status history of the outage with
    // its own times.
    constexpr int kFlaps = 10000;
    brokerAwayForTheGateway();
    QVERIFY(startGateway(*m_gateway, {"--history-interval", "1"}));
    QVERIFY(m_gateway->waitForError(QStringLiteral("unit online")));
    QElapsedTimer outage;
    outage.start();
    const QDateTime outageBegan = QDateTime::currentDateTime();
    QCOMPARE(m_sim->command("flap " + QByteArray::number(kFlaps)),
             QStringLiteral("ok %1").arg(kFlaps));

    QRandomGenerator random(quint32(QDateTime::currentMSecsSinceEpoch()));
    const int killAt[] = {int(random.bounded(6000, 9000)), int(random.bounded(1500, 4500))};
    int kills = 0;
    for (const int left : killAt) {
        const QDeadlineTimer deadline(120000);
        while (flapsLeft(*m_sim) > left && !deadline.hasExpired())
            processEventsFor(20);
        QVERIFY(!deadline.hasExpired());
        m_gateway->kill();
        ++kills;
        qInfo("killed with %d flaps left", flapsLeft(*m_sim));
        m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
        QVERIFY(startGateway(*m_gateway, {"--history-interval", "1"}));
        QVERIFY(m_gateway->waitForError(QStringLiteral("journal: ")));
    }
    const QDeadlineTimer flapped(180000);
    while (flapsLeft(*m_sim) > 0 && !flapped.hasExpired())
        processEventsFor(50);
    QCOMPARE(flapsLeft(*m_sim), 0);
    QTest::qWait(1500); // the last replies handled, a history sample or two more
    const qint64 outageMs = outage.elapsed();

    QVERIFY(m_relay->listen(m_relayPort));
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected"), 45000));
    // For the gateway the outage lasts until it is connected again.
    const QDateTime outageEnded = QDateTime::currentDateTime();
    QElapsedTimer drain;
    drain.start();
    waitUntilQuiet(topic("event"), 3000, 120000);
    qInfo("outage %lld ms; drained in %lld ms", outageMs, drain.elapsed() - 3000);

    const Arrived events = arrived(*m_probe, topic("event"));
    int alarms = 0;
    int repeats = 0; // a state told twice in a row: only where a kill fell
    QString last;
    for (const QJsonObject& event : events.bySeq) {
        if (event.value("alarm").toString() != QLatin1String("ac2-led"))
            continue;
        ++alarms;
        const QString kind = event.value("event").toString();
        repeats += kind == last;
        last = kind;
    }
    qInfo("events: %d alarm events of %d flaps, %d copies, %d repeats at kills", alarms, kFlaps,
          events.duplicates(), repeats);
    QVERIFY2(events.missing().isEmpty(),
             qPrintable(QStringLiteral("%1 seqs missing").arg(events.missing().size())));
    QVERIFY(events.inOrder());
    // During the outage nothing was on its way to the broker: no copies.
    QCOMPARE(events.duplicates(), 0);
    // A kill loses at most the flip of the reply on its way and the one
    // the restarted gateway takes as its first status.
    QVERIFY2(alarms >= kFlaps - 2 * kills, qPrintable(QString::number(alarms)));
    QVERIFY(alarms <= kFlaps);
    QVERIFY(repeats <= kills);

    // The history of the outage: about one sample a second, each with the
    // time it was taken, oldest first, none after the outage.
    const Arrived history = arrived(*m_probe, topic("history"));
    QVERIFY(history.missing().isEmpty());
    QVERIFY(history.inOrder());
    QVERIFY2(
        history.bySeq.size() >= outageMs / 1000 - 6 - 3 * kills,
        qPrintable(QStringLiteral("%1 samples in %2 ms").arg(history.bySeq.size()).arg(outageMs)));
    QDateTime previous;
    for (const QJsonObject& sample : history.bySeq) {
        const QDateTime time =
            QDateTime::fromString(sample.value("time").toString(), Qt::ISODateWithMs);
        QVERIFY(time.isValid());
        QVERIFY(!previous.isValid() || time > previous);
        QVERIFY(time >= outageBegan.addSecs(-2) && time <= outageEnded);
        QVERIFY(sample.contains("temperature"));
        previous = time;
    }
    const auto ordinary = m_probe->waitFor(topic("status"));
    QVERIFY(ordinary && ordinary->retained == false);
}

void GatewayJournalTest::heldEventsGoOutWithoutAStatus()
{
    // The unit falls silent while the broker is away: the held events, more
    // than the broker client takes at once, link-lost the last of them, go
    // out once the broker is back, not with the next status (link-back,
    // 40 s later).
    brokerAwayForTheGateway();
    QVERIFY(startGateway(*m_gateway, {"--history-interval", "0"}));
    QVERIFY(m_gateway->waitForError(QStringLiteral("unit online")));
    QCOMPARE(m_sim->command("flap 150"), QStringLiteral("ok 150"));
    const QDeadlineTimer flapped(30000);
    while (flapsLeft(*m_sim) > 0 && !flapped.hasExpired())
        processEventsFor(20);
    QCOMPARE(m_sim->command("fault silence 40"), QStringLiteral("ok"));
    QVERIFY(m_gateway->waitForError(QStringLiteral("unit offline"), 15000));

    const qsizetype logAt = m_gateway->errors().size();
    QVERIFY(m_relay->listen(m_relayPort));
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected"), 45000, logAt));
    QElapsedTimer connected;
    connected.start();
    const auto lost = m_probe->waitFor(topic("event"), [](const MqttProbe::Message& m) {
        return m.json().value("event").toString() == QLatin1String("link-lost");
    });
    QVERIFY2(lost, "link-lost did not arrive");
    qInfo("link-lost arrived %lld ms after the connection", connected.elapsed());
    // Out while the unit is still silent: before the gateway heard it
    // again, so not held for the next status.
    QVERIFY2(!m_gateway->errors().mid(logAt).contains(QLatin1String("unit online again")),
             qPrintable(m_gateway->errors().mid(logAt)));
    QVERIFY(m_probe->messages(topic("event")).size() >= 150);
    for (const MqttProbe::Message& m : m_probe->messages(topic("event")))
        QVERIFY(m.json().value("event").toString() != QLatin1String("link-back"));
}

void GatewayJournalTest::fullJournalDropsOldestAndSaysSo()
{
    // A small journal and a long outage: the oldest go, and events-dropped
    // names every seq that went; what is kept and what is told account for
    // every event, none twice.
    brokerAwayForTheGateway();
    QVERIFY(startGateway(*m_gateway, {"--journal-size", "64K", "--history-interval", "0"}));
    QVERIFY(m_gateway->waitForError(QStringLiteral("unit online")));
    QCOMPARE(m_sim->command("flap 3000"), QStringLiteral("ok 3000"));
    const QDeadlineTimer flapped(120000);
    while (flapsLeft(*m_sim) > 0 && !flapped.hasExpired())
        processEventsFor(50);
    QVERIFY(m_gateway->waitForError(QStringLiteral("journal full")));
    QTest::qWait(500);

    QVERIFY(m_relay->listen(m_relayPort));
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected"), 45000));
    waitUntilQuiet(topic("event"), 2000, 60000);
    const Arrived events = arrived(*m_probe, topic("event"));
    // The report lists the ranges of what went (earlier reports it replaced
    // among them) and how many.
    QSet<qint64> accounted;
    int alarms = 0;
    int told = 0;
    for (auto it = events.bySeq.cbegin(); it != events.bySeq.cend(); ++it) {
        QVERIFY2(!accounted.contains(it.key()), "a seq told dropped arrived");
        accounted.insert(it.key());
        if (it.value().value("event").toString() != QLatin1String("events-dropped")) {
            ++alarms;
            continue;
        }
        ++told;
        qint64 inRanges = 0;
        for (const QJsonValue& range : it.value().value("ranges").toArray()) {
            for (qint64 seq = range[0].toInteger(); seq <= range[1].toInteger(); ++seq) {
                QVERIFY2(!events.bySeq.contains(seq), "a seq told dropped arrived");
                QVERIFY2(!accounted.contains(seq), "a seq told dropped twice");
                accounted.insert(seq);
                ++inRanges;
            }
        }
        QCOMPARE(inRanges, it.value().value("count").toInteger());
    }
    QCOMPARE(told, 1);
    // From the first seq handed out to the last, each arrived or was told.
    const qint64 first = *std::min_element(accounted.cbegin(), accounted.cend());
    const qint64 last = *std::max_element(accounted.cbegin(), accounted.cend());
    QCOMPARE(qint64(accounted.size()), last - first + 1);
    QVERIFY2(accounted.size() >= 3000 - 2, qPrintable(QString::number(accounted.size())));
    qInfo("%d events arrived, %d events-dropped events", alarms, told);
}

void GatewayJournalTest::retainedStateAfterReconnect_data()
{
    QTest::addColumn<QString>("outage");
    QTest::newRow("link cut with events on their way") << "cut";
    QTest::newRow("broker frozen, then restarted without its retained store") << "restart";
}

void GatewayJournalTest::retainedStateAfterReconnect()
{
    // 150 events unacknowledged or held when the connection comes back:
    // online, every discovery config, records and status are retained on
    // the broker all the same.
    QFETCH(QString, outage);
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    // A record, so that there is a table to publish.
    QCOMPARE(m_sim->command("alarm 1"), QStringLiteral("ok"));
    QCOMPARE(m_sim->command("clear"), QStringLiteral("ok"));
    const bool cut = outage == QLatin1String("cut");
    if (cut) {
        m_relay = std::make_unique<BlackHoleProxy>(quint16(m_broker->port()));
        QVERIFY(m_relay->listen());
        m_relayPort = m_relay->port();
    }
    QVERIFY(startGateway(*m_gateway, {"--discovery", "--keepalive", "5"}));
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected")));
    QVERIFY(m_gateway->waitForError(QStringLiteral("unit online")));
    QTest::qWait(500);
    const qsizetype logAt = m_gateway->errors().size();
    // Events sent meanwhile stay unacknowledged.
    if (cut)
        m_relay->cutExisting();
    else
        QCOMPARE(::kill(pid_t(m_broker->processId()), SIGSTOP), 0);
    QCOMPARE(m_sim->command("flap 150"), QStringLiteral("ok 150"));
    const QDeadlineTimer flapped(30000);
    while (flapsLeft(*m_sim) > 0 && !flapped.hasExpired())
        processEventsFor(20);
    if (!cut) {
        m_broker->stop(); // killed in the end: nothing retained is kept
        QVERIFY(m_gateway->waitForError(QStringLiteral("broker connection lost"), 15000, logAt));
        QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    }
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connection lost"), 30000, logAt));
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected"), 45000, logAt));
    // The broker has published the last will of the dead connection by now
    // (1.5 keepalives); what stays retained must be the gateway's own.
    QTest::qWait(cut ? 4000 : 2000);

    MqttProbe late(QStringLiteral("late"));
    QVERIFY(late.connect(m_broker->port()));
    QVERIFY(late.subscribe(QStringLiteral("homeassistant/#")));
    QVERIFY(late.subscribe(kRoot + QLatin1Char('#')));
    const auto online = late.waitFor(topic("online"), 30000);
    QVERIFY2(online && online->retained, "online is not retained");
    QCOMPARE(online->payload, QByteArray("true"));
    QVERIFY2(late.waitFor(topic("records"), 30000), "records are not retained");
    QVERIFY2(late.waitFor(topic("status"), 30000), "status is not retained");
    const auto configs = [&late] {
        int count = 0;
        for (const MqttProbe::Message& m : late.messages()) {
            if (m.topic.startsWith(QLatin1String("homeassistant/")) && m.retained)
                ++count;
        }
        return count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(configs(), 7, 30000);
    // And the events got through as well, after them.
    QVERIFY(late.messages(topic("online")).size() == 1);
}

void GatewayJournalTest::badJournalSetAside_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("truncated mid-page") << "truncate";
    QTest::newRow("random bytes") << "random";
}

void GatewayJournalTest::badJournalSetAside()
{
    // The gateway starts on a damaged journal: it says so, keeps the file
    // aside, tells `error`, and goes on.
    QFETCH(QString, damage);
    brokerAwayForTheGateway();
    const QString file = QDir(m_state->path()).filePath(QStringLiteral("journal.sqlite"));
    if (damage == QLatin1String("truncate")) {
        // A journal of the gateway's own, with entries the broker never got.
        QVERIFY(startGateway(*m_gateway, {"--history-interval", "0"}));
        QVERIFY(m_gateway->waitForError(QStringLiteral("unit online")));
        QCOMPARE(m_sim->command("flap 400"), QStringLiteral("ok 400"));
        const QDeadlineTimer flapped(30000);
        while (flapsLeft(*m_sim) > 0 && !flapped.hasExpired())
            processEventsFor(20);
        QCOMPARE(m_gateway->terminate(), 0);
        QVERIFY2(QFileInfo(file).size() > 8 * 4096,
                 qPrintable(QString::number(QFileInfo(file).size())));
        QVERIFY(QFile::resize(file, 5 * 4096 + 1234));
        m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    } else {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QByteArray bytes(32 * 1024, Qt::Uninitialized);
        QRandomGenerator(11).fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        out.write(bytes);
    }
    const qint64 size = QFileInfo(file).size();
    QVERIFY(m_relay->listen(m_relayPort));
    QVERIFY(startGateway(*m_gateway));
    QVERIFY(m_gateway->waitForError(QStringLiteral("not a sound journal")));
    QVERIFY(m_gateway->waitForError(QStringLiteral("moved aside to")));
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected"), 20000));
    const auto told = m_probe->waitFor(topic("error"), [](const MqttProbe::Message& m) {
        return m.json().value("error").toString().contains(QLatin1String("moved aside"));
    });
    QVERIFY2(told, "error was not published");
    // The bad file, whole, beside the new journal.
    const QStringList aside =
        QDir(m_state->path()).entryList({QStringLiteral("journal.sqlite.bad-*")}, QDir::Files);
    QVERIFY2(!aside.isEmpty(), qPrintable(QDir(m_state->path()).entryList().join(' ')));
    QCOMPARE(QFileInfo(QDir(m_state->path()).filePath(aside.first())).size(), size);
    // And the gateway goes on: events are journaled and published again.
    QCOMPARE(m_sim->command("flap 3"), QStringLiteral("ok 3"));
    QVERIFY(m_probe->waitFor(topic("event"), [](const MqttProbe::Message& m) {
        return m.json().value("alarm").toString() == QLatin1String("ac2-led");
    }));
    QVERIFY(m_probe->waitFor(topic("status")));
}

void GatewayJournalTest::fullDiskKeepsPolling()
{
    // The state folder on a tiny file system of its own (a tmpfs in a mount
    // namespace of the gateway's) that fills up during an outage: the
    // gateway says the journal is full, keeps the rest in memory, polls on,
    // and delivers all once the broker is back.
    QProcess probeNamespace;
    probeNamespace.start(QStringLiteral("unshare"), {"-rm", "true"});
    if (!probeNamespace.waitForFinished(10000) || probeNamespace.exitCode() != 0)
        QSKIP("no mount namespace here (unshare -rm), so no tmpfs of the test's own");
    brokerAwayForTheGateway();
    const QString mountPoint = m_state->path();
    const QString script =
        QStringLiteral("mount -t tmpfs -o size=192k tmpfs \"$1\" || exit 99; shift; exec \"$@\"");
    QStringList arguments{
        "-rm", "sh", "-c", script, "sh", mountPoint, QStringLiteral(GATEWAY_PATH)};
    arguments += gatewayArguments(m_device, QStringLiteral("mqtt://127.0.0.1:%1").arg(m_relayPort),
                                  {"--history-interval", "0"});
    WatchedProcess gateway(QStringLiteral("unshare"));
    QVERIFY(gateway.start(arguments));
    QVERIFY(gateway.waitForError(QStringLiteral("unit online")));
    QVERIFY2(gateway.errors().contains(QLatin1String("journal: ") + mountPoint),
             qPrintable(gateway.errors()));
    QCOMPARE(m_sim->command("flap 3000"), QStringLiteral("ok 3000"));
    QVERIFY2(gateway.waitForError(QStringLiteral("is full"), 120000), qPrintable(gateway.errors()));
    QVERIFY(gateway.errors().contains(QLatin1String("kept in memory")));
    const QDeadlineTimer flapped(120000);
    while (flapsLeft(*m_sim) > 0 && !flapped.hasExpired())
        processEventsFor(50);
    QCOMPARE(flapsLeft(*m_sim), 0);
    // Polling went on all along.
    const long before = handledRequests(*m_sim);
    QTRY_VERIFY_WITH_TIMEOUT(handledRequests(*m_sim) > before + 10, 30000);
    QVERIFY(gateway.process().state() == QProcess::Running);

    QVERIFY(m_relay->listen(m_relayPort));
    QVERIFY(gateway.waitForError(QStringLiteral("broker connected"), 45000));
    waitUntilQuiet(topic("event"), 2000, 60000);
    const Arrived events = arrived(*m_probe, topic("event"));
    QVERIFY(events.missing().isEmpty());
    QVERIFY2(events.bySeq.size() >= 3000 - 1, qPrintable(QString::number(events.bySeq.size())));
    // The journal's state is told on its retained topic: in memory, and why.
    QVERIFY(m_probe->waitFor(topic("journal"), [](const MqttProbe::Message& m) {
        return m.json().value("state").toString() == QLatin1String("memory");
    }));
    const QJsonObject state = m_probe->messages(topic("journal")).last().json();
    QVERIFY2(state.value("reason").toString().contains(QLatin1String("full")),
             qPrintable(QString::fromUtf8(m_probe->messages(topic("journal")).last().payload)));
    gateway.terminate();
}

void GatewayJournalTest::secondGatewayOnABusyPortStaysOffTheBroker()
{
    // A second gateway for the unit on the same device finds the port busy:
    // it stays off the broker, so the first one's session is not taken.
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    m_probe = std::make_unique<MqttProbe>();
    QVERIFY(m_probe->connect(m_broker->port()));
    QVERIFY(m_probe->subscribe(topic("online")));
    QVERIFY(startGateway(*m_gateway));
    QVERIFY(m_probe->waitFor(topic("online"),
                             [](const MqttProbe::Message& m) { return m.payload == "true"; }));
    QTest::qWait(500);
    const qsizetype logAt = m_gateway->errors().size();
    const qsizetype onlineAt = m_probe->messages(topic("online")).size();
    QTemporaryDir otherState;
    WatchedProcess second(QStringLiteral(GATEWAY_PATH));
    QVERIFY(second.start({"--device", m_device, "--mqtt", m_broker->url(), "--unit", kUnit,
                          "--state-dir", otherState.path()}));
    QVERIFY(second.waitForError(QStringLiteral("busy")));
    QVERIFY(second.errors().contains(
        QLatin1String("the broker is not connected until the port is free")));
    QTest::qWait(5000);
    QVERIFY2(!second.errors().contains(QLatin1String("broker connected")),
             qPrintable(second.errors()));
    QVERIFY2(!m_gateway->errors().mid(logAt).contains(QLatin1String("broker connection lost")),
             qPrintable(m_gateway->errors().mid(logAt)));
    for (const MqttProbe::Message& m : m_probe->messages(topic("online")).mid(onlineAt))
        QCOMPARE(m.payload, QByteArray("true"));
    second.terminate();
}

void GatewayJournalTest::sharedClientIdTellsTheTakeover()
{
    // Two gateways of two units given one client id: the log says why the
    // broker closed the connection, and they stop taking it from each
    // other: one gives the session up and exits with status 3, the other
    // connects again and keeps it.
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    UnitSimulator otherSim(QStringLiteral(ELK_SIM_PATH));
    const QString otherDevice = otherSim.startUnit({"--fast"});
    QVERIFY(!otherDevice.isEmpty());
    QVERIFY(
        m_gateway->start(gatewayArguments(m_device, m_broker->url(), {"--client-id", "shared"})));
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected")));
    QTemporaryDir otherState;
    WatchedProcess second(QStringLiteral(GATEWAY_PATH));
    QVERIFY(second.start({"--device", otherDevice, "--mqtt", m_broker->url(), "--unit", "room5",
                          "--client-id", "shared", "--state-dir", otherState.path()}));
    QVERIFY(m_gateway->waitForError(QStringLiteral("taking the session over"), 15000) ||
            second.waitForError(QStringLiteral("taking the session over"), 15000));
    QTRY_VERIFY_WITH_TIMEOUT(m_gateway->process().state() == QProcess::NotRunning ||
                                 second.process().state() == QProcess::NotRunning,
                             120000);
    const bool firstQuit = m_gateway->process().state() == QProcess::NotRunning;
    WatchedProcess& quitter = firstQuit ? *m_gateway : second;
    WatchedProcess& keeper = firstQuit ? second : *m_gateway;
    QCOMPARE(quitter.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(quitter.process().exitCode(), 3);
    QVERIFY2(quitter.errors().contains(QLatin1String("giving the broker session up")),
             qPrintable(quitter.errors()));
    // The other one is connected (again, after its waits) and left alone.
    QTRY_VERIFY2_WITH_TIMEOUT(keeper.errors().lastIndexOf(QLatin1String("broker connected")) >
                                  keeper.errors().lastIndexOf(QLatin1String("broker connection")),
                              qPrintable(keeper.errors()), 60000);
    const qsizetype connectedAt = keeper.errors().size();
    QTest::qWait(12000);
    QVERIFY2(!keeper.errors().mid(connectedAt).contains(QLatin1String("broker connection lost")),
             qPrintable(keeper.errors()));
    QVERIFY(keeper.process().state() == QProcess::Running);
    second.terminate();
    otherSim.terminate();
}

QTEST_GUILESS_MAIN(GatewayJournalTest)
#include "tst_gatewayjournal.moc"
