// What the temperature trend costs: the CPU per status reply through a unit
// session with and without a trend history taking the replies, the time the
// trend window takes to draw each of its ranges over a full 7-day history,
// and the memory of 7 days of points.

#include "FrameCodec.h"
#include "SerialControl.h"
#include "TrendHistory.h"
#include "TrendWindow.h"
#include "UnitSession.h"
#include "UserPrompts.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineSeries>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <vector>

namespace {

constexpr int kRounds = 3;
constexpr int kWarmUp = 5000;
constexpr int kReplies = 200000; // a round: about 5.5 hours at ten replies a second
constexpr int kDraws = 15;

// The line: always open, hands over what it is given, counts what is sent.
class BenchLine : public SerialControl {
public:
    bool PortOpen() const override { return true; }
    void setPortOpen(bool) override {}
    void Output(const QString&) override { ++m_written; }
    int OutBufferCount() const override { return 0; }
    QByteArray Input() override { return std::exchange(m_incoming, {}); }

    void receive(const QByteArray& bytes)
    {
        m_incoming = bytes;
        raiseEvent(kEventReceive);
    }
    long written() const { return m_written; }

private:
    QByteArray m_incoming;
    long m_written = 0;
};

class SilentPrompts : public UserPrompts {
public:
    Answer message(const QString&, Buttons, Icon) override { return Answer::Ok; }
    QString input(const QString&, const QString&, const QString&) override { return {}; }
};

double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Resident memory; what was freed goes back to the system first, so that a
// difference counts only what is held.
long residentKb()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    std::FILE* file = std::fopen("/proc/self/status", "r");
    if (!file)
        return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, file))
        if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1)
            break;
    std::fclose(file);
    return kb;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// Status replies as the unit sends them: the temperature wanders, the
// running bits swap now and then, an alarm comes and goes.
std::vector<QByteArray> makeReplies()
{
    std::vector<QByteArray> replies;
    for (int i = 0; i < 997; ++i) {
        const int temperature = 230 + (i * 7) % 41 - 20;
        const int bits = (i / 300) % 2 ? 0x28 : (0x14 | (i % 97 == 0 ? 0x01 : 0));
        const QString data =
            QStringLiteral("+%1 06 32 00 00 00C8 00FA %2 000E10 000258 012C      21/11/10 09:05:03")
                .arg(FormatHex4(temperature), FormatHex2(bits));
        replies.push_back(buildFrame(QStringLiteral("c ") + data).toLatin1() + '\n');
    }
    return replies;
}

// CPU microseconds per status reply, ten replies a second of session time.
double cyclePerReply(const std::vector<QByteArray>& replies, bool withTrend)
{
    BenchLine line;
    UnitSession session(line);
    QDateTime now(QDate(2024, 3, 1), QTime(8, 0));
    session.setClock([&now] { return now; });
    session.startPolling();
    TrendHistory history;
    if (withTrend)
        history.attach(session);
    const auto feed = [&](int count) {
        for (int i = 0; i < count; ++i) {
            now = now.addMSecs(100);
            line.receive(replies[static_cast<size_t>(i) % replies.size()]);
        }
    };
    feed(kWarmUp);
    const double start = threadCpuSeconds();
    feed(kReplies);
    const double seconds = threadCpuSeconds() - start;
    if (withTrend && history.size() < kReplies / 10)
        std::printf("  (the trend kept only %d points)\n", history.size());
    return seconds / kReplies * 1e6;
}

// Nanoseconds of CPU per TrendHistory::add, the statuses made beforehand
// by a session from the same replies, with local times, ten a second.
double addAlone(const std::vector<QByteArray>& replies)
{
    BenchLine line;
    UnitSession session(line);
    std::vector<UnitStatus> statuses;
    QObject::connect(&session, &UnitSession::statusReceived, [&statuses](UnitStatus status) {
        status.texts = {}; // not read by the trend; 200 000 of them would fill the memory
        status.unitClock.clear();
        statuses.push_back(status);
    });
    QDateTime now(QDate(2024, 3, 1), QTime(8, 0));
    session.setClock([&now] { return now; });
    for (int i = 0; i < kReplies; ++i) {
        now = now.addMSecs(100);
        line.receive(replies[static_cast<size_t>(i) % replies.size()]);
    }
    TrendHistory history;
    const double start = threadCpuSeconds();
    for (const UnitStatus& status : statuses)
        history.add(status);
    const double seconds = threadCpuSeconds() - start;
    return seconds / double(statuses.size()) * 1e9;
}

UnitStatus statusAt(qint64 second, int i)
{
    UnitStatus status;
    status.received = QDateTime::fromSecsSinceEpoch(second, Qt::UTC);
    status.checksumOk = true;
    // A room's temperature: slow swings, a tenth of noise, a spike an hour.
    status.temperature =
        230 + static_cast<int>(std::lround(15 * std::sin(i / 1300.0) + 5 * std::sin(i / 170.0))) +
        (i * 7919) % 3 - 1 + (i % 3600 == 1800 ? 40 : 0);
    status.lowerThreshold = 200;
    status.upperThreshold = 250;
    status.statusBits = (i / 1800) % 2 ? 0x28 : (0x14 | (i % 3600 < 30 ? 0x01 : 0));
    return status;
}

