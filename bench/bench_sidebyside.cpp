// The panel beside picocom on the same stream: the real panel program and
// Debian's picocom each hold the device end of a pseudo-terminal of their
// own, and one feeder writes the same paced stream of the unit's status
// replies into both at the same moments. Printed per rate: each program's CPU
// share of one core over the measured span, its peak resident memory, the
// bytes it took, and the ratio panel / picocom.
//
// picocom is a terminal program that draws nothing of its own: its output
// goes to a pseudo-terminal of its own that this program reads and discards,
// so neither side pays for a terminal emulator. The panel shows its whole
// window and the terminal box on a virtual X display (Xvfb) when Xvfb is
// installed, as an operator's desktop would draw it; without Xvfb (or with
// --platform offscreen) it draws on Qt's offscreen platform, which paints
// into memory and shows nothing.
//
// Nothing is installed here: picocom and Xvfb come from scripts/setup.sh
// --bench. Without picocom the panel is measured alone and no ratio is given.
//
// Usage: tum_bench_sidebyside [--seconds N] [--warmup N] [--tick-ms N]
//                             [--rates B1,B2,...] [--platform xvfb|offscreen]
//                             [--panel PATH] [--picocom PATH]

#include "BenchSupport.h"
#include "CodePage.h"
#include "DeviceState.h"
#include "ProtocolCore.h"
#include "UnitModel.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// The unit's status replies as it answers the panel's status poll, sent back
// to back at `bytesPerSecond`: the unit's clock moves with the line time, so
// its clock and values change as a real unit's would on such a line. About
// `bytes` long; the feeder repeats it when a run outlasts it.
QByteArray statusStream(qsizetype bytes, double bytesPerSecond)
{
    double lineMs = 0;
    UnitSettings settings;
    settings.clockSeconds = UnitModel::secondsSince2000(2010, 11, 21, 9, 5, 3);
    UnitModel model([&lineMs] { return qint64(lineMs); }, settings);
    BenchSerialControl comm;
    DeviceState state;
    ProtocolCore core(comm, state);
    core.scheduler.PendingRequest = QStringLiteral("c");
    core.scheduler.SendPendingRequest();
    const QByteArray request = CodePage::toBytes(comm.lastWritten);
    QByteArray stream;
    while (stream.size() < bytes) {
        const QByteArray reply = model.respond(request);
        if (reply.isEmpty())
            break;
        stream += reply;
        lineMs += 1000.0 * double(reply.size()) / bytesPerSecond;
    }
    return stream;
}

void makeRaw(int fd)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
}

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A pseudo-terminal pair: the program under test opens `path`; the feeder
// writes into `controller`.
struct Pty {
    int controller = -1;
    int device = -1;
    QByteArray path;
    bool open()
    {
        char name[256] = {};
        if (::openpty(&controller, &device, name, nullptr, nullptr) != 0)
            return false;
        makeRaw(device);
        setNonBlocking(controller);
        ::fcntl(controller, F_SETFD, FD_CLOEXEC);
        ::fcntl(device, F_SETFD, FD_CLOEXEC);
        path = name;
        return true;
    }
    void close()
    {
        if (controller >= 0)
            ::close(controller);
        if (device >= 0)
            ::close(device);
        controller = device = -1;
    }
};

// CPU seconds used so far by every thread of a process: the scheduler's
// own nanosecond count per thread (/proc/PID/task/TID/schedstat), finer
// than the clock ticks of /proc/PID/stat.
double processCpu(pid_t pid)
{
    const QString taskDir = QStringLiteral("/proc/%1/task").arg(pid);
    double total = 0;
    const QStringList tasks = QDir(taskDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        FILE* f = std::fopen(qPrintable(taskDir + QLatin1Char('/') + task + "/schedstat"), "r");
        if (!f)
            continue;
        unsigned long long ns = 0;
        if (std::fscanf(f, "%llu", &ns) == 1)
            total += double(ns) * 1e-9;
        std::fclose(f);
    }
    return total;
}

long peakRssKb(pid_t pid)
{
    FILE* f = std::fopen(qPrintable(QStringLiteral("/proc/%1/status").arg(pid)), "r");
    if (!f)
        return -1;
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmHWM:", 6) == 0)
            kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    return kb;
}

