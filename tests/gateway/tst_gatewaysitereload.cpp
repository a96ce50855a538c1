#include "BrokerProcess.h"
#include "SiteHarness.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString topic(const QString& unit, const char* leaf)
{
    return QStringLiteral("tavrel/%1/%2").arg(unit, QLatin1String(leaf));
}

} // namespace

// SIGHUP makes a site's gateway read its config again: units added start,
// units removed stop (their `online` "false", their simulator asked
// nothing more), units whose line changed start afresh, and units left
// alone go on polling and publishing without a gap. A config with an error
// is refused as a whole, with the file, line and reason in the log, and
// every unit running goes on. "Without a gap" is judged by what happened,
// not by how long this machine took: the unit's line was neither closed
// nor opened again, its turn went on (no line or link event, never off
// line), and its simulator answered and the broker passed on statuses
// right through the reload. The quiet line at the simulator is printed.
class GatewaySiteReloadTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void addedRemovedChangedAndUntouched();
    void refusedAsAWhole_data();
    void refusedAsAWhole();
    void renamedGatewayConnectsAnew();

private:
    // A paced simulator for the unit `name`, and its section.
    SiteUnit startSim(const QString& name);
    // The shared lines, with the gateway's name `m_name`.
    QStringList shared() const;
    bool startGateway(const QList<SiteUnit>& units);
    // Writes the config and sends SIGHUP; the log from then on begins at
    // `m_logAt`.
    bool reload(const QList<SiteUnit>& units, const QStringList& extra = {});
    void stopGateway();
    // What each of `names` has answered at its simulator and published.
    struct Progress {
        long answered = 0;
        qsizetype published = 0;
    };
    QHash<QString, Progress> progress(const QStringList& names);
    // The units `names` went on through the reload whose log begins at
    // `m_logAt`: each answered `more` requests after `before` and
    // published statuses, and its line and turn were left alone (and,
    // with `sameBroker`, its `online` never "false").
    void wentOn(const QStringList& names, const QHash<QString, Progress>& before, int more,
                bool sameBroker = true);

    BrokerProcess m_broker;
    QTemporaryDir m_dir;
    QString m_config;
    QHash<QString, std::shared_ptr<UnitSimulator>> m_sims;
    qsizetype m_logAt = 0;
    QString m_name = QStringLiteral("reload");
    std::unique_ptr<WatchedProcess> m_gateway;
    std::unique_ptr<MqttProbe> m_probe;
    // The site of refusedAsAWhole, started at its first row.
    QList<SiteUnit> m_running;
};

void GatewaySiteReloadTest::initTestCase()
{
    QVERIFY2(BrokerProcess::isInstalled(), "mosquitto is not installed (scripts/setup.sh)");
    QVERIFY2(m_broker.start(), qPrintable(m_broker.log()));
    QVERIFY(m_dir.isValid());
    m_config = m_dir.filePath(QStringLiteral("site.conf"));
    m_probe = std::make_unique<MqttProbe>();
    QVERIFY(m_probe->connect(m_broker.port()));
    QVERIFY(m_probe->subscribe(QStringLiteral("tavrel/#")));
}

void GatewaySiteReloadTest::cleanup()
{
    if (!QTest::currentTestFailed())
        return;
    if (m_gateway)
        qWarning().noquote() << "gateway log:\n" << m_gateway->errors();
    stopGateway();
    m_running.clear();
}

void GatewaySiteReloadTest::cleanupTestCase()
{
    stopGateway();
}

SiteUnit GatewaySiteReloadTest::startSim(const QString& name)
{
    auto sim = std::make_shared<UnitSimulator>(QStringLiteral(ELK_SIM_PATH));
    const QString device = sim->startUnit({"--records", "0"});
    if (device.isEmpty())
        return {};
    m_sims.insert(name, sim);
    return SiteUnit{name, device, {}};
}

QStringList GatewaySiteReloadTest::shared() const
{
    // The journal's folder given, so that it does not follow the name.
    return {"name = " + m_name, "mqtt = " + m_broker.url(), "status-interval = 0.2",
            "state-dir = " + m_dir.filePath(QStringLiteral("state"))};
}

