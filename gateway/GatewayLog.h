#pragma once

#include <QString>

// The gateway's log: one line per change of state on standard error. Under
// systemd's journal (JOURNAL_STREAM set) the line goes as it is, the
// journal keeping the time; elsewhere it starts with the local time.
//
// Every line passes through safeLogText() on its way out, so that text from
// outside (a command's name or value) can neither start a line of its own,
// cut one short nor reach the terminal as an escape sequence.
void writeLogLine(const QString& line);

// `text` with every control character, line or paragraph separator and
// invisible format character (bidirectional overrides among them) shown
// escaped: \n, \r, \t, \xHH below U+0100, \u{HHHH} above. Anything else is
// kept as it is.
QString safeLogText(const QString& text);