void fill(TrendHistory& history, qint64 start, qint64 seconds, bool thresholdEverySecond = false)
{
    for (qint64 s = 0; s < seconds; ++s) {
        UnitStatus status = statusAt(start + s, static_cast<int>(s));
        if (thresholdEverySecond)
            status.lowerThreshold = 150 + static_cast<int>(s % 2);
        history.add(status);
    }
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::printf("build: %s%s\n", TUM_BENCH_TREND_BUILD_TYPE,
#ifdef TUM_BENCH_TREND_SANITIZED
                " with sanitizers (these figures are not the release ones)"
#else
                ""
#endif
    );

    // Per reply, with and without the trend, rounds interleaved so that a
    // busy moment of the machine falls on both.
    const std::vector<QByteArray> replies = makeReplies();
    std::vector<double> without;
    std::vector<double> with;
    std::printf("\nCPU per status reply (UnitSession over a stand-in line, %d replies a round)\n",
                kReplies);
    for (int round = 0; round < kRounds; ++round) {
        without.push_back(cyclePerReply(replies, false));
        with.push_back(cyclePerReply(replies, true));
        std::printf("  round %d: without trend %.2f us, with trend %.2f us\n", round + 1,
                    without.back(), with.back());
    }
    const double a = median(without);
    const double b = median(with);
    std::printf("  median: without %.2f us, with %.2f us, difference %+.2f us (%+.1f %%)\n", a, b,
                b - a, (b - a) / a * 100);
    std::vector<double> alone;
    for (int round = 0; round < kRounds; ++round)
        alone.push_back(addAlone(replies));
    std::printf("  TrendHistory::add alone: %.0f ns per reply (median of %d: %.0f, %.0f, %.0f)\n",
                median(alone), kRounds, alone[0], alone[1], alone[2]);

    // Memory of the points.
    const qint64 start = QDateTime(QDate(2024, 3, 1), QTime(8, 0)).toSecsSinceEpoch();
    const qint64 week = TrendHistory::kKeepSeconds;
    std::printf("\nMemory of the points (one reply a second)\n");
    {
        const long before = residentKb();
        TrendHistory history;
        fill(history, start, week);
        const long afterWeek = residentKb();
        std::printf("  7 days: %d points, %.1f MB held, resident +%.1f MB\n", history.size(),
                    history.memoryBytes() / 1048576.0, (afterWeek - before) / 1024.0);
        fill(history, start + week, 24 * 60 * 60);
        const long afterEight = residentKb();
        std::printf("  8 days: %d points, %.1f MB held, resident +%.1f MB\n", history.size(),
                    history.memoryBytes() / 1048576.0, (afterEight - before) / 1024.0);
    }
    {
        const long before = residentKb();
        TrendHistory history;
        fill(history, start, week, true);
        std::printf("  7 days, a threshold changed every second (worst case): %.1f MB held, "
                    "resident +%.1f MB\n",
                    history.memoryBytes() / 1048576.0, (residentKb() - before) / 1024.0);
    }

    // Drawing each range over 7 days of points, in a window of 1280 x 720.
    std::printf("\nTrend window redraw over 7 days of points (1280 x 720, offscreen; "
                "median of %d)\n",
                kDraws);
    TrendHistory history;
    fill(history, start, week);
    SilentPrompts prompts;
    TrendWindow window(history, prompts);
    window.resize(1280, 720);
    window.show();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 300)
        QApplication::processEvents();
    const struct {
        TrendWindow::Range range;
        const char* name;
    } ranges[] = {{TrendWindow::Range::TenMinutes, "10 минут"},
                  {TrendWindow::Range::Hour, "1 час"},
                  {TrendWindow::Range::EightHours, "8 часов"},
                  {TrendWindow::Range::All, "Всё (7 days)"}};
    for (const auto& choice : ranges) {
        window.chooseRange(choice.range);
        std::vector<double> drawMs;
        std::vector<double> paintMs;
        int points = 0;
        for (int i = 0; i < kDraws; ++i) {
            // A new point each time, as when following.
            history.add(statusAt(start + week + i, i));
            const double before = threadCpuSeconds();
            window.refresh();
            const double drawn = threadCpuSeconds();
            window.chartView()->viewport()->repaint();
            drawMs.push_back((drawn - before) * 1e3);
            paintMs.push_back((threadCpuSeconds() - before) * 1e3);
        }
        for (int trace = 0; trace < TrendWindow::kMaxTraces; ++trace)
            points += window.temperatureSeries(trace)->count();
        std::printf("  %-14s series update %.2f ms, with painting %.2f ms, %d temperature "
                    "vertices\n",
                    choice.name, median(drawMs), median(paintMs), points);
    }
    return 0;
}
