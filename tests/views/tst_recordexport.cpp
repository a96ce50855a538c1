/*
 * Drives the record export from the unit's replies to its two outputs, a CSV file and the
 * clipboard. Scripted frames fill the session's record table, an action of the export is
 * triggered, and the resulting bytes, message boxes or clipboard text are compared with fixed
 * expectations. The load has to finish before a save can succeed, so the tests feed replies in
 * step with the requests and wait on the scheduler in between. File dialogs and message boxes are
 * answered from lists filled beforehand, so no test waits for a person.
 */
#include "RecordExport.h"
#include "RecordGrid.h"
#include "RequestScheduler.h"
#include "Twips.h"
#include "ViewsFixture.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDir>
#include <QMenu>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Answer = UserPrompts::Answer;

namespace {

// The saved file has to start with these three bytes, the UTF-8 byte order mark; comparisons with
// the export put them in front of the expected text.
const QByteArray kBom = QByteArrayLiteral("\xEF\xBB\xBF");

// Five records, the third of them the newest, as the unit sends them.
const char* const kRecords[5] = {
    "05/11/10 14:22:10 81 +00FD", "07/11/10 03:15:42 A5 +0104", "21/11/10 08:59:58 01 +00EB",
    "12/10/10 11:00:05 10 +00E6", "15/10/10 19:45:30 00 -0005",
};

// What kRecords must turn into, byte for byte. The hex byte is split into halves: A5 gives К2:
// 1010 and К1: 0101. The signed hex number counts tenths of a degree: +00FD is 253, so 25.3, and
// -0005 is -0.5. One decimal is kept even when it is zero (+0104 is 260, so 26.0), and "да" marks
// record 3, the newest.
const QByteArray kExported = QStringLiteral("№,Дата,Время,Светодиоды,Температура (°C),"
                                            "Последняя запись\r\n"
                                            "1,05/11/10,14:22:10,К2: 1000 К1: 0001,25.3,\r\n"
                                            "2,07/11/10,03:15:42,К2: 1010 К1: 0101,26.0,\r\n"
                                            "3,21/11/10,08:59:58,К2: 0000 К1: 0001,23.5,да\r\n"
                                            "4,12/10/10,11:00:05,К2: 0001 К1: 0000,23.0,\r\n"
                                            "5,15/10/10,19:45:30,К2: 0000 К1: 0000,-0.5,\r\n")
                                 .toUtf8();

// The base is built first, so session and prompts exist by the time recordExport takes them. The
// chooser set in the constructor captures this, so a fixture has to stay where it was built.
struct ExportFixture : SessionFixture {
    RecordExport recordExport{session, prompts};
    QStringList chosen; // the file dialog's answers, in turn; then Cancel
    // Counts cancelled dialogs too, so a test can tell "never asked" from "asked and cancelled".
    int dialogs = 0;

    ExportFixture()
    {
        recordExport.setFileChooser([this] {
            ++dialogs;
            // An empty name stands for Cancel. The check also keeps takeFirst() from running on an
            // empty list.
            return chosen.isEmpty() ? QString() : chosen.takeFirst();
        });
    }

    // The status reply with newest record 3 of 5, then the first `count`
    // record replies, each answering the request the panel sent.
    void load(int count)
    {
        // The status reply comes first, since it announces how many records there are to ask for.
        // `count` may not exceed 5, the size of kRecords.
        receive(statusReply(3, 5));
        for (int number = 1; number <= count; ++number) {
            // Each record request goes out once the line has been quiet.
            QTRY_VERIFY(session.scheduler().inFlight());
            // Requests carry the number in two decimal digits, "d 01" for the first record. A
            // mismatch leaves only load(); the calling test runs on and is still reported as
            // failed.
            QCOMPARE(comm.written.last(),
                     buildFrame(QStringLiteral("d %1").arg(number, 2, 10, QLatin1Char('0'))));
            receive(replyFrame(QStringLiteral("d ") + QLatin1String(kRecords[number - 1])));
        }
        // The last row read is written once the quiet line after it passed
        // and the next request went out.
        QTRY_VERIFY(session.scheduler().inFlight());
    }
};

// Lets pending layout and paint work finish before positions are read. Handling one event can post
// another, hence several passes instead of one.
void settle()
{
    for (int pass = 0; pass < 3; ++pass) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

} // namespace

// Qt Test runs each test once per row of its _data function, with init() before and cleanup()
// after every row, so no row sees the files or the locale of another.
class RecordExportTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void fiveRecords_data();
    void fiveRecords();
    void notReady_data();
    void notReady();
    void existingFile_data();
    void existingFile();
    void fullDisk_data();
    void fullDisk();
    void copyFromContextMenu_data();
    void copyFromContextMenu();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    // Usable only between init() and cleanup(), while m_dir holds a directory.
    QString path(const QString& name) const { return QDir(m_dir->path()).filePath(name); }
};

void RecordExportTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Runs after a failed row as well. The default locale belongs to the whole process, so without the
// reset a Russian row would change the number format for the rows after it.
void RecordExportTest::cleanup()
{
    QLocale::setDefault(QLocale::c());
    m_dir.reset();
}

// Russian writes a decimal comma, English a point. Both rows expect the same bytes: a comma inside
// a temperature would split the CSV field in two.
void RecordExportTest::fiveRecords_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::newRow("russian") << QLocale(QLocale::Russian, QLocale::Russia);
    QTest::newRow("english") << QLocale(QLocale::English, QLocale::UnitedStates);
}

void RecordExportTest::fiveRecords()
{
    QFETCH(QLocale, locale);
    QLocale::setDefault(locale);
    ExportFixture f;
    f.load(5);
    // The load is over (its last row written after a quiet line): the status
    // poll is next.
    QTRY_COMPARE(f.comm.written.last(), buildFrame(QStringLiteral("c ")));
    QVERIFY(!f.session.isLoadingRecords());

    // The name is given without an extension; the file is then looked for as records.csv, so the
    // export has to add it.
    f.chosen = {path(QStringLiteral("records"))};
    f.recordExport.saveAction()->trigger();
    QVERIFY(f.prompts.messages.isEmpty());
    QCOMPARE(fileBytes(path(QStringLiteral("records.csv"))), kBom + kExported);
}

// A `newest` of -1 means that no status reply is sent at all, while 0 with a count of 0 is a reply
// that announces an empty memory. The two must give different messages.
void RecordExportTest::notReady_data()
{
    QTest::addColumn<int>("newest");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("read");
    QTest::addColumn<bool>("lineFallsSilent");
    QTest::addColumn<QString>("message");
    QTest::newRow("before any status reply")
        << -1 << 0 << 0 << false << "Журнал тревог ещё не прочитан из ЭЛК.";
    QTest::newRow("no records") << 0 << 0 << 0 << false << "В памяти ЭЛК нет записей о тревогах.";
    QTest::newRow("load under way") << 3 << 5 << 2 << false
                                    << "Журнал тревог ещё читается из ЭЛК: прочитано 2 из 5. "
                                       "Сохраните его, когда чтение закончится.";
    // The last record was asked for, then the line fell silent: the newest
    // row would be saved empty.
    QTest::newRow("load cut short after its last request")
        << 3 << 5 << 4 << true
        << "Журнал тревог прочитан не полностью: нет 1 из 5 записей. Он будет прочитан "
           "заново; сохраните его, когда чтение закончится.";
}

void RecordExportTest::notReady()
{
    QFETCH(int, newest);
    QFETCH(int, count);
    QFETCH(int, read);
    QFETCH(bool, lineFallsSilent);
    QFETCH(QString, message);
    ExportFixture f;
    if (newest >= 0) {
        f.receive(statusReply(newest, count));
        for (int number = 1; number <= read; ++number) {
            QTRY_VERIFY(f.session.scheduler().inFlight());
            f.receive(replyFrame(QStringLiteral("d ") + QLatin1String(kRecords[number - 1])));
        }
        // The last row read is written once the quiet line after it passed.
        QTRY_VERIFY(f.session.scheduler().inFlight());
    }
    // With four records read, the request in flight is the one for record 5. Once it is given up,
    // the message must report 5 - 4 = 1 record missing instead of a load still under way.
    if (lineFallsSilent)
        f.session.scheduler().watchdogTick();
    // A usable name is on offer, so a save that wrongly went ahead would show up both in the
    // dialog count and as a file on the disk.
    f.chosen = {path(QStringLiteral("records.csv"))};
    f.recordExport.saveAction()->trigger();

    QCOMPARE(f.prompts.messages.size(), 1);
    QCOMPARE(f.prompts.messages.first().text, message);
    QCOMPARE(f.prompts.messages.first().buttons, UserPrompts::Buttons::Ok);
    QCOMPARE(f.prompts.messages.first().icon, UserPrompts::Icon::Exclamation);
    // Said before any file was asked for; nothing written.
    QCOMPARE(f.dialogs, 0);
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("records.csv"))));
}

