/*
 * Turns the port settings into text for the settings store and back. storePortSettings() writes
 * them as one batch, and applyStoredSettings() puts stored values into a SerialControl and the
 * echo flag, using the parse functions here. A stored value that cannot be used ends in a
 * SerialError that says where it was read, and whatever was applied before it stays applied.
 */
#include "StoredSettings.h"

#include "SerialControl.h"
#include "SettingsStore.h"

#include <QCoreApplication>
#include <QLocale>

#include <cmath>
#include <limits>

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(StoredSettings)
};
} // namespace

namespace {

QString section()
{
    return QString::fromLatin1(StoredSettings::kSection);
}

// A stored value the start-up cannot use: what is wrong with it, then where
// it was read from, so that the operator can find it.
[[noreturn]] void refuseStored(const QString& key, const QString& description)
{
    // All four texts go into one arg() call, so a "%2" inside a quoted stored value is not taken
    // for a placeholder.
    throw SerialError(Texts::tr("%1\n\nRead from \"%2\" in section [%3] of %4. "
                                "OK in the port settings stores new values there.")
                          .arg(description, key, section(), SettingsStore::location()));
}

std::optional<double> parseNumber(const QString& text)
{
    bool ok = false;
    const double value = QLocale::c().toDouble(text.trimmed(), &ok);
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

} // namespace

namespace StoredSettings {

QList<SettingsStore::Entry> portSettingEntries(const SerialControl& comm, bool LocalEcho)
{
    return {
        {section(), QStringLiteral("Settings"), comm.Settings()},
        {section(), QStringLiteral("CommPort"), QString::number(comm.CommPort())},
        {section(), QStringLiteral("Handshaking"), QString::number(comm.Handshaking())},
        {section(), QStringLiteral("Echo"),
         LocalEcho ? QStringLiteral("True") : QStringLiteral("False")},
    };
}

bool storePortSettings(const SerialControl& comm, bool LocalEcho, QString* failure)
{
    return SettingsStore::writeAll(portSettingEntries(comm, LocalEcho), failure);
}

// Empty text means off, and any nonzero number means on: "-1" gives true, "0" gives false, "yes"
// gives no value.
std::optional<bool> parseEcho(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return false;
    if (trimmed.compare(QLatin1String("True"), Qt::CaseInsensitive) == 0)
        return true;
    if (trimmed.compare(QLatin1String("False"), Qt::CaseInsensitive) == 0)
        return false;
    if (const std::optional<double> number = parseNumber(trimmed))
        return *number != 0.0;
    return std::nullopt;
}

std::optional<int> parseHandshaking(const QString& text)
{
    const std::optional<double> number = parseNumber(text);
    if (!number)
        return std::nullopt;
    // So 2.5 becomes 2 and 3.5 becomes 4.
    const double rounded = std::nearbyint(*number); // the default rounding: half to even
    // Checked while still a double, because converting a value outside int's range is undefined.
    // Whether the number is a valid flow control is left to setHandshaking().
    if (rounded < std::numeric_limits<int>::min() || rounded > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(rounded);
}

} // namespace StoredSettings

void applyStoredSettings(SerialControl& comm, bool& LocalEcho)
{
    // A missing key reads as empty text, and the control then keeps the settings it has.
    const QString settings = SettingsStore::read(section(), QStringLiteral("Settings"));
    if (!settings.isEmpty()) {
        try {
            comm.setSettings(settings);
        } catch (const SerialError& error) {
            refuseStored(QStringLiteral("Settings"), error.description());
        }
    }

    // This number does not come from the store, so an error here passes to the caller without the
    // store's location added.
    comm.setCommPort(StoredSettings::kStartupPort);

    const QString handshaking = SettingsStore::read(section(), QStringLiteral("Handshaking"));
    if (!handshaking.isEmpty()) {
        const std::optional<int> value = StoredSettings::parseHandshaking(handshaking);
        if (!value)
            refuseStored(QStringLiteral("Handshaking"),
                         Texts::tr("Type mismatch: the stored flow control \"%1\" is not a "
                                   "number (0 none, 1 Xon/Xoff, 2 RTS, 3 Xon/RTS)")
                             .arg(handshaking));
        try {
            comm.setHandshaking(*value);
        } catch (const SerialError& error) {
            refuseStored(QStringLiteral("Handshaking"), error.description());
        }
    }

    // Unlike the two values above, a missing echo is not skipped: parseEcho() turns the empty text
    // into off, which replaces the caller's value.
    const QString echo = SettingsStore::read(section(), QStringLiteral("Echo"));
    const std::optional<bool> on = StoredSettings::parseEcho(echo);
    if (!on)
        refuseStored(QStringLiteral("Echo"),
                     Texts::tr("Type mismatch: the stored echo setting \"%1\" is not True "
                               "or False")
                         .arg(echo));
    // Assigned last, so LocalEcho is unchanged when anything above throws.
    LocalEcho = *on;
}
