#include "QtTranslations.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

QStringList qtTranslationFolders()
{
    QStringList folders{QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    const QString beside =
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("translations"));
    // Qt's own folder may already be the one beside the program; it is then searched once.
    if (!folders.contains(beside))
        folders << beside;
    return folders;
}

QTranslator* installQtTranslations(QCoreApplication& app, const QLocale& locale)
{
    // "qt_<lang>.qm" gathers the translations of Qt's modules; Windows
    // deployments often carry only "qtbase_<lang>.qm".
    for (const QString& folder : qtTranslationFolders()) {
        for (const QString& name : {QStringLiteral("qt"), QStringLiteral("qtbase")}) {
            auto* translator = new QTranslator(&app);
            if (translator->load(locale, name, QStringLiteral("_"), folder) &&
                !translator->isEmpty() && QCoreApplication::installTranslator(translator))
                return translator;
            delete translator;
        }
    }
    return nullptr;
}

QTranslator* installPanelTranslations(QCoreApplication& app, const QLocale& locale)
{
    // Tries the locale's UI languages in turn ("ru-RU", then "ru"); an
    // English desktop finds no file and keeps the sources' texts.
    auto* translator = new QTranslator(&app);
    if (translator->load(locale, QStringLiteral("tavrel-unit-monitor"), QStringLiteral("_"),
                         QString::fromLatin1(kPanelTranslationFolder)) &&
        !translator->isEmpty() && QCoreApplication::installTranslator(translator))
        return translator;
    delete translator;
    return nullptr;
}

void installTranslations(QCoreApplication& app, const QLocale& locale)
{
    installQtTranslations(app, locale);
    installPanelTranslations(app, locale);
}
