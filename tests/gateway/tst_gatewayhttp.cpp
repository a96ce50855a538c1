#include "BrokerProcess.h"
#include "HostileHttp.h"
#include "SiteHarness.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

namespace {

const QString kOnline = QStringLiteral("tavrel/u1/online");
const QString kStatus = QStringLiteral("tavrel/u1/status");
const QString kGatewayOnline = QStringLiteral("tavrel/gateway/east/online");

// The descriptors the gateway runs under, as its service sets them.
constexpr rlim_t kGatewayDescriptors = 4096;
// The server's bounds (HttpServer's defaults).
constexpr int kConnectionLimit = 64;
#ifndef TUM_SANITIZER_BUILD
constexpr qint64 kMemoryGrowthLimitKb = 16 * 1024;
#else
// AddressSanitizer holds freed memory back (its quarantine, 256 MB at most),
// so resident memory grows by design there; an unbounded request (an endless
// header grew the gateway by 400 MB before) still shows.
constexpr qint64 kMemoryGrowthLimitKb = 128 * 1024;
#endif

// One answer read from a blocking socket: the status, the headers, the body
// (by its Content-Length; none for HEAD).
struct Answer {
    int status = 0;
    QByteArray headers;
    QByteArray body;
    bool complete = false;
};

int connectBlocking(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const QByteArray& bytes)
{
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t n =
            ::send(fd, bytes.constData() + at, size_t(bytes.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += n;
    }
    return true;
}

Answer readAnswer(int fd, bool head, QByteArray& pending)
{
    Answer answer;
    char buffer[8192];
    qsizetype end = -1;
    while ((end = pending.indexOf("\r\n\r\n")) < 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return answer;
        pending.append(buffer, n);
    }
    answer.headers = pending.left(end + 2);
    pending.remove(0, end + 4);
    static const QRegularExpression statusLine(QStringLiteral("^HTTP/1\\.[01] ([0-9]{3}) "));
    const auto m = statusLine.match(QString::fromLatin1(answer.headers));
    answer.status = m.hasMatch() ? m.captured(1).toInt() : -1;
    static const QRegularExpression lengthHeader(QStringLiteral("\r\nContent-Length: *([0-9]+)"),
                                                 QRegularExpression::CaseInsensitiveOption);
    const auto l = lengthHeader.match(QString::fromLatin1(answer.headers));
    const qsizetype length = head || !l.hasMatch() ? 0 : l.captured(1).toLongLong();
    while (pending.size() < length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return answer;
        pending.append(buffer, n);
    }
    answer.body = pending.left(length);
    pending.remove(0, length);
    answer.complete = true;
    return answer;
}

QByteArray header(const Answer& answer, const char* name)
{
    for (const QByteArray& line : answer.headers.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == QByteArray(name).toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

Answer get(int port, const QByteArray& path = "/metrics")
{
    const int fd = connectBlocking(port);
    if (fd < 0)
        return {};
    QByteArray pending;
    Answer answer;
    if (sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        answer = readAnswer(fd, false, pending);
    ::close(fd);
    return answer;
}

qint64 residentKb(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int descriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)
                   .size());
}

bool anyPayload(const QList<MqttProbe::Message>& messages, const QByteArray& payload,
                qsizetype from = 0)
{
    return std::any_of(messages.begin() + std::min(from, messages.size()), messages.end(),
                       [&](const MqttProbe::Message& m) { return m.payload == payload; });
}

// The flood of idle and slow connections in a child process (this program
// with --flood).
class FloodProcess {
public:
    FloodProcess(int port, int idle, int slow)
        : m_arguments{QStringLiteral("--flood"), QString::number(port), QString::number(idle),
                      QString::number(slow)}
    {
    }
    ~FloodProcess() { stop(); }

    bool start()
    {
        m_process.start(QCoreApplication::applicationFilePath(), m_arguments);
        return m_process.waitForStarted(10000);
    }
    // Its last report: "open N opened M closed K".
    QString figures()
    {
        while (m_process.canReadLine())
            m_last = QString::fromLatin1(m_process.readLine().trimmed());
        return m_last;
    }
    int openNow() { return figures().section(QLatin1Char(' '), 1, 1).toInt(); }
    long closedByServer() { return figures().section(QLatin1Char(' '), 5, 5).toLong(); }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(30000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

private:
    QStringList m_arguments;
    QProcess m_process;
    QString m_last;
};

} // namespace

// The gateway's HTTP endpoint (`metrics`) against clients that mean harm, with
// a real broker and a real simulator: what it answers and when it closes,
// that the text is Prometheus's (promtool), and that a header that never
// ends, a thousand slow requests and five thousand idle connections leave
// its memory and descriptors bounded, its unit polled and published and its
// broker reachable, under the descriptor limit of its service.
class GatewayHttpTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void answers_data();
    void answers();
    void promtoolAccepts();
    void hostileClientsLeaveTheGatewayWhole();

private:
    void startSite();
    qint64 pid() { return m_gateway->process().processId(); }

    BrokerProcess m_broker;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<UnitSimulator> m_sim;
    std::unique_ptr<WatchedProcess> m_gateway;
    std::unique_ptr<MqttProbe> m_probe;
    int m_port = 0;
};

void GatewayHttpTest::initTestCase()
{
    QVERIFY2(BrokerProcess::isInstalled(), "mosquitto is not installed (scripts/setup.sh)");
    QVERIFY2(m_broker.start(), qPrintable(m_broker.log()));
    // The hostile clients' descriptors, and room for the rest.
    QVERIFY2(HostileHttp::raiseDescriptorLimit(8192) >= 8192,
             "the hard limit of descriptors is below 8192 (ulimit -Hn)");
}

void GatewayHttpTest::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    m_probe = std::make_unique<MqttProbe>();
    QVERIFY(m_probe->connect(m_broker.port()));
    QVERIFY(m_probe->subscribe(QStringLiteral("tavrel/#")));
    startSite();
}

void GatewayHttpTest::cleanup()
{
    if (QTest::currentTestFailed())
        qWarning().noquote() << "gateway log:\n" << m_gateway->errors();
    m_gateway->terminate();
    if (m_sim)
        m_sim->terminate();
    m_probe.reset();
    MqttProbe cleaner(QStringLiteral("cleaner"));
    QVERIFY(cleaner.connect(m_broker.port()));
    QVERIFY(cleaner.subscribe(QStringLiteral("#")));
    QTest::qWait(300);
    QSet<QString> retained;
    for (const MqttProbe::Message& m : cleaner.messages()) {
        if (m.retained)
            retained.insert(m.topic);
    }
    for (const QString& topic : std::as_const(retained))
        QVERIFY(cleaner.publish(topic, QByteArray(), true));
}

void GatewayHttpTest::startSite()
{
    m_sim = std::make_shared<UnitSimulator>(QStringLiteral(ELK_SIM_PATH));
    const QString device = m_sim->startUnit({"--records", "0"});
    QVERIFY2(!device.isEmpty(), "the simulator did not start");
    m_port = freeLoopbackPort();
    QVERIFY(m_port > 0);
    const QString config = m_dir->filePath(QStringLiteral("site.conf"));
    QVERIFY(
        writeSiteConfig(config,
                        {QStringLiteral("name = east"), QStringLiteral("mqtt = ") + m_broker.url(),
                         QStringLiteral("metrics = %1").arg(m_port)},
                        {SiteUnit{QStringLiteral("u1"), device, {}}}));
    // The service's limit, not the one raised for the hostile clients.
    m_gateway->process().setChildProcessModifier([] {
        const rlimit limit{kGatewayDescriptors, kGatewayDescriptors};
        ::setrlimit(RLIMIT_NOFILE, &limit);
    });
    QVERIFY(m_gateway->start({"--config", config}));
    QVERIFY(m_gateway->waitForError(QStringLiteral("metrics on http://127.0.0.1:")));
    QVERIFY(m_probe->waitFor(kOnline, [](const auto& m) { return m.payload == "true"; }));
}

void GatewayHttpTest::answers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType"); // its beginning
    QTest::addColumn<bool>("withBody");
    QTest::addColumn<bool>("keptOpen"); // a second request on it is answered

