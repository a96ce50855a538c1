/*
 * Exercises how the unit's settings pass between the store file and a serial control, in both
 * directions. Rows of stored texts go into a temporary store, are applied to a fake control, and
 * the control's state afterwards shows which steps ran. The reverse tests store a control's
 * values, then read them back directly or through a second control. Other tests give the store a
 * place it cannot write to, or a value that is refused, and compare the message with the expected
 * one. One temporary store serves the whole run and is emptied before each test row.
 */
#include "FakeSerialControl.h"
#include "SettingsStore.h"
#include "StoredSettings.h"
#include "TempSettingsStore.h"

#include <QDir>
#include <QProcess>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <memory>
#include <pwd.h>
#include <unistd.h>

namespace {

// Has to equal the file name the store picks for itself, since the failing-write test compares a
// path ending in it with SettingsStore::location().
constexpr const char* kStoreName = "Tavrel_Unit_Monitor.conf";

// What became of one write into a store laid out by the test.
struct WriteAttempt {
    bool ran = false; // the attempt could be made at all
    bool written = false;
    QString location; // the store's file, as the operator is told
    QString failure;  // why it was not written
    QString output;   // the probe's own words, when it ran as another user
};

// A copy of the probe every user may run, away from folders only root may
// enter; started as `uid`, with `configHome` as its settings folder.
WriteAttempt probeAs(uid_t uid, gid_t gid, const QString& configHome)
{
    // Each early return below hands this back with `ran` false, which the caller reports as a
    // failed test, not as a refused write.
    WriteAttempt attempt;
    // QTemporaryDir makes a folder only its owner may enter, so the rights are widened below
    // before another user can start anything from it.
    QTemporaryDir dir;
    if (!dir.isValid())
        return attempt;
    const auto everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                          QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup | QFile::ExeGroup;
    QFile::setPermissions(dir.path(), everyone);
    const QString probe = dir.filePath(QStringLiteral("tum_store_probe"));
    if (!QFile::copy(QStringLiteral(STORE_PROBE_PATH), probe))
        return attempt;
    // The copy takes its rights from the source file, which may lack execute for other users.
    QFile::setPermissions(probe, everyone);

    QProcess process;
    // Starts empty, so the probe sees just the variables inserted here and no settings folder
    // inherited from the user running the tests.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    // Sanitizer options are carried over where set, so that a probe built with sanitizers runs
    // under the same options as the test.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const QString key = QString::fromLatin1(name);
        if (own.contains(key))
            env.insert(key, own.value(key));
    }
    process.setProcessEnvironment(env);
    // Runs in the child between fork and exec. It sticks to plain system calls and leaves through
    // _exit, which skips the exit handlers and buffers copied from the parent.
    process.setChildProcessModifier([uid, gid] {
        // Descriptors 0 to 2 stay as they are for the output. The others are marked to close at
        // exec, not closed at once, so they remain usable until then.
        for (int fd = 3; fd < 1024; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // Groups and gid must go first: after setuid the process no longer has the right to change
        // them. A failure exits with 125, which counts below as not having run.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(125);
    });
    process.start(probe, {});
    // Also false when the probe could not be started. After a timeout the kill is followed by a
    // second wait, so the process is gone before its folder is removed.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return attempt;
    }
    // Standard output is placed ahead of standard error, because the location and the reason are
    // picked out by line position below.
    attempt.output =
        QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    // After a crash the exit code means nothing, so -1 takes its place and the attempt counts as
    // not run.
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Exit code 0 means the probe ran and the write was refused, 3 that it was written. Any other
    // code, such as 125 from above, leaves both flags false.
    attempt.ran = code == 0 || code == 3;
    attempt.written = code == 3;
    const QStringList lines = attempt.output.split(QLatin1Char('\n'));
    // value() gives an empty string when the line is absent, so short output ends in a failed
    // comparison and not in an index out of range.
    attempt.location = lines.value(0);
    attempt.failure = lines.value(1);
    return attempt;
}

