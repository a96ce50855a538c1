/*
 * Computes new device settings and names the request that carries them; nothing is sent from here.
 * New values come from a button step off the reported value, from an absolute value given as text,
 * or from a whole pair in SettingValues. Each way ends alike: it writes the pair's two new values
 * into DeviceState through the member pointers of a button row and puts that row's letter into
 * PendingRequest. PendingRequest takes a single letter, so a later call replaces one still
 * waiting. The text and pair ways check first and return a reason, changing nothing, when a value
 * is refused.
 */
#include "SettingCommands.h"

#include "StatusDecoding.h"

#include <array>
#include <limits>
#include <optional>

namespace {

using S = DeviceState;

// The two floors differ so that either direction ends at 4 at the lowest: "+" from 2 is raised to
// 3 and steps to 4, "-" from 3 is raised to 5 and steps to 4.
constexpr qint32 kThresholdFloorUp = 3;
constexpr qint32 kThresholdFloorDown = 5;

// Rows must stay in command number order without gaps, because findSettingButton indexes by number
// minus one. Rows that share a letter work on the same pair, with target and partner swapped
// between its two settings. The flash count steps by 2 because the unit holds twice the flashes
// shown.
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

// Ties the public lower limit to the result of a "-" press at its floor (5 - 1 = 4), so changing
// one without the other stops the build.
static_assert(kLowestThreshold == kThresholdFloorDown - 1);

// A setting set to an absolute value, reached through the "+" button of its
// row: the target, the partner and the letter are the button's.
struct SettingValue {
    const char* name;
    int plusButton;
    int decimals;    // decimals the given value may have
    // With 2 for the flash count, a given 3 becomes 6 in the unit; the other settings already
    // match after scaling by their decimals, so they use 1.
    qint32 perGiven; // the unit's units per smallest step of the given value
    qint32 lowest;   // in the unit's units
    qint32 highest;  // in the unit's units: what the request field carries
    const char* units;
    const char* example;
};

// The plusButton numbers must name rows in kButtons whose target is this very setting;
// setSettingValue writes through that row without comparing the two.
const std::array<SettingValue, 6> kSettingValues = {{
    {"upper-threshold", 7, 1, 1, kLowestThreshold, 0xFFFF, "degrees", "25.5"},
    {"lower-threshold", 3, 1, 1, kLowestThreshold, 0xFFFF, "degrees", "20"},
    {"overheat-delay", 1, 0, 1, 0, 0xFFFF, "seconds", "300"},
    {"rotation-period", 11, 0, 1, 0, 0xFFFFFF, "seconds", "3600"},
    {"flash-count", 5, 0, 2, 0, 0xFF, "flashes", "3"},
    {"flash-pause", 10, 2, 1, 0, 0xFF, "seconds", "0.5"},
}};

// An exponent of 0 gives 1, so settings without decimals need no special case.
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
    // Longer integer parts are replaced by 10^12 instead of being converted. Even times 100 for
    // two decimals and times 2 for the flash count this stays far inside 64 bits, and the caller's
    // range check then refuses it.
    constexpr int kMaxIntegerDigits = 12;
    const QString t = text.trimmed();
    qsizetype i = 0;
    bool negative = false;
    // A leading plus is accepted as well as a minus.
    if (i < t.size() && (t[i] == QLatin1Char('-') || t[i] == QLatin1Char('+'))) {
        negative = t[i] == QLatin1Char('-');
        ++i;
    }
    const qsizetype integerStart = i;
    while (i < t.size() && t[i] >= QLatin1Char('0') && t[i] <= QLatin1Char('9'))
        ++i;
    const QStringView integerDigits = QStringView(t).mid(integerStart, i - integerStart);
    // At least one digit must stand before the point, so ".5" is refused; the check after the
    // point refuses "5." in the same way.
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
    // Anything left over refuses the whole text, such as the comma in "25,5" or the exponent in
    // "1e3".
    if (i != t.size())
        return std::nullopt;
    // Surplus decimals are never rounded: with one decimal allowed, "20.50" passes as 205 steps
    // and "20.55" is refused.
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
    // Missing decimals count as zeros. With two decimals "0.5" adds 5 * 10 and gives 50; with one
    // decimal "25.5" gives 250 + 5 = 255.
    for (int k = 0; k < decimals; ++k) {
        if (k < fractionDigits.size())
            value += (fractionDigits[k].unicode() - '0') * powerOfTen(decimals - 1 - k);
    }
    // The sign goes on last so that it covers the fraction too: "-0.4" with one decimal gives -4.
    return negative ? -value : value;
}

