/*
 * Checks that a failed opening of a serial device is explained in the right words, from the
 * system's error number through a Finding to the text an operator reads. The table-driven tests at
 * the bottom layer feed error numbers, hand-made Findings and lock files straight to
 * PortOpenFailure. The upper ones bring about real failures with temporary paths and
 * pseudo-terminals, collect the texts of SerialControl's opening and of its device check, and
 * compare both with what describe() gives for the expected Finding. The cases that depend on user
 * rights run a separate probe program as another user, and so need root.
 */
#include "PortOpenFailure.h"
#include "PtyPair.h"
#include "SerialControl.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using PortOpenFailure::Finding;
using PortOpenFailure::Reason;

// Lets a Reason travel in a QVariant, which addColumn<Reason> and QFETCH(Reason, ...) need. The
// other tables carry the reason as an int and cast it back.
Q_DECLARE_METATYPE(PortOpenFailure::Reason)

namespace {

// The phrases in texts_data() spell out "port 13", so a change here has to be made there too.
constexpr int kPort = 13;

// Builds the expected result for cases that turn on reason and kind alone. The other members keep
// the values Finding gives them, and a caller such as pathReasons() sets what more it needs.
Finding finding(Reason reason, const QString& kind = QString())
{
    Finding f;
    f.reason = reason;
    f.kind = kind;
    return f;
}

// The text of a failed opening of `device` as port 13, and of the port
// settings dialog's check of it.
QPair<QString, QString> failureTexts(const QString& device)
{
    // An empty string means that no SerialError was thrown, so a pair of empty texts stands for
    // success. The opening's text goes first and the check's second, the order in which callers
    // unpack them.
    QPair<QString, QString> texts;
    SerialControl comm;
    comm.setCommPort(kPort);
    comm.setDeviceOverride(kPort, device);
    try {
        comm.setPortOpen(true);
    } catch (const SerialError& error) {
        texts.first = error.description();
    }
    // An opening that succeeded has to be undone before the check. Otherwise the check would meet
    // this function's own hold on the device and could report it busy.
    if (comm.PortOpen())
        comm.setPortOpen(false);
    try {
        SerialControl::checkDevice(kPort, device);
    } catch (const SerialError& error) {
        texts.second = error.description();
    }
    return texts;
}

} // namespace

// Why a device cannot be opened, told in words an operator can act on: the
// mapping of the system's error numbers, the texts, and each reason met for
// real (a missing path, a file, a folder, a pseudo-terminal held by another
// opening, one the user may not use, one held exclusively).
class OpenReasonsTest : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs each private slot as a test and takes its rows from the slot of the same name
    // with "_data" added. The two names must therefore change together.
    void reasonForError_data();
    void reasonForError();
    void texts_data();
    void texts();
    void realReasons_data();
    void realReasons();
    void pathReasons_data();
    void pathReasons();
    void pseudoTerminalAlreadyOpen();
    void asAnotherUser_data();
    void asAnotherUser();
    void lockFilePid_data();
    void lockFilePid();
    void processNames();

private:
    // What came back from one run of the probe. The exit code stays -1 when the probe could not be
    // prepared, ran out of time or crashed, so a caller must see 0 there before relying on the
    // texts.
    struct ProbeRun {
        int exitCode = -1;
        QString opening;
        QString check;
        QString output;
    };
    ProbeRun runProbeAs(uid_t uid, gid_t gid, const QString& device);
};

void OpenReasonsTest::reasonForError_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<Reason>("reason");
    // Several error numbers share one reason where the operator's remedy is the same: a missing
    // file and a file standing in the middle of the path both mean that the name leads to no
    // device.
    QTest::newRow("ENOENT no such file") << ENOENT << Reason::NoSuchDevice;
    QTest::newRow("ENOTDIR a file in the path") << ENOTDIR << Reason::NoSuchDevice;
    QTest::newRow("ENXIO no device behind") << ENXIO << Reason::NoHardware;
    QTest::newRow("ENODEV") << ENODEV << Reason::NoHardware;
    QTest::newRow("EIO no UART") << EIO << Reason::NoHardware;
    QTest::newRow("EACCES") << EACCES << Reason::PermissionDenied;
    QTest::newRow("EPERM") << EPERM << Reason::PermissionDenied;
    QTest::newRow("EBUSY exclusive") << EBUSY << Reason::Busy;
    QTest::newRow("ENOTTY not a terminal") << ENOTTY << Reason::NotSerial;
    QTest::newRow("EISDIR a folder") << EISDIR << Reason::NotSerial;
    QTest::newRow("ENAMETOOLONG") << ENAMETOOLONG << Reason::PathTooLong;
    QTest::newRow("ELOOP links in a loop") << ELOOP << Reason::LinkLoop;
    // Numbers without advice of their own fall to Other, and so does 0, so a caller that has no
    // error number still gets a defined reason.
    QTest::newRow("EINTR") << EINTR << Reason::Other;
    QTest::newRow("ENOMEM") << ENOMEM << Reason::Other;
    QTest::newRow("no error") << 0 << Reason::Other;
}

