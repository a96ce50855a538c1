#include "FaultTriggers.h"
#include "ProtocolCore.h"
#include "RequestScheduler.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "SimProcess.h"
#include "frmMain.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QQueue>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

// The soak run: the real window with a real serial control against the unit
// simulator, whose fault triggers fire at random while the unit's values
// (temperature, alarms, records) change now and then. The run ends by itself
// after a number of cycles or a time limit and prints a report. It fails on
// a stall of the polling, a stall of the replies beyond what the faults
// explain, a simulator that refuses a command or dies, a panel that no longer
// follows the unit at the end, or resident memory growing beyond a margin.
//
// Bounds come from the environment:
//   TUM_SOAK_SECONDS          time limit (60)
//   TUM_SOAK_CYCLES           status replies to handle at most (10000000)
//   TUM_SOAK_SEED             random seed (a fresh one, printed)
//   TUM_SOAK_MEMORY_MARGIN_KB allowed growth of resident memory (8192)
class SoakTest : public QObject {
    Q_OBJECT
private slots:
    void soak();
};

namespace {

constexpr int kStallMs = 3 * RequestScheduler::kWatchdogMs;
// Status replies before the memory at the start is taken: by then the
// terminal box is full and trimmed, the record grid shown and every cache
// of the window warm.
constexpr qint64 kWarmUpCycles = 400;
constexpr int kMonitorMs = 100;

qint64 envNumber(const char* name, qint64 fallback)
{
    bool ok = false;
    const qint64 value = qEnvironmentVariable(name).toLongLong(&ok);
    return ok && value > 0 ? value : fallback;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); 0 when unknown.
qint64 procStatusKb(const QByteArray& field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray prefix = field + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

// The real control, noting when it last wrote a request.
class WatchedSerialControl : public SerialControl {
public:
    void Output(const QString& text) override
    {
        SerialControl::Output(text);
        ++requests;
        sinceRequest.restart();
    }
    qint64 requests = 0;
    QElapsedTimer sinceRequest;
};

// The real window, counting the status replies it shows: each one writes
// the temperature field once, and nothing else writes it.
class WatchedWindow : public frmMain {
public:
    using frmMain::frmMain;
    void setFieldText(int number, const QString& text) override
    {
        frmMain::setFieldText(number, text);
        if (number == 1) {
            ++statusReplies;
            sinceStatusReply.restart();
        }
    }
    qint64 statusReplies = 0;
    QElapsedTimer sinceStatusReply;
};

struct SimCommand {
    QByteArray line;
    QByteArray fault; // the trigger's name for a fault command, else empty
};

} // namespace

void SoakTest::soak()
{
    const qint64 seconds = envNumber("TUM_SOAK_SECONDS", 60);
    const qint64 maxCycles = envNumber("TUM_SOAK_CYCLES", 10'000'000);
    const qint64 marginKb = envNumber("TUM_SOAK_MEMORY_MARGIN_KB", 8192);
    const quint32 seed = static_cast<quint32>(
        envNumber("TUM_SOAK_SEED", QRandomGenerator::global()->bounded(1, 1'000'000'000)));
    QRandomGenerator random(seed);

    QTemporaryDir config;
    QVERIFY(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());

    SimProcess sim{QStringLiteral(ELK_SIM_PATH)};
    // A small record memory, so that it fills and wraps; a short overheat
    // delay and rotation period, so that alarms and swaps come often;
    // replies at once rather than at a line's pace, so that the cycles do.
    const QString device =
        sim.start({QStringLiteral("--fast"), QStringLiteral("--memory"), QStringLiteral("24"),
                   QStringLiteral("--records"), QStringLiteral("5"), QStringLiteral("--delay"),
                   QStringLiteral("3"), QStringLiteral("--period"), QStringLiteral("7")});
    QVERIFY2(!device.isEmpty(), "the simulator did not get ready");
    QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), device));

    WatchedSerialControl comm;
    ScriptedPrompts prompts;
    WatchedWindow window(comm, prompts);
    int propertiesShown = 0;
    window.setPropertiesShower([&propertiesShown](bool) { ++propertiesShown; });
    const qint64 rssAtStartUp = procStatusKb("VmRSS");
    QVERIFY(window.startUp());
    window.show();
    QVERIFY(comm.PortOpen());

    qint64 watchdogTicks = 0;
    connect(&window.core().scheduler.Timer2, &QTimer::timeout, this, [&] { ++watchdogTicks; });

    // Commands to the simulator go out without waiting; its answers come
    // back in order, one line each.
    QQueue<SimCommand> pending;
    QMap<QByteArray, qint64> faultsInjected;
    qint64 valueChanges = 0;
    QStringList simErrors;
    QProcess& process = sim.process();
    const auto send = [&](const QByteArray& line, const QByteArray& fault = {}) {
        pending.enqueue({line, fault});
        process.write(line + '\n');
    };
    connect(&process, &QProcess::readyReadStandardOutput, this, [&] {
        while (process.canReadLine()) {
            const QByteArray answer = process.readLine().trimmed();
            const SimCommand command = pending.isEmpty() ? SimCommand{} : pending.dequeue();
            if (!answer.startsWith("ok")) {
                simErrors.append(QString::fromLatin1(command.line + " -> " + answer));
                continue;
            }
            if (!command.fault.isEmpty())
                ++faultsInjected[command.fault];
            else
                ++valueChanges;
        }
    });

    QElapsedTimer run;
    run.start();
    // A new fault is armed only once the previous one has shown its effect
    // (a status reply handled after it, and any silence over), so that the
    // faults together never hide the unit for longer than one of them does.
    qint64 repliesAtLastFault = -1;
    qint64 quietUntilMs = 0; // end of a silence, plus one watchdog period
    const auto injectSomething = [&] {
        const qint64 now = run.elapsed();
        const bool faultSpent = window.statusReplies > repliesAtLastFault && now > quietUntilMs;
        if (faultSpent && random.bounded(100) < 75) {
            const FaultTriggerName& entry = kFaultTriggerNames[random.bounded(kFaultTriggerCount)];
            QByteArray line = QByteArray("fault ") + entry.name;
            if (entry.trigger == FaultTrigger::SplitReply)
                line += ' ' + QByteArray::number(random.bounded(2, 7));
            if (entry.trigger == FaultTrigger::Silence) {
                const int silence = random.bounded(1, 4);
                line += ' ' + QByteArray::number(silence);
                quietUntilMs = now + silence * 1000 + RequestScheduler::kWatchdogMs;
            }
            repliesAtLastFault = window.statusReplies;
            send(line, entry.name);
            return;
        }
        switch (random.bounded(10)) {
        case 0:
        case 1:
        case 2:
        case 3: // -15.0 to 45.0 degrees: across both thresholds
            send("temp " + QByteArray::number(random.bounded(-150, 451) / 10.0, 'f', 1));
            break;
        case 4:
            send("alarm " + QByteArray::number(random.bounded(1, 3)));
            break;
        case 5:
        case 6:
            send("record " + QByteArray::number(random.bounded(256), 16).rightJustified(2, '0') +
                 ' ' + QByteArray::number(random.bounded(-300, 601) / 10.0, 'f', 1));
            break;
        case 7:
            send("clear");
            break;
        case 8:
            send("delete");
            break;
        default:
            send("thresholds " + QByteArray::number(random.bounded(150, 220) / 10.0, 'f', 1) + ' ' +
                 QByteArray::number(random.bounded(230, 300) / 10.0, 'f', 1));
            break;
        }
    };

    QTimer injector;
    injector.setSingleShot(true);
    connect(&injector, &QTimer::timeout, this, [&] {
        injectSomething();
        injector.start(random.bounded(200, 1200));
    });
    injector.start(RequestScheduler::kWatchdogMs);

    // The watch over the run.
    QString failure;
    qint64 rssWarm = 0;
    qint64 longestPollGapMs = 0;
    QEventLoop loop;
    QTimer monitor;
    connect(&monitor, &QTimer::timeout, this, [&] {
        const qint64 now = run.elapsed();
        if (!sim.isRunning())
            failure = QStringLiteral("the simulator ended");
        else if (!comm.PortOpen())
            failure = QStringLiteral("the port closed");
        else if (!simErrors.isEmpty())
            failure = QStringLiteral("the simulator refused: ") + simErrors.first();
        else if (!prompts.messages.isEmpty())
            failure = QStringLiteral("a message box: ") + prompts.messages.first().text;
        if (comm.sinceRequest.isValid()) {
            longestPollGapMs = qMax(longestPollGapMs, comm.sinceRequest.elapsed());
            // The watchdog polls every 2 s even while the unit is silent.
            if (comm.sinceRequest.elapsed() > kStallMs)
                failure = QStringLiteral("polling stalled: no request for %1 ms")
                              .arg(comm.sinceRequest.elapsed());
        } else if (now > kStallMs + RequestScheduler::kWatchdogMs) {
            failure = QStringLiteral("no request was ever written");
        }
        // Replies may stop for a silence and one watchdog period after it.
        if (window.sinceStatusReply.isValid()) {
            const qint64 sinceReply =
                qMin(window.sinceStatusReply.elapsed(), qMax<qint64>(0, now - quietUntilMs));
            if (sinceReply > kStallMs)
                failure = QStringLiteral("replies stalled: no status reply for %1 ms")
                              .arg(window.sinceStatusReply.elapsed());
        }
        if (!rssWarm && window.statusReplies >= kWarmUpCycles)
            rssWarm = procStatusKb("VmRSS");
        if (!failure.isEmpty() || now >= seconds * 1000 || window.statusReplies >= maxCycles)
            loop.quit();
    });
    monitor.start(kMonitorMs);
    loop.exec();
    monitor.stop();
    injector.stop();
    const qint64 runMs = run.elapsed();
    const qint64 cycles = window.statusReplies;
    const qint64 rssEnd = procStatusKb("VmRSS");

    // After all that, the panel still follows the unit.
    bool follows = false;
    if (failure.isEmpty()) {
        send("temp 12.3");
        follows = QTest::qWaitFor(
            [&] { return window.fieldText(1) == QLocale().toString(12.3, 'f', 1); }, 20000);
    }

    qint64 faults = 0;
    QStringList faultCounts;
    for (auto it = faultsInjected.cbegin(); it != faultsInjected.cend(); ++it) {
        faults += it.value();
        faultCounts.append(QStringLiteral("%1 %2").arg(QString::fromLatin1(it.key())).arg(*it));
    }
    const qint64 repliesHandled = comm.requests - watchdogTicks;
    const QString report =
        QStringLiteral("soak: seed %1\n"
                       "soak: run %2 s (limit %3 s, %4 cycles)\n"
                       "soak: cycles done (status replies handled) %5\n"
                       "soak: replies handled %6, requests written %7, watchdog polls %8\n"
                       "soak: faults injected %9 (%10)\n"
                       "soak: unit value changes %11\n"
                       "soak: longest gap between requests %12 ms\n"
                       "soak: resident memory at start-up %13 kB, after warm-up %14 kB, "
                       "at the end %15 kB, peak %16 kB (margin %17 kB)\n")
            .arg(seed)
            .arg(runMs / 1000.0, 0, 'f', 1)
            .arg(seconds)
            .arg(maxCycles)
            .arg(cycles)
            .arg(repliesHandled)
            .arg(comm.requests)
            .arg(watchdogTicks)
            .arg(faults)
            .arg(faultCounts.join(QStringLiteral(", ")))
            .arg(valueChanges)
            .arg(longestPollGapMs)
            .arg(rssAtStartUp)
            .arg(rssWarm)
            .arg(rssEnd)
            .arg(procStatusKb("VmHWM"))
            .arg(marginKb);
    std::fputs(report.toLocal8Bit().constData(), stdout);
    std::fflush(stdout);

    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY2(follows, "the panel did not follow the unit's temperature at the end");
    QVERIFY(cycles >= kWarmUpCycles);
    QVERIFY(faults > 0);
    QVERIFY(rssWarm > 0);
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back (its quarantine) on purpose,
    // so resident memory grows by design there; the release run checks it.
    qInfo("soak: memory growth not checked: AddressSanitizer build");
#else
    QVERIFY2(rssEnd - rssWarm <= marginKb,
             qPrintable(QStringLiteral("resident memory grew by %1 kB").arg(rssEnd - rssWarm)));
#endif
    QCOMPARE(propertiesShown, 0);
    QVERIFY(window.shutDown());
}

QTEST_MAIN(SoakTest)
#include "tst_soak.moc"
