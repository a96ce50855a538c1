#pragma once

#include "DeviceState.h"

#include <QObject>
#include <QString>
#include <QTimer>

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
    using TextSink = std::function<void(const QString& text)>;

    RequestScheduler(SerialControl& comm, DeviceState& state, QObject* parent = nullptr);

    // "None" until the port has been opened at start-up; then one of the
    // request letters c, d, e, f, g, h, b.
    QString PendingRequest = QStringLiteral("None");

    QTimer Timer2;

    void setClock(ClockSource clock) { m_clock = std::move(clock); }
    void setPrompts(UserPrompts* prompts) { m_prompts = prompts; }
    void setStatusPanel(TextSink sink) { m_statusPanel = std::move(sink); }
    // Where the unit's clock of an "a" reply is shown (Text3).
    void setUnitClockField(TextSink sink) { m_unitClockField = std::move(sink); }
    // Tells whether a received-text pass is running (its handler sends the
    // next request when it ends).
    void setPassRunning(std::function<bool()> running) { m_passRunning = std::move(running); }
    bool passRunning() const { return m_passRunning && m_passRunning(); }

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

    SerialControl& m_comm;
    DeviceState& m_state;
    ClockSource m_clock = systemClock();
    UserPrompts* m_prompts = nullptr;
    TextSink m_statusPanel;
    TextSink m_unitClockField;
    std::function<bool()> m_passRunning;
};
