// Received text throughput: a recorded conversation of the unit (status and
// record replies with junk lines between them) fed through the receive path
// of the panel (SerialControl input -> code page -> ProcessReceivedText ->
// reply dispatch -> PanelReplies -> next request) with the real terminal
// widget, in chunks of 1, 8, 64 and 1024 bytes, with and without a log.

#include "BenchSupport.h"
#include "CodePage.h"
#include "LogFile.h"
#include "PanelReplies.h"
#include "ProtocolCore.h"
#include "AlarmRecords.h"
#include "RecordGrid.h"
#include "TerminalView.h"
#include "UnitModel.h"

#include <QApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

constexpr qsizetype kStreamBytes = 256 * 1024;
constexpr int kRecordEvery = 300;    // replies between two new records at the unit
constexpr int kJunkLineEvery = 7;    // replies between two junk lines
constexpr int kJunkPrefixEvery = 13; // replies preceded by junk without a line feed
constexpr double kMinSeconds = 0.5;  // each case runs whole passes for at least this long...
constexpr double kMaxSeconds = 1.5;  // ...and stops, mid-pass if need be, after this long
constexpr int kChunkSizes[] = {1, 8, 64, 1024};
constexpr double kBaudRates[] = {115200.0, 256000.0};

QDateTime fixedClock()
{
    return QDateTime(QDate(2010, 11, 21), QTime(9, 5, 7));
}

// The panel's receive path without a window: the core, the reply handlers
// with a record grid and field sink, the terminal box, optionally a log.
struct Panel {
    BenchSerialControl comm;
    DeviceState state;
    ProtocolCore core{comm, state};
    AlarmRecords records;
    RecordGrid grid;
    BenchPanelFields fields;
    PanelReplies replies{state, core.scheduler.PendingRequest, records, fields};
    bool localEcho = false;
    TerminalView terminal{comm, localEcho};

    explicit Panel(LogSink* log)
    {
        replies.setClock(fixedClock);
        core.scheduler.setClock(fixedClock);
        registerPanelReplyHandlers(core, replies);
        core.setStatusPanel([](const QString&) {});
        core.pipeline.setTerminal(&terminal);
        core.pipeline.setLog(log);
        grid.resetForStartup();
        grid.showRecords(&records);
        terminal.resize(417, 437);
        terminal.show();
        state.SeenRecordIndex = kNoRecordSeen;
        core.scheduler.PendingRequest = QStringLiteral("c");
    }
};

// Records what the unit model sends to the panel's own requests, with junk
// added: each request the panel writes goes to the model, and the model's
// reply both goes into the stream and back to the panel.
QByteArray recordStream(int* replies)
{
    qint64 lineMs = 0;
    UnitSettings settings;
    settings.clockSeconds = UnitModel::secondsSince2000(2010, 11, 21, 9, 5, 3);
    settings.recordCapacity = 24;
    UnitModel model([&lineMs] { return lineMs; }, settings);
    model.addRecord({settings.clockSeconds - 600, 0x81, 235});

    BenchSerialControl comm;
    DeviceState state;
    ProtocolCore core(comm, state);
    AlarmRecords records;
    BenchPanelFields fields;
    PanelReplies panelReplies(state, core.scheduler.PendingRequest, records, fields);
    panelReplies.setClock(fixedClock);
    registerPanelReplyHandlers(core, panelReplies);
    state.SeenRecordIndex = kNoRecordSeen;
    core.scheduler.PendingRequest = QStringLiteral("c");
    core.scheduler.SendPendingRequest();

    QByteArray stream;
    int count = 0;
    while (stream.size() < kStreamBytes) {
        const QByteArray request = CodePage::toBytes(comm.lastWritten);
        lineMs += 250;
        if (count % kRecordEvery == kRecordEvery - 1)
            model.addRecord({model.clockSeconds(), 0x10 << (count % 4), 240 + count % 50});
        QByteArray piece;
        if (count % kJunkLineEvery == kJunkLineEvery - 1)
            piece += "JUNK line noise 0123456789 *** \r\n";
        if (count % kJunkPrefixEvery == kJunkPrefixEvery - 1)
            piece += "xy~";
        const QByteArray reply = model.respond(request);
        if (reply.isEmpty())
            break; // the model refused the panel's request: nothing more to record
        piece += reply;
        stream += piece;
        ++count;
        comm.incoming = piece;
        core.receive();
    }
    *replies = count;
    return stream;
}

