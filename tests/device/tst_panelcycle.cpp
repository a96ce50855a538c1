/*
 * Feeds a status reply and then five record replies to a ProtocolCore over a fake serial port, and
 * checks the panel texts, the record grid and the requests written back. Replies enter through the
 * pipeline, and the registered handlers update the shared DeviceState, the fields and the records.
 * Each step relies on the state left by the one before, so the order of the replies matters.
 */
#include "AlarmRecords.h"
#include "FakeSerialControl.h"
#include "FrameCodec.h"
#include "PanelReplies.h"
#include "ProtocolCore.h"
#include "RecordGrid.h"
#include "RecordingPanelFields.h"

#include <QtTest>

namespace {

// Numbers are hexadecimal: 00EB is 235 and shows as 23.5, 000E10 is 3600 seconds and shows as one
// hour.
const QString kWorkedExample =
    QStringLiteral("+00EB 06 32 03 05 00C8 00FA 15 000E10 000258 012C      21/11/10 09:05:03");

// A reply as the unit sends it: "$", payload, checksum, CR LF.
QString unitReply(const QString& payload)
{
    // buildFrame already ends the frame with CR, so only LF is added.
    return buildFrame(payload) + QLatin1Char('\n');
}

// Takes one digit only, since the number also completes the hour: 3 gives "03/11/10 13:00:00",
// while 10 would give hour 110.
QString recordData(int number)
{
    return QStringLiteral("%1/11/10 1%2:00:00 81 +00EB")
        .arg(number, 2, 10, QLatin1Char('0'))
        .arg(number);
}

} // namespace

class TestPanelCycle : public QObject {
    Q_OBJECT
private slots:
    void statusThenRecordsThroughTheCore_data();
    void statusThenRecordsThroughTheCore();
};

void TestPanelCycle::statusThenRecordsThroughTheCore_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("separator");
    QTest::newRow("russian") << QLocale(QLocale::Russian, QLocale::Russia) << ",";
    QTest::newRow("english") << QLocale(QLocale::English, QLocale::UnitedKingdom) << ".";
}

void TestPanelCycle::statusThenRecordsThroughTheCore()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, separator);

    FakeSerialControl comm;
    comm.setPortOpen(true);
    DeviceState state;
    ProtocolCore core(comm, state);
    QStringList statusPanel;
    core.setStatusPanel([&statusPanel](const QString& text) { statusPanel.append(text); });

    RecordGrid grid;
    grid.setGeometry(0, 0, 329, 145);
    grid.resetForStartup();
    AlarmRecords records;
    grid.showRecords(&records);
    RecordingPanelFields fields;
    PanelReplies replies(state, core.scheduler.PendingRequest, records, fields);
    replies.setLocale(locale);
    // Four seconds past the unit's own 09:05:03, so fields 3 and 9 cannot be mistaken for each
    // other.
    replies.setClock([] { return QDateTime(QDate(2010, 11, 21), QTime(9, 5, 7)); });
    registerPanelReplyHandlers(core, replies);

    // Start-up state.
    state.SeenRecordIndex = kNoRecordSeen;
    core.scheduler.PendingRequest = QStringLiteral("c");

    // The worked example exactly as the unit sends it, checksum "8D".
    const QString statusFrame = QStringLiteral("$c ") + kWorkedExample + QStringLiteral("8D\r\n");
    // The literal checksum pins buildFrame to a known result; the later replies rely on it.
    QCOMPARE(statusFrame, unitReply(QStringLiteral("c ") + kWorkedExample));
    core.pipeline.ProcessReceivedText(statusFrame);

    QCOMPARE(statusPanel, QStringList{QStringLiteral("Статус: OnLine")});
    // Replaces every point, so pass it decimal numbers only.
    const auto sep = [&separator](const char* text) {
        return QString::fromUtf8(text).replace(QLatin1Char('.'), separator);
    };
    const QMap<int, QString> expected = {
        {1, sep("23.5")},
        {2, QStringLiteral("3")},
        {3, QStringLiteral("21/11/10 09:05:03")},
        {4, sep("25.0")},
        {5, QStringLiteral("300")},
        {6, sep("0.5")},
        {7, sep("20.0")},
        {8, QStringLiteral("0 д 01 ч 00 м 00 с")},
        {9, QStringLiteral("21/11/10 09:05:07")},
        {10, QStringLiteral("0 д 00 ч 10 м 00 с")},
        {11, QStringLiteral("ОСНОВНОЙ РАБОТА ТРЕВОГА_С ")},
        {12, QStringLiteral("РЕЗЕРВНЫЙ СТОП ОК")},
    };
    // Comparing the whole map also catches a write to an unexpected field number.
    QCOMPARE(fields.texts, expected);
    QCOMPARE(state.LastRecordIndex, 3);
    QCOMPARE(state.RecordCount, 5);
    // A record request goes out once the line has been quiet a moment.
    QTRY_COMPARE(comm.written, QStringList{buildFrame(QStringLiteral("d 01"))});
    QVERIFY(comm.written.last().endsWith(QLatin1Char('\r')));
    QVERIFY(!grid.isHidden());
    // A heading row plus the five records the status announced.
    QCOMPARE(grid.rowCount(), 6);

    for (int number = 1; number <= 5; ++number) {
        core.pipeline.ProcessReceivedText(unitReply(QStringLiteral("d ") + recordData(number)));
        const QString next = number < 5
                                 ? QStringLiteral("d %1").arg(number + 1, 2, 10, QLatin1Char('0'))
                                 : QStringLiteral("c ");
        // Wait for the next request before answering it; the fifth record leads back to the status
        // poll.
        QTRY_COMPARE(comm.written.last(), buildFrame(next));
    }
    // Five record requests and one poll, so nothing was sent twice.
    QCOMPARE(comm.written.size(), 6);
    QCOMPARE(core.scheduler.PendingRequest, QStringLiteral("c"));

    for (int row = 1; row <= 5; ++row) {
        QCOMPARE(grid.item(row, 0)->text(), QString::number(row));
        QCOMPARE(grid.item(row, 1)->text(),
                 QStringLiteral("%1/11/10").arg(row, 2, 10, QLatin1Char('0')));
        QCOMPARE(grid.item(row, 2)->text(), QStringLiteral("1%1:00:00").arg(row));
        // 81 splits into its two hex digits: 8 is 1000, 1 is 0001.
        QCOMPARE(grid.item(row, 3)->text(), QStringLiteral("К2: 1000 К1: 0001"));
        QCOMPARE(grid.item(row, 4)->text(), QStringLiteral("+23") + separator + QLatin1Char('5'));
        // Only the newest record, index 3 in the status, is red.
        QCOMPARE(grid.item(row, 0)->background().color() == QColor(255, 0, 0), row == 3);
    }

    // The same newest record again: no reload, the poll goes on.
    core.pipeline.ProcessReceivedText(statusFrame);
    // Compared without waiting: this poll must be written before ProcessReceivedText returns.
    QCOMPARE(comm.written.last(), buildFrame(QStringLiteral("c ")));
    QCOMPARE(comm.written.size(), 7);
}

QTEST_MAIN(TestPanelCycle)
#include "tst_panelcycle.moc"
