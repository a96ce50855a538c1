/*
 * Drives a text file sender through its public calls and the panel's menu, and checks which bytes
 * leave, when, and how the transmission ends. Some tests run the whole panel window against a
 * simulated unit; others build the sender alone on a pseudo-terminal or on a fake port that
 * records its writes. In the panel tests a replaced driver queue reader acts as a gate that lets
 * the file advance to a chosen byte count, and the unit's received stream is then split into poll
 * frames and file bytes. The tests share two temporary directories, one for configuration and one
 * for input files. The configuration directory has to be in place before a panel is made, and the
 * test that closes the window has to run last.
 */
#include "FakeSerialControl.h"
#include "FrameCodec.h"
#include "LineServer.h"
#include "ProtocolCore.h"
#include "PtyPair.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "TerminalView.h"
#include "TextFileSender.h"
#include "UnitModel.h"
#include "UnitSession.h"
#include "frmMain.h"

#include <QAction>
#include <QElapsedTimer>
#include <QFile>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using Refusal = TextFileSender::FileText::Refusal;
// Lets the enum travel in a QVariant, which the QTest data columns and QFETCH need for the refusal
// values.
Q_DECLARE_METATYPE(Refusal)

namespace {

// Returns a timer that is already running, so a member can be started in its own initializer.
QElapsedTimer startedTimer()
{
    QElapsedTimer timer;
    timer.start();
    return timer;
}

// The unit simulator's own model and line server, in the test's process: it
// answers the panel at a real line's pace, and the test sees every byte it
// read, in order.
struct UnitOnLine {
    // The members declared below are already built when this body runs, so the model and its clock
    // are working before the line opens. On failure only a warning is printed and ready stays
    // false, which PanelOnUnit::start() later turns into a failed test.
    UnitOnLine()
    {
        QString error;
        ready = server.open(&error);
        if (!ready)
            qWarning("%s", qPrintable(error));
        QObject::connect(&server, &LineServer::traffic,
                         [this](const QString& direction, const QByteArray& bytes) {
                             // Only the bytes the unit reads are kept; its answers would otherwise
                             // mix into the stream that takeApart() splits.
                             if (direction == QLatin1String("<-"))
                                 received += bytes;
                         });
    }
    // Declaration order matters here: the model's clock reads this timer and the server refers to
    // the model, so each must exist before the one that follows. The clock also captures this,
    // which ties the struct to one address.
    QElapsedTimer lineTime = startedTimer();
    UnitModel model{[this] { return lineTime.elapsed(); }};
    LineServer server{model};
    bool ready = false;
    QByteArray received;
};

// The panel started on the simulated unit's line (port 13 bound to it
// before the window is made) and shown, with its file sender.
struct PanelOnUnit {
    UnitOnLine unit;
    // Being declared between unit and window makes this run at the right moment: the device path
    // is known, and the setting is stored before frmMain is constructed. If the server did not
    // open, nothing is written and the value is false.
    bool bound =
        unit.ready && SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"),
                                           unit.server.devicePath());
    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window{comm, prompts};
    // Null until start() has succeeded. The window owns the object, so it must not be deleted
    // here.
    TextFileSender* sender = nullptr;

    // Call it once, before anything touches sender. It fails when the line was not bound, when the
    // window refuses to start, or when the window has no file sender among its children.
    bool start()
    {
        if (!bound || !window.startUp())
            return false;
        window.show();
        sender = window.findChild<TextFileSender*>();
        return sender != nullptr;
    }
};

// What the unit read, taken apart: request frames and the file's bytes.
struct Traffic {
    // Everything found outside the request frames, joined in order of arrival.
    QByteArray fileBytes;
    int frames = 0;
    int framesAmidFile = 0; // frames between the file's first and last bytes
    // Frames that are too short or have a wrong checksum, percent-encoded so that control bytes
    // are readable in a failure message.
    QStringList badFrames;
};

