#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

#include <deque>
#include <optional>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

// What the gateway owes the broker: events, command refusals and the
// status samples of an outage, each kept until the broker has acknowledged
// it. An entry belongs to a unit and goes to one topic leaf ("event",
// "error", "history"); it carries `seq`, a number of its unit and leaf that
// only grows, also across restarts, so that a consumer can drop the copies
// that delivery at least once allows.
//
// The entries live in an SQLite file in WAL mode. An entry is committed
// with synchronous=FULL (the WAL synced) before it is handed to the broker,
// so a power cut loses nothing already added; removals after the broker's
// acknowledgement are gathered and committed together without a sync, as
// one lost in a power cut only sends that entry again.
//
// The journal is bounded: past maxBytes (payloads plus kEntryOverhead each)
// the oldest entries go, down to 90 % of it, and each unit that lost some
// gets an "events-dropped" event that says how many and which seq
// ("ranges", and their span in first_seq and last_seq). Such a report is
// never dropped itself; a newer one replaces it while it waits here, and
// tells what it told and its seq as well.
//
// When the file cannot serve (a folder that cannot be written, a full
// disk, a file that is no journal) the entries are kept in memory instead,
// at most kMaxMemoryBytes, for the rest of the run; problems() says why,
// once. A file that is not a sound journal is moved aside, never deleted.
//
// A stream's seq never comes again and never goes back, also across a
// fall-back to memory and restarts: beside the file, journal.sqlite.seq
// (64 bytes, written in place, so it takes no room a full disk lacks)
// holds a floor that every stream starts above. In memory the journal
// raises it ahead of the seqs it hands out (kMarkReserve at a time), and a
// journal that finds it missing or unsound while its streams are not new
// moves every stream on to the clock (ms since 1970). The first entry of
// a stream whose seq does not follow its last one carries "seq_jump":true.
class EventJournal {
public:
    static constexpr qint64 kDefaultMaxBytes = 64LL * 1024 * 1024;
    static constexpr qint64 kMaxMemoryBytes = 8LL * 1024 * 1024;
    static constexpr qint64 kEntryOverhead = 64;
    static constexpr const char* kFileName = "journal.sqlite";
    // Seq ranges one events-dropped report lists at most.
    static constexpr int kMaxReportRanges = 64;
    // The seq floor file beside the journal, and how far ahead of the seqs
    // given in memory its floor is raised (one write and sync per so many).
    static constexpr const char* kMarkSuffix = ".seq";
    static constexpr int kMarkBytes = 64;
    static constexpr qint64 kMarkReserve = 1024;
    // Full (dropping the oldest for room) until drained to this part of
    // the bound.
    static constexpr qint64 kFullUntilPercent = 50;

    enum class Place { Disk, Memory };

    struct Entry {
        qint64 id = 0;
        QString unit;
        QString leaf;
        qint64 seq = 0;
        QByteArray payload;
    };

    EventJournal();
    ~EventJournal();
    EventJournal(const EventJournal&) = delete;
    EventJournal& operator=(const EventJournal&) = delete;

    // Opens the journal in `folder` (made when missing), or keeps the
    // entries in memory when `folder` is empty or the file cannot serve.
    // True when on disk.
    bool open(const QString& folder, qint64 maxBytes = kDefaultMaxBytes);
    bool onDisk() const { return m_db != nullptr; }
    Place place() const { return m_db ? Place::Disk : Place::Memory; }
    // Why the entries are kept in memory (empty on disk).
    QString memoryReason() const { return m_db ? QString() : m_memoryReason; }
    // The bound was reached and the oldest entries dropped, and the journal
    // has not drained to kFullUntilPercent of it since.
    bool isFull() const { return m_full; }
    QString path() const { return m_path; }
    // A corrupt journal set aside on opening: where it went (empty if none).
    QString movedAside() const { return m_movedAside; }

    // Adds an entry: `object` with "seq" set to the entry's number.
    Entry append(const QString& unit, const QString& leaf, QJsonObject object);
    // Up to `count` entries after the entry `afterId`, oldest first.
    QList<Entry> after(qint64 afterId, int count);
    // The broker has the entry: it goes with the next flush.
    void remove(qint64 id);
    // Commits the removals gathered.
    void flushRemovals();

    qint64 count() const { return m_count; }
    qint64 bytes() const { return m_bytes; }
    // Entries dropped for room since the journal was opened.
    qint64 droppedTotal() const { return m_droppedTotal; }
    // What went wrong since the last call, one line each, for the log.
    QStringList takeProblems() { return std::exchange(m_problems, {}); }

    // The first seq of a stream new to the journal: the time in ms since
    // 1970, so that it lies above any seq an earlier journal (lost or set
    // aside) handed out, as long as that one gave fewer than one a ms.
    static qint64 firstSeq();

private:
    static Entry rowEntry(sqlite3_stmt* row);
    bool openFile(const QString& file, QString* why, bool* corrupt);
    bool exec(const char* sql);
    bool prepare(sqlite3_stmt** statement, const char* sql);
    QString lastError() const;
    void closeDb();
    void toMemory(const QString& why);
    void openMark();
    void settleFloor();
    bool writeMark(qint64 floor);
    void raiseMarkInMemory(qint64 seq);
    void updateFull();
    qint64 nextSeq(const QString& unit, const QString& leaf);
    bool insertOnDisk(Entry& entry, QString* why);
    void makeRoom();
    void dropOldestOnDisk(QList<Entry>* dropped);
    void dropOldestInMemory(QList<Entry>* dropped);
    std::optional<Entry> takeReport(const QString& unit);
    static QList<std::pair<qint64, qint64>> reportRanges(const QJsonObject& report);
    qint64 limit() const { return m_db ? m_maxBytes : std::min(m_maxBytes, kMaxMemoryBytes); }
    static qint64 weight(const Entry& entry) { return entry.payload.size() + kEntryOverhead; }

    sqlite3* m_db = nullptr;
    int m_lock = -1; // journal.sqlite.lock, held while the journal is open
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_saveSeq = nullptr;
    sqlite3_stmt* m_select = nullptr;
    sqlite3_stmt* m_delete = nullptr;
    QString m_path;
    QString m_movedAside;
    qint64 m_maxBytes = kDefaultMaxBytes;
    qint64 m_count = 0;
    qint64 m_bytes = 0;
    qint64 m_droppedTotal = 0;
    bool m_dropping = false;
    // The next seq of each "unit/leaf" once looked up.
    QHash<QString, qint64> m_nextSeq;
    QSet<qint64> m_removals;
    // Without a file: the entries in order, and the id given last.
    std::deque<Entry> m_memory;
    qint64 m_lastId = 0;
    QStringList m_problems;
    QString m_memoryReason;
    bool m_full = false;
    // journal.sqlite.seq: its descriptor, whether it held a floor when
    // opened, the floor every stream starts above, and the floor written.
    int m_mark = -1;
    bool m_markSound = false;
    qint64 m_floor = 0;
    qint64 m_markWritten = 0;
    // Streams whose next entry does not follow their last one.
    QSet<QString> m_jumped;
};
