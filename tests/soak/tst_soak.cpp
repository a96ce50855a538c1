#include "AlarmRecords.h"
#include "CodePage.h"
#include "DataKeeping.h"
#include "DataRecorder.h"
#include "FaultTriggers.h"
#include "FrameCodec.h"
#include "LogFile.h"
#include "ProtocolCore.h"
#include "RequestScheduler.h"
#include "ScriptedPrompts.h"
#include "SerialControl.h"
#include "SettingsStore.h"
#include "SimProcess.h"
#include "StatusDecoding.h"
#include "UnitSession.h"
#include "frmMain.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QMap>
#include <QQueue>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

// The soak run: the real window with a real serial control against the unit
// simulator, whose fault triggers fire at random while the unit's values
// (temperature, alarms, records) change now and then. The run ends by itself
// after a number of cycles or a time limit and prints a report. It fails on
// a stall of the polling, a stall of the replies beyond what the faults
// explain, a simulator that refuses a command or dies, a panel that no longer
// follows the unit at the end, or resident memory growing beyond a margin.
//
// Bounds come from the environment:
//   TUM_SOAK_PACE             "fast" (replies at once, the default) or "paced"
//                             (9600 baud, replies in 16 ms pieces as a USB
//                             adapter hands them over)
//   TUM_SOAK_HANDOVER         paced only: "line" (the default) or "usb" (the
//                             simulator's --handover usb: all the adapter
//                             holds every 8 to 16 character times)
//   TUM_SOAK_SECONDS          time limit (60), counted from the end of the
//                             warm-up, when the faults begin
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
// At a line's pace some ten status cycles a second, far fewer while a slow
// unit or a silence is in play.
constexpr qint64 kPacedWarmUpCycles = 50;
// However busy the machine, a healthy line warms up well within this.
constexpr qint64 kWarmUpLimitMs = 60'000;
// The request turn may lose its step for a while after a fault: back to one
// request at the unit within two watchdog periods of the fault's end.
constexpr int kRecoveryMs = 2 * RequestScheduler::kWatchdogMs;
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

// The real control, noting when it last wrote a request, and the status
// replies the line carried, as the unit sent them.
class WatchedSerialControl : public SerialControl {
public:
    void Output(const QString& text) override
    {
        SerialControl::Output(text);
        ++requests;
        sinceRequest.restart();
    }
    QByteArray Input() override
    {
        const QByteArray bytes = SerialControl::Input();
        sinceInput.restart();
        scan(bytes);
        if (onInput)
            onInput(bytes);
        return bytes;
    }
    std::function<void(const QByteArray&)> onInput;
    // The good status replies the line carried: how many, and a digest of
    // their temperatures in order (a list would grow with the run).
    qint64 goodReplies = 0;
    bool countingGood = true; // while the recording runs
    QCryptographicHash goodDigest{QCryptographicHash::Sha1};
    // Replies cut from what came exactly as the panel's pipeline cuts them:
    // the text cleaned as the pipeline cleans it (backspaces applied, every
    // line ending made CR LF), a reply from its first "$" to its line feed,
    // its checksum over what stands between the "$" and the two digits. A
    // frame spliced from two (a reply ended by LF alone runs into the next)
    // is good when its digits happen to match, for the panel and here alike.
    // The last good status reply gives the temperature the panel must show
    // once every reply received has been handled; a status reply whose
    // checksum fails leaves the latest unknown until the next good one.
    void scan(const QByteArray& bytes)
    {
        m_pending += ReceivedTextPipeline::cleanChunk(CodePage::toText(bytes));
        for (;;) {
            const qsizetype lineFeed = m_pending.indexOf(QLatin1Char('\n'));
            if (lineFeed < 0)
                break;
            const QString line = m_pending.left(lineFeed + 1);
            m_pending.remove(0, lineFeed + 1);
            const qsizetype dollar = line.indexOf(QLatin1Char('$'));
            // From the "$": the letter, its data, two digits, CR and LF.
            const qsizetype payloadLength = line.size() - dollar - 5;
            if (dollar < 0 || payloadLength < 0 || line.at(dollar + 1) != QLatin1Char('c'))
                continue;
            ++statusFrames;
            const QString payload = line.mid(dollar + 1, payloadLength);
            const int digits = readHexField(line, int(line.size()) - 3, 2);
            if (digits != ComputeChecksum(payload)) {
                latestKnown = false;
                continue;
            }
            DeviceState state;
            decodeStatusReply(line.mid(dollar + 3), state);
            latestTemperature = state.Temperature;
            latestKnown = true;
            if (countingGood) {
                ++goodReplies;
                goodDigest.addData(QByteArray::number(state.Temperature) + ' ');
            }
        }
        // Text with no line feed in sight is never a reply's end: a bound
        // as the pipeline keeps, from the last "$".
        if (m_pending.size() > ReceivedTextPipeline::kReplyBufferLimit) {
            const qsizetype lastDollar = m_pending.lastIndexOf(QLatin1Char('$'));
            m_pending = lastDollar >= 0 ? m_pending.mid(lastDollar) : QString();
        }
    }
    qint64 requests = 0;
    QElapsedTimer sinceRequest;
    QElapsedTimer sinceInput;
    qint64 statusFrames = 0;
    bool latestKnown = false;
    int latestTemperature = 0;

private:
    QString m_pending;
};

