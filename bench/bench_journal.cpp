// The gateway's journal: what keeping events on disk costs.
//
//   1. appends one by one, each committed and synced (a flapping alarm is
//      the worst case), and removals committed together, on the file
//      system of the working folder;
//   2. the gateway program at a real unit's pace (9600 baud) with the broker
//      up and nothing wrong, then with 10 000 events held and the broker
//      away: CPU and bytes written, per hour;
//   3. a backlog of 100 000 events drained to a real broker while `status`
//      goes on: the time, and the longest wait between two status messages.
//
// Needs mosquitto (scripts/setup.sh). Prints figures; fails only when a
// phase cannot run.

#include "BenchSupport.h"
#include "BrokerProcess.h"
#include "EventJournal.h"
#include "GatewayHarness.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>
#include <vector>

namespace {

void print(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Bytes a process has caused to be written to storage, from /proc.
qint64 writtenBytes(qint64 pid)
{
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : io.readAll().split('\n')) {
        if (line.startsWith("write_bytes:"))
            return line.mid(12).trimmed().toLongLong();
    }
    return -1;
}

double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() <= 12)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / sysconf(_SC_CLK_TCK);
}

QJsonObject alarmEvent(int n)
{
    return QJsonObject{{QStringLiteral("alarm"), QStringLiteral("ac2-led")},
                       {QStringLiteral("event"),
                        n % 2 ? QStringLiteral("alarm-cleared") : QStringLiteral("alarm-set")},
                       {QStringLiteral("temperature"), 23.5},
                       {QStringLiteral("time"), QStringLiteral("2026-12-18T03:12:00.000+00:00")}};
}

bool appendsAndRemovals(const QString& folder)
{
    EventJournal journal;
    if (!journal.open(folder))
        return false;
    print(QStringLiteral("\n-- 1. the journal alone, in %1 (%2) --")
              .arg(folder, QString::fromLatin1(QStorageInfo(folder).fileSystemType())));
    constexpr int kAppends = 2000;
    std::vector<double> ms;
    QList<qint64> ids;
    const qint64 before = writtenBytes(QCoreApplication::applicationPid());
    QElapsedTimer all;
    all.start();
    for (int n = 0; n < kAppends; ++n) {
        QElapsedTimer one;
        one.start();
        ids << journal.append(QStringLiteral("bench"), QStringLiteral("event"), alarmEvent(n)).id;
        ms.push_back(double(one.nsecsElapsed()) / 1e6);
    }
    const double seconds = double(all.nsecsElapsed()) / 1e9;
    const qint64 written = writtenBytes(QCoreApplication::applicationPid()) - before;
    print(QStringLiteral("append (synced): median %1 ms, 99th percentile %2 ms, %3 events/s; "
                         "%4 bytes written per event")
              .arg(Bench::median(ms), 0, 'f', 3)
              .arg(Bench::percentile(ms, 0.99), 0, 'f', 3)
              .arg(kAppends / seconds, 0, 'f', 0)
              .arg(written >= 0 ? QString::number(written / kAppends) : QStringLiteral("?")));
    std::vector<double> flushMs;
    for (int i = 0; i < ids.size(); ++i) {
        journal.remove(ids[i]);
        if ((i + 1) % 100 == 0) {
            QElapsedTimer one;
            one.start();
            journal.flushRemovals();
            flushMs.push_back(double(one.nsecsElapsed()) / 1e6);
        }
    }
    print(QStringLiteral("removals, 100 at a time (not synced): median %1 ms a flush")
              .arg(Bench::median(flushMs), 0, 'f', 3));
    return true;
}

// The simulator, paced or fast; its device path, empty if it did not start.
QString startSimulator(QProcess& sim, const QStringList& arguments)
{
    sim.start(QStringLiteral(ELK_SIM_PATH), QStringList{"--exit-on-eof"} + arguments);
    if (!sim.waitForStarted(10000))
        return {};
    const QDeadlineTimer ready(10000);
    while (!sim.canReadLine() && !ready.hasExpired())
        sim.waitForReadyRead(50);
    const QString device = QString::fromLocal8Bit(sim.readLine().trimmed());
    return device.startsWith(QLatin1String("/dev/")) ? device : QString();
}

