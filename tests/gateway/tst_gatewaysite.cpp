#include "BrokerProcess.h"
#include "SiteHarness.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstring>
#include <poll.h>
#include <sys/un.h>

namespace {

// The name goes into the config through startSite(). The topic below and the literals
// "tavrel-gateway-east" and "STATUS=site east" further down repeat it, so they have to change
// together with it.
const QString kSite = QStringLiteral("east");
const QString kGatewayOnline = QStringLiteral("tavrel/gateway/east/online");

// The leaf is the part below the unit's own level: "u1" and "online" give tavrel/u1/online.
QString unitTopic(const QString& unit, const char* leaf)
{
    return QStringLiteral("tavrel/%1/%2").arg(unit, QLatin1String(leaf));
}

// Compares the whole payload, so a JSON text that merely contains the value does not count.
bool payloadIs(const MqttProbe::Message& m, const char* value)
{
    return m.payload == value;
}

// One scrape in the Prometheus text format: each sample by its name and
// labels ("tavrel_unit_online{unit=\"a\"}"), and each metric's TYPE.
struct Scrape {
    // The key is the name with its label block exactly as it stood in the text, so unitSample()
    // has to build the same spelling. A sample given twice keeps the later value.
    QHash<QString, double> samples;
    // Filled from the TYPE lines, and used while parsing as well: a sample is accepted only if its
    // metric's name is already in here.
    QHash<QString, QString> types;
    QString contentType;
    // Samples read before the bad line stay in the struct, so this is to be looked at before the
    // figures are relied on.
    QString problem; // empty when every line was in the format
};

// Blocks the test, but not its events: a local event loop runs until the answer is there or ten
// seconds are over. Parsing then goes line by line and stops at the first line that does not fit,
// which is kept in `problem`.
Scrape scrape(const QString& url)
{
    Scrape result;
    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(url)));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Ends the wait when a server takes the connection and then stays silent. The timer has the
    // loop as its receiver, so it does not fire once the loop is gone.
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    // Both conditions are needed: a reply that ran into the time-out is not finished but may carry
    // no error yet, while a refused connection or an HTTP status such as 404 finishes with an
    // error.
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError) {
        result.problem = QStringLiteral("no answer: ") + reply->errorString();
        reply->deleteLater();
        return result;
    }
    result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    const QString text = QString::fromUtf8(reply->readAll());
    reply->deleteLater();
    // Stricter than the format itself: at most one label, no escapes in its value, no time stamp
    // and no NaN or Inf. The line tavrel_unit_online{unit="u1"} 1 is captured as the name, the
    // block {unit="u1"} and the number 1.
    static const QRegularExpression sample(
        QStringLiteral(R"(^([a-z_]+)(\{[a-z_]+="[^"\\\n]*"\})? (-?[0-9.]+(e[+-]?[0-9]+)?)$)"));
    static const QRegularExpression type(QStringLiteral(R"(^# TYPE ([a-z_]+) (gauge|counter)$)"));
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // TYPE and HELP lines are taken out first, because the sample pattern does not match a
        // line that starts with a hash sign. Other comment lines end up as a problem.
        if (const auto m = type.match(line); m.hasMatch()) {
            result.types.insert(m.captured(1), m.captured(2));
            continue;
        }
        if (line.startsWith(QLatin1String("# HELP ")))
            continue;
        const auto m = sample.match(line);
        if (!m.hasMatch() || !result.types.contains(m.captured(1))) {
            result.problem = QStringLiteral("not in the format, or before its TYPE: ") + line;
            return result;
        }
        // The second capture is empty for a metric without a label, so tavrel_gateway_units is
        // stored under its bare name.
        result.samples.insert(m.captured(1) + m.captured(2), m.captured(3).toDouble());
    }
    return result;
}

// Gives the key under which scrape() stores a unit's sample: "tavrel_unit_online" and "u1" give
// tavrel_unit_online{unit="u1"}.
QString unitSample(const char* name, const QString& unit)
{
    return QStringLiteral("%1{unit=\"%2\"}").arg(QLatin1String(name), unit);
}

} // namespace

