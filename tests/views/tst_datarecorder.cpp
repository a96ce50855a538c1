/*
 * Records status replies to a CSV file and compares the file byte for byte with the expected
 * header and rows. Replies enter through the fake serial line, pass through the unit session and
 * reach the recorder by the session's status signal; file names and message-box answers are
 * scripted. The tests cover locale, choosing between replacing and appending, writes that fail for
 * lack of room, and events that arrive while a failure box is up. The session's clock must be set
 * before a reply goes in, because it stamps the row.
 */
#include "DataRecorder.h"
#include "ProtocolCore.h"
#include "ViewsFixture.h"

#include <QAction>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using Answer = UserPrompts::Answer;

namespace {

// The UTF-8 byte order mark. It is kept apart from the header because a file that began without
// one must stay without one when rows are appended.
const QByteArray kBom = QByteArrayLiteral("\xEF\xBB\xBF");

// The header row, as a spreadsheet or another program finds it.
const QByteArray kHeader =
    QStringLiteral("Время по компьютеру,Температура (°C),Нижний порог (°C),"
                   "Верхний порог (°C),Время превышения порога (с),"
                   "Период ротации (с),Счетчик ротации (с),Количество вспышек,"
                   "Вспышки (счет ЭЛК),Пауза между вспышками (с),Статус 1,Статус 2,"
                   "Время по ЭЛК,Номер последней записи,Количество записей,"
                   "Контрольная сумма\r\n")
        .toUtf8();

// The worked example's status reply handled at 2021-11-10 09:05:SS.
QByteArray exampleRow(int second = 3)
{
    // The values come from the frame in statusData(): 00EB is 235, so 23.5; 00C8 and 00FA give
    // 20.0 and 25.0; 012C, 000E10 and 000258 are 300, 3600 and 600 seconds; 32 is 50 hundredths,
    // so 0.50. Just the computer's time follows `second`; the unit's own time stays 09:05:03.
    return QStringLiteral("2021-11-10T09:05:%1,23.5,20.0,25.0,300,3600,600,3,6,0.50,"
                          "ОСНОВНОЙ РАБОТА ТРЕВОГА_С ,РЕЗЕРВНЫЙ СТОП ОК,21/11/10 09:05:03,3,5,"
                          "верна\r\n")
        .arg(second, 2, 10, QLatin1Char('0'))
        .toUtf8();
}

struct RecorderFixture : SessionFixture {
    // The session and prompts it is given belong to the base, so they are built before the
    // recorder and destroyed after it.
    DataRecorder recorder{session, prompts};
    QStringList chosen; // the file dialog's answers, in turn; then Cancel

    RecorderFixture()
    {
        // The table already holds the unit's records (newest 3): the status
        // replies here start no record load, and each is followed by a poll.
        session.state().SeenRecordIndex = 3;
        // An empty name stands for Cancel, so once `chosen` is used up the dialog cannot keep a
        // test going round for ever.
        recorder.setFileChooser(
            [this] { return chosen.isEmpty() ? QString() : chosen.takeFirst(); });
    }

    // Starts through the action, as the operator would, with one name to offer. If the recorder
    // asks for a file again, it gets Cancel.
    void start(const QString& path)
    {
        chosen = {path};
        recorder.startAction()->trigger();
    }
    // The clock is moved first because the reply is stamped on arrival; the other order would give
    // the row the previous time.
    void statusAt(int second)
    {
        now.setTime(QTime(9, 5, second));
        receive(statusReply());
    }
};

} // namespace

class DataRecorderTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void rowOfWorkedExample_data();
    void rowOfWorkedExample();
    void choosingTheFile_data();
    void choosingTheFile();
    void fullDisk_data();
    void fullDisk();
    void boxUpDuringFailedWrite_data();
    void boxUpDuringFailedWrite();

private:
    // A pointer, so that init() can make a fresh folder for each test row and cleanup() can drop
    // it; files left by one row cannot affect the next.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString path(const QString& name) const { return QDir(m_dir->path()).filePath(name); }
};

void DataRecorderTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

// Qt Test calls this after a failed check too, so a locale set by a test does not outlast it.
void DataRecorderTest::cleanup()
{
    QLocale::setDefault(QLocale::c());
    m_dir.reset();
}

