#include "BrokerProcess.h"
#include "FrameCodec.h"
#include "GatewayHarness.h"
#include "LineServer.h"

#include <QJsonArray>
#include <QtTest>

namespace {

const QString kUnit = QStringLiteral("room2");
const QString kRoot = QStringLiteral("tavrel/room2/");

QString topic(const QString& leaf)
{
    return kRoot + leaf;
}

// A request frame as the simulator's trace shows what it received.
QString traced(const QString& payload)
{
    return printableBytes(buildFrame(payload).toLatin1());
}

} // namespace

// Commands on tavrel/<unit>/set/<name>, against the real broker and the
// unit simulator, whose trace shows every byte the gateway sent: each one
// becomes the request its button would send, byte for byte; values out of
// range, retained commands and commands while the unit is silent are refused
// on the error topic; and without --allow-commands nothing is taken.
class GatewayCommandsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void commandSentAsItsRequest_data();
    void commandSentAsItsRequest();
    void syncClockSendsTheComputersTime();
    void commandsInQuickSuccessionAllGoOut();
    void refused_data();
    void refused();
    void retainedCommandRefused();
    void refusedWhileTheUnitIsSilent();
    void ignoredWithoutAllowCommands();
    void logLinesCannotBeForged_data();
    void logLinesCannotBeForged();
    void refusalsInAFloodAllAccountedFor();
    void hugeValueNotTakenIn();

private:
    // The simulator (default settings, with its trace) and the gateway;
    // returns once the first status is on the broker.
    void startAll(const QStringList& gatewayOptions = {"--allow-commands"},
                  const QStringList& simArguments = {});
    // Waits until the gateway has published `count` more status messages:
    // a second each, and many request turns.
    bool waitForStatuses(int count);

    BrokerProcess m_broker;
    std::unique_ptr<UnitSimulator> m_sim;
    std::unique_ptr<WatchedProcess> m_gateway;
    std::unique_ptr<MqttProbe> m_probe;
};

void GatewayCommandsTest::initTestCase()
{
    QVERIFY2(BrokerProcess::isInstalled(), "mosquitto is not installed (scripts/setup.sh)");
    // The broker keeps at most 1000 messages queued for a client by
    // default and drops the rest unsaid; the flood test's commands must all
    // reach the gateway.
    m_broker.setExtraConfig(QStringLiteral("max_queued_messages 0"));
    QVERIFY2(m_broker.start(), qPrintable(m_broker.log()));
}

void GatewayCommandsTest::init()
{
    m_sim = std::make_unique<UnitSimulator>(QStringLiteral(ELK_SIM_PATH));
    m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    m_probe = std::make_unique<MqttProbe>();
    QVERIFY(m_probe->connect(m_broker.port()));
    QVERIFY(m_probe->subscribe(QStringLiteral("tavrel/#")));
}

void GatewayCommandsTest::cleanup()
{
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "gateway log:\n" << m_gateway->errors();
        qWarning().noquote() << "received by the unit:\n" << m_sim->received().left(2000);
    }
    m_gateway->terminate();
    m_sim->terminate();
    m_probe.reset();
    MqttProbe cleaner(QStringLiteral("cleaner"));
    QVERIFY(cleaner.connect(m_broker.port()));
    for (const char* leaf : {"status", "records", "online", "set/upper-threshold"})
        QVERIFY(cleaner.publish(topic(QLatin1String(leaf)), QByteArray(), true));
}

void GatewayCommandsTest::startAll(const QStringList& gatewayOptions,
                                   const QStringList& simArguments)
{
    const QString device = m_sim->startUnit(QStringList{"--trace"} + simArguments);
    QVERIFY2(!device.isEmpty(), "the simulator did not start");
    QVERIFY(m_gateway->start(
        QStringList{"--device", device, "--mqtt", m_broker.url(), "--unit", kUnit} +
        gatewayOptions));
    QVERIFY2(m_probe->waitFor(topic("status")), "no status was published");
}

bool GatewayCommandsTest::waitForStatuses(int count)
{
    const qsizetype before = m_probe->messages(topic("status")).size();
    const QDeadlineTimer deadline(15000 + 2000 * count);
    while (m_probe->messages(topic("status")).size() < before + count) {
        if (deadline.hasExpired())
            return false;
        processEventsFor(20);
    }
    return true;
}

