#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SimProcess.h"
#include "SimTrace.h"
#include "TrafficWindow.h"
#include "UnitSession.h"
#include "frmMain.h"

#include <QAction>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

// The traffic view of the real window against the unit simulator at a real
// line's pace, from the port's opening to its closing: what it shows, in
// which order and direction, against what the simulator itself traced.
class TrafficSessionTest : public QObject {
    Q_OBJECT
private slots:
    void sessionMatchesTheSimulatorsTrace();
};

namespace {

// Bytes of one direction, from one change of direction to the next.
struct Run {
    bool sent = false; // written by the panel, received by the unit
    QByteArray bytes;
    QTime firstAt;
};

QList<Run> runsOf(const QList<SimTraceEntry>& entries)
{
    QList<Run> runs;
    for (const SimTraceEntry& entry : entries) {
        if (runs.isEmpty() || runs.last().sent != entry.toUnit)
            runs.append({entry.toUnit, {}, entry.time});
        runs.last().bytes += entry.bytes;
    }
    return runs;
}

QList<Run> runsOf(const std::deque<TrafficLog::Line>& lines)
{
    QList<Run> runs;
    for (const TrafficLog::Line& line : lines) {
        if (line.kind == TrafficLog::Kind::Pause)
            continue;
        const bool sent = line.kind == TrafficLog::Kind::Sent;
        if (runs.isEmpty() || runs.last().sent != sent)
            runs.append({sent, {}, QDateTime::fromMSecsSinceEpoch(line.msecs).time()});
        runs.last().bytes += line.bytes;
    }
    return runs;
}

} // namespace

void TrafficSessionTest::sessionMatchesTheSimulatorsTrace()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral("config")).toLocal8Bit());
    const QString tracePath = dir.filePath(QStringLiteral("trace.txt"));
    SimProcess sim(QStringLiteral(ELK_SIM_PATH));
    sim.setTraceFile(tracePath);
    // Two records: the session holds record requests and their quiet line too.
    const QString device = sim.start({QStringLiteral("--records"), QStringLiteral("2")});
    QVERIFY(!device.isEmpty());

    SerialControl comm;
    comm.setDeviceOverride(13, device);
    ScriptedPrompts prompts;
    frmMain window(comm, prompts);
    window.setPropertiesShower([](bool) { QFAIL("the port settings dialog was shown"); });
    TrafficWindow* traffic = window.trafficWindow();
    QVERIFY(traffic);
    QAction* item = window.findChild<QAction*>(QStringLiteral("mnuTraffic"));
    QVERIFY(item);
    QCOMPARE(item->text(), QStringLiteral("Обмен с блоком"));
    QVERIFY(window.mnuView->actions().contains(item));
    // Open before the port: every byte of the session is in it.
    item->trigger();
    QVERIFY(traffic->isRecording());
    QVERIFY(window.startUp());
    window.show();

    // The records read, then a setting button's request among the polls.
    QTRY_VERIFY_WITH_TIMEOUT(window.session().records().isSetUp() &&
                                 !window.session().isLoadingRecords() &&
                                 window.session().isOnline(),
                             15000);
    const int linesBefore = int(traffic->log().lines().size());
    window.Command[7]->click();
    QTRY_VERIFY_WITH_TIMEOUT(int(traffic->log().lines().size()) > linesBefore + 20, 10000);
    QVERIFY(window.shutDown());
    traffic->closeView();
    QVERIFY(!comm.hasTrafficTap());
    sim.stop();
    QVERIFY(!sim.isRunning());

    const QList<SimTraceEntry> trace = readSimTrace(tracePath);
    const QList<Run> unit = runsOf(trace);
    const QList<Run> panel = runsOf(traffic->log().lines());
    QVERIFY(panel.size() > 20);
    QVERIFY(panel.first().sent);
    // Run for run, direction and bytes, as the unit saw them. The port
    // closed at the end may have left the unit's last reply unread.
    QVERIFY2(unit.size() == panel.size() || unit.size() == panel.size() + 1,
             qPrintable(QStringLiteral("%1 runs at the unit, %2 in the view")
                            .arg(unit.size())
                            .arg(panel.size())));
    for (qsizetype i = 0; i < panel.size(); ++i) {
        QCOMPARE(panel[i].sent, unit[i].sent);
        const bool last = i == panel.size() - 1;
        if (last && !panel[i].sent)
            QVERIFY(unit[i].bytes.startsWith(panel[i].bytes));
        else
            QCOMPARE(panel[i].bytes, unit[i].bytes);
        // A request is noted as it is written, before the unit reads it.
        if (panel[i].sent)
            QVERIFY2(
                panel[i].firstAt.msecsTo(unit[i].firstAt) >= -1,
                qPrintable(QStringLiteral("written at %1, received at %2")
                               .arg(panel[i].firstAt.toString(QStringLiteral("HH:mm:ss.zzz")),
                                    unit[i].firstAt.toString(QStringLiteral("HH:mm:ss.zzz")))));
    }
    if (unit.size() > panel.size())
        QVERIFY(!unit.last().sent);

    // Each request a line of its own, whole; the setting request among them.
    int settingRequests = 0;
    qint64 previous = 0;
    for (const TrafficLog::Line& line : traffic->log().lines()) {
        QVERIFY(line.msecs >= previous);
        previous = line.msecs;
        if (line.kind != TrafficLog::Kind::Sent)
            continue;
        QVERIFY2(line.bytes.startsWith('$') && line.bytes.endsWith('\r'), line.bytes.constData());
        settingRequests += line.bytes.startsWith("$f ") ? 1 : 0;
    }
    QCOMPARE(settingRequests, 1);
    QCOMPARE(simTraceFrames(trace, true).count(traffic->log().lines().front().bytes) > 0, true);

    // The view shows what the log holds, line for line.
    const QTextDocument* shown = traffic->textView()->document();
    QCOMPARE(shown->blockCount(), int(traffic->log().lines().size()));
    int number = 0;
    for (QTextBlock block = shown->begin(); block.isValid(); block = block.next(), ++number)
        QCOMPARE(block.text(), TrafficLog::lineText(traffic->log().lines()[number]));
    QVERIFY(prompts.messages.isEmpty());
}

QTEST_MAIN(TrafficSessionTest)
#include "tst_trafficsession.moc"