// `units` of the unit's own in the given units, for messages.
QString givenText(qint32 units, const SettingValue& setting)
{
    // The reverse of the parsing, used for the limits in messages: 4 tenths give "0.4", and 254
    // flash units give 254 / 2 = "127".
    const qint64 steps = units / setting.perGiven;
    const qint64 scale = powerOfTen(setting.decimals);
    QString text = QString::number(steps / scale);
    if (setting.decimals > 0 && steps % scale != 0) {
        // Padding keeps leading zeros, so 5 hundredths read ".05" and not ".5". The chopping loop
        // ends because the remainder is not zero here and so has a digit other than 0.
        QString fraction = QString::number(steps % scale).rightJustified(setting.decimals, '0');
        while (fraction.endsWith(QLatin1Char('0')))
            fraction.chop(1);
        text += QLatin1Char('.') + fraction;
    }
    return text;
}

// The name must match exactly, including case. The pointer refers to the static table and stays
// valid.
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

// The step starts from the reported value, not from a new value already waiting, so two presses
// without a fresh report in between give the same target as one. The partner's new value is
// likewise overwritten with the reported one.
void pressSettingButton(int commandNumber, DeviceState& state, QString& PendingRequest)
{
    const SettingButton* button = findSettingButton(commandNumber);
    if (!button)
        return;
    // This raises the reported value in the state itself, so the threshold reads as the floor
    // until the next status reply is decoded.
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

// Every refusal returns before the first write, which is what keeps the state and PendingRequest
// unchanged on failure.
QString setSettingValue(const QString& name, const QString& value, DeviceState& state,
                        QString& PendingRequest)
{
    const SettingValue* setting = findSettingValue(name);
    if (!setting) {
        return QStringLiteral("unknown setting \"%1\" (known: %2)")
            .arg(name, settingValueNames().join(QStringLiteral(", ")));
    }
    // Only the text quoted in messages is cut to 40 characters; the parser gets the full value.
    const QString shown = value.trimmed().left(40);
    const std::optional<qint64> given = parseFixedDecimal(value, setting->decimals);
    if (!given) {
        // The units go into the chosen phrase first. The outer call then fills its places in one
        // pass, so a "%1" inside the caller's text is shown as it is.
        const QString kind = setting->decimals == 0 ? QStringLiteral("a whole number of %1")
                             : setting->decimals == 1
                                 ? QStringLiteral("a number of %1 with at most one decimal")
                                 : QStringLiteral("a number of %1 with at most two decimals");
        return QStringLiteral("%1 takes %2 (for example %3), not \"%4\"")
            .arg(name, kind.arg(QLatin1String(setting->units)), QLatin1String(setting->example),
                 shown);
    }
    // For the flash count 127 becomes 254 and passes, while 128 becomes 256 and exceeds 255.
    // Negative values fail against the lowest limit.
    const qint64 units = *given * setting->perGiven;
    if (units < setting->lowest || units > setting->highest) {
        // The upper limit is brought down to a whole step before it is shown: 255 flash units
        // become 254, which reads as 127.
        return QStringLiteral("%1 takes %2 to %3 %4, not %5")
            .arg(name, givenText(setting->lowest, *setting),
                 givenText(setting->highest - setting->highest % setting->perGiven, *setting),
                 QLatin1String(setting->units), shown);
    }
    const SettingButton* button = findSettingButton(setting->plusButton);
    // The range check bounds the value by at most 0xFFFFFF, so the narrowing loses nothing.
    state.*button->target = static_cast<qint32>(units);
    state.*button->partnerNew = state.*button->partner;
    PendingRequest = QString(QLatin1Char(button->letter));
    return {};
}

namespace {

// Each pair is reached through the "+" button of its first value: the
// button's target is the pair's first new value, its partner the second.
int pairButton(SettingPair pair)
{
    // The button chosen must have the pair's first value, in the order of settingPairValues, as
    // its target; the "+" button of the other value would store the two the wrong way round.
    switch (pair) {
    case SettingPair::Thresholds:
        return 3;
    case SettingPair::Rotation:
        return 11;
    case SettingPair::Flash:
        return 5;
    }
    // A pair added to the enum needs its own case above: 0 is no button number, and the callers
    // count on finding a button.
    return 0;
}

// value / 10^decimals with exactly that many decimals.
QString scaledText(qint64 value, int decimals, const QLocale& given)
{
    // As the panel writes numbers: the decimal separator, no groups.
    QLocale locale = given;
    // Without this option a limit such as 6553.5 could appear with a thousands separator. The
    // locale's other number options are kept.
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return locale.toString(static_cast<double>(value) / static_cast<double>(powerOfTen(decimals)),
                           'f', decimals);
}

// durationText takes a 32-bit value, while a wanted setting may be any 64-bit number, so the range
// is tested before narrowing.
QString secondsText(qint64 seconds)
{
    // The panel's form where it can show the value; plain seconds beyond.
    if (seconds >= 0 && seconds <= std::numeric_limits<qint32>::max())
        return durationText(static_cast<qint32>(seconds));
    return QStringLiteral("%1 с").arg(seconds);
}

// "<what> должен быть от <low> до <high>, а задано <value>."
QString outOfRange(const QString& what, bool feminine, const QString& low, const QString& high,
                   const QString& value)
{
    // The verb form must agree with the gender of the subject. The masculine subjects have their
    // own texts in checkSettingPair.
    return QStringLiteral("%1 %2 быть от %3 до %4, а задано %5.")
        .arg(what, feminine ? QStringLiteral("должна") : QStringLiteral("должно"), low, high,
             value);
}

} // namespace

char settingPairLetter(SettingPair pair)
{
    return findSettingButton(pairButton(pair))->letter;
}

// The first value goes to the button's target and the second to its partner. A swapped order would
// go unnoticed by pairIsQueued, since it reads the pair through this same function.
std::pair<qint64, qint64> settingPairValues(const SettingValues& settings, SettingPair pair)
{
    switch (pair) {
    case SettingPair::Thresholds:
        return {settings.lowerThreshold, settings.upperThreshold};
    case SettingPair::Rotation:
        return {settings.rotationPeriod, settings.overheatDelay};
    case SettingPair::Flash:
        return {settings.flashCount, settings.flashPause};
    }
    return {};
}

bool samePairValues(const SettingValues& a, const SettingValues& b, SettingPair pair)
{
    return settingPairValues(a, pair) == settingPairValues(b, pair);
}

// Equal settings give an empty list. A pair appears once even if both its values differ.
QList<SettingPair> changedSettingPairs(const SettingValues& wanted, const SettingValues& current)
{
    QList<SettingPair> changed;
    for (const SettingPair pair : kSettingPairs) {
        if (!samePairValues(wanted, current, pair))
            changed.append(pair);
    }
    return changed;
}

// Returns the first reason found, not a list. The limits here start at 0 for thresholds too, while
// setSettingValue starts at kLowestThreshold.
QString checkSettingPair(SettingPair pair, const SettingValues& wanted, const QLocale& locale)
{
    const auto degrees = [&locale](qint64 tenths) {
        return scaledText(tenths, 1, locale) + QStringLiteral(" °C");
    };
    switch (pair) {
    case SettingPair::Thresholds: {
        const struct {
            const char* what;
            qint64 value;
        } thresholds[] = {{"Нижний порог температуры", wanted.lowerThreshold},
                          {"Верхний порог температуры", wanted.upperThreshold}};
        // Both ranges are tested before the two are compared, so a message about their order is
        // given only for values that fit their fields.
        for (const auto& threshold : thresholds) {
            if (threshold.value < 0 || threshold.value > kMaxThreshold)
                return QStringLiteral("%1 должен быть от %2 до %3, а задано %4.")
                    .arg(QString::fromUtf8(threshold.what), degrees(0), degrees(kMaxThreshold),
                         degrees(threshold.value));
        }
        // Equal thresholds are refused too: 200 and 200 fail, 199 and 200 pass.
        if (wanted.lowerThreshold >= wanted.upperThreshold)
            return QStringLiteral("Нижний порог температуры (%1) должен быть ниже верхнего (%2).")
                .arg(degrees(wanted.lowerThreshold), degrees(wanted.upperThreshold));
        return {};
    }
    case SettingPair::Rotation:
        // The limits read as durations, as the panel shows the period: 16777215 seconds appear as
        // "194 д 04 ч 20 м 15 с".
        if (wanted.rotationPeriod < 0 || wanted.rotationPeriod > kMaxRotationPeriod)
            return QStringLiteral("Период ротации должен быть от %1 до %2, а задано %3.")
                .arg(secondsText(0), secondsText(kMaxRotationPeriod),
                     secondsText(wanted.rotationPeriod));
        // The delay is given in plain seconds, matching its panel text, which is an undivided
        // number.
        if (wanted.overheatDelay < 0 || wanted.overheatDelay > kMaxOverheatDelay)
            return outOfRange(QStringLiteral("Время превышения порога"), false, QStringLiteral("0"),
                              QStringLiteral("%1 с").arg(kMaxOverheatDelay),
                              QStringLiteral("%1 с").arg(wanted.overheatDelay));
        return {};
    case SettingPair::Flash:
        // The operator counts flashes, the unit twice that.
        if (wanted.flashCount < 0 || wanted.flashCount > kMaxFlashCount)
            return outOfRange(QStringLiteral("Количество вспышек светодиодов"), false,
                              QStringLiteral("0"), QString::number(kMaxFlashCount / 2),
                              QString::number(wanted.flashCount / 2));
        if (wanted.flashPause < 0 || wanted.flashPause > kMaxFlashPause)
            return outOfRange(QStringLiteral("Длительность паузы между вспышками"), true,
                              QStringLiteral("0"),
                              scaledText(kMaxFlashPause, 2, locale) + QStringLiteral(" с"),
                              scaledText(wanted.flashPause, 2, locale) + QStringLiteral(" с"));
        return {};
    }
    return {};
}

// Both new values come from `wanted`, unlike a button press, which copies the partner from the
// reported value. To send several pairs, let each request go out before queueing the next, because
// the letter is replaced.
QString queueSettingPair(SettingPair pair, const SettingValues& wanted, DeviceState& state,
                         QString& PendingRequest, const QLocale& locale)
{
    const QString why = checkSettingPair(pair, wanted, locale);
    if (!why.isEmpty())
        return why;
    const SettingButton* button = findSettingButton(pairButton(pair));
    const auto [first, second] = settingPairValues(wanted, pair);
    // The check above has limited both values to their request fields, so they fit 32 bits.
    state.*button->target = static_cast<qint32>(first);
    state.*button->partnerNew = static_cast<qint32>(second);
    PendingRequest = QString(QLatin1Char(button->letter));
    return {};
}

// Compares the new values only, not PendingRequest, so it is also true when button presses led to
// the same values. The comparison is made in 64 bits, so an oversized wanted value cannot match by
// truncation.
bool pairIsQueued(SettingPair pair, const SettingValues& wanted, const DeviceState& state)
{
    const SettingButton* button = findSettingButton(pairButton(pair));
    const auto [first, second] = settingPairValues(wanted, pair);
    return state.*button->target == first && state.*button->partnerNew == second;
}
