// Round trips with the real elk-sim program: its first line names the
// device, a poll on that device gets a well-formed status reply no sooner
// than the line and the unit's think time allow, commands on its standard
// input change what the unit reports, and it ends cleanly.

#include "FrameCodec.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Runs elk-sim as a child process and drives it from two sides: Terminal talks to its serial
// device, while the QProcess pipes carry text commands and their answers. start() launches the
// program and takes its first output line as m_device, so it has to succeed before a test opens
// the line or sends a command. Command answers are then read in order, one readStdoutLine() for
// each command. The process object, the directory and the link path are shared by all tests, so
// cleanup() must leave nothing running for the next one. kTimeoutMs bounds the waits for the
// program, so a silent one fails a test instead of hanging it.
constexpr int kTimeoutMs = 10000;

// The far end of the line: what a plain serial terminal would do.
class Terminal {
public:
    explicit Terminal(const QString& path)
    {
        // O_NOCTTY keeps the device from becoming the test's controlling terminal. O_NONBLOCK lets
        // the inner loop of readLine() stop once the received bytes are used up.
        m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd >= 0) {
            // Raw mode turns off echo, line buffering and CR/LF translation. Otherwise replies
            // could be echoed back to the unit as input, and a CR turned into a line feed would
            // end readLine() one character early.
            termios tio{};
            ::tcgetattr(m_fd, &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(m_fd, TCSANOW, &tio);
        }
    }
    ~Terminal()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isOpen() const { return m_fd >= 0; }
    void write(const QByteArray& bytes)
    {
        // The whole request must go out in one write; a short or failed one is recorded as a test
        // failure.
        QCOMPARE(::write(m_fd, bytes.constData(), size_t(bytes.size())), ssize_t(bytes.size()));
    }
    // Everything received until a line feed, or what came before the time-out.
    QByteArray readLine()
    {
        QByteArray out;
        QDeadlineTimer deadline(kTimeoutMs);
        while (!out.endsWith('\n') && !deadline.hasExpired()) {
            pollfd p{m_fd, POLLIN, 0};
            // Waits in slices of 50 ms so that the deadline is checked again even on a silent
            // line.
            if (::poll(&p, 1, 50) > 0) {
                char c = 0;
                while (!out.endsWith('\n') && ::read(m_fd, &c, 1) == 1)
                    out += c;
            }
        }
        return out;
    }

private:
    int m_fd = -1;
};

// "$", letter, blank, data, two upper-case checksum digits over letter,
// blank and data, CR LF.
bool wellFormed(const QByteArray& reply, char letter, int dataLength)
{
    // The 7 are "$", letter, blank, two checksum digits, CR and LF. With 72 data characters the
    // reply is 79 long: the payload is at 1 to 74, the checksum at 75 and 76, CR LF at 77 and 78.
    if (reply.size() != dataLength + 7 || !reply.startsWith(QByteArray("$") + letter + ' ') ||
        !reply.endsWith("\r\n"))
        return false;
    const QByteArray payload = reply.mid(1, dataLength + 2);
    return reply.mid(dataLength + 3, 2) == FormatHex2(ComputeChecksum(payload)).toLatin1();
}

} // namespace

class TestElkSim : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void statusPollRoundTrip();
    void countsWhatTheUnitHolds();
    void replyTakesTheLineTime_data();
    void replyTakesTheLineTime();
    void refusesBadLineOptions_data();
    void refusesBadLineOptions();
    void commandsOnStandardInput();
    void endsOnEndOfInputAndRemovesItsLink();
    void endsOnSignal_data();
    void endsOnSignal();

private:
    bool start(const QStringList& extra = {});
    QString readStdoutLine();

    // One directory serves the whole run, and init() gives each test the same link path in it.
    QTemporaryDir m_dir;
    QString m_link;
    QProcess m_sim;
    QString m_device;
};

