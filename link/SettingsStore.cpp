#include "SettingsStore.h"

#include <QSettings>
#include <QStringList>
#include <QVariant>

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

} // namespace

namespace SettingsStore {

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

bool write(const QString& section, const QString& key, const QString& value)
{
    Store s;
    s.setValue(section + QLatin1Char('/') + key, value);
    s.sync();
    return s.status() == QSettings::NoError;
}

} // namespace SettingsStore
