/*
 * Runs the traffic window against a real SerialControl whose port is a pseudo-terminal, with the
 * test playing the unit at the other end. Bytes pass through the tap on the control into the
 * window's log, and from there to the text view when a frame is drawn. Both reading and drawing
 * need the event loop, so the tests wait with the QTRY macros where a result comes later. init()
 * gives each test a newly opened port and cleanup() closes it. Prompts and the choice of file are
 * scripted, so nothing waits for a user.
 */
#include "PtyPair.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "TrafficWindow.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

// The traffic window on a pseudo-terminal of the test's own: what the
// serial control writes and reads, drawn a frame at a time, bounded,
// recorded only while open, and saved to a file.
class TrafficWindowTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void bothDirectionsInTheOrderOfTheLine();
    void manyWritesDrawnInOneFrameAndBounded();
    void closedViewCostsNothing();
    void savedFileHoldsTheLines();
    void replacingAFileIsAsked();
    void unwritableFileIsReported();

private:
    // Declared before the control so that it is destroyed after it, the same order as in
    // cleanup().
    std::unique_ptr<PtyPair> m_pty;
    std::unique_ptr<SerialControl> m_comm;
    ScriptedPrompts m_prompts;
    QByteArray m_received; // what the control read
};

namespace {

// The view draws one text block per line of the log, so the blocks can be compared with the lines.
QStringList documentLines(const QPlainTextEdit* text)
{
    QStringList lines;
    for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next())
        lines.append(block.text());
    return lines;
}

} // namespace

void TrafficWindowTest::init()
{
    // One test object serves all the functions, so answers and messages left by the one before are
    // cleared here.
    m_prompts = ScriptedPrompts{};
    m_received.clear();
    m_pty = std::make_unique<PtyPair>();
    QVERIFY(m_pty->isValid());
    m_comm = std::make_unique<SerialControl>();
    // The number 13 only ties the override to setCommPort(), so both must use the same one, and
    // the override must be in place before the port is opened.
    m_comm->setDeviceOverride(13, m_pty->devicePath());
    m_comm->setCommPort(13);
    m_comm->setPortOpen(true);
    // What arrives is read at once, as the protocol core does.
    connect(m_comm.get(), &SerialControl::OnComm, m_comm.get(), [this] {
        // The signal is asked for its event through CommEvent(), and input is taken only when that
        // event is a receive.
        if (m_comm->CommEvent() == SerialControl::kEventReceive)
            m_received += m_comm->Input();
    });
}

void TrafficWindowTest::cleanup()
{
    // The control goes first, so that it lets go of the device while the pseudo-terminal still
    // exists.
    m_comm.reset();
    m_pty.reset();
}

void TrafficWindowTest::bothDirectionsInTheOrderOfTheLine()
{
    TrafficWindow window(*m_comm, m_prompts, nullptr, nullptr);
    QVERIFY(!m_comm->hasTrafficTap());
    window.action()->trigger();
    QVERIFY(window.isRecording());
    QVERIFY(m_comm->hasTrafficTap());
    m_comm->Output(QStringLiteral("$c 7B\r"));
    // Reading the 6 bytes at the unit's end proves the request has gone out before the reply is
    // written, which fixes the order of the two lines.
    QCOMPARE(m_pty->readBytes(6, 2000), QByteArray("$c 7B\r"));
    m_pty->write("$c +00EB");
    // Waiting here makes the control read the first piece by itself. Otherwise both pieces could
    // arrive in one read and the joining would go untested.
    QTRY_VERIFY(window.log().hasOpenLine());
    m_pty->write(" 06\r\n");
    // An empty document already counts one block, so a count of 2 is the first that proves
    // anything was drawn.
    QTRY_COMPARE(window.textView()->document()->blockCount(), 2);
    const QStringList lines = documentLines(window.textView());
    QVERIFY2(lines[0].endsWith(QStringLiteral("→ $c 7B<CR>")), qPrintable(lines[0]));
    QVERIFY2(lines[1].endsWith(QStringLiteral("← $c +00EB 06<CR><LF>")), qPrintable(lines[1]));
    // The reply's time is that of its first byte, after the request's.
    const auto& kept = window.log().lines();
    // Both times may fall in the same millisecond, so equal is allowed.
    QVERIFY(kept[1].msecs >= kept[0].msecs);
    QCOMPARE(kept[1].sinceMs, kept[1].msecs - kept[0].msecs);
    // No bound was passed to the constructor, so the text shows the default of 20000.
    QCOMPARE(window.countsText(), QStringLiteral("Строк: 2 (не более 20000)"));
}