// `timesChosen` is how often the dialog returns the existing file. No and Cancel both lead back to
// the dialog; only an empty choice there ends the save.
void RecordExportTest::existingFile_data()
{
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<int>("timesChosen");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("Yes replaces it") << QList<Answer>{Answer::Yes} << 1 << true;
    QTest::newRow("No chooses again, then Yes")
        << QList<Answer>{Answer::No, Answer::Yes} << 2 << true;
    QTest::newRow("Cancel chooses again, then Cancel in the dialog")
        << QList<Answer>{Answer::Cancel} << 1 << false;
}

void RecordExportTest::existingFile()
{
    QFETCH(QList<Answer>, answers);
    QFETCH(int, timesChosen);
    QFETCH(bool, replaced);
    const QString file = path(QStringLiteral("records.csv"));
    const QByteArray old = QByteArrayLiteral("old content\r\n");
    QVERIFY(writeBytes(file, old));

    ExportFixture f;
    f.load(5);
    for (int i = 0; i < timesChosen; ++i)
        f.chosen.append(file);
    f.prompts.answers = answers;
    f.recordExport.saveAction()->trigger();

    // The row that replaces nothing needs one dialog more, the cancelled one: 1 + 1 = 2.
    QCOMPARE(f.dialogs, replaced ? timesChosen : timesChosen + 1);
    QCOMPARE(f.prompts.messages.size(), answers.size());
    for (const ScriptedPrompts::Asked& asked : std::as_const(f.prompts.messages)) {
        QCOMPARE(
            asked.text,
            QStringLiteral("Заменить существующий файл - %1?").arg(QDir::toNativeSeparators(file)));
        QCOMPARE(asked.buttons, UserPrompts::Buttons::YesNoCancel);
        QCOMPARE(asked.icon, UserPrompts::Icon::Question);
    }
    QCOMPARE(fileBytes(file), replaced ? kBom + kExported : old);
}

void RecordExportTest::fullDisk_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::newRow("Retry after room is made") << Answer::Retry;
    QTest::newRow("Cancel") << Answer::Cancel;
}

void RecordExportTest::fullDisk()
{
    QFETCH(Answer, answer);
    const QString file = path(QStringLiteral("records.csv"));
    const QByteArray old = QByteArrayLiteral("old content\r\n");
    QVERIFY(writeBytes(file, old));
    ExportFixture f;
    f.load(5);

    // Set only after the old file is written and the records are loaded, so that the export alone
    // runs into it.
    FileSizeLimit limit;
    if (!limit.set(64))
        QSKIP("cannot limit the file size here");
    QByteArray inBox;
    QStringList filesInBox;
    // The first message is the question about replacing the file, the second the write error. The
    // first call only installs the inner handler, so the directory is looked at while the error
    // box is up. Room is made in both rows; what the file holds afterwards depends on the answer
    // alone.
    f.prompts.onMessage = [&] {
        f.prompts.onMessage = [&] {
            inBox = fileBytes(file);
            filesInBox = QDir(m_dir->path()).entryList(QDir::Files);
            limit.lift(); // the operator makes room
        };
    };
    f.prompts.answers = {Answer::Yes, answer};
    f.chosen = {file};
    f.recordExport.saveAction()->trigger();
    // Lifted here too, in case the second message never came; the limit must not reach the checks
    // below or later rows.
    limit.lift();

    QCOMPARE(f.prompts.messages.size(), 2);
    const ScriptedPrompts::Asked& failed = f.prompts.messages.last();
    QVERIFY2(failed.text.startsWith(QStringLiteral("Не удаётся записать журнал тревог в файл ")),
             qPrintable(failed.text));
    QCOMPARE(failed.buttons, UserPrompts::Buttons::RetryCancel);
    QCOMPARE(failed.icon, UserPrompts::Icon::Critical);
    // The old file stood whole while the operator was asked.
    QCOMPARE(inBox, old);
    QCOMPARE(filesInBox, QStringList{QStringLiteral("records.csv")});
    QCOMPARE(fileBytes(file), answer == Answer::Retry ? kBom + kExported : old);
    // No half-written copy is left beside it.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files),
             QStringList{QStringLiteral("records.csv")});
}

