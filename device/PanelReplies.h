#pragma once

#include "DeviceState.h"

#include <QLocale>
#include <QString>

class PanelFields;
class RecordGrid;

// The handlers of the status reply ("c") and the record reply ("d"): they
// decode the reply into DeviceState, write the panel and the record grid,
// and choose the next request letter. Sending that request is the caller's
// turn (ProtocolCore::setPanelReplyHandler does it after each handler).
class PanelReplies {
public:
    PanelReplies(DeviceState& state, QString& PendingRequest, RecordGrid& grid,
                 PanelFields& fields);

    void setClock(ClockSource clock) { m_clock = std::move(clock); }
    // Whose decimal separator the panel texts use.
    void setLocale(const QLocale& locale) { m_locale = locale; }

    // Decodes a status reply into DeviceState, writes Text1 to Text12 and,
    // when the newest record number changed, rebuilds the record grid and
    // starts reading the records from number 1 ("d").
    void HandleStatusReply(const QString& ReplyData);

    // Writes the record the last "d" request asked for (row NextRecordIndex
    // - 1) and returns to the status poll after the last record. A row the
    // grid does not hold is not written.
    void HandleRecordReply(const QString& ReplyData);

private:
    DeviceState& m_state;
    QString& m_pendingRequest;
    RecordGrid& m_grid;
    PanelFields& m_fields;
    ClockSource m_clock = systemClock();
    QLocale m_locale;
};

// Puts the two handlers into the reply dispatch of `core` (a ProtocolCore),
// which sends the next request after each of them.
template <typename Core> void registerPanelReplyHandlers(Core& core, PanelReplies& replies)
{
    core.setPanelReplyHandler(QLatin1Char('c'), [&replies](const QString& ReplyData) {
        replies.HandleStatusReply(ReplyData);
    });
    core.setPanelReplyHandler(QLatin1Char('d'), [&replies](const QString& ReplyData) {
        replies.HandleRecordReply(ReplyData);
    });
}
