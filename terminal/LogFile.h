#pragma once

#include "ReceivedTextPipeline.h"
#include "UserPrompts.h"

#include <QByteArrayList>
#include <QFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class LogSyncWorker;
class QWidget;

// The communications log: every received chunk, cleaned as the terminal shows
// it, appended to a file of the operator's choice as bytes of the line's code
// page, nothing added. At most one log is open at a time.
//
// Each chunk goes to the file, unbuffered, on the window's thread as it
// arrives, so other programs see it at once (`tail -f`); the file is not
// locked. Pushing the file to the disk is left to a thread of its own
// (LogSyncWorker): at most one sync every kSyncInterval while data comes, and
// a last one when the log is closed, so a slow disk never holds up the window
// and a power cut or a system crash loses at most the last interval's data.
//
// A failed write or a failed sync asks Retry or Cancel. A sync failure is
// asked about where a write failure would be: by the next chunk's
// WriteLogChunk, before that chunk is written, or at the latest when the log
// is closed. A write that fails part-way is cut back off the file before the
// operator retries it, so a retried chunk stands in the file once.
class LogFile : public QObject, public LogSink {
    Q_OBJECT
public:
    static constexpr const char* kDialogTitle = "Open Communications Log File";
    static constexpr const char* kDefaultSuffix = "log";
    static constexpr std::chrono::milliseconds kSyncInterval{100};

    // The file chooser returns the chosen full path, or the empty text when
    // the operator cancelled.
    using FileChooser = std::function<QString()>;
    // Makes the (unopened) file object for a path; tests hand in files that fail.
    using FileFactory = std::function<std::unique_ptr<QFile>(const QString& path)>;
    // Pushes what was written through a file handle to the disk; false with a
    // reason on failure. Runs on the sync thread, never on the window's.
    using SyncFunction = std::function<bool(int handle, QString* reason)>;

    explicit LogFile(UserPrompts& prompts, QWidget* dialogParent = nullptr);
    ~LogFile() override;

    // The Click of "&Open Log File...": choose a file, ask before replacing an
    // existing one, open it for appending.
    void OpenLogFile();
    // The Click of "&Close Log File"; also run at shutdown. Syncs the file a
    // last time and asks Retry or Cancel if that (or an earlier sync not yet
    // asked about) failed. Does nothing while no log is open. From its start
    // the log takes no more chunks.
    void CloseLogFile();
    // Opens `path` for appending without asking anything (the log named on
    // the command line): an existing file keeps its content. False, after
    // the same message as the menu's, when it cannot be opened or a log is
    // open already.
    bool openFile(const QString& path);
    // Closes the log after a last sync, without asking about a failed one:
    // the program ends on a signal and nobody is there to answer.
    void closeWithoutAsking();

    // False again as soon as the log starts closing.
    bool isLogOpen() const override { return m_file != nullptr && !m_closing; }
    // Appends one chunk; on failure asks Retry or Cancel (Cancel closes the log).
    void WriteLogChunk(const QString& chunk) override;

    // The open log's full path, empty while none is open.
    QString fileName() const;
    // Whether a failed sync waits to be asked about, for inspection.
    bool syncFailurePending() const;

    // Receives the open log's file name without its folder when a log opens,
    // and the empty text when it closes; the window builds its caption from it.
    void setLogNameSink(std::function<void(const QString&)> sink)
    {
        m_logNameSink = std::move(sink);
    }
    // Receives whether a log is open: "&Open Log File..." is enabled while none
    // is, "&Close Log File" while one is.
    void setMenuState(std::function<void(bool logOpen)> sink) { m_menuState = std::move(sink); }
    void setFileChooser(FileChooser chooser) { m_chooser = std::move(chooser); }
    void setFileFactory(FileFactory factory) { m_factory = std::move(factory); }
    // Replaces the sync to the disk from the next opening on: tests and
    // benchmarks hand in stand-ins for a slow or failing disk. It must be safe
    // to call from another thread.
    void setSyncFunction(SyncFunction sync) { m_sync = std::move(sync); }
    // The sync to the disk used unless replaced: fsync (_commit on Windows).
    static bool syncToDisk(int handle, QString* reason);

    // The file dialog on screen: title, the filters "Log Files (*.LOG)" and
    // "All Files (*.*)", any name accepted whether the file exists or not, no
    // question of its own about replacing. Empty on Cancel.
    static QString chooseWithDialog(QWidget* parent);

    // A name without an extension, and no such file, gets ".log" (or the
    // suffix given: the CSV files of the views follow the same rule).
    static QString withDefaultSuffix(const QString& path,
                                     const QString& suffix = QString::fromLatin1(kDefaultSuffix));

private:
    void writeChunk(const QByteArray& bytes);
    // Writes `bytes` at the end, going on after a short write; returns how
    // many went in, and when not all did, why in `reason`.
    qint64 writeWhole(const QByteArray& bytes, QString* reason);
    UserPrompts::Answer askAboutFailure(const QString& reason);
    // Closes the log after a last sync; asks about a failed sync when `ask`.
    void closeLog(bool ask);
    // Has the sync thread sync now and waits for the outcome with the event
    // loop running; returns the failure reason of that sync or of an interval
    // sync that ended meanwhile, empty when both went well or when the log
    // was closed during the wait.
    QString syncNow();
    void announce(bool logOpen, const QString& name);

    UserPrompts& m_prompts;
    QWidget* m_dialogParent = nullptr;
    FileChooser m_chooser;
    FileFactory m_factory;
    SyncFunction m_sync = &LogFile::syncToDisk;
    std::function<void(const QString&)> m_logNameSink;
    std::function<void(bool)> m_menuState;
    std::unique_ptr<QFile> m_file;
    // Declared after the file: it holds the file's handle and goes first.
    std::unique_ptr<LogSyncWorker> m_syncWorker;
    qint64 m_length = 0; // what the file held after the last whole write
    bool m_closing = false;
    bool m_writing = false; // inside WriteLogChunk, possibly in its message box
    QByteArrayList m_held;  // chunks handed in meanwhile, written next in order
};
