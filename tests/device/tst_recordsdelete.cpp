/*
 * Checks the modal dialog that asks before records are deleted: its look, its place on the screen
 * and the one-letter request it leaves behind. The dialog answers through a string owned by the
 * caller: the delete button turns it into "g", and the other ways of closing leave it as it was.
 * buttons() shows the dialog directly, while the blocking confirmDeletion() is driven by a timer
 * armed beforehand, which clicks from inside the call.
 */
#include "Twips.h"
#include "frmRecordsDelete.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QtTest>

#include <functional>

namespace {

// Runs `act` on the modal dialog once it is on screen.
void whenDialogShown(std::function<void(frmRecordsDelete*)> act)
{
    // The timer has to be started before the call that blocks, since it fires in that call's own
    // event loop. It lives on the heap because it outlasts this function.
    auto* poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        auto* dialog = qobject_cast<frmRecordsDelete*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        // Stopped first, so that an event loop inside `act` can't run it twice; deleteLater()
        // because the timer is still emitting the signal that runs this lambda.
        poll->stop();
        poll->deleteLater();
        act(dialog);
    });
    poll->start();
}

} // namespace

class TestRecordsDelete : public QObject {
    Q_OBJECT
private slots:
    void designAndPlaces();
    void centredOnScreen();
    void buttons_data();
    void buttons();
    void confirmDeletionIsModal_data();
    void confirmDeletionIsModal();
};

void TestRecordsDelete::designAndPlaces()
{
    QString pending = QStringLiteral("c");
    frmRecordsDelete dialog(pending);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Подтверждение удаления"));
    QCOMPARE(dialog.size(), QSize(twips(4440), twips(1470)));
    // Equal limits mean the user can't resize the dialog.
    QCOMPARE(dialog.minimumSize(), dialog.maximumSize());
    const Qt::WindowFlags flags = dialog.windowFlags();
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowCloseButtonHint);

    QCOMPARE(dialog.Label1->text(), QStringLiteral("Внимание! "));
    QCOMPARE(dialog.Label1->geometry(), QRect(twips(1800), twips(120), twips(975), twips(255)));
    QCOMPARE(dialog.Label2->text(),
             QStringLiteral("Подтвердите удаление записей из памяти устройства!"));
    QCOMPARE(dialog.Label2->geometry(), QRect(twips(120), twips(480), twips(4215), twips(255)));
    QCOMPARE(dialog.OKButton->text(), QStringLiteral("Удалить"));
    QCOMPARE(dialog.OKButton->geometry(), QRect(twips(360), twips(960), twips(1695), twips(375)));
    QCOMPARE(dialog.CancelButton->text(), QStringLiteral("Отмена"));
    QCOMPARE(dialog.CancelButton->geometry(),
             QRect(twips(2400), twips(960), twips(1695), twips(375)));
}

void TestRecordsDelete::centredOnScreen()
{
    // The small parent near the corner tells two cases apart: a dialog centred on it would sit
    // close to that corner, while one 300 pixels wide on a 1920-pixel screen starting at 0 belongs
    // at x = (1920 - 300) / 2 = 810.
    QWidget parent;
    parent.setGeometry(10, 10, 200, 100);
    QString pending;
    frmRecordsDelete dialog(pending, &parent);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const QRect screen = dialog.screen()->geometry();
    QCOMPARE(dialog.pos(), QPoint(screen.left() + (screen.width() - dialog.width()) / 2,
                                  screen.top() + (screen.height() - dialog.height()) / 2));
}

void TestRecordsDelete::buttons_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("pendingAfter");
    QTest::newRow("delete") << "OKButton"
                            << "g";
    QTest::newRow("cancel") << "CancelButton"
                            << "e";
    QTest::newRow("title-bar-close") << "close"
                                     << "e";
    QTest::newRow("escape") << "escape"
                            << "e";
}

void TestRecordsDelete::buttons()
{
    QFETCH(QString, action);
    QFETCH(QString, pendingAfter);
    QString pending = QStringLiteral("e");
    frmRecordsDelete dialog(pending);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Other actions are object names of buttons, so the names in buttons_data() must match those
    // set in the dialog.
    if (action == QLatin1String("close"))
        dialog.close();
    else if (action == QLatin1String("escape"))
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        QTest::mouseClick(dialog.findChild<QPushButton*>(action), Qt::LeftButton);
    QVERIFY(!dialog.isVisible());
    QCOMPARE(pending, pendingAfter);
}

void TestRecordsDelete::confirmDeletionIsModal_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("pendingAfter");
    QTest::newRow("delete") << "OKButton"
                            << "g";
    QTest::newRow("cancel") << "CancelButton"
                            << "c";
}

void TestRecordsDelete::confirmDeletionIsModal()
{
    QFETCH(QString, button);
    QFETCH(QString, pendingAfter);
    QWidget window;
    window.show();
    QString pending = QStringLiteral("c");
    bool wasModal = false;
    // Capturing by reference relies on confirmDeletion() returning only after the click, while
    // these locals are still alive.
    whenDialogShown([&](frmRecordsDelete* dialog) {
        wasModal = dialog->isModal();
        dialog->findChild<QPushButton*>(button)->click();
    });
    frmRecordsDelete::confirmDeletion(&window, pending);
    QVERIFY(wasModal);
    QCOMPARE(pending, pendingAfter);
}

QTEST_MAIN(TestRecordsDelete)
#include "tst_recordsdelete.moc"
