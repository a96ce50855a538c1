/*
 * Answers a browser's requests from the units' live state. Signals from a followed unit's Gateway
 * and UnitSession update a Track under the unit's name and stamp it from one rising counter,
 * m_seq; events() compares the stamps with the number a client brings back and sends what is
 * newer. Commands go the other way: command() checks a request, hands it to the Gateway and keeps
 * an entry, which later signals and status replies move on from waiting to sent, answered or
 * refused. A unit must go through follow() before its data or commands are served.
 */
#include "WebView.h"

#include "BrokerHub.h"
#include "Gateway.h"
#include "GatewayMetrics.h"
#include "UnitJson.h"
#include "UnitSession.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>

namespace {

constexpr const char* kHtml = "text/html; charset=utf-8";
constexpr const char* kJson = "application/json; charset=utf-8";

// Which panel field shows what a command changed (Text1 is 0); -1: the
// record count.
int answerField(const QString& command)
{
    static const QHash<QString, int> fields{
        {QStringLiteral("upper-threshold"), 3}, {QStringLiteral("lower-threshold"), 6},
        {QStringLiteral("overheat-delay"), 4},  {QStringLiteral("rotation-period"), 7},
        {QStringLiteral("flash-count"), 1},     {QStringLiteral("flash-pause"), 5},
        {QStringLiteral("sync-clock"), 2},
    };
    // Any command outside the table gives -1, and onStatus() then shows the record count as its
    // answer. A command that changes another panel field needs a row here.
    return fields.value(command, -1);
}

// A change number "EPOCH-N" of this gateway's run; 0 for another run's or
// none.
quint64 changeNumber(const QByteArray& id, const QString& epoch, quint64 newest)
{
    // With epoch "k3f" and newest 40, "k3f-25" gives 25, while "k3f-41", "x9-25", "k3f-" and "25"
    // all give 0, which events() answers in full.
    const qsizetype dash = id.indexOf('-');
    if (dash < 0 || QString::fromLatin1(id.left(dash)) != epoch)
        return 0;
    bool ok = false;
    const quint64 n = id.mid(dash + 1).toULongLong(&ok);
    return ok && n <= newest ? n : 0;
}

} // namespace

// The epoch is a random 32-bit number in base 36: digits and lower-case letters but no dash, so
// changeNumber() can cut at the first one. A new WebView draws a new epoch, so numbers from an
// earlier run do not pass for its own.
WebView::WebView(QString token, Units units, State state, Metrics metrics, QObject* parent)
    : QObject(parent), m_token(token.toUtf8()), m_units(std::move(units)),
      m_state(std::move(state)), m_metrics(std::move(metrics)),
      m_server(std::make_unique<HttpServer>()),
      m_epoch(QString::number(QRandomGenerator::system()->generate(), 36))
{
    m_server->route("/metrics", [this](const QByteArray&) {
        return HttpServer::Response{200, QByteArray(MetricsServer::kContentType), m_metrics(), {}};
    });
    // One handler serves the pages, the updates and the commands, and answer() picks by path
    // again. A new page needs a route here and a branch there; a path routed without a branch ends
    // in answer()'s 404.
    const auto handler = [this](const HttpServer::Request& request) { return answer(request); };
    for (const char* path : {"/", "/unit", "/web/app.css", "/web/common.js", "/web/site.js",
                             "/web/unit.js", "/events"})
        m_server->route(path, handler, HttpServer::RouteOptions{});
    m_server->route("/command", handler, HttpServer::RouteOptions{true, kMaxCommandBody});
}

WebView::~WebView() = default;

bool WebView::listen(const QString& host, int port, QString* error)
{
    return m_server->listen(host, port, error);
}

int WebView::port() const
{
    return m_server->port();
}

bool WebView::sameSecret(const QByteArray& a, const QByteArray& b)
{
    // Both digests are 32 bytes whatever the inputs' lengths, so y[i] stays in range for each i of
    // x.
    const QByteArray x = QCryptographicHash::hash(a, QCryptographicHash::Sha256);
    const QByteArray y = QCryptographicHash::hash(b, QCryptographicHash::Sha256);
    unsigned char difference = 0;
    // Differences are gathered with OR and judged after the loop; leaving at the first unequal
    // byte would make the time depend on its place.
    for (qsizetype i = 0; i < x.size(); ++i)
        difference |= static_cast<unsigned char>(x[i] ^ y[i]);
    return difference == 0;
}