bool GatewaySiteReloadTest::startGateway(const QList<SiteUnit>& units)
{
    if (!writeSiteConfig(m_config, shared(), units))
        return false;
    m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    if (!m_gateway->start({"--config", m_config}))
        return false;
    for (const SiteUnit& unit : units) {
        if (!m_probe->waitFor(
                topic(unit.name, "online"), [](const auto& m) { return m.payload == "true"; },
                30000))
            return false;
    }
    return true;
}

bool GatewaySiteReloadTest::reload(const QList<SiteUnit>& units, const QStringList& extra)
{
    m_logAt = m_gateway->errors().size();
    return writeSiteConfig(m_config, shared() + extra, units) && sendSignal(*m_gateway, SIGHUP);
}

void GatewaySiteReloadTest::stopGateway()
{
    if (m_gateway)
        m_gateway->terminate();
    m_gateway.reset();
    for (const auto& sim : std::as_const(m_sims))
        sim->terminate();
    m_sims.clear();
}

QHash<QString, GatewaySiteReloadTest::Progress>
GatewaySiteReloadTest::progress(const QStringList& names)
{
    QHash<QString, Progress> now;
    for (const QString& name : names)
        now.insert(name, Progress{handledRequests(*m_sims.value(name)),
                                  m_probe->messages(topic(name, "status")).size()});
    return now;
}

