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

} // namespace

namespace SettingsStore {

QString read(const QString& section, const QString& key, const QString& defaultValue)
{
    QSettings s(QSettings::UserScope, organisation());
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
    QSettings s(QSettings::UserScope, organisation());
    s.setValue(section + QLatin1Char('/') + key, value);
    s.sync();
    return s.status() == QSettings::NoError;
}

} // namespace SettingsStore
