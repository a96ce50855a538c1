/*
 * Stores messages until they are acknowledged, in an SQLite file or, once that cannot serve, in a
 * deque in memory, and numbers them per unit and leaf. open() takes the lock, reads the seq floor,
 * opens the file and settles the floor, in that order. append() then gives each entry its seq,
 * stores it and makes room, while after() reads entries on in id order. remove() on disk only
 * queues an id, and flushRemovals() deletes the queue in one transaction. A null m_db is the
 * switch to memory that the methods test, and since a failing call can cause that switch midway,
 * several test it again after calling another method.
 */
#include "EventJournal.h"

#include "UnitJson.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The journal's layout; a file with another number is not read.
constexpr int kSchemaVersion = 1;
// Dropping goes down this far below the bound, so that a full journal does
// not drop (and tell) at every entry.
constexpr qint64 kRoomPercent = 90;

// Extended result codes keep the primary code in their low byte: SQLITE_CORRUPT_INDEX is 779, and
// 779 & 0xff gives 11, SQLITE_CORRUPT.
bool isCorruption(int rc)
{
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// An events-dropped report, which is never dropped itself.
#define REPORT_TEST "leaf = 'event' AND CAST(payload AS TEXT) LIKE '%\"events-dropped\"%'"

// The counterpart of REPORT_TEST for entries in memory. It matches the text without parsing it, so
// it relies on the payload being written without a space after the colon.
bool isReport(const QByteArray& payload)
{
    return payload.contains("\"event\":\"events-dropped\"");
}

QString columnText(sqlite3_stmt* statement, int column)
{
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
}

// The QByteArray takes a copy, because SQLite's pointer is only good until the statement is
// stepped, reset or finalized.
QByteArray columnBlob(sqlite3_stmt* statement, int column)
{
    return QByteArray(static_cast<const char*>(sqlite3_column_blob(statement, column)),
                      sqlite3_column_bytes(statement, column));
}

// The key of m_nextSeq and m_jumped: unit "a" and leaf "event" give "a/event".
QString keyOf(const QString& unit, const QString& leaf)
{
    return unit + QLatin1Char('/') + leaf;
}

} // namespace

EventJournal::EventJournal() = default;

// The queued removals need the open database, so they go first; without them, acknowledged entries
// would be sent again after the next start. The lock is released last, when this process no longer
// touches the journal.
EventJournal::~EventJournal()
{
    flushRemovals();
    closeDb();
    if (m_mark >= 0)
        ::close(m_mark);
    if (m_lock >= 0)
        ::close(m_lock);
}

// Milliseconds since 1970, used as the first seq of a stream with nothing saved and as the floor
// when the floor file is not sound.
qint64 EventJournal::firstSeq()
{
    return QDateTime::currentMSecsSinceEpoch();
}