void OpenReasonsTest::reasonForError()
{
    QFETCH(int, error);
    QFETCH(Reason, reason);
    QCOMPARE(PortOpenFailure::reasonForError(error), reason);
}

void OpenReasonsTest::texts_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("holder");
    QTest::addColumn<QString>("group");
    QTest::addColumn<bool>("groupMayUse");
    QTest::addColumn<QStringList>("phrases");

    // The reason column is an int, so each row converts its enumerator here and texts() casts it
    // back.
    const auto r = [](Reason reason) { return static_cast<int>(reason); };
    QTest::newRow("no such device")
        << "/dev/ttyS12" << r(Reason::NoSuchDevice) << ""
        << "" << false
        << QStringList{"Cannot open port 13: port 13 stands for /dev/ttyS12, and there is no such "
                       "device on this computer.",
                       "Plug the adapter in",
                       "choose the unit's device for port 13 under \"Device:\"."};
    // With groupMayUse true, joining the device's own group solves the problem, so the text has to
    // name that group and give the command for user "kim", the name texts() passes in.
    QTest::newRow("permission, group may use it")
        << "/dev/ttyUSB0" << r(Reason::PermissionDenied) << ""
        << "dialout" << true
        << QStringList{"Cannot open port 13 (/dev/ttyUSB0): permission denied.",
                       "belongs to the group \"dialout\"", "sudo adduser kim dialout",
                       "log out and in again"};
    // Here the device's group is root and has no access, so joining it would gain nothing. The
    // advice must name dialout instead of the group stored in the Finding.
    QTest::newRow("permission, owner only")
        << "/dev/ttyUSB0" << r(Reason::PermissionDenied) << ""
        << "root" << false
        << QStringList{"permission denied: this user may not read and write the device",
                       "group \"dialout\"", "sudo adduser kim dialout"};
    QTest::newRow("busy, holder known")
        << "/dev/ttyUSB0" << r(Reason::Busy) << "minicom, process 4242"
        << "" << false
        << QStringList{"Cannot open port 13 (/dev/ttyUSB0): the device is busy: minicom, process "
                       "4242 holds it. Close that program"};
    // An empty holder means that the program is not known. The text must then speak of "another
    // program" and leave no gap where the name would stand.
    QTest::newRow("busy, holder unknown")
        << "/dev/ttyUSB0" << r(Reason::Busy) << ""
        << "" << false << QStringList{"the device is busy: another program holds it."};
    QTest::newRow("not serial")
        << "/home/kim/notes.txt" << r(Reason::NotSerial) << ""
        << "" << false
        << QStringList{"Cannot open port 13 (/home/kim/notes.txt): not a serial device. Plug the "
                       "unit's adapter in, or choose the unit's device for port 13 under "
                       "\"Device:\"."};
    // The path has 305 characters: "/dev/" and 300 times x. The three fragments want its
    // beginning, an ellipsis in the middle and its end, which shows that it is shortened and not
    // merely cut off.
    QTest::newRow("path too long")
        << "/dev/" + QString(300, QLatin1Char('x')) << r(Reason::PathTooLong) << ""
        << "" << false
        << QStringList{"Cannot open port 13 (/dev/xxxx", "x\u2026x",
                       "xxxx): the path is too long (" +
                           QString::fromLocal8Bit(std::strerror(ENAMETOOLONG)) + ")",
                       "a symbolic link to the device will do"};
    QTest::newRow("links in a loop")
        << "/tmp/unit" << r(Reason::LinkLoop) << ""
        << "" << false
        << QStringList{"Cannot open port 13 (/tmp/unit): the path's symbolic links lead round in "
                       "a loop (" +
                           QString::fromLocal8Bit(std::strerror(ELOOP)) + ")",
                       "Correct the links"};
    QTest::newRow("no hardware")
        << "/dev/ttyS3" << r(Reason::NoHardware) << ""
        << "" << false
        << QStringList{"Cannot open port 13 (/dev/ttyS3): no serial port answers behind this name"};
}

