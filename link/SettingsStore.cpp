#include "SettingsStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#endif

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(SettingsStore)
};
} // namespace

namespace {

// A QSettings is made for each access; Qt fixes the folder
// (XDG_CONFIG_HOME) at the first access in the process.
QString organisation()
{
    return QString::fromLatin1(SettingsStore::kOrganisation);
}

#ifdef Q_OS_WIN
// HKEY_CURRENT_USER\Software\Tavrel_Unit_Monitor, one key per section
// ("Properties") holding text values. QSettings with an organisation and no
// application name would add a key "OrganizationDefaults" in between.
QString registryRoot()
{
    return QStringLiteral("HKEY_CURRENT_USER\\Software\\") + organisation();
}
#endif

// The store as the user's own settings: the INI file on Linux, the registry
// key above on Windows.
struct Store : QSettings {
#ifdef Q_OS_WIN
    Store() : QSettings(registryRoot(), QSettings::NativeFormat) {}
#else
    Store() : QSettings(QSettings::UserScope, organisation()) {}
#endif
};

#ifdef Q_OS_UNIX
QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
#endif

} // namespace

namespace SettingsStore {

QString location()
{
#ifdef Q_OS_WIN
    return registryRoot();
#else
    return QDir::toNativeSeparators(Store().fileName());
#endif
}

QString read(const QString& section, const QString& key, const QString& defaultValue)
{
    Store s;
    const QVariant value = s.value(section + QLatin1Char('/') + key);
    if (!value.isValid())
        return defaultValue;
    // An unquoted INI value with commas comes back as a list of its parts.
    if (value.metaType().id() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(','));
    if (!value.canConvert<QString>())
        return defaultValue;
    return value.toString();
}

bool write(const QString& section, const QString& key, const QString& value, QString* failure)
{
    return writeAll({Entry{section, key, value}}, failure);
}

bool writeAll(const QList<Entry>& entries, QString* failure)
{
    Store s;
    for (const Entry& entry : entries)
        s.setValue(entry.section + QLatin1Char('/') + entry.key, entry.value);
    s.sync();
    // A file that held lines the store could not read reports a format
    // error, yet it is written all the same: only an access error means the
    // values did not get there.
    if (s.status() != QSettings::AccessError)
        return true;
    if (failure) {
#ifdef Q_OS_WIN
        *failure = Texts::tr("access denied");
#else
        const QString reason = whyNotWritable(s.fileName());
        *failure = reason.isEmpty() ? Texts::tr("the file could not be written") : reason;
#endif
    }
    return false;
}

QString whyNotWritable(const QString& file)
{
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::stat(QFile::encodeName(file).constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return Texts::tr("a folder stands in the file's place");
        if (::access(QFile::encodeName(file).constData(), W_OK) != 0)
            return Texts::tr("the file cannot be written: %1").arg(systemReason(errno));
    }
    // The file is written anew beside the old one and renamed over it, and
    // a missing folder is made: the nearest folder that exists must take
    // new files.
    QString folder = QFileInfo(file).absolutePath();
    for (;;) {
        if (::stat(QFile::encodeName(folder).constData(), &st) == 0)
            break;
        if (errno != ENOENT)
            return QStringLiteral("%1: %2").arg(QDir::toNativeSeparators(folder),
                                                systemReason(errno));
        const QString parent = QFileInfo(folder).absolutePath();
        if (parent == folder)
            return {};
        folder = parent;
    }
    const QString shownFolder = QDir::toNativeSeparators(folder);
    if (!S_ISDIR(st.st_mode))
        return Texts::tr("%1 is a file, not a folder").arg(shownFolder);
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0)
        return Texts::tr("no file can be made in the folder %1: %2")
            .arg(shownFolder, systemReason(errno));
    struct statvfs disk {};
    if (::statvfs(QFile::encodeName(folder).constData(), &disk) == 0 && disk.f_bavail == 0)
        return Texts::tr("the disk of %1 is full: %2").arg(shownFolder, systemReason(ENOSPC));
#else
    Q_UNUSED(file);
#endif
    return {};
}

} // namespace SettingsStore
