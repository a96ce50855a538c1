#include "RecordGrid.h"

#include "AlarmRecords.h"

#include "Twips.h"

#include <QCoreApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyle>

#include <functional>

namespace {

const char* const kHeaders[RecordGrid::kColumns] = {"№", "Дата", "Время", "Светодиоды",
                                                    "Температура"};

} // namespace

// One of the views that keep the grid's fixed cells in place: it shows the
// grid's own model with every row but row 0 hidden (the header row), every
// column but column 0 hidden (the number column), or both (the corner). It
// looks like the grid, takes the grid's row heights and column widths, and
// scrolls only when the grid tells it to; the wheel and double-clicks over
// it belong to the grid.
class FixedCellsView : public QTableView {
public:
    enum class Part { HeaderRow, NumberColumn, Corner };

    FixedCellsView(RecordGrid* grid, Part part, std::function<void()> doubleClicked);

protected:
    void wheelEvent(QWheelEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void followGrid();
    // The column whose right edge is at `x` (viewport coordinates), give or
    // take a few pixels; -1 where there is none. Header row and corner only.
    int edgeAt(int x) const;

    RecordGrid* m_grid;
    Part m_part;
    std::function<void()> m_doubleClicked;
    // A column's edge being dragged: the column, where the drag began and
    // the column's width then.
    int m_resizing = -1;
    int m_pressX = 0;
    int m_startWidth = 0;
};

FixedCellsView::FixedCellsView(RecordGrid* grid, Part part, std::function<void()> doubleClicked)
    : QTableView(grid), m_grid(grid), m_part(part), m_doubleClicked(std::move(doubleClicked))
{
    setModel(grid->model());
    // One current cell and one selection for the whole grid.
    setSelectionModel(grid->selectionModel());
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    horizontalHeader()->hide();
    horizontalHeader()->setMinimumSectionSize(0);
    verticalHeader()->hide();
    verticalHeader()->setMinimumSectionSize(0);
    setEditTriggers(grid->editTriggers());
    setSelectionMode(grid->selectionMode());
    setSelectionBehavior(grid->selectionBehavior());
    setHorizontalScrollMode(grid->horizontalScrollMode());
    setVerticalScrollMode(grid->verticalScrollMode());
    setShowGrid(grid->showGrid());
    setGridStyle(grid->gridStyle());
    setWordWrap(grid->wordWrap());
    setTextElideMode(grid->textElideMode());
    // The grid keeps the keyboard focus; a click here gives it to the grid.
    setFocusPolicy(Qt::NoFocus);
    setAutoScroll(false);
    // The header row's column edges can be dragged: the pointer shows it.
    setMouseTracking(part != Part::NumberColumn);

    // The grid's header views learn of new rows and columns first (they
    // were connected first), so their sizes are there to copy.
    QAbstractItemModel* cells = model();
    connect(cells, &QAbstractItemModel::rowsInserted, this, &FixedCellsView::followGrid);
    connect(cells, &QAbstractItemModel::rowsRemoved, this, &FixedCellsView::followGrid);
    connect(cells, &QAbstractItemModel::columnsInserted, this, &FixedCellsView::followGrid);
    connect(cells, &QAbstractItemModel::columnsRemoved, this, &FixedCellsView::followGrid);
    connect(cells, &QAbstractItemModel::modelReset, this, &FixedCellsView::followGrid);
    connect(cells, &QAbstractItemModel::layoutChanged, this, &FixedCellsView::followGrid);
    connect(grid->horizontalHeader(), &QHeaderView::sectionResized, this,
            [this](int column, int, int width) { setColumnWidth(column, width); });
    connect(grid->verticalHeader(), &QHeaderView::sectionResized, this,
            [this](int row, int, int height) { setRowHeight(row, height); });
    followGrid();
}

void FixedCellsView::followGrid()
{
    const bool headerRowOnly = m_part != Part::NumberColumn;
    const bool numberColumnOnly = m_part != Part::HeaderRow;
    verticalHeader()->setDefaultSectionSize(m_grid->verticalHeader()->defaultSectionSize());
    for (int row = 0; row < model()->rowCount(); ++row) {
        setRowHeight(row, m_grid->rowHeight(row));
        setRowHidden(row, headerRowOnly && row != 0);
    }
    for (int column = 0; column < model()->columnCount(); ++column) {
        setColumnWidth(column, m_grid->columnWidth(column));
        setColumnHidden(column, numberColumnOnly && column != 0);
    }
}

void FixedCellsView::wheelEvent(QWheelEvent* event)
{
    // The fixed cells have nothing to scroll; the wheel scrolls the records.
    QCoreApplication::sendEvent(m_grid->viewport(), event);
}

void FixedCellsView::mouseDoubleClickEvent(QMouseEvent* event)
{
    QTableView::mouseDoubleClickEvent(event);
    m_doubleClicked();
}

int FixedCellsView::edgeAt(int x) const
{
    constexpr int kGrip = 3;
    if (m_part == Part::NumberColumn)
        return -1;
    for (int column = model()->columnCount() - 1; column >= 0; --column) {
        if (isColumnHidden(column))
            continue;
        const int right = columnViewportPosition(column) + columnWidth(column);
        if (x >= right - kGrip && x <= right + kGrip)
            return column;
    }
    return -1;
}

void FixedCellsView::mousePressEvent(QMouseEvent* event)
{
    const int x = event->position().toPoint().x();
    const int column = event->button() == Qt::LeftButton ? edgeAt(x) : -1;
    if (column < 0) {
        QTableView::mousePressEvent(event);
        return;
    }
    m_resizing = column;
    m_pressX = x;
    m_startWidth = columnWidth(column);
    event->accept();
}

void FixedCellsView::mouseMoveEvent(QMouseEvent* event)
{
    const int x = event->position().toPoint().x();
    if (m_resizing >= 0) {
        m_grid->setColumnWidthByOperator(m_resizing, m_startWidth + x - m_pressX);
        event->accept();
        return;
    }
    if (edgeAt(x) >= 0)
        viewport()->setCursor(Qt::SplitHCursor);
    else
        viewport()->unsetCursor();
    QTableView::mouseMoveEvent(event);
}

void FixedCellsView::mouseReleaseEvent(QMouseEvent* event)
{
    if (m_resizing >= 0) {
        m_resizing = -1;
        event->accept();
        return;
    }
    QTableView::mouseReleaseEvent(event);
}

RecordGrid::RecordGrid(QWidget* parent) : QTableWidget(2, 2, parent)
{
    setObjectName(QStringLiteral("MSFlexGrid1"));
    horizontalHeader()->hide();
    // Column widths are set exactly, narrower than a header section would be.
    horizontalHeader()->setMinimumSectionSize(0);
    verticalHeader()->hide();
    // Rows as high as a grid row usually is (240 twips), not a header's.
    verticalHeader()->setMinimumSectionSize(0);
    verticalHeader()->setDefaultSectionSize(twips(kRowTwips));
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    // Records scroll a whole row at a time, each lined up under the header
    // row; sideways the grid scrolls by pixels, so that no column is left
    // with its start lying under the number column.
    setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);

