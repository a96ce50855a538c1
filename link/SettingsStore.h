#pragma once

#include <QString>

// The per-user settings store: organisation "Tavrel_Unit_Monitor" and no
// application part, so on Linux the INI file
// $XDG_CONFIG_HOME/Tavrel_Unit_Monitor.conf and on Windows the registry key
// HKEY_CURRENT_USER\Software\Tavrel_Unit_Monitor\<section>.
namespace SettingsStore {

inline constexpr const char* kOrganisation = "Tavrel_Unit_Monitor";

// Reads a text value; `defaultValue` when the key is missing or the store
// cannot be read. A hand-written value with commas (Settings=9600,n,8,1)
// reads back as that text.
QString read(const QString& section, const QString& key, const QString& defaultValue = {});

// Writes a text value; false when the store could not be written.
bool write(const QString& section, const QString& key, const QString& value);

} // namespace SettingsStore
