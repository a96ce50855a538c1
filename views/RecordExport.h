#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class AlarmRecords;
class QAbstractItemView;
class QAction;
class QMenu;
class QWidget;
class UnitSession;
class UserPrompts;

// The alarm record table kept outside the panel: "Сохранить журнал
// тревог..." saves it as a CSV file, and "Копировать" in the record grid's
// context menu puts it on the clipboard as tab-separated text.
//
// Both take the rows as the table holds them, which is what the grid shows:
// a row the unit has not sent since the table was set up has its number
// and empty cells. The file is UTF-8 with a byte order mark, RFC 4180,
// lines ending CR LF, the temperature a number with a decimal point; the
// clipboard has the grid's texts as shown (the locale's decimal separator,
// as a spreadsheet of the same locale reads them). In both a last column
// marks the newest record ("да"). Saving is refused with a message while
// the table has not been read, is being read or holds no records.
class RecordExport : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kSaveCaption = "Сохранить журнал тревог...";
    static constexpr const char* kCopyCaption = "Копировать";
    static constexpr const char* kDialogTitle = "Сохранить журнал тревог";

    // Returns the chosen full path, or the empty text when the operator cancelled.
    using FileChooser = std::function<QString()>;

    RecordExport(UnitSession& session, UserPrompts& prompts, QWidget* dialogParent = nullptr,
                 QObject* parent = nullptr);
    ~RecordExport() override;

    QAction* saveAction() const { return m_saveAction; }
    QAction* copyAction() const { return m_copyAction; }
    // The grid's context menu: "Копировать" and "Сохранить журнал тревог...".
    QMenu* contextMenu() const { return m_menu.get(); }

    // Gives `grid`, and the views that lie over it (its fixed header row and
    // number column), the context menu on a right-click.
    void installContextMenu(QAbstractItemView* grid);

    // The menu command: checks the table, chooses a file, asks before
    // replacing one, writes it whole (the old file stays until the new one
    // is complete).
    void saveRecords();
    // The table, header row included, as tab-separated text on the clipboard.
    void copyRecords();

    void setFileChooser(FileChooser chooser) { m_chooser = std::move(chooser); }

    static QStringList csvHeaderFields();
    // The file's text (without the byte order mark).
    static QString csvText(const AlarmRecords& records);
    // The clipboard's text: one line per grid row, cells separated by tabs.
    static QString tabSeparatedText(const AlarmRecords& records);

private:
    // Why the table cannot be saved now, or the empty text.
    QString notReady() const;
    bool writeFile(const QString& path);

    UnitSession& m_session;
    UserPrompts& m_prompts;
    QWidget* m_dialogParent = nullptr;
    QAction* m_saveAction = nullptr;
    QAction* m_copyAction = nullptr;
    std::unique_ptr<QMenu> m_menu;
    FileChooser m_chooser;
    int m_loadRead = 0;
    int m_loadTotal = 0;
};
