#include "BlackHoleProxy.h"
#include "BrokerProcess.h"
#include "FrameCodec.h"
#include "GatewayHarness.h"
#include "LineServer.h"
#include "TestCertificates.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString kUnit = QStringLiteral("room3");
const QString kRoot = QStringLiteral("tavrel/room3/");

QString topic(const char* leaf)
{
    return kRoot + QLatin1String(leaf);
}

long handledRequests(UnitSimulator& sim)
{
    // "ok handled N malformed M"
    return sim.command("counters").section(QLatin1Char(' '), 2, 2).toLong();
}

bool onlineIs(const MqttProbe::Message& m, const char* value)
{
    return m.payload == value;
}

} // namespace

// The gateway and its broker: the last will when the gateway dies, the
// goodbye when it is stopped, the broker stopped and started again while
// the unit goes on being polled, and a broker that wants a user and a
// password.
class GatewayBrokerTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void lastWillWhenKilled();
    void stoppedCleanly();
    void brokerRestartedWhileUnitIsPolled();
    void brokerWithPassword_data();
    void brokerWithPassword();
    void eventsOfAHalfOpenConnectionArrive();
    void serialDeviceProblemsForAService_data();
    void tlsFailureToldWithItsReason_data();
    void tlsFailureToldWithItsReason();
    void serialDeviceProblemsForAService();

private:
    void startUnitAndGateway(
        const QStringList& gatewayOptions = {},
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
        const QString& brokerUrl = QString(), const QStringList& simArguments = {});

    std::unique_ptr<BrokerProcess> m_broker;
    std::unique_ptr<UnitSimulator> m_sim;
    std::unique_ptr<WatchedProcess> m_gateway;
};

void GatewayBrokerTest::init()
{
    QVERIFY2(BrokerProcess::isInstalled(), "mosquitto is not installed (scripts/setup.sh)");
    // A broker of its own for each test: these tests stop it.
    m_broker = std::make_unique<BrokerProcess>();
    m_sim = std::make_unique<UnitSimulator>(QStringLiteral(ELK_SIM_PATH));
    m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
}

void GatewayBrokerTest::cleanup()
{
    if (QTest::currentTestFailed()) {
        qWarning().noquote() << "gateway log:\n" << m_gateway->errors();
        qWarning().noquote() << "broker log:\n" << m_broker->log();
    }
    m_gateway->terminate();
    m_sim->terminate();
    m_broker->stop();
}

void GatewayBrokerTest::startUnitAndGateway(const QStringList& gatewayOptions,
                                            const QProcessEnvironment& environment,
                                            const QString& brokerUrl,
                                            const QStringList& simArguments)
{
    const QString device = m_sim->startUnit(QStringList{"--fast"} + simArguments);
    QVERIFY2(!device.isEmpty(), "the simulator did not start");
    QVERIFY(m_gateway->start(QStringList{"--device", device, "--mqtt",
                                         brokerUrl.isEmpty() ? m_broker->url() : brokerUrl,
                                         "--unit", kUnit} +
                                 gatewayOptions,
                             environment));
}

void GatewayBrokerTest::lastWillWhenKilled()
{
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    MqttProbe probe;
    QVERIFY(probe.connect(m_broker->port()));
    QVERIFY(probe.subscribe(topic("online")));
    startUnitAndGateway();
    QVERIFY(probe.waitFor(topic("online"), [](const auto& m) { return onlineIs(m, "true"); }));

    // No goodbye: the broker finds the connection gone and publishes the
    // gateway's last will, retained.
    m_gateway->kill();
    QVERIFY2(probe.waitFor(topic("online"), [](const auto& m) { return onlineIs(m, "false"); }),
             "the last will was not published");
    MqttProbe late(QStringLiteral("late"));
    QVERIFY(late.connect(m_broker->port()));
    QVERIFY(late.subscribe(topic("online")));
    const auto kept = late.waitFor(topic("online"));
    QVERIFY(kept && kept->retained && kept->payload == "false");
}

void GatewayBrokerTest::stoppedCleanly()
{
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    MqttProbe probe;
    QVERIFY(probe.connect(m_broker->port()));
    QVERIFY(probe.subscribe(topic("online")));
    startUnitAndGateway();
    QVERIFY(probe.waitFor(topic("online"), [](const auto& m) { return onlineIs(m, "true"); }));

    // systemctl stop: SIGTERM. The gateway says it is going and leaves.
    QCOMPARE(m_gateway->terminate(), 0);
    QVERIFY(probe.waitFor(topic("online"), [](const auto& m) { return onlineIs(m, "false"); }));
    QVERIFY(m_gateway->errors().contains(QLatin1String("broker disconnected")));
    QVERIFY(m_gateway->errors().trimmed().endsWith(QLatin1String("stopped")));
}