// One gateway for a site against the real broker and real simulators: one
// connection carries every unit, the last will is the gateway's own, each
// unit keeps its `online`, a clean stop takes every unit off line, the
// metrics endpoint is scraped with a real HTTP client, and systemd is told
// readiness, reloads and the watchdog's pings.
class GatewaySiteTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void everyUnitOnOneConnection();
    void lastWillIsTheGateways();
    void cleanStopTakesEveryUnitOffline();
    void metricsScraped();
    void systemdToldReadyReloadAndWatchdog();
    void secondSiteOnTheSameUnits_data();
    void secondSiteOnTheSameUnits();
    void overwrittenOnlinePutBack();

private:
    // Starts `count` paced simulators (units u1, u2, ...) and the gateway
    // on a site config with `shared` lines besides the broker and name.
    void
    startSite(int count, const QStringList& shared = {}, const QStringList& unitLines = {},
              const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
              const QList<SiteUnit>& moreUnits = {});

    BrokerProcess m_broker;
    std::unique_ptr<QTemporaryDir> m_dir;
    QList<std::shared_ptr<UnitSimulator>> m_sims;
    QStringList m_devices; // the simulators' devices, in their order
    std::unique_ptr<WatchedProcess> m_gateway;
    std::unique_ptr<MqttProbe> m_probe;
};

// Qt Test runs this once, before the first test. If it fails, none of the tests runs, so a missing
// broker is reported a single time with its reason.
void GatewaySiteTest::initTestCase()
{
    QVERIFY2(BrokerProcess::isInstalled(), "mosquitto is not installed (scripts/setup.sh)");
    QVERIFY2(m_broker.start(), qPrintable(m_broker.log()));
}

void GatewaySiteTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_sims.clear();
    m_devices.clear();
    m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    m_probe = std::make_unique<MqttProbe>();
    QVERIFY(m_probe->connect(m_broker.port()));
    QVERIFY(m_probe->subscribe(QStringLiteral("tavrel/#")));
    QVERIFY(m_probe->subscribe(QStringLiteral("homeassistant/#")));
}

void GatewaySiteTest::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << "gateway log:\n" << m_gateway->errors();
    m_gateway->terminate();
    for (const auto& sim : std::as_const(m_sims))
        sim->terminate();
    m_probe.reset();
    // Retained topics of one test do not reach the next.
    MqttProbe cleaner(QStringLiteral("cleaner"));
    QVERIFY(cleaner.connect(m_broker.port()));
    QVERIFY(cleaner.subscribe(QStringLiteral("#")));
    // The retained messages come before anything published after the
    // subscription: a marker of the cleaner's own says they are all in.
    QVERIFY(cleaner.publish(QStringLiteral("cleaner/marker"), QByteArrayLiteral("end")));
    QVERIFY(cleaner.waitFor(QStringLiteral("cleaner/marker"), 30000));
    QSet<QString> retained;
    for (const MqttProbe::Message& m : cleaner.messages()) {
        if (m.retained)
            retained.insert(m.topic);
    }
    for (const QString& topic : std::as_const(retained))
        QVERIFY(cleaner.publish(topic, QByteArray(), true));
}

void GatewaySiteTest::startSite(int count, const QStringList& shared, const QStringList& unitLines,
                                const QProcessEnvironment& environment,
                                const QList<SiteUnit>& moreUnits)
{
    QList<SiteUnit> units;
    for (int i = 1; i <= count; ++i) {
        auto sim = std::make_shared<UnitSimulator>(QStringLiteral(ELK_SIM_PATH));
        const QString device = sim->startUnit({"--records", "0"});
        QVERIFY2(!device.isEmpty(), "a simulator did not start");
        m_sims.append(sim);
        m_devices.append(device);
        units.append(SiteUnit{QStringLiteral("u%1").arg(i), device, unitLines});
    }
    units += moreUnits;
    const QString config = m_dir->filePath(QStringLiteral("site.conf"));
    QVERIFY(writeSiteConfig(
        config,
        QStringList{QStringLiteral("name = ") + kSite, QStringLiteral("mqtt = ") + m_broker.url()} +
            shared,
        units));
    QVERIFY(m_gateway->start({"--config", config}, environment));
}

