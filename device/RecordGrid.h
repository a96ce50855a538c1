#pragma once

#include "StatusDecoding.h"

#include <QTableWidget>

// The alarm record grid MSFlexGrid1. Row 0 and column 0 are the fixed
// cells (header row and record numbers), so row and column numbers are the
// grid's own; Qt's headers are hidden. The grid is not editable.
class RecordGrid : public QTableWidget {
    Q_OBJECT
public:
    static constexpr int kColumns = 5;
    static constexpr int kRowTwips = 240;
    // Widths of columns 0 to 3 in twips; column 4 takes the rest.
    static constexpr int kColumnTwips[4] = {300, 1000, 1000, 1500};

    explicit RecordGrid(QWidget* parent = nullptr);

    // Shows the grid with 5 columns and RecordCount + 1 rows, sets the
    // column widths and writes the header row. Record rows that remain keep
    // their texts and colours; rows beyond the new count go.
    void SetupRecordGrid(int RecordCount);

    // Whether `row` is a record row the grid holds now (1 to the last row of
    // a grid set up with its five columns).
    bool isRecordRow(int row) const;

    // Writes record row `row`: the number cell (red when `newest`, else the
    // button-face colour) and columns 1 to 4, all centred. Returns false and
    // writes nothing when `row` is not a record row.
    bool writeRecordRow(int row, const RecordRowTexts& texts, bool newest);

    // The start-up state: hidden, current row 0, every cell's text empty.
    void resetForStartup();

    static QColor newestRecordColour() { return QColor(255, 0, 0); }
    QColor fixedCellColour() const;

signals:
    // A double-click anywhere on the grid's cells area.
    void gridDoubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    QTableWidgetItem* cell(int row, int column);
    void writeCell(int row, int column, const QString& text);
};
