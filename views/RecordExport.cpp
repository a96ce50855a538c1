/*
 * Turns the session's alarm record table into a CSV file or tab-separated clipboard text. Saving
 * first checks that the table is completely read, then settles on a path, and only then builds the
 * bytes and hands them to saveFileAsking, which reports failures and offers retries. Copying goes
 * straight from the table to the clipboard. Both texts have the same six columns and number their
 * rows from 1, so a change to the columns must be made in both builders and both headings.
 */
#include "RecordExport.h"

#include "AlarmRecords.h"
#include "Csv.h"
#include "FileSaving.h"
#include "SheetText.h"
#include "UnitSession.h"
#include "UserPrompts.h"

#include <QAbstractItemView>
#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>

namespace {

QString shown(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// Empty for a row not yet written, even if its newest flag is set.
QString newestMark(const AlarmRecords::Row& row)
{
    return row.written && row.newest ? QStringLiteral("да") : QString();
}

} // namespace

RecordExport::RecordExport(UnitSession& session, UserPrompts& prompts, QWidget* dialogParent,
                           QObject* parent)
    : QObject(parent), m_session(session), m_prompts(prompts), m_dialogParent(dialogParent)
{
    m_saveAction = new QAction(QString::fromUtf8(kSaveCaption), this);
    m_saveAction->setObjectName(QStringLiteral("mnuSaveRecords"));
    m_copyAction = new QAction(QString::fromUtf8(kCopyCaption), this);
    m_copyAction->setObjectName(QStringLiteral("mnuCopyRecords"));
    connect(m_saveAction, &QAction::triggered, this, &RecordExport::saveRecords);
    connect(m_copyAction, &QAction::triggered, this, &RecordExport::copyRecords);

    // Held by a smart pointer because a QMenu can only have a widget as its parent, and this
    // object is not one.
    m_menu = std::make_unique<QMenu>();
    m_menu->setObjectName(QStringLiteral("mnuRecordGrid"));
    m_menu->addAction(m_copyAction);
    m_menu->addSeparator();
    m_menu->addAction(m_saveAction);

    // Remembers the latest progress so that notReady can quote it when a save is asked for during
    // a load.
    connect(&m_session, &UnitSession::recordLoadProgress, this, [this](int read, int total) {
        m_loadRead = read;
        m_loadTotal = total;
    });
}

RecordExport::~RecordExport() = default;

void RecordExport::installContextMenu(QAbstractItemView* grid)
{
    // The grid's fixed header row and number column are views of their own
    // lying over it; a right-click there reaches them, not the grid.
    QList<QAbstractItemView*> views{grid};
    views += grid->findChildren<QAbstractItemView*>(Qt::FindDirectChildrenOnly);
    for (QAbstractItemView* view : std::as_const(views)) {
        view->setContextMenuPolicy(Qt::CustomContextMenu);
        // The menu is the connection's context object, so the connection ends with the menu and
        // the lambda cannot run after it is gone. For a scroll area the requested position is in
        // viewport coordinates, hence the mapping through viewport().
        connect(view, &QWidget::customContextMenuRequested, m_menu.get(),
                [this, view](QPoint pos) { m_menu->popup(view->viewport()->mapToGlobal(pos)); });
    }
}

QStringList RecordExport::csvHeaderFields()
{
    return {QStringLiteral("№"),
            QStringLiteral("Дата"),
            QStringLiteral("Время"),
            QStringLiteral("Светодиоды"),
            QStringLiteral("Температура (°C)"),
            QStringLiteral("Последняя запись")};
}

// Rows are fetched by number from 1 to recordCount() inclusive.
QString RecordExport::csvText(const AlarmRecords& records)
{
    QString text = Csv::record(csvHeaderFields());
    for (int number = 1; number <= records.recordCount(); ++number) {
        const AlarmRecords::Row& row = records.row(number);
        if (!row.written) {
            // An unwritten row keeps its number and five empty fields, so each record has six
            // fields like the header and the numbering has no gaps.
            text += Csv::record({QString::number(number), {}, {}, {}, {}, {}});
            continue;
        }
        const DecodedRecord& record = row.record;
        text += Csv::record({QString::number(number), SheetText::guarded(record.texts.date),
                             SheetText::guarded(record.texts.time), record.texts.leds,
                             Csv::tenths(record.temperature()), newestMark(row)});
    }
    return text;
}

// Unlike the CSV, this takes the temperature as the record's ready-made text instead of formatting
// tenths, and ends lines with a bare LF.
QString RecordExport::tabSeparatedText(const AlarmRecords& records)
{
    const auto line = [](const QStringList& cells) {
        QStringList clean;
        clean.reserve(cells.size());
        // Cells are joined without quoting, so each one goes through tabCell first.
        for (const QString& cell : cells)
            clean.append(SheetText::tabCell(cell));
        return clean.join(QLatin1Char('\t')) + QLatin1Char('\n');
    };
    QString text = line({QStringLiteral("№"), QStringLiteral("Дата"), QStringLiteral("Время"),
                         QStringLiteral("Светодиоды"), QStringLiteral("Температура"),
                         QStringLiteral("Последняя запись")});
    for (int number = 1; number <= records.recordCount(); ++number) {
        const AlarmRecords::Row& row = records.row(number);
        const RecordRowTexts& texts = row.record.texts;
        if (!row.written) {
            text += line({QString::number(number), {}, {}, {}, {}, {}});
            continue;
        }
        text +=
            line({QString::number(number), SheetText::guarded(texts.date),
                  SheetText::guarded(texts.time), texts.leds, texts.temperature, newestMark(row)});
    }
    return text;
}

// Returns the reason the table cannot be saved yet, or an empty text when it can. The order
// matters: a load in progress is reported before rows are counted, because rows still to come
// would otherwise be taken for a load that was cut short.
QString RecordExport::notReady() const
{
    const AlarmRecords& records = m_session.records();
    if (!records.isSetUp())
        return QStringLiteral("Журнал тревог ещё не прочитан из ЭЛК.");
    if (m_session.isLoadingRecords())
        return QStringLiteral("Журнал тревог ещё читается из ЭЛК: прочитано %1 из %2. "
                              "Сохраните его, когда чтение закончится.")
            .arg(m_loadRead)
            .arg(m_loadTotal);
    if (records.recordCount() == 0)
        return QStringLiteral("В памяти ЭЛК нет записей о тревогах.");
    int unread = 0;
    // Counts the unwritten rows: with 50 records of which 47 are written, unread is 3 and the
    // message says 3 of 50 are missing.
    for (int number = 1; number <= records.recordCount(); ++number)
        unread += records.row(number).written ? 0 : 1;
    // A load cut short left rows the unit never sent: an empty row would
    // stand for a record the unit holds.
    if (unread > 0)
        return QStringLiteral("Журнал тревог прочитан не полностью: нет %1 из %2 записей. "
                              "Он будет прочитан заново; сохраните его, когда чтение закончится.")
            .arg(unread)
            .arg(records.recordCount());
    return {};
}

void RecordExport::saveRecords()
{
    // Checked before the dialog opens, so the operator is not asked for a name when there is
    // nothing complete to save.
    const QString why = notReady();
    if (!why.isEmpty()) {
        m_prompts.message(why, UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
        return;
    }

    QString path;
    // Leaves the loop with a path that is new, is a folder, or was confirmed for replacement;
    // cancelling the file dialog is the only way out without a write.
    for (;;) {
        path = m_chooser ? m_chooser()
                         : Csv::chooseFile(m_dialogParent, QString::fromUtf8(kDialogTitle));
        if (path.isEmpty())
            return; // cancelled in the dialog
        path = Csv::withCsvSuffix(path);
        const QFileInfo info(path);
        if (!info.exists() || info.isDir())
            break; // a folder fails at the opening below
        // The old file stays until the new one is complete; No and Cancel
        // both choose again, since a saved table is never appended to.
        const UserPrompts::Answer answer =
            m_prompts.message(QStringLiteral("Заменить существующий файл - %1?").arg(shown(path)),
                              UserPrompts::Buttons::YesNoCancel, UserPrompts::Icon::Question);
        if (answer == UserPrompts::Answer::Yes)
            break;
    }
    writeFile(path);
}

// The bytes are built once, so a Retry inside saveFileAsking writes the same table again. Returns
// false when the file could not be opened or the operator gave up.
bool RecordExport::writeFile(const QString& path)
{
    // The table as it is at the command, even if a load starts meanwhile.
    const QByteArray bytes = SheetText::byteOrderMark() + csvText(m_session.records()).toUtf8();
    return saveFileAsking(m_prompts, path, bytes, QStringLiteral("журнал тревог"));
}

// Does not consult notReady: a partly read table is copied with its unwritten rows as bare
// numbers, and an empty one as the heading line alone.
void RecordExport::copyRecords()
{
    QGuiApplication::clipboard()->setText(tabSeparatedText(m_session.records()));
}
