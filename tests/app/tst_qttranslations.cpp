/*
 * Checks that installQtTranslations puts a message box's standard buttons into the language of a
 * given locale, and that frmMain still shows its expected captions with the Russian texts loaded.
 * The tests keep the translator they get in m_installed. Qt Test runs cleanup() after each test
 * function and data row, which removes it so that no language carries over into the next case.
 */
#include "FakeSerialControl.h"
#include "QtTranslations.h"
#include "ScriptedPrompts.h"
#include "frmMain.h"

#include <QAction>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

// Qt's own texts follow the user's language (from Debian's
// qt6-translations-l10n), the program's own captions do not.
class QtTranslationsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void standardButtonsInTheUsersLanguage_data();
    void standardButtonsInTheUsersLanguage();
    void ownCaptionsUnchanged();

private:
    QTemporaryDir m_config;
    QTranslator* m_installed = nullptr;
};

void QtTranslationsTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    // Set before the first frmMain is built, so that whatever reads this variable finds an empty
    // directory instead of the user's configuration.
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
}

void QtTranslationsTest::cleanup()
{
    if (m_installed)
        QCoreApplication::removeTranslator(m_installed);
    delete m_installed;
    // Without the reset, a case that stops before assigning the pointer would delete the old
    // translator twice.
    m_installed = nullptr;
}

void QtTranslationsTest::standardButtonsInTheUsersLanguage_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<bool>("translated");
    QTest::addColumn<QString>("cancel");
    QTest::addColumn<QString>("retry");
    QTest::newRow("Russian desktop") << "ru_RU" << true << "Отмена"
                                     << "Повторить";
    QTest::newRow("Ukrainian desktop") << "uk_UA" << true << "Скасувати"
                                       << "Повторити";
    // With no translator expected, the buttons keep Qt's built-in English texts.
    QTest::newRow("English desktop") << "en_GB" << false << "Cancel"
                                     << "Retry";
    QTest::newRow("a language Qt has no texts for") << "ga_IE" << false << "Cancel"
                                                    << "Retry";
}

void QtTranslationsTest::standardButtonsInTheUsersLanguage()
{
    QFETCH(QString, locale);
    QFETCH(bool, translated);
    QFETCH(QString, cancel);
    QFETCH(QString, retry);

    m_installed = installQtTranslations(*qApp, QLocale(locale));
    QCOMPARE(m_installed != nullptr, translated);

    // A message box as the program's prompts make it.
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
    // The mnemonic marker is stripped, so "&Retry" would compare equal to "Retry".
    QCOMPARE(box.button(QMessageBox::Cancel)->text().remove(QLatin1Char('&')), cancel);
    QCOMPARE(box.button(QMessageBox::Retry)->text().remove(QLatin1Char('&')), retry);
}

void QtTranslationsTest::ownCaptionsUnchanged()
{
    m_installed = installQtTranslations(*qApp, QLocale(QStringLiteral("ru_RU")));
    // Without a loaded translator the caption checks below would prove nothing.
    QVERIFY(m_installed);

    FakeSerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    window.setPropertiesShower([](bool) {});
    QVERIFY(window.startUp());
    QCOMPARE(window.windowTitle(), QStringLiteral("Панель управления ЭЛК"));
    // The ampersand stays in here, so a changed shortcut letter fails too.
    QCOMPARE(window.mnuOpen->text(), QStringLiteral("Port &Open"));
    QCOMPARE(window.mnuProperties->text(), QStringLiteral("Properties..."));
}

QTEST_MAIN(QtTranslationsTest)
#include "tst_qttranslations.moc"
