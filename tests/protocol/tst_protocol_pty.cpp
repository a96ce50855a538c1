#include "DeviceState.h"
#include "FrameCodec.h"
#include "ProtocolCore.h"
#include "PtyPair.h"
#include "SerialControl.h"
#include "SettingsStore.h"

#include <QTemporaryDir>
#include <QtTest>

// The protocol core over a real serial control on a pseudo-terminal: what
// goes onto the line byte for byte, and replies coming back from it.
class ProtocolPtyTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void requestsOnTheLine_data();
    void requestsOnTheLine();
    void replyFromTheLineDrivesTheNextRequest();

private:
    QTemporaryDir m_config;
};

void ProtocolPtyTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
}

void ProtocolPtyTest::requestsOnTheLine_data()
{
    QTest::addColumn<QString>("letter");
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("c") << "c" << QByteArray("$c CD\r");
    QTest::newRow("d") << "d" << (buildFrame(QStringLiteral("d 01")).toLatin1());
    QTest::newRow("e") << "e" << (buildFrame(QStringLiteral("e 000E10 012C")).toLatin1());
    QTest::newRow("f") << "f" << (buildFrame(QStringLiteral("f 00C8 00FA")).toLatin1());
    QTest::newRow("g") << "g" << (buildFrame(QStringLiteral("g ")).toLatin1());
    QTest::newRow("h") << "h" << (buildFrame(QStringLiteral("h 06 32")).toLatin1());
    QTest::newRow("b") << "b" << (buildFrame(QStringLiteral("b 21/11/10 09:05:03 ")).toLatin1());
}

void ProtocolPtyTest::requestsOnTheLine()
{
    QFETCH(QString, letter);
    QFETCH(QByteArray, bytes);
    PtyPair pty;
    QVERIFY(pty.isValid());
    QVERIFY(
        SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), pty.devicePath()));

    SerialControl comm;
    DeviceState state;
    state.NextRecordIndex = 1;
    state.NewRotationPeriod = 3600;
    state.NewOverheatDelay = 300;
    state.NewLowerThreshold = 200;
    state.NewUpperThreshold = 250;
    state.NewFlashCount = 6;
    state.NewFlashPause = 50;
    ProtocolCore core(comm, state);
    core.scheduler.setClock([] { return QDateTime(QDate(2010, 11, 21), QTime(9, 5, 3)); });
    comm.setCommPort(13);
    comm.setPortOpen(true);

    core.scheduler.PendingRequest = letter;
    core.scheduler.SendPendingRequest();
    const QByteArray seen = pty.readBytes(static_cast<int>(bytes.size()) + 1, 1000);
    QCOMPARE(seen, bytes);
    if (letter == QLatin1String("c"))
        QCOMPARE(seen.size(), 6);
}

void ProtocolPtyTest::replyFromTheLineDrivesTheNextRequest()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    QVERIFY(
        SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), pty.devicePath()));

    SerialControl comm;
    DeviceState state;
    ProtocolCore core(comm, state);
    QStringList status;
    core.setStatusPanel([&](const QString& t) { status.append(t); });
    QStringList replies;
    core.setPanelReplyHandler(QLatin1Char('c'), [&](const QString& data) { replies.append(data); });
    connect(&comm, &SerialControl::OnComm, &core, &ProtocolCore::onComm);
    comm.setCommPort(13);
    comm.setPortOpen(true);
    core.scheduler.PendingRequest = QStringLiteral("c");

    // The reply arrives in two pieces; the pipeline joins them.
    pty.write("$c 12");
    QTest::qWait(50);
    pty.write("97\r\n");
    QTRY_COMPARE(replies.size(), 1);
    QCOMPARE(replies.first(), QStringLiteral("1297\r\n"));
    QCOMPARE(status.last(), QStringLiteral("Статус: OnLine"));
    QCOMPARE(pty.readBytes(6, 2000), QByteArray("$c CD\r"));
    QVERIFY(core.scheduler.Timer2.isActive());
}

QTEST_GUILESS_MAIN(ProtocolPtyTest)
#include "tst_protocol_pty.moc"