void TestElkSim::init()
{
    QVERIFY(m_dir.isValid());
    m_link = m_dir.filePath(QStringLiteral("elk-unit"));
}

// Qt Test calls this after each test or data row, also after a failed one, so a process left by an
// early return is gone before m_sim is started again.
void TestElkSim::cleanup()
{
    if (m_sim.state() != QProcess::NotRunning) {
        m_sim.kill();
        m_sim.waitForFinished(kTimeoutMs);
    }
}

QString TestElkSim::readStdoutLine()
{
    QDeadlineTimer deadline(kTimeoutMs);
    // Looks for a buffered line before waiting, since waitForReadyRead() reports only new data and
    // would miss a line that came with an earlier one. The lower bound of 1 keeps the argument
    // from being negative, which would mean no time limit.
    while (!m_sim.canReadLine() && !deadline.hasExpired()) {
        if (!m_sim.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
    }
    return QString::fromUtf8(m_sim.readLine()).trimmed();
}

// Returns a bool so that QVERIFY(start()) ends the calling test itself. False means that the
// program did not start or that its first line named no device.
bool TestElkSim::start(const QStringList& extra)
{
    m_sim.setProgram(QStringLiteral(ELK_SIM_PATH));
    m_sim.setArguments(QStringList{QStringLiteral("--link"), m_link,
                                   QStringLiteral("--exit-on-eof"), QStringLiteral("--clock"),
                                   QStringLiteral("21/11/10 09:05:03")} +
                       extra);
    m_sim.start();
    if (!m_sim.waitForStarted(kTimeoutMs))
        return false;
    m_device = readStdoutLine();
    return m_device.startsWith(QLatin1String("/dev/"));
}

void TestElkSim::countsWhatTheUnitHolds()
{
    // Paced: a request that comes while the unit still has the one before
    // to answer finds it holding that one; one written after the answer
    // finds none. The second and third go in one write, so that the third
    // is there before the second's answer however this machine schedules
    // the two processes (a wait between them would be a race).
    QVERIFY(start());
    Terminal line(m_link);
    QVERIFY(line.isOpen());
    line.write(QByteArray("$c CD\r"));
    QVERIFY(wellFormed(line.readLine(), 'c', 72));
    line.write(QByteArray("$c CD\r$c CD\r"));
    QVERIFY(wellFormed(line.readLine(), 'c', 72));
    QVERIFY(wellFormed(line.readLine(), 'c', 72));
    m_sim.write("inflight\n");
    QCOMPARE(readStdoutLine().section(QLatin1Char(' '), 0, 7),
             QStringLiteral("ok requests 3 max 2 multi 1 last-multi-ms"));
    // The quiet line between an answer and the next request: once, for the
    // second request (the third came while the unit held the second).
    m_sim.write("gaps\n");
    const QString gaps = readStdoutLine();
    qInfo().noquote() << gaps;
    QVERIFY2(gaps.startsWith(QLatin1String("ok n 1 p50 ")), qPrintable(gaps));
    // Each report counts afresh from the one before.
    m_sim.write("inflight\n");
    QVERIFY(readStdoutLine().startsWith(QLatin1String("ok requests 3 max 0 multi 1 ")));
}

void TestElkSim::statusPollRoundTrip()
{
    QVERIFY(start());
    QCOMPARE(QFileInfo(m_link).symLinkTarget(), m_device);

    Terminal line(m_link);
    QVERIFY(line.isOpen());
    line.write(QByteArray("$c CD\r"));
    const QByteArray reply = line.readLine();
    QVERIFY2(wellFormed(reply, 'c', 72), reply.constData());
    // The data starts at index 3 with a sign and four hex digits in tenths: 00EB is 235, so 23.5.
    QCOMPARE(reply.mid(3, 5), QByteArray("+00EB"));

    // A bad request gets no reply; the next good one is answered.
    line.write(QByteArray("$c CE\r$g DD\r"));
    QCOMPARE(line.readLine(), QByteArray("$g DD\r\n"));
}

void TestElkSim::replyTakesTheLineTime_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<qint64>("minimumUs");

    // The request "$c CD" CR (6 characters) has to arrive, the unit thinks,
    // then its 79-character reply has to cross the line.
    const auto lineUs = [](int baud, int charBits) {
        // At 9600 baud, 85 characters of 10 bits give 88541 us, and 93541 with the think time. The
        // division rounds down, so the bound is never stricter than the real line time.
        return qint64(6 + 79) * charBits * 1'000'000 / baud;
    };
    QTest::newRow("default: 9600 baud, 10-bit characters, 5 ms")
        << QStringList{} << lineUs(9600, 10) + 5000;
    QTest::newRow("1200 baud") << QStringList{QStringLiteral("--baud"), QStringLiteral("1200")}
                               << lineUs(1200, 10) + 5000;
    QTest::newRow("4800 baud, 12-bit characters")
        << QStringList{QStringLiteral("--baud"), QStringLiteral("4800"),
                       QStringLiteral("--char-bits"), QStringLiteral("12")}
        << lineUs(4800, 12) + 5000;
    QTest::newRow("think time 250 ms")
        << QStringList{QStringLiteral("--think-time"), QStringLiteral("250")}
        << lineUs(9600, 10) + 250'000;
    // With a minimum of 0 only the form of the reply is tested. The qint64 is needed because a
    // row's value must have exactly its column's type.
    QTest::newRow("fast") << QStringList{QStringLiteral("--fast")} << qint64(0);
}