// Expected reasons take the system's wording for an errno from here, so they follow the C library
// and locale of the machine.
QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

class TestStoredSettings : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void parseEcho_data();
    void parseEcho();
    void applyStoredSettings_data();
    void applyStoredSettings();
    void handWrittenSettingsLine();
    void storeWritesReadBackValues();
    void storedValuesReadByNextStart();
    void storeThatCannotBeWritten_data();
    void storeThatCannotBeWritten();
    void refusedStoredValueNamesTheStore_data();
    void refusedStoredValueNamesTheStore();

private:
    // Null until initTestCase() has run; kept for the whole run because the tests share its
    // folder.
    std::unique_ptr<TempSettingsStore> m_store;
};

void TestStoredSettings::initTestCase()
{
    m_store = std::make_unique<TempSettingsStore>();
    // A failure here makes Qt Test skip all the test functions, so none of them runs without a
    // usable store.
    QVERIFY(m_store->isValid());
}

void TestStoredSettings::init()
{
    // Qt Test calls init() before each data row as well, so a key written by one row cannot be
    // taken for a stored value in the next.
    m_store->clear();
}

void TestStoredSettings::parseEcho_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // Compared only for valid rows; for the others the parser returns no value at all.
    QTest::addColumn<bool>("on");
    QTest::newRow("True") << "True" << true << true;
    QTest::newRow("False") << "False" << true << false;
    QTest::newRow("lower case true") << "true" << true << true;
    QTest::newRow("empty reads as off") << "" << true << false;
    QTest::newRow("zero") << "0" << true << false;
    QTest::newRow("minus one") << "-1" << true << true;
    // A fraction counts as on, so the number must not be cut to an integer before it is compared
    // with zero.
    QTest::newRow("fraction") << "0.5" << true << true;
    QTest::newRow("word") << "yes" << false << false;
    // The whole text has to be a number; a numeric beginning is not enough.
    QTest::newRow("number then text") << "1x" << false << false;
}

void TestStoredSettings::parseEcho()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(bool, on);
    const std::optional<bool> value = StoredSettings::parseEcho(text);
    QCOMPARE(value.has_value(), valid);
    if (valid)
        QCOMPARE(*value, on);
}

void TestStoredSettings::applyStoredSettings_data()
{
    // A missing key is a null text; LocalEcho starts on, so a run that
    // reaches the echo step shows it by what it writes.
    QTest::addColumn<QString>("settings");
    // Handshaking and port are text columns so that rows can store things that are not numbers.
    QTest::addColumn<QString>("handshaking");
    QTest::addColumn<QString>("echo");
    QTest::addColumn<QString>("commPort");
    QTest::addColumn<bool>("fails");
    QTest::addColumn<QString>("expectedSettings");
    // 13 shows that the run got past the settings step; 1 is the fake control's port before that.
    QTest::addColumn<int>("expectedPort");
    QTest::addColumn<int>("expectedHandshaking");
    QTest::addColumn<bool>("expectedEcho");

    const QString none;
    const QString initial = QStringLiteral("9600,n,8,1");
    // Echo goes from its starting true to off, so a missing key is applied as off and does not
    // leave the old value standing.
    QTest::newRow("nothing stored")
        << none << none << none << none << false << initial << 13 << 0 << false;
    QTest::newRow("echo True") << none << none << "True" << none << false << initial << 13 << 0
                               << true;
    QTest::newRow("echo False") << none << none << "False" << none << false << initial << 13 << 0
                                << false;
    QTest::newRow("empty echo") << none << none << "" << none << false << initial << 13 << 0
                                << false;
    QTest::newRow("all stored") << "19200,e,7,2"
                                << "2"
                                << "True"
                                << "3" << false << "19200,e,7,2" << 13 << 2 << true;
    // The stored port is not applied: 1 is in the store, yet the control ends at 13.
    QTest::newRow("stored port 1 still gives 13") << none << none << "False"
                                                  << "1" << false << initial << 13 << 0 << false;
    QTest::newRow("handshaking with blanks")
        << none << " 3 "
        << "False" << none << false << initial << 13 << 3 << false;
    // Fails at the first step. The stored 2 and False are good values but are not reached, so port
    // 1, handshaking 0 and echo true remain.
    QTest::newRow("settings refused") << "abc"
                                      << "2"
                                      << "False" << none << true << initial << 1 << 0 << true;
    // Fails at the handshaking step: line settings and port 13 are already in place, while echo
    // keeps its starting true.
    QTest::newRow("handshaking not a number")
        << "4800,o,8,1"
        << "abc"
        << "False" << none << true << "4800,o,8,1" << 13 << 0 << true;
    QTest::newRow("handshaking refused") << none << "7"
                                         << "False" << none << true << initial << 13 << 0 << true;
    // Fails at the last step, and what was applied before it stays: handshaking is 1 and is not
    // rolled back.
    QTest::newRow("echo not a truth value")
        << "4800,o,8,1"
        << "1"
        << "yes" << none << true << "4800,o,8,1" << 13 << 1 << true;
}