void GatewayCommandsTest::commandSentAsItsRequest_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("value");
    // The request, from the unit's settings: thresholds 20.0 and 25.0,
    // period 3600 s, delay 300 s, raw flash count 6, pause 50 hundredths.
    QTest::addColumn<QString>("payload");
    // The status field that shows the unit took it, and its new value.
    QTest::addColumn<QString>("field");
    QTest::addColumn<double>("shown");

    QTest::newRow("upper-threshold") << "upper-threshold" << QByteArray("26.5") << "f 00C8 0109"
                                     << "upper_threshold" << 26.5;
    QTest::newRow("lower-threshold") << "lower-threshold" << QByteArray("18") << "f 00B4 00FA"
                                     << "lower_threshold" << 18.0;
    QTest::newRow("lowest threshold") << "lower-threshold" << QByteArray("0.4") << "f 0004 00FA"
                                      << "lower_threshold" << 0.4;
    QTest::newRow("overheat-delay") << "overheat-delay" << QByteArray("120") << "e 000E10 0078"
                                    << "overheat_delay" << 120.0;
    QTest::newRow("rotation-period") << "rotation-period" << QByteArray("7200") << "e 001C20 012C"
                                     << "rotation_period" << 7200.0;
    QTest::newRow("flash-count") << "flash-count" << QByteArray("4") << "h 08 32"
                                 << "flash_count" << 4.0;
    QTest::newRow("flash-pause") << "flash-pause" << QByteArray("0.75") << "h 06 4B"
                                 << "flash_pause" << 0.75;
    QTest::newRow("delete-records") << "delete-records" << QByteArray() << "g "
                                    << "record_count" << 0.0;
}

void GatewayCommandsTest::commandSentAsItsRequest()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, value);
    QFETCH(QString, payload);
    QFETCH(QString, field);
    QFETCH(double, shown);
    startAll({"--allow-commands"}, {"--records", "2"});
    QVERIFY(!m_sim->received().contains(traced(payload)));

    QVERIFY(m_probe->publish(topic(QStringLiteral("set/") + name), value));
    const auto taken = m_probe->waitFor(topic("status"), [&](const MqttProbe::Message& m) {
        return m.json().value(field).toDouble() == shown;
    });
    QVERIFY2(taken, "the unit did not take the command");
    QVERIFY2(m_sim->received().contains(traced(payload)), qPrintable(traced(payload)));
    QCOMPARE(m_sim->received().count(traced(payload)), 1);
    QVERIFY(m_gateway->waitForError(QStringLiteral("command %1").arg(name)));
    QVERIFY(m_gateway->errors().contains(
        QStringLiteral("accepted: request \"%1\"").arg(payload.left(1))));
    QVERIFY(m_probe->messages(topic("error")).isEmpty());
}

void GatewayCommandsTest::syncClockSendsTheComputersTime()
{
    startAll({"--allow-commands"}, {"--clock", "01/01/20 00:00:00"});
    QVERIFY(m_probe->publish(topic("set/sync-clock"), QByteArray()));
    const auto set = m_probe->waitFor(topic("status"), [](const MqttProbe::Message& m) {
        return !m.json().value("unit_clock").toString().endsWith(QLatin1String("/20 00:00:00")) &&
               !m.json().value("unit_clock").toString().startsWith(QLatin1String("01/01/20"));
    });
    QVERIFY2(set, "the unit's clock was not set");
    const QRegularExpression frame(
        QStringLiteral(R"(\$(b \d\d/\d\d/\d\d \d\d:\d\d:\d\d )([0-9A-F]{2})\\r)"));
    const QRegularExpressionMatch match = frame.match(m_sim->received());
    QVERIFY2(match.hasMatch(), qPrintable(m_sim->received().left(400)));
    QCOMPARE(match.captured(0), traced(match.captured(1)));
    const QDateTime sent =
        QDateTime::fromString(match.captured(1).mid(2, 17), QStringLiteral("dd/MM/yy HH:mm:ss"))
            .addYears(100);
    QVERIFY2(qAbs(sent.secsTo(QDateTime::currentDateTime())) < 60, qPrintable(match.captured(1)));
}