void TestElkSim::replyTakesTheLineTime()
{
    QFETCH(QStringList, options);
    QFETCH(qint64, minimumUs);
    QVERIFY(start(options));
    Terminal line(m_device);
    QVERIFY(line.isOpen());

    // The second round shows that the delay applies to each poll, not just to the first after
    // opening. The clock starts before the write so that the request's own line time counts too.
    for (int i = 0; i < 2; ++i) {
        QElapsedTimer clock;
        clock.start();
        line.write(QByteArray("$c CD\r"));
        const QByteArray reply = line.readLine();
        const qint64 elapsedUs = clock.nsecsElapsed() / 1000;
        QVERIFY2(wellFormed(reply, 'c', 72), reply.constData());
        QVERIFY2(elapsedUs >= minimumUs,
                 qPrintable(QStringLiteral("reply after %1 us").arg(elapsedUs)));
    }
}

void TestElkSim::refusesBadLineOptions_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("baud 0") << QStringList{QStringLiteral("--baud"), QStringLiteral("0")};
    QTest::newRow("char-bits 20") << QStringList{QStringLiteral("--char-bits"),
                                                 QStringLiteral("20")};
    QTest::newRow("negative think time")
        << QStringList{QStringLiteral("--think-time"), QStringLiteral("-1")};
    QTest::newRow("think time not a number")
        << QStringList{QStringLiteral("--think-time"), QStringLiteral("soon")};
}

// Launches the program directly, because start() expects a device line and a refusal prints none.
// The link has a name of its own that no other test creates, so its absence afterwards is
// meaningful.
void TestElkSim::refusesBadLineOptions()
{
    QFETCH(QStringList, options);
    const QString link = m_dir.filePath(QStringLiteral("refused"));
    QVERIFY(!QFileInfo(link).isSymLink());
    m_sim.setProgram(QStringLiteral(ELK_SIM_PATH));
    m_sim.setArguments(QStringList{QStringLiteral("--link"), link} + options);
    m_sim.start();
    QVERIFY(m_sim.waitForFinished(kTimeoutMs));
    // Checked before the exit code, which means something only after a normal exit.
    QCOMPARE(m_sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_sim.exitCode(), 2);
    QVERIFY(m_sim.readAllStandardOutput().isEmpty());
    const QString message = QString::fromUtf8(m_sim.readAllStandardError());
    // The message must name the refused option: "--baud" without its dashes gives "elk-sim:
    // --baud".
    QVERIFY2(message.startsWith(QStringLiteral("elk-sim: --") + options.first().mid(2)),
             qPrintable(message));
    QVERIFY(!QFileInfo(link).isSymLink());
}

