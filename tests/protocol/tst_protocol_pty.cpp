#include "DeviceState.h"
#include "FrameCodec.h"
#include "ProtocolCore.h"
#include "PtyPair.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "UnitModel.h"
#include "UnitSession.h"

#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <deque>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

// The unit model on the controller end of the line, answering in the test's
// own event loop (so also inside a nested one): each request is answered
// `answerDelayMs` after it arrived, in order. It keeps count of requests
// received and replies sent, and of the most requests ever waiting for an
// answer at one time.
class LoopUnit : public QObject {
public:
    // With `splitReplies`, each reply goes out in two writes 40 ms apart.
    LoopUnit(PtyPair& pty, int answerDelayMs, bool splitReplies)
        : m_pty(pty), m_model([this] { return m_clock.elapsed(); }), m_delayMs(answerDelayMs),
          m_split(splitReplies), m_notifier(pty.controllerFd(), QSocketNotifier::Read)
    {
        m_clock.start();
        connect(&m_notifier, &QSocketNotifier::activated, this, [this] { readRequests(); });
    }

    void resetCounts()
    {
        requests = 0;
        replies = 0;
        mostWaiting = static_cast<int>(m_waiting.size());
    }

    bool answering = true;
    int requests = 0;
    int replies = 0;
    int mostWaiting = 0;

private:
    void readRequests()
    {
        m_partial += m_pty.readAvailable();
        for (qsizetype cr = m_partial.indexOf('\r'); cr >= 0; cr = m_partial.indexOf('\r')) {
            m_waiting.push_back(m_partial.left(cr + 1));
            m_partial.remove(0, cr + 1);
            ++requests;
            mostWaiting = std::max(mostWaiting, static_cast<int>(m_waiting.size()));
            QTimer::singleShot(m_delayMs, this, [this] { answerOldest(); });
        }
    }

    void answerOldest()
    {
        if (m_waiting.empty() || !answering)
            return;
        const QByteArray request = m_waiting.front();
        m_waiting.pop_front();
        const QByteArray reply = m_model.respond(request);
        ++replies;
        if (!m_split) {
            m_pty.write(reply);
            return;
        }
        m_pty.write(reply.left(10));
        QTimer::singleShot(40, this, [this, rest = reply.mid(10)] { m_pty.write(rest); });
    }

    PtyPair& m_pty;
    QElapsedTimer m_clock;
    UnitModel m_model;
    int m_delayMs;
    bool m_split;
    QSocketNotifier m_notifier;
    QByteArray m_partial;
    std::deque<QByteArray> m_waiting;
};

// Stands in for the log on a full disk: the write of the next chunk that
// starts a reply opens a box (a nested event loop) that the operator leaves
// open for a while.
class BoxOpeningLog : public LogSink {
public:
    bool isLogOpen() const override { return true; }
    void WriteLogChunk(const QString& chunk) override
    {
        if (!armed || !chunk.startsWith(QLatin1Char('$')))
            return;
        armed = false;
        QEventLoop box;
        QTimer::singleShot(boxOpenMs, &box, &QEventLoop::quit);
        box.exec();
        if (onClose)
            onClose();
    }

    bool armed = false;
    int boxOpenMs = 0;
    std::function<void()> onClose;
};

} // namespace

// The protocol core over a real serial control on a pseudo-terminal: what
// goes onto the line byte for byte, and replies coming back from it.
class ProtocolPtyTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void requestsOnTheLine_data();
    void requestsOnTheLine();
    void replyFromTheLineDrivesTheNextRequest();
    void oneRequestInFlightAfterBoxInsidePass_data();
    void oneRequestInFlightAfterBoxInsidePass();
    void receiveLimitHoldsThePaceAndLosesNothing_data();
    void receiveLimitHoldsThePaceAndLosesNothing();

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

void ProtocolPtyTest::oneRequestInFlightAfterBoxInsidePass_data()
{
    QTest::addColumn<bool>("splitReplies");
    QTest::newRow("box after a whole reply") << false;
    // The rest of the reply arrives while the box is open.
    QTest::newRow("box between the halves of a reply") << true;
}