    const QByteArray host = "Host: 127.0.0.1\r\n";
    QTest::newRow("GET keeps the connection")
        << "GET /metrics HTTP/1.1\r\n" + host + "\r\n"
        << 200 << QByteArray("text/plain; version=0.0.4") << true << true;
    QTest::newRow("GET with Connection: close")
        << "GET /metrics HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"
        << 200 << QByteArray("text/plain; version=0.0.4") << true << false;
    QTest::newRow("GET over HTTP/1.0 closes")
        << QByteArray("GET /metrics HTTP/1.0\r\n\r\n") << 200
        << QByteArray("text/plain; version=0.0.4") << true << false;
    QTest::newRow("HEAD: the headers alone")
        << "HEAD /metrics HTTP/1.1\r\n" + host + "\r\n"
        << 200 << QByteArray("text/plain; version=0.0.4") << false << true;
    QTest::newRow("a query is the same path")
        << "GET /metrics?x=1 HTTP/1.1\r\n" + host + "\r\n"
        << 200 << QByteArray("text/plain; version=0.0.4") << true << true;
    QTest::newRow("root: not found") << "GET / HTTP/1.1\r\n" + host + "\r\n"
                                     << 404 << QByteArray("text/plain") << true << true;
    QTest::newRow("below /metrics: not found") << "GET /metrics/x HTTP/1.1\r\n" + host + "\r\n"
                                               << 404 << QByteArray("text/plain") << true << true;
    QTest::newRow("POST: not allowed")
        << "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n"
        << 405 << QByteArray("text/plain") << true << true;
    QTest::newRow("DELETE: not allowed") << "DELETE /metrics HTTP/1.1\r\n" + host + "\r\n"
                                         << 405 << QByteArray("text/plain") << true << true;
    QTest::newRow("a body: refused and closed")
        << "POST /metrics HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello" << 413
        << QByteArray("text/plain") << true << false;
    QTest::newRow("headers past the memory bound: refused and closed")
        << "GET /metrics HTTP/1.1\r\n" + host + "X-Big: " + QByteArray(40 * 1024, 'b') + "\r\n\r\n"
        << 431 << QByteArray() << true << false;
}

