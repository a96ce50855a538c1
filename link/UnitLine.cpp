/*
 * Runs the blocking open() and reports its outcome as opened() or openFailed().
 */
#include "UnitLine.h"

#include "SerialControl.h"

void UnitLine::beginOpen(const LineSettings& settings, int handshaking, bool dtr)
{
    try {
        open(settings, handshaking, dtr);
    } catch (const SerialError& error) {
        emit openFailed(error.description());
        return;
    }
    emit opened();
}
