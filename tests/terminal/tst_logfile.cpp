/*
 * Exercises LogFile on real files: the questions asked on opening, chunks written, failed writes,
 * and syncs that run on another thread. init() builds a fresh log wired to scripted prompts, a
 * scripted file dialog and sinks that record announced names and menu states, so a test queues its
 * answers before the call that will ask. FlakyFile makes writes fail and StandInDisk makes syncs
 * fail or hang. Some tests feed the log through a ReceivedTextPipeline, to check that received
 * commands still reach their handlers whatever happens to the log.
 */
#include "LogFile.h"
#include "ReceivedTextPipeline.h"
#include "ScriptedPrompts.h"
#include "TerminalBuffer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

using Answer = UserPrompts::Answer;
using Buttons = UserPrompts::Buttons;
using Icon = UserPrompts::Icon;

namespace {

// A log file whose first `failures` writes fail, after putting `partial`
// bytes of the data into the file, as a disk that fills up part-way would.
class FlakyFile : public QFile {
public:
    FlakyFile(const QString& path, int failures, qint64 partial)
        : QFile(path), m_failures(failures), m_partial(partial)
    {
    }

protected:
    // QIODevice::write() ends up here, so the log meets the failure through its ordinary write
    // call. Once m_failures has counted down to 0, writes go to the real file.
    qint64 writeData(const char* data, qint64 length) override
    {
        if (m_failures == 0)
            return QFile::writeData(data, length);
        --m_failures;
        // The partial bytes go in although the call reports -1, so the log has to remove them
        // before it retries. With a partial of 3, "$c 1297\r\n" leaves "$c " behind.
        if (m_partial > 0)
            QFile::writeData(data, qMin(length, m_partial));
        setErrorString(QStringLiteral("Simulated write failure"));
        return -1;
    }

private:
    int m_failures;
    qint64 m_partial;
};

QByteArray contents(const QString& path)
{
    // Opens a handle of its own, so it sees what has reached the system and not what a QFile still
    // buffers. The marker text keeps a missing file from passing for an empty one.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return file.readAll();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Stand-in for the disk under the log's sync: the real fsync cannot be made
// slow or failing here. It can fail its first `failures` syncs, and it can
// hold every sync until the test opens the gate, as a slow disk would. It
// notes for each sync the thread it ran on, when it began and ended and how
// many bytes the file held.
class StandInDisk {
public:
    using Clock = std::chrono::steady_clock;
    // One finished sync. The start is noted before the wait at the gate and the end after it, so
    // the span includes the time held. A fileSize of -1 means that fstat() failed.
    struct Sync {
        QThread* thread = nullptr;
        Clock::time_point started;
        Clock::time_point ended;
        qint64 fileSize = -1;
        bool failed = false;
    };

    void failFirst(int failures)
    {
        // Sets the count and does not add to it. A sync takes its failure after passing the gate,
        // so a call made while one is held still affects that one.
        std::lock_guard lock(m_mutex);
        m_failures = failures;
    }
    void closeGate()
    {
        std::lock_guard lock(m_mutex);
        m_gateOpen = false;
    }
    void openGate()
    {
        std::lock_guard lock(m_mutex);
        m_gateOpen = true;
        m_changed.notify_all();
    }
    // Syncs begun, whether or not they have ended.
    int started() const
    {
        // syncs() lists a sync once it has ended, so a test that wants to know that one is being
        // held at the gate has to poll this count.
        std::lock_guard lock(m_mutex);
        return m_started;
    }
    // Syncs ended, in order.
    QList<Sync> syncs() const
    {
        std::lock_guard lock(m_mutex);
        return m_syncs;
    }
    // Whether a sync gave up waiting for the gate: the test never came to
    // open it because it was itself kept waiting.
    bool gateTimedOut() const
    {
        std::lock_guard lock(m_mutex);
        return m_gateTimedOut;
    }

    // The returned function captures this disk, which must therefore outlive the log that calls
    // it. It runs on the log's sync thread while the test uses the other methods from its own.
    LogFile::SyncFunction function()
    {
        return [this](int handle, QString* reason) {
            Sync sync;
            sync.thread = QThread::currentThread();
            sync.started = Clock::now();
            // The size is taken before the gate, so it tells what the file held when the sync
            // began, without the chunks written while it was held.
            struct stat status {};
            if (::fstat(handle, &status) == 0)
                sync.fileSize = status.st_size;
            std::unique_lock lock(m_mutex);
            ++m_started;
            // Waiting releases the mutex, so the test can still call started() or openGate().
            // After 20 seconds the sync goes on by itself and sets the flag, so a test that is
            // itself blocked fails instead of hanging.
            if (!m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_gateOpen; }))
                m_gateTimedOut = true;
            sync.failed = m_failures > 0;
            if (sync.failed) {
                --m_failures;
                *reason = QString::fromLatin1(kFailure);
            }
            sync.ended = Clock::now();
            m_syncs.append(sync);
            return !sync.failed;
        };
    }

