#include "PanelReplies.h"

#include "AlarmRecords.h"
#include "PanelFields.h"

PanelReplies::PanelReplies(DeviceState& state, QString& PendingRequest, AlarmRecords& records,
                           PanelFields& fields)
    : m_state(state), m_pendingRequest(PendingRequest), m_records(records), m_fields(fields)
{
}

void PanelReplies::HandleStatusReply(const QString& ReplyData)
{
    decodeStatusReply(ReplyData, m_state);
    // A unit polled without pause answers many times a second with the same
    // reply, and the clock text changes once a second: the texts are built
    // again only when the reply, the second shown or the locale changed.
    // The boxes are still written every time, so that what the operator
    // typed into one is overwritten as with every reply.
    const QDateTime now = m_clock();
    const QDate day = now.date();
    const QTime time = now.time();
    const ShownSecond second{day.toJulianDay(), time.msecsSinceStartOfDay() / 1000};
    if (m_clockSecond != second) {
        m_clockText = BuildClockText(now);
        m_clockSecond = second;
        m_textsReply.reset();
    }
    m_state.ClockText = m_clockText;
    if (m_textsReply != ReplyData) {
        m_texts = panelTexts(m_state, ReplyData, m_locale);
        m_textsReply = ReplyData;
    }
    for (int number = 1; number <= kPanelFieldCount; ++number)
        m_fields.setFieldText(number, m_texts[number - 1]);

    if (m_state.SeenRecordIndex != m_state.LastRecordIndex) {
        m_records.SetupRecordGrid(m_state.RecordCount);
        if (m_state.RecordCount > 0) {
            m_pendingRequest = QStringLiteral("d");
            m_state.NextRecordIndex = 1;
        }
    }
    m_state.SeenRecordIndex = m_state.LastRecordIndex;
}

void PanelReplies::HandleRecordReply(const QString& ReplyData)
{
    if (m_state.RecordCount < 1) {
        m_pendingRequest = QStringLiteral("c");
        return;
    }
    const int row = m_recordNumber ? m_recordNumber() : m_state.NextRecordIndex - 1;
    if (row > 0) {
        const DecodedRecord record = decodeRecord(ReplyData, m_locale);
        const bool newest = row == m_state.LastRecordIndex;
        if (m_rowWriter)
            m_rowWriter(row, record, newest);
        else
            m_records.writeRecordRow(row, record, newest);
    }
    if (m_state.NextRecordIndex > m_state.RecordCount)
        m_pendingRequest = QStringLiteral("c");
}
