#include "LogFile.h"

#include "CodePage.h"
#include "UserPrompts.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

#include <cerrno>
#include <cstring>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

QString shown(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// Pushes what the file holds to the disk. Files that cannot be synced
// (devices, pipes) count as synced; what they took is all they can do.
bool syncToDisk(QFile& file, QString* error)
{
    const int handle = file.handle();
    if (handle < 0)
        return true;
#ifdef Q_OS_WIN
    if (::_commit(handle) == 0 || errno == EBADF || errno == EINVAL)
        return true;
#else
    if (::fsync(handle) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP)
        return true;
#endif
    *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

} // namespace

LogFile::LogFile(UserPrompts& prompts, QWidget* dialogParent)
    : m_prompts(prompts), m_dialogParent(dialogParent)
{
}

LogFile::~LogFile() = default;

QString LogFile::fileName() const
{
    return m_file ? m_file->fileName() : QString();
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

QString LogFile::withDefaultSuffix(const QString& path)
{
    const QFileInfo info(path);
    if (info.fileName().isEmpty() || !info.suffix().isEmpty() || info.exists())
        return path;
    const QString suffix = QString::fromLatin1(kDefaultSuffix);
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
                    QStringLiteral("Cannot delete %1: %2").arg(shown(path), old.errorString()),
                    UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
                return;
            }
            break;
        }
        // Cancel: the dialog again, with an empty name.
    }

    std::unique_ptr<QFile> file = m_factory ? m_factory(path) : std::make_unique<QFile>(path);
    // Append never truncates; Unbuffered hands every write straight to the system.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        m_prompts.message(
            QStringLiteral("Cannot open log file %1: %2").arg(shown(path), file->errorString()),
            UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
        return;
    }
    m_file = std::move(file);
    announce(true, QFileInfo(path).fileName());
}

void LogFile::CloseLogFile()
{
    if (!m_file)
        return;
    m_file->close();
    m_file.reset();
    announce(false, QString());
}

void LogFile::WriteLogChunk(const QString& chunk)
{
    if (!m_file)
        return;
    const QByteArray bytes = CodePage::toBytes(chunk);
    if (bytes.isEmpty())
        return;
    for (;;) {
        // A device such as a printer port has no length to cut back to.
        const bool cutBack = !m_file->isSequential();
        const qint64 lengthBefore = cutBack ? m_file->size() : 0;
        const qint64 written = m_file->write(bytes);
        QString reason;
        if (written == bytes.size() && syncToDisk(*m_file, &reason))
            return;
        if (reason.isEmpty())
            reason = m_file->errorString();
        // Whatever part of the chunk went in comes off again, so that a retry
        // leaves the chunk in the file once.
        if (cutBack && m_file->size() > lengthBefore)
            m_file->resize(lengthBefore);
        m_file->unsetError();

        const UserPrompts::Answer answer =
            m_prompts.message(QStringLiteral("Cannot write to log file %1: %2")
                                  .arg(shown(m_file->fileName()), reason),
                              UserPrompts::Buttons::RetryCancel, UserPrompts::Icon::Critical);
        if (!m_file)
            return; // closed while the box was up
        if (answer != UserPrompts::Answer::Retry) {
            CloseLogFile();
            return;
        }
    }
}

void LogFile::announce(bool logOpen, const QString& name)
{
    if (m_menuState)
        m_menuState(logOpen);
    if (m_logNameSink)
        m_logNameSink(name);
}
