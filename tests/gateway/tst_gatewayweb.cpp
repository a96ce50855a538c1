/*
 * Starts a broker, two simulated units and a gateway process, then checks the gateway's web
 * answers over plain sockets. getRequest() and postRequest() build the raw bytes, exchange() sends
 * them and reads one answer, and parseEvents() turns an event-stream body into JSON. The set-up
 * runs once and the test functions share its processes, so tests that change a unit set it again
 * before they end. Units answer in their own time, so effects are awaited by asking again until
 * they show. Two tests start a further gateway on a port of its own through the same
 * startGateway().
 */
#include "BrokerProcess.h"
#include "GatewayConfig.h"
#include "SiteHarness.h"
#include "WebView.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Upper bound for each awaited effect; the QTRY loops end as soon as their condition holds. It is
// twice the 15 s socket timeout in exchange(), so one stalled read does not use up the whole wait.
constexpr int kWaitMs = 30000;
const QByteArray kToken = "s3cret-token-for-the-test";

// One answer: the status, the headers, the body (by its Content-Length).
struct Answer {
    // Stays 0 until a full header block has arrived. It can be set while `complete` is still
    // false, when the connection ends or times out within the body.
    int status = 0;
    QByteArray headers;
    QByteArray body;
    bool complete = false;

    // Returns the first header of that name, compared without regard to case. The status line has
    // no colon and is passed over, and trimming also takes off the '\r' that splitting at '\n'
    // leaves. A missing header and an empty one both give an empty result, so isEmpty() cannot
    // tell them apart.
    QByteArray header(const char* name) const
    {
        for (const QByteArray& line : headers.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == QByteArray(name).toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// Sends `request` as it stands on a connection of its own and reads the
// answer.
Answer exchange(int port, const QByteArray& request)
{
    Answer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return answer;
    // Closes the socket on each of the early returns below as well as at the end.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    // The limit holds for each single send or receive, not for the exchange as a whole: a peer
    // that keeps sending a few bytes can take longer than 15 s.
    timeval timeout{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(quint16(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return answer;
    qsizetype at = 0;
    // send() may take only part of the request, so the loop goes on from `at`. MSG_NOSIGNAL turns
    // a closed peer into an error return, where SIGPIPE would end the test process. A failure
    // leaves the loop but not the function: a server may refuse a request before it has read all
    // of it, and that answer is still to be read.
    while (at < request.size()) {
        const ssize_t n =
            ::send(fd, request.constData() + at, size_t(request.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += n;
    }
    QByteArray pending;
    char buffer[8192];
    qsizetype end = -1;
    // A receive can end anywhere, even within the blank line, so the search runs over all that has
    // come so far. Bytes after the blank line already belong to the body and stay in `pending`.
    while ((end = pending.indexOf("\r\n\r\n")) < 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return answer;
        pending.append(buffer, n);
    }
    // Keeps the line end of the last header and drops the blank line: `end` points at the first of
    // the four bytes "\r\n\r\n".
    answer.headers = pending.left(end + 2);
    pending.remove(0, end + 4);
    // "HTTP/1.1 " is nine characters long, so the three digits of the code start at index 9.
    answer.status = answer.headers.mid(9, 3).toInt();
    // Without a Content-Length this is 0: the body stays empty and the answer still counts as
    // complete. Tests that need a body have to check for it themselves.
    const qsizetype length = answer.header("Content-Length").toLongLong();
    while (pending.size() < length) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return answer;
        pending.append(buffer, n);
    }
    answer.body = pending.left(length);
    answer.complete = true;
    return answer;
}

// Gives a whole header line with its line end, ready for the `headers` argument of the request
// builders. A null token gives no line at all.
QByteArray bearer(const QByteArray& token)
{
    return token.isNull() ? QByteArray() : "Authorization: Bearer " + token + "\r\n";
}

// `headers` must be complete lines, each with its "\r\n", because the blank line that ends the
// header block follows directly. The path goes out unchanged, so a "/../" in it reaches the
// gateway as written, where a client library might resolve it first.
QByteArray getRequest(const QByteArray& path, const QByteArray& headers = {})
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
           "\r\n";
}

// The length is taken from the body itself, so a body over the bound is announced with its true
// size. The content type can be replaced to test how other kinds are refused.
QByteArray postRequest(const QByteArray& body, const QByteArray& headers,
                       const QByteArray& type = "application/json")
{
    return "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: " +
           type + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n" + headers +
           "\r\n" + body;
}

// The value is sent as a JSON string even when it is a number, as with "26.5"; commands that take
// no value send an empty string.
QByteArray commandBody(const char* unit, const char* command, const char* value)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("unit"), QLatin1String(unit)},
                                     {QStringLiteral("command"), QLatin1String(command)},
                                     {QStringLiteral("value"), QLatin1String(value)}})
        .toJson(QJsonDocument::Compact);
}

// An /events answer: its change number and its data.
struct Events {
    // Sent back as Last-Event-ID to ask for the changes after this answer.
    QByteArray id;
    QJsonObject data;
    // Counted because a raw line end within the JSON would break the data over several lines.
    int dataLines = 0;
    bool valid = false;
};

// Accepts only a 200 whose body ends in the blank line that closes an event; otherwise the result
// stays invalid and empty. Data lines are joined before parsing, so two events in one body would
// give two objects in a row, which is not valid JSON, and `valid` would be false.
Events parseEvents(const Answer& answer)
{
    Events events;
    if (answer.status != 200 || !answer.body.endsWith("\n\n"))
        return events;
    QByteArray data;
    for (const QByteArray& line : answer.body.split('\n')) {
        if (line.startsWith("id: "))
            events.id = line.mid(4);
        else if (line.startsWith("data: ")) {
            data += line.mid(6);
            ++events.dataLines;
        }
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    events.data = document.object();
    events.valid = error.error == QJsonParseError::NoError && document.isObject();
    return events;
}

// Gives an empty object when the unit or the whole list is absent, so callers can ask contains()
// or value() at once, and a wait simply tries again.
QJsonObject unitIn(const QJsonObject& data, const QString& name)
{
    for (const QJsonValue& unit : data.value(QStringLiteral("units")).toArray()) {
        if (unit.toObject().value(QStringLiteral("name")).toString() == name)
            return unit.toObject();
    }
    return {};
}

} // namespace

// The gateway's web view over real HTTP, with the real broker and two
// simulated units: which route answers what to whom (the token, the peer,
// the method, the bounds of a request), the headers that keep a browser
// from running what came from a unit, the text from the line carried as
// data, the changes since a change number, and commands through the same
// checks and queue as MQTT's.
class GatewayWebTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void routes_data();
    void routes();
    void pagesCarryTheirGuards_data();
    void pagesCarryTheirGuards();
    void pagesHoldNoInlineCodeAndBuildNoMarkupFromData();
    void textFromTheLineIsData_data();
    void textFromTheLineIsData();
    void changesSinceAChangeNumber();
    void commandsGoThroughTheQueue();
    void aFloodOfPagesLeavesThePollingAlone();
    void sameSecret_data();
    void sameSecret();
    void tokenFileReadableByOthersIsRefused();
    void withoutATokenOnlyThisComputerSeesAndNothingActs();

private:
    Events events(const QByteArray& query = {}, const QByteArray& lastId = {});
    bool startGateway(WatchedProcess& gateway, int port, const QString& tokenFile);

    // Members are destroyed in reverse order, so the gateway goes first, then the simulators it
    // talks to, then the folder with its configuration, and the broker last.
    BrokerProcess m_broker;
    QTemporaryDir m_dir;
    std::unique_ptr<UnitSimulator> m_sim1;
    std::unique_ptr<UnitSimulator> m_sim2;
    std::unique_ptr<WatchedProcess> m_gateway;
    // The units' devices as startGateway() writes them into the configuration. The last test swaps
    // both for a while to give its own gateway other units.
    QString m_device1;
    QString m_device2;
    QString m_tokenFile;
    int m_port = 0;
};

// Writes a configuration and waits until the gateway reports its web view. False means that the
// file was not written, the process did not start or the report did not come. An empty `tokenFile`
// leaves the key out, which is how a gateway without a token is set up. Only u1 allows commands;
// the 403 row for u2 in routes_data() depends on that.
bool GatewayWebTest::startGateway(WatchedProcess& gateway, int port, const QString& tokenFile)
{
    QStringList shared{QStringLiteral("name = web"), QStringLiteral("mqtt = ") + m_broker.url(),
                       QStringLiteral("http = %1").arg(port)};
    if (!tokenFile.isEmpty())
        shared << QStringLiteral("http-token-file = ") + tokenFile;
    // The port in the name keeps a second gateway from overwriting the configuration of the first.
    const QString config = m_dir.filePath(QStringLiteral("site-%1.conf").arg(port));
    if (!writeSiteConfig(
            config, shared,
            {SiteUnit{QStringLiteral("u1"), m_device1, {QStringLiteral("allow-commands = true")}},
             SiteUnit{QStringLiteral("u2"), m_device2, {}}}))
        return false;
    return gateway.start({"--config", config}) &&
           gateway.waitForError(QStringLiteral("web view on http://127.0.0.1:"));
}

// Asks the shared gateway with the right token. An empty `lastId` sends no Last-Event-ID, which
// asks for everything.
Events GatewayWebTest::events(const QByteArray& query, const QByteArray& lastId)
{
    const QByteArray id = lastId.isEmpty() ? QByteArray() : "Last-Event-ID: " + lastId + "\r\n";
    return parseEvents(exchange(m_port, getRequest("/events" + query, bearer(kToken) + id)));
}

// The order matters: the configuration needs the broker's address, both device names and the token
// file, so the gateway comes last. The final wait lets the tests start from units that have
// already delivered readings.
void GatewayWebTest::initTestCase()
{
    QVERIFY2(BrokerProcess::isInstalled(), "mosquitto is not installed (scripts/setup.sh)");
    QVERIFY2(m_broker.start(), qPrintable(m_broker.log()));
    QVERIFY(m_dir.isValid());
    m_sim1 = std::make_unique<UnitSimulator>(QStringLiteral(ELK_SIM_PATH));
    m_sim2 = std::make_unique<UnitSimulator>(QStringLiteral(ELK_SIM_PATH));
    m_device1 = m_sim1->startUnit({"--records", "2"});
    m_device2 = m_sim2->startUnit({"--records", "0"});
    QVERIFY(!m_device1.isEmpty() && !m_device2.isEmpty());
    m_tokenFile = m_dir.filePath(QStringLiteral("token"));
    QFile token(m_tokenFile);
    QVERIFY(token.open(QIODevice::WriteOnly));
    // The file ends in a line end that the tests do not send, so the gateway has to take the token
    // without it.
    token.write(kToken + "\n");
    token.close();
    // Only the owner may read the file; the gateway refuses to start with a token file open to
    // others, as tokenFileReadableByOthersIsRefused() shows.
    QVERIFY(token.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    m_port = freeLoopbackPort();
    m_gateway = std::make_unique<WatchedProcess>(QStringLiteral(GATEWAY_PATH));
    QVERIFY2(startGateway(*m_gateway, m_port, m_tokenFile), qPrintable(m_gateway->errors()));
    // Both units answered.
    QTRY_VERIFY_WITH_TIMEOUT(
        unitIn(events().data, QStringLiteral("u1")).contains("temperature") &&
            unitIn(events().data, QStringLiteral("u2")).contains("temperature"),
        kWaitMs);
}

void GatewayWebTest::cleanupTestCase()
{
    // The pointer is null when the set-up failed before it created the gateway; Qt Test calls this
    // function in that case too.
    if (m_gateway)
        m_gateway->terminate();
}

// Each row aims at one check, so the rest of its request is in order: rows for size, type, JSON or
// unit carry the right token, or a 401 could hide the status they look for.
void GatewayWebTest::routes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType"); // its beginning

    const QByteArray token = bearer(kToken);
    QTest::newRow("the site page is open") << getRequest("/") << 200 << QByteArray("text/html");
    QTest::newRow("a unit's page is open")
        << getRequest("/unit?name=u1") << 200 << QByteArray("text/html");
    QTest::newRow("the script is open")
        << getRequest("/web/site.js") << 200 << QByteArray("text/javascript");
    QTest::newRow("the style is open")
        << getRequest("/web/app.css") << 200 << QByteArray("text/css");
    QTest::newRow("metrics need no token")
        << getRequest("/metrics") << 200 << QByteArray("text/plain; version=0.0.4");
    QTest::newRow("events with the token")
        << getRequest("/events", token) << 200 << QByteArray("text/event-stream");
    QTest::newRow("events without the token")
        << getRequest("/events") << 401 << QByteArray("application/json");
    // Differs from the right token only in the case of its last letter, so a comparison that
    // ignores case, or stops early, would let it through.
    QTest::newRow("events with another token")
        << getRequest("/events", bearer("s3cret-token-for-the-tesT")) << 401
        << QByteArray("application/json");
    QTest::newRow("events with the token and more")
        << getRequest("/events", bearer(kToken + "x")) << 401 << QByteArray("application/json");
    QTest::newRow("events with the token as a password")
        << getRequest("/events", "Authorization: Basic " + kToken.toBase64() + "\r\n") << 401
        << QByteArray("application/json");
    QTest::newRow("a path without a route")
        << getRequest("/web/other.js") << 404 << QByteArray("text/plain");
    QTest::newRow("a path out of the folder")
        << getRequest("/web/../unit.html") << 404 << QByteArray("text/plain");
    QTest::newRow("a query past its bound")
        << getRequest("/events?unit=" + QByteArray(3000, 'u'), token) << 414
        << QByteArray("text/plain");
    QTest::newRow("a page is not posted to")
        << QByteArray("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Length: 0\r\n\r\n")
        << 405 << QByteArray("text/plain");
    QTest::newRow("a command is not read")
        << getRequest("/command", token) << 405 << QByteArray("text/plain");
    QTest::newRow("a command without the token")
        << postRequest(commandBody("u1", "sync-clock", ""), {}) << 401
        << QByteArray("application/json");
    // One byte over the bound. The flood test sends a body of exactly the bound, which is the
    // largest that may still reach the parser.
    QTest::newRow("a command past the body's bound")
        << postRequest(QByteArray(WebView::kMaxCommandBody + 1, ' '), token) << 413
        << QByteArray("text/plain");
    // A well-formed chunked body, one chunk of five bytes and then the closing one, so the 411 can
    // only be about the missing Content-Length.
    QTest::newRow("a command without its length")
        << "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Transfer-Encoding: chunked\r\n" +
               token + "\r\n5\r\nhello\r\n0\r\n\r\n"
        << 411 << QByteArray("text/plain");
    QTest::newRow("a command as a form")
        << postRequest("unit=u1&command=sync-clock", token, "application/x-www-form-urlencoded")
        << 415 << QByteArray("application/json");
    QTest::newRow("a command that is no JSON")
        << postRequest("{unit", token) << 400 << QByteArray("application/json");
    // u2 is configured but lacks allow-commands, hence 403; u9 in the next row is in no
    // configuration, hence 404.
    QTest::newRow("a command to a unit without commands")
        << postRequest(commandBody("u2", "sync-clock", ""), token) << 403
        << QByteArray("application/json");
    QTest::newRow("a command to no unit") << postRequest(commandBody("u9", "sync-clock", ""), token)
                                          << 404 << QByteArray("application/json");
    QTest::newRow("a command out of range")
        << postRequest(commandBody("u1", "upper-threshold", "99999"), token) << 409
        << QByteArray("application/json");
    QTest::newRow("an unknown command")
        << postRequest(commandBody("u1", "self-destruct", ""), token) << 409
        << QByteArray("application/json");
}

// The guards are checked on refusals as well as on good answers. The type is compared by its
// beginning because a charset may follow it.
void GatewayWebTest::routes()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    const Answer answer = exchange(m_port, request);
    QVERIFY2(answer.complete, answer.headers.constData());
    QCOMPARE(answer.status, status);
    QVERIFY2(answer.header("Content-Type").startsWith(contentType), answer.headers.constData());
    QCOMPARE(answer.header("X-Content-Type-Options"), QByteArray("nosniff"));
    QVERIFY(answer.header("Set-Cookie").isEmpty());
    // HTTP requires a 401 to name the scheme that the client should use.
    if (status == 401)
        QCOMPARE(answer.header("WWW-Authenticate"), QByteArray("Bearer"));
}

