#pragma once

#include "DeviceState.h"
#include "StatusDecoding.h"

#include <QLocale>
#include <QString>

#include <functional>
#include <optional>

class AlarmRecords;
class PanelFields;

// The handlers of the status reply ("c") and the record reply ("d"): they
// decode the reply into DeviceState, write the panel and the alarm record
// table, and choose the next request letter. Sending that request is the caller's
// turn (ProtocolCore::setPanelReplyHandler does it after each handler).
class PanelReplies {
public:
    PanelReplies(DeviceState& state, QString& PendingRequest, AlarmRecords& records,
                 PanelFields& fields);

    void setClock(ClockSource clock) { m_clock = std::move(clock); }
    // Tells which record a "d" reply answers: its number, or 0 when it
    // answers no request of the load under way (a late reply after a tick
    // or a reload), which is then not written. Without one, the reply
    // answers the last "d" request sent (NextRecordIndex - 1).
    using RecordNumberSource = std::function<int()>;
    void setRecordNumberSource(RecordNumberSource source) { m_recordNumber = std::move(source); }
    // Where a record reply's row goes; by default straight into the table.
    using RecordRowWriter = std::function<void(int row, const DecodedRecord& record, bool newest)>;
    void setRecordRowWriter(RecordRowWriter writer) { m_rowWriter = std::move(writer); }
    // Whose decimal separator the panel texts use.
    void setLocale(const QLocale& locale)
    {
        m_locale = locale;
        m_textsReply.reset();
    }

    // Decodes a status reply into DeviceState, writes Text1 to Text12 and,
    // when the newest record number changed, sets up the record table and
    // starts reading the records from number 1 ("d").
    void HandleStatusReply(const QString& ReplyData);

    // Writes the record the reply answers (see setRecordNumberSource) and
    // returns to the status poll after the last record has been asked for.
    // A row the table does not hold is not written.
    void HandleRecordReply(const QString& ReplyData);

    // The panel texts of the last status reply.
    const PanelTexts& lastTexts() const { return m_texts; }

private:
    DeviceState& m_state;
    QString& m_pendingRequest;
    AlarmRecords& m_records;
    PanelFields& m_fields;
    PanelTexts m_texts;
    ClockSource m_clock = systemClock();
    QLocale m_locale;
    RecordNumberSource m_recordNumber;
    RecordRowWriter m_rowWriter;

    // What the last texts were built from (see HandleStatusReply); empty
    // until the first reply, and the reply also after the locale changed.
    struct ShownSecond {
        qint64 day = 0;
        int second = 0;
        bool operator!=(const ShownSecond& other) const
        {
            return day != other.day || second != other.second;
        }
    };
    std::optional<ShownSecond> m_clockSecond;
    QString m_clockText;
    std::optional<QString> m_textsReply;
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
