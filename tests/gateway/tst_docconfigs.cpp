#include "GatewayConfig.h"
#include "TestCertificates.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString kProgram = QStringLiteral("/usr/bin/tavrel-unit-gateway");

// A config example in the docs: a fenced block with the language tag
// "ini" (```ini). Every such block is a gateway's config.
const QString kConfigFence = QStringLiteral("```ini");

// A line that only a gateway's config holds; in a doc, outside a ```ini
// block, it is an example the test would not see.
const QRegularExpression
    kConfigLine(QStringLiteral(R"(^\s*(device|mqtt|units-dir)\s*=|^\s*\[unit\s)"));

// The settings that name a file or a folder, which the example's run
// needs to find: stood in for by files of the test's own folder.
const QStringList kFileSettings = {"password-file", "ca-file", "cert-file", "key-file",
                                   "units-dir"};

struct Example {
    QString text;
    QString fileName; // what the example calls itself ("site.conf"), or "example.conf"
};

QString readAll(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The file name an example gives itself on its first line ("# site.conf",
// "# /etc/tavrel-unit-gateway/room1.conf").
QString ownName(const QString& text, const QString& fallback)
{
    static const QRegularExpression name(QStringLiteral(R"(^#\s*(\S*/)?([\w.-]+\.conf)\s*$)"));
    const auto match = name.match(text.section(QLatin1Char('\n'), 0, 0));
    return match.hasMatch() ? match.captured(2) : fallback;
}

} // namespace

// Every config example the docs give (the ```ini blocks of README.md and
// docs/*.md, and the example files gateway/*.conf.example) is read by the
// gateway's own parser, exactly as written, and makes a run: a doc cannot
// drift from what the program takes. The files an example names are
// stood in for by files of the test's folder: an absolute path is looked
// for under that folder, the rest of the line left as written.
class DocConfigsTest : public QObject {
    Q_OBJECT
private slots:
    void examplesParse_data();
    void examplesParse();
    void noUnmarkedExamples_data();
    void noUnmarkedExamples();

private:
    QStringList documents() const;
    bool standIn(const QString& setting, const QString& path);
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestCertificates> m_certificates;
};

QStringList DocConfigsTest::documents() const
{
    const QDir source(QStringLiteral(TUM_SOURCE_DIR));
    QStringList paths{source.filePath(QStringLiteral("README.md"))};
    const QDir docs(source.filePath(QStringLiteral("docs")));
    for (const QString& name : docs.entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name))
        paths << docs.filePath(name);
    return paths;
}

void DocConfigsTest::examplesParse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("fileName");
    const QDir source(QStringLiteral(TUM_SOURCE_DIR));
    int count = 0;
    for (const QString& path : documents()) {
        const QStringList lines = readAll(path).split(QLatin1Char('\n'));
        const QString shown = source.relativeFilePath(path);
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].trimmed() != kConfigFence)
                continue;
            const int first = i + 1;
            QStringList block;
            for (++i; i < lines.size() && !lines[i].trimmed().startsWith(QLatin1String("```")); ++i)
                block << lines[i];
            const QString text = block.join(QLatin1Char('\n')) + QLatin1Char('\n');
            QTest::addRow("%s:%d", qPrintable(shown), first + 1)
                << text << ownName(text, QStringLiteral("example.conf"));
            ++count;
        }
    }
    const QDir gateway(source.filePath(QStringLiteral("gateway")));
    for (const QString& name :
         gateway.entryList({QStringLiteral("*.conf.example")}, QDir::Files, QDir::Name)) {
        QTest::addRow("gateway/%s", qPrintable(name))
            << readAll(gateway.filePath(name)) << name.chopped(int(qstrlen(".example")));
        ++count;
    }
    // The site's and the unit's config in docs/mqtt.md, the two example
    // files: a test that finds none has lost its way.
    QVERIFY2(count >= 4, qPrintable(QStringLiteral("%1 examples found").arg(count)));
}