// One invariant: how many cycles it was checked at, how many broke it, and
// the first breaches with what was in play.
struct Invariant {
    explicit Invariant(const char* invariantName) : name(invariantName) {}
    const char* name;
    qint64 checked = 0;
    qint64 broken = 0;
    QStringList breaches;
    void check(bool holds, const QString& what)
    {
        ++checked;
        if (holds)
            return;
        ++broken;
        if (breaches.size() < 5)
            breaches.append(what);
    }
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
    std::function<void(const QByteArray& answer)> answered; // for queries
};

// A stand-in for a disk that fails now and then (a failing disk cannot be
// had here): while `failing` is set every write is refused, as on a full
// disk. The log and the CSV recording both sit on it.
struct FlakyDisk {
    bool failing = false;
    qint64 refusals = 0;
    QMap<QString, qint64> bytes; // written to each file, by its path
    QMap<QString, qint64> lines; // line feeds written to each file
};

class FlakyFile : public QFile {
public:
    FlakyFile(const QString& path, FlakyDisk& disk) : QFile(path), m_disk(disk) {}

protected:
    qint64 writeData(const char* data, qint64 size) override
    {
        if (m_disk.failing) {
            ++m_disk.refusals;
            setErrorString(QStringLiteral("Stand-in disk: no space left on device"));
            return -1;
        }
        const qint64 written = QFile::writeData(data, size);
        if (written > 0) {
            m_disk.bytes[fileName()] += written;
            m_disk.lines[fileName()] += QByteArrayView(data, written).count('\n');
        }
        return written;
    }

private:
    FlakyDisk& m_disk;
};

// The boxes as an operator meets them: a Retry/Cancel box about the disk
// stays up a while (its event loop runs the line and the watchdog beneath
// it), then the operator has made room and answers Retry. Every other box
// is recorded, as the scripted prompts do, and fails the run.
class OperatorPrompts : public ScriptedPrompts {
public:
    OperatorPrompts(FlakyDisk& disk, QRandomGenerator& random) : m_disk(disk), m_random(random) {}
    Answer message(const QString& text, Buttons buttons, Icon icon) override
    {
        if (buttons != Buttons::RetryCancel || !text.contains(QLatin1String("Stand-in disk")))
            return ScriptedPrompts::message(text, buttons, icon);
        ++diskBoxes;
        QEventLoop box;
        QTimer::singleShot(m_random.bounded(100, 1500), &box, &QEventLoop::quit);
        box.exec();
        m_disk.failing = false;
        return Answer::Retry;
    }
    qint64 diskBoxes = 0;

private:
    FlakyDisk& m_disk;
    QRandomGenerator& m_random;
};