void TestElkSim::commandsOnStandardInput()
{
    QVERIFY(start({QStringLiteral("--temp"), QStringLiteral("-5")}));
    Terminal line(m_device);
    QVERIFY(line.isOpen());

    line.write(QByteArray("$c CD\r"));
    // Tenths in hex again: 5.0 is 50, or 0032, with the sign kept apart. Below, 31.5 is 315, or
    // 013B.
    QCOMPARE(line.readLine().mid(3, 5), QByteArray("-0032"));

    m_sim.write("temp 31.5\n");
    QCOMPARE(readStdoutLine(), QStringLiteral("ok"));
    // The refused value must leave 31.5 in force, which the next status reply confirms.
    m_sim.write("temp hot\n");
    QVERIFY(readStdoutLine().startsWith(QLatin1String("error: ")));
    m_sim.write("fault junk-prefix\n");
    QCOMPARE(readStdoutLine(), QStringLiteral("ok"));

    line.write(QByteArray("$c CD\r"));
    const QByteArray reply = line.readLine();
    QVERIFY2(reply.startsWith("xy$c +013B"), reply.constData());
    QVERIFY(wellFormed(reply.mid(2), 'c', 72));

    m_sim.write("fault clock-a\n");
    // Reading the answer first also sends the command: QProcess holds written bytes until it is
    // waited on or an event loop runs, and Terminal::readLine() does neither.
    QCOMPARE(readStdoutLine(), QStringLiteral("ok"));
    const QByteArray clockReply = line.readLine();
    QVERIFY2(wellFormed(clockReply, 'a', 17), clockReply.constData());
    // No request precedes this reply. Stopping at "09:0" accepts times up to 09:09:59, so a slow
    // run still passes.
    QVERIFY(clockReply.startsWith("$a 21/11/10 09:0"));

    m_sim.write("counters\n");
    // Only the two status polls count as handled; the clock reply and the refused "temp hot"
    // change neither number.
    QCOMPARE(readStdoutLine(), QStringLiteral("ok handled 2 malformed 0"));
}

void TestElkSim::endsOnEndOfInputAndRemovesItsLink()
{
    QVERIFY(start());
    QVERIFY(QFileInfo(m_link).isSymLink());
    m_sim.closeWriteChannel();
    QVERIFY(m_sim.waitForFinished(kTimeoutMs));
    QCOMPARE(m_sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_sim.exitCode(), 0);
    // Both checks are needed: exists() follows a link and is false for a dangling one, which
    // isSymLink() still finds.
    QVERIFY(!QFileInfo::exists(m_link) && !QFileInfo(m_link).isSymLink());
}

void TestElkSim::endsOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP, its terminal closed") << int(SIGHUP);
}

void TestElkSim::endsOnSignal()
{
    QFETCH(int, signalNumber);
    QVERIFY(start());
    QVERIFY(QFileInfo(m_link).isSymLink());
    // Needs the running process that start() has confirmed: processId() is 0 without one, and
    // kill() with 0 signals the test's own process group.
    QCOMPARE(::kill(pid_t(m_sim.processId()), signalNumber), 0);
    QVERIFY(m_sim.waitForFinished(kTimeoutMs));
    // A process killed by the signal itself would report CrashExit, so this passes only if the
    // program catches it and exits by its own path.
    QCOMPARE(m_sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_sim.exitCode(), 0);
    QVERIFY(!QFileInfo(m_link).isSymLink());
}

// Uses a QCoreApplication, so the tests need no display. The .moc include below supplies the
// meta-object code for the Q_OBJECT class defined in this source file.
QTEST_GUILESS_MAIN(TestElkSim)
#include "tst_elksim.moc"
