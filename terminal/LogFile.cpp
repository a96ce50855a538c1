#include "LogFile.h"

#include "CodePage.h"
#include "LogSyncWorker.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

#include <cerrno>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(LogFile)
};
} // namespace

namespace {

QString shown(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

} // namespace

LogFile::LogFile(UserPrompts& prompts, QWidget* dialogParent)
    : m_prompts(prompts), m_dialogParent(dialogParent)
{
}

LogFile::~LogFile()
{
    // No one is left to ask: a last sync, and its outcome goes unreported.
    if (m_syncWorker)
        m_syncWorker->stop(true);
}

bool LogFile::syncToDisk(int handle, QString* reason)
{
    // Files that cannot be synced (devices, pipes) count as synced; what
    // they took is all they can do.
    if (handle < 0)
        return true;
#ifdef Q_OS_WIN
    if (::_commit(handle) == 0)
        return true;
    const int error = errno;
    if (error == EBADF || error == EINVAL)
        return true;
#else
    if (::fsync(handle) == 0)
        return true;
    const int error = errno;
    if (error == EINVAL || error == EROFS || error == ENOTSUP)
        return true;
#endif
    // Runs on the sync thread: a message that needs no shared buffer.
    *reason = QString::fromStdString(std::generic_category().message(error));
    return false;
}

QString LogFile::fileName() const
{
    return m_file ? m_file->fileName() : QString();
}

bool LogFile::syncFailurePending() const
{
    return m_syncWorker && m_syncWorker->hasFailure();
}

QString LogFile::chooseWithDialog(QWidget* parent)
{
    // Set up afresh each time, with an empty name.
    QFileDialog dialog(parent, QString::fromLatin1(kDialogTitle));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOptions(QFileDialog::DontConfirmOverwrite | QFileDialog::HideNameFilterDetails);
    // The text before the last parentheses is what the list shows; the
    // patterns in them do the matching (file names are case-sensitive here).
    dialog.setNameFilters(
        {QStringLiteral("Log Files (*.LOG) (*.log *.LOG)"), QStringLiteral("All Files (*.*) (*)")});
    dialog.selectFile(QString());
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles().value(0);
}

QString LogFile::withDefaultSuffix(const QString& path, const QString& suffix)
{
    const QFileInfo info(path);
    if (info.fileName().isEmpty() || !info.suffix().isEmpty() || info.exists())
        return path;
    return path.endsWith(QLatin1Char('.')) ? path + suffix : path + QLatin1Char('.') + suffix;
}

void LogFile::OpenLogFile()
{
    // One log at a time; the menu item is disabled while one is open.
    if (m_file)
        return;

    QString path;
    for (;;) {
        path = m_chooser ? m_chooser() : chooseWithDialog(m_dialogParent);
        if (path.isEmpty())
            return; // cancelled in the dialog: nothing changes, nothing said
        path = withDefaultSuffix(path);
        const QFileInfo info(path);
        if (!info.exists() || info.isDir())
            break; // nothing to replace; a folder fails at the opening below
        const UserPrompts::Answer answer = m_prompts.message(
            QStringLiteral("Replace existing file - ") + shown(path) + QLatin1Char('?'),
            UserPrompts::Buttons::YesNoCancel, UserPrompts::Icon::Question);
        if (answer == UserPrompts::Answer::No)
            break; // the new data follows the old content
        if (answer == UserPrompts::Answer::Yes) {
            QFile old(path);
            if (!old.remove()) {
                m_prompts.message(
                    Texts::tr("Cannot delete %1: %2").arg(shown(path), old.errorString()),
                    UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
                return;
            }
            break;
        }
        // Cancel: the dialog again, with an empty name.
    }
    openFile(path);
}

bool LogFile::openFile(const QString& path)
{
    if (m_file)
        return false;
    std::unique_ptr<QFile> file = m_factory ? m_factory(path) : std::make_unique<QFile>(path);
    // Append never truncates; Unbuffered hands every write straight to the system.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        m_prompts.message(
            Texts::tr("Cannot open log file %1: %2").arg(shown(path), file->errorString()),
            UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
        return false;
    }
    m_length = file->isSequential() ? 0 : file->size();
    m_syncWorker = std::make_unique<LogSyncWorker>(file->handle(), m_sync, kSyncInterval);
    m_file = std::move(file);
    announce(true, QFileInfo(path).fileName());
    return true;
}

void LogFile::CloseLogFile()
{
    closeLog(true);
}

void LogFile::closeWithoutAsking()
{
    closeLog(false);
}

void LogFile::closeLog(bool ask)
{
    if (!m_file || m_closing)
        return;
    // From here on the pipeline hands in no more chunks, also while a box
    // below or the wait for the last sync lets receive events run.
    m_closing = true;
    m_held.clear();
    QString reason = m_syncWorker->takeFailure();
    if (reason.isEmpty())
        reason = syncNow();
    while (ask && !reason.isEmpty() && askAboutFailure(reason) == UserPrompts::Answer::Retry)
        reason = syncNow();

    m_syncWorker.reset();
    m_file->close();
    m_file.reset();
    m_closing = false;
    announce(false, QString());
}

void LogFile::WriteLogChunk(const QString& chunk)
{
    if (!isLogOpen())
        return;
    const QByteArray bytes = CodePage::toBytes(chunk);
    if (bytes.isEmpty())
        return;
    if (m_writing) {
        // Handed in while this log's own box or sync wait lets events run:
        // written right after the chunk in hand, never past it.
        m_held.append(bytes);
        return;
    }
    m_writing = true;
    writeChunk(bytes);
    while (!m_held.isEmpty() && isLogOpen())
        writeChunk(m_held.takeFirst());
    m_held.clear();
    m_writing = false;
}

void LogFile::writeChunk(const QByteArray& bytes)
{
    // A failed sync concerns data already in the file: it is asked about
    // first, and this chunk follows once the sync has been retried
    // successfully.
    QString syncFailure = m_syncWorker->takeFailure();
    for (;;) {
        QString reason = syncFailure;
        if (reason.isEmpty()) {
            const qint64 written = writeWhole(bytes, &reason);
            if (written == bytes.size()) {
                m_length += written;
                m_syncWorker->markWritten();
                return;
            }
            // Whatever part of the chunk went in comes off again, so that a
            // retry leaves the chunk in the file once. A device such as a
            // printer port has no length to cut back to.
            if (!m_file->isSequential() && m_file->size() > m_length)
                m_file->resize(m_length);
            m_file->unsetError();
        }

        const UserPrompts::Answer answer = askAboutFailure(reason);
        if (!isLogOpen())
            return; // closed while the box was up
        if (answer != UserPrompts::Answer::Retry) {
            // This chunk is not logged; what went before gets its last sync.
            closeLog(false);
            return;
        }
        if (!syncFailure.isEmpty()) {
            syncFailure = syncNow();
            if (!isLogOpen())
                return;
        }
    }
}

qint64 LogFile::writeWhole(const QByteArray& bytes, QString* reason)
{
    // A disk that fills up takes the first part of a write and reports
    // nothing about the rest; writing on from where it stopped brings the
    // system's reason (no space left, the file too large).
    qint64 done = 0;
    while (done < bytes.size()) {
        const qint64 written = m_file->write(bytes.constData() + done, bytes.size() - done);
        if (written > 0) {
            done += written;
            continue;
        }
        const QString system = written < 0 ? m_file->errorString() : QString();
        const QString shortWrite =
            Texts::tr("a short write, %1 of %2 bytes written").arg(done).arg(bytes.size());
        if (system.isEmpty())
            *reason = done > 0 ? shortWrite
                               : Texts::tr("the system took none of %1 bytes and gave no "
                                           "reason")
                                     .arg(bytes.size());
        else
            *reason = done > 0 ? QStringLiteral("%1 (%2)").arg(system, shortWrite) : system;
        return done;
    }
    return done;
}

UserPrompts::Answer LogFile::askAboutFailure(const QString& reason)
{
    return m_prompts.message(
        Texts::tr("Cannot write to log file %1: %2").arg(shown(m_file->fileName()), reason),
        UserPrompts::Buttons::RetryCancel, UserPrompts::Icon::Critical);
}

QString LogFile::syncNow()
{
    // The log may be closed while this waits (the menu or the shutdown,
    // whose events run meanwhile): the worker then goes, and so does the wait.
    const QPointer<LogSyncWorker> worker = m_syncWorker.get();
    QEventLoop loop;
    quint64 ticket = 0;
    connect(worker, &LogSyncWorker::syncFinished, &loop, [&loop, &ticket](quint64 done) {
        if (done >= ticket)
            loop.quit();
    });
    connect(worker, &QObject::destroyed, &loop, &QEventLoop::quit);
    ticket = worker->requestSync();
    QString reason;
    if (!worker->finished(ticket, &reason)) {
        // The window goes on meanwhile; a slow disk only makes this wait longer.
        loop.exec();
        if (!worker)
            return QString();
        // Unless the loop was ended from outside (the application quitting):
        // then the wait is here.
        if (!worker->finished(ticket, &reason))
            reason = worker->waitFor(ticket);
    }
    // An interval sync under way when this one was asked for may have failed.
    return reason.isEmpty() ? worker->takeFailure() : reason;
}

void LogFile::announce(bool logOpen, const QString& name)
{
    if (m_menuState)
        m_menuState(logOpen);
    if (m_logNameSink)
        m_logNameSink(name);
}
