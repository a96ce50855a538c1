#pragma once

#include "DeviceState.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

#include <functional>

class SerialControl;
class UserPrompts;

// The strict turn of requests and replies. PendingRequest names the next
// request; SendPendingRequest builds and sends it and sets the letter for the
// turn after. Timer2, the link watchdog, re-polls after 2 s without data.
class RequestScheduler : public QObject {
    Q_OBJECT
public:
    static constexpr int kWatchdogMs = 2000;
    // How long a handled reply that leaves other requests unanswered waits
    // for their answers before the next request goes out all the same.
    static constexpr int kReplyGraceMs = 500;
    // Requests remembered as unanswered at most; older ones are forgotten.
    static constexpr int kOutstandingLimit = 16;
    using TextSink = std::function<void(const QString& text)>;

    RequestScheduler(SerialControl& comm, DeviceState& state, QObject* parent = nullptr);

    // "None" until the port has been opened at start-up; then one of the
    // request letters c, d, e, f, g, h, b.
    QString PendingRequest = QStringLiteral("None");

    QTimer Timer2;

    // A request written to the line and not answered yet.
    struct SentRequest {
        QChar letter;
        int recordIndex = 0;        // the record a "d" asked for
        int loadNumber = 0;         // the record load it belongs to
        quint64 arrivalsAtSend = 0; // received chunks counted when it was written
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

    // The payload of the request PendingRequest names, empty when it names
    // none. For "b" this rebuilds ClockText from the computer's clock.
    QString buildPendingPayload();

    // Sends the pending request; afterwards the letter moves on ("d" stays,
    // "b", "e", "f", "g", "h" return to "c") and a record read advances
    // NextRecordIndex. A write the port refuses throws SerialError and
    // changes nothing.
    void SendPendingRequest();

    void HandleClockReply(const QString& ReplyData);
    // The acknowledgement of "b", "e", "f", "g" or "h"; the data are not read.
    void HandleAckReply(QChar letter, const QString& ReplyData);

    // The turn after a status or record reply: a refused write is shown in
    // the "Status" panel and polling goes on with the next watchdog tick.
    void sendAfterPanelReply();

    // The requests written and not answered yet, oldest first.
    const QList<SentRequest>& outstanding() const { return m_outstanding; }
    // A reply of `letter`, completed by received chunk `arrival`: it
    // answers the oldest unanswered request of that letter written before
    // that chunk came (else, unless it is a clock reply, the oldest of any
    // letter written before it), which is returned and forgotten. A reply
    // that answers none (an unsolicited clock reply, a reply sent twice, a
    // reply to a request forgotten after the grace time) returns nothing.
    std::optional<SentRequest> takeAnswered(QChar letter, quint64 arrival);
    // The request the reply being handled answers, if it answers one.
    const std::optional<SentRequest>& answeredRequest() const { return m_answered; }
    // A new record load begins: "d" replies to requests of earlier loads
    // are not written into the table.
    void beginRecordLoad() { ++m_loadNumber; }
    int loadNumber() const { return m_loadNumber; }
    // Whether the grace time after a reply is running.
    bool graceRunning() const { return m_grace.isActive(); }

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

private:
    void sendReportingInPanel();
    void sendReportingInBox();
    // After a handled reply: the next request goes out now when nothing
    // else is unanswered, else once the others are answered or the grace
    // time has passed.
    bool holdForOutstanding();
    void graceOver();

    SerialControl& m_comm;
    DeviceState& m_state;
    ClockSource m_clock = systemClock();
    UserPrompts* m_prompts = nullptr;
    TextSink m_statusPanel;
    TextSink m_unitClockField;
    std::function<bool()> m_passRunning;
    std::function<quint64()> m_arrivals;
    QList<SentRequest> m_outstanding;
    std::optional<SentRequest> m_answered;
    int m_loadNumber = 0;
    QTimer m_grace;
    // How the request held by the grace time reports a refused write.
    bool m_graceReportsInBox = false;
};
