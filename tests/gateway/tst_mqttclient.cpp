#include "BrokerProcess.h"
#include "GatewayHarness.h"
#include "MqttClient.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

namespace {

MqttClient::Settings settingsFor(int port)
{
    MqttClient::Settings settings;
    settings.host = QStringLiteral("127.0.0.1");
    settings.port = port;
    settings.clientId = QStringLiteral("client-under-test");
    settings.keepAliveSeconds = 5;
    settings.firstRetryMs = 20;
    settings.longestRetryMs = 160;
    return settings;
}

// A broker of a few bytes for the protocol's first steps: it notes the
// protocol level of each CONNECT and answers each with the next CONNACK of
// its script, then closes the connection after `closeAfterMs` (-1: never).
class ScriptedBroker : public QObject {
public:
    struct Answer {
        QByteArray connack;
        int closeAfterMs = -1;
    };
    explicit ScriptedBroker(QList<Answer> script) : m_script(std::move(script))
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(this);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read(socket); });
            }
        });
    }
    bool listen() { return m_server.listen(QHostAddress::LocalHost, 0); }
    int port() const { return m_server.serverPort(); }
    QList<int> levels() const { return m_levels; }

private:
    void read(QTcpSocket* socket)
    {
        QByteArray& in = m_in[socket];
        in += socket->readAll();
        if (m_answered.contains(socket))
            return;
        // 0x10, the remaining length (1 to 4 bytes), "\0\4MQTT", the level.
        qsizetype at = 1;
        while (at < in.size() && (quint8(in[at]) & 0x80))
            ++at;
        if (in.size() < at + 8)
            return;
        m_answered.insert(socket);
        m_levels << int(quint8(in[at + 7]));
        const Answer answer = m_script.value(m_levels.size() - 1, m_script.constLast());
        socket->write(answer.connack);
        if (answer.closeAfterMs >= 0)
            QTimer::singleShot(answer.closeAfterMs, socket, [socket] { socket->close(); });
    }

    QTcpServer m_server;
    QList<Answer> m_script;
    QList<int> m_levels;
    QHash<QTcpSocket*, QByteArray> m_in;
    QSet<QTcpSocket*> m_answered;
};

} // namespace

// The gateway's broker client on this thread's event loop, against the real
// broker: the waits between attempts, a reconnection after the broker comes
// back, nothing accepted while away and no more than its bound while the
// broker does not acknowledge, messages in both directions.
class MqttClientTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void waitsDoubleUpToTheLongest();
    void reconnectsWhenTheBrokerIsBack();
    void unacknowledgedMessagesAreBounded();
    void publishesAndReceives();
    void lastWillOnlyWithoutGoodbye();
    void olderProtocolForOneConnectionOnly();
    void retainedNotCrowdedOutAndAcknowledgedByMid();

private:
    BrokerProcess m_broker;
};

void MqttClientTest::initTestCase()
{
    QVERIFY2(BrokerProcess::isInstalled(), "mosquitto is not installed (scripts/setup.sh)");
}

void MqttClientTest::waitsDoubleUpToTheLongest()
{
    // Nothing listens on the port yet.
    QVERIFY(m_broker.start());
    const int port = m_broker.port();
    m_broker.stop();
    MqttClient client(settingsFor(port));
    QList<int> waits;
    connect(&client, &MqttClient::attemptFailed, this,
            [&] { waits.append(client.retryDelayMs()); });
    client.start();
    QTRY_VERIFY_WITH_TIMEOUT(waits.size() >= 7, 10000);
    QCOMPARE(waits.mid(0, 7), QList<int>({20, 40, 80, 160, 160, 160, 160}));
    QVERIFY(!client.isConnected());
    QVERIFY(!client.publish(QStringLiteral("t"), "not connected", false));
    client.stop();
}