// Finds a unit's track or creates it. The reference points into the hash and may not survive a
// later insertion, so the slots in follow() capture the name and look the track up each time.
WebView::Track& WebView::track(const QString& name)
{
    auto it = m_tracks.find(name);
    if (it == m_tracks.end()) {
        it = m_tracks.insert(name, Track{});
        it->name = name;
        it->onlineSince = QDateTime::currentDateTime();
        // A new unit raises the set's number, so a client with an older one gets a full answer: a
        // client at 7 is behind a set changed at 8.
        m_setChanged = ++m_seq;
    }
    return *it;
}

// The detail is built on the summary, so its number rises with every change, while the summary's
// rises only when the site list is affected too. Both then carry the same number.
void WebView::changed(Track& track, bool summary)
{
    track.detailChanged = ++m_seq;
    if (summary)
        track.summaryChanged = m_seq;
}

// To be called once for each Gateway: a second call would connect the slots again, and each event
// would be kept twice. The online state is read here because onlineChanged tells only of later
// changes.
void WebView::follow(Gateway& gateway, UnitSession& session)
{
    const QString name = gateway.unitName();
    Track& t = track(name);
    t.online = session.isOnline();
    changed(t, true);
    const UnitRef unit{&gateway, &session};
    connect(&session, &UnitSession::statusReceived, this,
            [this, name, unit](const UnitStatus&) { onStatus(track(name), unit); });
    connect(&session, &UnitSession::onlineChanged, this, [this, name](bool online) {
        Track& t = track(name);
        t.online = online;
        t.onlineSince = QDateTime::currentDateTime();
        changed(t, true);
    });
    connect(&session, &UnitSession::recordsReloaded, this,
            [this, name] { changed(track(name), true); });
    connect(&gateway, &Gateway::kept, this,
            [this, name](const QString& leaf, const QJsonObject& object) {
                // Other leaves are not kept here; status values reach the track through
                // onStatus().
                if (leaf != QLatin1String("event") && leaf != QLatin1String("error"))
                    return;
                Track& t = track(name);
                QJsonObject entry = object;
                entry.insert(QStringLiteral("kind"), leaf);
                t.events.push_back(entry);
                while (t.events.size() > size_t(kEventsKept))
                    t.events.pop_front();
                // The events get one number and the detail the next: from m_seq 20, 21 and 22. No
                // answer is built between the two steps, so a client that is due the detail is due
                // the events as well.
                t.eventsChanged = ++m_seq;
                changed(t, false);
            });
    connect(&gateway, &Gateway::commandSent, this,
            [this, name](const QString& command, const QString& value, const QString& letter) {
                Track& t = track(name);
                // The signal carries no id, so the entry is found by name and value, oldest first.
                // Of two equal commands waiting, one signal moves just the first. A command that
                // has no entry here changes nothing.
                for (CommandEntry& entry : t.commands) {
                    if (entry.state == QLatin1String("waiting") && entry.name == command &&
                        entry.value == value) {
                        entry.state = QStringLiteral("sent");
                        entry.detail = letter;
                        // Notes the count of replies at the time of sending; onStatus() uses it to
                        // tell which reply shows the result.
                        t.sentAt = t.statuses;
                        changed(t, false);
                        return;
                    }
                }
            });
    connect(&gateway, &Gateway::commandRefused, this,
            [this, name](const QString& command, const QString& value, const QString& reason) {
                Track& t = track(name);
                for (CommandEntry& entry : t.commands) {
                    // A command can be refused before or after it was sent; an entry already
                    // answered or refused stays as it is.
                    if ((entry.state == QLatin1String("waiting") ||
                         entry.state == QLatin1String("sent")) &&
                        entry.name == command && entry.value == value) {
                        entry.state = QStringLiteral("refused");
                        entry.detail = reason;
                        changed(t, false);
                        return;
                    }
                }
            });
    // The unit's state goes with its Gateway (a reload that removes or
    // restarts it); a unit started afresh under the name starts anew.
    connect(&gateway, &QObject::destroyed, this, [this, name] {
        // The signal comes from QObject's destructor, when the Gateway part is already gone, so
        // only the captured name is used. The old Gateway must be destroyed before a new one of
        // the same name is followed, or this would remove the new unit's track.
        m_tracks.remove(name);
        m_setChanged = ++m_seq;
    });
}

