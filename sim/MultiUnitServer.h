#pragma once

#include "LinePacer.h"
#include "UnitModel.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class LineHub;
class LineServer;
class QCoreApplication;
class SimConsole;

// Many simulated units in one process, as a site of them would be: each unit
// has its own UnitModel (its own values, clock, records and faults), its own
// pseudo-terminal served by its own LineServer at the pace of the line, and
// its own operator console. Units are numbered from 1. One LineHub serves
// all the lines, so a turn of the event loop costs what the lines that have
// something to do cost, however many there are.
//
// Console lines address one unit: "unit N COMMAND" runs COMMAND as the
// one-unit console does ("inflight" and "gaps" included) and answers its
// line. "timed COMMAND" answers COMMAND's line followed by " at-us T": the
// wall clock (microseconds since 1970, CLOCK_REALTIME) right after the
// command ran, so that another program on the same machine can time what
// follows from the change. "units" answers "ok N"; "help" and "quit" as
// usual.
class MultiUnitServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxUnits = 1024;

    MultiUnitServer(const UnitSettings& settings, const LineTiming& timing,
                    QObject* parent = nullptr);
    ~MultiUnitServer() override;
    void close();

    // Makes `count` units, each on a pseudo-terminal of its own, and when
    // `linkPrefix` is not empty a symbolic link PREFIX1 .. PREFIXcount to
    // each device (removed by the destructor). False with `error` set when
    // one cannot be made; the units made so far are then closed again.
    bool open(int count, const QString& linkPrefix, QString* error);

    int count() const { return int(m_units.size()); }
    // 1-based; empty outside 1..count().
    QString devicePath(int unit) const;
    UnitModel* model(int unit) const;
    LineServer* line(int unit) const;

    // From now on traffic() tells what every line carries (for --trace).
    void forwardTraffic();

    // Runs one console line (see the class comment); returns its answer.
    QString execute(const QString& line);
    bool quitRequested() const { return m_quit; }

    static QString helpText();

signals:
    // What a unit's line carried, as LineServer::traffic, with its number.
    void traffic(int unit, const QString& direction, const QByteArray& bytes);

private:
    struct Unit;
    Unit* unitAt(int unit) const;
    QString executeForUnit(Unit& unit, const QString& command);

    UnitSettings m_settings;
    LineTiming m_timing;
    QElapsedTimer m_lineTime;
    std::vector<std::unique_ptr<Unit>> m_units;
    // Gone before the lines it serves.
    std::unique_ptr<LineHub> m_hub;
    bool m_quit = false;
};

// What the program's command line asks of a many-unit run.
struct ManyUnitsOptions {
    int count = 0;
    QString linkPrefix;
    bool trace = false;
    bool exitOnEof = false;
    // Records every unit holds at start: `presetRecords` plain ones, then
    // each of `records` ("LEDHEX DEG [DD/MM/YY HH:MM:SS]").
    int presetRecords = 0;
    QStringList records;
};

// The program with --units: makes the units, prints each one's device path
// on a line of its own (unit 1 first; the last line is the ready signal),
// answers console lines on standard input and runs until a signal, "quit",
// or the end of standard input with `exitOnEof`. Returns the exit status.
int runManyUnits(QCoreApplication& app, const UnitSettings& settings, const LineTiming& timing,
                 const ManyUnitsOptions& options);
