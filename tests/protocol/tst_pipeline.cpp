#include "FrameCodec.h"
#include "ReceivedTextPipeline.h"
#include "TerminalBuffer.h"

#include <QtTest>

namespace {

const QString kCR = QStringLiteral("\r");
const QString kLF = QStringLiteral("\n");
const QString kBS = QString(QChar(8));
const QString kReply = QStringLiteral("$c 1297\r\n");

// A pipeline wired to a string terminal, a recording status panel and a
// recording handler for every letter a..h.
struct Fixture {
    TerminalBuffer terminal;
    ReceivedTextPipeline pipeline;
    QStringList status;
    QStringList handled; // "letter:ReplyData"
    QStringList logged;

    Fixture()
    {
        pipeline.setTerminal(&terminal);
        pipeline.setStatusPanel([this](const QString& t) { status.append(t); });
        for (char c = 'a'; c <= 'h'; ++c) {
            const QChar letter = QLatin1Char(c);
            pipeline.setHandler(letter, [this, letter](const QString& data) {
                handled.append(QString(letter) + QLatin1Char(':') + data);
            });
        }
    }
};

struct RecordingLog : LogSink {
    bool open = true;
    QStringList chunks;
    bool isLogOpen() const override { return open; }
    void WriteLogChunk(const QString& chunk) override { chunks.append(chunk); }
};

} // namespace

class PipelineTest : public QObject {
    Q_OBJECT
private slots:
    void workedExampleInOneChunk();
    void replyArrivingInPieces();
    void twoRepliesInOneChunk();
    void junkBeforeReply_data();
    void junkBeforeReply();
    void replyEndedByLineFeedAloneNeverCompletes();
    void lineEndingSplitAcrossChunks();
    void wrongChecksumStillHandled();
    void unknownLetterConsumed_data();
    void unknownLetterConsumed();
    void backspaces_data();
    void backspaces();
    void terminalTrim_data();
    void terminalTrim();
    void shortFragmentsConsumed_data();
    void shortFragmentsConsumed();
    void replyBufferIsBounded();
    void logGetsCleanedChunk();
    void shortestReply();
    void chunkArrivingDuringPassHandledWhenItEnds();
    void queuedChunksHandledInOrderWhenPassEnds();
    void queueTrimKeepsWholeFrames();
    void passEndsCleanlyWhenHandlerThrows();
    void queueBehindPassIsBounded();
};

void PipelineTest::workedExampleInOneChunk()
{
    Fixture f;
    f.pipeline.ProcessReceivedText(kReply);
    QCOMPARE(f.handled, QStringList{QStringLiteral("c:1297\r\n")});
    QCOMPARE(f.status, QStringList{QStringLiteral("Статус: OnLine")});
    QCOMPARE(f.pipeline.FrameChecksum(), 151);
    QCOMPARE(f.pipeline.ReceivedChecksum(), 151);
    QVERIFY(f.pipeline.ReplyBuffer().isEmpty());
    QCOMPARE(f.terminal.text, kReply);
    QCOMPARE(f.terminal.caret, f.terminal.text.size());
}

void PipelineTest::replyArrivingInPieces()
{
    Fixture f;
    f.pipeline.ProcessReceivedText(QStringLiteral("$c 12"));
    QVERIFY(f.handled.isEmpty());
    QCOMPARE(f.pipeline.ReplyBuffer(), QStringLiteral("$c 12"));
    f.pipeline.ProcessReceivedText(QStringLiteral("97\r\n"));
    QCOMPARE(f.handled, QStringList{QStringLiteral("c:1297\r\n")});
}

void PipelineTest::twoRepliesInOneChunk()
{
    Fixture f;
    f.pipeline.ProcessReceivedText(kReply + QStringLiteral("$a 01\r\n$b 02"));
    // Both complete replies are handled in this pass, in order; the
    // unfinished third waits for its end.
    QCOMPARE(f.handled, (QStringList{QStringLiteral("c:1297\r\n"), QStringLiteral("a:01\r\n")}));
    QCOMPARE(f.pipeline.ReplyBuffer(), QStringLiteral("$b 02"));
    f.pipeline.ProcessReceivedText(QStringLiteral("\r\n"));
    QCOMPARE(f.handled.last(), QStringLiteral("b:02\r\n"));
    QVERIFY(f.pipeline.ReplyBuffer().isEmpty());
}

