#pragma once

#include "DeviceState.h"

#include <QList>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <array>
#include <utility>

// The twelve "+"/"-" setting buttons Command1 to Command12. A press only
// computes new values in DeviceState and names the request that carries
// them; the request scheduler sends it on its next turn.
struct SettingButton {
    int commandNumber;
    qint32 DeviceState::*current; // the reported value the step starts from
    qint32 DeviceState::*target;  // the new value that gets the step
    qint32 step;                  // signed: negative for "-"
    // Thresholds only: the current value is raised to this first if below
    // it; 0 for no floor.
    qint32 floor;
    qint32 DeviceState::*partner;    // the pair's other reported value
    qint32 DeviceState::*partnerNew; // gets the partner unchanged
    char letter;                     // "e", "f" or "h"
};

// The button's row of the table, or nullptr for a number outside 1..12.
const SettingButton* findSettingButton(int commandNumber);

// Applies a press of Command<commandNumber>: raises a threshold below its
// floor, sets the target's new value to the current one plus the step,
// copies the partner and sets PendingRequest to the pair's letter. Values
// are not held inside the request fields here; the request builder clamps
// them. A number outside 1..12 changes nothing.
void pressSettingButton(int commandNumber, DeviceState& state, QString& PendingRequest);

// The lowest threshold a press can yield ("-" from 4 or 5 gives 4 tenths),
// and so the lowest an absolute value may set.
inline constexpr qint32 kLowestThreshold = 4;

// The settings a front end sets to an absolute value (the gateway's
// commands), each by its name:
//   upper-threshold, lower-threshold  degrees, at most one decimal, 0.4 to 6553.5
//   overheat-delay                    whole seconds, 0 to 65535
//   rotation-period                   whole seconds, 0 to 16777215
//   flash-count                       flashes as the panel shows them, 0 to 127
//                                     (the unit holds twice that)
//   flash-pause                       seconds, at most two decimals, 0 to 2.55
// The ranges are what the request fields carry; a threshold's lowest is
// kLowestThreshold. Nothing else is checked, as with the buttons (a lower
// threshold above the upper one goes to the unit as given).
QStringList settingValueNames();

// Sets the setting `name` to `value` (a plain decimal number with a point,
// in the units above) as its "+" button would have stepped it there: the
// target's new value, the pair's partner copied unchanged from its reported
// value, PendingRequest the pair's letter. The request goes out at the next
// turn. Returns the empty text when accepted; otherwise why not, and
// nothing is changed.
QString setSettingValue(const QString& name, const QString& value, DeviceState& state,
                        QString& PendingRequest);

// The three pairs of settings, each carried by one setting request with both
// its values: the thresholds ("f"), the rotation period and the overheat
// delay ("e"), the LED flash count and pause ("h").
enum class SettingPair { Thresholds, Rotation, Flash };
inline constexpr std::array<SettingPair, 3> kSettingPairs{
    SettingPair::Thresholds, SettingPair::Rotation, SettingPair::Flash};

// Every setting the unit's protocol carries, in the unit's own units. Wide
// enough to hold a value beyond what a request field carries, so that a
// check can say so.
struct SettingValues {
    qint64 lowerThreshold = 0; // tenths of a degree
    qint64 upperThreshold = 0; // tenths of a degree
    qint64 overheatDelay = 0;  // seconds
    qint64 rotationPeriod = 0; // seconds
    qint64 flashCount = 0;     // the unit's count: twice the flashes shown
    qint64 flashPause = 0;     // hundredths of a second

    bool operator==(const SettingValues&) const = default;
};

// What each value's request field carries (its width in hexadecimal digits).
inline constexpr qint64 kMaxThreshold = 0xFFFF;
inline constexpr qint64 kMaxOverheatDelay = 0xFFFF;
inline constexpr qint64 kMaxRotationPeriod = 0xFFFFFF;
inline constexpr qint64 kMaxFlashCount = 0xFF;
inline constexpr qint64 kMaxFlashPause = 0xFF;

// "f", "e" or "h".
char settingPairLetter(SettingPair pair);
// The pair's two values in the order its request carries them: the lower
// threshold and the upper; the period and the delay; the count and the pause.
std::pair<qint64, qint64> settingPairValues(const SettingValues& settings, SettingPair pair);
// Whether the two hold the same values of `pair`.
bool samePairValues(const SettingValues& a, const SettingValues& b, SettingPair pair);
// The pairs in which `wanted` differs from `current`, in the order of
// kSettingPairs.
QList<SettingPair> changedSettingPairs(const SettingValues& wanted, const SettingValues& current);

// Why the values of `pair` in `wanted` cannot go to the unit, in the
// operator's words (numbers with the decimal separator of `locale`); the
// empty text when they can. Each value must fit its request field, and the
// lower threshold must lie below the upper one.
QString checkSettingPair(SettingPair pair, const SettingValues& wanted,
                         const QLocale& locale = QLocale());

// Sets both values of `pair` from `wanted` as new values and the pair's
// letter as PendingRequest, the way the pair's "+"/"-" buttons do it; the
// request goes out at the next turn. Checks first (checkSettingPair) and
// changes nothing when the check fails; returns its reason.
QString queueSettingPair(SettingPair pair, const SettingValues& wanted, DeviceState& state,
                         QString& PendingRequest, const QLocale& locale = QLocale());

// Whether the new values in `state` are those of `pair` in `wanted`: a
// request of the pair's letter written now carries them.
bool pairIsQueued(SettingPair pair, const SettingValues& wanted, const DeviceState& state);
