#pragma once

#include <QtMath>

// Layout places and sizes are given in twips, 1440 to the logical inch: 15
// twips to a device-independent pixel at 96 dpi.
inline int twips(int value)
{
    return qRound(value / 15.0);
}