bool EventJournal::open(const QString& folder, qint64 maxBytes)
{
    // A zero or negative bound would have makeRoom() drop entries as soon as they arrive, so it is
    // at least 4096 bytes.
    m_maxBytes = std::max<qint64>(maxBytes, 4096);
    if (folder.isEmpty()) {
        toMemory(QStringLiteral("no state folder"));
        return false;
    }
    const QDir dir(folder);
    if (!dir.exists() && !QDir().mkpath(folder)) {
        toMemory(QStringLiteral("the folder %1 cannot be made").arg(folder));
        return false;
    }
    // Narrowed to the owner even when the folder was there before. A failure here does not stop
    // the opening.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    m_path = dir.filePath(QLatin1String(kFileName));
    // One gateway per journal: a second one of the same unit (by hand,
    // beside the service) would send the first one's entries as its own.
    const QByteArray lockName = QFile::encodeName(m_path + QStringLiteral(".lock"));
    // The lock is on a file of its own, which keeps its name when the journal is moved aside
    // below. LOCK_NB makes a second gateway fail at once with EWOULDBLOCK instead of waiting, and
    // O_CLOEXEC keeps started programs from inheriting the lock.
    m_lock = ::open(lockName.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lock < 0 || ::flock(m_lock, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since close() may overwrite errno.
        const int error = errno;
        if (m_lock >= 0)
            ::close(m_lock);
        m_lock = -1;
        toMemory(error == EWOULDBLOCK
                     ? QStringLiteral("%1 is in use by another gateway of this unit").arg(m_path)
                     : QStringLiteral("%1.lock: %2")
                           .arg(m_path, QString::fromLocal8Bit(std::strerror(error))));
        // Cleared only after the message was built from it. The floor file is not opened on this
        // path, so the one belonging to the lock's holder stays as it is.
        m_path.clear();
        return false;
    }
    // From here on every way out passes settleFloor(), so that nextSeq() has a valid floor whether
    // the journal ends up on disk or in memory.
    openMark();
    QString why;
    bool corrupt = false;
    if (openFile(m_path, &why, &corrupt))
        return settleFloor(), true;
    // Only a file that is damaged or of another layout is moved. After other errors, such as a
    // busy or unreadable file, it stays where it is and the journal goes to memory.
    if (corrupt) {
        // Kept for whoever wants to look into it; a fresh journal takes its
        // place.
        const QString aside =
            m_path + QStringLiteral(".bad-") +
            QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"));
        bool moved = QFile::rename(m_path, aside);
        // The write-ahead log can hold committed entries that are not in the main file yet, and it
        // must not lie beside the new journal. The parts get the new name plus their suffix, so
        // SQLite still finds them together.
        for (const char* part : {"-wal", "-shm"}) {
            const QString file = m_path + QLatin1String(part);
            if (QFile::exists(file))
                moved = QFile::rename(file, aside + QLatin1String(part)) && moved;
        }
        if (moved) {
            m_movedAside = aside;
            m_problems << QStringLiteral("journal %1 is not a sound journal (%2); moved aside to "
                                         "%3, a new one begins")
                              .arg(m_path, why, aside);
            QString again;
            bool stillCorrupt = false;
            if (openFile(m_path, &again, &stillCorrupt))
                return settleFloor(), true;
            why = again;
        } else {
            why += QStringLiteral(", and it cannot be moved aside");
        }
    }
    toMemory(QStringLiteral("%1: %2").arg(m_path, why));
    settleFloor();
    return false;
}

// Reads the floor below which no seq may be given out. The file has one fixed-length line: the
// head, the number, spaces as padding, and a newline as the last byte. Anything else leaves
// m_markSound false, and settleFloor() then takes the clock.
void EventJournal::openMark()
{
    const QByteArray name = QFile::encodeName(m_path + QLatin1String(kMarkSuffix));
    m_mark = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_mark < 0)
        return;
    char text[kMarkBytes + 1] = {};
    const QByteArray head("tavrel-seq-floor ");
    // A file that was cut short, emptied or only just created gives fewer bytes or no final
    // newline, so it does not pass for a small floor.
    if (::pread(m_mark, text, kMarkBytes, 0) != kMarkBytes || text[kMarkBytes - 1] != '\n')
        return;
    const QByteArray content(text, kMarkBytes);
    if (!content.startsWith(head))
        return;
    bool ok = false;
    const qint64 floor = content.mid(head.size()).trimmed().toLongLong(&ok);
    if (!ok || floor < 0)
        return;
    m_markSound = true;
    m_floor = floor;
}

// Writes the floor over the old one in place and returns true only once it is synced. The caller
// relies on that: a seq handed out ahead of a floor that is not on disk could be given again after
// a power cut.
bool EventJournal::writeMark(qint64 floor)
{
    if (m_mark < 0)
        return false;
    QByteArray text = "tavrel-seq-floor " + QByteArray::number(floor);
    text = text.leftJustified(kMarkBytes - 1, ' ') + '\n';
    if (::pwrite(m_mark, text.constData(), kMarkBytes, 0) == kMarkBytes &&
        ::fdatasync(m_mark) == 0) {
        m_markWritten = floor;
        return true;
    }
    // A floor that cannot be trusted is none: the next start goes by the
    // clock instead.
    if (::ftruncate(m_mark, 0) != 0)
        ::unlink(QFile::encodeName(m_path + QLatin1String(kMarkSuffix)).constData());
    ::close(m_mark);
    // No more attempts in this run: raiseMarkInMemory() returns at once when there is no
    // descriptor.
    m_mark = -1;
    return false;
}

void EventJournal::settleFloor()
{
    if (!m_markSound) {
        // Nothing tells how far an earlier run went beyond what the file
        // holds (an older journal, a floor file lost or cut short): the
        // clock is above it, as long as no stream gave more than one seq a
        // millisecond on average.
        bool streams = false;
        // Decides only whether the jump is worth a message. A new journal has no streams, so
        // nobody's seq moves.
        sqlite3_stmt* any = nullptr;
        if (m_db && prepare(&any, "SELECT count(*) FROM streams") &&
            sqlite3_step(any) == SQLITE_ROW)
            streams = sqlite3_column_int64(any, 0) > 0;
        sqlite3_finalize(any);
        m_floor = std::max(m_floor, firstSeq());
        if (streams)
            m_problems << QStringLiteral("journal: %1%2 is missing or not sound, so every "
                                         "unit's seq moves on to the clock")
                              .arg(m_path, QLatin1String(kMarkSuffix));
    }
    // Writing the settled floor now means that the next start finds a sound file and does not have
    // to move on to the clock again.
    if (m_mark >= 0 && (!m_markSound || m_markWritten != m_floor))
        writeMark(m_floor);
    m_markSound = true;
}

