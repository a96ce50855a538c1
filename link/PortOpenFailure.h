#pragma once

#include <QString>

#include <optional>

// Why a serial device could not be opened, in words an operator can act on.
namespace PortOpenFailure {

enum class Reason {
    NoSuchDevice,     // nothing by that name
    NoHardware,       // the name exists, no port answers behind it
    PermissionDenied, // the user may not read and write it
    Busy,             // another program (or this one) holds it
    NotSerial,        // a file, a folder, a device that is no terminal
    PathTooLong,      // the path, or the lock file name made of it, is too long
    LinkLoop,         // the path's symbolic links lead round in a loop
    Other,
};

// What was found out about one failed open.
struct Finding {
    Reason reason = Reason::Other;
    int error = 0;            // the system's error number, 0 when none
    QString detail;           // the system's own words, for Reason::Other
    QString holder;           // Busy: "minicom, process 1234", empty when unknown
    QString group;            // PermissionDenied: the group that owns the device
    bool groupMayUse = false; // PermissionDenied: that group may read and write it
    QString kind;             // NotSerial: "a regular file", "a folder", …
    bool lockName = false;    // PathTooLong: the device opens, its lock file name is too long
};

// The longest device name the serial library's lock file can be named after
// ("LCK.." and the name below /dev with "/" made "_" must fit in one file
// name of 255 bytes).
inline constexpr int kMaxLockedName = 250;

// The reason an error number of open() or tcgetattr() stands for.
Reason reasonForError(int error);

// The operator's text for a device `device` that port `port` stands for.
// `user` is the login name used in the advice for a permission problem.
QString describe(int port, const QString& device, const Finding& finding,
                 const QString& user = QString());

// Looks at the device the way an open does (the file, lock files, an open
// of its own, the terminal settings) to find out why opening it failed.
// `qtReason` is what the serial port library said; it is used when nothing
// else is found.
Finding diagnose(const QString& device, const QString& qtReason);

// The process id in a serial lock file: the first word of its first line
// in decimal (the UUCP and Qt forms), read from at most 128 bytes. Links
// are not followed and anything else is no id.
std::optional<qint64> readLockPid(const QString& lockFile);

// "name, process pid" for a running process, "process pid" when its name
// cannot be read, nothing when no such process runs.
std::optional<QString> describeProcess(qint64 pid);

// The running process named by a lock file of the device, looking in the
// usual lock folders under the names the serial tools give them.
std::optional<QString> lockHolder(const QString& device);

// The login name of the user running the program.
QString currentUser();

} // namespace PortOpenFailure
