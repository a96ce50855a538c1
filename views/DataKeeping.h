#pragma once

#include <QObject>

class DataRecorder;
class QAbstractItemView;
class QMenu;
class QWidget;
class RecordExport;
class UnitSession;
class UserPrompts;

// What the operator keeps of a session: the recording of every status reply
// to a CSV file and the alarm record table saved or copied. Puts its items
// into the view menu after a separator ("Запись данных в CSV...",
// "Остановить запись", "Сохранить журнал тревог...") and a context menu on
// the record grid. Nothing happens until the operator opens one of them.
class DataKeeping : public QObject {
    Q_OBJECT
public:
    DataKeeping(UnitSession& session, UserPrompts& prompts, QMenu* viewMenu,
                QAbstractItemView* recordGrid, QWidget* parent);

    DataRecorder& recorder() { return *m_recorder; }
    RecordExport& recordExport() { return *m_export; }

private:
    DataRecorder* m_recorder = nullptr;
    RecordExport* m_export = nullptr;
};