    static constexpr const char* kFailure = "Stand-in disk: input/output error";

private:
    // Guards the flags, the counts and the list below, which the sync thread changes while the
    // test reads them.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_gateOpen = true;
    bool m_gateTimedOut = false;
    int m_failures = 0;
    int m_started = 0;
    QList<Sync> m_syncs;
};

// Scripted answers, with something run while each box is up, as the nested
// event loop of a real box would run receive events.
class PromptsWithEvents : public ScriptedPrompts {
public:
    Answer message(const QString& text, Buttons buttons, Icon icon) override
    {
        // Runs before the question is recorded and its answer taken, so code called from here does
        // not yet find this box in messages.
        if (whileUp)
            whileUp();
        return ScriptedPrompts::message(text, buttons, icon);
    }
    std::function<void()> whileUp;
};
} // namespace

// Qt Test runs the private slots as tests, apart from init() and cleanup(), which it calls around
// every test and every data row, and the slots ending in _data, which fill the rows for the test
// of the same name.
class TestLogFile : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void newFileIsCreatedAndGrows();
    void existingFile_data();
    void existingFile();
    void cancelInQuestionShowsDialogAgain_data();
    void cancelInQuestionShowsDialogAgain();
    void cancelInDialogChangesNothing();
    void openFailure_data();
    void openFailure();
    void nameWithoutExtension_data();
    void nameWithoutExtension();
    void pipelineChunksLogged();
    void failedWriteRetried_data();
    void failedWriteRetried();
    void failedWriteCancelled();
    void fullDeviceRetriedThenCancelled();
    void chunkHandedInDuringTheBoxFollowsIt();

    void writesDoNotWaitForTheSync();
    void syncsAtMostOnceAnInterval();
    void syncFailureAskedByTheNextChunk_data();
    void syncFailureAskedByTheNextChunk();
    void syncFailureAskedAtClose_data();
    void syncFailureAskedAtClose();
    void chunksWhileTheCloseBoxIsUpAreNotLogged();
    void closedWhileARetriedSyncIsAwaited();

private:
    QString path(const QString& name) const { return m_dir->filePath(name); }
    // Opens a new log on the stand-in disk; returns its path.
    QString openOnStandInDisk();

    // Members are destroyed in reverse order, so the log goes before the disk, the prompts and the
    // folder it uses. cleanup() keeps to the same order.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<PromptsWithEvents> m_prompts;
    std::unique_ptr<StandInDisk> m_disk;
    std::unique_ptr<LogFile> m_log;
    QStringList m_chosen; // answers of the file dialog, empty = cancel
    int m_dialogShown = 0;
    QStringList m_names; // what the log announced as its file name
    // What the log told the menu, in order: true when it opened, false when it closed. Comparing
    // the whole list also catches a state announced twice.
    QList<bool> m_menuStates;
};

void TestLogFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_prompts = std::make_unique<PromptsWithEvents>();
    m_disk = std::make_unique<StandInDisk>();
    m_log = std::make_unique<LogFile>(*m_prompts);
    // The same test object serves all tests and rows, so what an earlier one left in these members
    // has to be cleared here.
    m_chosen.clear();
    m_dialogShown = 0;
    m_names.clear();
    m_menuStates.clear();
    // With m_chosen used up the chooser returns an empty name, which the log takes as a cancelled
    // dialog.
    m_log->setFileChooser([this] {
        ++m_dialogShown;
        return m_chosen.isEmpty() ? QString() : m_chosen.takeFirst();
    });
    m_log->setLogNameSink([this](const QString& name) { m_names.append(name); });
    m_log->setMenuState([this](bool open) { m_menuStates.append(open); });
}

void TestLogFile::cleanup()
{
    // A sync still held at the gate, after a test that failed half-way, would otherwise keep the
    // sync thread waiting for up to 20 seconds.
    m_disk->openGate();
    // The log goes first because its sync function points into m_disk and it asks through
    // m_prompts.
    m_log.reset();
    m_disk.reset();
    m_prompts.reset();
    m_dir.reset();
}