void MqttClientTest::reconnectsWhenTheBrokerIsBack()
{
    QVERIFY(m_broker.start());
    MqttClient client(settingsFor(m_broker.port()));
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy lost(&client, &MqttClient::connectionLost);
    client.start();
    QVERIFY(connected.wait(10000));

    m_broker.stop();
    QTRY_COMPARE_WITH_TIMEOUT(lost.size(), 1, 10000);
    // After a connection that had been accepted, the first wait again.
    QCOMPARE(client.retryDelayMs(), 20);
    QVERIFY(!client.isConnected());
    QVERIFY(!client.publish(QStringLiteral("t"), "away", false));

    QVERIFY(m_broker.start());
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, 10000);
    QVERIFY(client.isConnected());
    QVERIFY(client.publish(QStringLiteral("t"), "back", false));
    client.stop();
    QVERIFY(!client.isConnected());
}

void MqttClientTest::unacknowledgedMessagesAreBounded()
{
    QVERIFY(m_broker.start());
    MqttClient client(settingsFor(m_broker.port()));
    QSignalSpy connected(&client, &MqttClient::connected);
    client.start();
    QVERIFY(connected.wait(10000));

    // A broker that takes nothing in: the client keeps at most its bound.
    QCOMPARE(::kill(pid_t(m_broker.processId()), SIGSTOP), 0);
    const QByteArray payload(1000, 'x');
    int accepted = 0;
    for (int i = 0; i < 1000; ++i) {
        if (client.publish(QStringLiteral("load"), payload, false))
            ++accepted;
    }
    QCOMPARE(accepted, MqttClient::kMaxUnacknowledged);
    QCOMPARE(client.unacknowledged(), MqttClient::kMaxUnacknowledged);

    // Going again, the broker acknowledges them and room is made.
    QCOMPARE(::kill(pid_t(m_broker.processId()), SIGCONT), 0);
    QTRY_COMPARE_WITH_TIMEOUT(client.unacknowledged(), 0, 10000);
    QVERIFY(client.publish(QStringLiteral("load"), payload, false));
    client.stop();
    m_broker.stop();
}

void MqttClientTest::publishesAndReceives()
{
    QVERIFY(m_broker.start());
    MqttProbe probe;
    QVERIFY(probe.connect(m_broker.port()));
    QVERIFY(probe.subscribe(QStringLiteral("out/#")));
    QVERIFY(probe.publish(QStringLiteral("in/kept"), "from before", true));

    MqttClient client(settingsFor(m_broker.port()));
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy received(&client, &MqttClient::messageReceived);
    client.start();
    QVERIFY(connected.wait(10000));
    QVERIFY(client.subscribe(QStringLiteral("in/+")));
    QVERIFY(received.wait(10000));
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("in/kept"));
    QCOMPARE(received.at(0).at(1).toByteArray(), QByteArray("from before"));
    QCOMPARE(received.at(0).at(2).toBool(), true);

    QVERIFY(probe.publish(QStringLiteral("in/now"), "live"));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 10000);
    QCOMPARE(received.at(1).at(0).toString(), QStringLiteral("in/now"));
    QCOMPARE(received.at(1).at(2).toBool(), false);

    QVERIFY(client.publish(QStringLiteral("out/retained"), "kept", true));
    QVERIFY(client.publish(QStringLiteral("out/plain"), "ü and ЭЛК", false));
    const auto plain = probe.waitFor(QStringLiteral("out/plain"));
    QVERIFY(plain);
    QCOMPARE(QString::fromUtf8(plain->payload), QStringLiteral("ü and ЭЛК"));
    QVERIFY(probe.waitFor(QStringLiteral("out/retained")));
    QTRY_COMPARE_WITH_TIMEOUT(client.unacknowledged(), 0, 10000);
    QVERIFY(probe.publish(QStringLiteral("in/kept"), QByteArray(), true));
    client.stop();
    m_broker.stop();
}