void OpenReasonsTest::texts()
{
    QFETCH(QString, device);
    QFETCH(int, reason);
    QFETCH(QString, holder);
    QFETCH(QString, group);
    QFETCH(bool, groupMayUse);
    QFETCH(QStringList, phrases);

    Finding f;
    f.reason = static_cast<Reason>(reason);
    f.holder = holder;
    f.group = group;
    f.groupMayUse = groupMayUse;
    // Only the no-hardware row gets an error number. The rows for a long path and for looping
    // links leave it 0 and still expect the system's wording, so describe() has to find that from
    // the reason.
    f.error = f.reason == Reason::NoHardware ? EIO : 0;
    const QString text = PortOpenFailure::describe(kPort, device, f, QStringLiteral("kim"));
    // Phrases are looked for one by one, in no fixed order, so wording between them may change
    // freely. A failure prints the whole text.
    for (const QString& phrase : phrases)
        QVERIFY2(text.contains(phrase), qPrintable(text));
    // Shown in the port settings dialog itself: it names the field, never
    // the dialog, and says each thing once.
    QVERIFY2(!text.contains(QLatin1String("Properties")), qPrintable(text));
    // "hoose" matches both "Choose" and "choose". A text may give that advice once or not at all;
    // a second mention makes the count 2 and fails against 1.
    QCOMPARE(text.count(QLatin1String("hoose")), text.contains(QLatin1String("hoose")) ? 1 : 0);
    // A path of hundreds of characters is not shown whole.
    QVERIFY2(text.size() < 500, qPrintable(text));
}

void OpenReasonsTest::realReasons_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("kind");
    QTest::newRow("a path that does not exist")
        << "missing" << static_cast<int>(Reason::NoSuchDevice) << "";
    // The link itself exists but its target does not. Opening follows the link and fails with
    // ENOENT, so the reason is the same as for a path that is absent.
    QTest::newRow("a link to nothing")
        << "dangling" << static_cast<int>(Reason::NoSuchDevice) << "";
    QTest::newRow("a regular file")
        << "file" << static_cast<int>(Reason::NotSerial) << "a regular file";
    QTest::newRow("a folder") << "folder" << static_cast<int>(Reason::NotSerial) << "a folder";
}

void OpenReasonsTest::realReasons()
{
    QFETCH(QString, what);
    QFETCH(int, reason);
    QFETCH(QString, kind);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The row's word doubles as the file name. "missing" matches none of the branches below, so
    // nothing is created and the path stays absent.
    const QString path = dir.filePath(what);
    if (what == QLatin1String("file")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a line\n");
    } else if (what == QLatin1String("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(what));
    } else if (what == QLatin1String("dangling")) {
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("gone")), path));
    }

    const auto [opening, check] = failureTexts(path);
    // The same words from the port's opening and from the dialog's check.
    QCOMPARE(opening,
             PortOpenFailure::describe(kPort, path, finding(static_cast<Reason>(reason), kind),
                                       PortOpenFailure::currentUser()));
    // The line above ties the opening to describe(); this one ties the check to the opening, so
    // the two ways of reporting cannot drift apart.
    QCOMPARE(check, opening);
}

void OpenReasonsTest::pathReasons_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("reason");
    // lockName tells apart two cases with the same reason: false where the system refuses the path
    // itself, true where the device would open but the lock file's name becomes too long.
    QTest::addColumn<bool>("lockName");
    // A name of 300 characters: longer than one name may be.
    QTest::newRow("a 300-character name") << "long-name" << int(Reason::PathTooLong) << false;
    // A real serial device behind a path of short names, 300 characters in
    // all: it opens, but its lock file would be named after all of them.
    QTest::newRow("a 300-character path to a serial device")
        << "long-path" << int(Reason::PathTooLong) << true;
    QTest::newRow("a link to itself") << "self-link" << int(Reason::LinkLoop) << false;
    QTest::newRow("two links to each other") << "link-pair" << int(Reason::LinkLoop) << false;
}