void GatewaySiteTest::everyUnitOnOneConnection()
{
    // The broker's log runs on through all tests, and gateways of other tests use the same client
    // id. Counting from this offset leaves their connections out.
    const qsizetype brokerLogBefore = m_broker.log().size();
    startSite(3, {"discovery = true"});
    for (const QString unit : {"u1", "u2", "u3"}) {
        QVERIFY2(m_probe->waitFor(unitTopic(unit, "status")),
                 qPrintable(unit + QStringLiteral(": no status")));
        QVERIFY(m_probe->waitFor(unitTopic(unit, "online"),
                                 [](const auto& m) { return payloadIs(m, "true"); }));
    }
    QVERIFY(m_probe->waitFor(kGatewayOnline, [](const auto& m) { return payloadIs(m, "true"); }));
    // Each unit's own values: the three simulators, three statuses.
    QCOMPARE(m_sims[1]->command("temp 30.5"), QStringLiteral("ok"));
    // Just the second simulator was changed, so 30.5 has to turn up under u2 while u1 is expected
    // with 23.5. Both numbers are exact in binary, which is why == can be used on the doubles.
    QVERIFY(m_probe->waitFor(unitTopic("u2", "status"), [](const auto& m) {
        return m.json().value("temperature").toDouble() == 30.5;
    }));
    QVERIFY(m_probe->waitFor(unitTopic("u1", "status"), [](const auto& m) {
        return m.json().value("temperature").toDouble() == 23.5;
    }));

    // One broker connection carries them all: the broker saw one client of
    // the gateway.
    const QString brokerLog = m_broker.log().mid(brokerLogBefore);
    // The space at the end of the text keeps a longer client id with the same beginning from being
    // counted.
    QCOMPARE(brokerLog.count(QStringLiteral("as tavrel-gateway-east ")), 1);
    // This is how the client id of a gateway for one unit begins. A connection for each unit would
    // show up here.
    QCOMPARE(brokerLog.count(QStringLiteral("as tavrel-unit-gateway")), 0);

    // Home Assistant takes a unit as available while both it and the
    // gateway say so.
    const auto discovery =
        m_probe->waitFor(QStringLiteral("homeassistant/sensor/tavrel_u3/temperature/config"));
    QVERIFY(discovery);
    QCOMPARE(discovery->json().value("availability_mode").toString(), QStringLiteral("all"));
    const QJsonArray availability = discovery->json().value("availability").toArray();
    QCOMPARE(availability.size(), 2);
    QCOMPARE(availability[0].toObject().value("topic").toString(),
             QStringLiteral("tavrel/u3/online"));
    QCOMPARE(availability[1].toObject().value("topic").toString(), kGatewayOnline);
    // The log tells each unit's lines apart.
    QVERIFY(m_gateway->waitForError(QStringLiteral("u2: unit online")));
}

void GatewaySiteTest::lastWillIsTheGateways()
{
    startSite(2);
    for (const QString unit : {"u1", "u2"})
        QVERIFY(m_probe->waitFor(unitTopic(unit, "online"),
                                 [](const auto& m) { return payloadIs(m, "true"); }));
    // The will is handed to the broker when the connection is made, so the gateway has to be seen
    // on line before it is killed.
    QVERIFY(m_probe->waitFor(kGatewayOnline, [](const auto& m) { return payloadIs(m, "true"); }));

    // Killed without a word: the broker publishes the gateway's will; the
    // units' own topics still say what they said, and the gateway's topic
    // says it is no longer so.
    m_gateway->kill();
    const auto will =
        m_probe->waitFor(kGatewayOnline, [](const auto& m) { return payloadIs(m, "false"); });
    QVERIFY2(will, "the gateway's last will was not published");
    // A client that subscribes afterwards gets what the broker keeps, while m_probe saw the will
    // as it was published. Whoever joins after the crash has to find the same state.
    MqttProbe late(QStringLiteral("late"));
    QVERIFY(late.connect(m_broker.port()));
    QVERIFY(late.subscribe(QStringLiteral("tavrel/#")));
    const auto gateway = late.waitFor(kGatewayOnline);
    QVERIFY(gateway && gateway->retained && gateway->payload == "false");
    // An MQTT connection has one will, and it is spent on the gateway's topic. Nobody is left to
    // correct the unit's retained "true", so a reader needs both topics to know whether the unit
    // is there.
    const auto unit = late.waitFor(unitTopic("u1", "online"));
    QVERIFY(unit && unit->retained && unit->payload == "true");
}