// A CSV record's fields, for the temperature and checksum columns.
QStringList csvFields(const QString& line)
{
    QStringList fields;
    QString field;
    bool quoted = false;
    for (const QChar c : line) {
        if (c == QLatin1Char('"'))
            quoted = !quoted;
        else if (c == QLatin1Char(',') && !quoted)
            fields.append(std::exchange(field, QString()));
        else
            field.append(c);
    }
    fields.append(field);
    return fields;
}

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

    const bool paced = qEnvironmentVariable("TUM_SOAK_PACE") == QLatin1String("paced");
    const qint64 warmUpCycles = paced ? kPacedWarmUpCycles : kWarmUpCycles;
    SimProcess sim{QStringLiteral(ELK_SIM_PATH)};
    // A small record memory, so that it fills and wraps; a short overheat
    // delay and rotation period, so that alarms and swaps come often;
    // replies at once (so that the cycles come often) or at a line's pace
    // (so that replies arrive in pieces over some 80 ms, as on a real line).
    QStringList simArguments{QStringLiteral("--memory"),  QStringLiteral("24"),
                             QStringLiteral("--records"), QStringLiteral("5"),
                             QStringLiteral("--delay"),   QStringLiteral("3"),
                             QStringLiteral("--period"),  QStringLiteral("7")};
    if (!paced)
        simArguments.prepend(QStringLiteral("--fast"));
    const bool usb = paced && qEnvironmentVariable("TUM_SOAK_HANDOVER") == QLatin1String("usb");
    if (usb)
        simArguments << QStringLiteral("--handover") << QStringLiteral("usb");
    const QString device = sim.start(simArguments);
    QVERIFY2(!device.isEmpty(), "the simulator did not get ready");
    QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), device));

    WatchedSerialControl comm;
    FlakyDisk disk;
    OperatorPrompts prompts(disk, random);
    WatchedWindow window(comm, prompts);
    int propertiesShown = 0;
    window.setPropertiesShower([&propertiesShown](bool) { ++propertiesShown; });
    const qint64 rssAtStartUp = procStatusKb("VmRSS");
    QVERIFY(window.startUp());
    window.show();
    QVERIFY(comm.PortOpen());

    // The log and a CSV recording, both on the stand-in disk, from before
    // the first poll (the watchdog's first tick is two seconds away).
    QTemporaryDir files;
    QVERIFY(files.isValid());
    const QString logPath = files.filePath(QStringLiteral("soak.log"));
    const QString csvPath = files.filePath(QStringLiteral("soak.csv"));
    const auto onDisk = [&disk](const QString& path) -> std::unique_ptr<QFile> {
        return std::make_unique<FlakyFile>(path, disk);
    };
    window.log().setFileChooser([logPath] { return logPath; });
    window.log().setFileFactory(onDisk);
    window.log().OpenLogFile();
    QVERIFY(window.log().isLogOpen());
    DataRecorder& recorder = window.findChild<DataKeeping*>()->recorder();
    recorder.setFileChooser([csvPath] { return csvPath; });
    recorder.setFileFactory(onDisk);
    recorder.startRecording();
    QVERIFY(recorder.isRecording());
    QVERIFY(prompts.messages.isEmpty());
    // What the log must hold: every chunk the line carried, cleaned.
    qint64 logExpectedSize = 0;
    QCryptographicHash logExpected{QCryptographicHash::Sha1};
    comm.onInput = [&](const QByteArray& bytes) {
        if (window.log().isLogOpen()) {
            const QByteArray cleaned =
                CodePage::toBytes(ReceivedTextPipeline::cleanChunk(CodePage::toText(bytes)));
            logExpectedSize += cleaned.size();
            logExpected.addData(cleaned);
        }
    };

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
        pending.enqueue({line, fault, {}});
        process.write(line + '\n');
    };
    const auto ask = [&](const QByteArray& line,
                         std::function<void(const QByteArray& answer)> answered) {
        pending.enqueue({line, {}, std::move(answered)});
        process.write(line + '\n');
    };
    // The simulator outlives the locals below: its stop at the end reads
    // what it still had to say and would hand that to this handler. So the
    // handler goes first, when this function is left (even by a failed check).
    const QMetaObject::Connection answersHandler =
        connect(&process, &QProcess::readyReadStandardOutput, this, [&] {
            while (process.canReadLine()) {
                const QByteArray answer = process.readLine().trimmed();
                const SimCommand command = pending.isEmpty() ? SimCommand{} : pending.dequeue();
                if (!answer.startsWith("ok")) {
                    simErrors.append(QString::fromLatin1(command.line + " -> " + answer));
                    continue;
                }
                if (command.answered)
                    command.answered(answer);
                else if (!command.fault.isEmpty())
                    ++faultsInjected[command.fault];
                else
                    ++valueChanges;
            }
        });
    const auto dropAnswersHandler = qScopeGuard([&answersHandler] { disconnect(answersHandler); });

    QElapsedTimer run;
    run.start();
    // A new fault is armed only once the previous one has shown its effect
    // (a status reply handled after it, and any silence over), so that the
    // faults together never hide the unit for longer than one of them does.
    qint64 repliesAtLastFault = -1;
    qint64 quietUntilMs = 0; // end of a silence, plus one watchdog period
    // Faults armed: from when, and until when the turn may be out of step:
    // two watchdog periods after the fault's effect, or until the unit has
    // answered three status requests after it, whichever is later. (On a busy
    // machine the cycles after a fault come later than the watchdog's clock
    // says; the unit's own answers say when the turn has had its chance.)
    struct FaultWindow {
        qint64 sinceMs = 0;
        qint64 recoveredByMs = 0;
        QString fault;
        qint64 effectEndsMs = 0;
        int repliesAfterEffect = 0;
        qint64 answeredAfterMs = -1; // the third status reply after the effect
        bool covers(qint64 at) const
        {
            return at >= sinceMs &&
                   (at <= recoveredByMs || answeredAfterMs < 0 || at <= answeredAfterMs);
        }
    };
    QList<FaultWindow> faultWindows;
    connect(&window.session(), &UnitSession::statusReceived, this, [&] {
        const qint64 now = run.elapsed();
        for (FaultWindow& w : faultWindows) {
            if (w.answeredAfterMs < 0 && now >= w.effectEndsMs && ++w.repliesAfterEffect >= 3)
                w.answeredAfterMs = now;
        }
    });
    // End of a chatty line, plus one watchdog period: every chunk of chatter
    // restarts the watchdog, so a request the unit left unanswered meanwhile
    // is polled again only once the line has been quiet for its interval.
    qint64 chatterUntilMs = 0;
    QString faultInPlay = QStringLiteral("none");
    qint64 faultSinceMs = 0;

    // The invariants, checked at the end of every receive event (every
    // reply received by then has been handled).
    Invariant latestShown{"fields show the unit's latest good status reply"};
    Invariant oneInFlight{"at most one request held at the unit, outside the recovery after a "
                          "fault"};
    Invariant promptRequest{"the next request in the event that handled the reply, when none "
                            "was in doubt (times below)"};
    Invariant rowsRight{"a filled record row holds the unit's record, after every load step"};
    Invariant reloads{"record loads begun per change of the unit's records at most 2 (and one "
                      "per watchdog tick)"};
    Invariant recordsHeld{"record rows hold the unit's records after each completed load"};
    Invariant csvRows{"CSV rows are the good status replies in order, none missing or doubled"};
    Invariant logBytes{"the log holds the bytes the line carried"};
    qint64 statusRows = 0; // status replies reported while recording
    connect(&window.session(), &UnitSession::statusReceived, this, [&] {
        if (recorder.isRecording())
            ++statusRows;
    });
    QStringList trace; // the last events, for a breach's report
    const auto note = [&](const QString& what) {
        trace.append(QStringLiteral("%1 ms %2").arg(run.elapsed()).arg(what));
        if (trace.size() > 12)
            trace.removeFirst();
    };
    const auto inPlay = [&] {
        return QStringLiteral("cycle %1, fault in play \"%2\" (armed %3 ms before); trace:\n  %4")
            .arg(window.statusReplies)
            .arg(faultInPlay)
            .arg(run.elapsed() - faultSinceMs)
            .arg(trace.join(QStringLiteral("\n  ")));
    };
    connect(&comm, &SerialControl::OnComm, this, [&] {
        if (comm.CommEvent() != SerialControl::kEventReceive ||
            window.core().pipeline.passRunning())
            return;
        const auto& scheduler = window.core().scheduler;
        note(QStringLiteral("received; panel %1, unit's latest %2, in flight %3%4")
                 .arg(window.fieldText(1))
                 .arg(comm.latestKnown ? QString::number(comm.latestTemperature / 10.0, 'f', 1)
                                       : QStringLiteral("unknown"))
                 .arg(scheduler.inFlight() ? 1 : 0)
                 .arg(scheduler.syncRunning() ? QStringLiteral(", quiet line") : QString()));
        if (comm.latestKnown) {
            bool ok = false;
            const double shown = QLocale().toDouble(window.fieldText(1), &ok);
            latestShown.check(ok && qRound(shown * 10) == comm.latestTemperature,
                              QStringLiteral("panel shows %1, the unit last said %2; %3")
                                  .arg(window.fieldText(1))
                                  .arg(comm.latestTemperature / 10.0, 0, 'f', 1)
                                  .arg(inPlay()));
        }
        if (recorder.isRecording())
            csvRows.check(disk.lines.value(csvPath) - 1 == statusRows,
                          QStringLiteral("%1 CSV rows for %2 status replies; %3")
                              .arg(disk.lines.value(csvPath) - 1)
                              .arg(statusRows)
                              .arg(inPlay()));
        if (window.log().isLogOpen())
            logBytes.check(disk.bytes.value(logPath) == logExpectedSize,
                           QStringLiteral("the log holds %1 bytes, the line carried %2; %3")
                               .arg(disk.bytes.value(logPath))
                               .arg(logExpectedSize)
                               .arg(inPlay()));
    });

    // After each completed load, the rows against the unit's records, when
    // the unit's record memory did not change while the load ran.
    int loadsStarted = 0;
    int changesAtSetUp = -1;
    int recordMemoryChanges = -1; // the simulator's count at the first set-up
    int recordMemoryChangesAtEnd = -1;
    const auto parseRecords = [](const QByteArray& answer, int* changes, int* count = nullptr,
                                 int* newest = nullptr) {
        const QList<QByteArray> parts = answer.split('|');
        const QList<QByteArray> head = parts.first().split(' ');
        *changes = head.value(1).toInt();
        if (count)
            *count = head.value(2).toInt();
        if (newest)
            *newest = head.value(3).toInt();
        return parts.mid(1);
    };
    connect(&window.session(), &UnitSession::recordsSetUp, this, [&](int recordCount) {
        const int load = ++loadsStarted;
        if (recordMemoryChanges < 0)
            ask("records", [&](const QByteArray& answer) {
                if (recordMemoryChanges < 0)
                    parseRecords(answer, &recordMemoryChanges);
            });
        const int newestSeen = window.session().state().LastRecordIndex;
        changesAtSetUp = -1;
        ask("records", [&, load, recordCount, newestSeen](const QByteArray& answer) {
            int changes = -1;
            int count = -1;
            int newest = -1;
            parseRecords(answer, &changes, &count, &newest);
            // The memory the load reads is the one the status reply told of;
            // a record stored or a deletion since then leaves nothing to
            // compare against.
            if (load == loadsStarted && count == recordCount && newest == newestSeen)
                changesAtSetUp = changes;
        });
    });
    // After every load step: the row just written against the unit's record
    // at that number, when the memory is still the one its load set out to
    // read.
    connect(&window.session(), &UnitSession::recordRead, this, [&](int row) {
        const int load = loadsStarted;
        const AlarmRecords::Row written = window.session().records().row(row);
        ask("records", [&, load, row, written](const QByteArray& answer) {
            int changes = -1;
            const QList<QByteArray> unit = parseRecords(answer, &changes);
            if (load != loadsStarted || changesAtSetUp < 0 || changes != changesAtSetUp ||
                row > unit.size())
                return;
            const RecordRowTexts want =
                decodeRecord(QString::fromLatin1(unit.at(row - 1)) + QStringLiteral("00\r\n"),
                             QLocale())
                    .texts;
            const RecordRowTexts& got = written.record.texts;
            rowsRight.check(
                got.date == want.date && got.time == want.time && got.leds == want.leds &&
                    got.temperature == want.temperature,
                QStringLiteral("load %1 row %2 holds %3 %4 %5, the unit has %6 %7 %8; %9")
                    .arg(load)
                    .arg(row)
                    .arg(got.date, got.time, got.temperature, want.date, want.time,
                         want.temperature, inPlay()));
        });
    });
    connect(&window.session(), &UnitSession::recordLoadEnded, this, [&](bool completed) {
        if (!completed)
            return;
        const int load = loadsStarted;
        note(QStringLiteral("record load %1 completed").arg(load));
        ask("records", [&, load](const QByteArray& answer) {
            int changes = -1;
            const QList<QByteArray> unit = parseRecords(answer, &changes);
            // A change meanwhile, or a new load begun: nothing to compare.
            if (load != loadsStarted || changesAtSetUp < 0 || changes != changesAtSetUp)
                return;
            const AlarmRecords& rows = window.session().records();
            bool same = rows.recordCount() == unit.size();
            QString first;
            for (int r = 1; same && r <= unit.size(); ++r) {
                const RecordRowTexts want =
                    decodeRecord(QString::fromLatin1(unit.at(r - 1)) + QStringLiteral("00\r\n"),
                                 QLocale())
                        .texts;
                const RecordRowTexts& got = rows.row(r).record.texts;
                same = rows.row(r).written && got.date == want.date && got.time == want.time &&
                       got.leds == want.leds && got.temperature == want.temperature;
                if (!same)
                    first = QStringLiteral("row %1 holds %2 %3 %4, the unit has %5 %6 %7")
                                .arg(r)
                                .arg(got.date, got.time, got.temperature, want.date, want.time,
                                     want.temperature);
            }
            recordsHeld.check(same, QStringLiteral("load %1: %2 rows, the unit %3 records; %4; %5")
                                        .arg(load)
                                        .arg(rows.recordCount())
                                        .arg(unit.size())
                                        .arg(first, inPlay()));
        });
    });
    const auto injectSomething = [&] {
        const qint64 now = run.elapsed();
        // Faults and disk failures begin once the window has warmed up on a
        // healthy line and the memory at the start is taken: armed from the
        // first seconds, a run of slow-unit faults could keep a paced line
        // under the warm-up's cycles for the whole run, and nothing would be
        // measured against.
        const bool warmedUp = window.statusReplies >= warmUpCycles;
        const bool faultSpent = window.statusReplies > repliesAtLastFault && now > quietUntilMs;
        if (warmedUp && faultSpent && random.bounded(100) < 75) {
            const FaultTriggerName& entry = kFaultTriggerNames[random.bounded(kFaultTriggerCount)];
            QByteArray line = QByteArray("fault ") + entry.name;
            // How long the fault acts; the turn must be back in step two
            // watchdog periods after that.
            qint64 effectMs = 500;
            QByteArray then; // a second fault right behind it
            if (entry.trigger == FaultTrigger::SplitReply)
                line += ' ' + QByteArray::number(random.bounded(2, 7));
            if (entry.trigger == FaultTrigger::TwoReplies) {
                // The copy at once, or after 1 to 100 ms of quiet line.
                const int gapMs = random.bounded(0, 101);
                if (gapMs > 0)
                    line += ' ' + QByteArray::number(gapMs);
            }
            if (entry.trigger == FaultTrigger::SlowUnit) {
                // A slow unit, and a backlog while it is slow.
                const int thinkMs = random.bounded(600, 1501);
                line += ' ' + QByteArray::number(thinkMs);
                const int backlog = random.bounded(3);
                const int lateMs = random.bounded(500, 3001);
                then = backlog == 0 ? "fault split-gap " + QByteArray::number(lateMs)
                       : backlog == 1
                           ? "fault answer-all-late " + QByteArray::number(lateMs / 1000 + 1)
                           : "fault silence " + QByteArray::number(lateMs / 1000 + 1);
                effectMs = kSlowSeconds * 1000 + thinkMs;
                quietUntilMs = now + effectMs + RequestScheduler::kWatchdogMs;
            }
            if (entry.trigger == FaultTrigger::UnansweredRecord) {
                // A new record starts a load that meets the record left unanswered.
                line += ' ' + QByteArray::number(random.bounded(1, 6));
                then = "record 81 30.0";
                effectMs = kUnansweredSeconds * 1000;
                quietUntilMs = now + effectMs + RequestScheduler::kWatchdogMs;
            }
            if (entry.trigger == FaultTrigger::Silence ||
                entry.trigger == FaultTrigger::AnswerAllLate) {
                const int silence = random.bounded(1, 4);
                line += ' ' + QByteArray::number(silence);
                effectMs = silence * 1000;
                quietUntilMs = now + silence * 1000 + RequestScheduler::kWatchdogMs;
            }
            if (entry.trigger == FaultTrigger::SplitGap) {
                const int gapMs = random.bounded(500, 3001);
                line += ' ' + QByteArray::number(gapMs);
                effectMs = gapMs;
                quietUntilMs = now + gapMs + RequestScheduler::kWatchdogMs;
            }
            if (entry.trigger == FaultTrigger::Chatty) {
                const int chatter = random.bounded(1, 4);
                line += ' ' + QByteArray::number(chatter);
                chatterUntilMs = now + chatter * 1000 + RequestScheduler::kWatchdogMs;
            }
            faultInPlay = QString::fromLatin1(then.isEmpty() ? line : line + ", " + then);
            faultSinceMs = now;
            faultWindows.append({now, now + effectMs + kRecoveryMs, faultInPlay, now + effectMs});
            if (faultWindows.size() > 8)
                faultWindows.removeFirst();
            repliesAtLastFault = window.statusReplies;
            send(line, entry.name);
            if (then.startsWith("fault "))
                send(then, then.split(' ').value(1));
            else if (!then.isEmpty())
                send(then);
            return;
        }
        if (warmedUp && random.bounded(100) < 6) {
            // The disk fills: the next log or CSV write asks Retry/Cancel.
            disk.failing = true;
            note(QStringLiteral("the disk fails"));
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

    // The next request after a handled reply, from the chunk that brought
    // the reply to the write (none waited for a quiet line, no box was up).
    QMap<int, qint64> promptGaps; // upper bound in ms -> count
    qint64 boxesAtInput = 0;
    const auto previousOnInput = comm.onInput;
    comm.onInput = [&, previousOnInput](const QByteArray& bytes) {
        boxesAtInput = prompts.diskBoxes;
        previousOnInput(bytes);
    };
    connect(&window.core().scheduler, &RequestScheduler::requestWritten, this,
            [&](QChar, bool afterQuiet) {
                if (afterQuiet || !comm.sinceInput.isValid() || prompts.diskBoxes != boxesAtInput)
                    return;
                const double ms = comm.sinceInput.nsecsElapsed() / 1e6;
                int bound = 1000;
                for (const int b : {1, 2, 5, 10, 100})
                    if (ms <= b) {
                        bound = b;
                        break;
                    }
                ++promptGaps[bound];
                // Followed at once: written in the receive event that handled
                // the answer, with no timer or other event between. The time
                // it took is printed; on a busy machine the process may be put
                // off the processor meanwhile, which no turn can help.
                promptRequest.check(window.core().pipeline.passRunning(),
                                    QStringLiteral("a request %1 ms after the reply's chunk, "
                                                   "outside the event that handled it; %2")
                                        .arg(ms, 0, 'f', 2)
                                        .arg(inPlay()));
            });

    // The watch over the run.
    bool inFlightAsked = false;
    qint64 unitRequests = 0;
    qint64 unitMulti = 0;
    QString failure;
    qint64 rssWarm = 0;
    qint64 longestPollGapMs = 0;
    qint64 warmedUpAtMs = 0;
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
        // Counted from the end of a chatty line at the most.
        const qint64 sinceChatter = qMax<qint64>(0, now - chatterUntilMs);
        if (comm.sinceRequest.isValid()) {
            longestPollGapMs = qMax(longestPollGapMs, comm.sinceRequest.elapsed());
            // The watchdog polls every 2 s even while the unit is silent.
            if (qMin(comm.sinceRequest.elapsed(), sinceChatter) > kStallMs)
                failure = QStringLiteral("polling stalled: no request for %1 ms; %2")
                              .arg(comm.sinceRequest.elapsed())
                              .arg(inPlay());
        } else if (now > kStallMs + RequestScheduler::kWatchdogMs) {
            failure = QStringLiteral("no request was ever written");
        }
        // Replies may stop for a silence and one watchdog period after it.
        if (failure.isEmpty() && window.sinceStatusReply.isValid()) {
            const qint64 sinceReply = std::min({window.sinceStatusReply.elapsed(),
                                                qMax<qint64>(0, now - quietUntilMs), sinceChatter});
            if (sinceReply > kStallMs)
                failure = QStringLiteral("replies stalled: no status reply for %1 ms; %2")
                              .arg(window.sinceStatusReply.elapsed())
                              .arg(inPlay());
        }
        if (!rssWarm && window.statusReplies >= warmUpCycles)
            rssWarm = procStatusKb("VmRSS");
        // What the unit held, counted at the unit: a request that came while
        // it held another must fall in the recovery after a fault.
        if (failure.isEmpty() && !inFlightAsked) {
            inFlightAsked = true;
            ask("inflight", [&](const QByteArray& answer) {
                inFlightAsked = false;
                const QList<QByteArray> words = answer.split(' ');
                const auto value = [&words](const QByteArray& key) {
                    const qsizetype at = words.indexOf(key);
                    return at >= 0 ? words.value(at + 1).toLongLong() : -1;
                };
                const qint64 most = value("max");
                unitRequests = value("requests");
                unitMulti = value("multi");
                if (most <= 0)
                    return;
                const qint64 at = run.elapsed() - value("last-multi-ms");
                const bool inRecovery =
                    std::any_of(faultWindows.cbegin(), faultWindows.cend(),
                                [at](const FaultWindow& w) { return w.covers(at); });
                oneInFlight.check(most <= 1 || inRecovery,
                                  QStringLiteral("%1 requests at the unit at %2 ms; %3")
                                      .arg(most)
                                      .arg(at)
                                      .arg(inPlay()));
            });
        }
        // The run's time is counted from the end of the warm-up, when the
        // faults begin: a slower or busier machine takes longer to warm up
        // and still gets the whole time of faults.
        if (!warmedUpAtMs && window.statusReplies >= warmUpCycles)
            warmedUpAtMs = now;
        if (failure.isEmpty() && !warmedUpAtMs && now >= kWarmUpLimitMs)
            failure = QStringLiteral("not warmed up: %1 status replies of %2 in %3 s")
                          .arg(window.statusReplies)
                          .arg(warmUpCycles)
                          .arg(now / 1000);
        if (!failure.isEmpty() || (warmedUpAtMs && now - warmedUpAtMs >= seconds * 1000) ||
            window.statusReplies >= maxCycles)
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
    QString unitGaps;
    if (failure.isEmpty()) {
        send("temp 12.3");
        follows = QTest::qWaitFor(
            [&] { return window.fieldText(1) == QLocale().toString(12.3, 'f', 1); }, 20000);
        // The record loads against the changes of the unit's records, and the
        // quiet line before each request as the unit saw it.
        ask("records",
            [&](const QByteArray& answer) { parseRecords(answer, &recordMemoryChangesAtEnd); });
        ask("gaps",
            [&](const QByteArray& answer) { unitGaps = QString::fromLatin1(answer.mid(3)); });
        if (!QTest::qWaitFor([&] { return !unitGaps.isEmpty(); }, 10000))
            unitGaps = QStringLiteral("(no answer)");
        const int changes = qMax(0, recordMemoryChangesAtEnd - qMax(0, recordMemoryChanges));
        reloads.check(loadsStarted <= 2 * changes + watchdogTicks + 1,
                      QStringLiteral("%1 loads begun for %2 changes of the unit's records and %3 "
                                     "watchdog ticks")
                          .arg(loadsStarted)
                          .arg(changes)
                          .arg(watchdogTicks));
    }

    // The files as they stand: the log is every cleaned chunk the line
    // carried; the CSV's rows with a good checksum are the good status
    // replies the line carried, in order.
    disk.failing = false;
    recorder.stopRecording();
    comm.countingGood = false;
    window.log().CloseLogFile();
    {
        QFile log(logPath);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCryptographicHash logRead(QCryptographicHash::Sha1);
        QVERIFY(logRead.addData(&log));
        logBytes.check(logRead.result() == logExpected.result(),
                       QStringLiteral("the log's content differs from what the line carried"));
        QFile csv(csvPath);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        qint64 goodRows = 0;
        QCryptographicHash rowDigest(QCryptographicHash::Sha1);
        csv.readLine(); // the header
        while (!csv.atEnd()) {
            const QStringList fields = csvFields(QString::fromUtf8(csv.readLine()).trimmed());
            if (fields.size() < 3 || fields.last() != QStringLiteral("верна"))
                continue;
            ++goodRows;
            rowDigest.addData(QByteArray::number(qRound(fields.at(1).toDouble() * 10)) + ' ');
        }
        csvRows.check(
            goodRows == comm.goodReplies && rowDigest.result() == comm.goodDigest.result(),
            QStringLiteral("%1 good CSV rows for %2 good status replies; their "
                           "temperatures in order %3")
                .arg(goodRows)
                .arg(comm.goodReplies)
                .arg(rowDigest.result() == comm.goodDigest.result() ? QStringLiteral("agree")
                                                                    : QStringLiteral("differ")));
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
                       "soak: run %2 s (limit %3 s, %4 cycles), replies %18\n"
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
            .arg(marginKb)
            .arg(paced ? (usb ? QStringLiteral("at 9600 baud, USB hand-over")
                              : QStringLiteral("at 9600 baud"))
                       : QStringLiteral("at once"));
    std::fputs(report.toLocal8Bit().constData(), stdout);
    std::fprintf(stdout, "soak: disk refusals %lld, Retry/Cancel boxes %lld\n",
                 static_cast<long long>(disk.refusals), static_cast<long long>(prompts.diskBoxes));
    std::fprintf(stdout,
                 "soak: at the unit: %lld requests, %lld of them while it held another; record "
                 "loads begun %d, changes of its records %d\n",
                 static_cast<long long>(unitRequests), static_cast<long long>(unitMulti),
                 loadsStarted, qMax(0, recordMemoryChangesAtEnd - qMax(0, recordMemoryChanges)));
    QStringList prompt;
    for (auto it = promptGaps.cbegin(); it != promptGaps.cend(); ++it)
        prompt << (it.key() >= 1000 ? QStringLiteral("over 100 ms %1").arg(*it)
                                    : QStringLiteral("up to %1 ms %2").arg(it.key()).arg(*it));
    std::fprintf(stdout, "soak: next request after a handled reply: %s\n",
                 prompt.join(QStringLiteral(", ")).toLocal8Bit().constData());
    std::fprintf(stdout, "soak: quiet line before a request at the unit, ms: %s\n",
                 unitGaps.toLocal8Bit().constData());
    for (const Invariant* invariant : {&latestShown, &oneInFlight, &promptRequest, &recordsHeld,
                                       &rowsRight, &reloads, &csvRows, &logBytes}) {
        std::fprintf(stdout, "soak: invariant \"%s\": cycles checked %lld, broken %lld\n",
                     invariant->name, static_cast<long long>(invariant->checked),
                     static_cast<long long>(invariant->broken));
        for (const QString& breach : invariant->breaches)
            std::fprintf(stdout, "soak:   broken at %s\n", breach.toLocal8Bit().constData());
    }
    std::fflush(stdout);

    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QVERIFY(latestShown.checked > 0 && oneInFlight.checked > 0);
    QCOMPARE(latestShown.broken, 0);
    QCOMPARE(oneInFlight.broken, 0);
    QCOMPARE(recordsHeld.broken, 0);
    QCOMPARE(rowsRight.broken, 0);
    QCOMPARE(reloads.broken, 0);
    QCOMPARE(promptRequest.broken, 0);
    QCOMPARE(csvRows.broken, 0);
    QCOMPARE(logBytes.broken, 0);
    QVERIFY(csvRows.checked > 0 && logBytes.checked > 0);
    QVERIFY2(follows, "the panel did not follow the unit's temperature at the end");
    QVERIFY(cycles >= warmUpCycles);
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
    // A command whose answer is still on its way when the test ends.
    send("temp 22.2");
    QVERIFY(window.shutDown());
}

QTEST_MAIN(SoakTest)
#include "tst_soak.moc"
