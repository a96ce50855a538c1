#include "RecordGrid.h"

#include "Twips.h"

#include <QHeaderView>
#include <QMouseEvent>

namespace {

const char* const kHeaders[RecordGrid::kColumns] = {"№", "Дата", "Время", "Светодиоды",
                                                    "Температура"};

} // namespace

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
    // The rest of the area inside the frame; never a negative width on a
    // grid narrower than the first four columns.
    const int inner = width() - 2 * frameWidth();
    setColumnWidth(4, qMax(0, inner - used));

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
