#pragma once

#include "StatusDecoding.h"

#include <QTableWidget>

class FixedCellsView;

// The alarm record grid MSFlexGrid1. Row 0 and column 0 are the fixed
// cells (header row and record numbers), so row and column numbers are the
// grid's own; Qt's headers are hidden. The grid is not editable.
//
// The fixed cells stay in place while the records scroll: three views of the
// grid's own model lie over the records area, one showing row 0 (it follows
// the records sideways), one column 0 (it follows them up and down) and one
// the corner cell (0, 0). The grid itself still holds and lays out every
// cell; the rows and columns under those views scroll underneath them.
class AlarmRecords;

class RecordGrid : public QTableWidget {
    Q_OBJECT
public:
    static constexpr int kColumns = 5;
    static constexpr int kRowTwips = 240;
    // Widths of columns 0 to 3 in twips; column 4 takes the rest.
    static constexpr int kColumnTwips[4] = {300, 1000, 1000, 1500};

    explicit RecordGrid(QWidget* parent = nullptr);
    ~RecordGrid() override;

    // Shows the grid with 5 columns and RecordCount + 1 rows, sets the
    // column widths and writes the header row. Record rows that remain keep
    // their texts and colours; rows beyond the new count go. Column 4 takes
    // the rest of the width, less a vertical scroll bar's when the rows need
    // one: the vertical bar brings no horizontal bar with it.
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

    // Shows the alarm record table: each set-up and each record written
    // there is set up and written here.
    void showRecords(const AlarmRecords* records);

    static QColor newestRecordColour() { return QColor(255, 0, 0); }
    QColor fixedCellColour() const;

    // Keeps a record cell that is scrolled to out from under the fixed
    // cells; scrolling to a fixed cell moves nothing in its fixed direction.
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;

    // The operator drags a column's right edge in the header row: the
    // column takes `width` pixels (at least kMinimumColumnWidth), for good,
    // also through later set-ups; a grid wider than its area scrolls
    // sideways. The set-up widths above are the start.
    void setColumnWidthByOperator(int column, int width);
    static constexpr int kMinimumColumnWidth = 8;

signals:
    // A double-click anywhere on the grid's cells area.
    void gridDoubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void updateGeometries() override;

private:
    QTableWidgetItem* cell(int row, int column);
    void writeCell(int row, int column, const QString& text);
    bool rowsNeedVerticalBar() const;
    int verticalBarWidth() const;
    void placeFixedCells();

    FixedCellsView* m_fixedRow = nullptr;
    FixedCellsView* m_fixedColumn = nullptr;
    FixedCellsView* m_fixedCorner = nullptr;
    // Widths the operator chose, by column; -1 where none.
    int m_operatorWidths[kColumns] = {-1, -1, -1, -1, -1};
};
