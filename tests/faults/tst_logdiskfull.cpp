#include "FakeSerialControl.h"
#include "FileSizeLimit.h"
#include "LogFile.h"
#include "ProtocolCore.h"
#include "ScriptedPrompts.h"
#include "UnitModel.h"
#include "frmMain.h"

#include <QAction>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

// The communications log on a disk with no room left, or one whose syncs
// fail, inside the running pipeline of the real window: each failure asks
// Retry or Cancel with the critical icon, Cancel closes the log and gives the
// window back its own caption, and the reply is still handled and polling goes
// on.
class LogDiskFullTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void fullDiskGivesRetryCancel_data();
    void fullDiskGivesRetryCancel();
    void failingSyncGivesRetryCancel_data();
    void failingSyncGivesRetryCancel();
    void fullDiskTellsTheSystemsReason_data();
    void fullDiskTellsTheSystemsReason();

private:
    QTemporaryDir m_dir;
};

namespace {

// A log file on a disk that is full: every write fails, as on /dev/full.
class NoRoomFile : public QFile {
public:
    using QFile::QFile;

protected:
    qint64 writeData(const char*, qint64) override
    {
        setErrorString(QStringLiteral("No space left on device"));
        return -1;
    }
};

// Stand-in for a disk whose every sync fails (a failing disk cannot be had
// here). It runs on the log's sync thread and keeps no state.
bool failingDiskSync(int, QString* reason)
{
    *reason = QStringLiteral("Stand-in disk: input/output error");
    return false;
}

const QString kPanelCaption = QStringLiteral("Панель управления ЭЛК");

// Scripted answers, and something done while the box is up (the operator
// makes room on the disk before pressing Retry).
class PromptsWithAction : public ScriptedPrompts {
public:
    Answer message(const QString& text, Buttons buttons, Icon icon) override
    {
        if (whileAsked)
            whileAsked();
        return ScriptedPrompts::message(text, buttons, icon);
    }
    std::function<void()> whileAsked;
};

} // namespace

void LogDiskFullTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // An empty settings store: the defaults apply at start-up.
    qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
}

void LogDiskFullTest::fullDiskGivesRetryCancel_data()
{
    QTest::addColumn<bool>("devFull");
    QTest::newRow("dev-full") << true;
    QTest::newRow("regular-file-without-room") << false;
}

