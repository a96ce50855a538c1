#pragma once

#include "UnitModel.h"

// Line time that moves only when a test moves it.
struct SteppedClock {
    qint64 ms = 0;
    UnitModel::Clock source()
    {
        return [this] { return ms; };
    }
    void advanceSeconds(qint64 seconds) { ms += seconds * 1000; }
};

// 21/11/10 09:05:03, the clock of the worked status example.
inline qint64 exampleClock()
{
    return UnitModel::secondsSince2000(2010, 11, 21, 9, 5, 3);
}