void RecordExportTest::copyFromContextMenu_data()
{
    QTest::addColumn<QString>("where");
    QTest::newRow("records") << "records";
    QTest::newRow("fixed header row") << "header";
    QTest::newRow("fixed number column") << "number";
    QTest::newRow("fixed corner") << "corner";
}

void RecordExportTest::copyFromContextMenu()
{
    QFETCH(QString, where);
    // Set before anything is built or shown: the copied text is expected with the decimal comma of
    // this locale.
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    ExportFixture f;

    // The grid as the main window places it, showing the session's table.
    QWidget window;
    window.resize(twips(5400), twips(7050));
    auto* grid = new RecordGrid(&window);
    grid->setGeometry(twips(240), twips(4440), twips(4935), twips(2175));
    // The grid gets a pointer to the session's table before the load and fills as replies arrive.
    // `f` is declared before `window`, so the grid is destroyed before the table.
    grid->showRecords(&f.session.records());
    f.recordExport.installContextMenu(grid);
    window.show();
    f.load(5);
    settle();

    // A right-click where the operator sees a record cell, a header cell, a
    // number cell or the corner; what is under it gets the event.
    const QRect area = grid->viewport()->geometry();
    // "records" and "header" take the middle of column 2, the other two the middle of column 0;
    // the row is picked the same way below. So "header" is column 2 with row 0, and "number" is
    // column 0 with row 2.
    const int x = where == QLatin1String("records") || where == QLatin1String("header")
                      ? grid->columnViewportPosition(2) + grid->columnWidth(2) / 2
                      : grid->columnWidth(0) / 2;
    const int y = where == QLatin1String("records") || where == QLatin1String("number")
                      ? grid->rowViewportPosition(2) + grid->rowHeight(2) / 2
                      : grid->rowHeight(0) / 2;
    const QPoint inGrid = area.topLeft() + QPoint(x, y);
    // The topmost child at the point, the one a real click would reach. Over fixed cells that is a
    // separate view, which must open the same menu.
    QWidget* target = grid->childAt(inGrid);
    QVERIFY(target);
    if (where != QLatin1String("records"))
        QVERIFY(target != grid->viewport()); // one of the fixed views lies there
    QContextMenuEvent event(QContextMenuEvent::Mouse, target->mapFrom(grid, inGrid),
                            grid->mapToGlobal(inGrid));
    QApplication::sendEvent(target, &event);
    QMenu* menu = f.recordExport.contextMenu();
    QVERIFY(menu->isVisible());
    QCOMPARE(menu->actions().first()->text(), QStringLiteral("Копировать"));

    // Emptied first, so that text copied by an earlier row cannot satisfy the comparison.
    QGuiApplication::clipboard()->clear();
    menu->actions().first()->trigger();
    menu->hide();
    // Unlike the file, the copy is separated by tabs and follows the locale: 253 tenths read
    // "+25,3" here and "25.3" there, and 260 reads "+26" without the zero. The header and number
    // column are included wherever the click fell.
    QCOMPARE(QGuiApplication::clipboard()->text(),
             QStringLiteral("№\tДата\tВремя\tСветодиоды\tТемпература\tПоследняя запись\n"
                            "1\t05/11/10\t14:22:10\tК2: 1000 К1: 0001\t+25,3\t\n"
                            "2\t07/11/10\t03:15:42\tК2: 1010 К1: 0101\t+26\t\n"
                            "3\t21/11/10\t08:59:58\tК2: 0000 К1: 0001\t+23,5\tда\n"
                            "4\t12/10/10\t11:00:05\tК2: 0001 К1: 0000\t+23\t\n"
                            "5\t15/10/10\t19:45:30\tК2: 0000 К1: 0000\t-0,5\t\n"));
}

// Widgets and the clipboard need an application object, which this macro creates before running
// the tests. The moc file is included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(RecordExportTest)
#include "tst_recordexport.moc"