void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000))
        process.kill();
    process.waitForFinished(5000);
}

// The gateway program for `seconds` after `settleSeconds`: CPU and writes.
bool measureProgram(const QString& title, const QString& brokerUrl, const QString& stateDir,
                    int seconds)
{
    QProcess sim;
    const QString device = startSimulator(sim, {});
    if (device.isEmpty()) {
        print(QStringLiteral("elk-sim could not start"));
        return false;
    }
    QProcess gateway;
    gateway.setStandardErrorFile(QProcess::nullDevice());
    gateway.start(QStringLiteral(GATEWAY_PATH), {"--device", device, "--mqtt", brokerUrl, "--unit",
                                                 "bench", "--state-dir", stateDir});
    if (!gateway.waitForStarted(10000)) {
        print(QStringLiteral("the gateway could not start"));
        return false;
    }
    // Settled: the journal made, the port open, the unit online.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 5000)
        processEventsFor(100);
    const qint64 pid = gateway.processId();
    const double cpu0 = cpuSeconds(pid);
    const qint64 written0 = writtenBytes(pid);
    QElapsedTimer wall;
    wall.start();
    while (wall.elapsed() < seconds * 1000)
        processEventsFor(100);
    const double hours = double(wall.elapsed()) / 3.6e6;
    const double cpu = cpuSeconds(pid) - cpu0;
    const qint64 written = writtenBytes(pid) - written0;
    print(QStringLiteral("%1: %2 CPU s per hour (%3 %), %4 KB written per hour")
              .arg(title)
              .arg(cpu / hours, 0, 'f', 1)
              .arg(cpu / (hours * 36), 0, 'f', 2)
              .arg(double(written) / 1024 / hours, 0, 'f', 0));
    stopProcess(gateway);
    sim.closeWriteChannel();
    stopProcess(sim);
    return true;
}