void GatewayHttpTest::answers()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(bool, withBody);
    QFETCH(bool, keptOpen);

    const int fd = connectBlocking(m_port);
    QVERIFY(fd >= 0);
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    const bool head = request.startsWith("HEAD");
    QByteArray pending;
    QVERIFY(sendAll(fd, request));
    const Answer first = readAnswer(fd, head, pending);
    QVERIFY2(first.complete, first.headers.constData());
    QCOMPARE(first.status, status);
    QVERIFY2(header(first, "Content-Type").startsWith(contentType), first.headers.constData());
    QCOMPARE(!first.body.isEmpty(), withBody);
    if (status == 405)
        QCOMPARE(header(first, "Allow"), QByteArray("GET, HEAD"));
    if (head) // GET's length, without the body
        QVERIFY(header(first, "Content-Length").toInt() > 0);

    // Kept open or closed: a second request on the connection tells, with no
    // wait on a clock.
    const bool sent = sendAll(fd, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const Answer second = sent ? readAnswer(fd, false, pending) : Answer();
    QCOMPARE(second.complete, keptOpen);
    if (keptOpen)
        QCOMPARE(second.status, 200);
}

void GatewayHttpTest::promtoolAccepts()
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (Debian's prometheus package, scripts/setup.sh)");
    const Answer answer = get(m_port);
    QCOMPARE(answer.status, 200);
    QProcess check;
    check.start(promtool, {QStringLiteral("check"), QStringLiteral("metrics")});
    QVERIFY(check.waitForStarted(10000));
    check.write(answer.body);
    check.closeWriteChannel();
    QVERIFY(check.waitForFinished(30000));
    const QByteArray said = check.readAllStandardOutput() + check.readAllStandardError();
    QVERIFY2(check.exitStatus() == QProcess::NormalExit && check.exitCode() == 0, said.constData());
}

