#include "EventJournal.h"
#include "FileSizeLimit.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

QJsonObject alarm(int n)
{
    return QJsonObject{{QStringLiteral("event"), QStringLiteral("alarm-set")},
                       {QStringLiteral("n"), n}};
}

QJsonObject json(const EventJournal::Entry& entry)
{
    return QJsonDocument::fromJson(entry.payload).object();
}

// Every entry the journal holds, oldest first.
QList<EventJournal::Entry> everything(EventJournal& journal)
{
    return journal.after(0, 1 << 30);
}

QString journalFile(const QTemporaryDir& dir)
{
    return dir.filePath(QLatin1String(EventJournal::kFileName));
}

} // namespace

// The gateway's journal on a real file system: what it keeps across a
// reopening, the numbers it gives, its bound, and files it cannot use.
class EventJournalTest : public QObject {
    Q_OBJECT
private slots:
    void keptAcrossReopeningUntilRemoved();
    void seqGrowsPerUnitAndLeafAcrossRestarts();
    void boundDropsOldestAndTellsTheRange();
    void badFileMovedAsideNeverDeleted_data();
    void badFileMovedAsideNeverDeleted();
    void unwritableFolderKeepsEntriesInMemory();
    void removalsLostInACrashOnlySendAgain();
    void oneGatewayPerJournal();
    void seqNeverRepeatsAfterMemory_data();
    void seqNeverRepeatsAfterMemory();
    void stateTellsWhereAndFull();
};

void EventJournalTest::keptAcrossReopeningUntilRemoved()
{
    QTemporaryDir dir;
    QList<qint64> ids;
    {
        EventJournal journal;
        QVERIFY(journal.open(dir.path()));
        for (int n = 0; n < 5; ++n)
            ids << journal.append(QStringLiteral("room1"), QStringLiteral("event"), alarm(n)).id;
        journal.remove(ids[0]);
        journal.remove(ids[2]);
        // Not flushed: the removals are committed when the journal closes.
    }
    EventJournal journal;
    QVERIFY(journal.open(dir.path()));
    const QList<EventJournal::Entry> kept = everything(journal);
    QCOMPARE(kept.size(), 3);
    QCOMPARE(journal.count(), 3);
    QCOMPARE(json(kept[0]).value("n").toInt(), 1);
    QCOMPARE(json(kept[1]).value("n").toInt(), 3);
    QCOMPARE(json(kept[2]).value("n").toInt(), 4);
    // Read from where a sender stopped.
    const auto rest = journal.after(kept[0].id, 10);
    QCOMPARE(rest.size(), 2);
    QCOMPARE(rest[0].id, kept[1].id);
}

void EventJournalTest::seqGrowsPerUnitAndLeafAcrossRestarts()
{
    QTemporaryDir dir;
    qint64 lastEvent = 0;
    qint64 firstEvent = 0;
    {
        EventJournal journal;
        QVERIFY(journal.open(dir.path()));
        firstEvent = journal.append("room1", "event", alarm(0)).seq;
        // A new journal starts at the time in ms: above what a lost one gave.
        QVERIFY(qAbs(firstEvent - QDateTime::currentMSecsSinceEpoch()) < 60000);
        const qint64 history = journal.append("room1", "history", alarm(1)).seq;
        lastEvent = journal.append("room1", "event", alarm(2)).seq;
        QCOMPARE(lastEvent, firstEvent + 1); // history has numbers of its own
        const qint64 other = journal.append("room2", "event", alarm(3)).seq;
        QVERIFY(other > 0);
        QVERIFY(history > 0);
        // Removed entries do not give their numbers back.
        for (const auto& entry : everything(journal))
            journal.remove(entry.id);
        journal.flushRemovals();
        QCOMPARE(journal.count(), 0);
    }
    EventJournal journal;
    QVERIFY(journal.open(dir.path()));
    const auto next = journal.append("room1", "event", alarm(4));
    QCOMPARE(next.seq, lastEvent + 1);
    QCOMPARE(json(next).value("seq").toInteger(), next.seq);
}