void TestLogFile::newFileIsCreatedAndGrows()
{
    const QString file = path(QStringLiteral("new.log"));
    m_chosen = {file};
    m_log->OpenLogFile();

    QVERIFY(m_log->isLogOpen());
    QVERIFY(m_prompts->messages.isEmpty());
    QCOMPARE(m_names, QStringList{QStringLiteral("new.log")});
    QCOMPARE(m_menuStates, QList<bool>{true});
    // An empty result proves that opening already created the file, since contents() returns its
    // marker for a missing one.
    QCOMPARE(contents(file), QByteArray());

    // Each chunk is in the file as soon as it is written, log still open.
    m_log->WriteLogChunk(QStringLiteral("ab"));
    QCOMPARE(contents(file), QByteArray("ab"));
    m_log->WriteLogChunk(QStringLiteral("c\r\n"));
    QCOMPARE(contents(file), QByteArray("abc\r\n"));

    m_log->CloseLogFile();
    QVERIFY(!m_log->isLogOpen());
    // Closing announces an empty name, which is how the sink learns that there is no log any more.
    QCOMPARE(m_names, (QStringList{QStringLiteral("new.log"), QString()}));
    QCOMPARE(m_menuStates, (QList<bool>{true, false}));
    QCOMPARE(contents(file), QByteArray("abc\r\n"));
}

void TestLogFile::existingFile_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<QByteArray>("expected");
    // The file starts as "old\r\n". After No the chunk "new" is added behind it; after Yes the old
    // bytes are gone and "new" stands alone.
    QTest::newRow("No keeps the old content") << Answer::No << QByteArray("old\r\nnew");
    QTest::newRow("Yes replaces the file") << Answer::Yes << QByteArray("new");
}

void TestLogFile::existingFile()
{
    QFETCH(Answer, answer);
    QFETCH(QByteArray, expected);

    const QString file = path(QStringLiteral("old.log"));
    QVERIFY(writeFile(file, "old\r\n"));
    m_chosen = {file};
    m_prompts->answers = {answer};
    m_log->OpenLogFile();

    QCOMPARE(m_prompts->messages.size(), 1);
    const auto& question = m_prompts->messages.first();
    QCOMPARE(question.text, QStringLiteral("Replace existing file - ") + file + QLatin1Char('?'));
    QCOMPARE(question.buttons, Buttons::YesNoCancel);
    QCOMPARE(question.icon, Icon::Question);
    QVERIFY(m_log->isLogOpen());

    m_log->WriteLogChunk(QStringLiteral("new"));
    QCOMPARE(contents(file), expected);
}

void TestLogFile::cancelInQuestionShowsDialogAgain_data()
{
    QTest::addColumn<bool>("secondChoice");
    QTest::newRow("then cancel in the dialog: no log") << false;
    QTest::newRow("then another file: that one is the log") << true;
}

void TestLogFile::cancelInQuestionShowsDialogAgain()
{
    QFETCH(bool, secondChoice);

    const QString existing = path(QStringLiteral("old.log"));
    QVERIFY(writeFile(existing, "old"));
    const QString other = path(QStringLiteral("other.log"));
    m_chosen = {existing};
    // Without a second choice the list is empty when the dialog comes back, which counts as
    // cancel. The dialog is therefore shown twice in both rows, and the old file keeps its content
    // in both.
    if (secondChoice)
        m_chosen.append(other);
    m_prompts->answers = {Answer::Cancel};
    m_log->OpenLogFile();

    QCOMPARE(m_dialogShown, 2);
    QCOMPARE(m_prompts->messages.size(), 1);
    QCOMPARE(contents(existing), QByteArray("old"));
    QCOMPARE(m_log->isLogOpen(), secondChoice);
    if (secondChoice) {
        QCOMPARE(m_log->fileName(), other);
        QCOMPARE(m_names, QStringList{QStringLiteral("other.log")});
    } else {
        QVERIFY(m_names.isEmpty());
        QVERIFY(m_menuStates.isEmpty());
    }
}

void TestLogFile::cancelInDialogChangesNothing()
{
    // Nothing was put into m_chosen, so the dialog is cancelled at once. No name and no menu state
    // may be announced, as the log never opened.
    m_log->OpenLogFile();
    QCOMPARE(m_dialogShown, 1);
    QVERIFY(!m_log->isLogOpen());
    QVERIFY(m_prompts->messages.isEmpty());
    QVERIFY(m_names.isEmpty());
    QVERIFY(m_menuStates.isEmpty());
}

void TestLogFile::openFailure_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QList<Answer>>("answers");

    // Tests may run as root, who may write anywhere: paths that fail for everyone.
    QTest::newRow("folder under a plain file")
        << QStringLiteral("%1/plain.txt/x.log") << QList<Answer>{};
    // openFailure() makes a folder of this name, so the path exists but cannot be opened for
    // writing. The empty answer list says that no replace question is expected for it.
    QTest::newRow("a folder chosen") << QStringLiteral("%1/folder.log") << QList<Answer>{};
    // Root passes the permission check and the open would succeed, so this row exists for ordinary
    // users alone.
    if (::geteuid() != 0)
        QTest::newRow("folder without write permission")
            << QStringLiteral("%1/locked/x.log") << QList<Answer>{};
    if (QFileInfo::exists(QStringLiteral("/proc/version")))
        QTest::newRow("replace refused by the system")
            << QStringLiteral("/proc/version") << QList<Answer>{Answer::Yes};
}