// Walks the stream once: a "$" opens a frame that runs to the next CR, and any other byte belongs
// to the file. For "one\r", a valid frame and then "two", the result is file bytes "one\rtwo", one
// frame, and one frame amid the file. Files used with it must therefore contain no "$", or their
// text would be taken for a frame.
Traffic takeApart(const QByteArray& stream)
{
    Traffic traffic;
    int framesSinceFileBegan = 0;
    for (qsizetype i = 0; i < stream.size();) {
        if (stream.at(i) != '$') {
            traffic.fileBytes += stream.at(i++);
            // Updated at each file byte, so the value stops at the last one. Frames that follow
            // the end of the file raise the running count but never reach the result.
            traffic.framesAmidFile = framesSinceFileBegan;
            continue;
        }
        const qsizetype cr = stream.indexOf('\r', i);
        // Lets the function be called while the stream is still growing: an unfinished frame is
        // left out now and is counted by a later call, once its CR has arrived.
        if (cr < 0)
            break; // a request still on its way
        const QByteArray frame = stream.mid(i, cr - i + 1);
        // "$", payload, two checksum digits, CR: a file byte inside would
        // break the checksum.
        const QByteArray payload = frame.mid(1, frame.size() - 4);
        // Four bytes is the least a frame can have: "$", two digits and CR. In a frame of 8 bytes
        // the payload is bytes 1 to 4, the digits are bytes 5 and 6, and the CR is byte 7.
        if (frame.size() < 4 ||
            frame.mid(frame.size() - 3, 2) != FormatHex2(ComputeChecksum(payload)).toLatin1())
            traffic.badFrames.append(QString::fromLatin1(frame.toPercentEncoding()));
        // Bad frames are counted too, so this is the number of frames seen and not the number of
        // valid ones.
        ++traffic.frames;
        if (!traffic.fileBytes.isEmpty())
            ++framesSinceFileBegan;
        i = cr + 1;
    }
    return traffic;
}

// Returns the full path, or an empty string if the file could not be opened or wholly written. An
// existing file of the same name is replaced, and the file is closed on return, so the sender can
// read it at once.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return {};
    return path;
}

// A few lines with a Cyrillic one, as a text editor saves them (UTF-8, line
// ends of every kind, the last line without one), and the bytes the unit
// must read for them: Windows-1251, each line end one CR, "?" for what the
// code page lacks.
const QList<QByteArray> kFileLines = {
    "Первая строка: привет\r\n", "\r\n", "second line\n", "\tтабуляция и №5 é😀\r",
    "last line, no end",
};
// Matches kFileLines entry by entry, and its sizes drive the gate in the byte-for-byte test. The
// "é" and the emoji become one "?" each. The fourth literal is split after \xb9 because the "5"
// that follows would otherwise be read as part of the hex escape.
const QList<QByteArray> kLineBytes = {
    "\xcf\xe5\xf0\xe2\xe0\xff \xf1\xf2\xf0\xee\xea\xe0: \xef\xf0\xe8\xe2\xe5\xf2\r",
    "\r",
    "second line\r",
    "\t\xf2\xe0\xe1\xf3\xeb\xff\xf6\xe8\xff \xe8 \xb9"
    "5 ??\r",
    "last line, no end",
};

} // namespace

// "&Transmit Text File...": the file reaches the unit byte for byte between
// the polls, paced by the output queue, and stops when told or when the
// port goes; a file that is too large or not text is refused.
class TextFileSenderTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void readTextFile_data();
    void readTextFile();
    void reachesTheUnitByteForByteBetweenPolls();
    void cancelStopsIt();
    void portClosedEndsIt();
    void portLostEndsIt();
    void refusedWriteEndsIt();
    void refusedFiles_data();
    void refusedFiles();
    void writesAndEcho_data();
    void writesAndEcho();
    void charactersPerSecond_data();
    void charactersPerSecond();
    void keepsToTheLineSpeed_data();
    void keepsToTheLineSpeed();
    // Last: closing the window ends the application's event loops.
    void closingTheWindowStopsIt();

private:
    // Receives the configuration for the whole run and is removed along with the test object.
    QTemporaryDir m_config;
    // Holds the input files of all tests. Each test uses names of its own, so a file left by one
    // does not disturb another.
    QTemporaryDir m_files;
};

void TextFileSenderTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    QVERIFY(m_files.isValid());
    // Points the user configuration directory at the temporary one. QTest calls initTestCase()
    // before the other tests, so this is set before any panel stores its port binding.
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
}