void OpenReasonsTest::pathReasons()
{
    QFETCH(QString, what);
    QFETCH(int, reason);
    QFETCH(bool, lockName);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    PtyPair pty;
    QVERIFY(pty.isValid());
    QString path;
    if (what == QLatin1String("long-name")) {
        // Linux file systems commonly allow 255 bytes for one name, so 300 characters are refused
        // with ENAMETOOLONG before any device is reached.
        path = dir.filePath(QString(300, QLatin1Char('u')));
    } else if (what == QLatin1String("long-path")) {
        // Each round adds 16 characters, until at least 280 are reached. From a folder path of 20,
        // sixteen rounds give 276 and the seventeenth gives 292; "/unit" then makes 297. Every
        // single name stays short, so the folders can be made and the device can be reached.
        QString folder = dir.path();
        while (folder.size() < 280)
            folder += QStringLiteral("/serial-adapters");
        QVERIFY(QDir().mkpath(folder));
        path = folder + QStringLiteral("/unit");
        QVERIFY(QFile::link(pty.devicePath(), path));
        QVERIFY(path.size() > 250);
    } else if (what == QLatin1String("self-link")) {
        path = dir.filePath(QStringLiteral("unit"));
        // QFile::link() takes the target first and the link's name second. A symbolic link's
        // target is not looked up when the link is made, so one that points to itself can be
        // created; only opening it fails, with ELOOP.
        QVERIFY(QFile::link(path, path));
    } else {
        path = dir.filePath(QStringLiteral("unit"));
        const QString other = dir.filePath(QStringLiteral("other"));
        // This link dangles until the next line makes "other", which points back and closes the
        // loop.
        QVERIFY(QFile::link(other, path));
        QVERIFY(QFile::link(path, other));
    }

    const auto [opening, check] = failureTexts(path);
    // A Finding built by hand, so the test fails if either the reason or the lockName flag is
    // found wrongly.
    Finding expected = finding(static_cast<Reason>(reason));
    expected.lockName = lockName;
    QCOMPARE(opening,
             PortOpenFailure::describe(kPort, path, expected, PortOpenFailure::currentUser()));
    QCOMPARE(check, opening);
    // Not the serial library's words, which tell of a lock or nothing.
    QVERIFY2(!opening.contains(QLatin1String("Permission error")), qPrintable(opening));
    // Whatever made the path unusable, the operator must be offered the other way out: choosing a
    // different device for the port.
    QVERIFY2(opening.contains(QLatin1String("or choose the unit's device for port 13")),
             qPrintable(opening));
}

void OpenReasonsTest::pseudoTerminalAlreadyOpen()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    // Holds the device for the first half of the test. failureTexts() uses a SerialControl of its
    // own, so its attempt is a second opening from within the same process.
    SerialControl first;
    first.setDeviceOverride(kPort, pty.devicePath());
    first.setCommPort(kPort);
    first.setPortOpen(true);

    const auto [opening, check] = failureTexts(pty.devicePath());
    // The holder is this very process, so its id is known. Only this part of the name is compared
    // here; processNames() covers the program's name in front of it.
    const QString holder = QStringLiteral("process %1 (this program)").arg(::getpid());
    QVERIFY2(
        opening.startsWith(
            QStringLiteral("Cannot open port 13 (%1): the device is busy: ").arg(pty.devicePath())),
        qPrintable(opening));
    QVERIFY2(opening.contains(holder), qPrintable(opening));
    QCOMPARE(check, opening);

    // Once the first opening lets go, the device opens.
    first.setPortOpen(false);
    // Both texts must be empty. failureTexts() opens, closes and then checks, so this also shows
    // that its own closing leaves the device free.
    const auto [after, checkAfter] = failureTexts(pty.devicePath());
    QVERIFY2(after.isEmpty(), qPrintable(after));
    QVERIFY(checkAfter.isEmpty());
}