void TrafficWindowTest::manyWritesDrawnInOneFrameAndBounded()
{
    constexpr int kMax = 50;
    TrafficWindow window(*m_comm, m_prompts, nullptr, nullptr, kMax);
    window.openView();
    // 120 requests before the event loop turns: one frame draws them.
    for (int i = 0; i < 120; ++i)
        m_comm->Output(QStringLiteral("$c %1\r").arg(i, 3, 10, QLatin1Char('0')));
    // The event loop has not run since the writes, so no frame can have been drawn yet.
    QCOMPARE(window.drawCount(), 0);
    QTRY_COMPARE(window.drawCount(), 1);
    QVERIFY(!window.log().hasOpenLine());
    // The last 50 are kept, in the log and on screen; 70 dropped and said.
    QCOMPARE(window.log().lines().size(), std::size_t(kMax));
    // 120 written less 50 kept is 70, so the oldest line left is number 070 and the newest 119.
    QCOMPARE(window.log().dropped(), quint64(70));
    const QStringList lines = documentLines(window.textView());
    QCOMPARE(lines.size(), kMax);
    QVERIFY2(lines.first().endsWith(QStringLiteral("$c 070<CR>")), qPrintable(lines.first()));
    QVERIFY2(lines.last().endsWith(QStringLiteral("$c 119<CR>")), qPrintable(lines.last()));
    QCOMPARE(window.countsText(), QStringLiteral("Строк: 50 (не более 50), более ранних "
                                                 "отброшено: 70"));
    QCOMPARE(window.findChild<QLabel*>(QStringLiteral("lblCounts"))->text(), window.countsText());
    // More later: still bounded, the count goes on.
    for (int i = 120; i < 130; ++i)
        m_comm->Output(QStringLiteral("$c %1\r").arg(i));
    QTRY_COMPARE(window.drawCount(), 2);
    // The document must shed old blocks as the log sheds old lines. Ten more requests bring the
    // dropped count to 80 and the first line to 080.
    QCOMPARE(window.textView()->document()->blockCount(), kMax);
    QCOMPARE(window.log().dropped(), quint64(80));
    QVERIFY(documentLines(window.textView()).first().endsWith(QStringLiteral("$c 080<CR>")));
}

void TrafficWindowTest::closedViewCostsNothing()
{
    TrafficWindow window(*m_comm, m_prompts, nullptr, nullptr);
    window.openView();
    m_comm->Output(QStringLiteral("$c 7B\r"));
    QTRY_COMPARE(window.log().lines().size(), std::size_t(1));
    // The same action opens and closes the view; here it is open, so this closes it.
    window.action()->trigger();
    QVERIFY(!window.isRecording());
    QVERIFY(!window.isVisible());
    // No tap: the line's bytes are not even looked at.
    QVERIFY(!m_comm->hasTrafficTap());
    m_comm->Output(QStringLiteral("$g DD\r"));
    m_pty->write("$g DD\r\n");
    // Nothing has read the unit's end so far, so the 6 bytes of the first request are still there,
    // followed by the 6 of "$g DD" and its CR.
    QCOMPARE(m_pty->readBytes(6 + 6, 2000).size(), 12);
    // The control goes on working without the window. Waiting for the reply also makes sure it has
    // passed before the log is checked for growth.
    QTRY_VERIFY(m_received.endsWith("$g DD\r\n"));
    QCOMPARE(window.log().lines().size(), std::size_t(1));
    // Open again: a line says when nothing was recorded, then the new lines.
    window.action()->trigger();
    QVERIFY(window.action()->isChecked());
    m_comm->Output(QStringLiteral("$f D9\r"));
    // One line from before the closing, one for the pause and one for the new request.
    QTRY_COMPARE(window.textView()->document()->blockCount(), 3);
    const QStringList lines = documentLines(window.textView());
    QVERIFY2(lines[1].contains(QStringLiteral("— запись не велась до ")), qPrintable(lines[1]));
    QVERIFY2(lines[2].endsWith(QStringLiteral("→ $f D9<CR>")), qPrintable(lines[2]));
    QVERIFY(!QString(lines.join(QLatin1Char('\n'))).contains(QStringLiteral("$g")));
}

