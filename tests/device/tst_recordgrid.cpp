#include "RecordGrid.h"
#include "Twips.h"

#include <QHeaderView>
#include <QSignalSpy>
#include <QtTest>

namespace {

RecordRowTexts rowTexts(const QString& tag)
{
    return {tag + QStringLiteral("-date"), tag + QStringLiteral("-time"),
            tag + QStringLiteral("-leds"), tag + QStringLiteral("-temp")};
}

} // namespace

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
};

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

void TestRecordGrid::setupOnNarrowGrid()
{
    RecordGrid grid;
    grid.resize(100, 80);
    grid.SetupRecordGrid(1);
    QCOMPARE(grid.columnWidth(4), 0);
    QCOMPARE(grid.columnWidth(3), twips(1500));
}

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
    const QStringList expected = {QStringLiteral("2"), QStringLiteral("b-date"),
                                  QStringLiteral("b-time"), QStringLiteral("b-leds"),
                                  QStringLiteral("b-temp")};
    for (int column = 0; column < 5; ++column) {
        QCOMPARE(grid.item(2, column)->text(), expected.at(column));
        QCOMPARE(grid.item(2, column)->textAlignment(), int(Qt::AlignCenter));
    }
    QCOMPARE(grid.item(2, 0)->background().color(), grid.fixedCellColour());
}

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
    for (int row = 0; row < grid.rowCount(); ++row)
        for (int column = 0; column < grid.columnCount(); ++column)
            if (grid.item(row, column))
                QCOMPARE(grid.item(row, column)->text(), QString());
}

void TestRecordGrid::doubleClickAnywhere_data()
{
    QTest::addColumn<int>("recordCount");
    QTest::addColumn<QPoint>("where");
    QTest::newRow("header-cell") << 3 << QPoint(5, 5);
    QTest::newRow("record-cell") << 3 << QPoint(100, 30);
    QTest::newRow("empty-area-below-rows") << 0 << QPoint(100, 100);
}

void TestRecordGrid::doubleClickAnywhere()
{
    QFETCH(int, recordCount);
    QFETCH(QPoint, where);
    QWidget window;
    RecordGrid grid(&window);
    grid.setGeometry(0, 0, twips(4935), twips(2175));
    grid.SetupRecordGrid(recordCount);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QSignalSpy spy(&grid, &RecordGrid::gridDoubleClicked);
    QTest::mouseClick(grid.viewport(), Qt::LeftButton, {}, where);
    QCOMPARE(spy.count(), 0);
    QTest::mouseDClick(grid.viewport(), Qt::LeftButton, {}, where);
    QCOMPARE(spy.count(), 1);
}

QTEST_MAIN(TestRecordGrid)
#include "tst_recordgrid.moc"
