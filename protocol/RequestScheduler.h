#pragma once

#include "DeviceState.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <functional>
#include <optional>

class SerialControl;
class UserPrompts;

// The strict turn of requests and replies. PendingRequest names the next
// request; SendPendingRequest builds and sends it and sets the letter for the
// turn after. Timer2, the link watchdog, re-polls after 2 s without data.
//
// The turn, as docs/protocol.md states it:
// 1. At most one request is at the unit: the one in flight, from its write
//    until the reply that answers it has been handled, or until the
//    watchdog fires, which forgets it.
// 2. A reply answers the request in flight when it has that request's
//    letter and its "$" reached the computer after the request was written.
//    Any other reply (a copy, a late answer to a forgotten request, the
//    unit's own clock reply) answers nothing and sends nothing (with no
//    request in flight and no wait under way, as before the first poll, it
//    starts the turn as an answer does).
// 3. After the answer has been handled the next request goes out at once
//    (once the LF of the answer's CR LF is off the line), unless a quiet
//    line is due first: then it goes out once the line has been quiet for
//    the sync time, so that whatever the unit still had to say has been
//    seen (and answers nothing). A quiet line is due before every record
//    request, when the answer came with the start of another frame behind
//    it, after a reply that answered nothing, and at least every two
//    seconds.
// 4. The watchdog tick forgets the request in flight and polls at once.
class RequestScheduler : public QObject {
    Q_OBJECT
public:
    static constexpr int kWatchdogMs = 2000;
    // A quiet line is left at least this often (one watchdog period), and
    // at least every one and a half sync times.
    static constexpr int kSyncEveryMs = 2000;
    // The longest a line's hand-over holds received bytes back: a USB
    // serial adapter's latency timer (16 ms for the usual FTDI chip).
    static constexpr int kHandOverMs = 16;
    // The sync time: half as long again as the unit's usual answer time
    // (the median of its last answer times, from the write of a request to
    // the arrival of its reply's "$"), and 2 ms, within these bounds. Never
    // less than two hand-overs: a quiet line or an LF wait shorter than the
    // pause between two pieces of one reply would end in the middle of it.
    static constexpr int kSyncMinMs = 2 * kHandOverMs;
    static constexpr int kSyncMaxMs = 1800;
    static constexpr int kAnswerSamples = 8;
    using TextSink = std::function<void(const QString& text)>;

    RequestScheduler(SerialControl& comm, DeviceState& state, QObject* parent = nullptr);

    // "None" until the port has been opened at start-up; then one of the
    // request letters c, d, e, f, g, h, b.
    QString PendingRequest = QStringLiteral("None");

    QTimer Timer2;

    // A request written to the line.
    struct SentRequest {
        QChar letter;
        int recordIndex = 0;        // the record a "d" asked for
        quint64 arrivalsAtSend = 0; // received chunks counted when it was written
        qint64 writtenNs = 0;       // when it was written (lineClockNs)
    };

    void setClock(ClockSource clock) { m_clock = std::move(clock); }
    void setPrompts(UserPrompts* prompts) { m_prompts = prompts; }
    void setStatusPanel(TextSink sink) { m_statusPanel = std::move(sink); }
    // Where the unit's clock of an "a" reply is shown (Text3).
    void setUnitClockField(TextSink sink) { m_unitClockField = std::move(sink); }
    // Tells whether a received-text pass is running (its handler sends the
    // next request when it ends).
    void setPassRunning(std::function<bool()> running) { m_passRunning = std::move(running); }
    bool passRunning() const { return m_passRunning && m_passRunning(); }
    // Counts the received chunks (see ReceivedTextPipeline::arrivals).
    void setArrivalCounter(std::function<quint64()> counter) { m_arrivals = std::move(counter); }
    // Tells whether received text holds the start of a frame not yet ended.
    void setUnfinishedFrame(std::function<bool()> unfinished)
    {
        m_unfinishedFrame = std::move(unfinished);
    }
    // Tells whether the LF of a reply's CR LF is still to come.
    void setAwaitingLineFeed(std::function<bool()> awaiting)
    {
        m_awaitingLineFeed = std::move(awaiting);
    }
    // Tells whether a front end wants the next request to wait for a quiet
    // line (a record row read and not yet confirmed).
    void setQuietLineWanted(std::function<bool()> wanted) { m_quietWanted = std::move(wanted); }

    // The payload of the request PendingRequest names, empty when it names
    // none. For "b" this rebuilds ClockText from the computer's clock.
    QString buildPendingPayload();