void MqttClientTest::lastWillOnlyWithoutGoodbye()
{
    QVERIFY(m_broker.start());
    MqttProbe probe;
    QVERIFY(probe.connect(m_broker.port()));
    QVERIFY(probe.subscribe(QStringLiteral("will/#")));
    MqttClient::Settings settings = settingsFor(m_broker.port());
    settings.willTopic = QStringLiteral("will/online");
    settings.willPayload = "false";
    {
        MqttClient client(settings);
        QSignalSpy connected(&client, &MqttClient::connected);
        client.start();
        QVERIFY(connected.wait(10000));
        QVERIFY(client.publish(QStringLiteral("will/online"), "true", true));
        QVERIFY(probe.waitFor(QStringLiteral("will/online")));
        // A goodbye: the broker keeps the will to itself.
        client.stop();
    }
    // The broker has seen the goodbye once it answers the probe again.
    QVERIFY(probe.publish(QStringLiteral("will/marker"), "after"));
    QVERIFY(probe.waitFor(QStringLiteral("will/marker")));
    for (const MqttProbe::Message& m : probe.messages(QStringLiteral("will/online")))
        QCOMPARE(m.payload, QByteArray("true"));
    m_broker.stop();
}

void MqttClientTest::olderProtocolForOneConnectionOnly()
{
    // One broker that refuses MQTT 5 (a forged CONNACK is enough) must not
    // keep the client on 3.1.1, which cannot bound what the broker sends:
    // the attempt after the refusal speaks 3.1.1, the next one MQTT 5 again.
    ScriptedBroker broker({
        {QByteArray::fromHex("2003008400"), 100}, // MQTT 5: unsupported protocol version
        {QByteArray::fromHex("20020000"), 200},   // 3.1.1: accepted, then closed
        {QByteArray::fromHex("2003000000"), -1},  // MQTT 5: accepted
    });
    QVERIFY(broker.listen());
    MqttClient client(settingsFor(broker.port()));
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy failed(&client, &MqttClient::attemptFailed);
    client.start();
    QTRY_COMPARE_WITH_TIMEOUT(connected.size(), 2, 10000);
    QCOMPARE(broker.levels(), (QList<int>{5, 4, 5}));
    QVERIFY(client.speaksVersion5());
    QVERIFY(failed.first().first().toString().contains(QLatin1String("message_size_limit")));
    client.stop();
}

void MqttClientTest::retainedNotCrowdedOutAndAcknowledgedByMid()
{
    // With the bound of plain messages reached, a retained state is still
    // taken; each acknowledgement names the id publish() gave.
    QVERIFY(m_broker.start());
    MqttClient client(settingsFor(m_broker.port()));
    QSignalSpy connected(&client, &MqttClient::connected);
    QSignalSpy acknowledged(&client, &MqttClient::acknowledged);
    client.start();
    QVERIFY(connected.wait(10000));
    QCOMPARE(::kill(pid_t(m_broker.processId()), SIGSTOP), 0);
    QSet<int> mids;
    for (int i = 0; i < MqttClient::kMaxUnacknowledged; ++i) {
        const int mid = client.publish(QStringLiteral("load"), "x", false);
        QVERIFY(mid != 0);
        mids.insert(mid);
    }
    QCOMPARE(client.publish(QStringLiteral("load"), "x", false), 0);
    const int state = client.publish(QStringLiteral("state"), "kept", true);
    QVERIFY(state != 0);
    mids.insert(state);
    QCOMPARE(::kill(pid_t(m_broker.processId()), SIGCONT), 0);
    QTRY_COMPARE_WITH_TIMEOUT(acknowledged.size(), MqttClient::kMaxUnacknowledged + 1, 10000);
    QSet<int> told;
    for (const QList<QVariant>& ack : acknowledged) {
        told.insert(ack.at(0).toInt());
        QVERIFY(ack.at(1).toString().isEmpty());
    }
    QCOMPARE(told, mids);
    client.stop();
    m_broker.stop();
}

QTEST_GUILESS_MAIN(MqttClientTest)
#include "tst_mqttclient.moc"