void LogDiskFullTest::fullDiskGivesRetryCancel()
{
    QFETCH(bool, devFull);
    if (devFull && !QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full on this system");

    FakeSerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    window.setPropertiesShower([](bool) {});
    QVERIFY(window.startUp());
    QVERIFY(comm.PortOpen());

    const QString logPath = QDir(m_dir.path()).filePath(QStringLiteral("unit.log"));
    window.log().setFileChooser([logPath] { return logPath; });
    window.log().setFileFactory([devFull](const QString& path) -> std::unique_ptr<QFile> {
        if (devFull)
            return std::make_unique<QFile>(QStringLiteral("/dev/full"));
        return std::make_unique<NoRoomFile>(path);
    });
    window.mnuOpenLog->trigger();
    QVERIFY(window.log().isLogOpen());
    QCOMPARE(window.windowTitle(), kPanelCaption + QStringLiteral(" - unit.log"));

    // The unit answers the status poll; the log write fails twice.
    prompts.answers = {UserPrompts::Answer::Retry, UserPrompts::Answer::Cancel};
    qint64 unitMs = 0;
    UnitModel unit([&unitMs] { return unitMs; });
    comm.receive(unit.respond("$c CD\r"));

    QCOMPARE(prompts.messages.size(), 2);
    for (const ScriptedPrompts::Asked& asked : std::as_const(prompts.messages)) {
        QVERIFY2(asked.text.startsWith(QLatin1String("Cannot write to log file")),
                 qPrintable(asked.text));
        QCOMPARE(asked.buttons, UserPrompts::Buttons::RetryCancel);
        QCOMPARE(asked.icon, UserPrompts::Icon::Critical);
    }
    QVERIFY(!window.log().isLogOpen());
    QCOMPARE(window.windowTitle(), kPanelCaption);
    QVERIFY(window.mnuOpenLog->isEnabled());
    QVERIFY(!window.mnuCloseLog->isEnabled());

    // The reply was handled and the next poll went out.
    QCOMPARE(window.fieldText(1), QLocale().toString(23.5, 'f', 1));
    QCOMPARE(comm.written.size(), 1);
    QVERIFY(comm.written.last().startsWith(QLatin1String("$c ")));

    // Polling goes on with the log closed: no further box.
    unitMs += 1000;
    comm.receive(unit.respond(comm.written.last().toLatin1()));
    QCOMPARE(comm.written.size(), 2);
    QVERIFY(comm.written.last().startsWith(QLatin1String("$c ")));
    QCOMPARE(prompts.messages.size(), 2);
    QVERIFY(window.shutDown());
}

void LogDiskFullTest::failingSyncGivesRetryCancel_data()
{
    QTest::addColumn<bool>("moreData");
    QTest::newRow("asked by the next reply") << true;
    QTest::newRow("no further data: asked at shutdown") << false;
}

void LogDiskFullTest::failingSyncGivesRetryCancel()
{
    QFETCH(bool, moreData);

    FakeSerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    window.setPropertiesShower([](bool) {});
    QVERIFY(window.startUp());

    QTemporaryDir dir;
    const QString logPath = dir.filePath(QStringLiteral("unit.log"));
    window.log().setFileChooser([logPath] { return logPath; });
    window.log().setSyncFunction(failingDiskSync);
    window.mnuOpenLog->trigger();
    QVERIFY(window.log().isLogOpen());

    // The reply is written; its sync, off the window's thread, fails.
    qint64 unitMs = 0;
    UnitModel unit([&unitMs] { return unitMs; });
    const QByteArray firstReply = unit.respond("$c CD\r");
    comm.receive(firstReply);
    QCOMPARE(comm.written.size(), 1);
    QTRY_VERIFY(window.log().syncFailurePending());
    QVERIFY(prompts.messages.isEmpty());

    prompts.answers = {UserPrompts::Answer::Retry, UserPrompts::Answer::Cancel};
    if (moreData) {
        unitMs += 1000;
        comm.receive(unit.respond(comm.written.last().toLatin1()));
        // The reply was handled and the next poll went out all the same.
        QCOMPARE(comm.written.size(), 2);
        QVERIFY(!window.log().isLogOpen());
    }
    QVERIFY(window.shutDown());

    // Asked, retried (the sync failed again) and cancelled: two boxes.
    QCOMPARE(prompts.messages.size(), 2);
    for (const ScriptedPrompts::Asked& asked : std::as_const(prompts.messages)) {
        QCOMPARE(asked.text, QStringLiteral("Cannot write to log file %1: "
                                            "Stand-in disk: input/output error")
                                 .arg(logPath));
        QCOMPARE(asked.buttons, UserPrompts::Buttons::RetryCancel);
        QCOMPARE(asked.icon, UserPrompts::Icon::Critical);
    }
    QVERIFY(!window.log().isLogOpen());
    QCOMPARE(window.windowTitle(), kPanelCaption);
    QVERIFY(window.mnuOpenLog->isEnabled());

    // What was written stays: the first reply, cleaned; the chunk asked
    // about and cancelled is not logged.
    QFile logged(logPath);
    QVERIFY(logged.open(QIODevice::ReadOnly));
    QCOMPARE(logged.readAll(),
             ReceivedTextPipeline::cleanChunk(QString::fromLatin1(firstReply)).toLatin1());
}

void LogDiskFullTest::fullDiskTellsTheSystemsReason_data()
{
    // Where the disk fills: before the piece (nothing of it goes in) or in
    // the middle of it (the kernel takes the first part, then refuses).
    QTest::addColumn<bool>("devFull");
    QTest::addColumn<int>("roomLeft"); // bytes of the piece that fit, -1: no limit
    QTest::newRow("no room at all (/dev/full)") << true << -1;
    QTest::newRow("full in the middle of a piece") << false << 17;
    QTest::newRow("full at the start of a piece") << false << 0;
}

void LogDiskFullTest::fullDiskTellsTheSystemsReason()
{
    QFETCH(bool, devFull);
    QFETCH(int, roomLeft);
    if (devFull && !QFileInfo::exists(QStringLiteral("/dev/full")))
        QSKIP("no /dev/full on this system");

    FakeSerialControl comm;
    PromptsWithAction prompts;
    frmMain window(comm, prompts);
    window.setPropertiesShower([](bool) {});
    QVERIFY(window.startUp());

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logPath =
        devFull ? QStringLiteral("/dev/full") : dir.filePath(QStringLiteral("unit.log"));
    // An earlier session's lines stay in the file whatever happens.
    const QByteArray earlier = "earlier session\r\n";
    if (!devFull) {
        QFile old(logPath);
        QVERIFY(old.open(QIODevice::WriteOnly));
        QCOMPARE(old.write(earlier), earlier.size());
    }
    window.log().setFileChooser([logPath] { return logPath; });
    // An existing file: appended to.
    prompts.answers = {UserPrompts::Answer::No};
    window.mnuOpenLog->trigger();
    QVERIFY(window.log().isLogOpen());
    prompts.messages.clear();

    qint64 unitMs = 0;
    UnitModel unit([&unitMs] { return unitMs; });
    const QByteArray reply = unit.respond("$c CD\r");
    const QByteArray logged =
        ReceivedTextPipeline::cleanChunk(QString::fromLatin1(reply)).toLatin1();
    QVERIFY(logged.size() > roomLeft);

    // The disk is full (a real limit on the file's size: the kernel's short
    // write and its refusal); Retry once there is room again.
    FileSizeLimit limit;
    if (roomLeft >= 0)
        QVERIFY(limit.set(earlier.size() + roomLeft));
    prompts.answers = {devFull ? UserPrompts::Answer::Cancel : UserPrompts::Answer::Retry};
    prompts.whileAsked = [&limit] { limit.lift(); };
    comm.receive(reply);
    prompts.whileAsked = nullptr;
    limit.lift();

    QCOMPARE(prompts.messages.size(), 1);
    const int error = devFull ? ENOSPC : EFBIG;
    const QString system = QString::fromLocal8Bit(std::strerror(error));
    QString expected = QStringLiteral("Cannot write to log file %1: %2").arg(logPath, system);
    if (roomLeft > 0)
        expected += QStringLiteral(" (a short write, %1 of %2 bytes written)")
                        .arg(roomLeft)
                        .arg(logged.size());
    QCOMPARE(prompts.messages.first().text, expected);
    QVERIFY(!prompts.messages.first().text.contains(QLatin1String("Unknown error")));
    QCOMPARE(prompts.messages.first().icon, UserPrompts::Icon::Critical);

    if (!devFull) {
        // Retried with room again: the piece stands in the file once, after
        // what was there before.
        QVERIFY(window.log().isLogOpen());
        window.log().CloseLogFile();
        QFile file(logPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), earlier + logged);
    }
    QVERIFY(window.shutDown());
}

QTEST_MAIN(LogDiskFullTest)
#include "tst_logdiskfull.moc"
