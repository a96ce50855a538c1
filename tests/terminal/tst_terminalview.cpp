/*
 * Sends synthetic key, input-method and mouse events to a terminal view and compares the box's
 * text, the caret and what reached the port with the expected results. The table-driven tests open
 * a real serial control on a pseudo-terminal and read the bytes at its other end; the remaining
 * two use a fake control, which can refuse writes and records what was written. The real control
 * finds its device through a stored port map, so the folder for that store has to be set before
 * the first table-driven test writes to it.
 */
#include "FakeSerialControl.h"
#include "PtyPair.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "TerminalView.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

namespace {

// Caret position counted as the pipeline counts: a line break is two
// characters. Received text waiting for the box's refresh is put in first.
int caretOf(const TerminalView& view)
{
    // The cast is there because the helper takes a const view while showing pending text changes
    // it. Without this call the caret would be measured before waiting text had gone in.
    const_cast<TerminalView&>(view).showPendingText();
    const QTextCursor cursor = view.textCursor();
    // A text cursor counts a block break as one character, so one more is added for each break
    // before the caret. In "a\r\nb" with the caret before "b", position 2 plus block number 1
    // gives 3.
    return cursor.position() + cursor.block().blockNumber();
}

// Types the characters of `keys` one key press each. "\r" is Enter, "\b"
// Backspace, and U+2190 the Left arrow key.
void type(QWidget* widget, const QString& keys)
{
    // Going by UCS-4 code makes a character such as U+1F600 one key press whose text holds both
    // surrogates, rather than two presses with half a character each.
    for (const char32_t code : keys.toUcs4()) {
        // The key stays 0 for characters without a branch below, Cyrillic letters for instance;
        // the view then has just the event's text to go by.
        int key = 0;
        QString text = QString::fromUcs4(&code, 1);
        if (code == U'\r') {
            key = Qt::Key_Return;
        } else if (code == U'\b') {
            key = Qt::Key_Backspace;
        } else if (code == U'\x2190') {
            key = Qt::Key_Left;
            // A real arrow key carries no text. Leaving U+2190 in the event would make it look
            // like a printable character to be sent.
            text.clear();
        } else if (code < 0x80 && QChar(code).isLetterOrNumber()) {
            // Qt's codes for letter and digit keys equal the upper-case ASCII codes, so "x" is
            // pressed as 0x58 (Key_X) while its text stays lower case.
            key = QChar(code).toUpper().unicode();
        }
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
        QApplication::sendEvent(widget, &release);
    }
}

} // namespace

class TestTerminalView : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void typedKeys_data();
    void typedKeys();
    void committedText_data();
    void committedText();
    void refusedKeyStaysInBox();
    void doubleClickHidesAndShowKeepsText();

private:
    // Lives as long as the test object, so the settings folder exists through all the tests and is
    // removed when the object goes.
    QTemporaryDir m_config;
};

void TestTerminalView::initTestCase()
{
    // The port-to-device map lives in the per-user store: keep it in a folder of our own.
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
}