void WebView::onStatus(Track& t, UnitRef unit)
{
    // The status comes from the Gateway, not from the signal's argument; until the Gateway has
    // one, nothing is recorded or counted.
    const std::optional<UnitStatus>& status = unit.gateway->latestStatus();
    if (!status)
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A point is added only 10 s or more after the last: after one at 0 ms, a reply at 9900 is
    // passed over and one at 10100 is kept. Trimming happens on adding, to 360 points and one
    // hour.
    if (t.history.empty() || now - t.history.back().ms >= kHistorySpacingMs) {
        t.history.push_back(Point{now, status->temperature});
        while (!t.history.empty() && (t.history.size() > size_t(kHistoryPoints) ||
                                      now - t.history.front().ms > kHistorySpanMs))
            t.history.pop_front();
        // This is the number changed() will give out at the end of this method, so nothing in
        // between may raise m_seq.
        t.historyChanged = m_seq + 1;
    }
    ++t.statuses;
    // With sentAt 10, reply 11 may still show the state before the command, and reply 12 settles
    // it. One sentAt serves the whole track, so a further command sent meanwhile moves the mark,
    // and all entries still marked sent are settled together.
    if (t.sentAt >= 0 && t.statuses >= t.sentAt + 2) {
        t.sentAt = -1;
        for (CommandEntry& entry : t.commands) {
            if (entry.state != QLatin1String("sent"))
                continue;
            const int field = answerField(entry.name);
            entry.state = QStringLiteral("answered");
            entry.detail =
                field >= 0 ? status->texts[size_t(field)] : QString::number(status->recordCount);
        }
    }
    // The compact summary is the yardstick for the site list: if it equals the last one, only the
    // detail's number rises, and the list is spared an unchanged unit.
    const QByteArray signature = UnitJson::compact(summary(&t, unit));
    const bool summaryChanged = signature != t.summarySignature;
    t.summarySignature = signature;
    changed(t, summaryChanged);
}

QJsonObject WebView::summary(const Track* t, UnitRef unit) const
{
    // The age of the last reply is left out on purpose: it would make nearly every signature in
    // onStatus() differ. The callers that send a summary add it themselves.
    QJsonObject o{{QStringLiteral("name"), t->name},
                  {QStringLiteral("online"), t->online},
                  {QStringLiteral("since"), UnitJson::isoTime(t->onlineSince)}};
    const std::optional<UnitStatus>& status = unit.gateway->latestStatus();
    // Before the first status the panel's keys are absent rather than empty.
    if (status) {
        const StatusFlags flags = status->flags();
        o.insert(QStringLiteral("temperature"), status->texts[0]);
        o.insert(QStringLiteral("lower"), status->texts[6]);
        o.insert(QStringLiteral("upper"), status->texts[3]);
        o.insert(QStringLiteral("status1"), status->texts[10]);
        o.insert(QStringLiteral("status2"), status->texts[11]);
        QJsonArray alarms;
        if (flags.ledAlarm1)
            alarms.append(QStringLiteral("ac1-led"));
        if (flags.ledAlarm2)
            alarms.append(QStringLiteral("ac2-led"));
        if (flags.temperatureAlarm)
            alarms.append(QStringLiteral("temperature"));
        o.insert(QStringLiteral("alarms"), alarms);
    }
    const AlarmRecords& records = unit.session->records();
    // Rows count from 1. The first row both written and marked newest is taken; without one the
    // key is left out.
    for (int row = 1; row <= records.recordCount(); ++row) {
        const AlarmRecords::Row& r = records.row(row);
        if (!r.written || !r.newest)
            continue;
        o.insert(QStringLiteral("newest"),
                 QJsonObject{{QStringLiteral("number"), row},
                             {QStringLiteral("date"), r.record.texts.date},
                             {QStringLiteral("time"), r.record.texts.time},
                             {QStringLiteral("leds"), r.record.texts.leds},
                             {QStringLiteral("temperature"), r.record.texts.temperature}});
        break;
    }
    return o;
}

