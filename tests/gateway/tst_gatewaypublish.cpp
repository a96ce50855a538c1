#include "BrokerProcess.h"
#include "GatewayHarness.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

namespace {

const QString kUnit = QStringLiteral("room1");
const QString kRoot = QStringLiteral("tavrel/room1/");

QString topic(const char* leaf)
{
    return kRoot + QLatin1String(leaf);
}

} // namespace

// What the gateway publishes, seen by a subscriber of the real broker, with
// the unit simulator on a pseudo-terminal: the status of the worked example
// as numbers, the record table after a reload, the online state following
// the link watchdog, alarm events, the status rate and the Home Assistant
// discovery messages.
class GatewayPublishTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void workedExampleStatus();
    void recordsAfterReload();
    void onlineFollowsTheWatchdog();
    void lineLostSaysWhy();
    void alarmEvents();
    void flappingAlarmSummedUpInTheLog();
    void statusRate_data();
    void statusRate();
    void discovery();
    void statusFreshDuringRecordReload();

private:
    // Starts the simulator with `simArguments`, then the gateway; the probe
    // subscribes to everything first.
    void startAll(const QStringList& simArguments, const QStringList& gatewayOptions = {},
                  const QList<QByteArray>& simCommands = {});

    BrokerProcess m_broker;
    std::unique_ptr<UnitSimulator> m_sim;
    std::unique_ptr<WatchedProcess> m_gateway;
    std::unique_ptr<MqttProbe> m_probe;
};

void GatewayPublishTest::initTestCase()
{
    QVERIFY2(BrokerProcess::isInstalled(), "mosquitto is not installed (scripts/setup.sh)");
    QVERIFY2(m_broker.start(), qPrintable(m_broker.log()));
}

void GatewayPublishTest::init()
{
    m_sim = std::make_unique<UnitSimulator>(QStringLiteral(ELK_SIM_PATH));
    m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    m_probe = std::make_unique<MqttProbe>();
    QVERIFY(m_probe->connect(m_broker.port()));
}

void GatewayPublishTest::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << "gateway log:\n" << m_gateway->errors();
    m_gateway->terminate();
    m_sim->terminate();
    m_probe.reset();
    // Retained topics of one test do not reach the next.
    MqttProbe cleaner(QStringLiteral("cleaner"));
    QVERIFY(cleaner.connect(m_broker.port()));
    for (const char* leaf : {"status", "records", "online"})
        QVERIFY(cleaner.publish(topic(leaf), QByteArray(), true));
}

void GatewayPublishTest::startAll(const QStringList& simArguments,
                                  const QStringList& gatewayOptions,
                                  const QList<QByteArray>& simCommands)
{
    const QString device = m_sim->startUnit(simArguments);
    QVERIFY2(!device.isEmpty(), "the simulator did not start");
    for (const QByteArray& command : simCommands)
        QCOMPARE(m_sim->command(command).left(2), QStringLiteral("ok"));
    QVERIFY(m_probe->subscribe(QStringLiteral("tavrel/#")));
    QVERIFY(m_probe->subscribe(QStringLiteral("homeassistant/#")));
    QVERIFY(m_gateway->start(
        QStringList{"--device", device, "--mqtt", m_broker.url(), "--unit", kUnit} +
        gatewayOptions));
}

