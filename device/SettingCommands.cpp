#include "SettingCommands.h"

#include <array>
#include <optional>

namespace {

using S = DeviceState;

constexpr qint32 kThresholdFloorUp = 3;
constexpr qint32 kThresholdFloorDown = 5;

const std::array<SettingButton, 12> kButtons = {{
    {1, &S::OverheatDelay, &S::NewOverheatDelay, 10, 0, &S::RotationPeriod, &S::NewRotationPeriod,
     'e'},
    {2, &S::OverheatDelay, &S::NewOverheatDelay, -10, 0, &S::RotationPeriod, &S::NewRotationPeriod,
     'e'},
    {3, &S::LowerThreshold, &S::NewLowerThreshold, 1, kThresholdFloorUp, &S::UpperThreshold,
     &S::NewUpperThreshold, 'f'},
    {4, &S::FlashCount, &S::NewFlashCount, -2, 0, &S::FlashPause, &S::NewFlashPause, 'h'},
    {5, &S::FlashCount, &S::NewFlashCount, 2, 0, &S::FlashPause, &S::NewFlashPause, 'h'},
    {6, &S::UpperThreshold, &S::NewUpperThreshold, -1, kThresholdFloorDown, &S::LowerThreshold,
     &S::NewLowerThreshold, 'f'},
    {7, &S::UpperThreshold, &S::NewUpperThreshold, 1, kThresholdFloorUp, &S::LowerThreshold,
     &S::NewLowerThreshold, 'f'},
    {8, &S::LowerThreshold, &S::NewLowerThreshold, -1, kThresholdFloorDown, &S::UpperThreshold,
     &S::NewUpperThreshold, 'f'},
    {9, &S::FlashPause, &S::NewFlashPause, -1, 0, &S::FlashCount, &S::NewFlashCount, 'h'},
    {10, &S::FlashPause, &S::NewFlashPause, 1, 0, &S::FlashCount, &S::NewFlashCount, 'h'},
    {11, &S::RotationPeriod, &S::NewRotationPeriod, 600, 0, &S::OverheatDelay, &S::NewOverheatDelay,
     'e'},
    {12, &S::RotationPeriod, &S::NewRotationPeriod, -600, 0, &S::OverheatDelay,
     &S::NewOverheatDelay, 'e'},
}};

static_assert(kLowestThreshold == kThresholdFloorDown - 1);

// A setting set to an absolute value, reached through the "+" button of its
// row: the target, the partner and the letter are the button's.
struct SettingValue {
    const char* name;
    int plusButton;
    int decimals;    // decimals the given value may have
    qint32 perGiven; // the unit's units per smallest step of the given value
    qint32 lowest;   // in the unit's units
    qint32 highest;  // in the unit's units: what the request field carries
    const char* units;
    const char* example;
};

const std::array<SettingValue, 6> kSettingValues = {{
    {"upper-threshold", 7, 1, 1, kLowestThreshold, 0xFFFF, "degrees", "25.5"},
    {"lower-threshold", 3, 1, 1, kLowestThreshold, 0xFFFF, "degrees", "20"},
    {"overheat-delay", 1, 0, 1, 0, 0xFFFF, "seconds", "300"},
    {"rotation-period", 11, 0, 1, 0, 0xFFFFFF, "seconds", "3600"},
    {"flash-count", 5, 0, 2, 0, 0xFF, "flashes", "3"},
    {"flash-pause", 10, 2, 1, 0, 0xFF, "seconds", "0.5"},
}};

qint64 powerOfTen(int exponent)
{
    qint64 result = 1;
    for (int i = 0; i < exponent; ++i)
        result *= 10;
    return result;
}

// A plain decimal number ("-"? digits ("." digits)?) in steps of
// 10^-decimals; further decimals must be zeros. A magnitude too large for
// any setting reads as a number far out of range.
std::optional<qint64> parseFixedDecimal(const QString& text, int decimals)
{
    constexpr int kMaxIntegerDigits = 12;
    const QString t = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == QLatin1Char('-') || t[i] == QLatin1Char('+'))) {
        negative = t[i] == QLatin1Char('-');
        ++i;
    }
    const qsizetype integerStart = i;
    while (i < t.size() && t[i] >= QLatin1Char('0') && t[i] <= QLatin1Char('9'))
        ++i;
    const QStringView integerDigits = QStringView(t).mid(integerStart, i - integerStart);
    if (integerDigits.isEmpty())
        return std::nullopt;
    QStringView fractionDigits;
    if (i < t.size() && t[i] == QLatin1Char('.')) {
        const qsizetype fractionStart = ++i;
        while (i < t.size() && t[i] >= QLatin1Char('0') && t[i] <= QLatin1Char('9'))
            ++i;
        fractionDigits = QStringView(t).mid(fractionStart, i - fractionStart);
        if (fractionDigits.isEmpty())
            return std::nullopt;
    }
    if (i != t.size())
        return std::nullopt;
    for (qsizetype k = decimals; k < fractionDigits.size(); ++k) {
        if (fractionDigits[k] != QLatin1Char('0'))
            return std::nullopt;
    }
    const QStringView significant = integerDigits.size() > kMaxIntegerDigits
                                        ? integerDigits.right(kMaxIntegerDigits)
                                        : integerDigits;
    qint64 value = integerDigits.size() > kMaxIntegerDigits ? powerOfTen(kMaxIntegerDigits)
                                                            : significant.toLongLong();
    value *= powerOfTen(decimals);
    for (int k = 0; k < decimals; ++k) {
        if (k < fractionDigits.size())
            value += (fractionDigits[k].unicode() - '0') * powerOfTen(decimals - 1 - k);
    }
    return negative ? -value : value;
}