QJsonObject WebView::detail(const Track* t, UnitRef unit, bool history, bool events) const
{
    QJsonObject o = summary(t, unit);
    o.insert(QStringLiteral("replyAgeMs"), unit.session->msSinceLastReply());
    const std::optional<UnitStatus>& status = unit.gateway->latestStatus();
    if (status) {
        QJsonArray texts;
        for (const QString& text : status->texts)
            texts.append(text);
        o.insert(QStringLiteral("texts"), texts);
    }
    const AlarmRecords& records = unit.session->records();
    QJsonArray rows;
    // Unwritten and missing rows are sent too, with their flags, so the list has recordCount()
    // entries and a row's number is its place.
    for (int row = 1; row <= records.recordCount(); ++row) {
        const AlarmRecords::Row& r = records.row(row);
        rows.append(QJsonObject{{QStringLiteral("number"), row},
                                {QStringLiteral("written"), r.written},
                                {QStringLiteral("missing"), r.missing},
                                {QStringLiteral("newest"), r.newest},
                                {QStringLiteral("date"), r.record.texts.date},
                                {QStringLiteral("time"), r.record.texts.time},
                                {QStringLiteral("leds"), r.record.texts.leds},
                                {QStringLiteral("temperature"), r.record.texts.temperature}});
    }
    o.insert(QStringLiteral("records"), rows);
    o.insert(QStringLiteral("recordsSetUp"), records.isSetUp());
    // A missing `history` or `events` key means unchanged since the client's number, not empty; an
    // empty list is sent as an empty array.
    if (history) {
        QJsonArray points;
        // JSON numbers are doubles, which hold milliseconds since the epoch exactly.
        for (const Point& p : t->history)
            points.append(QJsonArray{double(p.ms), p.tenths});
        o.insert(QStringLiteral("history"), points);
    }
    if (events) {
        QJsonArray list;
        for (const QJsonObject& e : t->events)
            list.append(e);
        o.insert(QStringLiteral("events"), list);
    }
    QJsonArray commands;
    for (const CommandEntry& c : t->commands)
        commands.append(QJsonObject{{QStringLiteral("id"), c.id},
                                    {QStringLiteral("time"), c.time},
                                    {QStringLiteral("command"), c.name},
                                    {QStringLiteral("value"), c.value},
                                    {QStringLiteral("state"), c.state},
                                    {QStringLiteral("detail"), c.detail}});
    o.insert(QStringLiteral("commands"), commands);
    // The same two conditions that command() enforces, so a page can tell beforehand whether a
    // command would be taken.
    o.insert(QStringLiteral("allowCommands"),
             unit.gateway->config().allowCommands && !m_token.isEmpty());
    return o;
}

QJsonObject WebView::gatewayJson() const
{
    // The gateway's state has no change number, so events() sends it with every answer it gives to
    // an admitted client. Of the token it tells only whether one is set.
    const GatewayState s = m_state();
    return QJsonObject{{QStringLiteral("brokerConnected"), s.brokerConnected},
                       {QStringLiteral("journalOnDisk"), s.journalOnDisk},
                       {QStringLiteral("journalError"), s.journalError},
                       {QStringLiteral("eventsHeld"), double(s.eventsHeld)},
                       {QStringLiteral("eventsDropped"), double(s.eventsDropped)},
                       {QStringLiteral("tokenSet"), !m_token.isEmpty()}};
}

int WebView::refusal(const HttpServer::Request& request, bool acts) const
{
    // Without a token there is nothing a client could present, so the refusal is 403 and not 401;
    // a read from a loopback peer passes, a command does not.
    if (m_token.isEmpty())
        return acts ? 403 : (request.loopbackPeer ? 0 : 403);
    const QByteArray scheme = QByteArrayLiteral("Bearer ");
    const QByteArray& given = request.authorization;
    if (!given.startsWith(scheme))
        return 401;
    // "Bearer abc" leaves "abc" after the seven characters of the scheme; blanks around the token
    // are dropped before the comparison.
    return sameSecret(given.mid(scheme.size()).trimmed(), m_token) ? 0 : 401;
}

HttpServer::Response WebView::json(int status, const QJsonObject& object) const
{
    // no-store keeps unit data out of the browser's cache; file() uses no-cache, which lets a page
    // be stored but asks for it to be checked again before use.
    return HttpServer::Response{
        status,
        kJson,
        UnitJson::compact(object),
        {{"Content-Security-Policy", kSecurityPolicy}, {"Cache-Control", "no-store"}}};
}

HttpServer::Response WebView::refused(int status) const
{
    HttpServer::Response r =
        json(status, QJsonObject{{QStringLiteral("error"),
                                  status == 401 ? QStringLiteral("token")
                                  : m_token.isEmpty()
                                      ? QStringLiteral("no token is set: the view is open to this "
                                                       "computer only, and no command is taken")
                                      : QStringLiteral("forbidden")}});
    // HTTP wants a 401 to name the scheme it expects.
    if (status == 401)
        r.headers.append(std::pair<QByteArray, QByteArray>("WWW-Authenticate", "Bearer"));
    return r;
}