bool DocConfigsTest::standIn(const QString& setting, const QString& path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (setting == QLatin1String("units-dir"))
        return QDir().mkpath(path);
    if (setting == QLatin1String("password-file")) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("secret\n");
        file.close();
        return file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    }
    if (!m_certificates)
        m_certificates = std::make_unique<TestCertificates>();
    if (!m_certificates->isValid())
        return false;
    const char* from = setting == QLatin1String("ca-file")     ? "ca.pem"
                       : setting == QLatin1String("cert-file") ? "client.crt"
                                                               : "client.key";
    return QFile::copy(m_certificates->path(from), path);
}

void DocConfigsTest::examplesParse()
{
    QFETCH(QString, text);
    QFETCH(QString, fileName);
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    const QString root = m_dir->path();
    const QString folder = root + QStringLiteral("/etc");
    QVERIFY(QDir().mkpath(folder));

    static const QRegularExpression fileSetting(
        QStringLiteral(R"(^(\s*)([\w-]+)(\s*=\s*)(\S+)(.*)$)"));
    static const QRegularExpression unitNamed(
        QStringLiteral(R"(^\s*(\[unit\s|unit\s*=|units-dir\s*=))"));
    QStringList lines = text.split(QLatin1Char('\n'));
    bool oneUnit = true;
    for (QString& line : lines) {
        if (unitNamed.match(line).hasMatch())
            oneUnit = false;
        const auto match = fileSetting.match(line);
        if (!match.hasMatch() || !kFileSettings.contains(match.captured(2)))
            continue;
        QString path = match.captured(4);
        if (path.startsWith(QLatin1Char('"')))
            continue; // a quoted path: not stood in for, the parser says what it lacks
        const bool absolute = QDir::isAbsolutePath(path);
        const QString local = absolute ? root + path : folder + QLatin1Char('/') + path;
        QVERIFY2(
            standIn(match.captured(2), local),
            qPrintable(QStringLiteral("no stand-in for %1 = %2").arg(match.captured(2), path)));
        if (absolute)
            line = match.captured(1) + match.captured(2) + match.captured(3) + local +
                   match.captured(5);
    }

    const QString config = folder + QLatin1Char('/') + fileName;
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(lines.join(QLatin1Char('\n')).toUtf8());
    file.close();
    // A config without a unit's name is one unit's as the service reads it,
    // tavrel-unit-gateway@NAME with NAME.conf and --unit NAME.
    QStringList arguments{kProgram, QStringLiteral("--config"), config};
    if (oneUnit)
        arguments << QStringLiteral("--unit") << QFileInfo(fileName).completeBaseName();
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("HOME"), root);
    const GatewayCommandLine result = parseGatewayCommandLine(arguments, environment);
    QVERIFY2(result.action == GatewayCommandLine::Action::Run, qPrintable(result.text));
    QVERIFY(!result.site.units.isEmpty());
}

void DocConfigsTest::noUnmarkedExamples_data()
{
    QTest::addColumn<QString>("path");
    const QDir source(QStringLiteral(TUM_SOURCE_DIR));
    for (const QString& path : documents())
        QTest::newRow(qPrintable(source.relativeFilePath(path))) << path;
}

void DocConfigsTest::noUnmarkedExamples()
{
    // A config line in a block that is not ```ini (an indented block, or
    // another fence) is an example nobody parses.
    QFETCH(QString, path);
    const QStringList lines = readAll(path).split(QLatin1Char('\n'));
    QStringList unmarked;
    QString fence;
    for (int i = 0; i < lines.size(); ++i) {
        const QString trimmed = lines[i].trimmed();
        if (trimmed.startsWith(QLatin1String("```"))) {
            fence = fence.isEmpty() ? trimmed : QString();
            continue;
        }
        const bool inCode = !fence.isEmpty() || lines[i].startsWith(QLatin1String("    ")) ||
                            lines[i].startsWith(QLatin1Char('\t'));
        if (inCode && fence != kConfigFence && kConfigLine.match(lines[i]).hasMatch())
            unmarked << QStringLiteral("line %1: %2").arg(i + 1).arg(trimmed);
    }
    QVERIFY2(unmarked.isEmpty(),
             qPrintable(QStringLiteral("config examples outside a ```ini block: ") +
                        unmarked.join(QStringLiteral("; "))));
}

QTEST_GUILESS_MAIN(DocConfigsTest)
#include "tst_docconfigs.moc"