// `units` of the unit's own in the given units, for messages.
QString givenText(qint32 units, const SettingValue& setting)
{
    const qint64 steps = units / setting.perGiven;
    const qint64 scale = powerOfTen(setting.decimals);
    QString text = QString::number(steps / scale);
    if (setting.decimals > 0 && steps % scale != 0) {
        QString fraction = QString::number(steps % scale).rightJustified(setting.decimals, '0');
        while (fraction.endsWith(QLatin1Char('0')))
            fraction.chop(1);
        text += QLatin1Char('.') + fraction;
    }
    return text;
}

const SettingValue* findSettingValue(const QString& name)
{
    for (const SettingValue& setting : kSettingValues) {
        if (name == QLatin1String(setting.name))
            return &setting;
    }
    return nullptr;
}

} // namespace

const SettingButton* findSettingButton(int commandNumber)
{
    if (commandNumber < 1 || commandNumber > static_cast<int>(kButtons.size()))
        return nullptr;
    return &kButtons[commandNumber - 1];
}

void pressSettingButton(int commandNumber, DeviceState& state, QString& PendingRequest)
{
    const SettingButton* button = findSettingButton(commandNumber);
    if (!button)
        return;
    if (button->floor > 0 && state.*button->current < button->floor)
        state.*button->current = button->floor;
    state.*button->target = state.*button->current + button->step;
    state.*button->partnerNew = state.*button->partner;
    PendingRequest = QString(QLatin1Char(button->letter));
}

QStringList settingValueNames()
{
    QStringList names;
    for (const SettingValue& setting : kSettingValues)
        names << QLatin1String(setting.name);
    return names;
}

QString setSettingValue(const QString& name, const QString& value, DeviceState& state,
                        QString& PendingRequest)
{
    const SettingValue* setting = findSettingValue(name);
    if (!setting) {
        return QStringLiteral("unknown setting \"%1\" (known: %2)")
            .arg(name, settingValueNames().join(QStringLiteral(", ")));
    }
    const QString shown = value.trimmed().left(40);
    const std::optional<qint64> given = parseFixedDecimal(value, setting->decimals);
    if (!given) {
        const QString kind = setting->decimals == 0 ? QStringLiteral("a whole number of %1")
                             : setting->decimals == 1
                                 ? QStringLiteral("a number of %1 with at most one decimal")
                                 : QStringLiteral("a number of %1 with at most two decimals");
        return QStringLiteral("%1 takes %2 (for example %3), not \"%4\"")
            .arg(name, kind.arg(QLatin1String(setting->units)), QLatin1String(setting->example),
                 shown);
    }
    const qint64 units = *given * setting->perGiven;
    if (units < setting->lowest || units > setting->highest) {
        return QStringLiteral("%1 takes %2 to %3 %4, not %5")
            .arg(name, givenText(setting->lowest, *setting),
                 givenText(setting->highest - setting->highest % setting->perGiven, *setting),
                 QLatin1String(setting->units), shown);
    }
    const SettingButton* button = findSettingButton(setting->plusButton);
    state.*button->target = static_cast<qint32>(units);
    state.*button->partnerNew = state.*button->partner;
    PendingRequest = QString(QLatin1Char(button->letter));
    return {};
}