void GatewayPublishTest::workedExampleStatus()
{
    // The unit of the worked example: 23.5 degrees, flash count 6 (3
    // shown), pause 0.5 s, thresholds 20.0 and 25.0, a rotation period of
    // an hour, its counter at 600 s, an overheat delay of 300 s, clock
    // 21/11/10 09:05:03 (held still), five records of which number 3 is the
    // newest, air conditioner 1 main, running and in LED alarm (bits 15 hex).
    startAll({"--time-factor", "0.000001", "--counter", "600", "--clock", "21/11/10 09:05:03",
              "--memory", "5", "--records", "7"},
             {}, {"alarm 1"});
    QCOMPARE(m_sim->command("status"),
             QStringLiteral("ok +00EB 06 32 03 05 00C8 00FA 15 000E10 000258 012C      "
                            "21/11/10 09:05:03"));

    const auto status = m_probe->waitFor(topic("status"));
    QVERIFY2(status, "no status was published");
    QVERIFY(!status->retained);
    const QJsonObject s = status->json();
    QCOMPARE(s.value("checksum_ok").toBool(), true);
    QCOMPARE(s.value("temperature").toDouble(), 23.5);
    QCOMPARE(s.value("flash_count").toInt(), 3);
    QCOMPARE(s.value("flash_count_raw").toInt(), 6);
    QCOMPARE(s.value("flash_pause").toDouble(), 0.5);
    QCOMPARE(s.value("lower_threshold").toDouble(), 20.0);
    QCOMPARE(s.value("upper_threshold").toDouble(), 25.0);
    QCOMPARE(s.value("rotation_period").toInt(), 3600);
    QCOMPARE(s.value("rotation_counter").toInt(), 600);
    QCOMPARE(s.value("overheat_delay").toInt(), 300);
    QCOMPARE(s.value("status_bits").toInt(), 0x15);
    QCOMPARE(s.value("status_lines").toArray(),
             QJsonArray({QStringLiteral("ОСНОВНОЙ РАБОТА ТРЕВОГА_С "),
                         QStringLiteral("РЕЗЕРВНЫЙ СТОП ОК")}));
    QCOMPARE(s.value("ac1").toObject(),
             QJsonObject({{"main", true}, {"running", true}, {"led_alarm", true}}));
    QCOMPARE(s.value("ac2").toObject(),
             QJsonObject({{"main", false}, {"running", false}, {"led_alarm", false}}));
    QCOMPARE(s.value("alarms").toObject(),
             QJsonObject(
                 {{"ac1_led", true}, {"ac2_led", false}, {"temperature", false}, {"any", true}}));
    QCOMPARE(s.value("unit_clock").toString(), QStringLiteral("21/11/10 09:05:03"));
    QCOMPARE(s.value("unit_time").toString(), QStringLiteral("2010-11-21T09:05:03"));
    QCOMPARE(s.value("last_record_index").toInt(), 3);
    QCOMPARE(s.value("record_count").toInt(), 5);
    // The time the reply was handled, ISO 8601 with the offset written out.
    const QString time = s.value("time").toString();
    QVERIFY2(QRegularExpression(
                 QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d$)"))
                 .match(time)
                 .hasMatch(),
             qPrintable(time));
    const QDateTime stamp = QDateTime::fromString(time, Qt::ISODateWithMs);
    QVERIFY(stamp.isValid());
    QVERIFY(qAbs(stamp.secsTo(QDateTime::currentDateTime())) < 60);

    const auto online = m_probe->waitFor(
        topic("online"), [](const MqttProbe::Message& m) { return m.payload == "true"; });
    QVERIFY(online);
    // Retained: a subscriber that comes later gets the newest status at once.
    MqttProbe late(QStringLiteral("late"));
    QVERIFY(late.connect(m_broker.port()));
    QVERIFY(late.subscribe(topic("status")));
    const auto kept = late.waitFor(topic("status"));
    QVERIFY(kept);
    QVERIFY(kept->retained);
    QCOMPARE(kept->json().value("temperature").toDouble(), 23.5);

    // The table that the first status reply made the gateway read.
    const auto records = m_probe->waitFor(topic("records"));
    QVERIFY2(records, "no records were published");
    const QJsonObject r = records->json();
    QCOMPARE(r.value("count").toInt(), 5);
    QCOMPARE(r.value("last_record_index").toInt(), 3);
    const QJsonArray rows = r.value("records").toArray();
    QCOMPARE(rows.size(), 5);
    for (int i = 0; i < rows.size(); ++i) {
        const QJsonObject row = rows[i].toObject();
        QCOMPARE(row.value("index").toInt(), i + 1);
        QCOMPARE(row.value("newest").toBool(), i + 1 == 3);
        QCOMPARE(row.value("temperature").toDouble(), 23.5);
        QCOMPARE(row.value("unit_clock").toString(), QStringLiteral("21/11/10 09:05:03"));
    }
}