void GatewayBrokerTest::brokerRestartedWhileUnitIsPolled()
{
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    startUnitAndGateway({"--allow-commands"});
    {
        MqttProbe probe;
        QVERIFY(probe.connect(m_broker->port()));
        QVERIFY(probe.subscribe(QStringLiteral("tavrel/#")));
        QVERIFY(probe.waitFor(topic("status")));
        QVERIFY(probe.waitFor(topic("online"), [](const auto& m) { return onlineIs(m, "true"); }));
    }

    // The broker goes away; it keeps nothing (no persistence).
    m_broker->stop();
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connection lost")));
    // The unit goes on being polled meanwhile.
    const long before = handledRequests(*m_sim);
    const QDeadlineTimer polled(15000);
    while (handledRequests(*m_sim) < before + 100 && !polled.hasExpired())
        processEventsFor(50);
    QVERIFY2(handledRequests(*m_sim) >= before + 100, "the unit was not polled");
    // An alarm while the broker is away is held and published later.
    QCOMPARE(m_sim->command("alarm 1"), QStringLiteral("ok"));
    QVERIFY(m_gateway->waitForError(QStringLiteral("alarm ac1-led set")));

    // Back on its port: the gateway reconnects by itself (within its
    // longest wait) and publishes the retained topics afresh.
    const qsizetype logAt = m_gateway->errors().size();
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    MqttProbe probe(QStringLiteral("after-restart"));
    QVERIFY(probe.connect(m_broker->port()));
    QVERIFY(probe.subscribe(QStringLiteral("tavrel/#")));
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected"), 45000, logAt));
    const auto online =
        probe.waitFor(topic("online"), [](const auto& m) { return onlineIs(m, "true"); });
    QVERIFY2(online, "online was not published again");
    const auto status = probe.waitFor(topic("status"), [](const MqttProbe::Message& m) {
        return m.json().value("alarms").toObject().value("ac1_led").toBool();
    });
    QVERIFY2(status, "no fresh status after the restart");
    QVERIFY(probe.waitFor(topic("records")));
    const auto held = probe.waitFor(topic("event"), [](const MqttProbe::Message& m) {
        return m.json().value("event").toString() == QLatin1String("alarm-set");
    });
    QVERIFY2(held, "the alarm event of the broker's absence was not published");
    QCOMPARE(held->json().value("alarm").toString(), QStringLiteral("ac1-led"));
    // Commands are taken again: the subscription was renewed.
    QVERIFY(probe.publish(kRoot + QStringLiteral("set/overheat-delay"), "77"));
    QVERIFY(probe.waitFor(topic("status"), [](const MqttProbe::Message& m) {
        return m.json().value("overheat_delay").toInt() == 77;
    }));
}

void GatewayBrokerTest::brokerWithPassword_data()
{
    QTest::addColumn<QString>("source"); // where the gateway's password comes from
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("config file") << "config"
                                 << "s3cret" << true;
    QTest::newRow("password file") << "file"
                                   << "s3cret" << true;
    QTest::newRow("environment") << "environment"
                                 << "s3cret" << true;
    QTest::newRow("wrong password") << "environment"
                                    << "wrong" << false;
}