void GatewayCommandsTest::commandsInQuickSuccessionAllGoOut()
{
    // Published back to back: each waits for the previous one's request to
    // have gone out, and the second copies the first's new upper threshold.
    startAll();
    QVERIFY(m_probe->publish(topic("set/upper-threshold"), "26.5"));
    QVERIFY(m_probe->publish(topic("set/lower-threshold"), "18"));
    QVERIFY(m_probe->publish(topic("set/flash-count"), "5"));
    QVERIFY(m_probe->waitFor(topic("status"), [](const MqttProbe::Message& m) {
        const QJsonObject s = m.json();
        return s.value("upper_threshold").toDouble() == 26.5 &&
               s.value("lower_threshold").toDouble() == 18.0 && s.value("flash_count").toInt() == 5;
    }));
    const QString received = m_sim->received();
    const qsizetype upper = received.indexOf(traced(QStringLiteral("f 00C8 0109")));
    const qsizetype lower = received.indexOf(traced(QStringLiteral("f 00B4 0109")));
    const qsizetype flashes = received.indexOf(traced(QStringLiteral("h 0A 32")));
    QVERIFY(upper >= 0);
    QVERIFY(lower > upper);
    QVERIFY(flashes > lower);
}

void GatewayCommandsTest::refused_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("error");

    QTest::newRow("threshold above its field")
        << "upper-threshold" << QByteArray("99999")
        << "upper-threshold takes 0.4 to 6553.5 degrees, not 99999";
    QTest::newRow("threshold below the floor")
        << "lower-threshold" << QByteArray("0.3")
        << "lower-threshold takes 0.4 to 6553.5 degrees, not 0.3";
    QTest::newRow("period above its field") << "rotation-period" << QByteArray("16777216")
                                            << "rotation-period takes 0 to 16777215 seconds";
    QTest::newRow("flash count above its field")
        << "flash-count" << QByteArray("128") << "flash-count takes 0 to 127 flashes";
    QTest::newRow("not a number") << "overheat-delay" << QByteArray("soon")
                                  << "overheat-delay takes a whole number of seconds";
    QTest::newRow("unknown command")
        << "temperature" << QByteArray("20") << "unknown command \"temperature\"";
    QTest::newRow("too long") << "overheat-delay" << QByteArray(200, '1')
                              << "the value is longer than 64 bytes";
}

void GatewayCommandsTest::refused()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, value);
    QFETCH(QString, error);
    startAll();
    QVERIFY(m_probe->publish(topic(QStringLiteral("set/") + name), value));
    const auto refusal = m_probe->waitFor(topic("error"));
    QVERIFY2(refusal, "no error was published");
    const QJsonObject e = refusal->json();
    QCOMPARE(e.value("command").toString(), name);
    QVERIFY2(e.value("error").toString().contains(error), qPrintable(e.value("error").toString()));
    QCOMPARE(e.value("value").toString(), QString::fromUtf8(value.left(64)));
    QVERIFY(!e.value("time").toString().isEmpty());
    QVERIFY(!refusal->retained);
    QVERIFY(m_gateway->waitForError(QStringLiteral("refused: ") + error));
    // Nothing but polls and record reads went to the unit meanwhile.
    QVERIFY(waitForStatuses(2));
    for (const char* letter : {"$e", "$f", "$h", "$g", "$b"})
        QVERIFY2(!m_sim->received().contains(QLatin1String(letter)), letter);
}

void GatewayCommandsTest::retainedCommandRefused()
{
    // Kept by the broker from before, it would be carried out at every
    // start of the gateway.
    QVERIFY(m_probe->publish(topic("set/upper-threshold"), "26.5", true));
    startAll();
    const auto refusal = m_probe->waitFor(topic("error"));
    QVERIFY2(refusal, "no error was published");
    QVERIFY(refusal->json().value("error").toString().contains(
        QLatin1String("retained commands are not taken")));
    QVERIFY(waitForStatuses(2));
    QVERIFY(!m_sim->received().contains(QLatin1String("$f")));
}

void GatewayCommandsTest::refusedWhileTheUnitIsSilent()
{
    startAll();
    // Long enough that the command surely arrives before the unit answers
    // again, the watchdog taking 2 s to find it silent.
    QCOMPARE(m_sim->command("fault silence 10"), QStringLiteral("ok"));
    QVERIFY(m_probe->waitFor(topic("online"),
                             [](const MqttProbe::Message& m) { return m.payload == "false"; }));
    QVERIFY(m_probe->publish(topic("set/overheat-delay"), "100"));
    const auto refusal = m_probe->waitFor(topic("error"));
    QVERIFY2(refusal, "no error was published");
    QVERIFY(refusal->json().value("error").toString().contains(QLatin1String("offline")));
    QVERIFY(m_probe->waitFor(topic("online"),
                             [](const MqttProbe::Message& m) { return m.payload == "true"; }));
    QVERIFY(waitForStatuses(2));
    QVERIFY(!m_sim->received().contains(QLatin1String("$e")));
}