// `sent` leaves out the marker that the test adds itself. `caretAfter` counts as caretOf() does,
// with a line break as two characters.
void TestTerminalView::typedKeys_data()
{
    QTest::addColumn<bool>("portOpen");
    QTest::addColumn<bool>("echo");
    QTest::addColumn<int>("caret");
    QTest::addColumn<QString>("keys");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("caretAfter");

    // The box holds "ab" with the caret at `caret` before the keys.
    QTest::newRow("port closed: key inserted at caret, nothing sent")
        << false << false << 1 << "x" << QByteArray() << "axb" << 2;
    QTest::newRow("port closed: backspace deletes")
        << false << false << 2 << "\b" << QByteArray() << "a" << 1;
    // Splitting "ab" after "a" puts the caret past "a" and the two-character break: 1 + 2 = 3.
    QTest::newRow("port closed: enter breaks the line")
        << false << false << 1 << "\r" << QByteArray() << "a\r\nb" << 3;
    QTest::newRow("echo off: key sent, box unchanged, caret to end")
        << true << false << 0 << "x" << QByteArray("x") << "ab" << 2;
    QTest::newRow("echo off: keys sent one byte each")
        << true << false << 1 << "hi" << QByteArray("hi") << "ab" << 2;
    QTest::newRow("echo off: enter sends CR alone")
        << true << false << 0 << "\r" << QByteArray("\r") << "ab" << 2;
    QTest::newRow("echo off: backspace sends code 8, deletes nothing")
        << true << false << 2 << "\b" << QByteArray("\b") << "ab" << 2;
    // These are the Windows-1251 codes of the two letters. Sending UTF-8 would give four bytes
    // here instead of two.
    QTest::newRow("echo off: Cyrillic as its code-page byte")
        << true << false << 0 << "жЖ" << QByteArray("\xE6\xC6") << "ab" << 2;
    // The emoji takes two UTF-16 units, yet one "?" is expected for it: the replacement must go by
    // character, or three would arrive.
    QTest::newRow("echo off: characters without a single byte go as one ? each")
        << true << false << 0 << QStringLiteral("ñ\U0001F600") << QByteArray("??") << "ab" << 2;
    // Unlike a key that is sent, the arrow does not throw the caret to the end: it goes from 2 to
    // 1.
    QTest::newRow("echo off: arrow key moves the caret, nothing sent")
        << true << false << 2 << QStringLiteral("\u2190") << QByteArray() << "ab" << 1;
    QTest::newRow("echo on: key sent and shown at caret")
        << true << true << 1 << "x" << QByteArray("x") << "axb" << 2;
    QTest::newRow("echo on: backspace sends code 8 and deletes")
        << true << true << 2 << "\b" << QByteArray("\b") << "a" << 1;
    QTest::newRow("echo on: enter sends CR alone and breaks the line")
        << true << true << 2 << "\r" << QByteArray("\r") << "ab\r\n"
        << 4;
}

// Each row gets its own line, control and view. The order matters: store the device path, choose
// and open the port, show the view, fill it and place the caret, then type.
void TestTerminalView::typedKeys()
{
    QFETCH(bool, portOpen);
    QFETCH(bool, echo);
    QFETCH(int, caret);
    QFETCH(QString, keys);
    QFETCH(QByteArray, sent);
    QFETCH(QString, text);
    QFETCH(int, caretAfter);

    PtyPair line;
    QVERIFY(line.isValid());
    // Port 13 is looked up under "Com13". The pseudo-terminal is new for each row, so the entry is
    // rewritten before the port is chosen and opened.
    QVERIFY(
        SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), line.devicePath()));
    SerialControl comm;
    comm.setCommPort(13);
    if (portOpen)
        comm.setPortOpen(true);

    bool localEcho = echo;
    QWidget window;
    TerminalView view(comm, localEcho, &window);
    view.move(0, 0);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view.replaceSelection(QStringLiteral("ab"));
    view.setCaret(caret);

    type(&view, keys);

    QCOMPARE(view.terminalText(), text);
    QCOMPARE(caretOf(view), caretAfter);
    QVERIFY(!view.textCursor().hasSelection());
    if (portOpen) {
        // A marker after the keys: what comes before it is all the keys sent.
        comm.Output(QStringLiteral("#"));
        // Reading stops at the marker. A row that sends nothing must yield exactly "#", so a stray
        // byte shows up as a difference without waiting out a timeout to prove silence.
        const QByteArray received =
            line.readUntil([](const QByteArray& b) { return b.endsWith('#'); }, 10000);
        QCOMPARE(received, sent + '#');
        comm.setPortOpen(false);
    }
}

void TestTerminalView::committedText_data()
{
    QTest::addColumn<bool>("portOpen");
    QTest::addColumn<bool>("echo");
    QTest::addColumn<QString>("committed");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("text");

    // The box holds "ab" with the caret after "a"; an input method or a
    // dead key commits the text.
    QTest::newRow("port closed: inserted at caret, nothing sent")
        << false << false << QStringLiteral("é") << QByteArray() << QStringLiteral("aéb");
    // Windows-1251 has no "é" but does have "ё" (0xB8), hence "?" in this row and a real byte in
    // the next.
    QTest::newRow("echo off: sent as ? (no byte in the code page), box unchanged")
        << true << false << QStringLiteral("é") << QByteArray("?") << QStringLiteral("ab");
    QTest::newRow("echo off: Cyrillic sent as its code-page byte")
        << true << false << QStringLiteral("ё") << QByteArray("\xB8") << QStringLiteral("ab");
    QTest::newRow("echo off: several characters, one byte each")
        << true << false << QStringLiteral("жé") << QByteArray("\xE6?") << QStringLiteral("ab");
    QTest::newRow("echo on: sent and shown at caret")
        << true << true << QStringLiteral("é") << QByteArray("?") << QStringLiteral("aéb");
}