void GatewayBrokerTest::brokerWithPassword()
{
    QFETCH(QString, source);
    QFETCH(QString, password);
    QFETCH(bool, accepted);

    // The broker's password file, made with Mosquitto's own tool.
    const QString passwords = QDir(m_broker->folder()).filePath(QStringLiteral("passwords"));
    QProcess tool;
    tool.start(QStringLiteral("mosquitto_passwd"), {"-c", "-b", passwords, "gateway", "s3cret"});
    QVERIFY(tool.waitForFinished(10000));
    QCOMPARE(tool.exitCode(), 0);
    QFile(passwords).setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    m_broker->setExtraConfig(
        QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwords));
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));

    MqttProbe probe;
    probe.setCredentials(QStringLiteral("gateway"), QStringLiteral("s3cret"));
    QVERIFY(probe.connect(m_broker->port()));
    QVERIFY(probe.subscribe(topic("online")));

    QTemporaryDir dir;
    QStringList options{"--username", "gateway"};
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QLatin1String("TAVREL_MQTT_PASSWORD"));
    const auto privateFile = [&](const QString& name, const QByteArray& text) {
        QFile file(dir.filePath(name));
        file.open(QIODevice::WriteOnly);
        file.write(text);
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        return file.fileName();
    };
    if (source == QLatin1String("config"))
        options << "--config" << privateFile("gw.conf", "password = " + password.toUtf8() + "\n");
    else if (source == QLatin1String("file"))
        options << "--password-file" << privateFile("password", password.toUtf8() + "\n");
    else
        environment.insert(QStringLiteral("TAVREL_MQTT_PASSWORD"), password);
    startUnitAndGateway(options, environment);

    if (accepted) {
        QVERIFY(probe.waitFor(topic("online"), [](const auto& m) { return onlineIs(m, "true"); }));
        QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected")));
    } else {
        QVERIFY(m_gateway->waitForError(QStringLiteral(
            "broker not reachable: the broker refused the connection: not authorised")));
        // Tried again with a growing wait, one log line for the lot, and
        // the unit polled all along.
        const long before = handledRequests(*m_sim);
        // Some 3.5 s of tries, then the unit's polls counted: waited for.
        QTest::qWait(3500);
        QTRY_VERIFY_WITH_TIMEOUT(handledRequests(*m_sim) > before + 10, 30000);
        QCOMPARE(m_gateway->errors().count(QLatin1String("broker not reachable")), 1);
        QVERIFY(m_gateway->process().state() == QProcess::Running);
    }
    // The password never appears in the log.
    QVERIFY(!m_gateway->errors().contains(password));
}

void GatewayBrokerTest::eventsOfAHalfOpenConnectionArrive()
{
    // The gateway reaches the broker through a relay that is then cut
    // without closing anything: what it sends is swallowed, nothing comes
    // back. Every alarm change meanwhile must reach the subscriber once the
    // keepalive has found the connection dead and a new one is made, in
    // the order the gateway logged them.
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    BlackHoleProxy proxy(quint16(m_broker->port()));
    QVERIFY(proxy.listen());
    MqttProbe probe;
    QVERIFY(probe.connect(m_broker->port()));
    QVERIFY(probe.subscribe(topic("event")));
    QVERIFY(probe.subscribe(topic("status")));
    startUnitAndGateway({"--keepalive", "5"}, QProcessEnvironment::systemEnvironment(), proxy.url(),
                        {"--trace"});
    QVERIFY(probe.waitFor(topic("status")));
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected")));

    proxy.cutExisting();
    const qsizetype logAt = m_gateway->errors().size();
    // Each change is taken by the gateway before the next: the unit has
    // answered a status request with it and been asked again (a flapping
    // alarm is summed up in the log, so the log cannot tell each one).
    // The status request as the trace shows it: "$c", its checksum, CR.
    const QString statusRequest = QStringLiteral("$c");
    constexpr int kChanges = 30;
    QStringList raised;
    for (int i = 0; i < kChanges; ++i) {
        const bool set = i % 2 == 0;
        QCOMPARE(m_sim->command(set ? "alarm 1" : "clear"), QStringLiteral("ok"));
        raised << (set ? QStringLiteral("set") : QStringLiteral("cleared"));
        const qsizetype before = m_sim->received().count(statusRequest);
        const QDeadlineTimer seen(20000);
        while (m_sim->received().count(statusRequest) < before + 2 && !seen.hasExpired())
            processEventsFor(20);
        QVERIFY(m_sim->received().count(statusRequest) >= before + 2);
    }
    QVERIFY2(m_gateway->waitForError(QStringLiteral("broker connection lost"), 60000, logAt),
             "the dead connection was not noticed");
    // Said in words, not as an unknown error.
    QVERIFY2(m_gateway->waitForError(QStringLiteral("broker connection lost: no answer from the "
                                                    "broker within the keepalive interval"),
                                     1000, logAt),
             qPrintable(m_gateway->errors().mid(logAt)));
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected"), 60000, logAt));
    QStringList arrived;
    const QDeadlineTimer deadline(30000);
    while (arrived.size() < kChanges && !deadline.hasExpired()) {
        arrived.clear();
        bool afterCut = false;
        for (const MqttProbe::Message& m : probe.messages(topic("event"))) {
            const QString event = m.json().value("event").toString();
            afterCut = afterCut || event == QLatin1String("alarm-set");
            if (afterCut)
                arrived << (event == QLatin1String("alarm-set") ? QStringLiteral("set")
                                                                : QStringLiteral("cleared"));
        }
        processEventsFor(50);
    }
    qInfo("events raised during the cut: %d, arrived after it: %d (%lld bytes swallowed)",
          int(raised.size()), int(arrived.size()), proxy.swallowed());
    QCOMPARE(arrived, raised);
    QVERIFY(proxy.swallowed() > 0);
}