    const auto doubleClicked = [this] { emit gridDoubleClicked(); };
    m_fixedRow = new FixedCellsView(this, FixedCellsView::Part::HeaderRow, doubleClicked);
    m_fixedColumn = new FixedCellsView(this, FixedCellsView::Part::NumberColumn, doubleClicked);
    m_fixedCorner = new FixedCellsView(this, FixedCellsView::Part::Corner, doubleClicked);

    connect(horizontalScrollBar(), &QScrollBar::valueChanged, m_fixedRow->horizontalScrollBar(),
            &QScrollBar::setValue);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, m_fixedColumn->verticalScrollBar(),
            &QScrollBar::setValue);
    // A fixed view may work out its scroll range after the grid has already
    // scrolled past its old one; it then takes the grid's place again.
    connect(m_fixedRow->horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
        m_fixedRow->horizontalScrollBar()->setValue(horizontalScrollBar()->value());
    });
    connect(m_fixedColumn->verticalScrollBar(), &QScrollBar::rangeChanged, this,
            [this] { m_fixedColumn->verticalScrollBar()->setValue(verticalScrollBar()->value()); });
    placeFixedCells();
}

RecordGrid::~RecordGrid()
{
    // The fixed views follow the grid's model and headers; they go first,
    // or the model's last signals, sent as the grid's children go, would
    // reach them after the grid's own parts are gone.
    delete m_fixedCorner;
    delete m_fixedColumn;
    delete m_fixedRow;
}

QColor RecordGrid::fixedCellColour() const
{
    return palette().color(QPalette::Button);
}

QTableWidgetItem* RecordGrid::cell(int row, int column)
{
    QTableWidgetItem* it = item(row, column);
    if (!it) {
        it = new QTableWidgetItem;
        const bool fixed = row == 0 || column == 0;
        if (fixed) {
            it->setFlags(Qt::ItemIsEnabled);
            it->setBackground(fixedCellColour());
        } else {
            it->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        }
        setItem(row, column, it);
    }
    return it;
}

void RecordGrid::writeCell(int row, int column, const QString& text)
{
    QTableWidgetItem* it = cell(row, column);
    it->setTextAlignment(Qt::AlignCenter);
    it->setText(text);
}

void RecordGrid::SetupRecordGrid(int RecordCount)
{
    show();
    setColumnCount(kColumns);
    setRowCount(qMax(0, RecordCount) + 1);

    int used = 0;
    for (int column = 0; column < 4; ++column) {
        setColumnWidth(column, twips(kColumnTwips[column]));
        used += columnWidth(column);
    }
    // The rest of the area inside the frame, less the vertical bar when the
    // rows need one; never a negative width on a grid narrower than the
    // first four columns.
    int inner = width() - 2 * frameWidth();
    if (rowsNeedVerticalBar())
        inner -= verticalBarWidth();
    setColumnWidth(4, qMax(0, inner - used));
    // What the operator widened or narrowed stays so.
    for (int column = 0; column < kColumns; ++column) {
        if (m_operatorWidths[column] >= 0)
            setColumnWidth(column, m_operatorWidths[column]);
    }

    // Fixed cells of new rows get the fixed look; written rows keep theirs.
    for (int row = 1; row < rowCount(); ++row)
        cell(row, 0);
    for (int column = 0; column < kColumns; ++column)
        writeCell(0, column, QString::fromUtf8(kHeaders[column]));
}

