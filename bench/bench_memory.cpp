// Memory over a long run: the real main window (offscreen) polls the unit
// model over a pseudo-terminal for 100 000 cycles, then takes 10 MB of junk
// without a line feed. Peak and resident memory are printed at several
// points so that a growth with the run's length shows.

#include "BenchSupport.h"
#include "PanelOnPty.h"
#include "ProtocolCore.h"
#include "TerminalView.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace {

// Both mark tables must ascend: the handler in main() walks them with an index that only moves
// forward, and reaching the last entry is what ends the phase.
constexpr long kCycleMarks[] = {1000, 10000, 50000, 100000};
constexpr qint64 kMegabyte = 1024 * 1024;
constexpr qint64 kJunkMarks[] = {1 * kMegabyte, 5 * kMegabyte, 10 * kMegabyte};
constexpr int kJunkChunk = 4096;
constexpr int kRecordEvery = 1000;
// Applies to each phase separately, since main() starts the timer anew for the second: 300 s for
// the cycles, then 300 s for the junk.
constexpr int kPhaseLimitMs = 300000;

void report(const char* what)
{
    std::printf("%-32s %s\n", what, qPrintable(Bench::formatMemory(Bench::readMemory())));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    // Must come before the QApplication, which picks its platform plugin while it is constructed.
    Bench::ensureOffscreen();
    QApplication app(argc, argv);
    std::printf("memory benchmark; %s\n", qPrintable(Bench::buildDescription()));

    UnitSettings settings;
    settings.recordCapacity = 16;
    PanelOnPty panel(settings, 0);
    if (!panel.startUp())
        return 1;
    report("after start-up:");

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    // The loop ends either here or at the last mark. The code after exec() tells the two apart by
    // whether the mark index has reached the table's size.
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);

    // Marks are checked on the panel's thread after each receive event, when
    // the received bytes have been through the pipeline.
    size_t nextCycleMark = 0;
    // The handler below captures these by reference, so main() switches it from counting cycles to
    // counting junk without reconnecting.
    bool junkPhase = false;
    qint64 junkStart = 0;
    size_t nextJunkMark = 0;
    QObject::connect(&panel.comm, &SerialControl::OnComm, &loop, [&] {
        if (!junkPhase) {
            if (panel.unit.replies() < kCycleMarks[nextCycleMark])
                return;
            const QByteArray label = QByteArray("after ") +
                                     QByteArray::number(qlonglong(kCycleMarks[nextCycleMark])) +
                                     " cycles:";
            report(label.constData());
            if (++nextCycleMark == std::size(kCycleMarks))
                loop.quit();
            return;
        }
        // Counted from junkStart because bytesIn already holds the replies of the cycle phase. The
        // first mark is due 1048576 bytes past it.
        if (panel.comm.bytesIn - junkStart < kJunkMarks[nextJunkMark])
            return;
        const QByteArray label =
            QByteArray("after ") +
            QByteArray::number(qlonglong(kJunkMarks[nextJunkMark] / kMegabyte)) + " MB of junk:";
        report(label.constData());
        if (++nextJunkMark == std::size(kJunkMarks))
            loop.quit();
    });

    const double cyclesStart = Bench::wallSeconds();
    panel.unit.start(kRecordEvery);
    limit.start(kPhaseLimitMs);
    loop.exec();
    if (nextCycleMark != std::size(kCycleMarks)) {
        std::printf("stopped at the time limit after %ld cycles\n", panel.unit.replies());
        panel.shutDown();
        return 1;
    }
    std::printf("%ld cycles in %.1f s\n", panel.unit.replies(), Bench::wallSeconds() - cyclesStart);

    panel.unit.stopAnswering();
    // The flag and the starting count are set before any junk is written and before the loop turns
    // again, so the handler measures the junk from the right point.
    junkPhase = true;
    junkStart = panel.comm.bytesIn;
    const double junkBegin = Bench::wallSeconds();
    // Writes exactly as much as the last mark asks for, 10485760 bytes or 2560 chunks of 4096, so
    // the phase completes only if all of it arrives.
    panel.unit.writeJunk(kJunkMarks[std::size(kJunkMarks) - 1], kJunkChunk);
    limit.start(kPhaseLimitMs);
    loop.exec();
    // Unlike the cycle phase, a timeout here still prints the figures and shuts down; only the
    // exit code tells of it.
    const bool junkDone = nextJunkMark == std::size(kJunkMarks);
    std::printf("%.1f MB of junk taken in %.1f s; terminal holds %d characters, reply buffer "
                "%lld\n",
                double(panel.comm.bytesIn - junkStart) / double(kMegabyte),
                Bench::wallSeconds() - junkBegin, panel.window->terminal()->textLength(),
                static_cast<long long>(panel.window->core().pipeline.ReplyBuffer().size()));
    panel.shutDown();
    report("at the end:");
    return junkDone ? 0 : 1;
}
