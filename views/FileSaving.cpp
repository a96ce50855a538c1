#include "FileSaving.h"

#include "SheetText.h"
#include "UserPrompts.h"

#include <QDir>
#include <QSaveFile>

bool saveFileAsking(UserPrompts& prompts, const QString& path, const QByteArray& bytes,
                    const QString& what)
{
    const QString shown = QDir::toNativeSeparators(path);
    for (;;) {
        QString reason;
        bool opened = true;
        {
            QSaveFile file(path);
            // Unbuffered, so that a write the disk takes only in part fails
            // here and the copy is never committed short.
            opened = file.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
            if (!opened)
                reason = file.errorString();
            else if (SheetText::writeAll(file, bytes, &reason) && file.commit())
                return true;
            else if (reason.isEmpty())
                reason = file.errorString();
            // A half-written copy goes with `file`; the old file is untouched.
        }
        if (!opened) {
            prompts.message(
                QStringLiteral("Не удаётся сохранить %1 в файл %2: %3").arg(what, shown, reason),
                UserPrompts::Buttons::Ok, UserPrompts::Icon::Exclamation);
            return false;
        }
        const UserPrompts::Answer answer = prompts.message(
            QStringLiteral("Не удаётся записать %1 в файл %2: %3").arg(what, shown, reason),
            UserPrompts::Buttons::RetryCancel, UserPrompts::Icon::Critical);
        if (answer != UserPrompts::Answer::Retry)
            return false;
    }
}