void GatewayBrokerTest::serialDeviceProblemsForAService_data()
{
    QTest::addColumn<QString>("device"); // "FILE": a regular file made by the test
    QTest::addColumn<int>("exitCode");   // -1: keeps running, trying again
    QTest::addColumn<QStringList>("said");

    QTest::newRow("no such device")
        << "/dev/tavrel-test-no-such-tty" << -1
        << QStringList{"no such device", "'device ='", "--device", "trying again every"};
    QTest::newRow("not a terminal")
        << "FILE" << 2 << QStringList{"is not a terminal", "'device ='", "--device"};
}

void GatewayBrokerTest::serialDeviceProblemsForAService()
{
    // A service has no "Properties..." dialog: its log says what the
    // service's user can change, and a path that can never be a serial
    // port ends the program instead of being tried for ever.
    QFETCH(QString, device);
    QFETCH(int, exitCode);
    QFETCH(QStringList, said);
    QTemporaryDir dir;
    if (device == QLatin1String("FILE")) {
        device = dir.filePath(QStringLiteral("not-a-tty"));
        QFile file(device);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("plain file\n");
    }
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    MqttProbe probe;
    QVERIFY(probe.connect(m_broker->port()));
    QVERIFY(probe.subscribe(topic("online")));
    QVERIFY(m_gateway->start({"--device", device, "--mqtt", m_broker->url(), "--unit", kUnit}));
    if (exitCode >= 0) {
        QVERIFY(m_gateway->process().waitForFinished(15000));
        QCOMPARE(m_gateway->process().exitCode(), exitCode);
    } else {
        QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected")));
        QVERIFY(probe.waitFor(topic("online"), [](const auto& m) { return onlineIs(m, "false"); }));
    }
    const QString log = m_gateway->errors();
    for (const QString& part : said)
        QVERIFY2(log.contains(part), qPrintable(part + QStringLiteral(" not in: ") + log));
    QVERIFY2(log.contains(device), qPrintable(log));
    QVERIFY2(!log.contains(QLatin1String("Properties")), qPrintable(log));
    QCOMPARE(log.count(device + QLatin1Char(':')), 1);
}

void GatewayBrokerTest::tlsFailureToldWithItsReason_data()
{
    QTest::addColumn<QString>("brokerHost"); // the name the broker's certificate is for
    QTest::addColumn<bool>("ownAuthority");  // the gateway is given the test's authority
    QTest::addColumn<QString>("reason");     // a part of the log line

    QTest::newRow("sound") << "localhost" << true << "";
    QTest::newRow("another host's certificate")
        << "wrong.example" << true << "(host name verification failed)";
    QTest::newRow("unknown authority") << "localhost" << false << "(certificate verify failed)";
}

void GatewayBrokerTest::tlsFailureToldWithItsReason()
{
    // A TLS connection that fails says why, in the words of the TLS
    // library, not only that "a TLS error occurred".
    QFETCH(QString, brokerHost);
    QFETCH(bool, ownAuthority);
    QFETCH(QString, reason);
    const TestCertificates certificates(brokerHost);
    QVERIFY2(certificates.isValid(), qPrintable(certificates.error()));
    m_broker->setExtraConfig(QStringLiteral("cafile %1\ncertfile %2\nkeyfile %3\n")
                                 .arg(certificates.path("ca.pem"), certificates.path("broker.crt"),
                                      certificates.path("broker.key")));
    QVERIFY2(m_broker->start(), qPrintable(m_broker->log()));
    const QString device = m_sim->startUnit({"--fast"});
    QVERIFY(!device.isEmpty());
    QStringList options{"--device", device,
                        "--mqtt",   QStringLiteral("mqtts://localhost:%1").arg(m_broker->port()),
                        "--unit",   kUnit};
    if (ownAuthority)
        options << "--ca-file" << certificates.path("ca.pem");
    QVERIFY(m_gateway->start(options));
    if (reason.isEmpty()) {
        QVERIFY(m_gateway->waitForError(QStringLiteral("broker connected")));
        return;
    }
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker not reachable: ")));
    QVERIFY(m_gateway->waitForError(reason, 5000));
    QVERIFY(m_gateway->process().state() == QProcess::Running);
}

QTEST_GUILESS_MAIN(GatewayBrokerTest)
#include "tst_gatewaybroker.moc"
