/*
 * Checks the record table: its sizes and titles, which rows may be written, and how it behaves on
 * screen when scrolled, clicked or resized. The header row and the number column are ordinary
 * cells of the model that must stay in sight while the records move. For the screen tests
 * ShownGrid fills a grid and shows it in a window; shownAt then tells which cell is visible at a
 * point, and targetAt finds the widget that should get an event there. Layout runs through posted
 * events, so positions are read only after settle(), except where a test scrolls early on purpose.
 */
#include "RecordGrid.h"
#include "Twips.h"

#include <QHeaderView>
#include <QScrollBar>
#include <QSignalSpy>
#include <QToolTip>
#include <QtTest>

namespace {

// The four texts go to columns 1 to 4 in this order. Column 0 is missing because the grid writes
// the row number there itself. The tag makes each row's texts differ, so a mixed-up row shows.
RecordRowTexts rowTexts(const QString& tag)
{
    return {tag + QStringLiteral("-date"), tag + QStringLiteral("-time"),
            tag + QStringLiteral("-leds"), tag + QStringLiteral("-temp")};
}

// Lets the views lay themselves out and show or hide their scroll bars.
void settle()
{
    // Handling one round of events can post new ones: a scroll bar that appears makes the viewport
    // smaller, which calls for another layout. One pass could leave the grid half way.
    for (int pass = 0; pass < 3; ++pass) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// A grid placed as on the main window (or narrower), filled with `count`
// records of which `newest` is the newest one, and shown.
struct ShownGrid {
    QWidget window;
    // The window is the parent and deletes the grid, so there is no delete here. It has to be
    // declared before the grid, which gets its address.
    RecordGrid* grid = new RecordGrid(&window);

    ShownGrid(int count, int newest, int width = twips(4935))
    {
        window.resize(width + 20, twips(2175) + 20);
        grid->setGeometry(0, 0, width, twips(2175));
        // The grid is filled while still hidden, so the column widths are first worked out before
        // there is any layout on screen.
        fill(count, newest);
        window.show();
        settle();
    }

    void fill(int count, int newest)
    {
        // The set-up has to come first, as writeRecordRow() refuses rows the grid does not have.
        // With a count of 0 nothing is written, and a newest beyond the count leaves no row red.
        grid->SetupRecordGrid(count);
        for (int row = 1; row <= count; ++row)
            grid->writeRecordRow(row, rowTexts(QString::number(row)), row == newest);
    }

    void scrollToEnd()
    {
        // maximum() is only as fresh as the last layout, so a caller that has just changed the
        // rows gets the true end after the events are handled.
        for (QScrollBar* bar : {grid->verticalScrollBar(), grid->horizontalScrollBar()})
            bar->setValue(bar->maximum());
        settle();
    }

    // A place inside the records area, in the grid's coordinates.
    QPoint inArea(int x, int y) const
    {
        // The viewport lies inside the grid's frame, so its top left corner is added to the point.
        return grid->viewport()->geometry().topLeft() + QPoint(x, y);
    }
};

// The item view drawn topmost at `point` (grid coordinates) and the place
// in its viewport, or null when no item view's viewport is there.
QAbstractItemView* viewAt(const RecordGrid& grid, QPoint point, QPoint* local = nullptr)
{
    // childAt() gives the innermost visible child, which for an item view is its viewport, and the
    // view is that viewport's parent. A scroll bar has a view above it as well, so the test
    // against viewport() is needed to keep bars out.
    QWidget* child = grid.childAt(point);
    auto* view = child ? qobject_cast<QAbstractItemView*>(child->parentWidget()) : nullptr;
    if (!view || view->viewport() != child)
        return nullptr;
    if (local)
        *local = child->mapFrom(&grid, point);
    return view;
}

// The cell a person sees at `point` of the grid.
QModelIndex shownAt(const RecordGrid& grid, QPoint point)
{
    QPoint local;
    QAbstractItemView* view = viewAt(grid, point, &local);
    // indexAt() expects viewport coordinates, hence local and not point. Indexes are equal only if
    // they belong to the same model, so comparing the result with grid.model()->index() also
    // requires that the view on top shows the grid's own model.
    return view ? view->indexAt(local) : QModelIndex();
}

// The widget under `point` of the grid and the point in its coordinates,
// for sending it mouse and help events as the window system would.
QWidget* targetAt(RecordGrid& grid, QPoint point, QPoint* local)
{
    QWidget* child = grid.childAt(point);
    // On the grid's own frame there is no child, and the grid itself gets the event.
    QWidget* target = child ? child : &grid;
    *local = target->mapFrom(&grid, point);
    return target;
}

} // namespace

// The tests up to resetForStartup need no finished layout and read the items and sizes directly.
// From doubleClickAnywhere on they use ShownGrid, because they depend on what lies on top at a
// given point.
class TestRecordGrid : public QObject {
    Q_OBJECT
private slots:
    void designState();
    void setupSizesAndTitles();
    void setupOnNarrowGrid();
    void recordRows_data();
    void recordRows();
    void writtenRowLooksRight();
    void newestCellIsTheOnlyRedOne();
    void rebuildKeepsRemainingRows();
    void resetForStartup();
    void doubleClickAnywhere_data();
    void doubleClickAnywhere();
    void fixedCellsStayInSight_data();
    void fixedCellsStayInSight();
    void columnFourLeavesRoomForTheBar_data();
    void columnFourLeavesRoomForTheBar();
    void currentCellNeverHidesUnderFixedCells_data();
    void currentCellNeverHidesUnderFixedCells();
    void clickOnFixedCellKeepsScrolling();
    void wheelOverFixedCellsScrollsRecords_data();
    void wheelOverFixedCellsScrollsRecords();
    void tooltipOverFixedCells();
    void operatorResizesColumn_data();
    void operatorResizesColumn();
};

// The state before any set-up: 2 x 2 cells. Qt's own headers stay hidden because the titles are
// cells of row 0 and the numbers are cells of column 0.
void TestRecordGrid::designState()
{
    RecordGrid grid;
    QCOMPARE(grid.objectName(), QStringLiteral("MSFlexGrid1"));
    QCOMPARE(grid.rowCount(), 2);
    QCOMPARE(grid.columnCount(), 2);
    QVERIFY(grid.horizontalHeader()->isHidden());
    QVERIFY(grid.verticalHeader()->isHidden());
    QCOMPARE(grid.editTriggers(), QAbstractItemView::NoEditTriggers);
}

void TestRecordGrid::setupSizesAndTitles()
{
    QWidget window;
    RecordGrid grid(&window);
    grid.setGeometry(twips(240), twips(4440), twips(4935), twips(2175));
    grid.resetForStartup();
    QVERIFY(grid.isHidden());
    grid.SetupRecordGrid(5);
    // The window is never shown, so isVisible() would be false here; isHidden() only tells whether
    // the grid itself is hidden.
    QVERIFY(!grid.isHidden());
    QCOMPARE(grid.columnCount(), 5);
    QCOMPARE(grid.rowCount(), 6);
    QCOMPARE(grid.columnWidth(0), twips(300));
    QCOMPARE(grid.columnWidth(1), twips(1000));
    QCOMPARE(grid.columnWidth(2), twips(1000));
    QCOMPARE(grid.columnWidth(3), twips(1500));
    // Grid rows, not header-high rows: 240 twips each.
    for (int row = 0; row < grid.rowCount(); ++row)
        QCOMPARE(grid.rowHeight(row), twips(240));
    // Column 4 takes what the first four leave. They need 3800 of the 4935 twips, so about 1135
    // remain, less the frame on both sides. Six rows of 240 twips make 1440 of the 2175 in height,
    // so no scroll bar takes a share.
    const int firstFour = twips(300) + 2 * twips(1000) + twips(1500);
    QCOMPARE(grid.columnWidth(4), grid.width() - 2 * grid.frameWidth() - firstFour);
    QVERIFY(grid.columnWidth(4) > 0);

    const QStringList headers = {QStringLiteral("№"), QStringLiteral("Дата"),
                                 QStringLiteral("Время"), QStringLiteral("Светодиоды"),
                                 QStringLiteral("Температура")};
    for (int column = 0; column < 5; ++column) {
        QTableWidgetItem* item = grid.item(0, column);
        QVERIFY(item);
        QCOMPARE(item->text(), headers.at(column));
        QCOMPARE(item->textAlignment(), int(Qt::AlignCenter));
        QCOMPARE(item->background().color(), grid.fixedCellColour());
        QVERIFY(!(item->flags() & Qt::ItemIsEditable));
    }
    // Number cells of rows not yet read look fixed too.
    for (int row = 1; row < 6; ++row)
        QCOMPARE(grid.item(row, 0)->background().color(), grid.fixedCellColour());
}

// The first four columns alone are wider than 100 pixels, so the rest for column 4 would be
// negative; it has to stop at 0. The other columns keep their full width and are not squeezed.
void TestRecordGrid::setupOnNarrowGrid()
{
    RecordGrid grid;
    grid.resize(100, 80);
    grid.SetupRecordGrid(1);
    QCOMPARE(grid.columnWidth(4), 0);
    QCOMPARE(grid.columnWidth(3), twips(1500));
}

// Five records make rows 0 to 5: row 5 is the last that can be written, and row 6 is refused. With
// no records only the header row exists, so even row 1 is refused.
void TestRecordGrid::recordRows_data()
{
    QTest::addColumn<int>("recordCount");
    QTest::addColumn<int>("row");
    QTest::addColumn<bool>("written");
    QTest::newRow("first") << 5 << 1 << true;
    QTest::newRow("last") << 5 << 5 << true;
    QTest::newRow("header-row-0") << 5 << 0 << false;
    QTest::newRow("beyond-last") << 5 << 6 << false;
    QTest::newRow("negative") << 5 << -1 << false;
    QTest::newRow("no-records") << 0 << 1 << false;
}

void TestRecordGrid::recordRows()
{
    QFETCH(int, recordCount);
    QFETCH(int, row);
    QFETCH(bool, written);
    RecordGrid grid;
    grid.SetupRecordGrid(recordCount);
    // A refused row must not be added to the grid either, so the row count is compared before and
    // after the call.
    const int rowsBefore = grid.rowCount();
    QCOMPARE(grid.writeRecordRow(row, rowTexts(QStringLiteral("x")), false), written);
    QCOMPARE(grid.rowCount(), rowsBefore);
    // The header row keeps its titles whatever was asked.
    QCOMPARE(grid.item(0, 1)->text(), QStringLiteral("Дата"));
    if (written)
        QCOMPARE(grid.item(row, 1)->text(), QStringLiteral("x-date"));
}

void TestRecordGrid::writtenRowLooksRight()
{
    RecordGrid grid;
    // Before any set-up the 2 x 2 design grid has no record row to write.
    QVERIFY(!grid.writeRecordRow(1, rowTexts(QStringLiteral("a")), false));
    grid.SetupRecordGrid(2);
    QVERIFY(grid.writeRecordRow(2, rowTexts(QStringLiteral("b")), false));
    // The "2" is not among the texts handed in: it is the row number, which the grid puts in
    // column 0.
    const QStringList expected = {QStringLiteral("2"), QStringLiteral("b-date"),
                                  QStringLiteral("b-time"), QStringLiteral("b-leds"),
                                  QStringLiteral("b-temp")};
    for (int column = 0; column < 5; ++column) {
        QCOMPARE(grid.item(2, column)->text(), expected.at(column));
        QCOMPARE(grid.item(2, column)->textAlignment(), int(Qt::AlignCenter));
    }
    QCOMPARE(grid.item(2, 0)->background().color(), grid.fixedCellColour());
}

// The mark for the newest record colours just the number cell. The other cells of row 3 are
// checked too, so colouring the whole row would fail.
void TestRecordGrid::newestCellIsTheOnlyRedOne()
{
    RecordGrid grid;
    grid.SetupRecordGrid(5);
    for (int row = 1; row <= 5; ++row)
        grid.writeRecordRow(row, rowTexts(QString::number(row)), row == 3);
    const QColor red(255, 0, 0);
    for (int row = 1; row <= 5; ++row) {
        QCOMPARE(grid.item(row, 0)->background().color() == red, row == 3);
        for (int column = 1; column < 5; ++column)
            QVERIFY(grid.item(row, column)->background().color() != red);
    }
}

// SetupRecordGrid() keeps the texts and colours of rows that still exist. Going from 5 to 6
// records adds an empty row 6 with the fixed colour, and row 3 stays red until it is written
// again; going down to 2 cuts off the rows from 3 on.
void TestRecordGrid::rebuildKeepsRemainingRows()
{
    RecordGrid grid;
    grid.SetupRecordGrid(5);
    for (int row = 1; row <= 5; ++row)
        grid.writeRecordRow(row, rowTexts(QString::number(row)), row == 3);

    grid.SetupRecordGrid(6);
    QCOMPARE(grid.rowCount(), 7);
    QCOMPARE(grid.item(3, 1)->text(), QStringLiteral("3-date"));
    QCOMPARE(grid.item(3, 0)->background().color(), QColor(255, 0, 0));
    QCOMPARE(grid.item(6, 0)->background().color(), grid.fixedCellColour());
    QCOMPARE(grid.item(6, 0)->text(), QString());

    // Rewriting row 3 as an older record takes its red away.
    grid.writeRecordRow(3, rowTexts(QStringLiteral("n")), false);
    QCOMPARE(grid.item(3, 0)->background().color(), grid.fixedCellColour());

    grid.SetupRecordGrid(2);
    QCOMPARE(grid.rowCount(), 3);
    QCOMPARE(grid.item(2, 1)->text(), QStringLiteral("2-date"));
}

void TestRecordGrid::resetForStartup()
{
    QWidget window;
    RecordGrid grid(&window);
    grid.SetupRecordGrid(3);
    grid.writeRecordRow(2, rowTexts(QStringLiteral("r")), true);
    window.show();
    grid.setCurrentCell(2, 3);
    grid.resetForStartup();
    QVERIFY(grid.isHidden());
    QCOMPARE(grid.currentRow(), 0);
    // A cell may have lost its item or kept one with no text; both count as cleared.
    for (int row = 0; row < grid.rowCount(); ++row)
        for (int column = 0; column < grid.columnCount(); ++column)
            if (grid.item(row, column))
                QCOMPARE(grid.item(row, column)->text(), QString());
}

// The points are in the records area's coordinates. With no records only the header row is there,
// so the point at y 100 hits no cell at all, yet the signal is still expected.
void TestRecordGrid::doubleClickAnywhere_data()
{
    QTest::addColumn<int>("recordCount");
    QTest::addColumn<bool>("scrolled");
    QTest::addColumn<QPoint>("where");
    QTest::newRow("header-cell") << 3 << false << QPoint(40, 5);
    QTest::newRow("record-cell") << 3 << false << QPoint(100, 30);
    QTest::newRow("empty-area-below-rows") << 0 << false << QPoint(100, 100);
    QTest::newRow("corner-cell-scrolled") << 20 << true << QPoint(5, 5);
    QTest::newRow("header-cell-scrolled") << 20 << true << QPoint(200, 5);
    QTest::newRow("number-cell-scrolled") << 20 << true << QPoint(5, 100);
    QTest::newRow("record-cell-scrolled") << 20 << true << QPoint(100, 100);
}

void TestRecordGrid::doubleClickAnywhere()
{
    QFETCH(int, recordCount);
    QFETCH(bool, scrolled);
    QFETCH(QPoint, where);
    ShownGrid shown(recordCount, recordCount);
    if (scrolled)
        shown.scrollToEnd();
    QSignalSpy spy(shown.grid, &RecordGrid::gridDoubleClicked);
    QPoint local;
    QWidget* target = targetAt(*shown.grid, shown.inArea(where.x(), where.y()), &local);
    QTest::mouseClick(target, Qt::LeftButton, {}, local);
    // A single click must not give the signal. The double click must give it exactly once, even if
    // the event passes through more than one widget on its way.
    QCOMPARE(spy.count(), 0);
    QTest::mouseDClick(target, Qt::LeftButton, {}, local);
    QCOMPARE(spy.count(), 1);
}

// An earlierCount of -1 means that the grid is filled just once. Otherwise it is first shown with
// that many records and then filled again with recordCount.
void TestRecordGrid::fixedCellsStayInSight_data()
{
    QTest::addColumn<int>("gridWidth");
    QTest::addColumn<int>("earlierCount");
    QTest::addColumn<int>("recordCount");
    QTest::addColumn<int>("newest");
    QTest::newRow("main-window-width") << twips(4935) << -1 << 20 << 20;
    QTest::newRow("main-window-width-255-records") << twips(4935) << -1 << 255 << 255;
    // Narrower than the first four columns: the records scroll sideways too.
    QTest::newRow("narrow-grid") << 200 << -1 << 20 << 20;
    // Scrolled to the end at once, before the grid has laid itself out anew.
    QTest::newRow("rebuilt-and-scrolled-at-once") << twips(4935) << 3 << 20 << 20;
    QTest::newRow("narrow-rebuilt-and-scrolled-at-once") << 200 << 3 << 40 << 40;
}

void TestRecordGrid::fixedCellsStayInSight()
{
    QFETCH(int, gridWidth);
    QFETCH(int, earlierCount);
    QFETCH(int, recordCount);
    QFETCH(int, newest);
    ShownGrid shown(earlierCount < 0 ? recordCount : earlierCount, newest, gridWidth);
    RecordGrid& grid = *shown.grid;
    const int headerY = grid.rowHeight(0) / 2;
    const int numberX = grid.columnWidth(0) / 2;
    const QModelIndex cornerAtStart = shownAt(grid, shown.inArea(numberX, headerY));
    QCOMPARE(cornerAtStart, grid.model()->index(0, 0));

    // There is no settle() between the new fill and the scrolling, so the views have to end up in
    // step although the scroll positions were set on an old layout. For 3 records followed by 20,
    // the first fill has no red row, since the newest is 20.
    if (earlierCount >= 0) {
        shown.fill(recordCount, newest);
        grid.scrollToBottom();
        grid.horizontalScrollBar()->setValue(grid.horizontalScrollBar()->maximum());
    }
    shown.scrollToEnd();
    const QSize area = grid.viewport()->size();
    QVERIFY(grid.verticalScrollBar()->value() > 0);
    // 3800 twips is the width of the first four columns. Below that the grid must really have
    // scrolled sideways, or the header checks further down would prove nothing about it.
    if (gridWidth < twips(300 + 1000 + 1000 + 1500))
        QVERIFY(grid.horizontalScrollBar()->value() > 0);
    // grab() draws the grid together with its child widgets, so the picture shows what covers
    // what, and a colour can be checked besides the cell found by shownAt().
    const QImage image = grid.grab().toImage();

    // The corner cell is where it was.
    QCOMPARE(shownAt(grid, shown.inArea(numberX, headerY)), cornerAtStart);

    // Across the whole width the header row is on top, above the column the
    // records below show at the same place, in the fixed cells' colour.
    const int recordY = grid.rowHeight(0) + grid.rowHeight(0) / 2;
    int headerCellsSeen = 0;
    for (int x = 1; x < area.width(); x += 5) {
        const QModelIndex record = shownAt(grid, shown.inArea(x, recordY));
        if (!record.isValid())
            continue;
        const QModelIndex header = shownAt(grid, shown.inArea(x, headerY));
        QCOMPARE(header.row(), 0);
        QCOMPARE(header.column(), record.column());
        // Away from the grid line on the cell's right edge.
        if (shownAt(grid, shown.inArea(x + 1, headerY)) == header)
            QCOMPARE(image.pixelColor(shown.inArea(x, 1)), grid.fixedCellColour());
        ++headerCellsSeen;
    }
    // Points without a record are skipped above, so this makes sure that the loop compared at
    // least one header cell.
    QVERIFY(headerCellsSeen > 0);

    // Down the whole height the number column is on the left, beside the
    // record the row shows, and the last record is in sight with its number.
    int lastNumberSeen = 0;
    // Steps of half a row height hit each visible row at least once, so the last number seen is
    // that of the last visible row.
    for (int y = grid.rowHeight(0) + 1; y < area.height(); y += grid.rowHeight(0) / 2) {
        const QModelIndex number = shownAt(grid, shown.inArea(numberX, y));
        if (!number.isValid() && !shownAt(grid, shown.inArea(area.width() - 2, y)).isValid())
            break; // below the last row
        QCOMPARE(number.column(), 0);
        QVERIFY(number.row() >= 1);
        // The record is read near the right edge, far from the number column, so a number column
        // that scrolled out of step would show a different row here.
        const QModelIndex record = shownAt(grid, shown.inArea(area.width() - 2, y));
        if (record.isValid())
            QCOMPARE(record.row(), number.row());
        const QColor expected =
            number.row() == newest ? RecordGrid::newestRecordColour() : grid.fixedCellColour();
        QCOMPARE(image.pixelColor(shown.inArea(1, y)), expected);
        lastNumberSeen = number.row();
    }
    QCOMPARE(lastNumberSeen, recordCount);
    QCOMPARE(grid.item(recordCount, 0)->text(), QString::number(recordCount));
}

void TestRecordGrid::columnFourLeavesRoomForTheBar_data()
{
    QTest::addColumn<int>("earlierCount");
    QTest::addColumn<int>("recordCount");
    // The header takes one of the rows that fit, so one record fewer fits. At 15 pixels for 225
    // twips and a frame 1 pixel wide, that is (145 - 2) / 16 = 8 rows: 7 records need no bar and 8
    // do.
    const int rowsThatFit = (twips(2175) - 2 * RecordGrid().frameWidth()) / twips(240);
    QTest::newRow("no-records") << -1 << 0;
    QTest::newRow("all-rows-fit") << -1 << rowsThatFit - 1;
    QTest::newRow("one-row-too-many") << -1 << rowsThatFit;
    QTest::newRow("twenty") << -1 << 20;
    // A record count of two hex digits, as in the status reply, goes no higher than FF, which is
    // 255.
    QTest::newRow("most-the-unit-holds") << -1 << 255;
    QTest::newRow("twenty-then-three") << 20 << 3;
    QTest::newRow("three-then-twenty") << 3 << 20;
}

void TestRecordGrid::columnFourLeavesRoomForTheBar()
{
    QFETCH(int, earlierCount);
    QFETCH(int, recordCount);
    // When the count changes in a grid already on screen, the bar may come or go, and column 4 has
    // to give up or take back the bar's width.
    ShownGrid shown(earlierCount < 0 ? recordCount : earlierCount, 1);
    RecordGrid& grid = *shown.grid;
    if (earlierCount >= 0) {
        grid.SetupRecordGrid(recordCount);
        settle();
    }
    const int inside = grid.height() - 2 * grid.frameWidth();
    const bool barNeeded = (recordCount + 1) * twips(240) > inside;
    QCOMPARE(grid.verticalScrollBar()->isVisible(), barNeeded);
    // If column 4 ignored the vertical bar, the columns would be wider than the area and a
    // horizontal bar would appear as well.
    QVERIFY(!grid.horizontalScrollBar()->isVisible());
    QCOMPARE(grid.horizontalScrollBar()->maximum(), 0);
    // Column 4 ends exactly at the records area's right edge.
    int columns = 0;
    for (int column = 0; column < RecordGrid::kColumns; ++column)
        columns += grid.columnWidth(column);
    QCOMPARE(columns, grid.viewport()->width());
    QVERIFY(grid.columnWidth(4) > 0);
}

void TestRecordGrid::currentCellNeverHidesUnderFixedCells_data()
{
    QTest::addColumn<int>("gridWidth");
    QTest::addColumn<int>("key");
    QTest::newRow("up-onto-the-top-row") << twips(4935) << int(Qt::Key_Up);
    QTest::newRow("page-up") << twips(4935) << int(Qt::Key_PageUp);
    QTest::newRow("left-onto-a-scrolled-column") << 200 << int(Qt::Key_Left);
}

// A plain table view scrolls a cell only as far as the viewport's edge, but here the header row
// and number column cover that edge. The test starts from the cell next to them, presses a key
// that moves towards them, and expects the new current cell to lie clear of both.
void TestRecordGrid::currentCellNeverHidesUnderFixedCells()
{
    QFETCH(int, gridWidth);
    QFETCH(int, key);
    ShownGrid shown(20, 20, gridWidth);
    RecordGrid& grid = *shown.grid;
    shown.scrollToEnd();
    // The top record row and the leftmost record column fully in sight.
    const QModelIndex start =
        shownAt(grid, shown.inArea(grid.viewport()->width() - 2, grid.rowHeight(0) + 1));
    QVERIFY(start.isValid());
    const int column = key == Qt::Key_Left
                           ? shownAt(grid, shown.inArea(grid.columnWidth(0) + 1, 30)).column()
                           : start.column();
    grid.setFocus();
    grid.setCurrentCell(start.row(), column);
    settle();
    QTest::keyClick(&grid, Qt::Key(key));
    settle();
    const QModelIndex current = grid.currentIndex();
    // First make sure that the key moved the current cell at all; staying put would pass the
    // checks below.
    QVERIFY(current != grid.model()->index(start.row(), column));
    QVERIFY(current.row() >= 1 && current.column() >= 1);
    // Every corner of the current cell shows the current cell itself.
    const QRect rect = grid.visualRect(current).adjusted(1, 1, -2, -2);
    for (const QPoint corner :
         {rect.topLeft(), rect.topRight(), rect.bottomLeft(), rect.bottomRight()}) {
        if (!grid.viewport()->rect().contains(corner))
            continue;
        QCOMPARE(shownAt(grid, shown.inArea(corner.x(), corner.y())), current);
    }
    QVERIFY(grid.viewport()->rect().contains(rect.topLeft()));
}

void TestRecordGrid::clickOnFixedCellKeepsScrolling()
{
    ShownGrid shown(20, 20);
    RecordGrid& grid = *shown.grid;
    shown.scrollToEnd();
    const int scrolled = grid.verticalScrollBar()->value();
    QVERIFY(scrolled > 0);
    for (const QPoint where : {QPoint(100, 5), QPoint(5, 100)}) {
        // Each round starts with one selected cell in the last row, which is already in sight, and
        // with the focus taken away. The checks after the click can then only pass through what
        // the click did.
        grid.setCurrentCell(20, 2);
        QCOMPARE(grid.selectedItems().size(), 1);
        grid.clearFocus();
        QPoint local;
        QWidget* target = targetAt(grid, shown.inArea(where.x(), where.y()), &local);
        QTest::mouseClick(target, Qt::LeftButton, {}, local);
        settle();
        QCOMPARE(grid.verticalScrollBar()->value(), scrolled);
        QCOMPARE(shownAt(grid, shown.inArea(5, 5)), grid.model()->index(0, 0));
        // A fixed cell is not selectable: the click leaves nothing selected,
        // and the grid takes the focus as for any click on it.
        QVERIFY(grid.selectedItems().isEmpty());
        // focusWidget() of the window also answers when the window is not the active one, which
        // hasFocus() on the grid would need.
        QCOMPARE(shown.window.focusWidget(), &grid);
    }
}

void TestRecordGrid::wheelOverFixedCellsScrollsRecords_data()
{
    QTest::addColumn<QPoint>("where");
    QTest::newRow("corner-cell") << QPoint(5, 5);
    QTest::newRow("header-cell") << QPoint(150, 5);
    QTest::newRow("number-cell") << QPoint(5, 60);
    QTest::newRow("record-cell") << QPoint(150, 60);
}

void TestRecordGrid::wheelOverFixedCellsScrollsRecords()
{
    QFETCH(QPoint, where);
    ShownGrid shown(20, 20);
    RecordGrid& grid = *shown.grid;
    // The grid starts at the top, so any value above 0 later means that it scrolled, and this
    // index is what the same point showed before.
    const QModelIndex before = shownAt(grid, shown.inArea(where.x(), where.y()));
    QPoint local;
    QWidget* target = targetAt(grid, shown.inArea(where.x(), where.y()), &local);
    // An angle of -120 is one notch of a usual wheel, turned to scroll down. The event takes the
    // place both in the target's coordinates and on the screen.
    QWheelEvent wheel(local, target->mapToGlobal(local), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
    settle();
    QVERIFY(grid.verticalScrollBar()->value() > 0);
    // Header cells stay; record rows (and their numbers) move on.
    const QModelIndex after = shownAt(grid, shown.inArea(where.x(), where.y()));
    QCOMPARE(after.column(), before.column());
    if (before.row() == 0)
        QCOMPARE(after.row(), 0);
    else
        QVERIFY(after.row() > before.row());
}

// The tooltip is set on the grid alone, but the help event goes to the widget that lies on top.
// The four points are a corner, a header, a number and a record cell, and all have to give the
// grid's text.
void TestRecordGrid::tooltipOverFixedCells()
{
    ShownGrid shown(20, 20);
    RecordGrid& grid = *shown.grid;
    const QString tip = QStringLiteral("Записи о тревогах в памяти ЭЛК");
    grid.setToolTip(tip);
    shown.scrollToEnd();
    for (const QPoint where : {QPoint(5, 5), QPoint(150, 5), QPoint(5, 60), QPoint(150, 60)}) {
        QToolTip::hideText();
        QPoint local;
        QWidget* target = targetAt(grid, shown.inArea(where.x(), where.y()), &local);
        QHelpEvent help(QEvent::ToolTip, local, target->mapToGlobal(local));
        QApplication::sendEvent(target, &help);
        QCOMPARE(QToolTip::text(), tip);
    }
}

void TestRecordGrid::operatorResizesColumn_data()
{
    QTest::addColumn<int>("column");
    QTest::addColumn<int>("drag");
    // For column 4 the 40 is only a lower limit; the test raises it if the title needs more room.
    QTest::newRow("Температура widened to its header") << 4 << 40;
    QTest::newRow("Светодиоды narrowed") << 3 << -30;
    QTest::newRow("Дата widened") << 1 << 25;
}

void TestRecordGrid::operatorResizesColumn()
{
    QFETCH(int, column);
    QFETCH(int, drag);
    ShownGrid shown(20, 20);
    RecordGrid& grid = *shown.grid;
    const int before = grid.columnWidth(column);
    // A column the test does not drag: column 2 when column 1 is dragged, otherwise column 1.
    const int otherBefore = grid.columnWidth(column == 1 ? 2 : 1);
    // "Температура" widened as far as its header needs in the font in use
    // (40 px more with the fonts on Linux, more with Windows' own).
    const int text = grid.fontMetrics().horizontalAdvance(QStringLiteral("Температура"));
    // The 4 pixels are room beside the text. For a text 100 pixels wide in a column of 60, the
    // drag becomes 44 instead of 40.
    if (column == 4)
        drag = qMax(drag, text + 4 - before);

    // The column's right edge in the header row, dragged as with a mouse.
    const QPoint edge = shown.inArea(grid.columnViewportPosition(column) + before - 1, 5);
    QPoint local;
    QWidget* target = targetAt(grid, edge, &local);
    QCOMPARE(shownAt(grid, edge), grid.model()->index(0, column));
    // The pointer has to show the resize shape while it only hovers, before a button is pressed.
    QTest::mouseMove(target, local);
    QCOMPARE(target->cursor().shape(), Qt::SplitHCursor);
    QTest::mousePress(target, Qt::LeftButton, {}, local);
    // All moves go to the widget that got the press, as the window system does while a button is
    // held, even when the pointer leaves it.
    QTest::mouseMove(target, local + QPoint(drag / 2, 0));
    QTest::mouseMove(target, local + QPoint(drag, 0));
    QTest::mouseRelease(target, Qt::LeftButton, {}, local + QPoint(drag, 0));
    settle();

    // The width follows the pointer pixel for pixel, the other column keeps its width, and the
    // drag does not select cells on its way.
    QCOMPARE(grid.columnWidth(column), before + drag);
    QCOMPARE(grid.columnWidth(column == 1 ? 2 : 1), otherBefore);
    QVERIFY(grid.selectedItems().isEmpty());
    if (column == 4) {
        // Wider than the grid: it scrolls sideways to the column's end, and
        // the whole header text has room.
        QVERIFY(grid.horizontalScrollBar()->maximum() > 0);
        QVERIFY2(grid.columnWidth(4) >= text + 4, qPrintable(QString::number(text)));
    }
    // The header row follows: the cell at the new edge is the next column's.
    if (column < 4) {
        const QPoint after = shown.inArea(grid.columnViewportPosition(column + 1) + 2, 5);
        QCOMPARE(shownAt(grid, after), grid.model()->index(0, column + 1));
    }
    // A new record sets the grid up again; the operator's width stays.
    shown.fill(21, 21);
    settle();
    // SetupRecordGrid() ran again in fill(), so the width set by hand has to win over the widths
    // it gives a new grid, including the one worked out for column 4.
    QCOMPARE(grid.columnWidth(column), before + drag);
}

// QTEST_MAIN also creates the QApplication, which has to exist before a test makes its first
// widget.
QTEST_MAIN(TestRecordGrid)
#include "tst_recordgrid.moc"