// Each row gives the raw file bytes, the expected refusal and the expected text. The text is
// Unicode with CR line ends, before any conversion to the line's code page, and is empty for a
// refused file.
void TextFileSenderTest::readTextFile_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<QString>("text");

    const QString privet = QStringLiteral("Привет");
    QTest::newRow("CR LF line ends")
        << QByteArray("ab\r\ncd\r\n") << Refusal::None << QStringLiteral("ab\rcd\r");
    QTest::newRow("LF line ends") << QByteArray("ab\ncd") << Refusal::None
                                  << QStringLiteral("ab\rcd");
    QTest::newRow("CR line ends") << QByteArray("ab\rcd\r") << Refusal::None
                                  << QStringLiteral("ab\rcd\r");
    // CR LF is one line end, while LF CR is two. Here "a" is followed by CR LF and LF, "b" by CR
    // and CR LF, and "c" by LF and CR, so each letter ends up with two CRs.
    QTest::newRow("mixed and blank lines")
        << QByteArray("a\r\n\nb\r\r\nc\n\r") << Refusal::None << QStringLiteral("a\r\rb\r\rc\r\r");
    QTest::newRow("UTF-8 Cyrillic") << privet.toUtf8() + "\n"
                                    << Refusal::None << privet + QStringLiteral("\r");
    // These bytes are not valid UTF-8, so the file is read as Windows-1251 and gives the same text
    // as the row above.
    QTest::newRow("Windows-1251 Cyrillic") << QByteArray("\xcf\xf0\xe8\xe2\xe5\xf2\n")
                                           << Refusal::None << privet + QStringLiteral("\r");
    QTest::newRow("UTF-8 with a byte order mark")
        << QByteArray("\xef\xbb\xbf") + privet.toUtf8() << Refusal::None << privet;
    QTest::newRow("tab, form feed and escape")
        << QByteArray("a\tb\fc\x1b[0m") << Refusal::None << QStringLiteral("a\tb\fc\x1b[0m");
    // The emoji takes two UTF-16 units in a QString, yet must give one question mark and not two.
    QTest::newRow("beyond 16 bits: one question mark")
        << QByteArray("a😀b") << Refusal::None << QStringLiteral("a?b");
    // The limit itself is still accepted; the next row shows that one byte more is refused.
    QTest::newRow("exactly 1 MB") << QByteArray(TextFileSender::kMaxFileBytes, 'x') << Refusal::None
                                  << QString(TextFileSender::kMaxFileBytes, QLatin1Char('x'));
    QTest::newRow("1 MB and one byte")
        << QByteArray(TextFileSender::kMaxFileBytes + 1, 'x') << Refusal::TooLarge << QString();
    // The length is passed explicitly because a QByteArray made from a plain literal would end at
    // the NUL and lose the byte under test.
    QTest::newRow("NUL byte") << QByteArray("text\0more", 9) << Refusal::NotText << QString();
    QTest::newRow("control byte") << QByteArray("a\x01z") << Refusal::NotText << QString();
    QTest::newRow("backspace") << QByteArray("ab\bc") << Refusal::NotText << QString();
    QTest::newRow("DEL") << QByteArray("a\x7fz") << Refusal::NotText << QString();
    // The literal is split so that the "a" is not taken into the \xfe escape. The zero bytes of
    // UTF-16 are what a text file may not contain.
    QTest::newRow("UTF-16") << QByteArray("\xff\xfe"
                                          "a\0b\0",
                                          6)
                            << Refusal::NotText << QString();
    // D0 9F alone would be a valid UTF-8 letter, but the lone D1 after it is not. One bad sequence
    // moves the whole file to Windows-1251, so the three bytes become three letters and no part is
    // kept as UTF-8.
    QTest::newRow("UTF-8 cut short at the end: Windows-1251")
        << QByteArray("\xd0\x9f\xd1") << Refusal::None << QStringLiteral("РџС");
    // The final E8 is a cut-off UTF-8 sequence, which rules out UTF-8, and 98 has no character in
    // Windows-1251, so neither reading works.
    QTest::newRow("byte Windows-1251 leaves undefined")
        << QByteArray("\xcf\x98\xe8") << Refusal::NotText << QString();
    QTest::newRow("PNG header") << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)
                                << Refusal::NotText << QString();
    QTest::newRow("empty") << QByteArray() << Refusal::Empty << QString();
    // Emptiness is judged after the mark is taken off, so three bytes on disk still count as
    // nothing to send.
    QTest::newRow("only a byte order mark")
        << QByteArray("\xef\xbb\xbf") << Refusal::Empty << QString();
}