// Runs the probe on the device under the given user and group and returns its texts. It needs
// root, since the child switches identity. A failure along the way returns the run with exit code
// -1, which the caller's check of the exit code turns into a failed test.
OpenReasonsTest::ProbeRun OpenReasonsTest::runProbeAs(uid_t uid, gid_t gid, const QString& device)
{
    ProbeRun run;
    // A copy every user may run, away from folders only root may enter.
    QTemporaryDir dir;
    if (!dir.isValid())
        return run;
    // QTemporaryDir makes its folder for the owner alone, which is root here. Without read and
    // enter rights for others, the other user could not reach the probe inside it.
    QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                          QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                          QFile::ExeGroup);
    const QString probe = dir.filePath(QStringLiteral("tum_open_probe"));
    // OPEN_PROBE_PATH has to be a string literal, because QStringLiteral builds its text at
    // compile time.
    if (!QFile::copy(QStringLiteral(OPEN_PROBE_PATH), probe))
        return run;
    QFile::setPermissions(probe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                     QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                     QFile::ExeGroup);

    QProcess process;
    // Starts empty, so the probe sees just what is inserted here. Names of the calling user, such
    // as USER, do not pass over to a process that runs as somebody else.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    env.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
    // The sanitizer build's settings go with it.
    const QProcessEnvironment own = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const QString key = QString::fromLatin1(name);
        if (own.contains(key))
            env.insert(key, own.value(key));
    }
    process.setProcessEnvironment(env);
    // Runs in the child, after the fork and before the probe is executed, so the test process
    // itself keeps root.
    process.setChildProcessModifier([uid, gid] {
        // The probe inherits no open file of the test (its pseudo-terminals
        // among them), and becomes the other user for good.
        for (int fd = 3; fd < 1024; ++fd)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        // The order matters: dropping the extra groups and changing the group both need root, so
        // setuid() comes last. Groups kept from root could open the device and spoil the
        // permission cases. If any step is refused, the child ends with 125 and the probe does not
        // run with the wrong rights.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(125);
    });
    // The device is the one argument. The caller compares the output with texts for kPort, so the
    // probe has to use the same port number.
    process.start(probe, {device});
    // A wait that fails, be it by timeout or because the probe did not start, leaves the exit code
    // at -1. The second wait gives the killed child time to end before the QProcess object goes.
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    // After a crash exitCode() has no meaning, so it is replaced by -1 and cannot be taken for
    // success.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // Standard output comes first, so its first two lines are the opening's and the check's texts.
    // Error output follows and serves the failure message.
    run.output =
        QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
    const QStringList lines = run.output.split(QLatin1Char('\n'));
    // value() gives an empty string for a line that is not there, so short output makes a
    // comparison fail instead of reading past the list's end.
    run.opening = lines.value(0);
    run.check = lines.value(1);
    return run;
}

void OpenReasonsTest::asAnotherUser_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("exclusive");
    QTest::addColumn<QString>("expected"); // a Reason in words, for the row's name
    // As serial ports are on Debian: root's, read and write for "dialout".
    QTest::newRow("owned by group dialout") << "dialout" << 0660 << false << "permission";
    QTest::newRow("root-only 0600") << "root" << 0600 << false << "permission";
    // Open for all, but held with TIOCEXCL by a process of root.
    QTest::newRow("held exclusively") << "root" << 0666 << true << "busy";
}