void GatewayHttpTest::hostileClientsLeaveTheGatewayWhole()
{
    QVERIFY(m_probe->waitFor(kGatewayOnline, [](const auto& m) { return m.payload == "true"; }));
    QCOMPARE(get(m_port).status, 200); // the server's memory as it serves
    const qsizetype onlineBefore = m_probe->messages(kOnline).size();
    const qint64 baseKb = residentKb(pid());
    const int baseFds = descriptors(pid());
    QVERIFY(baseKb > 0 && baseFds > 0);
    qint64 maxKb = baseKb;
    int maxFds = baseFds;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        maxKb = std::max(maxKb, residentKb(pid()));
        maxFds = std::max(maxFds, descriptors(pid()));
    });
    sampler.start(100);
    const auto bounds = [&] {
        return QStringLiteral("resident %1 kB at the start, at most %2 kB; descriptors %3 at the "
                              "start, at most %4")
            .arg(baseKb)
            .arg(maxKb)
            .arg(baseFds)
            .arg(maxFds);
    };

    // Headers that never end, 32 at once, each offered 16 MB: each is cut
    // off by the server long before.
    constexpr qint64 kOffered = 16 * 1024 * 1024;
    const QList<HostileHttp::EndlessResult> endless = HostileHttp::endless(m_port, 32, kOffered);
    for (const HostileHttp::EndlessResult& r : endless) {
        QVERIFY2(
            r.closedByServer,
            qPrintable(QStringLiteral("a header of %1 bytes was still taken").arg(r.bytesSent)));
        QVERIFY2(r.answer.isEmpty() || r.answer.startsWith("HTTP/1.1 431") ||
                     r.answer.startsWith("HTTP/1.1 413"),
                 r.answer.left(80).constData());
    }
    maxKb = std::max(maxKb, residentKb(pid()));
    QVERIFY2(maxKb - baseKb <= kMemoryGrowthLimitKb, qPrintable(bounds()));

    // A thousand slow requests and five thousand idle connections, held.
    const int statusesBefore = int(m_probe->messages(kStatus).size());
    FloodProcess flood(m_port, 5000, 1000);
    QVERIFY(flood.start());
    // The server is full: every connection it takes is held.
    QTRY_VERIFY_WITH_TIMEOUT(descriptors(pid()) >= baseFds + kConnectionLimit - 4, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(flood.openNow() >= 5000, 60000);
    const long closedAtFirst = flood.closedByServer();

    // Meanwhile the unit is polled and published.
    QTRY_VERIFY_WITH_TIMEOUT(m_probe->messages(kStatus).size() >= statusesBefore + 5, 60000);
    // The broker restarts: the gateway has the descriptors to reach it again.
    const qsizetype logMark = m_gateway->errors().size();
    m_broker.stop();
    QVERIFY(m_gateway->waitForError(QStringLiteral("broker connection lost"), 30000, logMark));
    QVERIFY2(m_broker.start(), qPrintable(m_broker.log()));
    auto again = std::make_unique<MqttProbe>(QStringLiteral("test-probe-again"));
    QVERIFY(again->connect(m_broker.port()));
    QVERIFY(again->subscribe(QStringLiteral("tavrel/#")));
    QVERIFY2(m_gateway->waitForError(QStringLiteral("broker connected"), 60000, logMark),
             qPrintable(m_gateway->errors().mid(logMark)));
    QVERIFY(again->waitFor(
        kGatewayOnline, [](const auto& m) { return m.payload == "true"; }, 30000));
    QVERIFY(again->waitFor(
        kOnline, [](const auto& m) { return m.payload == "true"; }, 30000));
    QTRY_VERIFY_WITH_TIMEOUT(again->messages(kStatus).size() >= 5, 60000);
    // Quiet connections are closed, not held for ever: others take their
    // places.
    QTRY_VERIFY_WITH_TIMEOUT(flood.closedByServer() >= closedAtFirst + kConnectionLimit / 2, 90000);
    const QString held = flood.figures();
    flood.stop();
    sampler.stop();

    // Bounded all along; the unit never reported off line.
    QVERIFY2(maxKb - baseKb <= kMemoryGrowthLimitKb, qPrintable(bounds()));
    QVERIFY2(maxFds <= baseFds + kConnectionLimit + 2, qPrintable(bounds()));
    QVERIFY(!anyPayload(m_probe->messages(kOnline), "false", onlineBefore));
    QVERIFY(!anyPayload(again->messages(kOnline), "false"));
    QVERIFY(!m_gateway->errors().contains(QLatin1String("unit offline")));
    QVERIFY(!m_gateway->errors().contains(QLatin1String("Too many open files")));
    qInfo().noquote() << bounds() << QStringLiteral("; the flood at the end: ") + held;

    // The clients gone, the endpoint answers again.
    QTRY_COMPARE_WITH_TIMEOUT(get(m_port).status, 200, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(descriptors(pid()) <= baseFds + 2, 60000);
}

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--flood") == 0)
        return HostileHttp::floodMain(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    QCoreApplication app(argc, argv);
    GatewayHttpTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_gatewayhttp.moc"