// Writes the floor kMarkReserve ahead so that not every entry costs a sync. With a reserve of R,
// seq 5000 writes 5001+R; seqs up to 5000+R then pass without a write, and 5001+R writes again.
// After a restart the streams begin at the floor or above, so the unused numbers of the reserve
// are skipped. With the database open nothing is needed, as the streams table keeps the next seq.
void EventJournal::raiseMarkInMemory(qint64 seq)
{
    // Seqs the file never hears of: the floor goes ahead of them before
    // any is handed out.
    if (m_db || m_mark < 0 || seq < m_markWritten)
        return;
    if (!writeMark(seq + 1 + kMarkReserve))
        m_problems << QStringLiteral("journal: %1%2 cannot be written, so at the next start "
                                     "every unit's seq moves on to the clock")
                          .arg(m_path, QLatin1String(kMarkSuffix));
}

// Opens, checks and prepares the journal. On false, m_db is null again, `why` has the reason, and
// `corrupt` tells open() whether moving the file aside makes sense.
bool EventJournal::openFile(const QString& file, QString* why, bool* corrupt)
{
    const QByteArray name = QFile::encodeName(file);
    // NOMUTEX leaves out SQLite's own locking of the connection, so it must not be used from two
    // threads at once.
    int rc =
        sqlite3_open_v2(name.constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    const auto fail = [&](int code) {
        *why = m_db ? lastError() : QString::fromUtf8(sqlite3_errstr(code));
        *corrupt = isCorruption(code) || isCorruption(m_db ? sqlite3_extended_errcode(m_db) : 0);
        // The error text and code belong to the connection, so they are read before it is closed.
        closeDb();
        return false;
    };
    if (rc != SQLITE_OK)
        return fail(rc);
    sqlite3_extended_result_codes(m_db, 1);
    // A statement that meets another program's lock waits up to two seconds, blocking the caller,
    // before it fails as busy.
    sqlite3_busy_timeout(m_db, 2000);
    // The checks read the whole file: a truncated or overwritten one shows
    // here, not halfway through a run.
    sqlite3_stmt* check = nullptr;
    // Opening alone does not read the content, so a file that is no database at all is first
    // noticed here or at the step below.
    if (!prepare(&check, "PRAGMA quick_check"))
        return fail(sqlite3_extended_errcode(m_db));
    rc = sqlite3_step(check);
    // A sound file gives the single row "ok"; otherwise the rows describe damage and the first one
    // serves as the reason. The text is copied before the statement is finalized.
    const QString verdict =
        rc == SQLITE_ROW
            ? QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)))
            : QString();
    sqlite3_finalize(check);
    if (rc != SQLITE_ROW)
        return fail(sqlite3_extended_errcode(m_db));
    if (verdict != QLatin1String("ok")) {
        *why = verdict.left(200);
        *corrupt = true;
        closeDb();
        return false;
    }
    sqlite3_stmt* version = nullptr;
    int schema = 0;
    if (prepare(&version, "PRAGMA user_version") && sqlite3_step(version) == SQLITE_ROW)
        schema = sqlite3_column_int(version, 0);
    sqlite3_finalize(version);
    sqlite3_stmt* tables = nullptr;
    int tableCount = 0;
    if (prepare(&tables, "SELECT count(*) FROM sqlite_schema") &&
        sqlite3_step(tables) == SQLITE_ROW)
        tableCount = sqlite3_column_int(tables, 0);
    sqlite3_finalize(tables);
    // A new file has version 0 and no tables, and passes. Version 0 or 2 with tables is somebody
    // else's layout: it counts as corrupt so that open() moves it aside instead of writing into
    // it.
    if (schema != kSchemaVersion && tableCount > 0) {
        *why = QStringLiteral("an SQLite file of another layout (version %1)").arg(schema);
        *corrupt = true;
        closeDb();
        return false;
    }
    // Only now is the file changed.
    if (!exec("PRAGMA journal_mode=WAL") || !exec("PRAGMA synchronous=FULL") ||
        !exec("PRAGMA journal_size_limit=4194304"))
        return fail(sqlite3_extended_errcode(m_db));

    // AUTOINCREMENT keeps SQLite from giving a deleted row's id to a new one, so a late remove()
    // cannot hit another entry. The streams table is separate so that numbering goes on when all
    // entries of a stream have been delivered and deleted.
    if (!exec("CREATE TABLE IF NOT EXISTS entries(id INTEGER PRIMARY KEY AUTOINCREMENT, "
              "unit TEXT NOT NULL, leaf TEXT NOT NULL, seq INTEGER NOT NULL, "
              "payload BLOB NOT NULL)") ||
        !exec("CREATE TABLE IF NOT EXISTS streams(unit TEXT NOT NULL, leaf TEXT NOT NULL, "
              "next_seq INTEGER NOT NULL, PRIMARY KEY(unit, leaf))") ||
        !exec(QByteArray("PRAGMA user_version=" + QByteArray::number(kSchemaVersion)).constData()))
        return fail(sqlite3_extended_errcode(m_db));

    // total() gives 0.0 for an empty table, where sum() would give NULL.
    sqlite3_stmt* totals = nullptr;
    if (!prepare(&totals, "SELECT count(*), total(length(payload)) FROM entries") ||
        sqlite3_step(totals) != SQLITE_ROW) {
        sqlite3_finalize(totals);
        return fail(sqlite3_extended_errcode(m_db));
    }
    m_count = sqlite3_column_int64(totals, 0);
    // Payload length plus kEntryOverhead per entry, the same measure that flushRemovals() and
    // dropOldestOnDisk() subtract. Changed in one place only, m_bytes would drift.
    m_bytes = qint64(sqlite3_column_double(totals, 1)) + m_count * kEntryOverhead;
    sqlite3_finalize(totals);

    // Kept for as long as the database is open and reused, so each user resets its statement after
    // stepping. If one fails to prepare, closeDb() finalizes those already made.
    if (!prepare(&m_insert,
                 "INSERT INTO entries(unit, leaf, seq, payload) VALUES(?1, ?2, ?3, ?4)") ||
        !prepare(&m_saveSeq,
                 "INSERT INTO streams(unit, leaf, next_seq) VALUES(?1, ?2, ?3) "
                 "ON CONFLICT(unit, leaf) DO UPDATE SET next_seq = excluded.next_seq") ||
        !prepare(&m_select, "SELECT id, unit, leaf, seq, payload FROM entries WHERE id > ?1 "
                            "ORDER BY id LIMIT ?2") ||
        !prepare(&m_delete, "DELETE FROM entries WHERE id = ?1"))
        return fail(sqlite3_extended_errcode(m_db));
    return true;
}

