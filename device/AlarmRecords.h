#pragma once

#include "StatusDecoding.h"

#include <QList>
#include <QObject>

// The alarm record table as data, for every front end: what the record grid
// shows, what is exported and published. Row numbers are the grid's: row 0
// is the header row, rows 1 to RecordCount the records. Like the grid, a
// new set-up keeps the rows that remain as they were until record replies
// overwrite them, and drops the rows beyond the new count.
class AlarmRecords : public QObject {
    Q_OBJECT
public:
    // One record row as it was last written.
    struct Row {
        bool written = false;
        DecodedRecord record; // the texts of columns 1 to 4 and their values
        bool newest = false;  // the number cell marked as the newest record
        bool missing = false; // the unit never answered its request: given up
    };

    explicit AlarmRecords(QObject* parent = nullptr);

    // Sized for `RecordCount` records (a negative count counts as none).
    void SetupRecordGrid(int RecordCount);
    // Whether the table has been set up and `row` is one of its record rows.
    bool isRecordRow(int row) const;
    // Writes record row `row`; false, and nothing written, when it is not a
    // record row.
    bool writeRecordRow(int row, const DecodedRecord& record, bool newest);
    // Marks record row `row` as one the unit did not answer (its request
    // was tried and given up); it stays unwritten. False when it is not a
    // record row.
    bool markRowMissing(int row);

    bool isSetUp() const { return m_setUp; }
    int recordCount() const { return static_cast<int>(m_rows.size()); }
    // Record row `row` (1 to recordCount()).
    const Row& row(int row) const { return m_rows.at(row - 1); }

signals:
    // The table was set up afresh for `recordCount` records.
    void setUp(int recordCount);
    // Record row `row` was written.
    void rowWritten(int row);
    // Record row `row` was given up (see markRowMissing).
    void rowMissing(int row);

private:
    bool m_setUp = false;
    QList<Row> m_rows;
};
