#include "ProtocolCore.h"
#include "RecordGrid.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "FrameCodec.h"
#include "LogFile.h"
#include "TerminalView.h"
#include "frmMain.h"

#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The real window, offscreen, against the unit simulator over a
// pseudo-terminal: the panel fills in, the records load, and a silent unit
// turns the link off-line until it answers again.
class EndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void panelFollowsTheUnit();

private:
    QString simCommand(const QByteArray& line);
    QTemporaryDir m_config;
    QProcess m_sim;
};

void EndToEndTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
    // Replies at once (--fast), each in one write, so the log closed between
    // two of them ends with a whole line.
    m_sim.start(QStringLiteral(ELK_SIM_PATH),
                {QStringLiteral("--exit-on-eof"), QStringLiteral("--fast"),
                 QStringLiteral("--temp"), QStringLiteral("23.5"), QStringLiteral("--records"),
                 QStringLiteral("4")});
    QVERIFY(m_sim.waitForStarted(5000));
    // The first line is the device path: the simulator is ready.
    QTRY_VERIFY_WITH_TIMEOUT(m_sim.canReadLine(), 10000);
    const QString device = QString::fromLocal8Bit(m_sim.readLine()).trimmed();
    QVERIFY(device.startsWith(QLatin1String("/dev/")));
    QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), device));
}

void EndToEndTest::cleanupTestCase()
{
    m_sim.closeWriteChannel();
    if (!m_sim.waitForFinished(5000)) {
        m_sim.kill();
        m_sim.waitForFinished(2000);
    }
}

QString EndToEndTest::simCommand(const QByteArray& line)
{
    m_sim.write(line + '\n');
    if (!m_sim.waitForBytesWritten(2000))
        return {};
    QElapsedTimer timer;
    timer.start();
    while (!m_sim.canReadLine() && timer.elapsed() < 5000)
        m_sim.waitForReadyRead(100);
    return QString::fromLocal8Bit(m_sim.readLine()).trimmed();
}

void EndToEndTest::panelFollowsTheUnit()
{
    SerialControl comm;
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    window.setPropertiesShower([](bool) { QFAIL("the port settings dialog was shown"); });
    QVERIFY(window.startUp());
    window.show();
    QVERIFY(comm.PortOpen());

    QTRY_VERIFY_WITH_TIMEOUT(!window.fieldText(1).isEmpty(), 10000);
    QCOMPARE(window.statusPanelText(QStringLiteral("Status")), QStringLiteral("Статус: OnLine"));
    QVERIFY(window.fieldText(1).startsWith(QLatin1String("23")));
    QCOMPARE(window.fieldText(4),
             QLocale().toString(25.0, 'f', 1).rightJustified(4, QLatin1Char('0')));

    // The four stored records load into rows 1 to 4.
    RecordGrid* grid = window.MSFlexGrid1;
    QTRY_VERIFY_WITH_TIMEOUT(grid->isVisible() && grid->rowCount() == 5, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(grid->item(4, 3) && !grid->item(4, 3)->text().isEmpty(), 10000);
    QVERIFY(grid->item(4, 3)->text().startsWith(QStringLiteral("К2: ")));
    QTRY_COMPARE_WITH_TIMEOUT(window.core().scheduler.PendingRequest, QStringLiteral("c"), 5000);

    // A log opened meanwhile holds the unit's replies as sent, lines ending CR LF.
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath(QStringLiteral("unit.log"));
    window.log().setFileChooser([&logPath] { return logPath; });
    window.mnuOpenLog->trigger();
    QVERIFY(window.log().isLogOpen());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(logPath).size() > 400, 10000);
    window.mnuCloseLog->trigger();
    QFile logFile(logPath);
    QVERIFY(logFile.open(QIODevice::ReadOnly));
    const QByteArray logged = logFile.readAll();
    QVERIFY(logged.endsWith("\r\n"));
    QCOMPARE(logged.count('\n'), logged.count("\r\n"));
    for (const QByteArray& line : logged.split('\n')) {
        if (line.isEmpty())
            continue;
        // "$", letter, separator, data, two checksum digits, CR.
        QVERIFY2(line.startsWith('$') && line.endsWith('\r') && line.size() >= 6, line.constData());
        const QByteArray payload = line.mid(1, line.size() - 4);
        QCOMPARE(line.mid(line.size() - 3, 2), FormatHex2(ComputeChecksum(payload)).toLatin1());
    }

    // Keys typed into the terminal go to the unit: a line that is no
    // request is counted there as malformed.
    const auto malformed = [this] {
        // "ok handled N malformed M"
        return simCommand("counters").section(QLatin1Char(' '), 4, 4).toInt();
    };
    const int before = malformed();
    window.txtTerm->setFocus();
    QTest::keyClicks(window.txtTerm, QStringLiteral("zz"));
    QTest::keyClick(window.txtTerm, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(malformed(), before + 1, 5000);

    // The panel follows a change at the unit.
    QCOMPARE(simCommand("temp -5.5"), QStringLiteral("ok"));
    QTRY_COMPARE_WITH_TIMEOUT(
        window.fieldText(1),
        QLocale().toString(-5.5, 'f', 1).replace(QLatin1String("-5"), QLatin1String("-05")), 5000);

    // A silent unit: off-line, then polled again and back on-line.
    QVERIFY(simCommand("fault silence 3").startsWith(QLatin1String("ok")));
    QTRY_COMPARE_WITH_TIMEOUT(window.statusPanelText(QStringLiteral("Status")),
                              QStringLiteral("Статус: OffLine"), 6000);
    QTRY_COMPARE_WITH_TIMEOUT(window.statusPanelText(QStringLiteral("Status")),
                              QStringLiteral("Статус: OnLine"), 10000);
    QVERIFY(prompts.messages.isEmpty());
    QVERIFY(window.shutDown());
    QVERIFY(!comm.PortOpen());
}

QTEST_MAIN(EndToEndTest)
#include "tst_endtoend.moc"