void GatewaySiteReloadTest::wentOn(const QStringList& names, const QHash<QString, Progress>& before,
                                   int more, bool sameBroker)
{
    for (const QString& name : names) {
        UnitSimulator& sim = *m_sims.value(name);
        const Progress was = before.value(name);
        // Polled on and published on after the reload, however long this
        // machine takes for it.
        QTRY_VERIFY_WITH_TIMEOUT(handledRequests(sim) >= was.answered + more, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(
            m_probe->messages(topic(name, "status")).size() >= was.published + 4, 30000);
        qInfo().noquote() << name << "through the reload:" << describeGaps(readGaps(sim));
        // Its line neither closed nor opened again, nor its unit started
        // or stopped, nor the watchdog found it silent.
        const QString log = m_gateway->errors().mid(m_logAt);
        for (const QString& part :
             {QStringLiteral(": stopped"), QStringLiteral(": on "),
              QStringLiteral(": serial port open"), QStringLiteral(": serial port lost"),
              QStringLiteral(": unit offline"), QStringLiteral(": unit online")})
            QVERIFY2(!log.contains(name + part), qPrintable(name + part + "\n" + log));
        for (const MqttProbe::Message& m : m_probe->messages(topic(name, "online"))) {
            if (sameBroker)
                QCOMPARE(m.payload, QByteArray("true"));
        }
        for (const MqttProbe::Message& m : m_probe->messages(topic(name, "event"))) {
            const QString event = m.json().value("event").toString();
            QVERIFY2(!event.startsWith(QLatin1String("line-")) &&
                         !event.startsWith(QLatin1String("link-")),
                     qPrintable(name + ": " + QString::fromUtf8(m.payload)));
        }
    }
}

void GatewaySiteReloadTest::addedRemovedChangedAndUntouched()
{
    // kept: left alone; removed; added by the reload; slower: its status
    // interval changes, taken in place; moved: its serial settings change,
    // so its line starts afresh.
    SiteUnit kept = startSim("kept");
    SiteUnit removed = startSim("removed");
    SiteUnit added = startSim("added");
    SiteUnit slower = startSim("slower");
    SiteUnit moved = startSim("moved");
    for (const SiteUnit* unit : {&kept, &removed, &added, &slower, &moved})
        QVERIFY2(!unit->device.isEmpty(), "a simulator did not start");
    QVERIFY(startGateway({kept, removed, slower, moved}));
    for (const QString name : {"kept", "slower"})
        QVERIFY(m_probe->waitFor(topic(name, "status")));

    for (const QString name : {"kept", "slower"})
        readGaps(*m_sims.value(name)); // from now on
    m_probe->clear();
    const QHash<QString, Progress> before = progress({"kept", "slower"});
    slower.lines = {"status-interval = 0.6"};
    moved.lines = {"serial-settings = 19200,n,8,1"};
    QVERIFY(reload({kept, slower, moved, added}));
    QVERIFY2(m_gateway->waitForError(QStringLiteral("configuration reloaded: 4 units (added "
                                                    "added; removed removed; started afresh "
                                                    "moved; intervals changed slower; 1 "
                                                    "unchanged)"),
                                     30000, m_logAt),
             qPrintable(m_gateway->errors().mid(m_logAt)));
    // From here on the slower unit's new interval holds.
    const QHash<QString, Progress> reloaded = progress({"kept", "slower"});

    // Added: polled and published.
    QVERIFY(m_probe->waitFor(topic("added", "status"), 30000));
    QVERIFY(m_probe->waitFor(
        topic("added", "online"), [](const auto& m) { return m.payload == "true"; }, 30000));
    // Removed: off line at the broker.
    QVERIFY(m_probe->waitFor(
        topic("removed", "online"), [](const auto& m) { return m.payload == "false"; }, 30000));
    const long removedBefore = handledRequests(*m_sims.value("removed"));
    // Started afresh: off line, and on line again.
    QVERIFY(m_probe->waitFor(
        topic("moved", "online"), [](const auto& m) { return m.payload == "false"; }, 30000));
    QVERIFY(m_probe->waitFor(
        topic("moved", "online"), [](const auto& m) { return m.payload == "true"; }, 30000));

    // Left alone: polled and published on, line and turn untouched.
    wentOn({"kept", "slower"}, before, 20);
    // The removed unit's simulator is asked nothing more while the kept
    // one answers another 20 requests (a unit still polled would be
    // asked at least every watchdog period, and as often as the kept
    // one).
    const long keptNow = handledRequests(*m_sims.value("kept"));
    QTRY_VERIFY_WITH_TIMEOUT(handledRequests(*m_sims.value("kept")) >= keptNow + 20, 30000);
    QCOMPARE(handledRequests(*m_sims.value("removed")), removedBefore);

    // The new interval is the slower unit's from the reload on: three
    // times the kept unit's, so that it publishes far fewer statuses in
    // the same time (before the reload both published alike). Waited for
    // in statuses, judged by counting them.
    QTRY_VERIFY_WITH_TIMEOUT(m_probe->messages(topic("slower", "status")).size() >=
                                 reloaded.value("slower").published + 5,
                             60000);
    const qsizetype slowerSince =
        m_probe->messages(topic("slower", "status")).size() - reloaded.value("slower").published;
    const qsizetype keptSince =
        m_probe->messages(topic("kept", "status")).size() - reloaded.value("kept").published;
    qInfo("statuses since the reload: kept %lld (0.2 s), slower %lld (0.6 s)", qint64(keptSince),
          qint64(slowerSince));
    QVERIFY2(2 * keptSince >= 3 * slowerSince,
             qPrintable(QStringLiteral("kept %1, slower %2").arg(keptSince).arg(slowerSince)));
    stopGateway();
}

void GatewaySiteReloadTest::refusedAsAWhole_data()
{
    // The line of the site's config to add, the part of the log's refusal.
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("refusal");
    QTest::newRow("unknown setting") << "colour = red"
                                     << "site.conf:5: unknown setting 'colour'";
    QTest::newRow("a name that breaks a topic") << "[unit a/b]"
                                                << "site.conf:5: 'a/b' is not a unit name";
    QTest::newRow("a second unit of one name") << "[unit first]"
                                               << "unit 'first' has a section already (line 5)";
    QTest::newRow("a second unit on one line") << "SECOND-ON-FIRST-DEVICE"
                                               << "is the device of unit 'first' as well";
    QTest::newRow("a device that is a file") << "FILE-DEVICE"
                                             << "is not a terminal (a regular file)";
    QTest::newRow("the journal's bound changed") << "journal-size = 1M"
                                                 << "the journal moves only at a restart";
    QTest::newRow("the web view's address changed")
        << "http = 127.0.0.1:9"
        << "the web view's address or token changed (http, http-token-file): restart";
    QTest::newRow("a config of one unit") << "ONE-UNIT"
                                          << "no longer a site's";
}

void GatewaySiteReloadTest::refusedAsAWhole()
{
    QFETCH(QString, change);
    QFETCH(QString, refusal);
    if (!m_gateway) {
        const SiteUnit first = startSim("first");
        const SiteUnit second = startSim("second");
        QVERIFY(!first.device.isEmpty() && !second.device.isEmpty());
        m_running = {first, second};
        QVERIFY(startGateway(m_running));
    }
    const SiteUnit first = m_running[0];
    const SiteUnit second = m_running[1];
    for (const QString name : {"first", "second"})
        readGaps(*m_sims.value(name));
    m_probe->clear();
    const QHash<QString, Progress> before = progress({"first", "second"});

    // The change, with a third unit added that must not start.
    const SiteUnit third{"third", "/dev/ttyUSB-third", {}};
    QList<SiteUnit> units{first, second, third};
    QStringList extra;
    if (change == QLatin1String("SECOND-ON-FIRST-DEVICE")) {
        units[1].device = first.device;
    } else if (change == QLatin1String("FILE-DEVICE")) {
        const QString file = m_dir.filePath(QStringLiteral("not-a-device"));
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly));
        units[2].device = file;
    } else if (change == QLatin1String("ONE-UNIT")) {
        m_logAt = m_gateway->errors().size();
        QFile f(m_config);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(("device = " + first.device + "\nunit = first\nmqtt = " + m_broker.url() + "\n")
                    .toUtf8());
        f.close();
        QVERIFY(sendSignal(*m_gateway, SIGHUP));
    } else if (change.startsWith(QLatin1Char('['))) {
        units[2].name = QString();
        extra << change << "device = /dev/ttyUSB-x";
    } else {
        extra << change;
    }
    if (change != QLatin1String("ONE-UNIT")) {
        if (units[2].name.isEmpty()) {
            // The section stands after the shared lines, before the units.
            units.removeAt(2);
        }
        QVERIFY(reload(units, extra));
    }
    QVERIFY2(m_gateway->waitForError(QStringLiteral("configuration refused, nothing changed"),
                                     30000, m_logAt),
             qPrintable(m_gateway->errors().mid(m_logAt)));
    const QString log = m_gateway->errors().mid(m_logAt);
    QVERIFY2(log.contains(refusal), qPrintable(log));
    // The unit added with the change never started.
    QVERIFY(!log.contains(QLatin1String("third: on ")));

    // Both units polled and published on, line and turn untouched.
    wentOn({"first", "second"}, before, 10);
    QVERIFY(m_probe->messages(topic("third", "online")).isEmpty());
}