void TestLogFile::openFailure()
{
    QFETCH(QString, chosen);
    QFETCH(QList<Answer>, answers);

    QVERIFY(writeFile(path(QStringLiteral("plain.txt")), "x"));
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("folder.log")));
    QVERIFY(QDir(m_dir->path()).mkdir(QStringLiteral("locked")));
    QVERIFY(
        QFile::setPermissions(path(QStringLiteral("locked")), QFile::ReadOwner | QFile::ExeOwner));

    // The rows cannot know the temporary folder, which init() makes later, so they carry a marker
    // for it. The /proc path has none and is used as it stands.
    if (chosen.contains(QLatin1String("%1")))
        chosen = chosen.arg(m_dir->path());
    // A failed open must neither leave a new file behind nor remove what was there, so the state
    // before is compared with the state after.
    const bool existed = QFileInfo::exists(chosen);
    m_chosen = {chosen};
    m_prompts->answers = answers;
    m_log->OpenLogFile();

    QVERIFY(!m_log->isLogOpen());
    // The scripted answers go to questions that come before the failure box, which falls back to
    // the default Ok. For /proc/version that makes 1 + 1 = 2 boxes, for the other rows 0 + 1 = 1.
    QCOMPARE(m_prompts->messages.size(), answers.size() + 1);
    const auto& failure = m_prompts->messages.last();
    QCOMPARE(failure.icon, Icon::Exclamation);
    QCOMPARE(failure.buttons, Buttons::Ok);
    QVERIFY2(failure.text.contains(chosen), qPrintable(failure.text));
    QVERIFY(m_names.isEmpty());
    QVERIFY(m_menuStates.isEmpty());
    QCOMPARE(QFileInfo::exists(chosen), existed);
}

void TestLogFile::nameWithoutExtension_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("logName");
    QTest::addColumn<int>("questions");

    QTest::newRow("new name without extension gets .log") << "session"
                                                          << "session.log" << 0;
    QTest::newRow("name ending in a dot gets log") << "session."
                                                   << "session.log" << 0;
    QTest::newRow("other extension kept") << "session.txt"
                                          << "session.txt" << 0;
    // An existing file is found under the name as typed, so no extension is added and the replace
    // question comes once.
    QTest::newRow("existing file without extension used as it is") << "existing"
                                                                   << "existing" << 1;
}

void TestLogFile::nameWithoutExtension()
{
    QFETCH(QString, typed);
    QFETCH(QString, logName);
    QFETCH(int, questions);

    QVERIFY(writeFile(path(QStringLiteral("existing")), ""));
    m_chosen = {path(typed)};
    // Queued for every row, but used up only where the file exists. That file is empty, so keeping
    // it still leaves just "z" at the end.
    m_prompts->answers = {Answer::No};
    m_log->OpenLogFile();

    QVERIFY(m_log->isLogOpen());
    QCOMPARE(m_log->fileName(), path(logName));
    QCOMPARE(m_prompts->messages.size(), questions);
    m_log->WriteLogChunk(QStringLiteral("z"));
    QCOMPARE(contents(path(logName)), QByteArray("z"));
}

void TestLogFile::pipelineChunksLogged()
{
    const QString file = path(QStringLiteral("line.log"));
    m_chosen = {file};
    m_log->OpenLogFile();
    QVERIFY(m_log->isLogOpen());

    TerminalBuffer terminal;
    terminal.text = QStringLiteral("xy");
    ReceivedTextPipeline pipeline;
    pipeline.setTerminal(&terminal);
    pipeline.setLog(m_log.get());

    // The backspace takes the "b" out before the chunk is logged, and the bare CR is logged as CR
    // LF, which gives "ac\r\n".
    pipeline.ProcessReceivedText(QStringLiteral("ab\bc\r"));
    QCOMPARE(contents(file), QByteArray("ac\r\n"));
    pipeline.ProcessReceivedText(QStringLiteral("\n")); // a lone LF is not logged
    QCOMPARE(contents(file), QByteArray("ac\r\n"));
    // A leading backspace erases on screen only: the log keeps what it has.
    pipeline.ProcessReceivedText(QStringLiteral("\bq"));
    QCOMPARE(contents(file), QByteArray("ac\r\nq"));
    // The two Cyrillic letters are logged as one byte each, C6 and E6, as in Windows-1251; UTF-8
    // would take two bytes for each. A CR LF that arrives whole is not doubled.
    pipeline.ProcessReceivedText(QStringLiteral("Жж\r\n"));
    QCOMPARE(contents(file), QByteArray("ac\r\nq\xC6\xE6\r\n"));
}