void PipelineTest::junkBeforeReply_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::newRow("junk line ending in CR") << QStringList{QStringLiteral("junk\r\n") + kReply};
    QTest::newRow("junk without line feed") << QStringList{QStringLiteral("xy") + kReply};
    // The line waits in the buffer, with no "$" before its line feed, until
    // the reply behind it arrives.
    QTest::newRow("line without dollar, reply in the next chunk")
        << QStringList{QStringLiteral("noise\r\n"), kReply};
}

void PipelineTest::junkBeforeReply()
{
    QFETCH(QStringList, chunks);
    Fixture f;
    for (const QString& chunk : chunks)
        f.pipeline.ProcessReceivedText(chunk);
    QCOMPARE(f.handled, QStringList{QStringLiteral("c:1297\r\n")});
    QVERIFY(f.pipeline.ReplyBuffer().isEmpty());
}

void PipelineTest::replyEndedByLineFeedAloneNeverCompletes()
{
    Fixture f;
    f.pipeline.ProcessReceivedText(QStringLiteral("$c 1297\n"));
    f.pipeline.ProcessReceivedText(QString());
    QVERIFY(f.handled.isEmpty());
    QCOMPARE(f.pipeline.ReplyBuffer(), QStringLiteral("$c 1297"));
}

void PipelineTest::lineEndingSplitAcrossChunks()
{
    Fixture f;
    f.pipeline.ProcessReceivedText(QStringLiteral("$c 1297\r"));
    QCOMPARE(f.handled.size(), 1); // CR gets its line feed at once
    f.pipeline.ProcessReceivedText(QStringLiteral("\nok\r\n"));
    QCOMPARE(f.terminal.text, QStringLiteral("$c 1297\r\nok\r\n"));
}

void PipelineTest::wrongChecksumStillHandled()
{
    Fixture f;
    f.pipeline.ProcessReceivedText(QStringLiteral("$c 1298\r\n"));
    QCOMPARE(f.handled, QStringList{QStringLiteral("c:1298\r\n")});
    QVERIFY(f.status.isEmpty());
}

void PipelineTest::unknownLetterConsumed_data()
{
    QTest::addColumn<QString>("chunk");
    QTest::newRow("upper-case C") << QStringLiteral("$C 1297\r\n");
    QTest::newRow("letter x") << QStringLiteral("$x 12AA\r\n");
}

void PipelineTest::unknownLetterConsumed()
{
    QFETCH(QString, chunk);
    Fixture f;
    f.pipeline.ProcessReceivedText(chunk);
    QVERIFY(f.handled.isEmpty());
    QVERIFY(f.pipeline.ReplyBuffer().isEmpty());
}

void PipelineTest::backspaces_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("chunk");
    QTest::addColumn<QString>("after");
    QTest::newRow("inside the chunk") << ""
                                      << "ab" + kBS + "c"
                                      << "ac";
    QTest::newRow("leading erases last shown") << "xyz" << kBS + "q"
                                               << "xyq";
    QTest::newRow("two leading erase only one") << "xyz" << kBS + kBS + "q"
                                                << "xyq";
    QTest::newRow("second position removes first") << "xyz"
                                                   << "a" + kBS + "q"
                                                   << "xyzq";
    QTest::newRow("leading on empty terminal") << "" << kBS + "q"
                                               << "q";
    QTest::newRow("erases a raw line feed") << ""
                                            << "a\n" + kBS + "b"
                                            << "ab";
    QTest::newRow("erases a CR before its LF is added") << ""
                                                        << "a\r" + kBS + "b"
                                                        << "ab";
}

void PipelineTest::backspaces()
{
    QFETCH(QString, before);
    QFETCH(QString, chunk);
    QFETCH(QString, after);
    Fixture f;
    f.terminal.text = before;
    f.pipeline.ProcessReceivedText(chunk);
    QCOMPARE(f.terminal.text, after);
    QCOMPARE(f.terminal.caret, after.size());
}

void PipelineTest::terminalTrim_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("kept");
    QTest::newRow("exactly 16000 kept whole") << 16000 << 16000;
    QTest::newRow("16001 loses 4096") << 16001 << 11905;
}

void PipelineTest::terminalTrim()
{
    QFETCH(int, length);
    QFETCH(int, kept);
    Fixture f;
    for (int i = 0; i < length; ++i)
        f.terminal.text.append(QChar(u'a' + i % 26));
    const QString tail = f.terminal.text.right(kept);
    f.pipeline.ProcessReceivedText(QStringLiteral("Z"));
    QCOMPARE(f.terminal.text, tail + QStringLiteral("Z"));
}