// Calls the reader directly, with no port or sender object. The text is compared for refused files
// as well, which checks that no partial text comes back with a refusal.
void TextFileSenderTest::readTextFile()
{
    QFETCH(QByteArray, bytes);
    QFETCH(Refusal, refusal);
    QFETCH(QString, text);
    const QString path = writeFile(m_files, QStringLiteral("read.txt"), bytes);
    QVERIFY(!path.isEmpty());
    const TextFileSender::FileText file = TextFileSender::readTextFile(path);
    QCOMPARE(file.refusal, refusal);
    QCOMPARE(file.text, text);
}

// Opens the gate one line at a time and, between lines, waits for polls to pass. This shows both
// that the file waits for the queue and that the polling does not wait for the file.
void TextFileSenderTest::reachesTheUnitByteForByteBetweenPolls()
{
    PanelOnUnit panel;
    QVERIFY(panel.start());
    QVERIFY(panel.window.mnuSendText->isEnabled());
    // Two handled requests show that the polling cycle is running before the file is started.
    QTRY_VERIFY_WITH_TIMEOUT(panel.unit.model.handledCount() >= 2, 10000);

    const QString path =
        writeFile(m_files, QStringLiteral("lines.txt"), kFileLines.join(QByteArray()));
    panel.sender->setFileChooser([&path] { return path; });
    // A pseudo-terminal takes everything at once: this stand-in for a
    // serial driver's queue says it is full until the test lets the next
    // line go.
    qsizetype allowedUpTo = 0;
    // Reports an empty queue until the sender has passed allowedUpTo, then 4096 bytes waiting.
    // Raising allowedUpTo by the size of one line therefore releases just that line. The reader
    // captures locals by reference, so it must not outlive them.
    panel.comm.setDriverQueueReader(
        [&](qintptr) -> qint64 { return panel.sender->sentCount() < allowedUpTo ? 0 : 4096; });
    QSignalSpy finished(panel.sender, &TextFileSender::finished);

    panel.window.mnuSendText->trigger();
    QVERIFY(panel.sender->isSending());
    // The total counts the bytes for the line and not those on disk: a Cyrillic letter takes two
    // bytes in the UTF-8 file but one in Windows-1251, and CR LF shrinks to one CR.
    QCOMPARE(panel.sender->totalCount(), kLineBytes.join(QByteArray()).size());
    QByteArray expected;
    for (const QByteArray& line : kLineBytes) {
        // While the queue is full the file waits, and the polls go on.
        const int handled = panel.unit.model.handledCount();
        QTRY_VERIFY_WITH_TIMEOUT(panel.unit.model.handledCount() >= handled + 2, 10000);
        // Checked before the gate moves, so a byte sent too early is caught. In the first round
        // expected is still empty, so nothing of the file may have gone yet.
        QCOMPARE(takeApart(panel.unit.received).fileBytes, expected);
        allowedUpTo += line.size();
        expected += line;
        QTRY_COMPARE_WITH_TIMEOUT(takeApart(panel.unit.received).fileBytes, expected, 10000);
    }
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    QCOMPARE(finished.first().first().value<TextFileSender::Outcome>(),
             TextFileSender::Outcome::Completed);
    QVERIFY(!panel.sender->isSending());
    QVERIFY(!panel.sender->progressDialog());

    // The cycle goes on after the file, too.
    const int handled = panel.unit.model.handledCount();
    QTRY_VERIFY_WITH_TIMEOUT(panel.unit.model.handledCount() >= handled + 2, 10000);
    const Traffic traffic = takeApart(panel.unit.received);
    QVERIFY2(traffic.badFrames.isEmpty(), qPrintable(traffic.badFrames.join(QLatin1Char(' '))));
    QCOMPARE(traffic.fileBytes, expected);
    // Each of the 5 rounds waits for two polls, but the first round comes before the first file
    // byte. That leaves 4 rounds, so at least 8 frames must lie within the file.
    QVERIFY(traffic.framesAmidFile >= 2 * (kLineBytes.size() - 1));
    QCOMPARE(panel.window.statusPanelText(QStringLiteral("Status")),
             QStringLiteral("Статус: OnLine"));
    QVERIFY(panel.prompts.messages.isEmpty());
    // The panel was declared before path and allowedUpTo and is destroyed after them, so the
    // reader that refers to these locals is removed first.
    panel.comm.setDriverQueueReader({});
}

