#pragma once

#include "DeviceState.h"

#include <QString>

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