void ProtocolPtyTest::oneRequestInFlightAfterBoxInsidePass()
{
    QFETCH(bool, splitReplies);
    PtyPair pty;
    QVERIFY(pty.isValid());
    QVERIFY(
        SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), pty.devicePath()));

    SerialControl comm;
    DeviceState state;
    ProtocolCore core(comm, state);
    int statusReplies = 0;
    core.setPanelReplyHandler(QLatin1Char('c'), [&](const QString&) { ++statusReplies; });
    BoxOpeningLog log;
    core.pipeline.setLog(&log);
    connect(&comm, &SerialControl::OnComm, &core, &ProtocolCore::onComm);
    LoopUnit unit(pty, 20, splitReplies);

    comm.setCommPort(13);
    comm.setPortOpen(true);
    core.scheduler.PendingRequest = QStringLiteral("c");
    // A short watchdog, so that it ticks several times while the box is open.
    core.scheduler.Timer2.setInterval(250);
    core.scheduler.Timer2.start();
    QTRY_VERIFY_WITH_TIMEOUT(statusReplies >= 5, 5000);
    QCOMPARE(unit.mostWaiting, 1);

    // The next received chunk's log write opens the box for about six ticks,
    // with the unit answering whatever reaches it meanwhile.
    bool closed = false;
    log.boxOpenMs = 1600;
    log.onClose = [&] {
        closed = true;
        // From here on only the turn itself sends: no more watchdog polls.
        core.scheduler.Timer2.setInterval(60000);
        unit.resetCounts();
    };
    log.armed = true;
    QTRY_VERIFY_WITH_TIMEOUT(closed, 10000);

    // Twenty cycles after the box: one request per reply, never two waiting,
    // and no reply left over in the buffer to be handled a turn late: each
    // reply handled answers the request sent just before it.
    QTRY_VERIFY_WITH_TIMEOUT(unit.replies >= 20, 10000);
    unit.answering = false;
    QTest::qWait(300);
    QCOMPARE(unit.mostWaiting, 1);
    QCOMPARE(unit.requests, unit.replies + 1);
    QVERIFY2(!core.pipeline.ReplyBuffer().contains(QLatin1Char('\n')),
             qPrintable(core.pipeline.ReplyBuffer()));
}

void ProtocolPtyTest::receiveLimitHoldsThePaceAndLosesNothing_data()
{
    QTest::addColumn<qint64>("limit"); // bytes a second, 0: none
    QTest::addColumn<qint64>("leastMs");
    // 2500 status replies (197 500 bytes) at once; with a limit, all but
    // the first burst (4 KB, and the one read it allows: up to 16 KB) wait
    // for the pace.
    QTest::newRow("no limit") << qint64(0) << qint64(0);
    QTest::newRow("100 KB/s") << qint64(100 * 1024) << qint64(1650);
    QTest::newRow("200 KB/s") << qint64(200 * 1024) << qint64(820);
}

void ProtocolPtyTest::receiveLimitHoldsThePaceAndLosesNothing()
{
    QFETCH(qint64, limit);
    QFETCH(qint64, leastMs);
    PtyPair pty;
    QVERIFY(pty.isValid());
    SerialControl comm;
    UnitSession session(comm);
    comm.setDeviceOverride(13, pty.devicePath());
    comm.setCommPort(13);
    comm.setPortOpen(true);
    if (limit > 0)
        session.setReceiveLimit(limit, 4096);

    qint64 ms = 0;
    UnitModel unit([&ms] { return ms; });
    const QByteArray reply = unit.respond("$c CD\r");
    QVERIFY(reply.startsWith("$c"));
    constexpr int kReplies = 2500;
    const QByteArray stream = reply.repeated(kReplies);
    // The far end writes as fast as the line takes it, from a thread of
    // its own: the line's buffer fills while the session holds back.
    QElapsedTimer timer;
    timer.start();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        qsizetype done = 0;
        while (done < stream.size() && !stop) {
            const ssize_t n = ::write(pty.controllerFd(), stream.constData() + done,
                                      size_t(stream.size() - done));
            if (n > 0) {
                done += n;
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            } else {
                pollfd p{pty.controllerFd(), POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
        }
    });
    const auto joinWriter = qScopeGuard([&] {
        stop = true;
        writer.join();
    });
    // Nothing lost: every reply is cut whole, in order.
    QTRY_COMPARE_WITH_TIMEOUT(session.repliesReceived(), qint64(kReplies), 20000);
    const qint64 elapsed = timer.elapsed();
    QCOMPARE(session.repliesWithBadChecksum(), qint64(0));
    qInfo().noquote() << QStringLiteral("%1 bytes taken in %2 ms").arg(stream.size()).arg(elapsed);
    // Never faster than the pace allows (slower is only the machine).
    QVERIFY2(elapsed >= leastMs, qPrintable(QString::number(elapsed)));
}

QTEST_GUILESS_MAIN(ProtocolPtyTest)
#include "tst_protocol_pty.moc"
