#include "FakeSerialControl.h"
#include "ReceivedTextPipeline.h"
#include "TerminalBuffer.h"
#include "TerminalView.h"

#include <QTest>
#include <QTextBlock>

namespace {

// Caret position counted as the pipeline counts: a line break is two
// characters. Received text waiting for the box's refresh is put in first.
int caretOf(const TerminalView& view)
{
    const_cast<TerminalView&>(view).showPendingText();
    const QTextCursor cursor = view.textCursor();
    return cursor.position() + cursor.block().blockNumber();
}

// `count` characters in lines of fourteen characters and CR LF.
QString lines(int count)
{
    QString text;
    while (text.size() < count)
        text += text.size() + 16 <= count ? QStringLiteral("0123456789abcd\r\n")
                                          : QString(count - text.size(), QLatin1Char('x'));
    return text;
}

} // namespace

// The received text pipeline writing into the real terminal box. The string
// terminal of the test support counts and edits exactly as the pipeline
// prescribes, so the box must end with the same text.
class TestTerminalPipeline : public QObject {
    Q_OBJECT
private slots:
    void chunksShown_data();
    void chunksShown();
    void backspaceAfterLineBreakErasesTheBreak();
    void trimming_data();
    void trimming();
    void textStaysBoundedOverManyChunks();
    void receivedTextShownAtTheRefresh();
    void everyByteShownWithinAFrame();
    void leadingBackspaceOnWaitingText_data();
    void leadingBackspaceOnWaitingText();
    void keyTypedAfterWaitingText();

private:
    FakeSerialControl m_comm;
    bool m_echo = false;
};

void TestTerminalPipeline::chunksShown_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<QString>("after");

    QTest::newRow("backspace inside a chunk") << "" << QStringList{"ab\bc"} << "ac";
    QTest::newRow("leading backspace erases the last character")
        << "xyz" << QStringList{"\bq"} << "xyq";
    QTest::newRow("two leading backspaces erase one character")
        << "xyz" << QStringList{"\b\bq"} << "xyq";
    QTest::newRow("backspace in second position") << "xy" << QStringList{"a\bq"} << "xyq";
    QTest::newRow("leading backspace in an empty box") << "" << QStringList{"\bq"} << "q";
    QTest::newRow("CR LF stays CR LF") << "" << QStringList{"a\r\nb"} << "a\r\nb";
    QTest::newRow("CR and LF in two chunks give one CR LF")
        << "" << QStringList{"a\r", "\nb"} << "a\r\nb";
    QTest::newRow("lone LF dropped") << "" << QStringList{"a\nb"} << "ab";
    QTest::newRow("received text goes after typed text")
        << "typed\r\nmore" << QStringList{"R\r", "S"} << "typed\r\nmoreR\r\nS";
    QTest::newRow("Cyrillic kept") << "" << QStringList{"Статус\r"} << "Статус\r\n";
}

void TestTerminalPipeline::chunksShown()
{
    QFETCH(QString, before);
    QFETCH(QStringList, chunks);
    QFETCH(QString, after);

    TerminalView view(m_comm, m_echo);
    view.replaceSelection(before);
    view.setCaret(0); // the pipeline must append at the end whatever the caret
    ReceivedTextPipeline pipeline;
    pipeline.setTerminal(&view);
    TerminalBuffer reference;
    reference.text = before;
    ReceivedTextPipeline referencePipeline;
    referencePipeline.setTerminal(&reference);

    for (const QString& chunk : chunks) {
        pipeline.ProcessReceivedText(chunk);
        referencePipeline.ProcessReceivedText(chunk);
        QCOMPARE(caretOf(view), view.textLength());
        QVERIFY(!view.textCursor().hasSelection());
    }
    QCOMPARE(view.terminalText(), after);
    QCOMPARE(view.terminalText(), reference.text);
    QCOMPARE(view.textLength(), after.size());
}

