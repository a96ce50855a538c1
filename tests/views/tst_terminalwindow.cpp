#include "FakeSerialControl.h"
#include "FrameCodec.h"
#include "LogFile.h"
#include "ProtocolCore.h"
#include "PtyPair.h"
#include "ReceivedTextPipeline.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "TerminalView.h"
#include "TerminalWindow.h"
#include "frmMain.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>

namespace {

// The widgets the Tab key visits in `window`, in their order.
QList<QWidget*> tabStops(QWidget* window)
{
    QList<QWidget*> stops;
    QWidget* widget = window;
    do {
        widget = widget->nextInFocusChain();
        if (widget->window() == window && (widget->focusPolicy() & Qt::TabFocus) &&
            !widget->focusProxy())
            stops.append(widget);
    } while (widget && widget != window);
    return stops;
}

// The main window on a pseudo-terminal of the test's own: the far end reads
// what the panel sends and writes what the unit would.
struct Panel {
    Panel()
    {
        SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), pty.devicePath());
    }
    PtyPair pty;
    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window{comm, prompts};
};

TerminalWindow* terminalWindowOf(frmMain& window)
{
    return window.findChild<TerminalWindow*>();
}

QAction* terminalItemOf(frmMain& window)
{
    return window.findChild<QAction*>(QStringLiteral("mnuTerminal"));
}

QDateTime at(const QString& time)
{
    return QDateTime(QDate(2024, 3, 1), QTime::fromString(time, QStringLiteral("HH:mm:ss")));
}

} // namespace

// The terminal box shown in a window of its own and put back where it was:
// the same widget, its text, keys and line, in view or out of it.
class TerminalWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void openShowsTheBoxAndClosingPutsItBack_data();
    void openShowsTheBoxAndClosingPutsItBack();
    void doubleClickHidesTheBoxInTheWindowToo();
    void timeStampsStayOutOfTheTextAndTheLog();
    void lineTimesFollowTheText();
    void statusLinesDoNotWrapAtTheFirstWidth();

private:
    QTemporaryDir m_config;
};

void TerminalWindowTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
}

void TerminalWindowTest::openShowsTheBoxAndClosingPutsItBack_data()
{
    QTest::addColumn<bool>("closedFromMenu");
    QTest::newRow("closed from the menu") << true;
    QTest::newRow("closed by the window's close button") << false;
}

void TerminalWindowTest::openShowsTheBoxAndClosingPutsItBack()
{
    QFETCH(bool, closedFromMenu);
    Panel p;
    QVERIFY(p.pty.isValid());
    QVERIFY(p.window.startUp());
    p.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.window));
    TerminalView* box = p.window.txtTerm;
    TerminalWindow* view = terminalWindowOf(p.window);
    QAction* item = terminalItemOf(p.window);
    QVERIFY(view && item);
    QCOMPARE(item->text(), QStringLiteral("Терминал"));
    QVERIFY(p.window.mnuView->actions().contains(item));
    QVERIFY(item->isCheckable() && !item->isChecked());

    // Where the main window keeps it: out of view, first in the keyboard
    // order, with the focus; received text goes in twice a second.
    QWidget* home = box->parentWidget();
    const QRect place = box->geometry();
    const QList<QWidget*> order = tabStops(&p.window);
    QCOMPARE(order.at((order.indexOf(box) + 1) % order.size()), p.window.Text[1]);
    QCOMPARE(p.window.focusWidget(), box);
    const QSize mainSize = p.window.size();
    QVERIFY(box->visibleRegion().isEmpty());
    p.window.core().pipeline.ProcessReceivedText(QStringLiteral("hello\r\n"));
    QCOMPARE(box->pendingRefreshMs(), TerminalView::kUnseenRefreshMs);
    box->showPendingText();

    item->trigger();
    QVERIFY(item->isChecked());
    QVERIFY(view->isOpen());
    QVERIFY(QTest::qWaitForWindowExposed(view));
    QCOMPARE(box->window(), view);
    QVERIFY(box->isVisible());
    QVERIFY(!box->visibleRegion().isEmpty());
    QCOMPARE(box->terminalText(), QStringLiteral("hello\r\n"));
    QCOMPARE(view->windowTitle(), QStringLiteral("Терминал"));
    QCOMPARE(p.window.size(), mainSize);
    // Resizable, and the box follows the window.
    view->resize(700, 500);
    QTRY_VERIFY(box->width() > 600);

    // Text from the unit arrives through the real line and the pipeline;
    // on screen, it goes in at the fast refresh.
    p.pty.write("world\r\n");
    QTRY_COMPARE(box->terminalText(), QStringLiteral("hello\r\nworld\r\n"));
    p.window.core().pipeline.ProcessReceivedText(QStringLiteral("> "));
    QCOMPARE(box->pendingRefreshMs(), TerminalView::kRefreshMs);
    box->showPendingText();
    const QString shown = QStringLiteral("hello\r\nworld\r\n> ");
    QCOMPARE(box->terminalText(), shown);

    // Typed keys go to the unit as before; with echo off the box is unchanged.
    QVERIFY(!p.window.LocalEcho);
    QTest::keyClicks(box, QStringLiteral("zz"));
    QTest::keyClick(box, Qt::Key_Return);
    const QByteArray sent =
        p.pty.readUntil([](const QByteArray& bytes) { return bytes.contains("zz\r"); }, 5000);
    QVERIFY2(sent.contains("zz\r"), sent.constData());
    QCOMPARE(box->terminalText(), shown);

    if (closedFromMenu)
        item->trigger();
    else
        QVERIFY(view->close());
    QVERIFY(!item->isChecked());
    QVERIFY(!view->isOpen());
    QVERIFY(!view->isVisible());
    QCOMPARE(box->parentWidget(), home);
    QCOMPARE(box->geometry(), place);
    QVERIFY(!box->isHidden());
    QCOMPARE(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(tabStops(&p.window), order);
    QCOMPARE(p.window.focusWidget(), box);
    QCOMPARE(p.window.size(), mainSize);
    QCOMPARE(box->terminalText(), shown);
    // Out of view again: the slow refresh.
    QVERIFY(box->visibleRegion().isEmpty());
    p.window.core().pipeline.ProcessReceivedText(QStringLiteral("!"));
    QCOMPARE(box->pendingRefreshMs(), TerminalView::kUnseenRefreshMs);
    QCOMPARE(box->terminalText(), shown + QStringLiteral("!"));

    // It opens again as it did; a focus the operator put elsewhere in the
    // main window meanwhile stays there.
    item->trigger();
    QCOMPARE(box->window(), view);
    p.window.Text[4]->setFocus();
    item->trigger();
    QCOMPARE(box->parentWidget(), home);
    QCOMPARE(tabStops(&p.window), order);
    QCOMPARE(p.window.focusWidget(), p.window.Text[4]);
    QVERIFY(p.prompts.messages.isEmpty());
}

