/*
 * Feeds made-up device replies to the reply handler and checks what it leaves in the display
 * fields, the shared device state, the pending command and the record grid. Panel wires these
 * parts together with a fixed clock and locale. A status reply that names a different newest
 * record rebuilds the grid and, if there are records to read, makes "d" the pending command;
 * record replies then fill the rows until the last one puts "c" back. The tests stand in for the
 * scheduler by setting NextRecordIndex themselves before a record reply.
 */
#include "AlarmRecords.h"
#include "PanelReplies.h"
#include "RecordGrid.h"
#include "RecordingPanelFields.h"

#include <QtTest>

namespace {

// Status reply data with the given newest record and record count; the
// other fields are those of the unit's worked example.
QString statusReply(int lastRecord, int recordCount)
{
    // Both numbers go in as two hex digits padded with 0: 3 and 5 give "03 05". The digits a to f
    // come out in lower case, so toUpper() brings them in line with the other fields.
    return QStringLiteral(
               "+00EB 06 32 %1 %2 00C8 00FA 15 000E10 000258 012C      21/11/10 09:05:03")
        .arg(lastRecord, 2, 16, QLatin1Char('0'))
        .arg(recordCount, 2, 16, QLatin1Char('0'))
        .toUpper();
}

// The number becomes the day of the month, so the date column tells which reply filled a row: 3
// gives "03/11/10". The rest of the text is the same for each number.
QString recordReply(int number)
{
    return QStringLiteral("%1/11/10 09:05:03 81 +00EB\r\n").arg(number, 2, 10, QLatin1Char('0'));
}

// Members are initialised in the order they are declared, so replies has to stay last: it is
// handed state, pending, records and fields. It works on the test's own state and pending, which
// is why a test can change them between replies and read the outcome here.
struct Panel {
    Panel()
    {
        replies.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
        // Field 9 follows the computer's clock, so the clock stands still to give the same text in
        // each run.
        replies.setClock([] { return QDateTime(QDate(2010, 11, 21), QTime(9, 5, 3)); });
        grid.resetForStartup();
        grid.showRecords(&records);
        // With no record seen yet, the first status reply counts as a change and builds the table.
        state.SeenRecordIndex = kNoRecordSeen;
    }

    DeviceState state;
    // Starting a record load turns this into "d", and the last record of the load turns it back
    // into "c".
    QString pending = QStringLiteral("c");
    AlarmRecords records;
    RecordGrid grid;
    RecordingPanelFields fields;
    PanelReplies replies{state, pending, records, fields};
};

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data is not a test itself:
// it runs first and supplies the rows, and its partner then runs once for each row.
class TestPanelReplies : public QObject {
    Q_OBJECT
private slots:
    void writesAllTwelveFields();
    void defaultLocaleIsTheUsers();
    void secondReplyShowsWhatChanged_data();
    void secondReplyShowsWhatChanged();
    void clockTextSurvivesTheClockRequest();
    void recordTableDecision_data();
    void recordTableDecision();
    void recordLoadFillsRows();
    void recordReplyWithoutRecords();
    void recordReplyOutsideTheGrid_data();
    void recordReplyOutsideTheGrid();
    void rebuildKeepsOldRowsUntilRewritten();
};

// A missing field number fails the comparison of keys, and so does a thirteenth. Field 1 comes
// from +00EB: EB hex is 235, shown in tenths as 23.5.
void TestPanelReplies::writesAllTwelveFields()
{
    Panel panel;
    panel.replies.HandleStatusReply(statusReply(3, 5));
    QCOMPARE(panel.fields.texts.keys(), QList<int>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    QCOMPARE(panel.fields.texts[1], QStringLiteral("23.5"));
    QCOMPARE(panel.fields.texts[9], QStringLiteral("21/11/10 09:05:03"));
    QCOMPARE(panel.state.ClockText, QStringLiteral("21/11/10 09:05:03"));
    QCOMPARE(panel.fields.texts[3], QStringLiteral("21/11/10 09:05:03"));
}

// The Russian default is in place before PanelReplies is built, and setLocale() is not called, so
// the decimal comma can only come from the default. No clock is set either, so only field 1 is
// compared. The old default is put back for the tests that follow.
void TestPanelReplies::defaultLocaleIsTheUsers()
{
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::Russian, QLocale::Russia));
    {
        DeviceState state;
        QString pending = QStringLiteral("c");
        AlarmRecords records;
        RecordingPanelFields fields;
        PanelReplies replies(state, pending, records, fields);
        replies.HandleStatusReply(statusReply(3, 5));
        QCOMPARE(fields.texts[1], QStringLiteral("23,5"));
    }
    QLocale::setDefault(saved);
}