void GatewaySiteTest::cleanStopTakesEveryUnitOffline()
{
    startSite(3);
    for (const QString unit : {"u1", "u2", "u3"})
        QVERIFY(m_probe->waitFor(unitTopic(unit, "online"),
                                 [](const auto& m) { return payloadIs(m, "true"); }));
    m_probe->clear();
    QCOMPARE(m_gateway->terminate(), 0);
    QVERIFY(m_gateway->errors().contains(QLatin1String("stopped")));
    for (const QString unit : {"u1", "u2", "u3"})
        QVERIFY2(m_probe->waitFor(
                     unitTopic(unit, "online"), [](const auto& m) { return payloadIs(m, "false"); },
                     30000),
                 qPrintable(unit + QStringLiteral(" stayed online")));
    QVERIFY(m_probe->waitFor(
        kGatewayOnline, [](const auto& m) { return payloadIs(m, "false"); }, 30000));
    // Each simulator's line is free again: the gateway closed them all.
    for (const auto& sim : std::as_const(m_sims)) {
        const long before = handledRequests(*sim);
        QTest::qWait(2500);
        QCOMPARE(handledRequests(*sim), before);
    }
}

void GatewaySiteTest::metricsScraped()
{
    const int port = freeLoopbackPort();
    QVERIFY(port > 0);
    // A second unit whose adapter is not plugged in.
    startSite(1, {QStringLiteral("metrics = %1").arg(port)}, {"allow-commands = true"},
              QProcessEnvironment::systemEnvironment(),
              {SiteUnit{"gone", "/dev/ttyUSB-not-there", {}}});
    QVERIFY(m_gateway->waitForError(QStringLiteral("metrics on http://127.0.0.1:")));
    QVERIFY(m_probe->waitFor(unitTopic("u1", "online"),
                             [](const auto& m) { return payloadIs(m, "true"); }));
    const QString url = QStringLiteral("http://127.0.0.1:%1/metrics").arg(port);

    Scrape first = scrape(url);
    QVERIFY2(first.problem.isEmpty(), qPrintable(first.problem));
    QVERIFY2(first.contentType.startsWith(QLatin1String("text/plain; version=0.0.4")),
             qPrintable(first.contentType));
    QCOMPARE(first.samples.value("tavrel_gateway_broker_connected"), 1.0);
    QCOMPARE(first.samples.value("tavrel_gateway_units"), 2.0);
    QCOMPARE(first.samples.value(unitSample("tavrel_unit_online", "u1")), 1.0);
    QCOMPARE(first.samples.value(unitSample("tavrel_unit_online", "gone")), 0.0);
    QVERIFY(first.samples.value(unitSample("tavrel_unit_cycles_total", "u1")) > 0);
    QCOMPARE(first.samples.value(unitSample("tavrel_unit_cycles_total", "gone")), 0.0);
    QVERIFY(first.samples.value(unitSample("tavrel_unit_last_reply_age_seconds", "u1")) < 2.0);
    // A unit that never answered has no reply age at all.
    QVERIFY(!first.samples.contains(unitSample("tavrel_unit_last_reply_age_seconds", "gone")));
    QCOMPARE(first.types.value("tavrel_unit_cycles_total"), QStringLiteral("counter"));
    QCOMPARE(first.types.value("tavrel_unit_online"), QStringLiteral("gauge"));

    // What happens at the unit shows in the figures: a reply with a bad
    // checksum, a silence past the watchdog, a command taken, one refused.
    QCOMPARE(m_sims[0]->command("fault wrong-checksum"), QStringLiteral("ok"));
    QCOMPARE(m_sims[0]->command("fault silence 3"), QStringLiteral("ok"));
    QVERIFY(m_gateway->waitForError(QStringLiteral("u1: unit online again"), 15000));
    MqttProbe commander(QStringLiteral("commander"));
    QVERIFY(commander.connect(m_broker.port()));
    QVERIFY(commander.publish(QStringLiteral("tavrel/u1/set/upper-threshold"), "26.5"));
    QVERIFY(commander.publish(QStringLiteral("tavrel/u1/set/upper-threshold"), "99999"));
    QVERIFY(m_gateway->waitForError(QStringLiteral("u1: command upper-threshold 99999 refused")));
    const Scrape second = scrape(url);
    QVERIFY2(second.problem.isEmpty(), qPrintable(second.problem));
    QVERIFY(second.samples.value(unitSample("tavrel_unit_cycles_total", "u1")) >
            first.samples.value(unitSample("tavrel_unit_cycles_total", "u1")));
    QCOMPARE(second.samples.value(unitSample("tavrel_unit_bad_checksum_replies_total", "u1")), 1.0);
    QCOMPARE(second.samples.value(unitSample("tavrel_unit_link_losses_total", "u1")), 1.0);
    QCOMPARE(second.samples.value(unitSample("tavrel_unit_commands_taken_total", "u1")), 1.0);
    QCOMPARE(second.samples.value(unitSample("tavrel_unit_commands_refused_total", "u1")), 1.0);
    QCOMPARE(second.samples.value("tavrel_gateway_events_dropped_total"), 0.0);
    // The journal on disk, not full.
    QCOMPARE(second.samples.value("tavrel_gateway_journal_state{state=\"disk\"}"), 1.0);
    QCOMPARE(second.samples.value("tavrel_gateway_journal_state{state=\"memory\"}", -1.0), 0.0);
    QCOMPARE(second.samples.value("tavrel_gateway_journal_full", -1.0), 0.0);
    QVERIFY(second.samples.contains("tavrel_gateway_events_held"));
    QVERIFY(second.samples.contains("tavrel_gateway_messages_unacknowledged"));

    // Only /metrics is served (tst_gatewayhttp has the rest).
    QNetworkAccessManager manager;
    QNetworkReply* other =
        manager.get(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port))));
    QEventLoop loop;
    QObject::connect(other, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    QCOMPARE(other->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 404);
    other->deleteLater();

    // Broker gone: the figure says so.
    m_broker.stop();
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connection lost")));
    const Scrape third = scrape(url);
    QCOMPARE(third.samples.value("tavrel_gateway_broker_connected"), 0.0);
    QVERIFY2(m_broker.start(), qPrintable(m_broker.log()));
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected"), 40000,
                                    m_gateway->errors().lastIndexOf("broker connection lost")));
    m_probe = std::make_unique<MqttProbe>();
    QVERIFY(m_probe->connect(m_broker.port()));
}