bool RecordGrid::isRecordRow(int row) const
{
    return row >= 1 && row < rowCount() && columnCount() == kColumns;
}

bool RecordGrid::writeRecordRow(int row, const RecordRowTexts& texts, bool newest)
{
    if (!isRecordRow(row))
        return false;
    cell(row, 0)->setBackground(newest ? newestRecordColour() : fixedCellColour());
    writeCell(row, 0, QString::number(row));
    writeCell(row, 1, texts.date);
    writeCell(row, 2, texts.time);
    writeCell(row, 3, texts.leds);
    writeCell(row, 4, texts.temperature);
    return true;
}

void RecordGrid::resetForStartup()
{
    hide();
    setCurrentCell(0, currentColumn() < 0 ? 0 : currentColumn());
    for (int row = 0; row < rowCount(); ++row) {
        for (int column = 0; column < columnCount(); ++column) {
            if (QTableWidgetItem* it = item(row, column))
                it->setText(QString());
        }
    }
}

void RecordGrid::mouseDoubleClickEvent(QMouseEvent* event)
{
    QTableWidget::mouseDoubleClickEvent(event);
    emit gridDoubleClicked();
}

void RecordGrid::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    QScrollBar* vertical = verticalScrollBar();
    QScrollBar* horizontal = horizontalScrollBar();
    const int top = vertical->value();
    const int left = horizontal->value();
    QTableWidget::scrollTo(index, hint);
    if (!index.isValid())
        return;

    if (index.row() == 0)
        vertical->setValue(top);
    else if (rowViewportPosition(index.row()) < rowHeight(0))
        vertical->setValue(index.row() - 1); // the row just under the header row
    if (index.column() == 0) {
        horizontal->setValue(left);
    } else {
        const int covered = columnWidth(0) - columnViewportPosition(index.column());
        if (covered > 0)
            horizontal->setValue(horizontal->value() - covered);
    }
}

void RecordGrid::updateGeometries()
{
    QTableWidget::updateGeometries();
    placeFixedCells();
}

bool RecordGrid::rowsNeedVerticalBar() const
{
    switch (verticalScrollBarPolicy()) {
    case Qt::ScrollBarAlwaysOn:
        return true;
    case Qt::ScrollBarAlwaysOff:
        return false;
    case Qt::ScrollBarAsNeeded:
        break;
    }
    return verticalHeader()->length() > height() - 2 * frameWidth();
}

int RecordGrid::verticalBarWidth() const
{
    const QScrollBar* bar = verticalScrollBar();
    // A bar that shows over the cells only while scrolling takes no room.
    if (style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, bar))
        return 0;
    int barWidth = bar->sizeHint().width();
    if (style()->styleHint(QStyle::SH_ScrollView_FrameOnlyAroundContents, nullptr, this))
        barWidth += style()->pixelMetric(QStyle::PM_ScrollView_ScrollBarSpacing, nullptr, this);
    return barWidth;
}

void RecordGrid::placeFixedCells()
{
    if (!m_fixedCorner)
        return; // still being built
    const QRect area = viewport()->geometry();
    const int numberWidth = qMin(columnWidth(0), area.width());
    const int headerHeight = qMin(rowHeight(0), area.height());
    m_fixedRow->setGeometry(area.x(), area.y(), area.width(), headerHeight);
    m_fixedColumn->setGeometry(area.x(), area.y(), numberWidth, area.height());
    m_fixedCorner->setGeometry(area.x(), area.y(), numberWidth, headerHeight);
}

void RecordGrid::showRecords(const AlarmRecords* records)
{
    connect(records, &AlarmRecords::setUp, this, &RecordGrid::SetupRecordGrid);
    connect(records, &AlarmRecords::rowWritten, this, [this, records](int row) {
        const AlarmRecords::Row& written = records->row(row);
        writeRecordRow(row, written.record.texts, written.newest);
    });
    // A record the unit never sent: the row says so, the rest stays empty.
    connect(records, &AlarmRecords::rowMissing, this, [this](int row) {
        RecordRowTexts texts;
        texts.date = QStringLiteral("нет ответа");
        writeRecordRow(row, texts, false);
    });
}

void RecordGrid::setColumnWidthByOperator(int column, int width)
{
    if (column < 0 || column >= kColumns)
        return;
    m_operatorWidths[column] = qMax(kMinimumColumnWidth, width);
    setColumnWidth(column, m_operatorWidths[column]);
}
