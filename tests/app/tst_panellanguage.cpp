#include "CommandLine.h"
#include "QtTranslations.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "StoredSettings.h"
#include "frmMain.h"
#include "frmProperties.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

// The panel's own texts follow the user's locale, as the program chooses it
// at start: Russian under a Russian locale, the English of the sources
// otherwise. The captions and menus it is specified with stay as they are
// in both.
//
// The locale is read from the environment when the process starts, so each
// case starts this program again under it ("--probe"): the main window with
// the program's translations, started on a device that does not exist.
class PanelLanguageTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sameErrorInTheUsersLanguage_data();
    void sameErrorInTheUsersLanguage();

private:
    QTemporaryDir m_config;
};

namespace {

constexpr const char* kProbe = "--probe";
constexpr const char* kMissingDevice = "/nonexistent";

// What the probe prints, one "key: value" a line, in UTF-8.
void printLine(const char* key, const QString& value)
{
    QString text = value;
    text.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    std::fprintf(stdout, "%s: %s\n", key, text.toUtf8().constData());
}

int probe(int argc, char** argv)
{
    QApplication app(argc, argv);
    installTranslations(app);
    SerialControl comm;
    comm.setDeviceOverride(StoredSettings::kStartupPort, QString::fromLatin1(kMissingDevice));
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    // The port settings dialog as the failed start shows it, closed at once
    // as by the operator.
    bool echo = false;
    QString deviceNote;
    QString deviceTip;
    window.setPropertiesShower([&](bool) {
        frmProperties dialog(
            comm, echo, prompts, [](bool) {}, &window);
        dialog.setOpenFailure(comm.lastOpenError());
        deviceNote = dialog.lblDevice->text();
        deviceTip = dialog.cboDevice->toolTip();
    });
    const bool started = window.startUp();
    printLine("locale", QLocale().name());
    printLine("started", started ? QStringLiteral("yes") : QStringLiteral("no"));
    printLine("exit message", startUpFailureMessage(window.startUpFailure()).trimmed());
    printLine("device note", deviceNote);
    printLine("device tip", deviceTip);
    printLine("title", window.windowTitle());
    printLine("port menu", window.mnuOpen->text());
    std::fflush(stdout);
    return 0;
}

} // namespace

void PanelLanguageTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    // Stored settings that the start-up takes: it goes on to open port 13.
    QFile conf(m_config.filePath(QStringLiteral("Tavrel_Unit_Monitor.conf")));
    QVERIFY(conf.open(QIODevice::WriteOnly));
    conf.write("[Properties]\nSettings=9600,n,8,1\nHandshaking=0\nEcho=False\n");
}

void PanelLanguageTest::sameErrorInTheUsersLanguage_data()
{
    QTest::addColumn<QString>("lang");
    QTest::addColumn<QString>("lcAll");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("exitMessage");
    QTest::addColumn<QString>("deviceTip");

    const QString english =
        QStringLiteral("tavrel-unit-monitor: Cannot open port 13: port 13 stands for "
                       "/nonexistent, and there is no such device on this computer. Plug the "
                       "adapter in, or choose the unit's device for port 13 under \"Device:\".");
    const QString englishTip = QStringLiteral(
        "The device the selected port number stands for: choose one of this computer's serial "
        "ports or type a path, or the address of a serial device server: tcp://host:port (raw) "
        "or rfc2217://host:port");
    const QString russian = QStringLiteral(
        "tavrel-unit-monitor: Не удалось открыть порт 13: порт 13 обозначает /nonexistent, а "
        "такого устройства на этом компьютере нет. Подключите адаптер или выберите устройство "
        "блока для порта 13 в поле «Устройство:».");
    const QString russianTip = QStringLiteral(
        "Устройство, которое обозначает выбранный номер порта: выберите один из "
        "последовательных портов этого компьютера или введите путь либо адрес сервера "
        "устройств: tcp://узел:порт (простой поток байтов) или rfc2217://узел:порт");

    QTest::newRow("LANG=ru_RU.UTF-8") << "ru_RU.UTF-8"
                                      << ""
                                      << "" << russian << russianTip;
    QTest::newRow("LC_ALL=ru_RU.UTF-8 over LANG=C.UTF-8") << "C.UTF-8"
                                                          << "ru_RU.UTF-8"
                                                          << "" << russian << russianTip;
    QTest::newRow("LANGUAGE=ru:en with LANG=en_US.UTF-8") << "en_US.UTF-8"
                                                          << ""
                                                          << "ru:en" << russian << russianTip;
    QTest::newRow("LANG=C.UTF-8") << "C.UTF-8"
                                  << "C.UTF-8"
                                  << "" << english << englishTip;
    QTest::newRow("LANG=en_US.UTF-8") << "en_US.UTF-8"
                                      << ""
                                      << "" << english << englishTip;
    QTest::newRow("a language without a translation (uk_UA)") << "uk_UA.UTF-8"
                                                              << ""
                                                              << "" << english << englishTip;
}

void PanelLanguageTest::sameErrorInTheUsersLanguage()
{
    QFETCH(QString, lang);
    QFETCH(QString, lcAll);
    QFETCH(QString, language);
    QFETCH(QString, exitMessage);
    QFETCH(QString, deviceTip);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"LANG", "LC_ALL", "LC_MESSAGES", "LANGUAGE"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("LANG"), lang);
    if (!lcAll.isEmpty())
        env.insert(QStringLiteral("LC_ALL"), lcAll);
    if (!language.isEmpty())
        env.insert(QStringLiteral("LANGUAGE"), language);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QProcess program;
    program.setProcessEnvironment(env);
    program.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kProbe)});
    QVERIFY2(program.waitForFinished(120000), "the probe did not end");
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);

    QMap<QString, QString> seen;
    for (const QString& line : QString::fromUtf8(program.readAllStandardOutput()).split('\n')) {
        const qsizetype colon = line.indexOf(QLatin1String(": "));
        if (colon > 0)
            seen.insert(line.left(colon), line.mid(colon + 2));
    }
    const QByteArray trace = program.readAllStandardError();
    QVERIFY2(seen.contains(QStringLiteral("exit message")), trace.constData());
    QCOMPARE(seen.value(QStringLiteral("started")), QStringLiteral("no"));
    QCOMPARE(seen.value(QStringLiteral("exit message")), exitMessage);
    // The port settings dialog says the same (its paths may break after a
    // "/", marked with zero-width spaces), and its own tip in that language.
    const QString prefix = QStringLiteral("tavrel-unit-monitor: ");
    QCOMPARE(seen.value(QStringLiteral("device note")).remove(QChar(0x200B)),
             exitMessage.mid(prefix.size()));
    QCOMPARE(seen.value(QStringLiteral("device tip")), deviceTip);
    // The specified texts, in every language.
    QCOMPARE(seen.value(QStringLiteral("title")), QStringLiteral("Панель управления ЭЛК"));
    QCOMPARE(seen.value(QStringLiteral("port menu")), QStringLiteral("Port &Open"));
}

int main(int argc, char** argv)
{
    if (argc > 1 && qstrcmp(argv[1], kProbe) == 0)
        return probe(argc, argv);
    QApplication app(argc, argv);
    PanelLanguageTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_panellanguage.moc"
