// The web view's cost: one site gateway serving N units (256) of one elk-sim
// against a real broker, measured with no page open, with P pages (10) of
// the site open, with P pages of one unit each open.
// A page is a client that does what the page's script does: it asks
// /events with the change number of its last answer, reads the answer to
// its end (the server closes), waits the second the answer's "retry" asks
// for and asks again. Meanwhile the simulator's temperatures change, one
// unit in ten each second (each unit about every 10 s), so that the site's
// rows change as a site's do.
//
// For each phase, over the measured seconds: the gateway's CPU (all its
// threads, /proc/PID/stat) as a share of one core, and per page the answers
// and the bytes a second (headers and body). The phases without pages come
// between those with pages.
//
//   tum_bench_web [--units N] [--pages P] [--seconds S] [--settle S]

#include "BenchSupport.h"
#include "BrokerProcess.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Options {
    int units = 256;
    int pages = 10;
    int seconds = 30;
    int settle = 10;
};

double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// One request on a connection of its own; the whole answer (the server
// closes after it), empty when none came.
QByteArray ask(int port, const QByteArray& request)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char buffer[16384];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            answer.append(buffer, n);
    }
    ::close(fd);
    return answer;
}

// A page open in a browser: /events once a second with its change number.
class Page {
public:
    Page(int port, QByteArray query) : m_port(port), m_query(std::move(query)) {}
    ~Page() { stop(); }

    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    qint64 bytes() const { return m_bytes; }
    qint64 answers() const { return m_answers; }
    qint64 failures() const { return m_failures; }

private:
    void run()
    {
        QByteArray id;
        while (!m_stop) {
            QByteArray request =
                "GET /events" + m_query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
            if (!id.isEmpty())
                request += "Last-Event-ID: " + id + "\r\n";
            request += "\r\n";
            const QByteArray answer = ask(m_port, request);
            const qsizetype at = answer.indexOf("\nid: ");
            if (answer.startsWith("HTTP/1.1 200") && at > 0) {
                id = answer.mid(at + 5, answer.indexOf('\n', at + 5) - at - 5);
                m_bytes += answer.size();
                ++m_answers;
            } else {
                ++m_failures;
            }
            for (int i = 0; i < 10 && !m_stop; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    int m_port;
    QByteArray m_query;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_bytes{0};
    std::atomic<qint64> m_answers{0};
    std::atomic<qint64> m_failures{0};
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Options options;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        const int value = args[i + 1].toInt();
        if (args[i] == QLatin1String("--units"))
            options.units = value;
        else if (args[i] == QLatin1String("--pages"))
            options.pages = value;
        else if (args[i] == QLatin1String("--seconds"))
            options.seconds = value;
        else if (args[i] == QLatin1String("--settle"))
            options.settle = value;
    }
    std::printf("%s\n", qPrintable(Bench::buildDescription()));
    std::printf("%d units, %d pages, %d s a phase after %d s of settling\n", options.units,
                options.pages, options.seconds, options.settle);

    BrokerProcess broker;
    if (!broker.start()) {
        std::fprintf(stderr, "mosquitto did not start: %s\n", qPrintable(broker.log()));
        return 1;
    }
    QTemporaryDir dir;
    QProcess sim;
    sim.setProgram(QStringLiteral(ELK_SIM_PATH));
    sim.setArguments({QStringLiteral("--exit-on-eof"), QStringLiteral("--units"),
                      QString::number(options.units), QStringLiteral("--link"),
                      dir.filePath(QStringLiteral("elk"))});
    sim.start();
    QStringList devices;
    QElapsedTimer ready;
    ready.start();
    while (devices.size() < options.units && ready.elapsed() < 30000 &&
           sim.state() != QProcess::NotRunning) {
        if (sim.canReadLine())
            devices << QString::fromLocal8Bit(sim.readLine().trimmed());
        else
            sim.waitForReadyRead(100);
    }
    if (devices.size() < options.units) {
        std::fprintf(stderr, "elk-sim named %lld of %d devices\n", qlonglong(devices.size()),
                     options.units);
        return 1;
    }
    QObject::connect(&sim, &QProcess::readyReadStandardOutput, [&sim] { sim.readAll(); });

    const int port = freePort();
    const QString config = dir.filePath(QStringLiteral("site.conf"));
    {
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        QTextStream out(&file);
        out << "name = webbench\nmqtt = " << broker.url()
            << "\nstate-dir = " << dir.filePath(QStringLiteral("state")) << "\nhttp = " << port
            << '\n';
        for (int i = 0; i < options.units; ++i)
            out << "\n[unit w" << i + 1 << "]\ndevice = " << devices[i] << '\n';
    }
    QProcess gateway;
    gateway.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    gateway.start(QStringLiteral(GATEWAY_PATH), {QStringLiteral("--config"), config});
    if (!gateway.waitForStarted(10000))
        return 1;
    // Every unit has reported (its row has a temperature).
    QElapsedTimer up;
    up.start();
    for (;;) {
        const QByteArray all = ask(port, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                         "Connection: close\r\n\r\n");
        if (all.count("\"temperature\"") >= options.units)
            break;
        if (up.elapsed() > 120000) {
            std::fprintf(stderr, "not every unit reported within 120 s\n");
            return 1;
        }
        waitMs(500);
    }
    waitMs(options.settle * 1000);

    // One unit in ten a second gets a new temperature.
    int next = 0;
    int tenth = 0;
    QTimer changes;
    const int perSecond = std::max(1, options.units / 10);
    changes.setInterval(1000 / perSecond > 0 ? 1000 / perSecond : 1);
    QObject::connect(&changes, &QTimer::timeout, [&] {
        tenth = (tenth + 1) % 50;
        sim.write(QStringLiteral("unit %1 temp %2\n")
                      .arg(next + 1)
                      .arg(20.0 + tenth / 10.0, 0, 'f', 1)
                      .toLatin1());
        next = (next + 1) % options.units;
    });
    changes.start();

    struct Phase {
        const char* name;
        int pages;
        bool unitPages;
    };
    // The phases without pages between those with them, so that a drift
    // of the machine's load shows as a drift of the bare figures.
    const Phase phases[] = {{"no page open", 0, false},
                            {"site pages", options.pages, false},
                            {"no page open", 0, false},
                            {"unit pages", options.pages, true},
                            {"no page open", 0, false}};
    std::printf("\n| phase | pages | gateway CPU %% of a core | answers/s a page | bytes/s a "
                "page | failed |\n|---|---:|---:|---:|---:|---:|\n");
    for (const Phase& phase : phases) {
        std::vector<std::unique_ptr<Page>> pages;
        for (int i = 0; i < phase.pages; ++i) {
            pages.push_back(std::make_unique<Page>(
                port, phase.unitPages ? "?unit=w" + QByteArray::number(i + 1) : QByteArray()));
            pages.back()->start();
        }
        waitMs(3000); // each page's first, full answer
        const double before = cpuSeconds(gateway.processId());
        std::vector<qint64> bytesBefore, answersBefore;
        for (const auto& page : pages) {
            bytesBefore.push_back(page->bytes());
            answersBefore.push_back(page->answers());
        }
        QElapsedTimer window;
        window.start();
        waitMs(options.seconds * 1000);
        const double seconds = window.elapsed() / 1000.0;
        const double cpu = cpuSeconds(gateway.processId()) - before;
        double bytes = 0, answers = 0;
        qint64 failed = 0;
        for (size_t i = 0; i < pages.size(); ++i) {
            bytes += double(pages[i]->bytes() - bytesBefore[i]);
            answers += double(pages[i]->answers() - answersBefore[i]);
            failed += pages[i]->failures();
        }
        for (auto& page : pages)
            page->stop();
        const double n = std::max<size_t>(1, pages.size());
        std::printf("| %s | %d | %.2f | %.2f | %.0f | %lld |\n", phase.name, phase.pages,
                    100.0 * cpu / seconds, pages.empty() ? 0.0 : answers / n / seconds,
                    pages.empty() ? 0.0 : bytes / n / seconds, qlonglong(failed));
        std::fflush(stdout);
    }
    changes.stop();
    gateway.terminate();
    gateway.waitForFinished(10000);
    sim.closeWriteChannel();
    sim.waitForFinished(10000);
    return 0;
}