bool EventJournal::exec(const char* sql)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// On failure SQLite sets the statement to null, and finalizing null does nothing, so callers
// finalize without asking.
bool EventJournal::prepare(sqlite3_stmt** statement, const char* sql)
{
    return sqlite3_prepare_v2(m_db, sql, -1, statement, nullptr) == SQLITE_OK;
}

QString EventJournal::lastError() const
{
    return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QString();
}

// Can be called twice, as everything is set to null. Statements go before the connection, which
// otherwise would stay open behind the scenes until the last one is finalized.
void EventJournal::closeDb()
{
    for (sqlite3_stmt** statement : {&m_insert, &m_saveSeq, &m_select, &m_delete}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    if (m_db) {
        sqlite3_close_v2(m_db);
        m_db = nullptr;
    }
}

// A row of "SELECT id, unit, leaf, seq, payload" (the payload column may
// give a length instead: then it is left empty).
EventJournal::Entry EventJournal::rowEntry(sqlite3_stmt* row)
{
    Entry entry;
    entry.id = sqlite3_column_int64(row, 0);
    entry.unit = columnText(row, 1);
    entry.leaf = columnText(row, 2);
    entry.seq = sqlite3_column_int64(row, 3);
    if (sqlite3_column_type(row, 4) == SQLITE_BLOB)
        entry.payload = columnBlob(row, 4);
    return entry;
}

// Changes over to memory for the rest of the run; only open() brings a database back. Callers
// build `why` beforehand, because the connection's error text is gone after closeDb().
void EventJournal::toMemory(const QString& why)
{
    // What the file still gives is taken along, up to the memory bound.
    if (m_db) {
        // The totals are counted anew from the rows that can really be read, since a damaged file
        // may give only some of them.
        m_memory.clear();
        m_count = 0;
        m_bytes = 0;
        m_lastId = 0;
        sqlite3_stmt* all = nullptr;
        if (prepare(&all, "SELECT id, unit, leaf, seq, payload FROM entries ORDER BY id")) {
            while (sqlite3_step(all) == SQLITE_ROW) {
                Entry entry = rowEntry(all);
                // Already acknowledged, its deletion just not committed yet: taking it along would
                // send it again.
                if (m_removals.contains(entry.id))
                    continue;
                m_lastId = entry.id;
                m_bytes += weight(entry);
                ++m_count;
                m_memory.push_back(std::move(entry));
            }
        }
        sqlite3_finalize(all);
        m_removals.clear();
        closeDb();
    }
    m_memoryReason = why;
    m_problems << QStringLiteral("journal: %1; events are kept in memory instead (at most %2 MB) "
                                 "until the gateway restarts, and lost if it stops before the "
                                 "broker has them")
                      .arg(why)
                      .arg(kMaxMemoryBytes >> 20);
    // When the change comes from within makeRoom(), m_dropping is set and this call returns at
    // once; the outer one then drops from memory.
    makeRoom();
}

// Returns the stream's next seq without using it up; append() moves it on. The first call per
// stream looks in the streams table, later ones in m_nextSeq.
qint64 EventJournal::nextSeq(const QString& unit, const QString& leaf)
{
    const QString key = keyOf(unit, leaf);
    if (const auto known = m_nextSeq.constFind(key); known != m_nextSeq.cend())
        return *known;
    qint64 next = 0;
    if (m_db) {
        sqlite3_stmt* find = nullptr;
        if (prepare(&find, "SELECT next_seq FROM streams WHERE unit = ?1 AND leaf = ?2")) {
            const QByteArray u = unit.toUtf8();
            const QByteArray l = leaf.toUtf8();
            // SQLITE_TRANSIENT has SQLite copy the text, as `u` and `l` are gone before the
            // statement is finalized.
            sqlite3_bind_text(find, 1, u.constData(), int(u.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(find, 2, l.constData(), int(l.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(find) == SQLITE_ROW)
                next = sqlite3_column_int64(find, 0);
        }
        sqlite3_finalize(find);
    }
    const qint64 saved = next;
    if (next <= 0)
        next = firstSeq();
    // With 500 saved and a floor of 800 the stream goes on at 800 and counts as jumped; with 900
    // saved it goes on at 900 without a jump. A stream with nothing saved starts at the clock or
    // the floor, whichever is higher, and counts as jumped too.
    next = std::max(next, m_floor);
    if (saved <= 0 || next > saved)
        m_jumped.insert(key);
    m_nextSeq.insert(key, next);
    return next;
}

// Numbers, stores and returns one entry. The seq goes into the payload as well, and the first
// entry after a jump carries seq_jump, so that the gap is not taken for lost entries.
EventJournal::Entry EventJournal::append(const QString& unit, const QString& leaf,
                                         QJsonObject object)
{
    Entry entry;
    entry.unit = unit;
    entry.leaf = leaf;
    entry.seq = nextSeq(unit, leaf);
    object.insert(QStringLiteral("seq"), entry.seq);
    const QString key = keyOf(unit, leaf);
    if (m_jumped.contains(key))
        object.insert(QStringLiteral("seq_jump"), true);
    entry.payload = UnitJson::compact(object);
    m_nextSeq.insert(key, entry.seq + 1);
    // A failed insert was rolled back, so the entry is not among the rows toMemory() takes along.
    // The block below then stores it in memory under the same seq.
    if (QString why; m_db && !insertOnDisk(entry, &why))
        toMemory(QStringLiteral("%1 cannot be written: %2").arg(m_path, why));
    m_jumped.remove(key);
    if (!m_db) {
        // Before the entry is stored, and so before anyone can send it.
        raiseMarkInMemory(entry.seq);
        entry.id = ++m_lastId;
        m_memory.push_back(entry);
    }
    ++m_count;
    m_bytes += weight(entry);
    // May append a report through this same method, and may even drop the entry just stored. The
    // returned copy is still whole.
    makeRoom();
    return entry;
}

// Puts the entry and its stream's next seq into one transaction, so that after a crash either both
// are there or neither, and no seq is used twice. BEGIN IMMEDIATE takes the write lock at the
// start, so a busy file shows before anything is written.
bool EventJournal::insertOnDisk(Entry& entry, QString* why)
{
    const QByteArray unit = entry.unit.toUtf8();
    const QByteArray leaf = entry.leaf.toUtf8();
    if (!exec("BEGIN IMMEDIATE")) {
        *why = lastError();
        return false;
    }
    // SQLITE_STATIC makes no copy: the buffers must live until the step is done. The bindings
    // outlast this call, so each call binds every parameter again before stepping.
    sqlite3_bind_text(m_insert, 1, unit.constData(), int(unit.size()), SQLITE_STATIC);
    sqlite3_bind_text(m_insert, 2, leaf.constData(), int(leaf.size()), SQLITE_STATIC);
    sqlite3_bind_int64(m_insert, 3, entry.seq);
    sqlite3_bind_blob(m_insert, 4, entry.payload.constData(), int(entry.payload.size()),
                      SQLITE_STATIC);
    bool ok = sqlite3_step(m_insert) == SQLITE_DONE;
    sqlite3_reset(m_insert);
    if (ok) {
        // Read before the next statement, whose own insert into streams would change the last
        // rowid.
        entry.id = sqlite3_last_insert_rowid(m_db);
        sqlite3_bind_text(m_saveSeq, 1, unit.constData(), int(unit.size()), SQLITE_STATIC);
        sqlite3_bind_text(m_saveSeq, 2, leaf.constData(), int(leaf.size()), SQLITE_STATIC);
        sqlite3_bind_int64(m_saveSeq, 3, entry.seq + 1);
        ok = sqlite3_step(m_saveSeq) == SQLITE_DONE;
        sqlite3_reset(m_saveSeq);
    }
    if (ok && exec("COMMIT"))
        return true;
    // The reason of the failed step, not of the roll-back.
    *why = lastError();
    exec("ROLLBACK");
    return false;
}

// Returns entries with an id above `afterId`, oldest first. A caller reads on by passing the last
// id it got.
QList<EventJournal::Entry> EventJournal::after(qint64 afterId, int count)
{
    QList<Entry> entries;
    if (!m_db) {
        for (const Entry& entry : m_memory) {
            if (entry.id <= afterId)
                continue;
            entries.append(entry);
            if (entries.size() >= count)
                break;
        }
        return entries;
    }
    // Entries waiting for deletion are still in the table and would be read again. The flush
    // itself may fail and change to memory, hence the second look at m_db.
    flushRemovals();
    if (!m_db)
        return after(afterId, count);
    sqlite3_bind_int64(m_select, 1, afterId);
    sqlite3_bind_int(m_select, 2, count);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(m_select)) == SQLITE_ROW)
        entries.append(rowEntry(m_select));
    sqlite3_reset(m_select);
    // Rows read so far are discarded and the read starts over in memory, so none comes twice.
    if (rc != SQLITE_DONE) {
        toMemory(QStringLiteral("%1 cannot be read: %2").arg(m_path, lastError()));
        return after(afterId, count);
    }
    return entries;
}

// On disk the entry still counts in m_count and m_bytes until the next flush. An unknown id is
// ignored, since an entry can be dropped while its acknowledgement is on the way.
void EventJournal::remove(qint64 id)
{
    if (m_db) {
        m_removals.insert(id);
        return;
    }
    const auto found = std::find_if(m_memory.begin(), m_memory.end(),
                                    [id](const Entry& entry) { return entry.id == id; });
    if (found == m_memory.end())
        return;
    m_bytes -= weight(*found);
    --m_count;
    m_memory.erase(found);
    updateFull();
}

void EventJournal::flushRemovals()
{
    if (!m_db || m_removals.isEmpty())
        return;
    // A removal lost in a power cut sends its entry once more: no sync.
    exec("PRAGMA synchronous=NORMAL");
    // The sync level is changed outside the transaction because SQLite refuses to change it inside
    // one. Both ways out set it back to FULL, which new entries need.
    bool ok = exec("BEGIN IMMEDIATE");
    sqlite3_stmt* size = nullptr;
    ok = ok && prepare(&size, "SELECT length(payload) FROM entries WHERE id = ?1");
    qint64 freed = 0;
    qint64 removed = 0;
    for (const qint64 id : std::as_const(m_removals)) {
        if (!ok)
            break;
        // Only rows that are still there are subtracted: with 5 and 6 queued and 5 dropped
        // earlier, one entry is taken off the totals, not two.
        sqlite3_bind_int64(size, 1, id);
        if (sqlite3_step(size) == SQLITE_ROW) {
            freed += sqlite3_column_int64(size, 0) + kEntryOverhead;
            ++removed;
        }
        sqlite3_reset(size);
        sqlite3_bind_int64(m_delete, 1, id);
        ok = sqlite3_step(m_delete) == SQLITE_DONE;
        sqlite3_reset(m_delete);
    }
    sqlite3_finalize(size);
    ok = ok && exec("COMMIT");
    if (!ok) {
        // Read before ROLLBACK replaces it. m_removals is left filled so that toMemory() can skip
        // those entries.
        const QString why = lastError();
        exec("ROLLBACK");
        exec("PRAGMA synchronous=FULL");
        toMemory(QStringLiteral("%1 cannot be written: %2").arg(m_path, why));
        return;
    }
    exec("PRAGMA synchronous=FULL");
    m_removals.clear();
    m_bytes -= freed;
    m_count -= removed;
    updateFull();
}

// makeRoom() sets m_full at the first drop, and it is cleared only at kFullUntilPercent of the
// bound, so the state does not flip back and forth around the limit.
void EventJournal::updateFull()
{
    if (m_full && m_bytes <= limit() * kFullUntilPercent / 100)
        m_full = false;
}

// Drops the oldest entries once the bound is passed and appends one events-dropped report per
// affected unit.
void EventJournal::makeRoom()
{
    // The reports below go through append(), which calls makeRoom() again; m_dropping stops that
    // from nesting. So the total may stand a little above the target afterwards.
    if (m_dropping || m_bytes <= limit())
        return;
    m_dropping = true;
    QList<Entry> dropped;
    if (m_db)
        dropOldestOnDisk(&dropped);
    if (!m_db)
        dropOldestInMemory(&dropped);
    m_droppedTotal += dropped.size();
    if (!dropped.isEmpty())
        m_full = true;
    // Per unit: the seqs of the events that went, and what else went.
    struct Loss {
        QList<qint64> seqs;
        QMap<QString, qint64> others;
    };
    QMap<QString, Loss> losses;
    for (const Entry& entry : std::as_const(dropped)) {
        Loss& loss = losses[entry.unit];
        // Events are told by seq, other leaves only by their number.
        if (entry.leaf == QLatin1String("event"))
            loss.seqs << entry.seq;
        else
            ++loss.others[entry.leaf];
    }
    for (auto loss = losses.begin(); loss != losses.end(); ++loss) {
        // The unit's report still waiting here is replaced: what it told,
        // and its own seq, which now never goes out, are told by the new
        // one. So the reports of a long outage stay one.
        if (std::optional<Entry> earlier = takeReport(loss.key())) {
            const QJsonObject told = QJsonDocument::fromJson(earlier->payload).object();
            for (const auto& range : reportRanges(told)) {
                for (qint64 seq = range.first; seq <= range.second; ++seq)
                    loss->seqs << seq;
            }
            loss->seqs << earlier->seq;
            for (auto it = told.constBegin(); it != told.constEnd(); ++it) {
                // "_dropped" has eight characters, so chopping them gives back the leaf, whose
                // earlier number is added to the new one.
                if (it.key().endsWith(QLatin1String("_dropped")))
                    loss->others[it.key().chopped(8)] += it.value().toInteger();
            }
        }
        // Joining neighbours needs ascending seqs without repeats: 6, 4, 5, 9 become [4,6] and
        // [9,9].
        std::sort(loss->seqs.begin(), loss->seqs.end());
        loss->seqs.erase(std::unique(loss->seqs.begin(), loss->seqs.end()), loss->seqs.end());
        QList<std::pair<qint64, qint64>> ranges;
        for (const qint64 seq : std::as_const(loss->seqs)) {
            if (!ranges.isEmpty() && ranges.last().second + 1 == seq)
                ranges.last().second = seq;
            else
                ranges.append({seq, seq});
        }
        // A bounded list: beyond it the last ranges join, the seqs between
        // them (delivered ones) told as dropped too.
        while (ranges.size() > kMaxReportRanges) {
            // [1,2] and [5,5] become [1,5]. The count is taken afterwards from the joined ranges,
            // five here, so that it agrees with the list.
            ranges[ranges.size() - 2].second = ranges.last().second;
            ranges.removeLast();
        }
        qint64 count = 0;
        QJsonArray list;
        for (const auto& range : std::as_const(ranges)) {
            count += range.second - range.first + 1;
            list.append(QJsonArray{range.first, range.second});
        }
        QJsonObject report{
            {QStringLiteral("event"), QStringLiteral("events-dropped")},
            {QStringLiteral("time"), UnitJson::isoTime(QDateTime::currentDateTime())},
            {QStringLiteral("count"), count},
            {QStringLiteral("limit_bytes"), limit()},
        };
        // When only other leaves lost entries there is no range to tell.
        if (!ranges.isEmpty()) {
            report.insert(QStringLiteral("first_seq"), ranges.first().first);
            report.insert(QStringLiteral("last_seq"), ranges.last().second);
            report.insert(QStringLiteral("ranges"), list);
        }
        for (auto other = loss->others.cbegin(); other != loss->others.cend(); ++other)
            report.insert(other.key() + QStringLiteral("_dropped"), other.value());
        append(loss.key(), QStringLiteral("event"), report);
    }
    if (!dropped.isEmpty())
        m_problems << QStringLiteral("journal full (%1 MB): the %2 oldest entries dropped")
                          .arg(double(limit()) / (1 << 20), 0, 'f', 1)
                          .arg(dropped.size());
    m_dropping = false;
}

// Reads the ranges back from an earlier report. A missing list gives none, and a malformed pair
// reads as 0 and is left out by the check on `first`.
QList<std::pair<qint64, qint64>> EventJournal::reportRanges(const QJsonObject& report)
{
    QList<std::pair<qint64, qint64>> ranges;
    for (const QJsonValue& range : report.value(QStringLiteral("ranges")).toArray()) {
        const QJsonArray pair = range.toArray();
        const qint64 first = pair.at(0).toInteger();
        const qint64 last = pair.at(1).toInteger();
        // Only what this journal wrote: a range is never long.
        if (pair.size() == 2 && first > 0 && last >= first && last - first < (qint64(1) << 32))
            ranges.append({first, last});
    }
    return ranges;
}

// Takes the unit's newest waiting report out of the journal and returns it, with the totals
// lowered to match.
std::optional<EventJournal::Entry> EventJournal::takeReport(const QString& unit)
{
    std::optional<Entry> found;
    if (m_db) {
        sqlite3_stmt* find = nullptr;
        if (prepare(&find, "SELECT id, seq, payload FROM entries WHERE unit = ?1 AND " REPORT_TEST
                           " ORDER BY id DESC LIMIT 1")) {
            const QByteArray u = unit.toUtf8();
            sqlite3_bind_text(find, 1, u.constData(), int(u.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(find) == SQLITE_ROW) {
                Entry entry;
                entry.id = sqlite3_column_int64(find, 0);
                entry.unit = unit;
                entry.leaf = QStringLiteral("event");
                entry.seq = sqlite3_column_int64(find, 1);
                entry.payload = columnBlob(find, 2);
                found = entry;
            }
        }
        sqlite3_finalize(find);
        if (found) {
            sqlite3_bind_int64(m_delete, 1, found->id);
            const bool deleted = sqlite3_step(m_delete) == SQLITE_DONE;
            sqlite3_reset(m_delete);
            // The old report is still in the file and will go out itself, so its losses must not
            // be told by the new one as well.
            if (!deleted)
                return std::nullopt;
        }
    } else {
        for (auto it = m_memory.end(); it != m_memory.begin();) {
            --it;
            if (it->unit == unit && it->leaf == QLatin1String("event") && isReport(it->payload)) {
                found = *it;
                m_memory.erase(it);
                break;
            }
        }
    }
    if (found) {
        m_bytes -= weight(*found);
        --m_count;
    }
    return found;
}

void EventJournal::dropOldestOnDisk(QList<Entry>* dropped)
{
    // Acknowledged entries go first, so that they free room and are not reported as lost. If that
    // alone reaches the target, nothing is dropped.
    flushRemovals();
    if (!m_db)
        return;
    // With a bound of 1,000,000 bytes, dropping goes on down to 900,000.
    const qint64 target = limit() * kRoomPercent / 100;
    sqlite3_stmt* oldest = nullptr;
    // The reports of earlier drops stay: small, and the only word of what
    // went.
    if (!prepare(&oldest, "SELECT id, unit, leaf, seq, length(payload) FROM entries WHERE NOT "
                          "(" REPORT_TEST ") ORDER BY id")) {
        sqlite3_finalize(oldest);
        return;
    }
    // Counted on a copy: m_bytes must not change until the deletion has succeeded.
    qint64 bytes = m_bytes;
    qint64 lastId = 0;
    while (bytes > target && sqlite3_step(oldest) == SQLITE_ROW) {
        Entry entry = rowEntry(oldest);
        bytes -= sqlite3_column_int64(oldest, 4) + kEntryOverhead;
        lastId = entry.id;
        dropped->append(std::move(entry));
    }
    sqlite3_finalize(oldest);
    if (dropped->isEmpty())
        return;
    sqlite3_stmt* drop = nullptr;
    // The same filter as in the query above, with ids in ascending order, so exactly the listed
    // rows are deleted.
    bool ok = prepare(&drop, "DELETE FROM entries WHERE id <= ?1 AND NOT (" REPORT_TEST ")");
    if (ok) {
        sqlite3_bind_int64(drop, 1, lastId);
        ok = sqlite3_step(drop) == SQLITE_DONE;
    }
    sqlite3_finalize(drop);
    if (!ok) {
        // Nothing was deleted, so nothing may be reported. makeRoom() sees that the database is
        // gone and drops from memory instead.
        dropped->clear();
        toMemory(QStringLiteral("%1 cannot be written: %2").arg(m_path, lastError()));
        return;
    }
    m_count -= dropped->size();
    m_bytes = bytes;
}

void EventJournal::dropOldestInMemory(QList<Entry>* dropped)
{
    const qint64 target = limit() * kRoomPercent / 100;
    // Reports met on the way are set aside and put back at the front.
    std::deque<Entry> kept;
    while (m_bytes > target && !m_memory.empty()) {
        Entry& entry = m_memory.front();
        if (isReport(entry.payload)) {
            kept.push_back(std::move(entry));
        } else {
            m_bytes -= weight(entry);
            --m_count;
            // The report needs only unit, leaf and seq. The weight is taken before this, as it
            // depends on the payload.
            entry.payload.clear();
            dropped->append(std::move(entry));
        }
        m_memory.pop_front();
    }
    while (!kept.empty()) {
        // Taken from the back, so the order stays: with reports 3 and 7 set aside, 7 goes to the
        // front first and then 3 before it.
        m_memory.push_front(std::move(kept.back()));
        kept.pop_back();
    }
}