void TextFileSenderTest::cancelStopsIt()
{
    PanelOnUnit panel;
    QVERIFY(panel.start());

    QByteArray lines;
    for (int i = 0; i < 20; ++i)
        lines += QByteArray("line ") + QByteArray::number(i) + "\n";
    const QString path = writeFile(m_files, QStringLiteral("twenty.txt"), lines);
    panel.sender->setFileChooser([&path] { return path; });
    // Two lines of 7 bytes: the gate closes at 14, which is the count the progress dialog must
    // show below.
    qsizetype allowedUpTo = QByteArray("line 0\rline 1\r").size();
    panel.comm.setDriverQueueReader(
        [&](qintptr) -> qint64 { return panel.sender->sentCount() < allowedUpTo ? 0 : 4096; });
    QSignalSpy finished(panel.sender, &TextFileSender::finished);
    panel.window.mnuSendText->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(takeApart(panel.unit.received).fileBytes,
                              QByteArray("line 0\rline 1\r"), 10000);

    // A transmission that lasts shows its progress, in the panel's style.
    QTRY_VERIFY_WITH_TIMEOUT(
        panel.sender->progressDialog() && panel.sender->progressDialog()->isVisible(), 5000);
    QProgressDialog* dialog = panel.sender->progressDialog();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Передача файла"));
    QCOMPARE(dialog->font(), panel.window.font());
    // The file is 150 bytes long. Its single LF line ends become single CRs, so the size on disk
    // equals the total to be sent.
    QCOMPARE(dialog->labelText(),
             QStringLiteral("Передача файла twenty.txt\nПередано 14 из %1 байт").arg(lines.size()));
    QCOMPARE(dialog->value(), 14);
    // The menu item brings the running transmission's dialog forward
    // rather than starting another.
    panel.window.mnuSendText->trigger();
    QCOMPARE(panel.sender->progressDialog(), dialog);
    auto* cancel = dialog->findChild<QPushButton*>();
    QVERIFY(cancel);
    QCOMPARE(cancel->text(), QStringLiteral("Отмена"));
    cancel->click();

    // Compared without waiting: the click must end the transmission before it returns.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().value<TextFileSender::Outcome>(),
             TextFileSender::Outcome::Cancelled);
    QVERIFY(!panel.sender->isSending());
    QVERIFY(!panel.sender->progressDialog());
    // Nothing more goes, whatever the queue says now, while the polls go on.
    allowedUpTo = lines.size();
    const int handled = panel.unit.model.handledCount();
    QTRY_VERIFY_WITH_TIMEOUT(panel.unit.model.handledCount() >= handled + 3, 10000);
    QCOMPARE(takeApart(panel.unit.received).fileBytes, QByteArray("line 0\rline 1\r"));
    QVERIFY(panel.prompts.messages.isEmpty());
    panel.comm.setDriverQueueReader({});
}

void TextFileSenderTest::portClosedEndsIt()
{
    PanelOnUnit panel;
    QVERIFY(panel.start());
    const QString path = writeFile(m_files, QStringLiteral("three.txt"), "one\ntwo\nthree\n");
    panel.sender->setFileChooser([&path] { return path; });
    // Lets "one\r" through and no more; the whole file is 4 + 4 + 6 = 14 bytes, the figures the
    // message must give.
    qsizetype allowedUpTo = 4;
    panel.comm.setDriverQueueReader(
        [&](qintptr) -> qint64 { return panel.sender->sentCount() < allowedUpTo ? 0 : 4096; });
    QSignalSpy finished(panel.sender, &TextFileSender::finished);
    panel.window.mnuSendText->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(takeApart(panel.unit.received).fileBytes, QByteArray("one\r"), 10000);

    // "Port &Open" closes the port under the transmission.
    panel.window.mnuOpen->trigger();
    QVERIFY(!panel.comm.PortOpen());
    QVERIFY(!panel.window.mnuSendText->isEnabled());
    // The port is closed as soon as the menu item returns, but the sender may notice it a little
    // later, so the outcome is waited for.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    QCOMPARE(finished.first().first().value<TextFileSender::Outcome>(),
             TextFileSender::Outcome::PortClosed);
    QCOMPARE(panel.prompts.messages.size(), 1);
    QCOMPARE(panel.prompts.messages.first().text,
             QStringLiteral("Порт закрыт.\nПередача файла three.txt прервана: передано 4 из 14 "
                            "байт."));
    QCOMPARE(panel.prompts.messages.first().icon, UserPrompts::Icon::Exclamation);
    QVERIFY(!panel.sender->progressDialog());
    panel.comm.setDriverQueueReader({});
}

