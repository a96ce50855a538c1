#pragma once

#include <QDir>
#include <QFile>
#include <QSettings>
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

    QString folder() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// For its lifetime the settings store is the file in `folder` (which may
// be a file or missing, as a broken set-up has it); afterwards it is the
// one of `restore` again. Qt keeps each store file's values in memory by
// its path, so a store that could not be written leaves nothing behind
// for the other tests.
class StoreMovedTo {
public:
    StoreMovedTo(const QString& folder, const QString& restore) : m_restore(restore)
    {
        point(folder);
    }
    ~StoreMovedTo() { point(m_restore); }
    StoreMovedTo(const StoreMovedTo&) = delete;
    StoreMovedTo& operator=(const StoreMovedTo&) = delete;

private:
    static void point(const QString& folder)
    {
        qputenv("XDG_CONFIG_HOME", folder.toLocal8Bit());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
    }

    QString m_restore;
};