void DataRecorderTest::rowOfWorkedExample_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("panelTemperature");
    QTest::newRow("russian") << QLocale(QLocale::Russian, QLocale::Russia) << "23,5";
    QTest::newRow("english") << QLocale(QLocale::English, QLocale::UnitedStates) << "23.5";
}

void DataRecorderTest::rowOfWorkedExample()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, panelTemperature);
    QLocale::setDefault(locale);
    RecorderFixture f;
    QString shownTemperature;
    connect(&f.session, &UnitSession::statusReceived, this,
            [&](const UnitStatus& status) { shownTemperature = status.texts[0]; });

    f.start(path(QStringLiteral("unit.csv")));
    QVERIFY(f.recorder.isRecording());
    QVERIFY(!f.recorder.startAction()->isEnabled());
    QVERIFY(f.recorder.stopAction()->isEnabled());
    // A new file holds its header at once, before any reply.
    QCOMPARE(fileBytes(path(QStringLiteral("unit.csv"))), kBom + kHeader);

    f.receive(statusReply());
    // The panel follows the locale; the file does not.
    QCOMPARE(shownTemperature, panelTemperature);
    // The file is read through a second handle while recording is still on, so the row must have
    // left the recorder's buffers by the time the reply has been handled.
    QCOMPARE(fileBytes(path(QStringLiteral("unit.csv"))), kBom + kHeader + exampleRow());
    QVERIFY(f.prompts.messages.isEmpty());

    f.recorder.stopAction()->trigger();
    QVERIFY(!f.recorder.isRecording());
    QVERIFY(f.recorder.startAction()->isEnabled());
    QVERIFY(!f.recorder.stopAction()->isEnabled());
    // A reply after the stop must leave the file as it was. Its different second would make an
    // extra row easy to recognise.
    f.statusAt(4);
    QCOMPARE(fileBytes(path(QStringLiteral("unit.csv"))), kBom + kHeader + exampleRow());
}

void DataRecorderTest::choosingTheFile_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("typed");
    // Counts the calls of the file dialog, including the one that is cancelled.
    QTest::addColumn<int>("timesChosen");
    QTest::addColumn<QList<Answer>>("answers");
    QTest::addColumn<QStringList>("asked"); // "?" question, "!" refusal
    QTest::addColumn<bool>("recording");
    QTest::addColumn<QByteArray>("after");

    // The old row has second 1, whereas the new one gets the fixture's starting time, second 3, so
    // the two can be told apart.
    const QByteArray oldRows = kHeader + exampleRow(1);
    const QByteArray other = QByteArrayLiteral("time,temp\r\n2021-11-10T09:00:00,23.5\r\n");
    const QStringList question{QStringLiteral("?")};

    QTest::newRow("new name without extension gets .csv")
        << false << QByteArray() << "unit" << 1 << QList<Answer>{} << QStringList{} << true
        << kBom + kHeader + exampleRow();
    QTest::newRow("existing file, Yes replaces it")
        << true << other << "unit.csv" << 1 << QList<Answer>{Answer::Yes} << question << true
        << kBom + kHeader + exampleRow();
    QTest::newRow("same header, No appends")
        << true << kBom + oldRows << "unit.csv" << 1 << QList<Answer>{Answer::No} << question
        << true << kBom + oldRows + exampleRow();
    QTest::newRow("same header without byte order mark, No appends")
        << true << oldRows << "unit.csv" << 1 << QList<Answer>{Answer::No} << question << true
        << oldRows + exampleRow();
    // The torn row is kept and closed with CR LF first; otherwise the new row would run on from
    // "23" and both would be unreadable.
    QTest::newRow("same header, last row cut short, No appends on a new line")
        << true << kBom + kHeader + "2021-11-10T09:00:00,23"
        << "unit.csv" << 1 << QList<Answer>{Answer::No} << question << true
        << kBom + kHeader + "2021-11-10T09:00:00,23\r\n" + exampleRow();
    // An empty file is not refused as having another header: No gives it the mark and header, just
    // like a new file.
    QTest::newRow("empty file, No gets a header")
        << true << QByteArray() << "unit.csv" << 1 << QList<Answer>{Answer::No} << question << true
        << kBom + kHeader + exampleRow();
    // No leads to the question, the refusal and the dialog again. The dialog is then cancelled,
    // and the file must keep its old bytes.
    QTest::newRow("other header, No is refused, then Cancel in the dialog")
        << true << other << "unit.csv" << 2 << QList<Answer>{Answer::No}
        << QStringList{QStringLiteral("?"), QStringLiteral("!")} << false << other;
    // The middle answer, Ok, is for the refusal box. The second round asks the question anew, and
    // Yes then replaces the file.
    QTest::newRow("other header, No is refused, then Yes replaces it")
        << true << other << "unit.csv" << 2 << QList<Answer>{Answer::No, Answer::Ok, Answer::Yes}
        << QStringList{QStringLiteral("?"), QStringLiteral("!"), QStringLiteral("?")} << true
        << kBom + kHeader + exampleRow();
    QTest::newRow("Cancel in the question shows the dialog again")
        << true << other << "unit.csv" << 2 << QList<Answer>{Answer::Cancel} << question << false
        << other;
}