void GatewayWebTest::pagesCarryTheirGuards_data()
{
    QTest::addColumn<QByteArray>("path");
    for (const char* path : {"/", "/unit?name=u1", "/web/common.js", "/events"})
        QTest::newRow(path) << QByteArray(path);
}

// Comparing with the constant shows that the header is sent; the two checks after it look at the
// policy's content, which the comparison alone would accept whatever it said. No
// Access-Control-Allow-Origin means that a browser keeps scripts of other origins from reading the
// answer.
void GatewayWebTest::pagesCarryTheirGuards()
{
    QFETCH(QByteArray, path);
    const Answer answer = exchange(m_port, getRequest(path, bearer(kToken)));
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.header("Content-Security-Policy"), QByteArray(WebView::kSecurityPolicy));
    QVERIFY(answer.header("Content-Security-Policy").startsWith("default-src 'self'"));
    QVERIFY(!answer.header("Content-Security-Policy").contains("unsafe"));
    QCOMPARE(answer.header("X-Content-Type-Options"), QByteArray("nosniff"));
    QVERIFY(answer.header("Set-Cookie").isEmpty());
    QVERIFY(answer.header("Access-Control-Allow-Origin").isEmpty());
}

void GatewayWebTest::pagesHoldNoInlineCodeAndBuildNoMarkupFromData()
{
    // Matches a script tag with no src attribute before its '>': "<script>" and "<script defer>"
    // match, "<script src=...>" does not.
    static const QRegularExpression inlineScript(QStringLiteral("<script(?![^>]*\\ssrc=)"));
    // Matches attributes such as " onclick=". It looks at the whole page, so ordinary text like "
    // one =" would match too.
    static const QRegularExpression handler(QStringLiteral("\\son[a-z]+\\s*="));
    for (const char* page : {"/", "/unit"}) {
        const QString html = QString::fromUtf8(exchange(m_port, getRequest(page)).body);
        // Also shows that a page arrived: an empty body would pass all the checks for absence that
        // follow.
        QVERIFY2(html.contains(QLatin1String("<script src=")), page);
        QVERIFY2(!inlineScript.match(html).hasMatch(), page);
        QVERIFY2(!handler.match(html).hasMatch(), page);
        QVERIFY2(!html.contains(QLatin1String("style=")) && !html.contains(QLatin1String("<style")),
                 page);
    }
    for (const char* script : {"/web/common.js", "/web/site.js", "/web/unit.js"}) {
        const QByteArray js = exchange(m_port, getRequest(script)).body;
        QVERIFY(!js.isEmpty());
        // A plain search through the file, so these words may not stand in a script's comments
        // either.
        for (const char* markup : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                                   "eval(", "new Function", "cookie"})
            QVERIFY2(!js.contains(markup),
                     qPrintable(QStringLiteral("%1 uses %2")
                                    .arg(QLatin1String(script), QLatin1String(markup))));
    }
}

