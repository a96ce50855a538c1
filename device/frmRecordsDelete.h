#pragma once

#include <QDialog>
#include <QString>

class QLabel;
class QPushButton;

// The confirmation before the unit's alarm records are deleted. "Удалить"
// queues the deletion request "g"; "Отмена" and the title bar's close button
// leave the pending request as it is. The dialog never talks to the unit.
class frmRecordsDelete : public QDialog {
    Q_OBJECT
public:
    explicit frmRecordsDelete(QString& PendingRequest, QWidget* parent = nullptr);

    // Shows the dialog modally; receive and timer events go on underneath.
    static void confirmDeletion(QWidget* parent, QString& PendingRequest);

    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QPushButton* OKButton = nullptr;
    QPushButton* CancelButton = nullptr;

private:
    void centreOnScreen();

    QString& m_pendingRequest;
};
