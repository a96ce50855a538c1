// Many units in one simulator: each on a pseudo-terminal of its own with
// its own values, each paced as a line of its own (two units polled at once
// answer side by side, not one after the other), console lines addressed to
// one unit, the time of a change told, links made and removed as a set; and
// the elk-sim program with --units.

#include "LineServer.h"
#include "MultiUnitServer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <ctime>
#include <fcntl.h>
#include <limits>
#include <termios.h>
#include <unistd.h>

namespace {

// Upper bound for each single wait on replies, on the elk-sim program or on one of its lines. It
// is far above a paced answer of under 100 ms, so it runs out only when something hangs.
constexpr int kTimeoutMs = 10000;
// "$c CD" CR in, 79 characters out, 10 bits each at 9600 baud, and the
// unit's 5 ms think time.
constexpr qint64 kPacedCycleUs = qint64(6 + 79) * 10 * 1'000'000 / 9600 + 5000;

// The far end of one unit's line, read while the event loop serves the
// units in this process.
class Terminal {
public:
    // Opened without blocking, because the simulator runs in this same thread and a read that
    // waited would keep it from ever answering. Raw mode turns off echo, line editing and the
    // translation of CR and LF. Otherwise the line itself could change the bytes or send them
    // back.
    explicit Terminal(const QString& path)
    {
        m_fd = ::open(path.toLocal8Bit().constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd >= 0) {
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
    // True only when the whole request went out in one call; a short write counts as a failure and
    // is not continued.
    bool write(const QByteArray& bytes)
    {
        return ::write(m_fd, bytes.constData(), size_t(bytes.size())) == ssize_t(bytes.size());
    }
    // Takes what has arrived; true once a line feed is in.
    bool poll()
    {
        char buffer[256];
        ssize_t n = 0;
        // Reads until nothing is waiting, when the non-blocking read returns -1. The bytes are
        // added to those of earlier calls, so a reply that comes in pieces is put together here.
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            m_received.append(buffer, n);
        return m_received.contains('\n');
    }
    QByteArray received() const { return m_received; }
    void clear() { m_received.clear(); }

private:
    // Stays -1 when the open fails; isOpen() and the destructor go by that.
    int m_fd = -1;
    // Grows until clear() is called. A line feed left from an earlier reply keeps poll() true, so
    // a terminal must be cleared before it is polled for a second reply.
    QByteArray m_received;
};

// Runs the event loop until every terminal has a whole line.
bool waitForLines(const QList<Terminal*>& terminals)
{
    const QDeadlineTimer deadline(kTimeoutMs);
    for (;;) {
        bool all = true;
        // poll() stands first so that it runs for each terminal; with the operands swapped, the
        // first terminal still waiting would keep the later ones from being read in this pass.
        for (Terminal* t : terminals)
            all = t->poll() && all;
        if (all)
            return true;
        // Looked at only after a pass over the terminals, so replies already in still count when
        // the time has just run out.
        if (deadline.hasExpired())
            return false;
        // The units send only while events are processed. The limit of 1 ms brings the loop back
        // to the terminals quickly, which keeps the times measured by the callers close.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
}

// Sets the clock alone, to 21/11/10 09:05:03. The rest stays at the defaults, which is where the
// 23.5 degrees (235, "+00EB") expected by the tests below come from.
UnitSettings fixedClock()
{
    UnitSettings settings;
    settings.clockSeconds = UnitModel::secondsSince2000(2010, 11, 21, 9, 5, 3);
    return settings;
}

// Microseconds since 1970, rounded down. The seconds are widened to 64 bits before the
// multiplication, as today's time in microseconds does not fit in 32.
qint64 wallClockUs()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
}

} // namespace

// Most tests build a MultiUnitServer in this process, so its units answer only while
// waitForLines() runs the event loop. The two tests that start elk-sim see just its output, its
// exit code and its links. No server or process is shared between tests or data rows.
class TestMultiUnitSim : public QObject {
    Q_OBJECT
private slots:
    void eachUnitHasItsOwnLineAndValues();
    void unitsAnswerSideBySideAtTheLinePace();
    void aUnitsPauseHoldsOnlyThatUnit();
    void console_data();
    void console();
    void timedTellsTheWallClockOfTheChange();
    void linksAreMadeAndRemovedAsASet();
    void aLinkThatCannotBeMadeUndoesTheOthers();
    void refusesAUnitCountOutOfRange_data();
    void refusesAUnitCountOutOfRange();
    void programServesManyUnits();
};

// Changes units 2 and 3 through the console first and polls all three afterwards, so a value that
// landed in the wrong unit would show in that unit's reply.
void TestMultiUnitSim::eachUnitHasItsOwnLineAndValues()
{
    LineTiming fast;
    // Only the contents matter here, so the replies need not take the time of a 9600 baud line.
    fast.paced = false;
    MultiUnitServer server(fixedClock(), fast);
    QString error;
    QVERIFY2(server.open(3, QString(), &error), qPrintable(error));
    QCOMPARE(server.count(), 3);
    QVERIFY(server.devicePath(1) != server.devicePath(2));
    QVERIFY(server.devicePath(2) != server.devicePath(3));
    // Units are numbered from 1; a number outside 1 to 3 gives an empty path.
    QVERIFY(server.devicePath(0).isEmpty() && server.devicePath(4).isEmpty());

    QCOMPARE(server.execute(QStringLiteral("unit 2 temp 30.4")), QStringLiteral("ok"));
    QCOMPARE(server.execute(QStringLiteral("unit 3 record 01 26.5")), QStringLiteral("ok"));

    Terminal one(server.devicePath(1)), two(server.devicePath(2)), three(server.devicePath(3));
    QVERIFY(one.isOpen() && two.isOpen() && three.isOpen());
    for (Terminal* t : {&one, &two, &three})
        QVERIFY(t->write("$c CD\r"));
    QVERIFY(waitForLines({&one, &two, &three}));
    // The temperature and the record count (after "$c "): only the unit
    // addressed changed.
    QCOMPARE(one.received().mid(3, 5), QByteArray("+00EB"));
    // 30.4 degrees is 304 tenths, hexadecimal 0130.
    QCOMPARE(two.received().mid(3, 5), QByteArray("+0130"));
    QCOMPARE(three.received().mid(3, 5), QByteArray("+00EB"));
    // Offset 18 is the 3 characters of "$c " plus offset 15 in the status data, where the record
    // count stands.
    QCOMPARE(one.received().mid(18, 2), QByteArray("00"));
    QCOMPARE(three.received().mid(18, 2), QByteArray("01"));

    // Each unit counts what its own line carried.
    QVERIFY(server.execute(QStringLiteral("unit 1 counters")).startsWith("ok handled 1 "));
    // A console command is not a request: unit 3 was given a record through the console and one
    // poll on its line, and reports one request.
    QVERIFY(server.execute(QStringLiteral("unit 3 inflight")).startsWith("ok requests 1 "));
    QVERIFY(server.execute(QStringLiteral("unit 2 gaps")).startsWith("ok n 0 "));
}

void TestMultiUnitSim::unitsAnswerSideBySideAtTheLinePace()
{
    // Four units polled in the same instant: each reply takes its own line's
    // time, so no unit waits for another. Units taking turns could never be
    // done within four line times; units side by side are done in little
    // more than one whenever the machine lets the round run through, which
    // a busy machine may not do every round: rounds are tried until one
    // does, and none may come in before one line time.
    MultiUnitServer server(fixedClock(), LineTiming{});
    QString error;
    QVERIFY2(server.open(4, QString(), &error), qPrintable(error));
    std::vector<std::unique_ptr<Terminal>> terminals;
    QList<Terminal*> all;
    for (int unit = 1; unit <= 4; ++unit) {
        terminals.push_back(std::make_unique<Terminal>(server.devicePath(unit)));
        QVERIFY(terminals.back()->isOpen());
        all << terminals.back().get();
    }
    qint64 fastestUs = std::numeric_limits<qint64>::max();
    for (int round = 0; round < 40 && fastestUs >= 3 * kPacedCycleUs; ++round) {
        QElapsedTimer clock;
        clock.start();
        for (Terminal* t : all) {
            t->clear();
            QVERIFY(t->write("$c CD\r"));
        }
        QVERIFY(waitForLines(all));
        const qint64 elapsedUs = clock.nsecsElapsed() / 1000;
        for (Terminal* t : all)
            QCOMPARE(t->received().size(), 79);
        QVERIFY2(elapsedUs >= kPacedCycleUs,
                 qPrintable(QStringLiteral("replies after %1 us").arg(elapsedUs)));
        fastestUs = std::min(fastestUs, elapsedUs);
        qInfo("round %d: four replies after %lld us", round, elapsedUs);
    }
    QVERIFY2(fastestUs < 3 * kPacedCycleUs,
             qPrintable(QStringLiteral("replies after %1 us at the fastest: the units took turns")
                            .arg(fastestUs)));
}

void TestMultiUnitSim::aUnitsPauseHoldsOnlyThatUnit()
{
    // Unit 2's next reply comes in two halves 400 ms apart; unit 1, polled
    // in the same instant, answers at its line's pace all the same: whole
    // before unit 2's second half, which a unit held by the pause could
    // never be. A busy machine may hold this process up past the pause in
    // a round: rounds are tried until one runs through.
    MultiUnitServer server(fixedClock(), LineTiming{});
    QString error;
    QVERIFY2(server.open(2, QString(), &error), qPrintable(error));
    Terminal one(server.devicePath(1)), two(server.devicePath(2));
    QVERIFY(one.isOpen() && two.isOpen());
    bool oneFirst = false;
    for (int round = 0; round < 10 && !oneFirst; ++round) {
        one.clear();
        two.clear();
        QCOMPARE(server.execute(QStringLiteral("unit 2 fault split-gap 400")),
                 QStringLiteral("ok"));
        QElapsedTimer clock;
        clock.start();
        QVERIFY(one.write("$c CD\r") && two.write("$c CD\r"));
        QVERIFY(waitForLines({&one}));
        const qint64 oneUs = clock.nsecsElapsed() / 1000;
        two.poll();
        const qsizetype twoWhenOneDone = two.received().size();
        QVERIFY(waitForLines({&two}));
        const qint64 twoUs = clock.nsecsElapsed() / 1000;
        QCOMPARE(one.received().size(), 79);
        QCOMPARE(two.received().size(), 79);
        qInfo("round %d: unit 1 after %lld us, unit 2 after %lld us (%lld bytes of it when unit 1 "
              "was done)",
              round, oneUs, twoUs, qint64(twoWhenOneDone));
        QVERIFY2(oneUs >= kPacedCycleUs,
                 qPrintable(QStringLiteral("unit 1 after %1 us").arg(oneUs)));
        // The second half starts 400 ms after the first.
        QVERIFY2(twoUs >= 400'000, qPrintable(QStringLiteral("unit 2 after %1 us").arg(twoUs)));
        oneFirst = twoWhenOneDone < 79;
    }
    QVERIFY2(oneFirst, "unit 1 was never whole before unit 2's second half: held by its pause");
}

void TestMultiUnitSim::console_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("answerStart");
    QTest::newRow("units") << "units"
                           << "ok 3";
    QTest::newRow("a unit's command") << "unit 3 temp 21.5"
                                      << "ok";
    QTest::newRow("a unit's status") << "unit 1 status"
                                     << "ok +00EB 06 32";
    QTest::newRow("a unit's own usage error") << "unit 2 temp hot"
                                              << "error: usage: temp DEG";
    QTest::newRow("upper-case words") << "UNIT 2 TEMP 20"
                                      << "ok";
    QTest::newRow("no unit named") << "temp 20"
                                   << "error: name the unit: unit N temp 20 (N from 1 to 3";
    QTest::newRow("unit 0") << "unit 0 temp 20"
                            << "error: usage: unit N COMMAND, N from 1 to 3";
    QTest::newRow("unit past the last") << "unit 4 temp 20"
                                        << "error: usage: unit N COMMAND, N from 1 to 3";
    QTest::newRow("unit not a number") << "unit two temp 20"
                                       << "error: usage: unit N COMMAND";
    QTest::newRow("unit without a command") << "unit 2"
                                            << "error: usage: unit 2 COMMAND";
    QTest::newRow("quit for one unit") << "unit 2 quit"
                                       << "error: quit ends every unit";
    QTest::newRow("timed without a command") << "timed"
                                             << "error: usage: timed COMMAND";
    QTest::newRow("timed error keeps its answer") << "timed unit 9 temp 20"
                                                  << "error: usage: unit N COMMAND";
    QTest::newRow("help") << "help"
                          << "ok 29 lines follow, one command a line:\n"
                             "unit N COMMAND      COMMAND for unit N, one of:\n"
                             "    temp DEG\n";
}

// Works out from the line which unit may have changed. The comparison heeds case, so "UNIT 2 TEMP
// 20" counts as a change, while "unit 2 temp hot" and "unit 2 quit" must leave all three units
// alone.
void TestMultiUnitSim::console()
{
    QFETCH(QString, line);
    QFETCH(QString, answerStart);
    MultiUnitServer server(fixedClock(), LineTiming{});
    QString error;
    QVERIFY2(server.open(3, QString(), &error), qPrintable(error));
    const QString answer = server.execute(line);
    QVERIFY2(answer.startsWith(answerStart), qPrintable(answer));
    QVERIFY(!server.quitRequested());
    // Nothing but the unit addressed changed.
    const int changed = line.startsWith(QLatin1String("unit 3 temp")) ? 3
                        : line.startsWith(QLatin1String("UNIT 2"))    ? 2
                                                                      : 0;
    // Temperatures are in tenths: 21.5 degrees is 215, 20 is 200, and a unit not changed keeps the
    // default 235.
    for (int unit = 1; unit <= 3; ++unit) {
        const int expected = unit == 3 && changed == 3   ? 215
                             : unit == 2 && changed == 2 ? 200
                                                         : 235;
        QCOMPARE(server.model(unit)->temperature(), expected);
    }
}

void TestMultiUnitSim::timedTellsTheWallClockOfTheChange()
{
    MultiUnitServer server(fixedClock(), LineTiming{});
    QString error;
    QVERIFY2(server.open(2, QString(), &error), qPrintable(error));
    // Taken right before and right after the command, so the time told must lie between the two,
    // ends included.
    const qint64 before = wallClockUs();
    const QString answer = server.execute(QStringLiteral("timed unit 2 temp 24.1"));
    const qint64 after = wallClockUs();
    QVERIFY2(answer.startsWith(QLatin1String("ok at-us ")), qPrintable(answer));
    bool parsed = false;
    // Takes all that follows the second blank: "ok at-us 123" gives "123". Anything behind the
    // number would make the conversion fail.
    const qint64 at = answer.section(QLatin1Char(' '), 2).toLongLong(&parsed);
    QVERIFY(parsed);
    QVERIFY2(at >= before && at <= after,
             qPrintable(QStringLiteral("%1 not in %2..%3").arg(at).arg(before).arg(after)));
    QCOMPARE(server.model(2)->temperature(), 241);
    QCOMPARE(server.model(1)->temperature(), 235);
    // An answer of its own is kept whole before the time.
    QVERIFY(server.execute(QStringLiteral("timed unit 1 flap 2")).startsWith("ok 2 at-us "));
    // Unlike "unit 2 quit", a timed quit is carried out, and it comes last because it marks the
    // server as ending.
    QVERIFY(server.execute(QStringLiteral("timed quit")).startsWith("ok at-us "));
    QVERIFY(server.quitRequested());
}

void TestMultiUnitSim::linksAreMadeAndRemovedAsASet()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString prefix = dir.filePath(QStringLiteral("elk"));
    {
        // The server lives in this inner block, so its destructor has run, and must have taken the
        // links away, before the checks below.
        MultiUnitServer server(fixedClock(), LineTiming{});
        QString error;
        // Each link is the prefix with the unit number behind it, "elk1" to "elk12"; twelve units
        // bring in numbers of two digits.
        QVERIFY2(server.open(12, prefix, &error), qPrintable(error));
        for (int unit = 1; unit <= 12; ++unit)
            QCOMPARE(QFileInfo(prefix + QString::number(unit)).symLinkTarget(),
                     server.devicePath(unit));
        QVERIFY(!QFileInfo(prefix + QStringLiteral("13")).exists());
    }
    // isSymLink() also sees a link whose target is gone, where exists() would say no and hide a
    // link left behind.
    for (int unit = 1; unit <= 12; ++unit)
        QVERIFY(!QFileInfo(prefix + QString::number(unit)).isSymLink());
}

void TestMultiUnitSim::aLinkThatCannotBeMadeUndoesTheOthers()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString prefix = dir.filePath(QStringLiteral("elk"));
    // A plain file in the place of unit 3's link, so that opening fails in the middle of the set.
    QFile blocker(prefix + QStringLiteral("3"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    MultiUnitServer server(fixedClock(), LineTiming{});
    QString error;
    QVERIFY(!server.open(4, prefix, &error));
    QVERIFY2(error.startsWith(QStringLiteral("unit 3: ") + prefix + QStringLiteral("3 exists")),
             qPrintable(error));
    // A failed open leaves no units at all, not the two before the one that failed.
    QCOMPARE(server.count(), 0);
    QVERIFY(!QFileInfo(prefix + QStringLiteral("1")).isSymLink());
    QVERIFY(!QFileInfo(prefix + QStringLiteral("2")).isSymLink());
    // The file in the way belongs to someone else and must still be there.
    QVERIFY(QFileInfo(prefix + QStringLiteral("3")).isFile());
}

// The counts are text because they go to the program as arguments, which also allows a row that is
// not a number. The row past the limit is worked out from kMaxUnits and moves along with it.
void TestMultiUnitSim::refusesAUnitCountOutOfRange_data()
{
    QTest::addColumn<QString>("count");
    QTest::newRow("none") << "0";
    QTest::newRow("negative") << "-3";
    QTest::newRow("past the most") << QString::number(MultiUnitServer::kMaxUnits + 1);
    QTest::newRow("not a number") << "many";
}

void TestMultiUnitSim::refusesAUnitCountOutOfRange()
{
    QFETCH(QString, count);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString prefix = dir.filePath(QStringLiteral("elk"));
    QProcess sim;
    sim.start(QStringLiteral(ELK_SIM_PATH),
              {QStringLiteral("--units"), count, QStringLiteral("--link"), prefix});
    // Also fails when the program accepts the count and goes on serving instead of ending.
    QVERIFY(sim.waitForFinished(kTimeoutMs));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 2);
    // Device paths are printed to standard output, so nothing there means that no unit was
    // announced.
    QVERIFY(sim.readAllStandardOutput().isEmpty());
    const QString message = QString::fromUtf8(sim.readAllStandardError());
    QVERIFY2(message.startsWith(QStringLiteral("elk-sim: --units takes a whole number from 1 to %1")
                                    .arg(MultiUnitServer::kMaxUnits)),
             qPrintable(message));
    QVERIFY(!QFileInfo(prefix + QStringLiteral("1")).isSymLink());
}

void TestMultiUnitSim::programServesManyUnits()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString prefix = dir.filePath(QStringLiteral("elk"));
    QProcess sim;
    // The program ends when its input closes, and starts each unit with two records.
    sim.start(QStringLiteral(ELK_SIM_PATH),
              {QStringLiteral("--units"), QStringLiteral("5"), QStringLiteral("--link"), prefix,
               QStringLiteral("--exit-on-eof"), QStringLiteral("--records"), QStringLiteral("2")});
    QVERIFY(sim.waitForStarted(kTimeoutMs));
    // Waits in slices of 50 ms, so the end of the program or of the time is noticed soon. A line
    // already buffered is still returned after the program has ended; with none there the result
    // is empty and the caller's check fails.
    const auto readLine = [&sim] {
        const QDeadlineTimer deadline(kTimeoutMs);
        while (!sim.canReadLine() && !deadline.hasExpired() && sim.state() == QProcess::Running)
            sim.waitForReadyRead(50);
        return QString::fromUtf8(sim.readLine()).trimmed();
    };
    // One device a line, unit 1 first; the last line is the ready signal.
    QStringList devices;
    for (int unit = 1; unit <= 5; ++unit)
        devices << readLine();
    for (int unit = 1; unit <= 5; ++unit) {
        QVERIFY2(devices[unit - 1].startsWith(QLatin1String("/dev/")),
                 qPrintable(devices.join(',')));
        QCOMPARE(QFileInfo(prefix + QString::number(unit)).symLinkTarget(), devices[unit - 1]);
    }
    // Returns how many entries it took out; 0 means that the five paths all differ.
    QCOMPARE(devices.removeDuplicates(), 0);