// Texts must fit the 17 positions that the test compares. The last row aims at the JSON: its quote
// and brackets would close the string and the object if they were not escaped, and its backslash
// and 'n' are two characters, not a line end.
void GatewayWebTest::textFromTheLineIsData_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("a script") << QByteArray("<script>x()");
    QTest::newRow("markup, quotes, an entity") << QByteArray("<b a=\"'\">&amp;");
    QTest::newRow("a backslash and braces") << QByteArray("\\\"}]\\n{");
}

void GatewayWebTest::textFromTheLineIsData()
{
    QFETCH(QByteArray, text);
    QVERIFY(m_sim1->command("clock-text " + text).startsWith(QLatin1String("ok")));
    // Sets the simulated clock again even when a check below returns early, so later tests do not
    // meet the odd text.
    const auto restore = qScopeGuard([this] {
        m_sim1->command(
            "clock " +
            QDateTime::currentDateTime().toString(QStringLiteral("dd/MM/yy HH:mm:ss")).toLatin1());
    });
    // The panel's Text3: the reply's positions 56 to 72 as they came.
    const QString shown = QString::fromLatin1(text.leftJustified(17, ' '));
    Events seen;
    // The assignment within the condition keeps the last answer for the check after the wait.
    // Index 2 is the third text; a shorter list gives an empty string and the wait goes on.
    QTRY_VERIFY_WITH_TIMEOUT((seen = events("?unit=u1")).valid &&
                                 seen.data.value(QStringLiteral("unit"))
                                         .toObject()
                                         .value(QStringLiteral("texts"))
                                         .toArray()
                                         .at(2)
                                         .toString() == shown,
                             kWaitMs);
    // One event of one data line, its JSON whole: the text is a string in
    // it, for the page to put into the document as text.
    QCOMPARE(seen.dataLines, 1);
}