void TerminalWindowTest::doubleClickHidesTheBoxInTheWindowToo()
{
    Panel p;
    QVERIFY(p.window.startUp());
    p.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.window));
    TerminalView* box = p.window.txtTerm;
    TerminalWindow* view = terminalWindowOf(p.window);
    p.window.core().pipeline.ProcessReceivedText(QStringLiteral("kept\r\n"));
    view->openTerminal();
    QVERIFY(QTest::qWaitForWindowExposed(view));
    auto* hint = view->findChild<QLabel*>(QStringLiteral("hiddenHint"));
    QVERIFY(hint);
    QVERIFY(!hint->isVisible());

    QTest::mouseDClick(box->viewport(), Qt::LeftButton);
    QVERIFY(box->isHidden());
    QVERIFY(hint->isVisible());
    // A click in the terminal window brings it back, as one on the main
    // window's background does.
    QTest::mouseClick(hint, Qt::LeftButton);
    QVERIFY(!box->isHidden());
    QVERIFY(!hint->isVisible());

    QTest::mouseDClick(box->viewport(), Qt::LeftButton);
    QVERIFY(box->isHidden());
    QTest::mouseClick(p.window.centralWidget(), Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(!box->isHidden());
    QCOMPARE(box->window(), view);
    QCOMPARE(box->terminalText(), QStringLiteral("kept\r\n"));

    // Hidden when the window closes: back home it is as it was before.
    QTest::mouseDClick(box->viewport(), Qt::LeftButton);
    view->closeTerminal();
    QVERIFY(!box->isHidden());
    QCOMPARE(box->window(), &p.window);
}

void TerminalWindowTest::timeStampsStayOutOfTheTextAndTheLog()
{
    Panel p;
    QVERIFY(p.window.startUp());
    p.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.window));
    TerminalView* box = p.window.txtTerm;
    TerminalWindow* view = terminalWindowOf(p.window);
    QDateTime now = at(QStringLiteral("09:00:00"));
    view->lineTimes().setClock([&now] { return now; });

    QTemporaryDir logDir;
    const QString logPath = logDir.filePath(QStringLiteral("unit.log"));
    p.window.log().setFileChooser([&logPath] { return logPath; });
    p.window.mnuOpenLog->trigger();
    QVERIFY(p.window.log().isLogOpen());

    const auto receive = [&](const QString& text, const QString& time) {
        now = at(time);
        p.window.core().pipeline.ProcessReceivedText(text);
        box->showPendingText();
    };
    receive(QStringLiteral("first\r\n"), QStringLiteral("09:00:00"));
    receive(QStringLiteral("sec"), QStringLiteral("09:00:05"));
    // A line goes on in a later chunk: it began when its first part came.
    receive(QStringLiteral("ond\r\nthird\r\n"), QStringLiteral("09:01:10"));

    view->openTerminal();
    QVERIFY(QTest::qWaitForWindowExposed(view));
    QVERIFY(view->visibleStamps().isEmpty());
    auto* check = view->findChild<QCheckBox*>(QStringLiteral("chkTimeStamps"));
    QVERIFY(check);
    QCOMPARE(check->text(), QStringLiteral("Время приёма строк"));
    check->click();
    QVERIFY(view->timeStampsShown());
    auto* margin = view->findChild<QWidget*>(QStringLiteral("stampMargin"));
    QVERIFY(margin && margin->isVisible());
    // The empty line after the last break has no time yet.
    QCOMPARE(view->visibleStamps(),
             QStringList({QStringLiteral("09:00:00"), QStringLiteral("09:00:05"),
                          QStringLiteral("09:01:10"), QString()}));

    const QString received = QStringLiteral("first\r\nsecond\r\nthird\r\n");
    QCOMPARE(box->terminalText(), received);
    p.window.mnuCloseLog->trigger();
    QFile log(logPath);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QCOMPARE(log.readAll(), received.toLatin1());

    view->setTimeStampsShown(false);
    QVERIFY(!margin->isVisible());
    QVERIFY(view->visibleStamps().isEmpty());
    view->closeTerminal();
}

