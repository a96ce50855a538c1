#include "DataKeeping.h"
#include "DataRecorder.h"
#include "FakeSerialControl.h"
#include "FrameCodec.h"
#include "RecordExport.h"
#include "RecordGrid.h"
#include "ScriptedPrompts.h"
#include "frmMain.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDir>
#include <QMenu>
#include <QTemporaryDir>
#include <QtTest>

// The recording and the record export as the main window carries them:
// their items in "&Вид", the grid's context menu, and a recording that
// the window's shutdown leaves whole on the disk.
class KeepingWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void menuItemsInOrder();
    void recordFromTheWindow();
    void gridContextMenu();

private:
    QTemporaryDir m_dir;
};

namespace {

QByteArray statusReply()
{
    return buildFrame(QStringLiteral("c +00EB 06 32 03 05 00C8 00FA 15 000E10 000258 012C      "
                                     "21/11/10 09:05:03"))
               .toLatin1() +
           '\n';
}

struct Window {
    FakeSerialControl comm;
    ScriptedPrompts prompts;
    frmMain window{comm, prompts};

    Window()
    {
        window.setPropertiesShower([](bool) {});
    }
    DataKeeping* keeping() const { return window.findChild<DataKeeping*>(); }
};

} // namespace

void KeepingWindowTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // An empty settings store: the defaults apply at start-up.
    qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
}

void KeepingWindowTest::menuItemsInOrder()
{
    Window w;
    QStringList texts;
    for (const QAction* action : w.window.mnuView->actions())
        texts.append(action->isSeparator() ? QStringLiteral("-") : action->text());
    QCOMPARE(texts.mid(texts.size() - 4),
             (QStringList{QStringLiteral("-"), QStringLiteral("Запись данных в CSV..."),
                          QStringLiteral("Остановить запись"),
                          QStringLiteral("Сохранить журнал тревог...")}));
    // A separator that would open the menu is not shown.
    QVERIFY(w.window.mnuView->separatorsCollapsible());
    QVERIFY(w.keeping());
    QVERIFY(w.keeping()->recorder().startAction()->isEnabled());
    QVERIFY(!w.keeping()->recorder().stopAction()->isEnabled());
}

void KeepingWindowTest::recordFromTheWindow()
{
    const QString path = QDir(m_dir.path()).filePath(QStringLiteral("window.csv"));
    QByteArray rows;
    {
        Window w;
        QVERIFY(w.window.startUp());
        DataRecorder& recorder = w.keeping()->recorder();
        recorder.setFileChooser([path] { return path; });
        recorder.startAction()->trigger();
        QVERIFY(recorder.isRecording());
        QVERIFY(!recorder.startAction()->isEnabled());

        w.comm.receive(statusReply());
        w.comm.receive(statusReply());
        // The panel is written as ever.
        QCOMPARE(w.window.fieldText(11), QStringLiteral("ОСНОВНОЙ РАБОТА ТРЕВОГА_С "));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        rows = file.readAll();
        QCOMPARE(rows.count('\n'), 3); // the header and two rows, there at once
        QVERIFY(w.window.shutDown());
    }
    // The window gone, the file holds what was written, nothing more.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), rows);
}

void KeepingWindowTest::gridContextMenu()
{
    Window w;
    QVERIFY(w.window.startUp());
    w.window.show();
    w.comm.receive(statusReply());
    RecordGrid* grid = w.window.MSFlexGrid1;
    QVERIFY(grid->isVisible());
    QCOMPARE(grid->contextMenuPolicy(), Qt::CustomContextMenu);

    const QPoint inViewport(grid->columnViewportPosition(2) + 4, grid->rowHeight(0) + 4);
    QContextMenuEvent event(QContextMenuEvent::Mouse, inViewport,
                            grid->viewport()->mapToGlobal(inViewport));
    QApplication::sendEvent(grid->viewport(), &event);
    QMenu* menu = w.keeping()->recordExport().contextMenu();
    QVERIFY(menu->isVisible());
    menu->hide();
    QVERIFY(w.window.shutDown());
}

QTEST_MAIN(KeepingWindowTest)
#include "tst_keepingwindow.moc"