    // Four commands in one write: they are answered in order, one line each, and the refused "temp
    // 1" does not stop the "units" behind it.
    sim.write("unit 4 temp 30\nunit 5 records\ntemp 1\nunits\n");
    QCOMPARE(readLine(), QStringLiteral("ok"));
    QVERIFY(readLine().startsWith(QLatin1String("ok 2 2 2|")));
    QVERIFY(readLine().startsWith(QLatin1String("error: name the unit")));
    QCOMPARE(readLine(), QStringLiteral("ok 5"));
    sim.write("unit 4 status\nunit 3 status\n");
    // 30 degrees is 300 tenths, hexadecimal 012C. Unit 3 still has its 00EB, so neither unit 4's
    // command nor the one without a unit reached it.
    QVERIFY(readLine().startsWith(QLatin1String("ok +012C ")));
    QVERIFY(readLine().startsWith(QLatin1String("ok +00EB ")));

    // Closing the input is the end of file that --exit-on-eof waits for; the program must then end
    // by itself with code 0 and remove its links.
    sim.closeWriteChannel();
    QVERIFY(sim.waitForFinished(kTimeoutMs));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    for (int unit = 1; unit <= 5; ++unit)
        QVERIFY(!QFileInfo(prefix + QString::number(unit)).isSymLink());
}

// Gives the tests a QCoreApplication, which the event loop needs, but no display. The moc output
// is included below because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestMultiUnitSim)
#include "tst_multiunitsim.moc"