void TerminalWindowTest::lineTimesFollowTheText()
{
    // The box with the pipeline's own trimming: the times stay with their
    // lines while the front of the text is dropped again and again.
    FakeSerialControl comm;
    bool echo = false;
    TerminalView box(comm, echo);
    ReceivedTextPipeline pipeline;
    pipeline.setTerminal(&box);
    const QDateTime start = at(QStringLiteral("10:00:00"));
    QDateTime now = start;
    LineTimes times(box.document(), [&now] { return now; });

    // Each line names its number at both ends, so that a line cut at its
    // front is still known by its end.
    constexpr int kLines = 900;
    for (int line = 0; line < kLines; ++line) {
        now = start.addSecs(line);
        const QString number = QStringLiteral("%1").arg(line, 4, 10, QLatin1Char('0'));
        pipeline.ProcessReceivedText(number + QStringLiteral(" ........................ ") +
                                     number + QStringLiteral("\r\n"));
        // Some chunks wait for the box's refresh together, as on screen.
        if (line % 3 != 0)
            box.showPendingText();
    }
    box.showPendingText();
    QVERIFY(box.textLength() <= ReceivedTextPipeline::kTerminalLimit + 100);
    QVERIFY(box.textLength() >= ReceivedTextPipeline::kTerminalLimit - 4096);

    int checked = 0;
    for (QTextBlock block = box.document()->begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        if (text.isEmpty()) {
            QCOMPARE(times.lineStart(block.blockNumber()), qint64(0));
            continue;
        }
        // A front cut too short to name its line.
        if (text.size() < 4)
            continue;
        bool ok = false;
        const int line = text.right(4).toInt(&ok);
        QVERIFY2(ok, qPrintable(text));
        // A chunk that waited for the refresh is stamped when it went in:
        // with the next line's time.
        const int stampedWith = line % 3 == 0 ? line + 1 : line;
        QCOMPARE(times.lineStart(block.blockNumber()),
                 start.addSecs(stampedWith).toMSecsSinceEpoch());
        ++checked;
    }
    QVERIFY(checked > 300);
}

void TerminalWindowTest::statusLinesDoNotWrapAtTheFirstWidth()
{
    Panel p;
    QVERIFY(p.window.startUp());
    p.window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&p.window));
    TerminalView* box = p.window.txtTerm;
    TerminalWindow* view = terminalWindowOf(p.window);

    // Status and record replies as the unit sends them, the widest first.
    const QString status =
        buildFrame(QStringLiteral("c +00EB 06 32 15 15 00C8 00FA 15 000E10 000258 012C      "
                                  "21/11/10 09:05:03"));
    const QString record = buildFrame(QStringLiteral("d 21/11/10 09:05:03 81 +00EB"));
    for (int i = 0; i < 3; ++i)
        p.window.core().pipeline.ProcessReceivedText(status + QStringLiteral("\r\n") + record +
                                                     QStringLiteral("\r\n"));
    box->showPendingText();

    view->openTerminal();
    QVERIFY(QTest::qWaitForWindowExposed(view));
    view->setTimeStampsShown(true);
    QCoreApplication::processEvents();
    for (QTextBlock block = box->document()->begin(); block.isValid(); block = block.next()) {
        if (block.text().isEmpty())
            continue;
        QVERIFY(block.layout());
        QVERIFY2(block.layout()->lineCount() == 1,
                 qPrintable(QStringLiteral("%1 wraps into %2 lines at %3 px")
                                .arg(block.text())
                                .arg(block.layout()->lineCount())
                                .arg(view->width())));
    }
    view->closeTerminal();
}

QTEST_MAIN(TerminalWindowTest)
#include "tst_terminalwindow.moc"