struct CaseResult {
    qint64 bytes = 0;
    double seconds = 0;
    long requests = 0;
    bool partial = false;
};

CaseResult runCase(const QByteArray& stream, int chunk, bool withLog, bool paintEachChunk,
                   const QString& logDir)
{
    BenchPrompts prompts;
    LogFile log(prompts);
    if (withLog) {
        const QString path = logDir + QStringLiteral("/pipeline-%1-%2.log")
                                          .arg(chunk)
                                          .arg(paintEachChunk ? "paint" : "nopaint");
        log.setFileChooser([path] { return path; });
        log.OpenLogFile();
        if (!log.isLogOpen()) {
            std::fprintf(stderr, "could not open the log %s\n", qPrintable(path));
            return {};
        }
    }

    CaseResult result;
    const double started = Bench::wallSeconds();
    while (!result.partial && result.seconds < kMinSeconds) {
        // A fresh panel per pass, made outside the timed part, so that every
        // pass follows the conversation the stream was recorded from.
        auto panel = std::make_unique<Panel>(withLog ? &log : nullptr);
        QApplication::processEvents();
        const double passStart = Bench::wallSeconds();
        qsizetype at = 0;
        while (at < stream.size()) {
            panel->comm.incoming = stream.mid(at, chunk);
            at += panel->comm.incoming.size();
            panel->core.receive();
            if (paintEachChunk)
                QApplication::processEvents();
            // Look at the clock now and then only: it costs a system call.
            if ((at & 0xFFF) < chunk && Bench::wallSeconds() - started > kMaxSeconds) {
                result.partial = true;
                break;
            }
        }
        QApplication::processEvents();
        result.seconds += Bench::wallSeconds() - passStart;
        result.bytes += at;
        result.requests += panel->comm.writes;
    }
    if (!prompts.messages.isEmpty())
        std::printf("  (the log asked %lld question(s): %s)\n",
                    static_cast<long long>(prompts.messages.size()),
                    qPrintable(prompts.messages.first()));
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    Bench::ensureOffscreen();
    QApplication app(argc, argv);
    std::printf("pipeline benchmark; %s\n", qPrintable(Bench::buildDescription()));

    int replies = 0;
    const QByteArray stream = recordStream(&replies);
    std::printf("recorded stream: %lld bytes, %d replies with junk lines between them\n",
                static_cast<long long>(stream.size()), replies);

    QTemporaryDir logDir;
    if (!logDir.isValid()) {
        std::fprintf(stderr, "no temporary folder for the log\n");
        return 1;
    }

    std::printf("%-6s %-4s %-11s %12s %9s %9s %9s\n", "chunk", "log", "repaint", "bytes/s",
                "x115200", "x256000", "requests");
    for (const bool paint : {true, false}) {
        for (const bool withLog : {false, true}) {
            for (const int chunk : kChunkSizes) {
                const CaseResult r = runCase(stream, chunk, withLog, paint, logDir.path());
                const double rate = r.seconds > 0 ? double(r.bytes) / r.seconds : 0.0;
                std::printf("%-6d %-4s %-11s %12.0f %9.1f %9.1f %9ld%s\n", chunk,
                            withLog ? "on" : "off", paint ? "each-chunk" : "end-of-pass", rate,
                            rate / (kBaudRates[0] / 10.0), rate / (kBaudRates[1] / 10.0),
                            r.requests, r.partial ? "  (stopped at the time cap)" : "");
                std::fflush(stdout);
            }
        }
    }
    std::printf("line rates: 115200 baud = 11520 bytes/s, 256000 baud = 25600 bytes/s "
                "(10 bits a byte)\n");
    return 0;
}
