#pragma once

#include "DeviceState.h"

#include <QString>
#include <QStringList>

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
