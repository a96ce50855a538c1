#pragma once

#include "ReceivedTextPipeline.h"

#include <QFile>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QWidget;
class UserPrompts;

// The communications log: every received chunk, cleaned as the terminal shows
// it, appended to a file of the operator's choice as bytes of the line's code
// page, nothing added. At most one log is open at a time.
//
// Each chunk reaches the disk when it is written (flushed and synced), so a
// crash or power loss loses nothing already shown. A write that fails part-way
// is cut back off the file before the operator retries it, so a retried chunk
// stands in the file once. The file is not locked: other programs may read it
// while it is open.
class LogFile : public QObject, public LogSink {
    Q_OBJECT
public:
    static constexpr const char* kDialogTitle = "Open Communications Log File";
    static constexpr const char* kDefaultSuffix = "log";

    // The file chooser returns the chosen full path, or the empty text when
    // the operator cancelled.
    using FileChooser = std::function<QString()>;
    // Makes the (unopened) file object for a path; tests hand in files that fail.
    using FileFactory = std::function<std::unique_ptr<QFile>(const QString& path)>;

    explicit LogFile(UserPrompts& prompts, QWidget* dialogParent = nullptr);
    ~LogFile() override;

    // The Click of "&Open Log File...": choose a file, ask before replacing an
    // existing one, open it for appending.
    void OpenLogFile();
    // The Click of "&Close Log File"; also run at shutdown and when a failed
    // write is cancelled. Does nothing while no log is open.
    void CloseLogFile();

    bool isLogOpen() const override { return m_file != nullptr; }
    // Appends one chunk; on failure asks Retry or Cancel (Cancel closes the log).
    void WriteLogChunk(const QString& chunk) override;

    // The open log's full path, empty while none is open.
    QString fileName() const;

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

    // The file dialog on screen: title, the filters "Log Files (*.LOG)" and
    // "All Files (*.*)", any name accepted whether the file exists or not, no
    // question of its own about replacing. Empty on Cancel.
    static QString chooseWithDialog(QWidget* parent);

    // A name without an extension, and no such file, gets ".log".
    static QString withDefaultSuffix(const QString& path);

private:
    void announce(bool logOpen, const QString& name);

    UserPrompts& m_prompts;
    QWidget* m_dialogParent = nullptr;
    FileChooser m_chooser;
    FileFactory m_factory;
    std::function<void(const QString&)> m_logNameSink;
    std::function<void(bool)> m_menuState;
    std::unique_ptr<QFile> m_file;
};
