/*
 * Holds the alarm rows and emits each signal only after the data is stored, so a directly
 * connected slot can already read the new state.
 */
#include "AlarmRecords.h"

AlarmRecords::AlarmRecords(QObject* parent) : QObject(parent) {}

void AlarmRecords::SetupRecordGrid(int RecordCount)
{
    m_setUp = true;
    m_rows.resize(qMax(0, RecordCount));
    emit setUp(recordCount());
}

bool AlarmRecords::isRecordRow(int row) const
{
    return m_setUp && row >= 1 && row <= recordCount();
}

bool AlarmRecords::writeRecordRow(int row, const DecodedRecord& record, bool newest)
{
    if (!isRecordRow(row))
        return false;
    // Row 1 is list element 0.
    Row& target = m_rows[row - 1];
    target.written = true;
    target.missing = false;
    target.record = record;
    target.newest = newest;
    emit rowWritten(row);
    return true;
}

bool AlarmRecords::markRowMissing(int row)
{
    if (!isRecordRow(row))
        return false;
    Row& target = m_rows[row - 1];
    // Clearing the whole row first drops any earlier record and newest mark, so written and
    // missing are never both set.
    target = Row{};
    target.missing = true;
    emit rowMissing(row);
    return true;
}