void GatewayWebTest::changesSinceAChangeNumber()
{
    const Events first = events();
    QVERIFY(first.valid);
    QVERIFY(first.data.value(QStringLiteral("full")).toBool());
    QCOMPARE(first.data.value(QStringLiteral("units")).toArray().size(), 2);
    QVERIFY(first.id.contains('-'));

    QVERIFY(m_sim2->command("temp 27.5").startsWith(QLatin1String("ok")));
    Events next;
    // Each try asks from the same first number, not from the latest one, so a change that arrives
    // between two tries cannot be missed.
    QTRY_VERIFY_WITH_TIMEOUT(
        (next = events({}, first.id)).valid &&
            unitIn(next.data, QStringLiteral("u2")).value(QStringLiteral("temperature")) ==
                QStringLiteral("27.5"),
        kWaitMs);
    QVERIFY(!next.data.value(QStringLiteral("full")).toBool());
    // The other unit changed nothing that its row shows: it is not sent.
    QVERIFY(unitIn(next.data, QStringLiteral("u1")).isEmpty());
    // Nothing since the newest number: no unit at all.
    const Events again = events({}, next.id);
    QVERIFY(again.data.value(QStringLiteral("units")).toArray().size() <= 1);

    // Another run's number, or none that parses: everything afresh.
    for (const QByteArray& stale : {QByteArray("zz-5"), QByteArray("nonsense"),
                                    first.id.left(first.id.indexOf('-')) + "-99999999999"}) {
        const Events all = events({}, stale);
        QVERIFY2(all.data.value(QStringLiteral("full")).toBool(), stale.constData());
        QCOMPARE(all.data.value(QStringLiteral("units")).toArray().size(), 2);
    }
    QVERIFY(m_sim2->command("temp 23.5").startsWith(QLatin1String("ok")));
}