bool alive(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

void stopChild(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return;
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Starts a program with `terminal` (when >= 0) as its controlling terminal
// and standard streams, else with its output to `logPath`.
pid_t spawn(const QStringList& argv, const QStringList& env, int terminal, const QString& logPath)
{
    std::vector<QByteArray> args;
    for (const QString& a : argv)
        args.push_back(a.toLocal8Bit());
    // The child's environment: this one's, with `env`'s variables replacing
    // any of the same name; made here, since the child may only exec.
    QStringList environment = QProcessEnvironment::systemEnvironment().toStringList();
    for (const QString& e : env) {
        const QString name = e.section(QLatin1Char('='), 0, 0) + QLatin1Char('=');
        environment.removeIf([&name](const QString& v) { return v.startsWith(name); });
        environment << e;
    }
    std::vector<QByteArray> envs;
    for (const QString& e : environment)
        envs.push_back(e.toLocal8Bit());
    std::vector<char*> envp;
    for (QByteArray& e : envs)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> a;
    for (QByteArray& s : args)
        a.push_back(s.data());
    a.push_back(nullptr);
    const QByteArray log = logPath.toLocal8Bit();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // The child: only async-signal-safe calls from here to exec.
    ::setsid();
    if (terminal >= 0) {
        ::ioctl(terminal, TIOCSCTTY, 0);
        ::dup2(terminal, 0);
        ::dup2(terminal, 1);
        ::dup2(terminal, 2);
    } else {
        const int null = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.constData(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
    }
    ::execve(a[0], a.data(), envp.data());
    ::_exit(127);
}

// One program under test: its line, what it has taken, its backlog.
struct Subject {
    QString name;
    Pty line;
    pid_t pid = -1;
    qint64 offered = 0; // bytes the feeder meant to write
    qint64 written = 0; // bytes the pseudo-terminal took
    double cpuStart = 0;
    double cpuEnd = 0;
    long peakKb = -1;
};

// Writes the stream into every subject's line at `bytesPerSecond`, every
// `tickMs` the bytes due since the start, from its own thread, until `stop`.
// A line that does not take everything keeps the rest for the next tick, so
// each program gets the same bytes in the same order.
void feed(std::vector<Subject*> subjects, const QByteArray& stream, double bytesPerSecond,
          int tickMs, const std::atomic<bool>& stop)
{
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    timespec next = start;
    qint64 due = 0;
    long tick = 0;
    while (!stop) {
        ++tick;
        next.tv_nsec += long(tickMs) * 1000000L;
        while (next.tv_nsec >= 1000000000L) {
            next.tv_nsec -= 1000000000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        due = qint64(double(tick) * tickMs * 1e-3 * bytesPerSecond);
        for (Subject* s : subjects) {
            s->offered = due;
            while (s->written < due) {
                const qint64 at = s->written % stream.size();
                const qint64 n = std::min<qint64>(due - s->written, stream.size() - at);
                const ssize_t w = ::write(s->line.controller, stream.constData() + at, size_t(n));
                if (w <= 0)
                    break; // the line is full: the rest waits for the next tick
                s->written += w;
            }
        }
    }
}

// Reads and drops what the programs write: the panel's requests on its
// line, picocom's output on its terminal.
void drain(std::vector<int> fds, const std::atomic<bool>& stop)
{
    std::vector<pollfd> polls;
    for (int fd : fds)
        polls.push_back({fd, POLLIN, 0});
    char buffer[65536];
    while (!stop) {
        if (::poll(polls.data(), polls.size(), 50) <= 0)
            continue;
        for (pollfd& p : polls) {
            if (p.revents & POLLIN)
                while (::read(p.fd, buffer, sizeof buffer) > 0) {
                }
        }
    }
}

struct Options {
    double seconds = 20;
    double warmup = 3;
    int tickMs = 1;
    std::vector<double> rates{11520.0, 262144.0};
    QString platform;
    QString panel;
    QString picocom;
};

QString findProgram(const QString& name)
{
    return QStandardPaths::findExecutable(name);
}

// Starts Xvfb on a display it picks itself; returns the display number, or
// -1 when it could not start.
int startXvfb(const QString& xvfb, pid_t* pid)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return -1;
    *pid = spawn({xvfb, QStringLiteral("-displayfd"), QString::number(pipeFds[1]),
                  QStringLiteral("-screen"), QStringLiteral("0"), QStringLiteral("1280x1024x24"),
                  QStringLiteral("-nolisten"), QStringLiteral("tcp")},
                 {}, -1, QStringLiteral("/dev/null"));
    ::close(pipeFds[1]);
    char text[32] = {};
    size_t got = 0;
    pollfd p{pipeFds[0], POLLIN, 0};
    while (got < sizeof text - 1 && ::poll(&p, 1, 15000) > 0) {
        const ssize_t n = ::read(pipeFds[0], text + got, sizeof text - 1 - got);
        if (n <= 0)
            break;
        got += size_t(n);
        if (std::memchr(text, '\n', got))
            break;
    }
    ::close(pipeFds[0]);
    if (got == 0) {
        stopChild(*pid);
        *pid = -1;
        return -1;
    }
    return std::atoi(text);
}

bool waitForBytes(int fd, double seconds)
{
    pollfd p{fd, POLLIN, 0};
    const double end = Bench::wallSeconds() + seconds;
    while (Bench::wallSeconds() < end) {
        if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN))
            return true;
    }
    return false;
}

QString figure(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

int runRate(const Options& options, double rate, int display)
{
    // The whole run's worth of replies, at most 16 MB.
    const QByteArray stream = statusStream(
        qsizetype(std::min(rate * (options.warmup + options.seconds + 40), 16.0 * (1 << 20))),
        rate);
    QTemporaryDir config;
    if (!config.isValid()) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    Subject panel;
    panel.name = QStringLiteral("panel");
    Subject picocom;
    picocom.name = QStringLiteral("picocom");
    Pty picocomTerminal;
    if (!panel.line.open() ||
        (!options.picocom.isEmpty() && (!picocom.line.open() || !picocomTerminal.open()))) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }

    QStringList panelEnv{QStringLiteral("XDG_CONFIG_HOME=") + config.path()};
    if (display >= 0) {
        panelEnv << QStringLiteral("QT_QPA_PLATFORM=xcb")
                 << QStringLiteral("DISPLAY=:%1").arg(display);
    } else {
        panelEnv << QStringLiteral("QT_QPA_PLATFORM=offscreen");
    }
    const QString panelLog = config.path() + QStringLiteral("/panel.log");
    panel.pid =
        spawn({options.panel, QStringLiteral("--device"), QString::fromLocal8Bit(panel.line.path)},
              panelEnv, -1, panelLog);
    // The panel is up when it polls the unit.
    if (!waitForBytes(panel.line.controller, 30)) {
        std::fprintf(stderr, "the panel sent no request within 30 s (its output: %s)\n",
                     qPrintable(panelLog));
        stopChild(panel.pid);
        return 1;
    }

    std::vector<Subject*> subjects{&panel};
    std::vector<int> drained{panel.line.controller};
    if (!options.picocom.isEmpty()) {
        makeRaw(picocomTerminal.device);
        setNonBlocking(picocomTerminal.controller);
        picocom.pid =
            spawn({options.picocom, QStringLiteral("--quiet"), QStringLiteral("--noreset"),
                   QStringLiteral("--nolock"), QStringLiteral("--baud"), QStringLiteral("115200"),
                   QString::fromLocal8Bit(picocom.line.path)},
                  {}, picocomTerminal.device, QString());
        // The child keeps its own handle on its terminal.
        ::close(picocomTerminal.device);
        picocomTerminal.device = -1;
        ::usleep(500000);
        if (!alive(picocom.pid)) {
            std::fprintf(stderr, "picocom did not start\n");
            stopChild(panel.pid);
            return 1;
        }
        subjects.push_back(&picocom);
        drained.push_back(picocomTerminal.controller);
    }

    std::atomic<bool> stop{false};
    std::thread drainer(drain, drained, std::cref(stop));
    std::thread feeder(feed, subjects, std::cref(stream), rate, options.tickMs, std::cref(stop));

    ::usleep(useconds_t(options.warmup * 1e6));
    const double wallStart = Bench::wallSeconds();
    for (Subject* s : subjects)
        s->cpuStart = processCpu(s->pid);
    std::vector<qint64> writtenStart;
    for (Subject* s : subjects)
        writtenStart.push_back(s->written);
    ::usleep(useconds_t(options.seconds * 1e6));
    for (Subject* s : subjects)
        s->cpuEnd = processCpu(s->pid);
    const double wall = Bench::wallSeconds() - wallStart;
    for (Subject* s : subjects)
        s->peakKb = peakRssKb(s->pid);
    std::vector<qint64> writtenEnd;
    std::vector<qint64> offeredEnd;
    for (Subject* s : subjects) {
        writtenEnd.push_back(s->written);
        offeredEnd.push_back(s->offered);
    }
    bool allAlive = true;
    for (Subject* s : subjects)
        allAlive = alive(s->pid) && allAlive;

    stop = true;
    feeder.join();
    drainer.join();
    for (Subject* s : subjects)
        stopChild(s->pid);

    std::printf("%.0f bytes/s (%.1f KB/s), written every %d ms, measured %.1f s after %.1f s "
                "warm-up\n",
                rate, rate / 1024.0, options.tickMs, wall, options.warmup);
    std::printf("%-8s %10s %12s %14s %12s\n", "program", "CPU %", "peak RSS", "bytes taken",
                "backlog");
    for (size_t i = 0; i < subjects.size(); ++i) {
        const Subject* s = subjects[i];
        std::printf("%-8s %10s %9.1f MB %14lld %12lld\n", qPrintable(s->name),
                    qPrintable(figure(100.0 * (s->cpuEnd - s->cpuStart) / wall, 2)),
                    double(s->peakKb) / 1024.0,
                    static_cast<long long>(writtenEnd[i] - writtenStart[i]),
                    static_cast<long long>(offeredEnd[i] - writtenEnd[i]));
    }
    if (subjects.size() == 2) {
        const double panelCpu = panel.cpuEnd - panel.cpuStart;
        const double picocomCpu = picocom.cpuEnd - picocom.cpuStart;
        std::printf("ratio panel / picocom: CPU %.2f x, peak RSS %.1f x\n",
                    picocomCpu > 0 ? panelCpu / picocomCpu : 0.0,
                    picocom.peakKb > 0 ? double(panel.peakKb) / double(picocom.peakKb) : 0.0);
    }
    if (!allAlive) {
        std::printf("a program ended during the run\n");
        return 1;
    }
    panel.line.close();
    picocom.line.close();
    picocomTerminal.close();
    return 0;
}

void loadAverage()
{
    double one = 0, five = 0, fifteen = 0;
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (f && std::fscanf(f, "%lf %lf %lf", &one, &five, &fifteen) == 3)
        std::printf("\nload average before (1, 5, 15 min): %.2f %.2f %.2f\n", one, five, fifteen);
    if (f)
        std::fclose(f);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Options options;
    options.panel = QStringLiteral(PANEL_PATH);
    options.picocom = findProgram(QStringLiteral("picocom"));
    const QString xvfb = findProgram(QStringLiteral("Xvfb"));
    options.platform = xvfb.isEmpty() ? QStringLiteral("offscreen") : QStringLiteral("xvfb");
    const QStringList args = QCoreApplication::arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        const QString value = i + 1 < args.size() ? args[i + 1] : QString();
        if (a == QLatin1String("--seconds")) {
            options.seconds = value.toDouble();
            ++i;
        } else if (a == QLatin1String("--warmup")) {
            options.warmup = value.toDouble();
            ++i;
        } else if (a == QLatin1String("--tick-ms")) {
            options.tickMs = std::max(1, value.toInt());
            ++i;
        } else if (a == QLatin1String("--rates")) {
            options.rates.clear();
            for (const QString& r : value.split(QLatin1Char(',')))
                options.rates.push_back(r.toDouble());
            ++i;
        } else if (a == QLatin1String("--platform")) {
            options.platform = value;
            ++i;
        } else if (a == QLatin1String("--panel")) {
            options.panel = value;
            ++i;
        } else if (a == QLatin1String("--picocom")) {
            options.picocom = value;
            ++i;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds N] [--warmup N] [--tick-ms N] [--rates B1,B2] "
                         "[--platform xvfb|offscreen] [--panel PATH] [--picocom PATH]\n",
                         argv[0]);
            return 2;
        }
    }
    if (options.platform == QLatin1String("xvfb") && xvfb.isEmpty()) {
        std::fprintf(stderr, "Xvfb is not installed (scripts/setup.sh --bench)\n");
        return 1;
    }

    std::signal(SIGPIPE, SIG_IGN);
    std::printf("panel %s; picocom %s; display %s; stream: the unit's status replies back to "
                "back, its clock following the line\n",
                qPrintable(options.panel),
                options.picocom.isEmpty() ? "not installed (scripts/setup.sh --bench): panel alone"
                                          : qPrintable(options.picocom),
                options.platform == QLatin1String("xvfb") ? "Xvfb" : "offscreen");
    // The panel picks Qt's plain event loop unless QT_NO_GLIB is set; set
    // empty, it keeps the GLib loop (for a comparison in the same conditions).
    std::printf("panel's event loop: %s\n",
                !qEnvironmentVariableIsSet("QT_NO_GLIB")    ? "plain (its own choice)"
                : qEnvironmentVariableIsEmpty("QT_NO_GLIB") ? "GLib (QT_NO_GLIB set empty)"
                                                            : "plain (QT_NO_GLIB set)");

    pid_t xvfbPid = -1;
    int display = -1;
    if (options.platform == QLatin1String("xvfb")) {
        display = startXvfb(xvfb, &xvfbPid);
        if (display < 0) {
            std::fprintf(stderr, "Xvfb did not start\n");
            return 1;
        }
    }
    int status = 0;
    for (const double rate : options.rates) {
        loadAverage();
        status |= runRate(options, rate, display);
    }
    stopChild(xvfbPid);
    return status;
}