void GatewaySiteReloadTest::renamedGatewayConnectsAnew()
{
    // The gateway's name is its online topic, its last will and its client
    // id: a new one ends the connection cleanly and opens another, while
    // the units go on polling.
    stopGateway();
    m_running.clear();
    m_name = QStringLiteral("before");
    const SiteUnit unit = startSim("unit");
    QVERIFY(!unit.device.isEmpty());
    QVERIFY(startGateway({unit}));
    QVERIFY(m_probe->waitFor(QStringLiteral("tavrel/gateway/before/online"),
                             [](const auto& m) { return m.payload == "true"; }));
    readGaps(*m_sims.value("unit"));
    m_probe->clear();
    const QHash<QString, Progress> before = progress({"unit"});
    m_name = QStringLiteral("after");
    QVERIFY(reload({unit}));
    QVERIFY2(m_gateway->waitForError(QStringLiteral("broker connected"), 30000, m_logAt),
             qPrintable(m_gateway->errors().mid(m_logAt)));
    const QString log = m_gateway->errors().mid(m_logAt);
    QVERIFY2(log.contains(QLatin1String("broker settings changed: connecting anew")),
             qPrintable(log));
    QVERIFY(log.contains(QLatin1String("configuration reloaded: 1 units (1 unchanged)")));
    // The old name said goodbye, the new one is there, the unit with it.
    QVERIFY(m_probe->waitFor(
        QStringLiteral("tavrel/gateway/before/online"),
        [](const auto& m) { return m.payload == "false"; }, 30000));
    QVERIFY(m_probe->waitFor(
        QStringLiteral("tavrel/gateway/after/online"),
        [](const auto& m) { return m.payload == "true"; }, 30000));
    QVERIFY(m_probe->waitFor(
        topic("unit", "online"), [](const auto& m) { return m.payload == "true"; }, 30000));
    // The line never noticed: polled and published on, line and turn
    // untouched (its `online` went with the old connection's goodbye).
    wentOn({"unit"}, before, 10, false);
    stopGateway();
    m_name = QStringLiteral("reload");
}

QTEST_GUILESS_MAIN(GatewaySiteReloadTest)
#include "tst_gatewaysitereload.moc"