void GatewayPublishTest::recordsAfterReload()
{
    startAll({"--fast", "--records", "2", "--temp", "24.2"});
    const auto first = m_probe->waitFor(topic("records"));
    QVERIFY2(first, "no records were published");
    QCOMPARE(first->json().value("count").toInt(), 2);

    // A new record changes the newest record number: the gateway reads the
    // table again and publishes it whole.
    QCOMPARE(m_sim->command("record 81 26.5 01/02/24 10:20:30"), QStringLiteral("ok"));
    const auto again = m_probe->waitFor(topic("records"), [](const MqttProbe::Message& m) {
        return m.json().value("count").toInt() == 3;
    });
    QVERIFY2(again, "the reloaded table was not published");
    const QJsonObject r = again->json();
    QCOMPARE(r.value("last_record_index").toInt(), 3);
    const QJsonArray rows = r.value("records").toArray();
    QCOMPARE(rows.size(), 3);
    const QJsonObject newest = rows[2].toObject();
    QCOMPARE(newest.value("index").toInt(), 3);
    QCOMPARE(newest.value("newest").toBool(), true);
    QCOMPARE(newest.value("leds").toInt(), 0x81);
    QCOMPARE(newest.value("ac1_leds").toInt(), 1);
    QCOMPARE(newest.value("ac2_leds").toInt(), 8);
    QCOMPARE(newest.value("temperature").toDouble(), 26.5);
    QCOMPARE(newest.value("unit_clock").toString(), QStringLiteral("01/02/24 10:20:30"));
    QCOMPARE(newest.value("unit_time").toString(), QStringLiteral("2024-02-01T10:20:30"));
    QCOMPARE(rows[0].toObject().value("newest").toBool(), false);
    QCOMPARE(rows[0].toObject().value("temperature").toDouble(), 24.2);

    // Retained: a subscriber that comes later gets the table at once.
    MqttProbe late(QStringLiteral("late"));
    QVERIFY(late.connect(m_broker.port()));
    QVERIFY(late.subscribe(topic("records")));
    const auto kept = late.waitFor(topic("records"));
    QVERIFY(kept);
    QVERIFY(kept->retained);
    QCOMPARE(kept->json().value("count").toInt(), 3);
}

void GatewayPublishTest::lineLostSaysWhy()
{
    // The unit's pseudo-terminal ends with the simulator: the event and the
    // log say what is known of it (its device is gone), never the serial
    // library's left-over "Unknown error".
    const QString device = m_sim->startUnit({"--fast"});
    QVERIFY2(!device.isEmpty(), "the simulator did not start");
    QVERIFY(m_probe->subscribe(QStringLiteral("tavrel/#")));
    QVERIFY(m_gateway->start({"--device", device, "--mqtt", m_broker.url(), "--unit", kUnit}));
    QVERIFY(m_probe->waitFor(topic("online"),
                             [](const MqttProbe::Message& m) { return m.payload == "true"; }));
    m_sim->terminate();
    const QString reason =
        QStringLiteral("the device went away (%1 is no longer there: unplugged, or its program "
                       "ended)")
            .arg(device);
    const auto lost = m_probe->waitFor(topic("event"), [](const MqttProbe::Message& m) {
        return m.json().value("event").toString() == QLatin1String("line-lost");
    });
    QVERIFY2(lost, "no line-lost event");
    QCOMPARE(lost->json().value("reason").toString(), reason);
    QVERIFY2(m_gateway->waitForError(QStringLiteral("serial port lost: ") + reason +
                                     QStringLiteral("; trying again every 2 s")),
             qPrintable(m_gateway->errors()));
    QVERIFY(!m_gateway->errors().contains(QLatin1String("Unknown error")));
    // Stopped at once: trying the device again and again, it would open the
    // terminal of whichever simulator of another suite takes its number next.
    QCOMPARE(m_gateway->terminate(), 0);
}

void GatewayPublishTest::onlineFollowsTheWatchdog()
{
    startAll({"--fast"});
    QVERIFY(m_probe->waitFor(topic("online"),
                             [](const MqttProbe::Message& m) { return m.payload == "true"; }));
    m_probe->clear();

    // Five seconds without a reply: the watchdog finds the line silent after
    // two, and the unit answers again after five.
    QCOMPARE(m_sim->command("fault silence 5"), QStringLiteral("ok"));
    const auto offline = m_probe->waitFor(
        topic("online"), [](const MqttProbe::Message& m) { return m.payload == "false"; });
    QVERIFY2(offline, "online did not turn false");
    QVERIFY(m_probe->waitFor(topic("event"), [](const MqttProbe::Message& m) {
        return m.json().value("event").toString() == QLatin1String("link-lost");
    }));
    const auto back = m_probe->waitFor(
        topic("online"), [](const MqttProbe::Message& m) { return m.payload == "true"; });
    QVERIFY2(back, "online did not turn true again");
    QVERIFY(m_probe->waitFor(topic("event"), [](const MqttProbe::Message& m) {
        return m.json().value("event").toString() == QLatin1String("link-back");
    }));
    // Retained, as the broker keeps it for later subscribers.
    MqttProbe late(QStringLiteral("late"));
    QVERIFY(late.connect(m_broker.port()));
    QVERIFY(late.subscribe(topic("online")));
    const auto kept = late.waitFor(topic("online"));
    QVERIFY(kept && kept->retained && kept->payload == "true");
    // One log line per change, none per reply.
    QVERIFY(m_gateway->waitForError(QStringLiteral("unit offline: no reply for 2 s")));
    QVERIFY(m_gateway->waitForError(QStringLiteral("unit online again")));
    QCOMPARE(m_gateway->errors().count(QLatin1String("unit offline")), 1);
}

