#pragma once

#include <QString>
#include <QStringList>

class UnitModel;

// The simulator's operator commands, one line each, as typed on standard
// input. Every command answers one line: "ok" (with what was asked for, if
// anything) or "error: " and the reason; but "help", whose first line
// "ok N lines follow, ..." tells how many lines (one command a line) come
// after it.
class SimConsole {
public:
    explicit SimConsole(UnitModel& model) : m_model(model) {}

    QString execute(const QString& line);
    bool quitRequested() const { return m_quit; }

    // The answer to "help".
    static QString helpText();
    // Each command with its arguments, one a line.
    static QStringList commandLines();
    // The fault triggers' names, in lines for a terminal ("faults: ...").
    static QStringList faultLines();
    static QString faultNames();
    // "help"'s answer made of `lines`: the count, then the lines.
    static QString helpAnswer(const QStringList& lines);

private:
    UnitModel& m_model;
    bool m_quit = false;
};

// "23.5", "-4", "+0.5" as tenths of a degree; false when not such a number.
bool parseTenths(const QString& text, int& tenths);