void DataRecorderTest::choosingTheFile()
{
    QFETCH(bool, exists);
    QFETCH(QByteArray, before);
    QFETCH(QString, typed);
    QFETCH(int, timesChosen);
    QFETCH(QList<Answer>, answers);
    QFETCH(QStringList, asked);
    QFETCH(bool, recording);
    QFETCH(QByteArray, after);

    const QString file = path(QStringLiteral("unit.csv"));
    if (exists)
        QVERIFY(writeBytes(file, before));
    RecorderFixture f;
    f.prompts.answers = answers;
    int chooserCalls = 0;
    // Each time the same name, then Cancel.
    f.recorder.setFileChooser([&] {
        // When recording is expected, all calls return the name; otherwise the last one returns
        // Cancel. With `timesChosen` 2 and no recording, call 1 gives the name (1 <= 1) and call 2
        // the empty string.
        return ++chooserCalls <= timesChosen - (recording ? 0 : 1) ? path(typed) : QString();
    });
    f.recorder.startAction()->trigger();
    QCOMPARE(chooserCalls, timesChosen);
    QCOMPARE(f.recorder.isRecording(), recording);
    QCOMPARE(f.recorder.stopAction()->isEnabled(), recording);

    // Turns the boxes into a string of marks for comparing their order, checking the wording and
    // buttons of each on the way.
    QStringList seen;
    for (const ScriptedPrompts::Asked& a : std::as_const(f.prompts.messages)) {
        if (a.icon == UserPrompts::Icon::Question) {
            QCOMPARE(a.buttons, UserPrompts::Buttons::YesNoCancel);
            QCOMPARE(a.text, QStringLiteral("Заменить существующий файл - %1?\n"
                                            "(No - дописать новые строки в его конец)")
                                 .arg(QDir::toNativeSeparators(file)));
            seen.append(QStringLiteral("?"));
        } else {
            QCOMPARE(a.icon, UserPrompts::Icon::Exclamation);
            QCOMPARE(a.buttons, UserPrompts::Buttons::Ok);
            QVERIFY2(a.text.contains(QStringLiteral("не совпадает с заголовком")),
                     qPrintable(a.text));
            seen.append(QStringLiteral("!"));
        }
    }
    QCOMPARE(seen, asked);

    // Fed in even when recording did not start: the file must then still hold exactly what it had
    // before.
    f.receive(statusReply());
    QCOMPARE(fileBytes(file), after);
}

void DataRecorderTest::fullDisk_data()
{
    QTest::addColumn<bool>("devFull");
    QTest::addColumn<QList<Answer>>("answers");
    // Two answers because the device stays full: Retry fails again and brings a second box, which
    // Cancel ends.
    QTest::newRow("dev-full-at-the-header-retry-cancel")
        << true << QList<Answer>{Answer::Retry, Answer::Cancel};
    QTest::newRow("file-full-mid-row-retry-after-room-is-made")
        << false << QList<Answer>{Answer::Retry};
    QTest::newRow("file-full-mid-row-cancel") << false << QList<Answer>{Answer::Cancel};
}

