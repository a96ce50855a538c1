#pragma once

#include "SettingCommands.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

class UnitSession;
struct UnitStatus;

// Sends the unit a set of settings through the setting requests the panel's
// buttons use ("f", "e", "h": the new values in DeviceState and the letter in
// PendingRequest, carried out by the request turn), one pair at a time: the
// next pair is queued only once the unit has answered the one before, so the
// turn never has two of them at the unit. The unit's answer to a pair is the
// status reply to the first poll written after its request: the values it
// then holds.
//
// A pair's letter is put in only while the status poll is next (no record
// load, no command of the operator waiting). A letter the request cycle
// replaces before it goes out (a record load starting, the acknowledgement
// of an earlier request) is put in again, a few times; one the operator
// replaces with a command of the panel ends the run, as a later press
// replaces an earlier one. The watchdog's silence ends the run: the pair on
// its way has no answer, the rest are not sent.
class SettingsSender : public QObject {
    Q_OBJECT
public:
    // How often a pair replaced by the request cycle is put in again.
    static constexpr int kCycleTries = 5;
    // A pair without an answer this long after it was last queued ends the
    // run (the watchdog's silence usually ends it sooner).
    static constexpr int kPairTimeoutMs = 10000;

    enum class Step {
        Waiting,  // in line, not yet queued
        Queued,   // its letter is pending, not yet written
        Sent,     // written; the answer's status reply is awaited
        Accepted, // the unit holds the values sent
        Differs,  // the unit answered with other values
        NoAnswer, // sent, but no status reply came (the link went off line)
        NotSent,  // never written
    };

    struct PairRun {
        SettingPair pair;
        Step step = Step::Waiting;
        // What the unit holds after the request (Accepted, Differs).
        std::optional<SettingValues> answer;
        QString note; // why not sent or not answered, for the operator
    };

    explicit SettingsSender(UnitSession& session, QObject* parent = nullptr);

    // The settings of the last status reply with a good checksum; none
    // before the first.
    const std::optional<SettingValues>& unitSettings() const { return m_unit; }

    // Sends the pairs of `wanted` that differ from what the unit holds now.
    // Returns the empty text when the run started; otherwise why not (a run
    // under way, no status yet, the port closed or the link off line,
    // nothing changed, a value the check refuses), and nothing is sent.
    QString start(const SettingValues& wanted);
    bool isRunning() const { return m_running; }
    // The pairs of the last run, in the order they go out.
    const QList<PairRun>& run() const { return m_run; }
    const SettingValues& wanted() const { return m_wanted; }
    // One line on the last run for the operator: what is going on now, or
    // how it ended.
    QString summary() const;

    static SettingValues settingsOf(const UnitStatus& status);

signals:
    // The unit's settings came with a status reply.
    void unitSettingsChanged();
    // A pair of the run moved on a step.
    void runChanged();
    // The run ended (every pair answered, or not sent).
    void finished();

private:
    void onStatus(const UnitStatus& status);
    void onRequestWritten(QChar letter);
    void onLinkSilent();
    void onTimeout();
    // Puts the current pair's letter in when the status poll is next.
    void queueCurrent();
    void nextPair();
    // Ends the run for `reason`: the pair on its way has no answer, the
    // pair not yet written and the rest are not sent.
    void endRun(const QString& reason);
    PairRun* current();

    UnitSession& m_session;
    std::optional<SettingValues> m_unit;
    SettingValues m_wanted;
    QList<PairRun> m_run;
    int m_index = -1;
    int m_cycleTries = 0;
    qint64 m_sentNs = 0; // when the current pair's request was written
    bool m_running = false;
    QTimer m_timeout;
};