// Uses a real SerialControl on a pseudo-terminal, without the window, so the controlling end can
// be closed to imitate a device that vanishes.
void TextFileSenderTest::portLostEndsIt()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    SerialControl comm;
    // Port 13 must be mapped to the pseudo-terminal before it is opened.
    comm.setDeviceOverride(13, pty.devicePath());
    comm.setCommPort(13);
    comm.setPortOpen(true);
    UnitSession session(comm);
    ScriptedPrompts prompts;
    bool echo = false;
    TextFileSender sender(session, nullptr, echo, prompts, nullptr);
    QByteArray lines;
    // The 500 lines make 4390 bytes, enough for part of the file to be still unsent when the
    // device goes; the later check of sentCount() against totalCount() depends on it.
    for (int i = 0; i < 500; ++i)
        lines += "line " + QByteArray::number(i) + "\n";
    const QString path = writeFile(m_files, QStringLiteral("lost.txt"), lines);
    QSignalSpy finished(&sender, &TextFileSender::finished);
    QVERIFY(sender.start(path));
    QTRY_VERIFY_WITH_TIMEOUT(sender.sentCount() > 0, 5000);

    // The device goes away under the open port, in the middle of the file.
    pty.closeController();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    QCOMPARE(finished.first().first().value<TextFileSender::Outcome>(),
             TextFileSender::Outcome::PortLost);
    // A lost device is told apart from a port closed by the user: the session records the loss,
    // and the port ends up closed as well.
    QVERIFY(session.portLost());
    QVERIFY(!comm.PortOpen());
    QVERIFY(sender.sentCount() < sender.totalCount());
    QCOMPARE(prompts.messages.size(), 1);
    QCOMPARE(prompts.messages.first().text,
             QStringLiteral("Устройство порта отключено.\nПередача файла lost.txt прервана: "
                            "передано %1 из %2 байт.")
                 .arg(sender.sentCount())
                 .arg(lines.size()));
}

void TextFileSenderTest::refusedWriteEndsIt()
{
    FakeSerialControl comm;
    comm.setPortOpen(true);
    UnitSession session(comm);
    ScriptedPrompts prompts;
    bool echo = false;
    TextFileSender sender(session, nullptr, echo, prompts, nullptr);
    const QString path = writeFile(m_files, QStringLiteral("refused.txt"), "one\ntwo\n");
    // Set before start(), so the very first write fails and the message reports 0 of 8 bytes.
    comm.refuseWrites = true;
    comm.refuseReason = QStringLiteral("Cannot write to the port: I/O error");
    QSignalSpy finished(&sender, &TextFileSender::finished);
    // Starting still succeeds, since the file itself is good; the failed write is reported through
    // finished.
    QVERIFY(sender.start(path));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    QCOMPARE(finished.first().first().value<TextFileSender::Outcome>(),
             TextFileSender::Outcome::WriteRefused);
    QCOMPARE(prompts.messages.size(), 1);
    QCOMPARE(prompts.messages.first().text,
             QStringLiteral("Cannot write to the port: I/O error\nПередача файла refused.txt "
                            "прервана: передано 0 из 8 байт."));
    QVERIFY(!sender.isSending());
}

// The %1 in each message is filled with the file's path in refusedFiles(), as the temporary
// directory is not known here.
void TextFileSenderTest::refusedFiles_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("message");
    QTest::newRow("over 1 MB") << QStringLiteral("big.txt")
                               << QByteArray(TextFileSender::kMaxFileBytes + 10, 'a')
                               << QStringLiteral("Файл %1 больше 1 МБ и не будет передан.");
    QTest::newRow("binary") << QStringLiteral("image.png")
                            << QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)
                            << QStringLiteral("Файл %1 не текстовый (в нём есть нулевые или "
                                              "управляющие байты) и не будет передан.");
    QTest::newRow("empty") << QStringLiteral("empty.txt") << QByteArray()
                           << QStringLiteral("Файл %1 пуст: передавать нечего.");
    // The "-" is a marker and not file content: refusedFiles() then creates no file, and the
    // system's own error text must appear in the message.
    QTest::newRow("missing") << QStringLiteral("missing.txt") << QByteArray("-")
                             << QStringLiteral("Не удалось прочитать файл %1:\nNo such file or "
                                               "directory");
}

