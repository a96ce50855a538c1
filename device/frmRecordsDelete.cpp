/*
 * Asks for confirmation in a small fixed-size dialog whose answer is a write to a string the
 * caller owns. The constructor binds that string by reference, lays out labels and buttons from
 * twip coordinates and centres the window. The static entry point runs it all in one blocking
 * call, so the string has to outlive the dialog.
 */
#include "frmRecordsDelete.h"

#include "Twips.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

namespace {

QRect twipsRect(int left, int top, int width, int height)
{
    return QRect(twips(left), twips(top), twips(width), twips(height));
}

} // namespace

frmRecordsDelete::frmRecordsDelete(QString& PendingRequest, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                          Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_pendingRequest(PendingRequest)
{
    setObjectName(QStringLiteral("frmRecordsDelete"));
    setWindowTitle(QStringLiteral("Подтверждение удаления"));
    setFixedSize(twips(4440), twips(1470));

    Label1 = new QLabel(QStringLiteral("Внимание! "), this);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setGeometry(twipsRect(1800, 120, 975, 255));

    Label2 = new QLabel(QStringLiteral("Подтвердите удаление записей из памяти устройства!"), this);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setGeometry(twipsRect(120, 480, 4215, 255));

    OKButton = new QPushButton(QStringLiteral("Удалить"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    OKButton->setGeometry(twipsRect(360, 960, 1695, 375));

    CancelButton = new QPushButton(QStringLiteral("Отмена"), this);
    CancelButton->setObjectName(QStringLiteral("CancelButton"));
    CancelButton->setGeometry(twipsRect(2400, 960, 1695, 375));

    // The request is stored before accept() closes the dialog, so the caller finds it set once
    // exec() returns.
    connect(OKButton, &QPushButton::clicked, this, [this] {
        m_pendingRequest = QStringLiteral("g");
        accept();
    });
    connect(CancelButton, &QPushButton::clicked, this, &QDialog::reject);

    // Comes after setFixedSize(), because the centring reads width() and height().
    centreOnScreen();
}

void frmRecordsDelete::centreOnScreen()
{
    QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // left() and top() matter on a second monitor: a dialog 300 wide on a 1920-wide screen
    // starting at x = 1920 goes to 1920 + 810 = 2730.
    const QRect area = screen->geometry();
    // Moving before the first show also keeps Qt from placing the dialog
    // over its parent instead.
    move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
}

void frmRecordsDelete::confirmDeletion(QWidget* parent, QString& PendingRequest)
{
    frmRecordsDelete dialog(PendingRequest, parent);
    dialog.exec();
}