void TestStoredSettings::applyStoredSettings()
{
    QFETCH(QString, settings);
    QFETCH(QString, handshaking);
    QFETCH(QString, echo);
    QFETCH(QString, commPort);
    QFETCH(bool, fails);
    QFETCH(QString, expectedSettings);
    QFETCH(int, expectedPort);
    QFETCH(int, expectedHandshaking);
    QFETCH(bool, expectedEcho);

    const QString section = QStringLiteral("Properties");
    // Keys with a null text are not written, so they are missing from the store that init()
    // emptied.
    if (!settings.isNull())
        QVERIFY(SettingsStore::write(section, QStringLiteral("Settings"), settings));
    if (!handshaking.isNull())
        QVERIFY(SettingsStore::write(section, QStringLiteral("Handshaking"), handshaking));
    if (!echo.isNull())
        QVERIFY(SettingsStore::write(section, QStringLiteral("Echo"), echo));
    if (!commPort.isNull())
        QVERIFY(SettingsStore::write(section, QStringLiteral("CommPort"), commPort));

    FakeSerialControl comm;
    bool LocalEcho = true;
    QString description;
    // The leading :: is needed, since this slot has the same name and would hide the free
    // function.
    try {
        ::applyStoredSettings(comm, LocalEcho);
    } catch (const SerialError& error) {
        description = error.description();
        // An empty description would look the same as success in the comparison below, which uses
        // it as the failure flag.
        QVERIFY(!description.isEmpty());
    }

    QCOMPARE(!description.isEmpty(), fails);
    QCOMPARE(comm.Settings(), expectedSettings);
    QCOMPARE(comm.CommPort(), expectedPort);
    QCOMPARE(comm.Handshaking(), expectedHandshaking);
    QCOMPARE(LocalEcho, expectedEcho);
    // Holds for failing rows too: applying stored values must not open the port.
    QVERIFY(!comm.PortOpen());
}

void TestStoredSettings::handWrittenSettingsLine()
{
    // The commas stand unquoted, as in a file typed by hand; the line must come back as one text
    // and not as separate pieces.
    QVERIFY(m_store->writeRaw("[Properties]\nSettings=19200,e,7,1\nEcho=True\n"));
    FakeSerialControl comm;
    bool LocalEcho = false;
    ::applyStoredSettings(comm, LocalEcho);
    QCOMPARE(comm.Settings(), QStringLiteral("19200,e,7,1"));
    QVERIFY(LocalEcho);
}