void GatewaySiteTest::systemdToldReadyReloadAndWatchdog()
{
    // systemd's side of the notify socket: a datagram socket of the test.
    const QString socketPath = m_dir->filePath(QStringLiteral("notify"));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(fd >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(socketPath);
    QVERIFY(size_t(name.size()) < sizeof address.sun_path);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const auto closeSocket = qScopeGuard([fd] { ::close(fd); });
    // Every datagram until `done` holds for one of them or the time-out.
    QStringList received;
    const auto receiveUntil = [&](const std::function<bool(const QString&)>& done, int timeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char buffer[4096];
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    received << QString::fromUtf8(buffer, int(n));
                    if (done(received.last()))
                        return true;
                }
            }
            processEventsFor(5);
        }
        return false;
    };

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), socketPath);
    environment.insert(QStringLiteral("WATCHDOG_USEC"), QStringLiteral("400000"));
    startSite(1, {}, {}, environment);
    QVERIFY2(
        receiveUntil([](const QString& s) { return s.contains(QLatin1String("READY=1")); }, 15000),
        qPrintable(received.join(QLatin1Char('|'))));
    QVERIFY2(received.last().contains(QLatin1String("STATUS=site east, 1 units")),
             qPrintable(received.last()));
    // Pings at half the watchdog's interval, from the event loop.
    QElapsedTimer timer;
    timer.start();
    int pings = 0;
    QVERIFY(receiveUntil(
        [&](const QString& s) { return s == QLatin1String("WATCHDOG=1") && ++pings == 5; }, 30000));
    QVERIFY2(timer.elapsed() >= 700, qPrintable(QString::number(timer.elapsed())));
    // Stopped (SIGSTOP): no pings, as with a loop that hangs.
    QVERIFY(sendSignal(*m_gateway, SIGSTOP));
    QTest::qWait(100);
    for (char buffer[4096]; ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0;) {
    }
    received.clear();
    QVERIFY(!receiveUntil([](const QString& s) { return s == QLatin1String("WATCHDOG=1"); }, 1000));
    QVERIFY(sendSignal(*m_gateway, SIGCONT));
    QVERIFY(receiveUntil([](const QString& s) { return s == QLatin1String("WATCHDOG=1"); }, 30000));

    // A reload: RELOADING=1, then READY=1 again.
    received.clear();
    QVERIFY(sendSignal(*m_gateway, SIGHUP));
    QVERIFY(receiveUntil(
        [](const QString& s) { return s.startsWith(QLatin1String("RELOADING=1")); }, 30000));
    QVERIFY(
        receiveUntil([](const QString& s) { return s.contains(QLatin1String("READY=1")); }, 30000));
    QVERIFY(m_gateway->waitForError(QStringLiteral("configuration reloaded: 1 units")));
    // And on the way out.
    QVERIFY(sendSignal(*m_gateway, SIGTERM));
    QVERIFY(receiveUntil([](const QString& s) { return s == QLatin1String("STOPPING=1"); }, 30000));
}