void GatewayWebTest::commandsGoThroughTheQueue()
{
    const QByteArray body = commandBody("u1", "upper-threshold", "26.5");
    // Refused without the token: the unit keeps its threshold.
    QCOMPARE(exchange(m_port, postRequest(body, {})).status, 401);
    QCOMPARE(exchange(m_port, postRequest(body, bearer("wrong"))).status, 401);

    // 202 says that the command was taken into the queue, not that the unit has acted; the two
    // waits below follow it to the unit and back to the page.
    const Answer taken = exchange(m_port, postRequest(body, bearer(kToken)));
    QCOMPARE(taken.status, 202);
    const QJsonObject answer = QJsonDocument::fromJson(taken.body).object();
    QVERIFY(answer.value(QStringLiteral("accepted")).toBool());
    const int id = answer.value(QStringLiteral("id")).toInt();
    // The unit took it (the simulator's own status: 26.5 is 0109 tenths)
    // and the page is told the unit's answer as the panel shows it.
    QTRY_VERIFY_WITH_TIMEOUT(m_sim1->command("status").mid(3).mid(23, 4) == QLatin1String("0109"),
                             kWaitMs);
    QJsonObject command;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QJsonArray list = events("?unit=u1")
                                        .data.value(QStringLiteral("unit"))
                                        .toObject()
                                        .value(QStringLiteral("commands"))
                                        .toArray();
            // The list may hold other commands, so the entry is found by the id from the 202
            // answer.
            for (const QJsonValue& c : list) {
                if (c.toObject().value(QStringLiteral("id")).toInt() == id)
                    command = c.toObject();
            }
            return command.value(QStringLiteral("state")) == QStringLiteral("answered");
        }(),
        kWaitMs);
    QCOMPARE(command.value(QStringLiteral("detail")).toString(), QStringLiteral("26.5"));
    // Sets both thresholds again for the tests that follow.
    QVERIFY(m_sim1->command("thresholds 20 25").startsWith(QLatin1String("ok")));
}