void GatewayPublishTest::alarmEvents()
{
    startAll({"--fast", "--temp", "21.4"});
    QVERIFY(m_probe->waitFor(topic("status")));
    QCOMPARE(m_sim->command("alarm 2"), QStringLiteral("ok"));
    const auto set = m_probe->waitFor(topic("event"), [](const MqttProbe::Message& m) {
        return m.json().value("event").toString() == QLatin1String("alarm-set");
    });
    QVERIFY2(set, "no alarm event");
    QCOMPARE(set->json().value("alarm").toString(), QStringLiteral("ac2-led"));
    QCOMPARE(set->json().value("temperature").toDouble(), 21.4);
    QVERIFY(!set->retained);
    QVERIFY(m_probe->waitFor(topic("status"), [](const MqttProbe::Message& m) {
        return m.json().value("alarms").toObject().value("ac2_led").toBool();
    }));

    QCOMPARE(m_sim->command("clear"), QStringLiteral("ok"));
    const auto cleared = m_probe->waitFor(topic("event"), [](const MqttProbe::Message& m) {
        return m.json().value("event").toString() == QLatin1String("alarm-cleared");
    });
    QVERIFY2(cleared, "no event for the cleared alarm");
    QCOMPARE(cleared->json().value("alarm").toString(), QStringLiteral("ac2-led"));
    QVERIFY(m_gateway->waitForError(QStringLiteral("alarm ac2-led set")));
    QVERIFY(m_gateway->waitForError(QStringLiteral("alarm ac2-led cleared")));
}

void GatewayPublishTest::flappingAlarmSummedUpInTheLog()
{
    // An alarm that changes at every status reply: every change is an event
    // on the broker, but the log has its first change and then summaries,
    // not one line per reply; the summary at the stop counts the rest.
    startAll({"--fast"});
    QVERIFY(m_probe->waitFor(topic("status")));
    constexpr int kFlaps = 200;
    QCOMPARE(m_sim->command(QByteArray("flap ") + QByteArray::number(kFlaps)),
             QStringLiteral("ok %1").arg(kFlaps));
    QTRY_VERIFY_WITH_TIMEOUT(m_sim->command("flap") == QLatin1String("ok 0"), 60000);
    const auto alarmEvents = [this] {
        int count = 0;
        for (const MqttProbe::Message& m : m_probe->messages(topic("event")))
            count += m.json().value("alarm").toString() == QLatin1String("ac2-led") ? 1 : 0;
        return count;
    };
    QTRY_VERIFY_WITH_TIMEOUT(alarmEvents() >= kFlaps, 30000);
    QCOMPARE(alarmEvents(), kFlaps);
    m_gateway->terminate();
    const QStringList lines = m_gateway->errors().split(QLatin1Char('\n'));
    const QStringList alarmLines = lines.filter(QStringLiteral("alarm ac2-led"));
    // The first few changes one by one, then a summary a minute at most
    // and the one at the stop.
    constexpr int kInDetail = 4;
    QVERIFY2(alarmLines.size() <= kInDetail + 3, qPrintable(alarmLines.join('\n')));
    QVERIFY2(alarmLines.first().contains(QLatin1String("alarm ac2-led set")),
             qPrintable(alarmLines.join('\n')));
    // Each change is counted once: one by one, then in the summaries.
    int counted = 0;
    const QRegularExpression summary(QStringLiteral("alarm ac2-led changed (\\d+) more times? "));
    for (const QString& line : alarmLines) {
        const QRegularExpressionMatch match = summary.match(line);
        counted += match.hasMatch() ? match.captured(1).toInt() : 1;
    }
    QVERIFY2(alarmLines.filter(summary).size() >= 1, qPrintable(alarmLines.join('\n')));
    QCOMPARE(counted, kFlaps);
}

