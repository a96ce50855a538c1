#pragma once

#include <QLocale>
#include <QString>

class QCoreApplication;
class QTranslator;

// Qt's own texts (the standard buttons of message boxes, the file dialogs,
// the input prompt's OK and Cancel) in the user's language, from the
// translations Qt is installed with (on Debian the package
// qt6-translations-l10n; beside the program, in translations/, on Windows).
// The program's own captions are not translated: they stay as they are.
//
// Installs a translator into `app` for `locale` and returns it (owned by
// `app`), or nullptr when Qt has no translation for that language; the
// texts then stay English.
QTranslator* installQtTranslations(QCoreApplication& app, const QLocale& locale = QLocale());

// The folders searched, in order: Qt's translations folder, then
// translations/ beside the program.
QStringList qtTranslationFolders();
