#pragma once

#include <QString>

// The gateway's log: one line per change of state on standard error. Under
// systemd's journal (JOURNAL_STREAM set) the line goes as it is, the
// journal keeping the time; elsewhere it starts with the local time.
void writeLogLine(const QString& line);