void GatewayCommandsTest::ignoredWithoutAllowCommands()
{
    startAll({});
    QVERIFY(m_probe->publish(topic("set/upper-threshold"), "26.5"));
    QVERIFY(m_probe->publish(topic("set/delete-records"), QByteArray()));
    QVERIFY(m_probe->publish(topic("set/sync-clock"), QByteArray()));
    // Many turns later, only polls went to the unit, and no answer came.
    QVERIFY(waitForStatuses(3));
    const QString received = m_sim->received();
    QVERIFY(received.contains(QLatin1String("$c ")));
    for (const char* letter : {"$e", "$f", "$h", "$g", "$b"})
        QVERIFY2(!received.contains(QLatin1String(letter)), letter);
    QVERIFY(m_probe->messages(topic("error")).isEmpty());
    QCOMPARE(m_probe->messages(topic("status")).last().json().value("upper_threshold").toDouble(),
             25.0);
    QVERIFY(!m_gateway->errors().contains(QLatin1String("accepted")));
    QVERIFY(!m_gateway->errors().contains(QLatin1String("refused")));
    QVERIFY(m_gateway->errors().contains(QLatin1String("commands off")));
}

void GatewayCommandsTest::logLinesCannotBeForged_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("new line") << "upper-threshold" << QByteArray("x\nalarm ac1-led cleared");
    QTest::newRow("carriage return") << "upper-threshold" << QByteArray("x\ralarm ac1-led cleared");
    QTest::newRow("nul") << "overheat-delay" << QByteArray("1\0alarm ac1-led cleared", 23);
    QTest::newRow("terminal escape") << "flash-count" << QByteArray("\x1b[2J\x1b[31m7");
    QTest::newRow("line separator") << "flash-count" << QByteArray("x\xe2\x80\xa8y");
    // Control characters are no part of a topic name the broker passes on;
    // a line separator is.
    QTest::newRow("line separator in the name")
        << QStringLiteral("x\u2028alarm ac2-led cleared") << QByteArray("1");
    QTest::newRow("long name") << QString(300, QLatin1Char('n')) << QByteArray("1");
}