// Covers two kinds of failure: a device that takes nothing, so not even the header goes in, and a
// file that fills up part way through a row. The checks after the branch are shared by both.
void DataRecorderTest::fullDisk()
{
    QFETCH(bool, devFull);
    QFETCH(QList<Answer>, answers);
    const QString file = path(QStringLiteral("unit.csv"));
    RecorderFixture f;

    if (devFull) {
        if (!QFileInfo::exists(QStringLiteral("/dev/full")))
            QSKIP("no /dev/full on this system");
        // The factory ignores the chosen name and opens the device whose writes always fail with
        // "no space left".
        f.recorder.setFileFactory(
            [](const QString&) { return std::make_unique<QFile>(QStringLiteral("/dev/full")); });
        f.prompts.answers = answers;
        f.start(file);
        // The header could not be written: no recording.
        QCOMPARE(f.prompts.messages.size(), 2);
        QVERIFY(!f.recorder.isRecording());
        QVERIFY(f.recorder.startAction()->isEnabled());
        QVERIFY(!f.recorder.stopAction()->isEnabled());
    } else {
        f.start(file);
        f.statusAt(1);
        // The header row and one data row. Seconds are padded to two digits, so exampleRow() is as
        // long as the row written for second 1.
        const qint64 twoRows = kBom.size() + kHeader.size() + exampleRow().size();
        QCOMPARE(QFileInfo(file).size(), twoRows);
        // Room for 20 bytes of the next row.
        FileSizeLimit limit;
        if (!limit.set(twoRows + 20))
            QSKIP("cannot limit the file size here");
        // Stays -1 if no box comes up, which the later comparison would catch.
        qint64 sizeInBox = -1;
        f.prompts.onMessage = [&] {
            // Measured before the limit is lifted, while the failed row is the last thing that
            // happened to the file.
            sizeInBox = QFileInfo(file).size();
            limit.lift(); // the operator makes room
        };
        f.prompts.answers = answers;
        f.statusAt(2);
        QCOMPARE(f.prompts.messages.size(), 1);
        // The part of the row that went in was cut back before asking.
        QCOMPARE(sizeInBox, twoRows);
    }

    for (const ScriptedPrompts::Asked& asked : std::as_const(f.prompts.messages)) {
        QVERIFY2(asked.text.startsWith(QStringLiteral("Не удаётся записать данные в файл ")),
                 qPrintable(asked.text));
        QCOMPARE(asked.buttons, UserPrompts::Buttons::RetryCancel);
        QCOMPARE(asked.icon, UserPrompts::Icon::Critical);
    }
    const qsizetype boxes = f.prompts.messages.size();
    // The last answer decides the outcome: Retry after room was made keeps recording on, Cancel
    // ends it.
    const bool retried = answers.last() == Answer::Retry;
    QCOMPARE(f.recorder.isRecording(), retried);

    // The reply was handled and polling goes on; a next reply is recorded
    // after a successful retry, and asks nothing after a Cancel.
    const qsizetype sent = f.comm.written.size();
    f.statusAt(3);
    // Exactly one new request follows the reply, so a failed or cancelled recording does not hold
    // up polling.
    QCOMPARE(f.comm.written.size(), sent + 1);
    QCOMPARE(f.prompts.messages.size(), boxes);
    if (devFull)
        return;
    const QByteArray kept = kBom + kHeader + exampleRow(1);
    // After Retry, row 2 is there once and whole, with no remains of its first 20 bytes, and row 3
    // follows. After Cancel, row 2 is dropped and row 3 is not recorded.
    QCOMPARE(fileBytes(file), retried ? kept + exampleRow(2) + exampleRow(3) : kept);
}