// A second status reply: the boxes show what a panel that saw only that
// reply, at that time and in that locale, would show, and every box is
// written again (what the operator typed is overwritten with each reply).
void TestPanelReplies::secondReplyShowsWhatChanged_data()
{
    const QDateTime start(QDate(2010, 11, 21), QTime(9, 5, 3));
    const QString reply = statusReply(3, 5);
    QTest::addColumn<QString>("firstReply");
    QTest::addColumn<QString>("secondReply");
    QTest::addColumn<QDateTime>("secondClock");
    QTest::addColumn<bool>("russian");
    QTest::addColumn<int>("field");
    QTest::addColumn<QString>("expected");
    // 999 ms after the start it is still 09:05:03; the next row is the first to reach 09:05:04.
    QTest::newRow("same reply, same second")
        << reply << reply << start.addMSecs(999) << false << 9 << "21/11/10 09:05:03";
    QTest::newRow("same reply, next second")
        << reply << reply << start.addSecs(1) << false << 9 << "21/11/10 09:05:04";
    QTest::newRow("same reply, same time next day")
        << reply << reply << start.addDays(1) << false << 9 << "22/11/10 09:05:03";
    QTest::newRow("same reply, locale changed")
        << reply << reply << start << true << 1 << "23,5";
    // EC hex is 236, so -00EC reads as -23.6. The clock does not move, so the new text has to come
    // from the reply alone.
    QTest::newRow("temperature changed, same second")
        << reply << QString(reply).replace(QStringLiteral("+00EB"), QStringLiteral("-00EC"))
        << start << false << 1 << "-23.6";
    // The spaces are part of the search text because replace() changes each match: only the group
    // that is exactly 15 may turn into 41.
    QTest::newRow("status bits changed, same second")
        << reply << QString(reply).replace(QStringLiteral(" 15 "), QStringLiteral(" 41 "))
        << start << false << 11 << "РЕЗЕРВНЫЙ СТОП ТРЕВОГА_С ТРЕВОГА_Т";
    // The first reply is a null string and the second an empty one that is not null; QString
    // compares the two as equal. Both must still write all the fields.
    QTest::newRow("empty reply first") << QString() << QStringLiteral("") << start << false
                                       << 11 << "РЕЗЕРВНЫЙ СТОП ОК";
    QTest::newRow("empty reply after a full one")
        << reply << QString() << start << false << 1 << "00.0";
}

void TestPanelReplies::secondReplyShowsWhatChanged()
{
    QFETCH(QString, firstReply);
    QFETCH(QString, secondReply);
    QFETCH(QDateTime, secondClock);
    QFETCH(bool, russian);
    QFETCH(int, field);
    QFETCH(QString, expected);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const QLocale locale = russian ? QLocale(QLocale::Russian, QLocale::Russia) : english;

    Panel panel;
    QDateTime now(QDate(2010, 11, 21), QTime(9, 5, 3));
    // The lambda refers to now itself, so assigning now later moves the clock of this panel, and
    // fresh reads the same variable.
    panel.replies.setClock([&now] { return now; });
    panel.replies.HandleStatusReply(firstReply);
    now = secondClock;
    if (russian)
        panel.replies.setLocale(locale);
    panel.replies.HandleStatusReply(secondReply);

    Panel fresh;
    fresh.replies.setClock([&now] { return now; });
    fresh.replies.setLocale(locale);
    fresh.replies.HandleStatusReply(secondReply);

    QCOMPARE(panel.fields.texts[field], expected);
    QCOMPARE(panel.fields.texts, fresh.fields.texts);
    QCOMPARE(panel.state.ClockText, fresh.state.ClockText);
    // Counting the writes shows a skipped box even where its old text happens to be right: two
    // replies of 12 fields make 24.
    QCOMPARE(panel.fields.writes, 2 * 12);
}