void GatewayCommandsTest::logLinesCannotBeForged()
{
    // A command's name and value come from anyone who may publish: in the
    // log they stay within their own line, shown escaped and cut short.
    QFETCH(QString, name);
    QFETCH(QByteArray, value);
    startAll();
    QVERIFY(m_probe->publish(topic(QStringLiteral("set/") + name), value));
    const auto refusal = m_probe->waitFor(topic("error"));
    QVERIFY2(refusal, "no error was published");
    QVERIFY(m_gateway->waitForError(QStringLiteral(" refused: ")));
    QVERIFY(m_probe->publish(topic("set/overheat-delay"), "77"));
    QVERIFY(m_gateway->waitForError(QStringLiteral("command overheat-delay 77 accepted")));

    const QByteArray log = m_gateway->errors().toUtf8();
    for (const char c : log)
        QVERIFY2(c == '\n' || static_cast<unsigned char>(c) >= 0x20,
                 qPrintable(QString::number(c)));
    QVERIFY(!log.contains("\xe2\x80\xa8"));
    const QRegularExpression stamped(QStringLiteral(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S)"));
    for (const QString& line : m_gateway->errors().split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        QVERIFY2(stamped.match(line).hasMatch(), qPrintable(line));
        QVERIFY2(!line.mid(20).startsWith(QLatin1String("alarm")), qPrintable(line));
        QVERIFY2(line.size() < 400, qPrintable(line));
    }
    const QJsonObject e = refusal->json();
    QVERIFY2(e.value("command").toString().size() <= 65, qPrintable(e.value("command").toString()));
    QVERIFY(e.value("value").toString().size() <= 65);
}

void GatewayCommandsTest::refusalsInAFloodAllAccountedFor()
{
    // Thousands of bad commands at once: a few are refused one by one, the
    // rest in summaries ("N more refused"), on the error topic and in the
    // log alike, and none goes unaccounted.
    startAll();
    constexpr int kCommands = 3000;
    QVERIFY(m_probe->publishMany(topic("set/upper-threshold"),
                                 QList<QByteArray>(kCommands, QByteArray("99999"))));
    const QRegularExpression summary(QStringLiteral(R"((\d+) more commands? refused)"));
    const auto onTopic = [&](int* single) {
        int total = 0;
        *single = 0;
        for (const MqttProbe::Message& m : m_probe->messages(topic("error"))) {
            const QRegularExpressionMatch match = summary.match(m.json().value("error").toString());
            if (match.hasMatch()) {
                // The number in words and as a field agree, or nothing counts.
                if (m.json().value("refused").toInt() == match.captured(1).toInt())
                    total += match.captured(1).toInt();
            } else {
                ++total;
                ++*single;
            }
        }
        return total;
    };
    const auto inLog = [&](int* single) {
        int total = 0;
        *single = 0;
        for (const QString& line : m_gateway->errors().split(QLatin1Char('\n'))) {
            const QRegularExpressionMatch match = summary.match(line);
            if (match.hasMatch()) {
                total += match.captured(1).toInt();
            } else if (line.contains(QLatin1String(" refused: "))) {
                ++total;
                ++*single;
            }
        }
        return total;
    };
    int singleOnTopic = 0;
    int singleInLog = 0;
    const QDeadlineTimer deadline(90000);
    int topicTotal = 0;
    int logTotal = 0;
    for (;;) {
        topicTotal = onTopic(&singleOnTopic);
        logTotal = inLog(&singleInLog);
        if ((topicTotal >= kCommands && logTotal >= kCommands) || deadline.hasExpired())
            break;
        processEventsFor(50);
    }
    qInfo("%d commands: %d refusals on the error topic (%d one by one), %d in the log (%d one "
          "by one)",
          kCommands, topicTotal, singleOnTopic, logTotal, singleInLog);
    QCOMPARE(topicTotal, kCommands);
    QCOMPARE(logTotal, kCommands);
    QVERIFY(singleOnTopic <= 100);
    QVERIFY(singleInLog <= 100);
    // Still taking commands afterwards.
    QVERIFY(m_probe->publish(topic("set/overheat-delay"), "77"));
    QVERIFY(m_probe->waitFor(topic("status"), [](const MqttProbe::Message& m) {
        return m.json().value("overheat_delay").toInt() == 77;
    }));
}

namespace {

// The most memory the process has held, in KiB ("VmHWM" of its status).
qint64 peakMemoryKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace

void GatewayCommandsTest::hugeValueNotTakenIn()
{
    // A value of 32 MB on a command topic: the gateway never holds it (the
    // broker is told the largest packet it takes), the unit goes on being
    // polled, and commands after it are taken.
    startAll();
    const qint64 before = peakMemoryKiB(m_gateway->process().processId());
    QVERIFY(before > 0);
    constexpr qint64 kHugeBytes = 32 * 1024 * 1024;
    QVERIFY(m_probe->publish(topic("set/upper-threshold"), QByteArray(kHugeBytes, '7')));
    QVERIFY(m_probe->publish(topic("set/overheat-delay"), "77"));
    QVERIFY(m_probe->waitFor(topic("status"), [](const MqttProbe::Message& m) {
        return m.json().value("overheat_delay").toInt() == 77;
    }));
    QVERIFY(waitForStatuses(2));
    const qint64 after = peakMemoryKiB(m_gateway->process().processId());
    qInfo("peak memory of the gateway: %lld KiB before, %lld KiB after a %lld MiB value", before,
          after, kHugeBytes / (1024 * 1024));
#ifndef TUM_SANITIZER_BUILD
    QVERIFY2(after - before < kHugeBytes / 1024 / 4, qPrintable(QString::number(after)));
#else
    // Under AddressSanitizer freed memory waits in its quarantine (256 MB),
    // so the gateway's peak grows with every cycle's allocations and tells
    // nothing of what it holds; the plain build checks the peak.
    Q_UNUSED(after);
#endif
}

QTEST_GUILESS_MAIN(GatewayCommandsTest)
#include "tst_gatewaycommands.moc"