void OpenReasonsTest::asAnotherUser()
{
    QFETCH(QString, group);
    QFETCH(int, mode);
    QFETCH(bool, exclusive);
    QFETCH(QString, expected);

    // Root is needed more than once: for giving the device to another group, for changing its mode
    // and for becoming another user in the child.
    if (::geteuid() != 0)
        QSKIP("needs root, to hand the device to root and run the probe as another user");
    const passwd* nobody = ::getpwnam("nobody");
    const struct group* owner = ::getgrnam(group.toLocal8Bit().constData());
    if (!nobody || !owner)
        QSKIP("no user \"nobody\" or no such group on this system");
    const uid_t uid = nobody->pw_uid;
    const gid_t nobodyGroup = nobody->pw_gid;
    const gid_t ownerGroup = owner->gr_gid;

    PtyPair pty;
    QVERIFY(pty.isValid());
    const QByteArray path = QFile::encodeName(pty.devicePath());
    // Sets owner, group and mode outright, so the case does not depend on what the system gives a
    // new pseudo-terminal.
    QCOMPARE(::chown(path.constData(), 0, ownerGroup), 0);
    QCOMPARE(::chmod(path.constData(), static_cast<mode_t>(mode)), 0);

    int held = -1;
    if (exclusive) {
        // O_NOCTTY keeps the terminal from becoming this process's controlling terminal. The
        // descriptor must stay open while the probe runs, because the exclusive hold depends on
        // the terminal being open. TIOCEXCL does not stop root, which is another reason for the
        // probe to run as an ordinary user.
        held = ::open(path.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(held >= 0);
        QCOMPARE(::ioctl(held, TIOCEXCL), 0);
    }
    const ProbeRun run = runProbeAs(uid, nobodyGroup, pty.devicePath());
    // Let go before the checks below, since a failing QVERIFY2 or QCOMPARE returns from the
    // function at once and would skip this.
    if (held >= 0) {
        ::ioctl(held, TIOCNXCL);
        ::close(held);
    }
    QVERIFY2(run.exitCode == 0,
             qPrintable(QStringLiteral("exit %1: %2").arg(run.exitCode).arg(run.output)));

    Finding f;
    if (expected == QLatin1String("busy")) {
        // Another user's process: its open files are not for this user to
        // see, so no holder is named.
        f.reason = Reason::Busy;
    } else {
        f.reason = Reason::PermissionDenied;
        f.group = group;
        // Group access counts only with both read and write: 0660 & 060 is 060, so true; 0600 &
        // 060 is 0, so false.
        f.groupMayUse = (mode & 060) == 060;
    }
    // The name in the text must be that of the user the probe ran as, not that of root, who runs
    // the test.
    QCOMPARE(run.opening, PortOpenFailure::describe(kPort, pty.devicePath(), f,
                                                    QString::fromLocal8Bit(nobody->pw_name)));
    QCOMPARE(run.check, run.opening);
}

void OpenReasonsTest::lockFilePid_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("asLink");
    QTest::addColumn<qint64>("pid");
    QTest::newRow("Qt: pid, program, host")
        << QByteArray("9380\nminicom\nhost\n") << false << qint64(9380);
    // Six spaces and four digits make the ten places of this format; leading spaces must not spoil
    // the number.
    QTest::newRow("UUCP: padded to ten") << QByteArray("      1234\n") << false << qint64(1234);
    QTest::newRow("no line end") << QByteArray("77") << false << qint64(77);
    QTest::newRow("words") << QByteArray("minicom\n") << false << qint64(0);
    QTest::newRow("digits then letters") << QByteArray("12ab\n") << false << qint64(0);
    QTest::newRow("zero") << QByteArray("0\n") << false << qint64(0);
    QTest::newRow("negative") << QByteArray("-5\n") << false << qint64(0);
    // Linux process ids stay below 4194304, so a larger number is refused even though it is well
    // formed.
    QTest::newRow("beyond any pid") << QByteArray("4194305\n") << false << qint64(0);
    // Read as a number this would be 1234, an acceptable id. It is refused for its length, one
    // digit more than the ten places of the padded form.
    QTest::newRow("eleven digits") << QByteArray("00000001234\n") << false << qint64(0);
    QTest::newRow("empty") << QByteArray() << false << qint64(0);
    // The length is given because the bytes include zeros; without it QByteArray would stop at the
    // first of them.
    QTest::newRow("binary") << QByteArray("\x39\x24\x00\x00", 4) << false << qint64(0);
    // Over a megabyte follows a valid first line. The id must still be found.
    QTest::newRow("huge, only the start read")
        << (QByteArray("321\n") + QByteArray(1 << 20, 'x')) << false << qint64(321);
    QTest::newRow("a link is not followed") << QByteArray("555\n") << true << qint64(0);
}

void OpenReasonsTest::lockFilePid()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, asLink);
    QFETCH(qint64, pid);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString target = dir.filePath(QStringLiteral("target"));
    QFile file(target);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), content.size());
    // Closing writes out what QFile still buffers, so the reader below sees the full content.
    file.close();
    QString lock = dir.filePath(QStringLiteral("LCK..ttyUSB0"));
    // As a link, the lock name leads to a file holding 555. Reading through it would yield 555 and
    // fail against the expected 0. Otherwise the file itself takes the lock's name.
    if (asLink)
        QVERIFY(QFile::link(target, lock));
    else
        QVERIFY(QFile::rename(target, lock));

    const std::optional<qint64> read = PortOpenFailure::readLockPid(lock);
    // "No id" and 0 count as the same here, as 0 is not an id that a lock's holder could have.
    QCOMPARE(read.value_or(0), pid);
}

void OpenReasonsTest::processNames()
{
    const std::optional<QString> self = PortOpenFailure::describeProcess(::getpid());
    QVERIFY(self);
    // The expected name is that of the test's own executable, so renaming the program means
    // changing this text.
    QCOMPARE(*self, QStringLiteral("tst_openreasons, process %1 (this program)").arg(::getpid()));

    // No process can have these ids: no holder, whatever a lock file says.
    QVERIFY(!PortOpenFailure::describeProcess(4194304));
    // Zero and negative numbers name no single process; calls such as kill() take them for groups
    // of processes.
    QVERIFY(!PortOpenFailure::describeProcess(0));
    QVERIFY(!PortOpenFailure::describeProcess(-1));
}

// The class is declared in this source file, so the moc output has to be included after it. That
// output holds the slot names by which QtTest finds the tests.
QTEST_MAIN(OpenReasonsTest)
#include "tst_openreasons.moc"