void TestStoredSettings::storeWritesReadBackValues()
{
    FakeSerialControl comm;
    // The capital S is deliberate: the parity letter is expected in lower case in the store.
    comm.setSettings(QStringLiteral("2400,S,5,2"));
    comm.setCommPort(7);
    comm.setHandshaking(3);
    QVERIFY(StoredSettings::storePortSettings(comm, true));

    const QString section = QStringLiteral("Properties");
    // Read straight from the store, because applying the values would give port 13 and hide
    // whether the 7 was written.
    QCOMPARE(SettingsStore::read(section, QStringLiteral("Settings")),
             QStringLiteral("2400,s,5,2"));
    QCOMPARE(SettingsStore::read(section, QStringLiteral("CommPort")), QStringLiteral("7"));
    QCOMPARE(SettingsStore::read(section, QStringLiteral("Handshaking")), QStringLiteral("3"));
    QCOMPARE(SettingsStore::read(section, QStringLiteral("Echo")), QStringLiteral("True"));

    // Stored again without clearing, so this checks that an existing True is replaced.
    QVERIFY(StoredSettings::storePortSettings(comm, false));
    QCOMPARE(SettingsStore::read(section, QStringLiteral("Echo")), QStringLiteral("False"));
}

void TestStoredSettings::storedValuesReadByNextStart()
{
    {
        // This control is gone before the next one is made, so the values can reach the second
        // only through the store.
        FakeSerialControl comm;
        comm.setSettings(QStringLiteral("57600,m,6,1"));
        comm.setCommPort(2);
        comm.setHandshaking(1);
        StoredSettings::storePortSettings(comm, true);
    }
    FakeSerialControl next;
    bool LocalEcho = false;
    ::applyStoredSettings(next, LocalEcho);
    QCOMPARE(next.Settings(), QStringLiteral("57600,m,6,1"));
    QCOMPARE(next.CommPort(), 13);
    QCOMPARE(next.Handshaking(), 1);
    QVERIFY(LocalEcho);
}

void TestStoredSettings::storeThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("refusedByPermissions"); // root is let through: run as another user
    QTest::addColumn<QString>("reason");            // the failure as the operator reads it
    // %1 is the settings folder, whose path is not known until the test has made its temporary
    // folder; the test fills it in.
    QTest::newRow("the settings folder is a file")
        << "folder-is-file" << false << "%1 is a file, not a folder";
    QTest::newRow("a folder in the file's place")
        << "file-is-folder" << false << "a folder stands in the file's place";
    QTest::newRow("read-only settings folder")
        << "read-only-folder" << true
        << "no file can be made in the folder %1: " + systemText(EACCES);
    QTest::newRow("read-only settings file")
        << "read-only-file" << true << "the file cannot be written: " + systemText(EACCES);
}