void GatewayWebTest::aFloodOfPagesLeavesThePollingAlone()
{
    // Twice the connections one address may hold, each asking as fast as
    // it is answered: full /events answers with and without the token and
    // commands at the body's bound. Meanwhile a change at a unit reaches
    // the broker, and the gateway's memory stays within its bounds.
    MqttProbe probe(QStringLiteral("web-flood-probe"));
    QVERIFY(probe.connect(m_broker.port()));
    QVERIFY(probe.subscribe(QStringLiteral("tavrel/u2/status")));
    const qint64 pid = m_gateway->process().processId();
    // Reads the resident size from a line like "VmRSS:   12345 kB": what follows the name is
    // trimmed and its first word taken, here 12345. Gives -1 when the file or the line is not
    // there.
    const auto residentKb = [pid] {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly))
            return qint64(-1);
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
        return qint64(-1);
    };
    const qint64 before = residentKb();
    std::atomic<bool> stop{false};
    std::atomic<qint64> answered{0};
    std::vector<std::thread> flood;
    // Built before the threads start and only read by them. None of the four changes a unit: two
    // ask for events, one is no JSON and one is out of range.
    const QByteArray requests[] = {
        getRequest("/events", bearer(kToken)),
        getRequest("/events"),
        postRequest(QByteArray(WebView::kMaxCommandBody, '{'), bearer(kToken)),
        postRequest(commandBody("u1", "upper-threshold", "99999"), bearer(kToken)),
    };
    for (int i = 0; i < 32; ++i) {
        flood.emplace_back([&, i] {
            for (int n = 0; !stop; ++n) {
                // Thread i starts at request i % 4 and moves on by one each time, so all four
                // kinds are under way from the start. Only whole answers count, whatever their
                // status; a connection that was turned away is tried again at once.
                if (exchange(m_port, requests[(i + n) % 4]).complete)
                    ++answered;
            }
        });
    }
    // Must be declared after the flag and the threads, so that it runs before they are destroyed:
    // destroying a thread that was not joined ends the program, and a failed check returns from
    // here early.
    const auto joinFlood = qScopeGuard([&] {
        stop = true;
        for (std::thread& t : flood)
            t.join();
    });
    // About six answers for each of the 32 threads, so the load is well under way before the unit
    // changes.
    QTRY_VERIFY_WITH_TIMEOUT(answered > 200, kWaitMs);
    // The flood goes on while this change travels. No other test sets 28.5, so an older message
    // cannot satisfy the wait.
    QVERIFY(m_sim2->command("temp 28.5").startsWith(QLatin1String("ok")));
    QVERIFY(probe.waitFor(
        QStringLiteral("tavrel/u2/status"),
        [](const MqttProbe::Message& m) {
            return m.json().value(QStringLiteral("temperature")).toDouble() == 28.5;
        },
        kWaitMs));
    const qint64 during = residentKb();
    qInfo("the gateway's memory: %lld KB before, %lld KB during %lld answers", before, during,
          qlonglong(answered));
