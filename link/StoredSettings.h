#pragma once

#include "SettingsStore.h"

#include <QList>
#include <QString>

#include <optional>

class SerialControl;

// The port settings kept in section "Properties" of the per-user settings
// store: "Settings" (the control's settings string, e.g. "9600,n,8,1"),
// "CommPort" (decimal port number), "Handshaking" (flow control "0" to "3")
// and "Echo" ("True" or "False").
namespace StoredSettings {

inline constexpr const char* kSection = "Properties";
inline constexpr int kStartupPort = 13;

// The four keys in the order Settings, CommPort, Handshaking, Echo, each
// read back from the control (Echo from `LocalEcho`).
QList<SettingsStore::Entry> portSettingEntries(const SerialControl& comm, bool LocalEcho);

// Stores the four keys of portSettingEntries() together. Returns false when
// they could not be written, with the reason in `failure`
// (SettingsStore::writeAll).
bool storePortSettings(const SerialControl& comm, bool LocalEcho, QString* failure = nullptr);

// The stored "Echo" text as a truth value: "True"/"False" (any case, blanks
// around allowed), or a number, zero being off. Empty text reads as off.
// Anything else has no value.
std::optional<bool> parseEcho(const QString& text);

// The stored "Handshaking" text as a whole number (blanks around allowed,
// a fraction rounded half to even). No value for anything else.
std::optional<int> parseHandshaking(const QString& text);

} // namespace StoredSettings

// Applies the stored settings at start-up, in order: a non-empty "Settings"
// to the control, port number 13 (the stored "CommPort" is not read), a
// non-empty "Handshaking" to the control, and "Echo" into `LocalEcho`
// (missing or empty reads as off). Throws SerialError with a readable
// description at the first failing step, naming the key and the store it was
// read from; the steps before it stay applied.
void applyStoredSettings(SerialControl& comm, bool& LocalEcho);