void TestStoredSettings::storeThatCannotBeWritten()
{
    QFETCH(QString, layout);
    QFETCH(bool, refusedByPermissions);
    QFETCH(QString, reason);

    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Open for every user to pass through: the probe may run as another.
    QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                           QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                           QFile::ExeGroup);
    QString configHome = QDir(root.path()).filePath(QStringLiteral("config"));
    const QString file = QDir(configHome).filePath(QString::fromLatin1(kStoreName));
    // Holds False while the attempt writes True, so a write that got through would change the
    // bytes.
    const QByteArray kept = "[Properties]\nEcho=False\n";
    // A plain file takes the path of the settings folder, so nothing can be created beneath it.
    // The other layouts get a real folder.
    if (layout == QLatin1String("folder-is-file")) {
        QFile plain(configHome);
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.write("not a folder\n");
    } else {
        QVERIFY(QDir().mkpath(configHome));
    }
    if (layout == QLatin1String("file-is-folder"))
        QVERIFY(QDir().mkpath(file));
    // The content is written and the file closed before its write permission is taken away.
    if (layout == QLatin1String("read-only-file")) {
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        QCOMPARE(old.write(kept), kept.size());
        old.close();
        QVERIFY(
            QFile::setPermissions(file, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    }
    if (layout == QLatin1String("read-only-folder"))
        QVERIFY(QFile::setPermissions(configHome, QFile::ReadOwner | QFile::ExeOwner |
                                                      QFile::ReadGroup | QFile::ExeGroup |
                                                      QFile::ReadOther | QFile::ExeOther));
    // Filled in only for the reasons that contain %1; arg() on a text without a placeholder logs a
    // warning.
    if (layout == QLatin1String("folder-is-file"))
        reason = reason.arg(configHome);
    if (layout == QLatin1String("read-only-folder"))
        reason = reason.arg(configHome);

    WriteAttempt attempt;
    // Permission bits do not stop root, so a write from this process would succeed. The other two
    // layouts fail for root as well and need no second user.
    if (refusedByPermissions && ::geteuid() == 0) {
        // The entry belongs to the C library and is not freed here; only its two ids are passed
        // on.
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody)
            QSKIP("running as root, and no user \"nobody\" to meet the refusal");
        attempt = probeAs(nobody->pw_uid, nobody->pw_gid, configHome);
    } else {
        StoreMovedTo moved(configHome, m_store->folder());
        attempt.ran = true;
        // The location is read in the same scope as the write, while `moved` is still alive, so
        // both refer to configHome.
        attempt.written = SettingsStore::write(QStringLiteral("Properties"), QStringLiteral("Echo"),
                                               QStringLiteral("True"), &attempt.failure);
        attempt.location = SettingsStore::location();
    }
    // Checked first: `written` is false by default, so a probe that never started would otherwise
    // pass as a refused write.
    QVERIFY2(attempt.ran, qPrintable(attempt.output));
    QVERIFY2(!attempt.written, qPrintable(attempt.output));
    QCOMPARE(attempt.location, file);
    QCOMPARE(attempt.failure, reason);

    // Nothing reached the disk; what was there stays.
    if (layout == QLatin1String("read-only-file")) {
        QFile old(file);
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), kept);
    } else if (layout != QLatin1String("file-is-folder")) {
        // The file-is-folder layout is left out because there the test's own folder exists at this
        // path.
        QVERIFY(!QFileInfo::exists(file));
    }
    // Gives the owner write access back, without which a read-only folder could hinder the removal
    // of the temporary tree.
    QFile::setPermissions(configHome, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void TestStoredSettings::refusedStoredValueNamesTheStore_data()
{
    QTest::addColumn<QByteArray>("store");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("problem");
    // The echo line is valid here and in the next two rows, so the key under test is the one at
    // fault.
    QTest::newRow("settings") << QByteArray("[Properties]\nSettings=~~junk~~\nEcho=False\n")
                              << "Settings"
                              << "Invalid settings \"~~junk~~\"";
    QTest::newRow("flow control not a number")
        << QByteArray("[Properties]\nHandshaking=abc\nEcho=False\n") << "Handshaking"
        << "the stored flow control \"abc\" is not a number";
    // 9 reads as a number and is refused later than abc, so just the value is looked for in the
    // message.
    QTest::newRow("flow control refused")
        << QByteArray("[Properties]\nHandshaking=9\nEcho=False\n") << "Handshaking"
        << "9";
    QTest::newRow("echo") << QByteArray("[Properties]\nEcho=maybe\n") << "Echo"
                          << "the stored echo setting \"maybe\" is not True or False";
}

void TestStoredSettings::refusedStoredValueNamesTheStore()
{
    QFETCH(QByteArray, store);
    QFETCH(QString, key);
    QFETCH(QString, problem);
    // Written as raw text, so the bad values reach the file without passing through
    // SettingsStore::write.
    QVERIFY(m_store->writeRaw(store));

    FakeSerialControl comm;
    bool LocalEcho = false;
    // Stays empty if nothing is thrown, and then the first check below fails.
    QString description;
    try {
        ::applyStoredSettings(comm, LocalEcho);
    } catch (const SerialError& error) {
        description = error.description();
    }
    // What is wrong, then where it was read from: the key, the section and
    // the store's file.
    QVERIFY2(description.contains(problem), qPrintable(description));
    QVERIFY2(
        description.contains(
            QStringLiteral("\"%1\" in section [Properties] of %2").arg(key, m_store->filePath())),
        qPrintable(description));
}

// Runs without a GUI. The .moc include after it is needed because the Q_OBJECT class is defined in
// a .cpp file.
QTEST_GUILESS_MAIN(TestStoredSettings)
#include "tst_storedsettings.moc"