#ifndef TUM_SANITIZER_BUILD
    // Allows 16 MB of growth, measured while the flood is still running.
    QVERIFY2(during - before < 16 * 1024,
             qPrintable(QStringLiteral("%1 KB before, %2 KB during").arg(before).arg(during)));
#else
    // Under AddressSanitizer freed memory waits in its quarantine (256 MB),
    // so the resident memory grows with every answer's allocations and
    // tells nothing of what the gateway holds; the plain build checks it.
#endif
    QVERIFY(m_sim2->command("temp 23.5").startsWith(QLatin1String("ok")));
}

void GatewayWebTest::sameSecret_data()
{
    QTest::addColumn<QByteArray>("a");
    QTest::addColumn<QByteArray>("b");
    QTest::addColumn<bool>("same");
    QTest::newRow("equal") << kToken << kToken << true;
    QTest::newRow("the first byte differs") << kToken << "S" + kToken.mid(1) << false;
    QTest::newRow("the last byte differs") << kToken << kToken.chopped(1) + "X" << false;
    QTest::newRow("a prefix") << kToken << kToken.left(5) << false;
    // A zero byte at the end: a comparison as C strings would stop there and call the two equal.
    QTest::newRow("longer") << kToken << kToken + QByteArray(1, '\0') << false;
    QTest::newRow("empty against a secret") << QByteArray() << kToken << false;
    // Two empty secrets are the same, so a caller without a token cannot rely on this function to
    // refuse an empty one.
    QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
}