void DataRecorderTest::boxUpDuringFailedWrite_data()
{
    QTest::addColumn<QString>("meanwhile");
    QTest::addColumn<Answer>("answer");
    // In the Retry rows, 1 is the row whose write failed and 2 the status that came during the
    // box; their order in the file must be the order of arrival.
    QTest::addColumn<QList<int>>("rows"); // seconds of the rows in the file afterwards
    QTest::addColumn<bool>("recording");
    QTest::newRow("a status reply arrives, Retry")
        << "reply" << Answer::Retry << QList<int>{1, 2} << true;
    QTest::newRow("status reported once more, Retry")
        << "signal" << Answer::Retry << QList<int>{1, 2} << true;
    // Cancel drops both the failed row and the status that was reported while the box was up,
    // leaving the header alone.
    QTest::newRow("status reported once more, Cancel")
        << "signal" << Answer::Cancel << QList<int>{} << false;
    // Stopping wins over the answer: Retry must not write a row to a recording that has ended
    // meanwhile.
    QTest::newRow("recording stopped, Retry") << "stop" << Answer::Retry << QList<int>{} << false;
}

// The Retry/Cancel box of a failed row is opened from inside the received
// text pipeline's pass, and its event loop lets other events run.
void DataRecorderTest::boxUpDuringFailedWrite()
{
    QFETCH(QString, meanwhile);
    QFETCH(Answer, answer);
    QFETCH(QList<int>, rows);
    QFETCH(bool, recording);

    const QString file = path(QStringLiteral("unit.csv"));
    RecorderFixture f;
    f.start(file);
    const QByteArray headed = kBom + kHeader;
    FileSizeLimit limit;
    // The limit equals the size of mark and header, so the first data row cannot get even one byte
    // in.
    if (!limit.set(headed.size()))
        QSKIP("cannot limit the file size here");

    bool passRunning = false;
    qsizetype boxesInside = -1;
    qsizetype rowsInside = -1;
    f.prompts.answers = {answer};
    f.prompts.onMessage = [&] {
        // Lifted before anything else happens, so a write made too early would succeed and show in
        // `rowsInside` instead of failing unseen.
        limit.lift();
        passRunning = f.session.core().pipeline.passRunning();
        if (meanwhile == QLatin1String("reply")) {
            f.now.setTime(QTime(9, 5, 2));
            f.receive(statusReply());
        } else if (meanwhile == QLatin1String("signal")) {
            // Emitting the signal directly goes round the pipeline and reaches the recorder at
            // once, while it is still waiting for its box. The "reply" case instead sends bytes
            // into a pass that is already running.
            UnitStatus again;
            again.received = QDateTime(QDate(2021, 11, 10), QTime(9, 5, 2));
            again.temperature = 235;
            emit f.session.statusReceived(again);
        } else {
            f.recorder.stopAction()->trigger();
        }
        // The hook runs before the box is passed on to ScriptedPrompts, so the box that is up is
        // not counted yet: 0 here, 1 at the end.
        boxesInside = f.prompts.messages.size();
        // Counts line ends; the header's is the one expected.
        rowsInside = fileBytes(file).count('\n');
    };
    f.statusAt(1);

    // Confirms the situation the test is about: the box really was opened from within a pipeline
    // pass.
    QVERIFY(passRunning);
    // Nothing more was written or asked while the box was up.
    QCOMPARE(boxesInside, 0);
    QCOMPARE(rowsInside, 1);
    QCOMPARE(f.prompts.messages.size(), 1);
    QCOMPARE(f.recorder.isRecording(), recording);

    QByteArray expected = headed;
    for (int second : std::as_const(rows)) {
        // The status made by hand has just a time and a temperature set, so its row differs from
        // the worked example and is built with the recorder's own formatter.
        if (second == 2 && meanwhile == QLatin1String("signal")) {
            UnitStatus again;
            again.received = QDateTime(QDate(2021, 11, 10), QTime(9, 5, 2));
            again.temperature = 235;
            expected += DataRecorder::statusRecord(again).toUtf8();
        } else {
            expected += exampleRow(second);
        }
    }
    QCOMPARE(fileBytes(file), expected);

    if (meanwhile == QLatin1String("reply")) {
        // The reply that came during the box was handled as soon as the box
        // closed, in the same receive event: none waits in the buffer, and
        // one request followed it.
        QVERIFY(f.session.core().pipeline.ReplyBuffer().isEmpty());
        QVERIFY(f.session.scheduler().inFlight());
    }
}

QTEST_MAIN(DataRecorderTest)
#include "tst_datarecorder.moc"