void TestLogFile::failedWriteRetried_data()
{
    QTest::addColumn<qint64>("partial");
    QTest::newRow("nothing written before the failure") << qint64(0);
    QTest::newRow("part written before the failure") << qint64(3);
}

void TestLogFile::failedWriteRetried()
{
    QFETCH(qint64, partial);

    const QString file = path(QStringLiteral("flaky.log"));
    QVERIFY(writeFile(file, "before\r\n"));
    // The factory supplies the file object that the log opens, here one whose first write fails.
    // It has to be set before OpenLogFile().
    m_log->setFileFactory(
        [partial](const QString& name) { return std::make_unique<FlakyFile>(name, 1, partial); });
    m_chosen = {file};
    // No answers the question about the existing file and Retry the failed write, which accounts
    // for the two boxes counted below.
    m_prompts->answers = {Answer::No, Answer::Retry};
    m_log->OpenLogFile();
    QVERIFY(m_log->isLogOpen());

    ReceivedTextPipeline pipeline;
    pipeline.setLog(m_log.get());
    QStringList handled;
    pipeline.setHandler(QLatin1Char('c'), [&handled](const QString& data) { handled << data; });
    pipeline.ProcessReceivedText(QStringLiteral("$c 1297\r\n"));

    QCOMPARE(m_prompts->messages.size(), 2);
    const auto& failure = m_prompts->messages.last();
    QCOMPARE(failure.buttons, Buttons::RetryCancel);
    QCOMPARE(failure.icon, Icon::Critical);
    QVERIFY2(failure.text.contains(QLatin1String("Simulated write failure")),
             qPrintable(failure.text));
    // With a partial of 3 the failed write left "$c " after the 8 bytes of "before\r\n". The line
    // appears once and whole, so the log went back to 8 bytes before writing again.
    QCOMPARE(contents(file), QByteArray("before\r\n$c 1297\r\n"));
    QVERIFY(m_log->isLogOpen());
    // The handler gets the line once, however often the write was tried.
    QCOMPARE(handled, QStringList{QStringLiteral("1297\r\n")});

    pipeline.ProcessReceivedText(QStringLiteral("next"));
    QCOMPARE(contents(file), QByteArray("before\r\n$c 1297\r\nnext"));
}

void TestLogFile::failedWriteCancelled()
{
    const QString file = path(QStringLiteral("flaky.log"));
    m_log->setFileFactory(
        [](const QString& name) { return std::make_unique<FlakyFile>(name, 1, 2); });
    m_chosen = {file};
    m_prompts->answers = {Answer::Cancel};
    m_log->OpenLogFile();
    QVERIFY(m_log->isLogOpen());

    ReceivedTextPipeline pipeline;
    pipeline.setLog(m_log.get());
    QStringList handled;
    pipeline.setHandler(QLatin1Char('c'), [&handled](const QString& data) { handled << data; });
    pipeline.ProcessReceivedText(QStringLiteral("$c 1297\r\n"));

    QCOMPARE(m_prompts->messages.size(), 1);
    QCOMPARE(m_prompts->messages.first().buttons, Buttons::RetryCancel);
    QVERIFY(!m_log->isLogOpen());
    QCOMPARE(m_menuStates, (QList<bool>{true, false}));
    QCOMPARE(m_names.last(), QString());
    // The failing write had put "$c" into the file. Cancel takes these two bytes out again, so no
    // torn chunk stays in the log.
    QCOMPARE(contents(file), QByteArray());
    // Giving up the log does not cost the received command: its handler still runs.
    QCOMPARE(handled.size(), 1);

    pipeline.ProcessReceivedText(QStringLiteral("more"));
    QCOMPARE(contents(file), QByteArray());
    QCOMPARE(m_prompts->messages.size(), 1);
}

