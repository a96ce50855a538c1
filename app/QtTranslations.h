#pragma once

#include <QLocale>
#include <QString>

class QCoreApplication;
class QTranslator;

// Qt's own texts (the standard buttons of message boxes, the file dialogs,
// the input prompt's OK and Cancel) in the user's language, from the
// translations Qt is installed with (on Debian the package
// qt6-translations-l10n; beside the program, in translations/, on Windows).
//
// Installs a translator into `app` for `locale` and returns it (owned by
// `app`), or nullptr when Qt has no translation for that language; the
// texts then stay English.
QTranslator* installQtTranslations(QCoreApplication& app, const QLocale& locale = QLocale());

// The folders searched, in order: Qt's translations folder, then
// translations/ beside the program.
QStringList qtTranslationFolders();

// The panel's own texts (its messages, reasons, tooltips, the views' texts)
// in the user's language, from the translation built into the program
// (translations/tavrel-unit-monitor_ru.ts): Russian for a Russian locale,
// otherwise the English of the sources, and nullptr. The captions and menu
// texts the panel is specified with are never translated: they stay as
// they are in every language.
QTranslator* installPanelTranslations(QCoreApplication& app, const QLocale& locale = QLocale());

// The folder of the built-in translation, in the program's resources.
inline constexpr const char* kPanelTranslationFolder = ":/i18n";

// Both of the above, as the program does at start.
void installTranslations(QCoreApplication& app, const QLocale& locale = QLocale());
