#pragma once

#include <QByteArray>
#include <QString>

class UserPrompts;

// Saves `bytes` as the file `path` whole or not at all (the old file stays
// until the new one is complete). A file that cannot be opened is told once
// ("Не удаётся сохранить <what> в файл ..."); a write the disk refuses (full,
// a short write) asks Retry/Cancel with the system's reason. True once saved.
bool saveFileAsking(UserPrompts& prompts, const QString& path, const QByteArray& bytes,
                    const QString& what);