void GatewaySiteTest::secondSiteOnTheSameUnits_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ownUnit"); // a unit of its own beside the first one's
    QTest::newRow("the same name") << kSite << false;
    QTest::newRow("another name") << QStringLiteral("west") << false;
    QTest::newRow("another name and a unit of its own") << QStringLiteral("west") << true;
}

void GatewaySiteTest::secondSiteOnTheSameUnits()
{
    // A second site's gateway on the first one's units finds their lines
    // busy: it publishes nothing for them (no online, no discovery) and,
    // holding no line at all, stays off the broker, so the first one keeps
    // its session and its units' state stays as the first one says.
    QFETCH(QString, name);
    QFETCH(bool, ownUnit);
    startSite(2, {"discovery = true"});
    for (const QString unit : {"u1", "u2"})
        QVERIFY(m_probe->waitFor(unitTopic(unit, "online"),
                                 [](const auto& m) { return payloadIs(m, "true"); }));
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected")));
    const qsizetype firstLogAt = m_gateway->errors().size();
    const qsizetype seenAt = m_probe->messages().size();

    QList<SiteUnit> units{SiteUnit{"u1", m_devices[0], {}}, SiteUnit{"u2", m_devices[1], {}}};
    UnitSimulator own(QStringLiteral(ELK_SIM_PATH));
    if (ownUnit) {
        const QString device = own.startUnit({"--records", "0"});
        QVERIFY(!device.isEmpty());
        units = {units.first(), SiteUnit{"u3", device, {}}};
    }
    QTemporaryDir otherDir;
    const QString config = otherDir.filePath(QStringLiteral("site.conf"));
    QVERIFY(writeSiteConfig(config,
                            {QStringLiteral("name = ") + name,
                             QStringLiteral("mqtt = ") + m_broker.url(), "discovery = true",
                             QStringLiteral("state-dir = ") + otherDir.filePath("state")},
                            units));
    WatchedProcess second(QStringLiteral(GATEWAY_PATH));
    QVERIFY(second.start({"--config", config}));
    QVERIFY2(second.waitForError(QStringLiteral("busy")), qPrintable(second.errors()));
    if (ownUnit) {
        QVERIFY2(second.waitForError(QStringLiteral("broker connected")),
                 qPrintable(second.errors()));
        QVERIFY(m_probe->waitFor(unitTopic("u3", "online"),
                                 [](const auto& m) { return payloadIs(m, "true"); }));
    } else {
        QVERIFY2(second.waitForError(QStringLiteral("the broker is not connected until one opens")),
                 qPrintable(second.errors()));
    }
    // Long enough for a connection, its retained state and a takeover.
    QTest::qWait(5000);
    if (!ownUnit)
        QVERIFY2(!second.errors().contains(QLatin1String("broker connected")),
                 qPrintable(second.errors()));
    QVERIFY2(!m_gateway->errors().mid(firstLogAt).contains(QLatin1String("broker connection lost")),
             qPrintable(m_gateway->errors().mid(firstLogAt)));
    const QList<MqttProbe::Message> since = m_probe->messages().mid(seenAt);
    for (const MqttProbe::Message& m : since) {
        if (m.topic == unitTopic("u1", "online") || m.topic == unitTopic("u2", "online"))
            QVERIFY2(payloadIs(m, "true"), qPrintable(m.topic));
        QVERIFY2(!m.topic.startsWith(QLatin1String("homeassistant/")) ||
                     m.topic.contains(QLatin1String("tavrel_u3")),
                 qPrintable(m.topic + QLatin1Char(' ') + QString::fromUtf8(m.payload)));
    }
    // The first one's units are published on.
    const qsizetype statusAt = m_probe->messages(unitTopic("u1", "status")).size();
    QTRY_VERIFY_WITH_TIMEOUT(m_probe->messages(unitTopic("u1", "status")).size() > statusAt, 15000);
    second.terminate();
    // Its clean stop said nothing for the units it never held.
    for (const MqttProbe::Message& m : m_probe->messages().mid(seenAt)) {
        if (m.topic == unitTopic("u1", "online") || m.topic == unitTopic("u2", "online"))
            QVERIFY2(payloadIs(m, "true"), qPrintable(m.topic));
    }
}