void TestTerminalPipeline::backspaceAfterLineBreakErasesTheBreak()
{
    // Counted as text, the last character is the LF of the break; the box
    // cannot hold half a line break, so the whole break is erased.
    TerminalView view(m_comm, m_echo);
    view.replaceSelection(QStringLiteral("ab\r\n"));
    ReceivedTextPipeline pipeline;
    pipeline.setTerminal(&view);
    pipeline.ProcessReceivedText(QStringLiteral("\bq"));
    QCOMPARE(view.terminalText(), QStringLiteral("abq"));
    QCOMPARE(caretOf(view), 3);
}

void TestTerminalPipeline::receivedTextShownAtTheRefresh()
{
    TerminalView view(m_comm, m_echo);
    ReceivedTextPipeline pipeline;
    pipeline.setTerminal(&view);
    for (const char* chunk : {"$c 12", "97\r", "\n"})
        pipeline.ProcessReceivedText(QString::fromLatin1(chunk));
    // The chunks count at once, and reach the box together at the refresh.
    QCOMPARE(view.textLength(), 9);
    QVERIFY(view.toPlainText().isEmpty());
    QTRY_COMPARE(view.toPlainText(), QStringLiteral("$c 1297\n"));
    QCOMPARE(caretOf(view), 9);
}

void TestTerminalPipeline::everyByteShownWithinAFrame()
{
    // On screen, chunks of every size with event loop turns between some of
    // them: each chunk's refresh is at most one display frame (60 a second)
    // away, and the refresh itself puts every byte into the box in order,
    // through several trims of the text bound.
    TerminalView view(m_comm, m_echo);
    view.resize(400, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    ReceivedTextPipeline pipeline;
    pipeline.setTerminal(&view);
    TerminalBuffer reference;
    ReceivedTextPipeline referencePipeline;
    referencePipeline.setTerminal(&reference);
    const QString stream = lines(40000);
    qsizetype at = 0;
    int size = 1;
    int turn = 0;
    while (at < stream.size()) {
        const QString chunk = stream.mid(at, size);
        at += chunk.size();
        size = size % 97 + 13;
        pipeline.ProcessReceivedText(chunk);
        referencePipeline.ProcessReceivedText(chunk);
        QVERIFY2(view.pendingRefreshMs() > 0 && view.pendingRefreshMs() <= 1000 / 60,
                 qPrintable(QString::number(view.pendingRefreshMs())));
        if (++turn % 5 == 0)
            QCoreApplication::processEvents();
    }
    QString shown = reference.text;
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // Read without putting the waiting text in first: the refresh must do it.
    QTRY_COMPARE(view.toPlainText(), shown);
    QCOMPARE(view.pendingRefreshMs(), 0);
    QCOMPARE(view.terminalText(), reference.text);
}

void TestTerminalPipeline::leadingBackspaceOnWaitingText_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("expected");
    QTest::newRow("erases the last waiting character") << "ab"
                                                       << "aq";
    QTest::newRow("erases a whole waiting line break") << "ab\r\n"
                                                       << "abq";
}

void TestTerminalPipeline::leadingBackspaceOnWaitingText()
{
    QFETCH(QString, first);
    QFETCH(QString, expected);
    TerminalView view(m_comm, m_echo);
    view.replaceSelection(QStringLiteral("x\r\n"));
    ReceivedTextPipeline pipeline;
    pipeline.setTerminal(&view);
    pipeline.ProcessReceivedText(first);
    pipeline.ProcessReceivedText(QStringLiteral("\bq"));
    QCOMPARE(view.terminalText(), QStringLiteral("x\r\n") + expected);
}

void TestTerminalPipeline::keyTypedAfterWaitingText()
{
    FakeSerialControl comm;
    comm.setPortOpen(true);
    const bool echo = true;
    TerminalView view(comm, echo);
    ReceivedTextPipeline pipeline;
    pipeline.setTerminal(&view);
    pipeline.ProcessReceivedText(QStringLiteral("ab"));
    // The echoed key lands after the received text, not before it.
    QTest::keyClick(&view, Qt::Key_X);
    QCOMPARE(comm.written, QStringList{QStringLiteral("x")});
    QCOMPARE(view.terminalText(), QStringLiteral("abx"));
}