HttpServer::Response WebView::file(const QString& resource, const QByteArray& type) const
{
    // The files come from the program's Qt resources, not from the disk; a name that is not among
    // them gives 404.
    QFile f(QStringLiteral(":/web/") + resource);
    if (!f.open(QIODevice::ReadOnly))
        return HttpServer::Response{404, "text/plain; charset=utf-8", "Not Found\n", {}};
    return HttpServer::Response{200,
                                type,
                                f.readAll(),
                                {{"Content-Security-Policy", kSecurityPolicy},
                                 {"Cache-Control", "no-cache"},
                                 {"Referrer-Policy", "no-referrer"},
                                 {"X-Frame-Options", "DENY"}}};
}

HttpServer::Response WebView::answer(const HttpServer::Request& request)
{
    const QByteArray& path = request.path;
    // Commands come first because the check below turns POST away for every other path.
    if (path == "/command")
        return command(request);
    if (request.method == "POST")
        return HttpServer::Response{
            405, "text/plain; charset=utf-8", "Method Not Allowed\n", {{"Allow", "GET, HEAD"}}};
    if (path == "/")
        return file(QStringLiteral("site.html"), kHtml);
    if (path == "/unit")
        return file(QStringLiteral("unit.html"), kHtml);
    if (path == "/web/app.css")
        return file(QStringLiteral("app.css"), "text/css; charset=utf-8");
    // Cutting the five characters of "/web/" turns "/web/unit.js" into the resource name
    // "unit.js".
    if (path.startsWith("/web/") && path.endsWith(".js"))
        return file(QString::fromLatin1(path.mid(5)), "text/javascript; charset=utf-8");
    if (path == "/events")
        return events(request);
    return HttpServer::Response{404, "text/plain; charset=utf-8", "Not Found\n", {}};
}

HttpServer::Response WebView::events(const HttpServer::Request& request)
{
    if (const int status = refusal(request, false))
        return refused(status);
    // The header wins over the query: a reconnecting event stream repeats its URL unchanged, so
    // `since` may be older than the last event's id.
    const QByteArray id =
        request.lastEventId.isEmpty() ? request.queryValue("since") : request.lastEventId;
    const quint64 since = changeNumber(id, m_epoch, m_seq);
    // With the set changed at 12, a client at 12 gets changes only; one at 11, or at 0, gets
    // everything, since a list of changes cannot tell it that a unit has gone.
    const bool full = since == 0 || since < m_setChanged;
    const QString unitName = QString::fromUtf8(request.queryValue("unit"));

    QJsonObject data{{QStringLiteral("gateway"), gatewayJson()}, {QStringLiteral("full"), full}};
    const QList<UnitRef> units = m_units();
    if (unitName.isEmpty()) {
        QJsonArray list;
        for (const UnitRef& unit : units) {
            // Looked up without track(), which would create an entry and raise the set's number
            // merely because someone asked.
            const auto t = m_tracks.constFind(unit.gateway->unitName());
            // A client's number is m_seq as it stood when its answer was built, so a change with
            // that same number has already been sent; only higher ones are due.
            if (t == m_tracks.cend() || (!full && t->summaryChanged <= since))
                continue;
            QJsonObject o = summary(&*t, unit);
            o.insert(QStringLiteral("replyAgeMs"), unit.session->msSinceLastReply());
            list.append(o);
        }
        data.insert(QStringLiteral("units"), list);
        // The count covers every unit, including those left out of the list as unchanged.
        data.insert(QStringLiteral("count"), int(units.size()));
        // The seconds since the last reply change for every unit all the
        // time; only those of units a second or more behind are sent (the
        // others answer several times a second), each time.
        QJsonObject ages;
        for (const UnitRef& unit : units) {
            const qint64 age = unit.session->msSinceLastReply();
            // A negative age is sent as well, however recent the other replies are.
            if (age < 0 || age >= kBehindMs)
                ages.insert(unit.gateway->unitName(), double(age));
        }
        data.insert(QStringLiteral("ages"), ages);
    } else {
        const auto t = m_tracks.constFind(unitName);
        const auto unit = std::find_if(units.cbegin(), units.cend(), [&](const UnitRef& u) {
            return u.gateway->unitName() == unitName;
        });
        // An unknown unit is still answered with 200 and a change number, so a client can go on
        // asking and sees the unit when it appears.
        if (t == m_tracks.cend() || unit == units.cend()) {
            data.insert(QStringLiteral("missing"), true);
        } else if (full || t->detailChanged > since) {
            // Without a `unit` or `missing` key nothing has changed. History and events are
            // compared by their own numbers, so a new reply does not send the whole hour again.
            data.insert(QStringLiteral("unit"),
                        detail(&*t, *unit, full || t->historyChanged > since,
                               full || t->eventsChanged > since));
        }
    }
    // The blank line ends the event. The data must stay on one line, since a line feed would end
    // the field. Nothing raises m_seq while the answer is built, so the id matches the data.
    QByteArray body = "retry: 1000\nid: " + m_epoch.toLatin1() + '-' + QByteArray::number(m_seq) +
                      "\ndata: " + UnitJson::compact(data) + "\n\n";
    return HttpServer::Response{200,
                                "text/event-stream; charset=utf-8",
                                body,
                                {{"Content-Security-Policy", kSecurityPolicy},
                                 {"Cache-Control", "no-store"},
                                 {"Connection", "close"}}};
}