void GatewayPublishTest::statusRate_data()
{
    QTest::addColumn<QStringList>("options");
    // The status interval, 0 for none.
    QTest::addColumn<int>("intervalMs");

    QTest::newRow("default, one a second") << QStringList{} << 1000;
    QTest::newRow("one every two seconds") << QStringList{"--status-interval", "2"} << 2000;
    // Without a limit every reply is published: far more than the limited
    // rows allow.
    QTest::newRow("after every reply") << QStringList{"--status-interval", "0"} << 0;
}

void GatewayPublishTest::statusRate()
{
    QFETCH(QStringList, options);
    QFETCH(int, intervalMs);
    startAll({"--fast"}, options);
    QVERIFY(m_probe->waitFor(topic("status")));
    const auto handled = [this] {
        // "ok handled N malformed M"
        return m_sim->command("counters").section(QLatin1Char(' '), 2, 2).toLong();
    };
    const long before = handled();
    m_probe->clear();
    QElapsedTimer window;
    window.start();
    // A window to count in: some 3 s, and as long as this machine takes
    // for the fast unit to answer 60 polls.
    QTest::qWait(3000);
    QTRY_VERIFY_WITH_TIMEOUT(handled() - before >= 60, 60000);
    const long polls = handled() - before;
    const qint64 ms = window.elapsed();
    const auto statuses = [this] { return int(m_probe->messages(topic("status")).size()); };
    const auto seen = [&] {
        return QStringLiteral("%1 statuses, %2 polls in %3 ms").arg(statuses()).arg(polls).arg(ms);
    };
    qInfo().noquote() << seen();
    if (intervalMs == 0) {
        // Every reply published (the last few may be on their way).
        QTRY_VERIFY2_WITH_TIMEOUT(statuses() >= polls - 2, qPrintable(seen()), 30000);
        return;
    }
    // One per interval by the gateway's clock, plus one for the window's
    // edges and one more for a message the broker delivered late: a busy
    // machine only makes fewer.
    QVERIFY2(statuses() >= 1 && statuses() <= ms / intervalMs + 2, qPrintable(seen()));
    // The limit and not a slow unit kept the statuses few: the unit
    // answered far more polls than were published.
    QVERIFY2(polls > 2 * statuses(), qPrintable(seen()));
}