void TestLogFile::fullDeviceRetriedThenCancelled()
{
    const QString full = QStringLiteral("/dev/full");
    if (!QFileInfo::exists(full))
        QSKIP("no /dev/full here");
    // Linux lets this device be opened, but writes to it fail for lack of space, so here the
    // failure comes from the system and not from FlakyFile.
    m_chosen = {full};
    // No to the replace question: the device must never be deleted.
    m_prompts->answers = {Answer::No, Answer::Retry, Answer::Cancel};
    m_log->OpenLogFile();
    QCOMPARE(m_prompts->messages.size(), 1);
    QVERIFY(m_log->isLogOpen());

    m_log->WriteLogChunk(QStringLiteral("data"));

    // One replace question and two write failures, answered with Retry and Cancel. The loop starts
    // at 1 to skip the question.
    QCOMPARE(m_prompts->messages.size(), 3);
    for (int i = 1; i < 3; ++i) {
        QCOMPARE(m_prompts->messages.at(i).buttons, Buttons::RetryCancel);
        QCOMPARE(m_prompts->messages.at(i).icon, Icon::Critical);
        QVERIFY(m_prompts->messages.at(i).text.contains(full));
    }
    QVERIFY(!m_log->isLogOpen());
    QCOMPARE(m_names.last(), QString());
    QVERIFY(QFileInfo::exists(full));
}

void TestLogFile::chunkHandedInDuringTheBoxFollowsIt()
{
    // A caller that does not hold chunks back while the box's event loop
    // runs: its chunk waits for the one in hand and follows it.
    const QString file = path(QStringLiteral("flaky.log"));
    m_log->setFileFactory(
        [](const QString& name) { return std::make_unique<FlakyFile>(name, 1, 2); });
    m_chosen = {file};
    m_log->OpenLogFile();
    QVERIFY(m_log->isLogOpen());

    m_prompts->answers = {Answer::Retry};
    // Hands in a second chunk while the box for the first one is up. Writing it at once would put
    // it ahead of "first", which is still waiting for its retry.
    m_prompts->whileUp = [this] { m_log->WriteLogChunk(QStringLiteral("second")); };
    m_log->WriteLogChunk(QStringLiteral("first"));

    QCOMPARE(m_prompts->messages.size(), 1);
    QCOMPARE(contents(file), QByteArray("firstsecond"));
    QVERIFY(m_log->isLogOpen());
}

QString TestLogFile::openOnStandInDisk()
{
    const QString file = path(QStringLiteral("disk.log"));
    m_log->setSyncFunction(m_disk->function());
    m_chosen = {file};
    m_log->OpenLogFile();
    return file;
}

void TestLogFile::writesDoNotWaitForTheSync()
{
    const QString file = openOnStandInDisk();
    QVERIFY(m_log->isLogOpen());

    // The disk takes as long as the test wants over the first sync.
    m_disk->closeGate();
    m_log->WriteLogChunk(QStringLiteral("a"));
    // Waits until the sync of "a" has begun and noted its size. If "b" were written earlier, the
    // first sync could see more than the 1 byte expected below.
    QTRY_COMPARE(m_disk->started(), 1);

    // Meanwhile chunks are written and can be read at once.
    m_log->WriteLogChunk(QStringLiteral("b"));
    m_log->WriteLogChunk(QStringLiteral("c"));
    QCOMPARE(contents(file), QByteArray("abc"));

    // The close waits for a last sync, so the gate has to be open before it.
    m_disk->openGate();
    m_log->CloseLogFile();
    // Had a write waited for the sync, this thread could not have reached openGate() before the 20
    // seconds ran out, and the flag would be set.
    QVERIFY(!m_disk->gateTimedOut());
    QVERIFY(m_prompts->messages.isEmpty());
    const QList<StandInDisk::Sync> syncs = m_disk->syncs();
    // One sync for "a" and one at the close for "b" and "c", with the file at 1 and then 3 bytes.
    // Both must have run off the test's thread.
    QCOMPARE(syncs.size(), 2);
    for (const StandInDisk::Sync& sync : syncs)
        QVERIFY(sync.thread != QThread::currentThread());
    // The last one, at close, covered every chunk.
    QCOMPARE(syncs.first().fileSize, qint64(1));
    QCOMPARE(syncs.last().fileSize, qint64(3));
    QCOMPARE(contents(file), QByteArray("abc"));
}

void TestLogFile::syncsAtMostOnceAnInterval()
{
    openOnStandInDisk();
    QVERIFY(m_log->isLogOpen());

    // Data keeps coming until the disk has seen three syncs.
    qint64 written = 0;
    QElapsedTimer clock;
    clock.start();
    // The time limit ends the loop if syncs stop coming, and the check after it then fails. The
    // short waits keep data arriving throughout, so that there is always something new to sync.
    while (m_disk->syncs().size() < 3 && clock.elapsed() < 20000) {
        m_log->WriteLogChunk(QStringLiteral("x"));
        ++written;
        QTest::qWait(2);
    }
    const QList<StandInDisk::Sync> syncs = m_disk->syncs();
    QVERIFY(syncs.size() >= 3);
    // The sync thread waits out the interval from the end of one sync: the
    // stand-in's own times lie inside the worker's, so they cannot be closer.
    for (qsizetype i = 1; i < syncs.size(); ++i)
        QVERIFY(syncs.at(i).started - syncs.at(i - 1).ended >= LogFile::kSyncInterval);

    m_log->CloseLogFile();
    // Every chunk is one byte, so the count of chunks is also the file size that the last sync
    // must have seen.
    QCOMPARE(m_disk->syncs().last().fileSize, written);
    QVERIFY(m_prompts->messages.isEmpty());
}