void GatewaySiteTest::overwrittenOnlinePutBack()
{
    // Another client overwrites a unit's retained `online` (and one of its
    // discovery configs): the gateway that holds the unit puts them back.
    startSite(1, {"discovery = true"});
    QVERIFY(m_probe->waitFor(unitTopic("u1", "online"),
                             [](const auto& m) { return payloadIs(m, "true"); }));
    const QString config = QStringLiteral("homeassistant/sensor/tavrel_u1/temperature/config");
    QVERIFY(m_probe->waitFor(config));
    const QByteArray published = m_probe->messages(config).last().payload;
    QTest::qWait(500);
    MqttProbe standIn(QStringLiteral("stand-in"));
    QVERIFY(standIn.connect(m_broker.port()));
    const qsizetype onlineAt = m_probe->messages(unitTopic("u1", "online")).size();
    const qsizetype configAt = m_probe->messages(config).size();
    QVERIFY(standIn.publish(unitTopic("u1", "online"), "false", true));
    QVERIFY(standIn.publish(config, "{\"name\":\"not the gateway's\"}", true));
    QTRY_VERIFY_WITH_TIMEOUT(
        m_probe->messages(unitTopic("u1", "online")).size() > onlineAt + 1 &&
            payloadIs(m_probe->messages(unitTopic("u1", "online")).last(), "true"),
        15000);
    QTRY_VERIFY_WITH_TIMEOUT(m_probe->messages(config).size() > configAt + 1 &&
                                 m_probe->messages(config).last().payload == published,
                             15000);
    // What a newcomer reads is the gateway's.
    MqttProbe newcomer(QStringLiteral("newcomer"));
    QVERIFY(newcomer.connect(m_broker.port()));
    QVERIFY(newcomer.subscribe(unitTopic("u1", "online")));
    QVERIFY(newcomer.waitFor(unitTopic("u1", "online")));
    QVERIFY(payloadIs(newcomer.messages(unitTopic("u1", "online")).last(), "true"));
    // And it is not published again and again.
    QTest::qWait(3000);
    QVERIFY2(m_probe->messages(unitTopic("u1", "online")).size() <= onlineAt + 4,
             qPrintable(QString::number(m_probe->messages(unitTopic("u1", "online")).size())));
}

// Gives the tests an application object and event loop without needing a display.
QTEST_GUILESS_MAIN(GatewaySiteTest)
#include "tst_gatewaysite.moc"