// Goes through transmitTextFile(), which takes its path from the chooser, and not through start().
// The results are checked at once, so a refusal must be complete when the call returns.
void TextFileSenderTest::refusedFiles()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, message);
    QString path = m_files.filePath(name);
    // "-" stands for no file at all.
    if (bytes != "-")
        QCOMPARE(writeFile(m_files, name, bytes), path);

    FakeSerialControl comm;
    comm.setPortOpen(true);
    UnitSession session(comm);
    ScriptedPrompts prompts;
    bool echo = false;
    TextFileSender sender(session, nullptr, echo, prompts, nullptr);
    sender.setFileChooser([&path] { return path; });
    sender.transmitTextFile();
    QVERIFY(!sender.isSending());
    QVERIFY(!sender.progressDialog());
    QCOMPARE(prompts.messages.size(), 1);
    QCOMPARE(prompts.messages.first().text, message.arg(QDir::toNativeSeparators(path)));
    QCOMPARE(prompts.messages.first().icon, UserPrompts::Icon::Exclamation);
    // A refused file must leave no trace on the line, not even the part within the size limit.
    QVERIFY(comm.written.isEmpty());
}

void TextFileSenderTest::writesAndEcho_data()
{
    QTest::addColumn<bool>("echo");
    QTest::newRow("echo off: only sent") << false;
    QTest::newRow("echo on: also shown") << true;
}

void TextFileSenderTest::writesAndEcho()
{
    QFETCH(bool, echo);
    FakeSerialControl comm;
    comm.setPortOpen(true);
    UnitSession session(comm);
    TerminalView box(comm, echo);
    session.core().pipeline.setTerminal(&box);
    // Puts a prompt in the terminal first, so the test can see that an echo is appended to what is
    // shown and that nothing is added when echo is off.
    session.core().pipeline.ProcessReceivedText(QStringLiteral("unit> "));
    ScriptedPrompts prompts;
    TextFileSender sender(session, &box, echo, prompts, nullptr);

    // One write a line with its CR; a long line in pieces.
    const QString longLine(600, QLatin1Char('L'));
    const QString path = writeFile(m_files, QStringLiteral("echo.txt"),
                                   QStringLiteral("Ёлка\r\n%1\nend").arg(longLine).toUtf8());
    QSignalSpy finished(&sender, &TextFileSender::finished);
    QVERIFY(sender.start(path));
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    QCOMPARE(finished.first().first().value<TextFileSender::Outcome>(),
             TextFileSender::Outcome::Completed);
    QCOMPARE(comm.written,
             QStringList({QStringLiteral("Ёлка\r"), longLine.left(256), longLine.mid(256, 256),
                          longLine.mid(512) + QStringLiteral("\r"), QStringLiteral("end")}));
    QCOMPARE(sender.sentCount(), sender.totalCount());

    // On screen each CR sent appears as CR LF, and the pieces of the long line join without a
    // break between them.
    const QString shown =
        echo ? QStringLiteral("unit> Ёлка\r\n%1\r\nend").arg(longLine) : QStringLiteral("unit> ");
    QCOMPARE(box.terminalText(), shown);
    QVERIFY(prompts.messages.isEmpty());
}

// The rate is the speed divided by the bits of one character: a start bit, the data bits, a parity
// bit unless parity is "n", and the stop bits. For "9600,E,8,2" that is 1 + 8 + 1 + 2 = 12 bits,
// so 800 a second.
void TextFileSenderTest::charactersPerSecond_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<qint64>("perSecond");
    QTest::newRow("9600,n,8,1: 10 bits") << QStringLiteral("9600,n,8,1") << qint64(960);
    QTest::newRow("9600,e,7,1: 10 bits") << QStringLiteral("9600,e,7,1") << qint64(960);
    QTest::newRow("9600,E,8,2: 12 bits") << QStringLiteral("9600,E,8,2") << qint64(800);
    // 1 + 8 + 2 = 11 bits give 19200 / 11 = 1745.45, and the fraction is dropped.
    QTest::newRow("19200,n,8,1.5: counted as 2") << QStringLiteral("19200,n,8,1.5") << qint64(1745);
    // Settings that cannot be read give 0, so a caller must check for it before dividing by the
    // rate.
    QTest::newRow("no speed") << QStringLiteral("fast,n,8,1") << qint64(0);
    QTest::newRow("not settings") << QString() << qint64(0);
}

