#include "FakeSerialControl.h"
#include "LogFile.h"
#include "ProtocolCore.h"
#include "ScriptedPrompts.h"
#include "UnitModel.h"
#include "frmMain.h"

#include <QAction>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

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

QTEST_MAIN(LogDiskFullTest)
#include "tst_logdiskfull.moc"
