#pragma once

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QAction;
class QMenu;
class QWidget;
class UnitSession;
class UserPrompts;
struct UnitStatus;

// Records every status reply of the unit as one row of a CSV file of the
// operator's choice, from "Запись данных в CSV..." until "Остановить запись".
//
// The file is UTF-8 with a byte order mark, comma-separated with RFC 4180
// quoting, lines ending CR LF, one header row; numbers are in the unit's
// quantities (degrees, seconds) with a decimal point whatever the locale.
// Each row goes to the file as it comes, unbuffered, so another program can
// read it at once. A write that fails asks Retry or Cancel, as the log does;
// a part of the row that went in is cut back off first, so a retried row
// stands in the file once and the rows before it are never touched. Cancel
// ends the recording.
//
// An existing file may be replaced, or appended to when its first line is
// this recording's header; any other file is refused for appending.
class DataRecorder : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kStartCaption = "Запись данных в CSV...";
    static constexpr const char* kStopCaption = "Остановить запись";
    static constexpr const char* kDialogTitle = "Запись данных в CSV";
    // Rows that wait while a failed write's box is up; newer ones are dropped.
    static constexpr int kWaitingLimit = 4096;

    // Returns the chosen full path, or the empty text when the operator cancelled.
    using FileChooser = std::function<QString()>;
    // Makes the (unopened) file object for a path.
    using FileFactory = std::function<std::unique_ptr<QFile>(const QString& path)>;

    DataRecorder(UnitSession& session, UserPrompts& prompts, QWidget* dialogParent = nullptr,
                 QObject* parent = nullptr);
    ~DataRecorder() override;

    // "Запись данных в CSV..." (enabled while not recording) and "Остановить
    // запись" (enabled while recording).
    QAction* startAction() const { return m_startAction; }
    QAction* stopAction() const { return m_stopAction; }

    // Choose a file, ask before replacing or appending, write the header to
    // a new file and record from the next status reply on.
    void startRecording();
    // Closes the file; does nothing while not recording.
    void stopRecording();

    bool isRecording() const { return m_file != nullptr; }
    QString fileName() const { return m_file ? m_file->fileName() : QString(); }

    void setFileChooser(FileChooser chooser) { m_chooser = std::move(chooser); }
    void setFileFactory(FileFactory factory) { m_factory = std::move(factory); }

    // The column names, in the order of the row's fields.
    static QStringList headerFields();
    // The header row as it stands in the file, CR LF included.
    static QString headerRecord();
    // One status reply as a row, CR LF included.
    static QString statusRecord(const UnitStatus& status);

signals:
    void recordingChanged(bool recording);

private:
    enum class Existing { Empty, SameHeader, OtherContent, Unreadable };

    void record(const UnitStatus& status);
    // Writes `bytes` at the end of the file; on failure asks Retry or
    // Cancel until it is written (true) or given up (false; the recording
    // has then ended, by Cancel or by the operator meanwhile).
    bool writeWithRetry(const QByteArray& bytes);
    static Existing inspect(const QString& path, QString* reason);
    static bool endsWithLineBreak(const QString& path);
    void announce();

    UnitSession& m_session;
    UserPrompts& m_prompts;
    QWidget* m_dialogParent = nullptr;
    QAction* m_startAction = nullptr;
    QAction* m_stopAction = nullptr;
    FileChooser m_chooser;
    FileFactory m_factory;
    std::unique_ptr<QFile> m_file;
    // Counts the files opened, so that a write whose box outlived its file
    // (stopped, or another one started meanwhile) leaves the new one alone.
    quint64 m_generation = 0;
    // Rows that came while a failed write waited for the operator.
    QList<QByteArray> m_waiting;
    bool m_writing = false;
};