void TestLogFile::syncFailureAskedByTheNextChunk_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<QByteArray>("logged");

    QTest::newRow("Retry: the sync again, then the chunk")
        << 1 << QList<Answer>{Answer::Retry} << QByteArray("a$c 1297\r\n");
    // The interval sync fails first and each Retry runs another: failure, Retry, failure, Retry,
    // failure, Retry, success. Three failures thus need three answers.
    QTest::newRow("Retry until the sync succeeds")
        << 3 << QList<Answer>{Answer::Retry, Answer::Retry, Answer::Retry}
        << QByteArray("a$c 1297\r\n");
    QTest::newRow("Cancel: the log closes without the chunk")
        << 1 << QList<Answer>{Answer::Cancel} << QByteArray("a");
    // Five failures are more than the answers can use up, so no sync succeeds before Cancel.
    QTest::newRow("Retry, then Cancel")
        << 5 << QList<Answer>{Answer::Retry, Answer::Cancel} << QByteArray("a");
}

void TestLogFile::syncFailureAskedByTheNextChunk()
{
    QFETCH(int, failures);
    QFETCH(QList<Answer>, answers);
    QFETCH(QByteArray, logged);

    const QString file = openOnStandInDisk();
    QVERIFY(m_log->isLogOpen());
    m_disk->failFirst(failures);
    ReceivedTextPipeline pipeline;
    pipeline.setLog(m_log.get());
    QStringList handled;
    pipeline.setHandler(QLatin1Char('c'), [&handled](const QString& data) { handled << data; });

    pipeline.ProcessReceivedText(QStringLiteral("a"));
    // The failure arises on the sync thread and is kept until the log is next used. Without this
    // wait the next chunk could arrive before there is anything to ask about.
    QTRY_VERIFY(m_log->syncFailurePending());
    QVERIFY(m_prompts->messages.isEmpty()); // nobody is asked from the sync thread

    m_prompts->answers = answers;
    pipeline.ProcessReceivedText(QStringLiteral("$c 1297\r\n"));

    QCOMPARE(m_prompts->messages.size(), answers.size());
    for (const ScriptedPrompts::Asked& asked : std::as_const(m_prompts->messages)) {
        QCOMPARE(asked.buttons, Buttons::RetryCancel);
        QCOMPARE(asked.icon, Icon::Critical);
        QCOMPARE(asked.text, QStringLiteral("Cannot write to log file %1: %2")
                                 .arg(file, QString::fromLatin1(StandInDisk::kFailure)));
    }
    QCOMPARE(contents(file), logged);
    // Holds in every row: the command is handled even when Cancel closes the log and its chunk is
    // not written.
    QCOMPARE(handled, QStringList{QStringLiteral("1297\r\n")});
    const bool cancelled = answers.last() == Answer::Cancel;
    QCOMPARE(m_log->isLogOpen(), !cancelled);
    if (cancelled)
        QCOMPARE(m_menuStates, (QList<bool>{true, false}));

    // Asked once: closing brings no further box.
    m_log->CloseLogFile();
    QCOMPARE(m_prompts->messages.size(), answers.size());
    QCOMPARE(m_names.last(), QString());
    QCOMPARE(contents(file), logged);
}

void TestLogFile::syncFailureAskedAtClose_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<bool>("dataFirst");
    QTest::addColumn<QList<Answer>>("answers");

    QTest::newRow("failed interval sync, Retry") << 1 << true << QList<Answer>{Answer::Retry};
    QTest::newRow("failed interval sync, Cancel") << 1 << true << QList<Answer>{Answer::Cancel};
    // No chunk is written here, yet the close still syncs. That sync fails twice and succeeds
    // after the second Retry.
    QTest::newRow("failing last sync, Retry until it succeeds")
        << 2 << false << QList<Answer>{Answer::Retry, Answer::Retry};
    QTest::newRow("failing last sync, Cancel") << 5 << false << QList<Answer>{Answer::Cancel};
}

