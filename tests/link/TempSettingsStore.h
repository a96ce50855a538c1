#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtGlobal>

// Points the per-user settings store at a temporary folder, so that tests
// never see or touch the real user's settings. Make it before the first use
// of the store.
class TempSettingsStore {
public:
    TempSettingsStore() { qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit()); }

    bool isValid() const { return m_dir.isValid(); }
    QString filePath() const { return QDir(m_dir.path()).filePath("Tavrel_Unit_Monitor.conf"); }
    void clear() const { QFile::remove(filePath()); }

    // Writes the INI file by hand, as an operator would.
    bool writeRaw(const QByteArray& text) const
    {
        QFile file(filePath());
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
               file.write(text) == text.size();
    }

private:
    QTemporaryDir m_dir;
};