void TrafficWindowTest::savedFileHoldsTheLines()
{
    QTemporaryDir dir;
    TrafficWindow window(*m_comm, m_prompts, nullptr, nullptr);
    window.openView();
    m_comm->Output(QStringLiteral("$c 7B\r"));
    // 0xC0 and 0xC1 are the Cyrillic letters А and Б in Windows-1251; the saved file must hold
    // them as UTF-8.
    m_pty->write("$c \xC0\xC1\r\n");
    QTRY_COMPARE(window.log().lines().size(), std::size_t(2));
    // A reply cut short is saved as far as it came.
    m_pty->write("$c +0");
    // Without this wait the file could be saved before the piece arrived.
    QTRY_VERIFY(window.log().hasOpenLine());
    // The name has no extension on purpose: saveToFile() adds ".txt", and the file is opened under
    // that name below.
    const QString chosen = dir.filePath(QStringLiteral("session"));
    window.setFileChooser([&chosen] { return chosen; });
    QVERIFY(window.saveToFile());
    QFile file(chosen + QStringLiteral(".txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // The UTF-8 byte order mark, three bytes long, which mid(3) then skips.
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
    const QString text = QString::fromUtf8(bytes.mid(3));
    // Each CR LF contains one LF, so the counts are equal only if no LF stands without its CR.
    QCOMPARE(text.count(QStringLiteral("\r\n")), text.count(QLatin1Char('\n')));
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    QVERIFY2(lines[0].startsWith(QStringLiteral("Обмен с блоком ЭЛК, сохранён ")),
             qPrintable(lines[0]));
    // Two finished lines and the one cut short: saving ends the open line and counts it.
    QVERIFY2(lines[0].contains(QStringLiteral("строк: 3")), qPrintable(lines[0]));
    QCOMPARE(lines.mid(3, 3), (QStringList{TrafficLog::lineText(window.log().lines()[0]),
                                           TrafficLog::lineText(window.log().lines()[1]),
                                           TrafficLog::lineText(window.log().lines()[2])}));
    QVERIFY(lines[3].endsWith(QStringLiteral("→ $c 7B<CR>")));
    QVERIFY(lines[4].endsWith(QStringLiteral("← $c АБ<CR><LF>")));
    QVERIFY(lines[5].endsWith(QStringLiteral("← $c +0")));
    QCOMPARE(lines.size(), 7);
    // No file of that name was there and the write succeeded, so there was nothing to ask or
    // report.
    QVERIFY(m_prompts.messages.isEmpty());
}

void TrafficWindowTest::replacingAFileIsAsked()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.txt"));
    {
        // The inner block closes the file, so its content is on disk before the window looks at
        // the path.
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old content\n");
    }
    TrafficWindow window(*m_comm, m_prompts, nullptr, nullptr);
    window.openView();
    m_comm->Output(QStringLiteral("$c 7B\r"));
    QTRY_COMPARE(window.log().lines().size(), std::size_t(1));
    // No: the file dialog again, cancelled there.
    QStringList choices{path, QString()};
    // The list is captured by reference: each call takes the next choice, and the refill further
    // down serves the same chooser.
    window.setFileChooser([&choices] { return choices.takeFirst(); });
    m_prompts.answers = {UserPrompts::Answer::No};
    QVERIFY(!window.saveToFile());
    // One question for the first choice; the cancelled second one asks nothing more.
    QCOMPARE(m_prompts.messages.size(), 1);
    QCOMPARE(
        m_prompts.messages[0].text,
        QStringLiteral("Заменить существующий файл - %1?").arg(QDir::toNativeSeparators(path)));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("old content\n"));
    // A QFile that is still open cannot be opened again, and the same object reads the new content
    // below.
    file.close();
    // Yes: replaced.
    choices = {path};
    m_prompts.answers = {UserPrompts::Answer::Yes};
    QVERIFY(window.saveToFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(QString::fromUtf8(file.readAll()).contains(QStringLiteral("→ $c 7B<CR>")));
}

void TrafficWindowTest::unwritableFileIsReported()
{
    QTemporaryDir dir;
    // A folder where a file stands: no file can be made in it, root or not.
    const QString blocker = dir.filePath(QStringLiteral("plain"));
    {
        QFile plain(blocker);
        QVERIFY(plain.open(QIODevice::WriteOnly));
    }
    const QString path = blocker + QStringLiteral("/traffic.txt");
    TrafficWindow window(*m_comm, m_prompts, nullptr, nullptr);
    window.setFileChooser([&path] { return path; });
    // The view was never opened, so the log is empty, yet saving still tries the file and reports
    // the failure.
    QVERIFY(!window.saveToFile());
    QCOMPARE(m_prompts.messages.size(), 1);
    // Only the start is compared, because the reason after the colon may differ between systems.
    QVERIFY2(m_prompts.messages[0].text.startsWith(
                 QStringLiteral("Не удаётся сохранить обмен с блоком в файл %1: ")
                     .arg(QDir::toNativeSeparators(path))),
             qPrintable(m_prompts.messages[0].text));
    QCOMPARE(m_prompts.messages[0].icon, UserPrompts::Icon::Exclamation);
}

// Widgets need a full QApplication, so this is not the guiless main that the log's own test uses.
QTEST_MAIN(TrafficWindowTest)
#include "tst_trafficwindow.moc"
