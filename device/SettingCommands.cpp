#include "SettingCommands.h"

#include <array>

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