void TestTerminalPipeline::trimming_data()
{
    // `shown` is in the box already; `waiting` was received since the last
    // refresh and waits for the next. The trim cuts through either.
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("waiting");
    QTest::addColumn<QString>("after");

    const QString plain16000(16000, QLatin1Char('p'));
    QTest::newRow("16000 characters kept whole") << plain16000 << QString() << plain16000 + "Z";
    const QString plain16001 = plain16000 + "q";
    QTest::newRow("16001 characters lose the first 4096")
        << plain16001 << QString() << plain16001.mid(4096) + "Z";
    const QString lines16000 = lines(16000);
    QTest::newRow("16000 with line breaks kept whole")
        << lines16000 << QString() << lines16000 + "Z";
    const QString lines16001 = lines(16001);
    QTest::newRow("16001 with line breaks lose the first 4096")
        << lines16001 << QString() << lines16001.mid(4096) + "Z";
    // Character 4096 is the CR of a break: the break goes whole, one more character.
    const QString split = QString(4095, QLatin1Char('s')) + "\r\n" + lines(11904);
    QTest::newRow("cut inside a line break takes the whole break")
        << split << QString() << split.mid(4097) + "Z";

    QTest::newRow("waiting: 16000 kept whole") << QString() << lines16000 << lines16000 + "Z";
    QTest::newRow("waiting: 16001 lose the first 4096")
        << QString() << lines16001 << lines16001.mid(4096) + "Z";
    QTest::newRow("waiting: cut inside a line break takes the whole break")
        << QString() << split << split.mid(4097) + "Z";
    const QString shortShown = QStringLiteral("abc\r\n");
    QTest::newRow("shown and waiting: cut in the waiting text")
        << shortShown << split.mid(shortShown.size())
        << (shortShown + split.mid(shortShown.size())).mid(4097) + "Z";
    QTest::newRow("shown and waiting: cut inside the shown text's last break")
        << split.left(4097) << lines(12000) << lines(12000) + "Z";
    QTest::newRow("shown and waiting: cut in the shown text")
        << lines16000.left(8000) << lines(8001)
        << (lines16000.left(8000) + lines(8001)).mid(4096) + "Z";
}

void TestTerminalPipeline::trimming()
{
    QFETCH(QString, shown);
    QFETCH(QString, waiting);
    QFETCH(QString, after);

    TerminalView view(m_comm, m_echo);
    view.replaceSelection(shown);
    ReceivedTextPipeline pipeline;
    pipeline.setTerminal(&view);
    if (!waiting.isEmpty())
        pipeline.ProcessReceivedText(waiting);
    QCOMPARE(view.textLength(), shown.size() + waiting.size());
    // The received text has not reached the document yet.
    QCOMPARE(view.toPlainText().size(), shown.size() - shown.count(QLatin1Char('\n')));
    pipeline.ProcessReceivedText(QStringLiteral("Z"));
    QCOMPARE(view.textLength(), after.size());
    QCOMPARE(view.terminalText(), after);
    QCOMPARE(caretOf(view), after.size());
}

void TestTerminalPipeline::textStaysBoundedOverManyChunks()
{
    TerminalView view(m_comm, m_echo);
    ReceivedTextPipeline pipeline;
    pipeline.setTerminal(&view);
    TerminalBuffer reference;
    ReceivedTextPipeline referencePipeline;
    referencePipeline.setTerminal(&reference);
    const QString chunk = lines(160);
    for (int i = 0; i < 400; ++i) {
        pipeline.ProcessReceivedText(chunk);
        referencePipeline.ProcessReceivedText(chunk);
        QVERIFY2(view.textLength() <= ReceivedTextPipeline::kTerminalLimit + chunk.size(),
                 qPrintable(QString::number(view.textLength())));
        QCOMPARE(view.textLength(), reference.textLength());
    }
    QCOMPARE(view.terminalText(), reference.text);
}

QTEST_MAIN(TestTerminalPipeline)
#include "tst_terminalpipeline.moc"