void EventJournalTest::boundDropsOldestAndTellsTheRange()
{
    QTemporaryDir dir;
    EventJournal journal;
    constexpr qint64 kBound = 64 * 1024;
    QVERIFY(journal.open(dir.path(), kBound));
    QList<qint64> seqs;
    for (int n = 0; n < 2000; ++n)
        seqs << journal.append("room1", "event", alarm(n)).seq;
    QVERIFY(journal.bytes() <= kBound);
    QVERIFY(journal.droppedTotal() > 0);
    const QStringList problems = journal.takeProblems();
    QVERIFY2(!problems.isEmpty() && problems.first().contains(QLatin1String("journal full")),
             qPrintable(problems.join('\n')));

    // What is left, and the events-dropped report among it, account for
    // every seq handed out, each exactly once: the report lists the ranges
    // of what went, earlier reports it replaced among them.
    const QList<EventJournal::Entry> left = everything(journal);
    QSet<qint64> accounted;
    qint64 told = 0;
    int reports = 0;
    for (const auto& entry : left) {
        QVERIFY2(!accounted.contains(entry.seq), "a seq kept and told dropped");
        accounted.insert(entry.seq);
        const QJsonObject object = json(entry);
        if (object.value("event").toString() != QLatin1String("events-dropped"))
            continue;
        ++reports;
        qint64 inRanges = 0;
        for (const QJsonValue& range : object.value("ranges").toArray()) {
            for (qint64 seq = range[0].toInteger(); seq <= range[1].toInteger(); ++seq) {
                QVERIFY2(!accounted.contains(seq), "a seq told dropped twice, or dropped and kept");
                accounted.insert(seq);
                ++inRanges;
            }
        }
        QCOMPARE(inRanges, object.value("count").toInteger());
        QCOMPARE(object.value("first_seq").toInteger(),
                 object.value("ranges").toArray().first()[0].toInteger());
        told += inRanges;
    }
    // One report for the whole of it, however many drops there were.
    QCOMPARE(reports, 1);
    for (const qint64 seq : seqs)
        QVERIFY2(accounted.contains(seq),
                 qPrintable(QStringLiteral("seq %1 lost untold").arg(seq)));
    QVERIFY(told > 0);
    // The newest is kept.
    QVERIFY(std::any_of(left.cbegin(), left.cend(),
                        [](const auto& entry) { return json(entry).value("n").toInt() == 1999; }));
}

void EventJournalTest::badFileMovedAsideNeverDeleted_data()
{
    QTest::addColumn<QString>("damage");
    QTest::newRow("truncated mid-page") << "truncate";
    QTest::newRow("random bytes") << "random";
    QTest::newRow("another program's SQLite file") << "foreign";
}

void EventJournalTest::badFileMovedAsideNeverDeleted()
{
    QFETCH(QString, damage);
    QTemporaryDir dir;
    const QString file = journalFile(dir);
    if (damage == QLatin1String("truncate")) {
        {
            EventJournal journal;
            QVERIFY(journal.open(dir.path()));
            for (int n = 0; n < 400; ++n)
                journal.append("room1", "event", alarm(n));
        }
        QVERIFY(QFileInfo(file).size() > 4 * 4096);
        QVERIFY(QFile::resize(file, 3 * 4096 + 1000));
    } else if (damage == QLatin1String("random")) {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QByteArray bytes(64 * 1024, Qt::Uninitialized);
        QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        out.write(bytes);
    } else {
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"),
                     {file, QStringLiteral("CREATE TABLE notes(text); INSERT INTO notes "
                                           "VALUES('mine');")});
        if (!sqlite.waitForFinished(10000) || sqlite.exitCode() != 0)
            QSKIP("the sqlite3 shell is not installed");
    }
    QFile original(file);
    QVERIFY(original.open(QIODevice::ReadOnly));
    const QByteArray before = original.readAll();
    original.close();

    EventJournal journal;
    const bool onDisk = journal.open(dir.path());
    const QStringList problems = journal.takeProblems();
    QVERIFY2(onDisk, qPrintable(problems.join('\n')));
    QCOMPARE(problems.size(), 1);
    QVERIFY2(problems.first().contains(QLatin1String("not a sound journal")) &&
                 problems.first().contains(QLatin1String("moved aside")),
             qPrintable(problems.first()));
    QVERIFY(!journal.movedAside().isEmpty());
    QFile aside(journal.movedAside());
    QVERIFY(aside.open(QIODevice::ReadOnly));
    QCOMPARE(aside.readAll(), before);
    // A fresh journal in its place, working.
    journal.append("room1", "event", alarm(1));
    QCOMPARE(everything(journal).size(), 1);
    QVERIFY(journal.onDisk());
}