void TestLogFile::syncFailureAskedAtClose()
{
    QFETCH(int, failures);
    QFETCH(bool, dataFirst);
    QFETCH(QList<Answer>, answers);

    const QString file = openOnStandInDisk();
    QVERIFY(m_log->isLogOpen());
    m_disk->failFirst(failures);
    if (dataFirst) {
        // A failed sync and no further data: nothing asks until the close.
        m_log->WriteLogChunk(QStringLiteral("a"));
        QTRY_VERIFY(m_log->syncFailurePending());
        QVERIFY(m_prompts->messages.isEmpty());
    }

    m_prompts->answers = answers;
    m_log->CloseLogFile();

    // A failure left by the interval sync is asked about once at the close, and a Retry then syncs
    // again. The box count equals the answers, so none is left over and no default is used.
    QCOMPARE(m_prompts->messages.size(), answers.size());
    for (const ScriptedPrompts::Asked& asked : std::as_const(m_prompts->messages)) {
        QCOMPARE(asked.buttons, Buttons::RetryCancel);
        QCOMPARE(asked.icon, Icon::Critical);
        QVERIFY2(asked.text.contains(QLatin1String(StandInDisk::kFailure)), qPrintable(asked.text));
    }
    QVERIFY(!m_log->isLogOpen());
    QCOMPARE(m_menuStates, (QList<bool>{true, false}));
    QCOMPARE(m_names.last(), QString());
    QCOMPARE(contents(file), dataFirst ? QByteArray("a") : QByteArray());
    // After Retry the close must have ended on a sync that worked. After Cancel nothing is asked
    // of the last one.
    if (answers.last() == Answer::Retry)
        QVERIFY(!m_disk->syncs().last().failed);
}

void TestLogFile::chunksWhileTheCloseBoxIsUpAreNotLogged()
{
    // The close's box comes from a menu command, outside any pass: receive
    // events go on under it, and the closing log takes no more chunks.
    const QString file = openOnStandInDisk();
    QVERIFY(m_log->isLogOpen());
    ReceivedTextPipeline pipeline;
    pipeline.setLog(m_log.get());
    QStringList handled;
    pipeline.setHandler(QLatin1Char('c'), [&handled](const QString& data) { handled << data; });
    pipeline.ProcessReceivedText(QStringLiteral("before\r"));

    // The next sync fails, whether it is the interval's or the one at the close. Either way there
    // is one failure and so one box.
    m_disk->failFirst(1);
    bool openWhileUp = true;
    m_prompts->whileUp = [&] {
        // Received while the box is up: the line reaches its handler but not the file, and the log
        // already counts as closed although CloseLogFile() has not returned.
        pipeline.ProcessReceivedText(QStringLiteral("$c 1297\r\n"));
        openWhileUp = m_log->isLogOpen();
    };
    m_prompts->answers = {Answer::Retry};
    m_log->CloseLogFile();

    QCOMPARE(m_prompts->messages.size(), 1);
    QVERIFY(!openWhileUp);
    QCOMPARE(handled, QStringList{QStringLiteral("1297\r\n")});
    QVERIFY(!m_log->isLogOpen());
    QCOMPARE(contents(file), QByteArray("before\r\n"));
    QVERIFY(!m_disk->syncs().last().failed);
}

void TestLogFile::closedWhileARetriedSyncIsAwaited()
{
    // Retry after a failed sync waits for the sync with the event loop
    // running, no box up: the operator may close the log meanwhile.
    const QString file = openOnStandInDisk();
    QVERIFY(m_log->isLogOpen());
    m_disk->failFirst(1);
    m_log->WriteLogChunk(QStringLiteral("a"));
    QTRY_VERIFY(m_log->syncFailurePending());

    m_disk->closeGate(); // the retried sync takes its time
    m_prompts->answers = {Answer::Retry};
    // Both timers fire in the event loop that runs inside WriteLogChunk() below while it waits for
    // the held sync. The first closes the log during the wait and the second, 20 ms later, lets
    // the sync finish.
    QTimer::singleShot(0, m_log.get(), [this] { m_log->CloseLogFile(); });
    QTimer::singleShot(20, m_log.get(), [this] { m_disk->openGate(); });
    m_log->WriteLogChunk(QStringLiteral("b"));

    // The close joins the retry already under way, so there is no second box and the menu hears of
    // the close once.
    QCOMPARE(m_prompts->messages.size(), 1);
    QVERIFY(!m_log->isLogOpen());
    QCOMPARE(m_menuStates, (QList<bool>{true, false}));
    // The log was closed before the retried sync ended, so the waiting "b" is not written.
    QCOMPARE(contents(file), QByteArray("a"));
    QVERIFY(!m_disk->syncs().last().failed);
}

// Supplies main(). The .moc file is included after it because a Q_OBJECT class declared in a
// source file needs its generated code in the same file.
QTEST_MAIN(TestLogFile)
#include "tst_logfile.moc"