void GatewayPublishTest::discovery()
{
    startAll({"--fast"}, {"--discovery"});
    const QString base = QStringLiteral("homeassistant/");
    const auto temperature =
        m_probe->waitFor(base + QStringLiteral("sensor/tavrel_room1/temperature/config"));
    QVERIFY2(temperature, "no discovery message for the temperature");
    const QJsonObject t = temperature->json();
    QCOMPARE(t.value("state_topic").toString(), topic("status"));
    QCOMPARE(t.value("value_template").toString(), QStringLiteral("{{ value_json.temperature }}"));
    QCOMPARE(t.value("unit_of_measurement").toString(), QStringLiteral("°C"));
    QCOMPARE(t.value("device_class").toString(), QStringLiteral("temperature"));
    QCOMPARE(t.value("availability_topic").toString(), topic("online"));
    QCOMPARE(t.value("payload_available").toString(), QStringLiteral("true"));
    QCOMPARE(t.value("payload_not_available").toString(), QStringLiteral("false"));
    QCOMPARE(t.value("unique_id").toString(), QStringLiteral("tavrel_room1_temperature"));
    QCOMPARE(t.value("device").toObject().value("identifiers").toArray(),
             QJsonArray({QStringLiteral("tavrel_room1")}));
    // The entity's id as Home Assistant takes it now (domain.name), never the
    // withdrawn "object_id"; the program that published it in "origin".
    QCOMPARE(t.value("default_entity_id").toString(),
             QStringLiteral("sensor.tavrel_room1_temperature"));
    QVERIFY(!t.contains("object_id"));
    QCOMPARE(t.value("origin").toObject().value("name").toString(),
             QStringLiteral("tavrel-unit-gateway"));
    QVERIFY(t.value("origin").toObject().contains("sw_version"));
    QVERIFY(!t.contains("entity_category"));

    for (const char* object : {"upper_threshold", "lower_threshold"}) {
        const auto sensor = m_probe->waitFor(base + QStringLiteral("sensor/tavrel_room1/") +
                                             QLatin1String(object) + QStringLiteral("/config"));
        QVERIFY2(sensor, object);
        QCOMPARE(sensor->json().value("value_template").toString(),
                 QStringLiteral("{{ value_json.%1 }}").arg(QLatin1String(object)));
        QCOMPARE(sensor->json().value("entity_category").toString(), QStringLiteral("diagnostic"));
        QCOMPARE(sensor->json().value("default_entity_id").toString(),
                 QStringLiteral("sensor.tavrel_room1_") + QLatin1String(object));
    }
    const auto online =
        m_probe->waitFor(base + QStringLiteral("binary_sensor/tavrel_room1/online/config"));
    QVERIFY(online);
    QCOMPARE(online->json().value("state_topic").toString(), topic("online"));
    QCOMPARE(online->json().value("payload_on").toString(), QStringLiteral("true"));
    QVERIFY(!online->json().contains("availability_topic"));
    QCOMPARE(online->json().value("default_entity_id").toString(),
             QStringLiteral("binary_sensor.tavrel_room1_online"));
    for (const char* alarm : {"ac1_led", "ac2_led", "temperature"}) {
        const auto sensor = m_probe->waitFor(
            base +
            QStringLiteral("binary_sensor/tavrel_room1/%1_alarm/config").arg(QLatin1String(alarm)));
        QVERIFY2(sensor, alarm);
        QCOMPARE(sensor->json().value("device_class").toString(), QStringLiteral("problem"));
        QCOMPARE(sensor->json().value("value_template").toString(),
                 QStringLiteral("{{ 'ON' if value_json.alarms.%1 else 'OFF' }}")
                     .arg(QLatin1String(alarm)));
    }
    // Gone from the broker again, for the tests after this one.
    MqttProbe cleaner(QStringLiteral("discovery-cleaner"));
    QVERIFY(cleaner.connect(m_broker.port()));
    for (const MqttProbe::Message& m : m_probe->messages()) {
        if (m.topic.startsWith(base))
            QVERIFY(cleaner.publish(m.topic, QByteArray(), true));
    }
}

void GatewayPublishTest::statusFreshDuringRecordReload()
{
    // 200 records at the unit's own pace take seconds to read. The gateway
    // is not bound by the panel's screen order: between record reads it
    // polls the status at least every second, so `status` stays fresh (and
    // an alarm change is seen) while the table reloads.
    constexpr int kRecords = 200;
    startAll({"--trace", "--memory", "255", "--records", QString::number(kRecords)});
    const auto records = m_probe->waitFor(
        topic("records"),
        [](const MqttProbe::Message& m) { return !m.json().value("records").toArray().isEmpty(); },
        120000);
    QVERIFY2(records, "the records were not published");
    QCOMPARE(records->json().value("records").toArray().size(), kRecords);

    // What the unit received, in order: no status poll among the record
    // reads before; at least one between the first and the last read now.
    const QString received = m_sim->received();
    const qsizetype firstRead = received.indexOf(QLatin1String("$d "));
    const qsizetype lastRead = received.lastIndexOf(QLatin1String("$d "));
    QVERIFY(firstRead >= 0 && lastRead > firstRead);
    const int pollsDuringLoad =
        int(received.mid(firstRead, lastRead - firstRead).count(QLatin1String("$c ")));
    // Every record read exactly once.
    QSet<QString> reads;
    const QRegularExpression read(QStringLiteral(R"(\$d ([0-9A-F]{2}))"));
    int readCount = 0;
    for (auto it = read.globalMatch(received); it.hasNext(); ++readCount)
        reads.insert(it.next().captured(1));
    qInfo("%d record reads (%d different), %d status polls between the first and the last",
          readCount, int(reads.size()), pollsDuringLoad);
    QVERIFY2(pollsDuringLoad >= 1, "no status poll during the reload");
    QCOMPARE(int(reads.size()), kRecords);

    // Statuses reached the broker while the table was being read.
    int statusesBefore = 0;
    for (const MqttProbe::Message& m : m_probe->messages()) {
        if (m.topic == topic("records"))
            break;
        if (m.topic == topic("status"))
            ++statusesBefore;
    }
    QVERIFY2(statusesBefore >= 2, qPrintable(QString::number(statusesBefore)));
}

QTEST_GUILESS_MAIN(GatewayPublishTest)
#include "tst_gatewaypublish.moc"