// Follows the same steps as typedKeys(), but the text arrives as one commit event, which may hold
// several characters and brings no key press with it.
void TestTerminalView::committedText()
{
    QFETCH(bool, portOpen);
    QFETCH(bool, echo);
    QFETCH(QString, committed);
    QFETCH(QByteArray, sent);
    QFETCH(QString, text);

    PtyPair line;
    QVERIFY(line.isValid());
    QVERIFY(
        SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), line.devicePath()));
    SerialControl comm;
    comm.setCommPort(13);
    if (portOpen)
        comm.setPortOpen(true);
    bool localEcho = echo;
    QWidget window;
    TerminalView view(comm, localEcho, &window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view.replaceSelection(QStringLiteral("ab"));
    view.setCaret(1);

    // The event has no preedit text, just the commit string, as when a composition has been
    // finished.
    QInputMethodEvent commit;
    commit.setCommitString(committed);
    QApplication::sendEvent(&view, &commit);

    QCOMPARE(view.terminalText(), text);
    if (portOpen) {
        // With echo off the caret must have moved from 1 to the end even though the box did not
        // change; both sides of the comparison count a line break as two characters.
        if (!echo)
            QCOMPARE(caretOf(view), view.textLength());
        comm.Output(QStringLiteral("#"));
        const QByteArray received =
            line.readUntil([](const QByteArray& b) { return b.endsWith('#'); }, 10000);
        QCOMPARE(received, sent + '#');
    }
}

// A key the port refuses is put in the box although echo is off, so what was typed is not lost,
// and the reason is signalled once. The fake control is switched between refusing and accepting to
// show that the next key is sent normally.
void TestTerminalView::refusedKeyStaysInBox()
{
    FakeSerialControl comm;
    comm.setPortOpen(true);
    comm.refuseWrites = true;
    const bool localEcho = false;
    TerminalView view(comm, localEcho);
    view.replaceSelection(QStringLiteral("ab"));
    QSignalSpy refused(&view, &TerminalView::outputRefused);

    type(&view, QStringLiteral("x"));

    QCOMPARE(refused.count(), 1);
    QCOMPARE(refused.at(0).at(0).toString(), comm.refuseReason);
    QVERIFY(comm.written.isEmpty());
    QCOMPARE(view.terminalText(), QStringLiteral("abx"));

    comm.refuseWrites = false;
    type(&view, QStringLiteral("y"));
    QCOMPARE(comm.written, QStringList{QStringLiteral("y")});
    // "y" was accepted, and with echo off an accepted key is not shown, so the box still ends in
    // the refused "x".
    QCOMPARE(view.terminalText(), QStringLiteral("abx"));
    QCOMPARE(refused.count(), 1);
}

void TestTerminalView::doubleClickHidesAndShowKeepsText()
{
    FakeSerialControl comm;
    const bool localEcho = false;
    QWidget window;
    window.resize(600, 400);
    TerminalView view(comm, localEcho, &window);
    view.setGeometry(10, 10, 300, 200);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    view.replaceSelection(QStringLiteral("line one\r\nline two"));
    view.setCaret(3);

    // The click goes to the viewport because a scroll area's mouse events arrive there, not at the
    // outer widget.
    QTest::mouseDClick(view.viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    // isHidden() reports that the view itself was hidden; a negated isVisible() would also hold if
    // just the window were not on screen.
    QVERIFY(view.isHidden());
    QCOMPARE(view.terminalText(), QStringLiteral("line one\r\nline two"));

    // Received text still goes in while the box is hidden.
    view.setCaret(view.textLength());
    view.replaceSelection(QStringLiteral("!"));

    view.show();
    QVERIFY(view.isVisible());
    QCOMPARE(view.terminalText(), QStringLiteral("line one\r\nline two!"));
}

QTEST_MAIN(TestTerminalView)
#include "tst_terminalview.moc"