// The clock request rewrites ClockText in the shared state; the next status
// reply in the same second still shows the computer's clock.
void TestPanelReplies::clockTextSurvivesTheClockRequest()
{
    Panel panel;
    panel.replies.HandleStatusReply(statusReply(3, 5));
    panel.state.ClockText = QStringLiteral("garbled");
    panel.replies.HandleStatusReply(statusReply(3, 5));
    QCOMPARE(panel.state.ClockText, QStringLiteral("21/11/10 09:05:03"));
    QCOMPARE(panel.fields.texts[9], QStringLiteral("21/11/10 09:05:03"));
}

// The table is rebuilt when the newest record differs from the one seen, whatever the count. The
// pending command becomes "d" only if there are also records to read; otherwise it stays as it
// was. Record number 0 is an ordinary value: 2 followed by 0 is a change.
void TestPanelReplies::recordTableDecision_data()
{
    QTest::addColumn<int>("seen");
    QTest::addColumn<int>("lastRecord");
    QTest::addColumn<int>("recordCount");
    QTest::addColumn<QString>("pendingBefore");
    QTest::addColumn<bool>("rebuilt");
    QTest::addColumn<QString>("pendingAfter");
    QTest::newRow("first-reply-after-start") << kNoRecordSeen << 3 << 5 << "c" << true << "d";
    QTest::newRow("unchanged-newest-record") << 3 << 3 << 5 << "c" << false << "c";
    QTest::newRow("unchanged-keeps-command") << 3 << 3 << 5 << "e" << false << "e";
    QTest::newRow("changed-no-records") << 3 << 4 << 0 << "c" << true << "c";
    QTest::newRow("changed-no-records-keeps-command") << 3 << 4 << 0 << "f" << true << "f";
    QTest::newRow("changed-replaces-setting") << 2 << 3 << 5 << "h" << true << "d";
    QTest::newRow("changed-replaces-clock") << 2 << 3 << 5 << "b" << true << "d";
    QTest::newRow("changed-replaces-deletion") << 2 << 0 << 1 << "g" << true << "d";
}

void TestPanelReplies::recordTableDecision()
{
    QFETCH(int, seen);
    QFETCH(int, lastRecord);
    QFETCH(int, recordCount);
    QFETCH(QString, pendingBefore);
    QFETCH(bool, rebuilt);
    QFETCH(QString, pendingAfter);
    Panel panel;
    panel.state.SeenRecordIndex = seen;
    // 42 is a marker: it survives unless a record load starts, which sets the index to 1.
    panel.state.NextRecordIndex = 42;
    panel.pending = pendingBefore;
    panel.replies.HandleStatusReply(statusReply(lastRecord, recordCount));

    QCOMPARE(panel.pending, pendingAfter);
    QCOMPARE(panel.state.SeenRecordIndex, lastRecord);
    QCOMPARE(panel.state.LastRecordIndex, lastRecord);
    QCOMPARE(panel.state.RecordCount, recordCount);
    // isHidden() tells whether the grid itself was hidden, so it works here although no window is
    // on screen. Without a rebuild the grid keeps its 2 x 2 start size; with one it has a header
    // row above the records.
    QCOMPARE(!panel.grid.isHidden(), rebuilt);
    QCOMPARE(panel.grid.rowCount(), rebuilt ? recordCount + 1 : 2);
    QCOMPARE(panel.grid.columnCount(), rebuilt ? 5 : 2);
    QCOMPARE(panel.state.NextRecordIndex, pendingAfter == QLatin1String("d") ? 1 : 42);
}