HttpServer::Response WebView::command(const HttpServer::Request& request)
{
    if (request.method != "POST")
        return HttpServer::Response{
            405, "text/plain; charset=utf-8", "Method Not Allowed\n", {{"Allow", "POST"}}};
    // Access is settled before the body is read, so a refused client learns nothing about units or
    // the form of a command.
    if (const int status = refusal(request, true))
        return refused(status);
    // Only the start is compared, so a charset parameter may follow. A plain HTML form cannot send
    // this type.
    if (!request.contentType.startsWith("application/json"))
        return json(415, {{QStringLiteral("error"),
                           QStringLiteral("the command is sent as application/json")}});
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    // A document that failed to parse or is no object gives an empty object here, so the checks
    // below can run on it.
    const QJsonObject o = document.object();
    if (error.error != QJsonParseError::NoError || !document.isObject() ||
        !o.value(QStringLiteral("unit")).isString() ||
        !o.value(QStringLiteral("command")).isString())
        return json(400, {{QStringLiteral("error"),
                           QStringLiteral("a command is {\"unit\": NAME, \"command\": NAME, "
                                          "\"value\": TEXT}")}});
    const QString unitName = o.value(QStringLiteral("unit")).toString();
    const QString name = o.value(QStringLiteral("command")).toString();
    // The value is optional: absent, or not a string, such as the number 5, it becomes an empty
    // text.
    const QString fullValue = o.value(QStringLiteral("value")).toString();
    const QList<UnitRef> units = m_units();
    const auto unit = std::find_if(units.cbegin(), units.cend(), [&](const UnitRef& u) {
        return u.gateway->unitName() == unitName;
    });
    // The track must exist too, or track() below would create one and make every client's next
    // answer a full one.
    if (unit == units.cend() || !m_tracks.contains(unitName))
        return json(404, {{QStringLiteral("error"), QStringLiteral("no such unit")}});
    if (!unit->gateway->config().allowCommands)
        return json(403, {{QStringLiteral("error"),
                           QStringLiteral("commands are off for this unit (allow-commands)")}});
    const QByteArray valueBytes = fullValue.toUtf8();
    const QString value =
        QString::fromUtf8(valueBytes.left(GatewayConfig::kMaxCommandBytes)).trimmed();
    // A long value is passed on cut, but with the byte count of the whole, so the Gateway can tell
    // that it was cut. An empty reason means accepted.
    const QString reason = unit->gateway->submitCommand(name, value, valueBytes.size());
    Track& t = track(unitName);
    CommandEntry entry;
    entry.id = m_nextCommand++;
    entry.time = UnitJson::isoTime(QDateTime::currentDateTime());
    entry.name = name.left(GatewayConfig::kMaxCommandBytes);
    // The same text that went to submitCommand(), because the slots in follow() find the entry by
    // it.
    entry.value = value;
    entry.state = reason.isEmpty() ? QStringLiteral("waiting") : QStringLiteral("refused");
    entry.detail = reason;
    t.commands.push_back(entry);
    // The oldest entry goes even if it is still waiting; later signals for it then find nothing to
    // change.
    while (t.commands.size() > size_t(kCommandsKept))
        t.commands.pop_front();
    changed(t, false);
    QJsonObject answer{{QStringLiteral("id"), entry.id},
                       {QStringLiteral("accepted"), reason.isEmpty()}};
    if (!reason.isEmpty())
        answer.insert(QStringLiteral("error"), reason);
    // 202 says that the command was taken, not that the unit has carried it out; the outcome
    // follows through events(). A refused command gets 409 with the reason, and its entry is kept
    // as well.
    return json(reason.isEmpty() ? 202 : 409, answer);
}