void EventJournalTest::unwritableFolderKeepsEntriesInMemory()
{
    // A folder that cannot be made, even by root: its parent is a file.
    QTemporaryDir dir;
    QFile blocker(dir.filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EventJournal journal;
    QVERIFY(!journal.open(blocker.fileName() + QStringLiteral("/state")));
    QVERIFY(journal.takeProblems().join('\n').contains(QLatin1String("kept in memory")));
    const auto first = journal.append("room1", "event", alarm(1));
    const auto second = journal.append("room1", "event", alarm(2));
    QCOMPARE(second.seq, first.seq + 1);
    QCOMPARE(everything(journal).size(), 2);
    journal.remove(first.id);
    QCOMPARE(everything(journal).size(), 1);
}

void EventJournalTest::removalsLostInACrashOnlySendAgain()
{
    // A child appends, has one removal committed and one only gathered,
    // and dies without closing anything: both appends are kept, the
    // committed removal holds, the gathered one is sent again.
    QTemporaryDir dir;
    const pid_t child = ::fork();
    if (child == 0) {
        EventJournal journal;
        if (!journal.open(dir.path()))
            ::_exit(1);
        const auto a = journal.append("room1", "event", alarm(1));
        const auto b = journal.append("room1", "event", alarm(2));
        journal.append("room1", "event", alarm(3));
        journal.remove(a.id);
        journal.flushRemovals();
        journal.remove(b.id);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EventJournal journal;
    QVERIFY(journal.open(dir.path()));
    QList<int> left;
    for (const auto& entry : everything(journal))
        left << json(entry).value("n").toInt();
    QCOMPARE(left, (QList<int>{2, 3}));
}

void EventJournalTest::oneGatewayPerJournal()
{
    // A second gateway of the unit on the same folder keeps to memory
    // instead of sending the first one's entries as its own.
    QTemporaryDir dir;
    EventJournal first;
    QVERIFY(first.open(dir.path()));
    first.append("room1", "event", alarm(1));
    EventJournal second;
    QVERIFY(!second.open(dir.path()));
    QVERIFY(second.takeProblems().join('\n').contains(QLatin1String("in use by another gateway")));
    QVERIFY(everything(second).isEmpty());
    second.append("room1", "event", alarm(2));
    QCOMPARE(everything(first).size(), 1);
}

void EventJournalTest::seqNeverRepeatsAfterMemory_data()
{
    QTest::addColumn<int>("restartsStillFull");
    QTest::newRow("restarted with room again") << 0;
    QTest::newRow("restarted while still full, then with room") << 1;
    QTest::newRow("restarted twice while still full, then with room") << 2;
}

void EventJournalTest::seqNeverRepeatsAfterMemory()
{
    // The disk fills up (a stand-in: RLIMIT_FSIZE at 64 bytes, so that the
    // journal's files cannot grow, as on a full disk): the journal goes on
    // in memory, handing out seqs its file never hears of, far faster than
    // one a millisecond. However often the gateway restarts, with the disk
    // full or enlarged, no seq comes again and none goes back, and the
    // first of each stream after such a restart says that it jumped.
    QFETCH(int, restartsStillFull);
    QTemporaryDir dir;
    FileSizeLimit limit;
    qint64 highest = 0;
    QSet<qint64> given;
    const auto take = [&](const EventJournal::Entry& entry) {
        QVERIFY2(!given.contains(entry.seq), qPrintable(QString::number(entry.seq)));
        QVERIFY2(entry.seq > highest,
                 qPrintable(QStringLiteral("%1 after %2").arg(entry.seq).arg(highest)));
        given.insert(entry.seq);
        highest = entry.seq;
    };
    {
        EventJournal journal;
        QVERIFY(journal.open(dir.path()));
        for (int n = 0; n < 3; ++n)
            take(journal.append("room1", "event", alarm(n)));
        QVERIFY(limit.set(64));
        for (int n = 0; n < 500; ++n)
            take(journal.append("room1", "event", alarm(n)));
        QVERIFY(!journal.onDisk());
        QCOMPARE(journal.place(), EventJournal::Place::Memory);
        QVERIFY2(journal.takeProblems().join('\n').contains(QLatin1String("kept in memory")),
                 "no word of the fall-back");
    }
    for (int restart = 0; restart <= restartsStillFull; ++restart) {
        const bool room = restart == restartsStillFull;
        if (room)
            limit.lift();
        EventJournal journal;
        journal.open(dir.path());
        QCOMPARE(journal.onDisk(), room);
        const auto first = journal.append("room1", "event", alarm(1000 + restart));
        take(first);
        QCOMPARE(json(first).value("seq_jump").toBool(), true);
        for (int n = 0; n < 300; ++n) {
            const auto entry = journal.append("room1", "event", alarm(n));
            take(entry);
            QVERIFY(!json(entry).contains("seq_jump"));
        }
    }
}

void EventJournalTest::stateTellsWhereAndFull()
{
    QTemporaryDir dir;
    EventJournal journal;
    constexpr qint64 kBound = 16 * 1024;
    QVERIFY(journal.open(dir.path(), kBound));
    QCOMPARE(journal.place(), EventJournal::Place::Disk);
    QVERIFY(!journal.isFull());
    for (int n = 0; n < 400 && !journal.isFull(); ++n)
        journal.append("room1", "event", alarm(n));
    QVERIFY(journal.isFull());
    // Full until it has drained to half its bound.
    for (const auto& entry : everything(journal))
        journal.remove(entry.id);
    journal.flushRemovals();
    QVERIFY(!journal.isFull());

    FileSizeLimit limit;
    QVERIFY(limit.set(64));
    for (int n = 0; n < 5; ++n)
        journal.append("room1", "event", alarm(n));
    limit.lift();
    QCOMPARE(journal.place(), EventJournal::Place::Memory);
    QVERIFY2(!journal.memoryReason().isEmpty(), "no reason for the memory");
}

QTEST_GUILESS_MAIN(EventJournalTest)
#include "tst_eventjournal.moc"