// A journal of `count` events written in one transaction, in the journal's
// own layout (as the gateway would have left it after an outage).
bool fillJournal(const QString& folder, int count)
{
    {
        EventJournal journal;
        if (!journal.open(folder))
            return false;
        journal.append(QStringLiteral("bench"), QStringLiteral("event"), alarmEvent(0));
    }
    sqlite3* db = nullptr;
    const QByteArray path =
        QFile::encodeName(QDir(folder).filePath(QLatin1String(EventJournal::kFileName)));
    if (sqlite3_open(path.constData(), &db) != SQLITE_OK)
        return false;
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* last = nullptr;
    sqlite3_prepare_v2(db, "SELECT max(seq) FROM entries", -1, &last, nullptr);
    sqlite3_step(last);
    qint64 seq = sqlite3_column_int64(last, 0);
    sqlite3_finalize(last);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO entries(unit, leaf, seq, payload) VALUES('bench', 'event', ?1, "
                       "?2)",
                       -1, &insert, nullptr);
    for (int n = 1; n < count; ++n) {
        QJsonObject event = alarmEvent(n);
        event.insert(QStringLiteral("seq"), ++seq);
        const QByteArray payload = QJsonDocument(event).toJson(QJsonDocument::Compact);
        sqlite3_bind_int64(insert, 1, seq);
        sqlite3_bind_blob(insert, 2, payload.constData(), int(payload.size()), SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_stmt* next = nullptr;
    sqlite3_prepare_v2(db, "UPDATE streams SET next_seq = ?1 WHERE unit = 'bench'", -1, &next,
                       nullptr);
    sqlite3_bind_int64(next, 1, seq + 1);
    sqlite3_step(next);
    sqlite3_finalize(next);
    const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

bool drainBacklog(BrokerProcess& broker, const QString& folder, int count)
{
    print(QStringLiteral("\n-- 3. a backlog of %1 events drained, status live --").arg(count));
    if (!fillJournal(folder, count)) {
        print(QStringLiteral("the journal could not be filled"));
        return false;
    }
    // Two subscribers: the status one is not queued behind the backlog at
    // the broker.
    MqttProbe probe(QStringLiteral("bench-events"));
    MqttProbe statusProbe(QStringLiteral("bench-status"));
    if (!probe.connect(broker.port()) || !probe.subscribe(QStringLiteral("tavrel/bench/event")) ||
        !statusProbe.connect(broker.port()) ||
        !statusProbe.subscribe(QStringLiteral("tavrel/bench/status")))
        return false;
    QProcess sim;
    const QString device = startSimulator(sim, {});
    QProcess gateway;
    gateway.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer drain;
    drain.start();
    gateway.start(QStringLiteral(GATEWAY_PATH), {"--device", device, "--mqtt", broker.url(),
                                                 "--unit", "bench", "--state-dir", folder});
    std::vector<qint64> statusAt;
    qsizetype seenStatus = 0;
    qsizetype events = 0;
    while (events < count && drain.elapsed() < 600000) {
        processEventsFor(50);
        const auto statuses = statusProbe.messages(QStringLiteral("tavrel/bench/status"));
        // The retained one of an earlier run is no sign of life.
        for (; seenStatus < statuses.size(); ++seenStatus) {
            if (!statuses[seenStatus].retained)
                statusAt.push_back(drain.elapsed());
        }
        events = probe.messages(QStringLiteral("tavrel/bench/event")).size();
    }
    const double seconds = double(drain.elapsed()) / 1000;
    const double cpu = cpuSeconds(gateway.processId());
    qint64 longest = 0;
    QStringList times;
    for (size_t i = 1; i < statusAt.size(); ++i)
        longest = std::max(longest, statusAt[i] - statusAt[i - 1]);
    for (const qint64 at : statusAt)
        times << QString::number(at);
    print(QStringLiteral("status messages at (ms from the gateway's start): ") + times.join(' '));
    print(QStringLiteral("%1 of %2 events arrived in %3 s (%4 a second, from the gateway's start); "
                         "gateway CPU %5 s; %6 status messages meanwhile, the longest gap "
                         "between two %7 ms")
              .arg(events)
              .arg(count)
              .arg(seconds, 0, 'f', 1)
              .arg(double(events) / seconds, 0, 'f', 0)
              .arg(cpu, 0, 'f', 1)
              .arg(statusAt.size())
              .arg(longest));
    stopProcess(gateway);
    sim.closeWriteChannel();
    stopProcess(sim);
    return events >= count;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    print(QStringLiteral("build: %1").arg(Bench::buildDescription()));
    if (!BrokerProcess::isInstalled()) {
        print(QStringLiteral("mosquitto is not installed (scripts/setup.sh)"));
        return 1;
    }
    // The phases named on the command line (1, 2, 3), or all.
    QStringList phases = app.arguments().mid(1);
    if (phases.isEmpty())
        phases = {"1", "2", "3"};
    // On the file system a state folder would be on, not a tmpfs.
    QTemporaryDir here(QDir::current().filePath(QStringLiteral("bench-journal-XXXXXX")));
    if (phases.contains("1") && !appendsAndRemovals(here.filePath(QStringLiteral("alone"))))
        return 1;

    BrokerProcess broker;
    // The subscriber takes the whole backlog: none dropped by the broker.
    broker.setExtraConfig(QStringLiteral("max_queued_messages 0\n"));
    if (!broker.start()) {
        print(QStringLiteral("mosquitto could not start"));
        return 1;
    }
    if (phases.contains("2")) {
        print(QStringLiteral("\n-- 2. the gateway program at 9600 baud, 60 s each --"));
        if (!measureProgram(QStringLiteral("broker up, nothing held"), broker.url(),
                            here.filePath(QStringLiteral("up")), 60))
            return 1;
        const QString held = here.filePath(QStringLiteral("held"));
        if (!fillJournal(held, 10000))
            return 1;
        // Nothing listens on port 1 of the loopback: the broker stays away.
        if (!measureProgram(QStringLiteral("broker away, 10 000 events held"),
                            QStringLiteral("mqtt://127.0.0.1:1"), held, 60))
            return 1;
    }
    if (phases.contains("3") &&
        !drainBacklog(broker, here.filePath(QStringLiteral("backlog")), 100000))
        return 1;
    return 0;
}