void TestPanelReplies::recordLoadFillsRows()
{
    Panel panel;
    panel.replies.HandleStatusReply(statusReply(3, 5));
    QCOMPARE(panel.pending, QStringLiteral("d"));
    // A reply goes to row NextRecordIndex - 1. The load starts at 1, so the first request makes it
    // 2 and fills row 1; the fifth makes it 6, fills row 5 and ends the load.
    for (int number = 1; number <= 5; ++number) {
        // What the scheduler does when it sends "d".
        ++panel.state.NextRecordIndex;
        panel.replies.HandleRecordReply(recordReply(number));
        QCOMPARE(panel.pending, number < 5 ? QStringLiteral("d") : QStringLiteral("c"));
    }
    for (int row = 1; row <= 5; ++row) {
        QCOMPARE(panel.grid.item(row, 0)->text(), QString::number(row));
        QCOMPARE(panel.grid.item(row, 1)->text(),
                 QStringLiteral("%1/11/10").arg(row, 2, 10, QLatin1Char('0')));
        QCOMPARE(panel.grid.item(row, 3)->text(), QStringLiteral("К2: 1000 К1: 0001"));
        QCOMPARE(panel.grid.item(row, 4)->text(), QStringLiteral("+23.5"));
        QCOMPARE(panel.grid.item(row, 0)->background().color() == QColor(255, 0, 0), row == 3);
    }
}

// With a count of 0 the grid has only its header row. Index 2 points at row 1, which does not
// exist, so the reply adds no row and just ends the load.
void TestPanelReplies::recordReplyWithoutRecords()
{
    Panel panel;
    panel.replies.HandleStatusReply(statusReply(3, 0));
    panel.pending = QStringLiteral("d");
    panel.state.NextRecordIndex = 2;
    panel.replies.HandleRecordReply(recordReply(1));
    QCOMPARE(panel.pending, QStringLiteral("c"));
    QCOMPARE(panel.grid.rowCount(), 1);
}

// Five records give rows 0 to 5. Index 1 points at the header row, and the load goes on; index 7
// points at row 6, past the end, and the load is over.
void TestPanelReplies::recordReplyOutsideTheGrid_data()
{
    QTest::addColumn<int>("nextRecordIndex");
    QTest::addColumn<QString>("pendingAfter");
    QTest::newRow("row-0") << 1 << "d";
    QTest::newRow("beyond-last-row") << 7 << "c";
}

void TestPanelReplies::recordReplyOutsideTheGrid()
{
    QFETCH(int, nextRecordIndex);
    QFETCH(QString, pendingAfter);
    Panel panel;
    panel.replies.HandleStatusReply(statusReply(3, 5));
    panel.state.NextRecordIndex = nextRecordIndex;
    panel.replies.HandleRecordReply(recordReply(9));
    QCOMPARE(panel.pending, pendingAfter);
    QCOMPARE(panel.grid.rowCount(), 6);
    QCOMPARE(panel.grid.item(0, 1)->text(), QStringLiteral("Дата"));
    for (int row = 1; row <= 5; ++row)
        QVERIFY(!panel.grid.item(row, 1));
}

void TestPanelReplies::rebuildKeepsOldRowsUntilRewritten()
{
    Panel panel;
    panel.replies.HandleStatusReply(statusReply(3, 5));
    for (int number = 1; number <= 5; ++number) {
        ++panel.state.NextRecordIndex;
        panel.replies.HandleRecordReply(recordReply(number));
    }
    // A new newest record: the table is rebuilt and read again.
    panel.replies.HandleStatusReply(statusReply(4, 6));
    QCOMPARE(panel.pending, QStringLiteral("d"));
    QCOMPARE(panel.grid.rowCount(), 7);
    ++panel.state.NextRecordIndex;
    panel.replies.HandleRecordReply(recordReply(11));
    QCOMPARE(panel.grid.item(1, 1)->text(), QStringLiteral("11/11/10"));
    // Row 3 still holds the old record and its red mark, although the newest record is now 4. Both
    // last until row 3 is written again.
    QCOMPARE(panel.grid.item(3, 1)->text(), QStringLiteral("03/11/10"));
    QCOMPARE(panel.grid.item(3, 0)->background().color(), QColor(255, 0, 0));
}

// The Q_OBJECT class is defined in a .cpp, so the code moc generates for it is included below the
// class instead of being built by itself.
QTEST_MAIN(TestPanelReplies)
#include "tst_panelreplies.moc"
