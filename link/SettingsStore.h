#pragma once

#include <QList>
#include <QString>

// The per-user settings store: organisation "Tavrel_Unit_Monitor" and no
// application part, so on Linux the INI file
// $XDG_CONFIG_HOME/Tavrel_Unit_Monitor.conf and on Windows the registry key
// HKEY_CURRENT_USER\Software\Tavrel_Unit_Monitor\<section>.
namespace SettingsStore {

inline constexpr const char* kOrganisation = "Tavrel_Unit_Monitor";

// One value to store: section, key and text.
struct Entry {
    QString section;
    QString key;
    QString value;
};

// Where the store keeps its values, as the operator would look for it: the
// INI file's full path, or the registry key on Windows.
QString location();

// Reads a text value; `defaultValue` when the key is missing or the store
// cannot be read. A hand-written value with commas (Settings=9600,n,8,1)
// reads back as that text.
QString read(const QString& section, const QString& key, const QString& defaultValue = {});

// Writes a text value; false when the store could not be written, with the
// reason in `failure` (see writeAll).
bool write(const QString& section, const QString& key, const QString& value,
           QString* failure = nullptr);

// Writes the values together and pushes them to the store at once. False
// when the store could not be written; `failure` then gets why, with the
// system's reason, for instance "no file can be made in the folder
// /home/kim/.config: Permission denied" (the file is location()).
bool writeAll(const QList<Entry>& entries, QString* failure = nullptr);

// Why the store at `file` cannot be written, as far as the file system
// tells: the file or the folder it goes into may not be written, a folder
// stands in the file's place or a file in the folder's, the disk is full.
// Empty when nothing is found.
QString whyNotWritable(const QString& file);

} // namespace SettingsStore