    // Sends the pending request; afterwards the letter moves on ("d" stays,
    // "b", "e", "f", "g", "h" return to "c") and a record read advances
    // NextRecordIndex. The request written is the one in flight (any before
    // it is forgotten). A write the port refuses throws SerialError and
    // changes nothing.
    void SendPendingRequest();

    void HandleClockReply(const QString& ReplyData);
    // The acknowledgement of "b", "e", "f", "g" or "h"; the data are not read.
    void HandleAckReply(QChar letter, const QString& ReplyData);

    // The turn after a status or record reply: a refused write is shown in
    // the "Status" panel and polling goes on with the next watchdog tick.
    void sendAfterPanelReply();

    // The reply about to be handled, of `letter`, whose "$" came with
    // received chunk `startArrival` at `startNs`: whether it answers the
    // request in flight, which is then no longer in flight.
    bool takeAnswer(QChar letter, quint64 startArrival, qint64 startNs);
    // The request the reply being handled answers, if it answers one.
    const std::optional<SentRequest>& answeredRequest() const { return m_answered; }
    // The request at the unit, if any.
    const std::optional<SentRequest>& inFlight() const { return m_inFlight; }
    // Whether the next request waits for a quiet line.
    bool syncRunning() const { return m_sync.isActive(); }
    // How long the line must be quiet before such a request, in ms.
    int syncTimeMs() const;

    // Received data came: a wait for a quiet line counts afresh.
    void lineActivity();
    // Disables and enables Timer2 so that its interval counts from now.
    void restartWatchdog();
    // Marks the link off-line, asks for a reload of the record table, and
    // polls. While a pass is running (a message box opened inside it is on
    // screen), the tick only marks the link and the table: the pass sends
    // the next request when it ends, and the watchdog restart after it
    // counts the silence afresh, so no second request goes out meanwhile.
    void watchdogTick();
    // A poll outside the reply turn (the port came back): sent now unless a
    // pass is running, which sends its own.
    void pollNow();

signals:
    // The watchdog found the line silent for its interval (at the end of
    // its tick).
    void linkSilent();
    // A request was written to the line; `afterQuiet` when it waited for a
    // quiet line (or the watchdog) rather than following an answer at once.
    void requestWritten(QChar letter, bool afterQuiet);
    // A quiet line ended, just before the request it held back goes out:
    // `clean` when no reply came in it (the unit owed nothing, so the
    // answer taken before it was the answer to its own request).
    void quietLineOver(bool clean);

private:
    void send(bool reportInBox, bool afterQuiet);
    // After a handled reply: the next request now, after a quiet line, or
    // (when the reply answered nothing and a request is in flight) not yet.
    void turnAfterReply(bool reportInBox);
    bool quietLineDue() const;
    void startSync(bool reportInBox);
    // The line was quiet long enough (the watchdog's silence, a port opened
    // afresh): nothing sent before is at the unit, and no wait is due.
    void forgetTurn();
    // What is left of the quiet line under way, in ms.
    int quietLeftMs() const;
    void syncOver();

    SerialControl& m_comm;
    DeviceState& m_state;
    ClockSource m_clock = systemClock();
    UserPrompts* m_prompts = nullptr;
    TextSink m_statusPanel;
    TextSink m_unitClockField;
    std::function<bool()> m_passRunning;
    std::function<quint64()> m_arrivals;
    std::function<bool()> m_unfinishedFrame;
    std::function<bool()> m_awaitingLineFeed;
    std::function<bool()> m_quietWanted;
    bool m_strayInQuiet = false; // a reply came during the quiet line under way
    // The next request waits only for the LF that ends the answer.
    bool m_lineEndWait = false;
    std::optional<SentRequest> m_inFlight;
    std::optional<SentRequest> m_answered;
    bool m_strayed = false; // a reply answered nothing since the last request
    // The watchdog forgot a request: a quiet line follows the next answer.
    bool m_quietAfterTick = false;
    QTimer m_sync;
    QElapsedTimer m_syncBegan;
    bool m_syncReportsInBox = false;
    QElapsedTimer m_sinceQuiet; // since the line was last left quiet
    // The unit's answer times (ns), newest at m_nextSample, none at -1.
    std::array<qint64, kAnswerSamples> m_answerNs{};
    int m_nextSample = 0;
    int m_samples = 0;
};

// A monotonic clock in nanoseconds, shared by the pipeline and the scheduler
// to time when a reply began to arrive against when its request was written.
qint64 lineClockNs();