void TextFileSenderTest::charactersPerSecond()
{
    QFETCH(QString, settings);
    QFETCH(qint64, perSecond);
    QCOMPARE(TextFileSender::charactersPerSecond(settings), perSecond);
}

void TextFileSenderTest::keepsToTheLineSpeed_data()
{
    QTest::addColumn<QString>("settings");
    QTest::addColumn<int>("afterOneSecond");
    // One piece at once, then 80 % of the characters the line carries:
    // whole lines of 10 characters within 256 + 768 and 256 + 640.
    QTest::newRow("9600,n,8,1") << QStringLiteral("9600,n,8,1") << 1020;
    // 12 bits a character give 800 a second, and 80 % of that is 640. With the first 256 this
    // makes 896, and whole lines of 10 stop at 890.
    QTest::newRow("9600,e,8,2") << QStringLiteral("9600,e,8,2") << 890;
}

void TextFileSenderTest::keepsToTheLineSpeed()
{
    QFETCH(QString, settings);
    QFETCH(int, afterOneSecond);
    // The stand-in's output queue is always empty, as a pseudo-terminal's.
    FakeSerialControl comm;
    comm.setSettings(settings);
    comm.setPortOpen(true);
    UnitSession session(comm);
    ScriptedPrompts prompts;
    bool echo = false;
    TextFileSender sender(session, nullptr, echo, prompts, nullptr);
    qint64 elapsedMs = 0;
    // The sender's pacing reads this variable, so its time moves only when the test changes it,
    // while its ticks keep running in real time. That keeps the expected counts exact on a slow
    // machine.
    sender.setElapsedClock([&elapsedMs] { return elapsedMs; });
    QByteArray lines;
    for (int i = 0; i < 300; ++i)
        lines += "123456789\n";
    const QString path = writeFile(m_files, QStringLiteral("paced.txt"), lines);
    QVERIFY(sender.start(path));

    // 25 lines fit in the first 256 characters; a 26th would make 260, so it has to wait although
    // the queue is empty.
    QTRY_COMPARE_WITH_TIMEOUT(sender.sentCount(), 250, 5000);
    // Ticks go by; the line has not had time for more.
    QTest::qWait(10 * TextFileSender::kTickMs);
    QCOMPARE(sender.sentCount(), 250);
    // One second passes in a single step, which allows the budget for that second and no more.
    elapsedMs = 1000;
    QTRY_COMPARE_WITH_TIMEOUT(sender.sentCount(), qsizetype(afterOneSecond), 5000);
    QTest::qWait(10 * TextFileSender::kTickMs);
    QCOMPARE(sender.sentCount(), qsizetype(afterOneSecond));
    // Each line is a write of its own, 10 characters with its CR, so 1020 characters are 102
    // writes.
    QCOMPARE(comm.written.size(), afterOneSecond / 10);
    // The file has 3000 characters and is far from done, so the transmission is ended by hand.
    sender.cancel();
}

void TextFileSenderTest::closingTheWindowStopsIt()
{
    PanelOnUnit panel;
    QVERIFY(panel.start());
    QByteArray lines;
    for (int i = 0; i < 200; ++i)
        lines += "line " + QByteArray::number(i) + "\n";
    const QString path = writeFile(m_files, QStringLiteral("closing.txt"), lines);
    panel.sender->setFileChooser([&path] { return path; });
    QSignalSpy finished(panel.sender, &TextFileSender::finished);
    panel.window.mnuSendText->trigger();
    // The window has to be closed in the middle of a transmission, so at least one byte must have
    // gone first.
    QTRY_VERIFY_WITH_TIMEOUT(panel.sender->sentCount() > 0, 5000);

    // The shutdown finds the output drained and nothing more coming, so
    // it asks nothing.
    QVERIFY(panel.window.close());
    // Read straight after close() returns: the window must stop the sender as part of closing and
    // not leave that to a later event.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().value<TextFileSender::Outcome>(),
             TextFileSender::Outcome::Cancelled);
    QVERIFY(!panel.sender->isSending());
    QVERIFY(!panel.comm.PortOpen());
    QVERIFY(panel.prompts.messages.isEmpty());
}

// Creates the application object and runs the private slots in the order they are declared, which
// is what keeps the window-closing test last.
QTEST_MAIN(TextFileSenderTest)
#include "tst_textfilesender.moc"