void GatewayWebTest::sameSecret()
{
    QFETCH(QByteArray, a);
    QFETCH(QByteArray, b);
    QFETCH(bool, same);
    // Compared both ways round, since a length check could be right for one order only.
    QCOMPARE(WebView::sameSecret(a, b), same);
    QCOMPARE(WebView::sameSecret(b, a), same);
}

// The token file gets read permission for other users, and the gateway must end with a usage error
// that says why.
void GatewayWebTest::tokenFileReadableByOthersIsRefused()
{
    const QString open = m_dir.filePath(QStringLiteral("open-token"));
    QFile file(open);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("token\n");
    file.close();
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                QFileDevice::ReadOther));
    WatchedProcess gateway(QStringLiteral(GATEWAY_PATH));
    QVERIFY(!startGateway(gateway, freeLoopbackPort(), open));
    // The exit code means something only once the process has ended.
    QTRY_VERIFY_WITH_TIMEOUT(gateway.process().state() == QProcess::NotRunning, kWaitMs);
    QCOMPARE(gateway.process().exitCode(), GatewayCommandLine::kUsageError);
    QVERIFY2(gateway.errors().contains(QStringLiteral("can be read by every user")),
             qPrintable(gateway.errors()));
}

void GatewayWebTest::withoutATokenOnlyThisComputerSeesAndNothingActs()
{
    // The first gateway's units are busy: this one gets units of its own.
    UnitSimulator sim1(QStringLiteral(ELK_SIM_PATH));
    UnitSimulator sim2(QStringLiteral(ELK_SIM_PATH));
    // startGateway() reads the device members, so the new units are put there and the shared ones
    // kept aside. The guard puts them back even when a check fails.
    const QString keep1 = std::exchange(m_device1, sim1.startUnit({}));
    const QString keep2 = std::exchange(m_device2, sim2.startUnit({}));
    const auto restore = qScopeGuard([&] {
        m_device1 = keep1;
        m_device2 = keep2;
    });
    QVERIFY(!m_device1.isEmpty() && !m_device2.isEmpty());
    WatchedProcess gateway(QStringLiteral(GATEWAY_PATH));
    const int port = freeLoopbackPort();
    QVERIFY2(startGateway(gateway, port, QString()), qPrintable(gateway.errors()));
    QVERIFY(gateway.errors().contains(QStringLiteral("no token")));
    // From 127.0.0.1, the data without a token.
    QTRY_COMPARE_WITH_TIMEOUT(exchange(port, getRequest("/events")).status, 200, kWaitMs);
    // A command never, whoever asks and whatever they bear.
    for (const QByteArray& headers : {QByteArray(), bearer(kToken)}) {
        const Answer refused =
            exchange(port, postRequest(commandBody("u1", "sync-clock", ""), headers));
        QCOMPARE(refused.status, 403);
        QVERIFY(refused.body.contains("no command"));
    }
    gateway.terminate();
}

// Runs without a display but still with an application object. The moc file is included below
// because the class with Q_OBJECT is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(GatewayWebTest)
#include "tst_gatewayweb.moc"
