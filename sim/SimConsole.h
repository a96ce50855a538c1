#pragma once

#include <QString>

class UnitModel;

// The simulator's operator commands, one line each, as typed on standard
// input. Every command answers one line: "ok" (with what was asked for, if
// anything) or "error: " and the reason.
class SimConsole {
public:
    explicit SimConsole(UnitModel& model) : m_model(model) {}

    QString execute(const QString& line);
    bool quitRequested() const { return m_quit; }

    static QString helpText();

private:
    UnitModel& m_model;
    bool m_quit = false;
};

// "23.5", "-4", "+0.5" as tenths of a degree; false when not such a number.
bool parseTenths(const QString& text, int& tenths);