void PipelineTest::shortFragmentsConsumed_data()
{
    QTest::addColumn<QString>("fragment");
    // A line feed right after the "$" cannot happen: every line feed
    // follows its CR once the chunk is cleaned.
    QTest::newRow("line feed 2 after dollar") << QStringLiteral("$\r\n");
    QTest::newRow("line feed 2 after dollar, junk before") << QStringLiteral("ab$\r\n");
    QTest::newRow("line feed 3 after dollar") << QStringLiteral("$c\r\n");
}

void PipelineTest::shortFragmentsConsumed()
{
    QFETCH(QString, fragment);
    Fixture f;
    f.pipeline.ProcessReceivedText(fragment);
    QVERIFY(f.handled.isEmpty());
    QVERIFY(f.pipeline.ReplyBuffer().isEmpty());
    // Later replies are not held up behind it.
    f.pipeline.ProcessReceivedText(kReply);
    QCOMPARE(f.handled.size(), 1);
}

void PipelineTest::replyBufferIsBounded()
{
    Fixture f;
    const QString junk(5000, QLatin1Char('j'));
    f.pipeline.ProcessReceivedText(junk);
    QVERIFY(f.pipeline.ReplyBuffer().isEmpty());

    // A "$" near the end survives with what follows it.
    f.pipeline.ProcessReceivedText(junk + QStringLiteral("$c 12"));
    QCOMPARE(f.pipeline.ReplyBuffer(), QStringLiteral("$c 12"));
    f.pipeline.ProcessReceivedText(QStringLiteral("97\r\n"));
    QCOMPARE(f.handled, QStringList{QStringLiteral("c:1297\r\n")});

    // A "$" followed by more than the bound is dropped too.
    f.pipeline.ProcessReceivedText(QStringLiteral("$") + junk);
    QVERIFY(f.pipeline.ReplyBuffer().isEmpty());
}

void PipelineTest::logGetsCleanedChunk()
{
    Fixture f;
    RecordingLog log;
    f.pipeline.setLog(&log);
    f.terminal.text = QStringLiteral("xyz");
    f.pipeline.ProcessReceivedText("ab" + kBS + "c\r");
    f.pipeline.ProcessReceivedText(kBS + QStringLiteral("d\n"));
    QCOMPARE(log.chunks, (QStringList{QStringLiteral("ac\r\n"), QStringLiteral("d")}));
    log.open = false;
    f.pipeline.ProcessReceivedText(QStringLiteral("e"));
    QCOMPARE(log.chunks.size(), 2);
}

void PipelineTest::shortestReply()
{
    // The line feed four positions after the "$": letter, two checksum
    // digits and CR, no data.
    Fixture f;
    f.pipeline.ProcessReceivedText(QStringLiteral("$ab\r\n"));
    QCOMPARE(f.handled, QStringList{QStringLiteral("a:\r\n")});
    QCOMPARE(f.pipeline.ReceivedChecksum(), 0xAB);
    QCOMPARE(f.pipeline.FrameChecksum(), 0);
    QVERIFY(f.status.isEmpty());
    QVERIFY(f.pipeline.ReplyBuffer().isEmpty());
}

void PipelineTest::chunkArrivingDuringPassHandledWhenItEnds()
{
    Fixture f;
    QStringList order;
    bool nested = false;
    // The "c" handler stands for one that opens a message box, whose event
    // loop delivers further received data.
    f.pipeline.setHandler(QLatin1Char('c'), [&](const QString&) {
        order.append(QStringLiteral("c begins"));
        if (!nested) {
            nested = true;
            f.pipeline.ProcessReceivedText(QStringLiteral("$a 01\r\n"));
            QVERIFY(f.pipeline.passRunning());
        }
        order.append(QStringLiteral("c ends"));
    });
    f.pipeline.setHandler(QLatin1Char('a'),
                          [&](const QString&) { order.append(QStringLiteral("a")); });
    f.pipeline.ProcessReceivedText(kReply);
    QVERIFY(!f.pipeline.passRunning());
    // The reply that came during the handler is handled after it, before
    // the outer receive event ends: nothing waits for a later chunk.
    QCOMPARE(f.terminal.text, kReply + QStringLiteral("$a 01\r\n"));
    QCOMPARE(order, (QStringList{QStringLiteral("c begins"), QStringLiteral("c ends"),
                                 QStringLiteral("a")}));
    QVERIFY(f.pipeline.ReplyBuffer().isEmpty());
}

