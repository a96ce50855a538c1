/*
 * Finds out why a serial device could not be opened and puts the cause into a sentence with
 * advice. diagnose() checks in a fixed order (the path, the kind of file, lock files, an open of
 * its own) and stops at the first check that explains the failure; describe() only words the
 * Finding it is given. A lock file leads from lockHolder() through readLockPid() to
 * describeProcess(), so it counts only while its process runs. Nothing is remembered between
 * calls. Without Unix these checks drop out and the serial library's own words remain.
 */
#include "PortOpenFailure.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#endif

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(PortOpenFailure)
};
} // namespace

namespace PortOpenFailure {

namespace {

constexpr qsizetype kLockBytes = 128;
constexpr qsizetype kNameBytes = 4096;
// Ten digits fit a qint64, so readLockPid() can convert first and compare with kMaxPid afterwards.
constexpr int kMaxPidDigits = 10;
constexpr qint64 kMaxPid = 4194304; // the kernel's upper bound of pid_max
// This and kMaxLinksLooked bound the walk through /proc in openedBy(); past either limit the
// holder just stays unknown.
constexpr int kMaxProcesses = 8192;
constexpr int kMaxLinksLooked = 65536;
constexpr int kMaxShownName = 64;

// Where serial tools leave their lock files, in the order they look.
const char* const kLockFolders[] = {
    "/var/lock",       "/run/lock", "/etc/locks", "/var/spool/locks",
    "/var/spool/uucp", "/tmp",      "/var/tmp",   "/var/lock/lockdev",
};

// Shown in the port settings dialog itself (under its device field, or in
// a box over it): the field is named, not the dialog.
QString advice(int port)
{
    return Texts::tr("choose the unit's device for port %1 under \"Device:\"").arg(port);
}

// A path of hundreds of characters is shown by its two ends.
constexpr qsizetype kMaxShownPath = 96;

QString shownPath(const QString& device)
{
    if (device.size() <= kMaxShownPath)
        return device;
    // Half is (96 - 1) / 2 = 47, so a path of 200 characters is shown as 47 + 1 + 47 = 95.
    const qsizetype half = (kMaxShownPath - 1) / 2;
    return device.left(half) + QChar(0x2026) + device.right(half);
}

QString systemText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The system's words for symbolic links in a loop (a C library without
// links has none).
QString loopText()
{
#ifdef ELOOP
    return systemText(ELOOP);
#else
    return Texts::tr("too many levels of symbolic links");
#endif
}

#ifdef Q_OS_UNIX

// Printable characters only, and not too many of them: the name comes from
// another process.
QString shownName(const QByteArray& raw)
{
    QString name;
    for (const char c : raw) {
        // The limit counts the characters kept, so control and non-ASCII bytes that are dropped do
        // not use it up.
        if (name.size() >= kMaxShownName)
            break;
        if (c >= 0x20 && c < 0x7f)
            name += QLatin1Char(c);
    }
    return name.trimmed();
}

// Reads up to `limit` bytes. A read error after the open is not told apart from the end of the
// file: what came so far is returned, perhaps nothing.
std::optional<QByteArray> readSmall(const QString& path, qsizetype limit, bool regularOnly)
{
    // O_NOFOLLOW refuses a link as the last part of the path; O_NONBLOCK keeps the open from
    // waiting for a writer when the name is a pipe.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    // The type is asked of the open descriptor, not of the path, so the file checked is the file
    // read.
    if (::fstat(fd, &st) != 0 || (regularOnly && !S_ISREG(st.st_mode))) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray data(limit, '\0');
    qsizetype got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, data.data() + got, static_cast<size_t>(limit - got));
        if (n > 0) {
            got += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    ::close(fd);
    // The array was made `limit` zero bytes long; without the cut the unread rest would pass for
    // content.
    data.truncate(got);
    return data;
}

bool processRuns(qint64 pid)
{
    // kill() takes zero and negative numbers for process groups, so they must not reach it.
    if (pid <= 0 || pid > kMaxPid)
        return false;
    // Signal 0 sends nothing and only asks whether the process exists; EPERM means it does, but
    // belongs to another user.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The name the serial library gives the device's lock file, without the
// "LCK.." in front: the path below /dev (the whole path elsewhere) with
// "/" made "_".
QString lockedName(const QString& device)
{
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
    return name.replace(QLatin1Char('/'), QLatin1Char('_'));
}

// The lock file names the serial tools use for a device: Qt's (the path
// below /dev with "/" made "_", or the whole path so made) and the UUCP
// one (the file's own name).
QStringList lockNames(const QString& device)
{
    // A link /dev/serial/by-id/x to /dev/ttyUSB0 gives "LCK..serial_by-id_x", "LCK..x" and
    // "LCK..ttyUSB0"; for /dev/ttyUSB0 itself all candidates are the same and one remains.
    QStringList names;
    const auto add = [&names](const QString& path) {
        if (path.isEmpty())
            return;
        for (const QString& name : {lockedName(path), QFileInfo(path).fileName()}) {
            const QString file = QStringLiteral("LCK..") + name;
            if (!name.isEmpty() && !names.contains(file))
                names << file;
        }
    };
    add(device);
    // Another program may have locked the device under its real name. For a path that does not
    // exist the result is empty, which add() skips.
    add(QFileInfo(device).canonicalFilePath());
    return names;
}

// A process that has the device open, found among the open files of the
// processes this user may look at.
std::optional<qint64> openedBy(const QString& device)
{
    // The links under /proc name the real file, so a device given as a link must be resolved
    // before the two can compare equal.
    const QString target = QFileInfo(device).canonicalFilePath();
    if (target.isEmpty())
        return std::nullopt;
    const QStringList processes =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    int processesLooked = 0;
    int linksLooked = 0;
    for (const QString& entry : processes) {
        bool isNumber = false;
        const qint64 pid = entry.toLongLong(&isNumber);
        if (!isNumber)
            continue;
        if (++processesLooked > kMaxProcesses)
            break;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        // QDir::System is needed to list links that lead to devices. A folder this user may not
        // read gives an empty list, so that process is passed over.
        for (const QString& fd : fds.entryList(QDir::System | QDir::Files | QDir::NoDotAndDotDot)) {
            if (++linksLooked > kMaxLinksLooked)
                return std::nullopt;
            if (QFile::symLinkTarget(fds.filePath(fd)) == target)
                return pid;
        }
    }
    return std::nullopt;
}

#endif

} // namespace

Reason reasonForError(int error)
{
    switch (error) {
#ifdef Q_OS_UNIX
    case ENOENT:
    case ENOTDIR:
        return Reason::NoSuchDevice;
    case ENXIO:
    case ENODEV:
    case EIO:
        return Reason::NoHardware;
    case EACCES:
    case EPERM:
        return Reason::PermissionDenied;
    case EBUSY:
    case ETXTBSY:
        return Reason::Busy;
    // ENOTTY is the answer of tcgetattr() for a character device that is no terminal, such as
    // /dev/null.
    case ENOTTY:
    case EISDIR:
    case EINVAL:
        return Reason::NotSerial;
    case ENAMETOOLONG:
        return Reason::PathTooLong;
    case ELOOP:
        return Reason::LinkLoop;
#endif
    default:
        return Reason::Other;
    }
}

// Paths and names go in by the last arg() call or by one call with several arguments, so a "%1"
// inside a path is not taken for a place to fill. Keep that order when changing a text.
QString describe(int port, const QString& device, const Finding& finding, const QString& user)
{
    const QString head = Texts::tr("Cannot open port %1 (%2): ").arg(port).arg(shownPath(device));
    const QString who = user.isEmpty() ? QStringLiteral("$USER") : user;
    switch (finding.reason) {
    case Reason::NoSuchDevice:
        return Texts::tr("Cannot open port %1: port %1 stands for %2, and there is no such "
                         "device on this computer. Plug the adapter in, or %3.")
            .arg(port)
            .arg(shownPath(device), advice(port));
    case Reason::NoHardware:
        return head +
               Texts::tr("no serial port answers behind this name (%1). Check the adapter, "
                         "or %2.")
                   .arg(finding.error ? systemText(finding.error) : finding.detail, advice(port));
    case Reason::PermissionDenied:
        // Joining the group is advised only where it would help, that is, where the group may read
        // and write the device. The group root is left out, as its rights reach far beyond a
        // serial port; such cases get the general text below.
        if (!finding.group.isEmpty() && finding.groupMayUse &&
            finding.group != QLatin1String("root"))
            return head + Texts::tr("permission denied. The device belongs to the group "
                                    "\"%1\": add your user to it (sudo adduser %2 %1), then "
                                    "log out and in again.")
                              .arg(finding.group, who);
        return head + Texts::tr("permission denied: this user may not read and write the "
                                "device. Ask for access to it (on Debian serial ports belong "
                                "to the group \"dialout\": sudo adduser %1 dialout, then log "
                                "out and in again).")
                          .arg(who);
    case Reason::Busy:
        if (finding.holder.isEmpty())
            return head + Texts::tr("the device is busy: another program holds it. Close "
                                    "that program, or %1.")
                              .arg(advice(port));
        return head + Texts::tr("the device is busy: %1 holds it. Close that program, or %2.")
                          .arg(finding.holder, advice(port));
    case Reason::NotSerial:
        return head + Texts::tr("not a serial device%1. Plug the unit's adapter in, or %2.")
                          .arg(finding.kind.isEmpty() ? QString()
                                                      : QStringLiteral(" (%1)").arg(finding.kind),
                               advice(port));
    case Reason::PathTooLong:
        if (finding.lockName)
            return head + Texts::tr("the path is too long to name the lock file that keeps "
                                    "other programs off the device (at most %1 characters "
                                    "below /dev, the whole path elsewhere). Use a shorter "
                                    "path, such as a symbolic link to the device, or %2.")
                              .arg(kMaxLockedName)
                              .arg(advice(port));
        return head + Texts::tr("the path is too long (%1): a name in it has more than 255 "
                                "characters, or the whole more than 4095. Check the path, "
                                "use a shorter one (a symbolic link to the device will do), "
                                "or %2.")
                          .arg(systemText(ENAMETOOLONG), advice(port));
    case Reason::LinkLoop:
        return head + Texts::tr("the path's symbolic links lead round in a loop (%1): a "
                                "link points back to itself or to a link before it. Correct "
                                "the links (ls -l shows where each one points), or %2.")
                          .arg(loopText(), advice(port));
    case Reason::Other:
        break;
    }
    // The library's words come before the system's: when diagnose() ends with Other, its `detail`
    // still holds `qtReason`, and the error number speaks only if that is empty.
    const QString detail = !finding.detail.isEmpty() ? finding.detail
                           : finding.error           ? systemText(finding.error)
                                                     : Texts::tr("unknown error");
    return head + detail + QLatin1Char('.');
}

std::optional<qint64> readLockPid(const QString& lockFile)
{
#ifdef Q_OS_UNIX
    const std::optional<QByteArray> data = readSmall(lockFile, kLockBytes, true);
    if (!data)
        return std::nullopt;
    // Traced for "      1234" and a line end: six blanks are skipped, `first` is 6, `i` stops at
    // 10, so there are 4 digits and the id is 1234.
    qsizetype i = 0;
    while (i < data->size() && (data->at(i) == ' ' || data->at(i) == '\t'))
        ++i;
    const qsizetype first = i;
    while (i < data->size() && data->at(i) >= '0' && data->at(i) <= '9')
        ++i;
    const qsizetype digits = i - first;
    if (digits == 0 || digits > kMaxPidDigits)
        return std::nullopt;
    // The digits must end at a blank, a line end or the end of the data: "1234abc" is refused, not
    // read as 1234.
    if (i < data->size() && data->at(i) != '\n' && data->at(i) != ' ' && data->at(i) != '\t' &&
        data->at(i) != '\r')
        return std::nullopt;
    const qint64 pid = data->mid(first, digits).toLongLong();
    if (pid < 1 || pid > kMaxPid)
        return std::nullopt;
    return pid;
#else
    Q_UNUSED(lockFile);
    return std::nullopt;
#endif
}

std::optional<QString> describeProcess(qint64 pid)
{
#ifdef Q_OS_UNIX
    if (!processRuns(pid))
        return std::nullopt;
    QString name;
    // The program's own name from its command line; the kernel's short
    // name when that cannot be read.
    if (const auto cmdline =
            readSmall(QStringLiteral("/proc/%1/cmdline").arg(pid), kNameBytes, false)) {
        // Arguments in cmdline are separated by NUL, so the first is the program;
        // "/usr/bin/minicom" is then cut to "minicom".
        const QByteArray first = cmdline->left(cmdline->indexOf('\0'));
        name = shownName(QFileInfo(QString::fromLocal8Bit(first)).fileName().toLocal8Bit());
    }
    // Also reached when the command line is empty, as for a zombie, or has nothing printable in
    // its first argument.
    if (name.isEmpty()) {
        if (const auto comm =
                readSmall(QStringLiteral("/proc/%1/comm").arg(pid), kMaxShownName, false))
            name = shownName(*comm);
    }
    QString text = name.isEmpty() ? Texts::tr("process %1").arg(pid)
                                  : Texts::tr("%1, process %2").arg(name).arg(pid);
    if (pid == ::getpid())
        text += Texts::tr(" (this program)");
    return text;
#else
    Q_UNUSED(pid);
    return std::nullopt;
#endif
}

std::optional<QString> lockHolder(const QString& device)
{
#ifdef Q_OS_UNIX
    const QStringList names = lockNames(device);
    QSet<QString> seenFolders;
    for (const char* folder : kLockFolders) {
        // Some of these folders are often one and the same (/var/lock as a link to /run/lock);
        // comparing resolved paths searches each just once.
        const QString real = QFileInfo(QString::fromLatin1(folder)).canonicalFilePath();
        if (real.isEmpty() || seenFolders.contains(real))
            continue;
        seenFolders.insert(real);
        for (const QString& name : names) {
            const std::optional<qint64> pid = readLockPid(real + QLatin1Char('/') + name);
            if (!pid)
                continue;
            // A lock whose process has ended is stale: the search goes on with the next name or
            // folder.
            if (const std::optional<QString> holder = describeProcess(*pid))
                return holder;
        }
    }
#else
    Q_UNUSED(device);
#endif
    return std::nullopt;
}

QString currentUser()
{
#ifdef Q_OS_UNIX
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    // The effective user is asked for, since its rights decide whether an open succeeds; the USER
    // variable may be missing or set to something else.
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found)
        return QString::fromLocal8Bit(found->pw_name);
#endif
    return qEnvironmentVariable("USER");
}

Finding diagnose(const QString& device, const QString& qtReason)
{
    Finding finding;
    finding.detail = qtReason;
#ifdef Q_OS_UNIX
    if (device.isEmpty()) {
        finding.reason = Reason::NoSuchDevice;
        finding.error = ENOENT;
        return finding;
    }
    const QByteArray path = QFile::encodeName(device);
    struct stat st {};
    // stat() follows links, so a link is judged by its target: a dangling one gives ENOENT, a loop
    // ELOOP.
    if (::stat(path.constData(), &st) != 0) {
        finding.error = errno;
        finding.reason = reasonForError(finding.error);
        return finding;
    }
    if (!S_ISCHR(st.st_mode)) {
        finding.reason = Reason::NotSerial;
        // Character devices are ruled out above and stat() does not report links, so a block
        // device is what remains.
        finding.kind = S_ISREG(st.st_mode)    ? Texts::tr("a regular file")
                       : S_ISDIR(st.st_mode)  ? Texts::tr("a folder")
                       : S_ISFIFO(st.st_mode) ? Texts::tr("a pipe")
                       : S_ISSOCK(st.st_mode) ? Texts::tr("a socket")
                                              : Texts::tr("a block device");
        return finding;
    }
    // This has to come before the test open: a lock file is an agreement between programs which
    // the kernel ignores, so the open could succeed and hide the cause.
    if (const std::optional<QString> holder = lockHolder(device)) {
        finding.reason = Reason::Busy;
        finding.holder = *holder;
        return finding;
    }
    // O_NOCTTY keeps the device from becoming this process's controlling terminal, O_NONBLOCK
    // keeps the open from waiting for a modem's carrier.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        termios tio{};
        // An open alone proves little, since /dev/null opens too. The error is saved before
        // close(), which may change errno.
        if (::tcgetattr(fd, &tio) != 0)
            error = errno;
        ::close(fd);
    }
    if (error == 0) {
        // It opens now: the serial library refused it before opening, when
        // it made the lock file named after it.
        if (QFile::encodeName(lockedName(device)).size() > kMaxLockedName) {
            // Measured in encoded bytes, not characters: "LCK.." and 250 bytes make 255, so 251
            // are one too many.
            finding.reason = Reason::PathTooLong;
            finding.error = ENAMETOOLONG;
            finding.lockName = true;
            return finding;
        }
        // Otherwise the library's own reason is all there is.
        finding.reason = Reason::Other;
        return finding;
    }
    finding.error = error;
    finding.reason = reasonForError(error);
    if (finding.reason == Reason::Busy) {
        // The holder stays empty when no process is found or it has ended meanwhile; describe()
        // then speaks of "another program".
        if (const std::optional<qint64> pid = openedBy(device))
            finding.holder = describeProcess(*pid).value_or(QString());
    }
    if (finding.reason == Reason::PermissionDenied) {
        struct group entry {};
        struct group* found = nullptr;
        char buffer[4096];
        // `st` describes the device itself, also behind a link. A group without an entry leaves
        // the name empty, which leads describe() to its general advice.
        if (::getgrgid_r(st.st_gid, &entry, buffer, sizeof buffer, &found) == 0 && found)
            finding.group = QString::fromLocal8Bit(found->gr_name);
        // Both rights are needed, as the port is opened for reading and writing: mode 0660 gives
        // true, 0640 false.
        finding.groupMayUse = (st.st_mode & S_IRGRP) && (st.st_mode & S_IWGRP);
    }
    if (finding.reason == Reason::NotSerial)
        finding.kind = Texts::tr("a device that is not a terminal");
#else
    Q_UNUSED(device);
#endif
    return finding;
}

} // namespace PortOpenFailure