void PipelineTest::queuedChunksHandledInOrderWhenPassEnds()
{
    // A log write that asks (a box) before the reply of its own chunk is
    // complete: the rest of the reply and two further replies arrive
    // meanwhile. All three are handled, in order, before the event ends.
    Fixture f;
    struct AskingLog : LogSink {
        Fixture* f = nullptr;
        bool asked = false;
        bool isLogOpen() const override { return true; }
        void WriteLogChunk(const QString&) override
        {
            if (asked)
                return;
            asked = true;
            f->pipeline.ProcessReceivedText(QStringLiteral("97\r\n"));
            f->pipeline.ProcessReceivedText(QStringLiteral("$a 01\r\n$b 02\r\n"));
        }
    } log;
    log.f = &f;
    f.pipeline.setLog(&log);
    f.pipeline.ProcessReceivedText(QStringLiteral("$c 12"));
    QCOMPARE(f.terminal.text, QStringLiteral("$c 1297\r\n$a 01\r\n$b 02\r\n"));
    QCOMPARE(f.handled, (QStringList{QStringLiteral("c:1297\r\n"), QStringLiteral("a:01\r\n"),
                                     QStringLiteral("b:02\r\n")}));
}

void PipelineTest::passEndsCleanlyWhenHandlerThrows()
{
    Fixture f;
    f.pipeline.setHandler(QLatin1Char('c'),
                          [](const QString&) { throw std::runtime_error("handler failed"); });
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, f.pipeline.ProcessReceivedText(kReply));
    QVERIFY(!f.pipeline.passRunning());
    // The next chunk gets a pass of its own, with its reply handled.
    f.pipeline.ProcessReceivedText(QStringLiteral("$a 01\r\n"));
    QCOMPARE(f.handled, QStringList{QStringLiteral("a:01\r\n")});
}

void PipelineTest::queueBehindPassIsBounded()
{
    Fixture f;
    RecordingLog log;
    f.pipeline.setLog(&log);
    const QString burst(1000, QLatin1Char('j'));
    qsizetype largest = 0;
    f.pipeline.setHandler(QLatin1Char('c'), [&](const QString&) {
        // An hour of a talkative unit while a box is open, in short.
        for (int i = 0; i < 200; ++i) {
            f.pipeline.ProcessReceivedText(burst);
            largest = qMax(largest, f.pipeline.deferredSize());
        }
        f.pipeline.ProcessReceivedText(QStringLiteral("END"));
    });
    f.pipeline.ProcessReceivedText(kReply);
    QVERIFY(largest <= ReceivedTextPipeline::kDeferredLimit);
    QCOMPARE(f.pipeline.deferredSize(), 0);
    // The newest text reached the terminal and the log; the oldest was dropped.
    QVERIFY(f.terminal.text.endsWith(QStringLiteral("jjjEND")));
    QCOMPARE(log.chunks.join(QString()).size(),
             kReply.size() + ReceivedTextPipeline::kDeferredLimit);
    QVERIFY(log.chunks.join(QString()).endsWith(QStringLiteral("jjjEND")));
}

void PipelineTest::queueTrimKeepsWholeFrames()
{
    // A reply half in when a box opens; a flood of good replies arrives
    // under the box, more than the queue keeps. What is dropped goes in
    // whole frames: no reply is spliced from the ends of two, so every
    // reply handled is one the unit sent.
    Fixture f;
    int mismatches = 0;
    f.pipeline.setChecksumObserver([&](bool match) { mismatches += match ? 0 : 1; });
    const QString good = buildFrame(QStringLiteral("c 00EB 06 32 03 05 00C8")) + kLF;
    bool flooded = false;
    f.pipeline.setHandler(QLatin1Char('c'), [&](const QString& data) {
        f.handled.append(data);
        if (flooded)
            return;
        flooded = true;
        for (int i = 0; i < 3 * ReceivedTextPipeline::kDeferredLimit / good.size(); ++i)
            f.pipeline.ProcessReceivedText(good.mid(9) + good.left(9));
    });
    f.pipeline.ProcessReceivedText(good + good.left(9));
    QVERIFY(f.handled.size() > 2);
    QCOMPARE(mismatches, 0);
    for (const QString& data : std::as_const(f.handled))
        QCOMPARE(data, good.mid(3));
}

QTEST_GUILESS_MAIN(PipelineTest)
#include "tst_pipeline.moc"
