/*
 * Turns a snapshot of a gateway's figures into Prometheus text, and in builds with
 * TUM_GATEWAY_METRICS offers such a text over HTTP. render() writes the gateway-wide metrics
 * first, then runs through a table of per-unit metrics; both parts build their output with
 * header() and sample(). It keeps no state between calls, so the text depends on the passed
 * figures alone. The server part does not call render() itself: it is given a function that
 * returns the finished text and registers it for one path.
 */
#include "GatewayMetrics.h"

#ifdef TUM_GATEWAY_METRICS
#include "HttpServer.h"
#endif

namespace GatewayMetrics {

namespace {

// A label's value: backslash, double quote and line feed escaped.
QByteArray labelValue(const QString& text)
{
    // Going byte by byte through UTF-8 is enough, because the bytes of a multi-byte character are
    // all above the ASCII range and cannot match one of the three. A name a"b comes out as a\"b.
    QByteArray out;
    for (const char c : text.toUtf8()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Must come before the samples of the same name, and once per name. The help text goes out
// unescaped, so it must hold no backslash or line feed.
void header(QByteArray& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// `labels` is either empty or the whole set with its braces, its values already escaped; nothing
// is added or checked here.
void sample(QByteArray& out, const char* name, const QByteArray& labels, const QByteArray& value)
{
    out += name;
    out += labels;
    out += ' ';
    out += value;
    out += '\n';
}

} // namespace

QByteArray render(const Figures& figures)
{
    QByteArray out;
    // A guess to save reallocations, not a bound: three units reserve 1712 bytes, and a longer
    // text still grows.
    out.reserve(512 + figures.units.size() * 400);

    header(out, "tavrel_gateway_broker_connected", "gauge",
           "Whether the connection to the MQTT broker is up (1) or not (0).");
    sample(out, "tavrel_gateway_broker_connected", {}, figures.brokerConnected ? "1" : "0");
    header(out, "tavrel_gateway_messages_unacknowledged", "gauge",
           "Messages handed to the broker and not acknowledged yet.");
    sample(out, "tavrel_gateway_messages_unacknowledged", {},
           QByteArray::number(figures.unacknowledged));
    header(out, "tavrel_gateway_events_held", "gauge",
           "Events, refusals and status samples in the journal, waiting for the broker.");
    sample(out, "tavrel_gateway_events_held", {}, QByteArray::number(figures.eventsHeld));
    header(out, "tavrel_gateway_events_dropped_total", "counter",
           "Journal entries dropped for room since the gateway started.");
    sample(out, "tavrel_gateway_events_dropped_total", {},
           QByteArray::number(figures.eventsDropped));
    header(out, "tavrel_gateway_journal_state", "gauge",
           "Where the journal keeps its entries: 1 for the state it is in, 0 for the other.");
    // Both states are written at every scrape, so neither series vanishes when the journal changes
    // from disk to memory; exactly one of the two is 1.
    sample(out, "tavrel_gateway_journal_state", "{state=\"disk\"}",
           figures.journalOnDisk ? "1" : "0");
    sample(out, "tavrel_gateway_journal_state", "{state=\"memory\"}",
           figures.journalOnDisk ? "0" : "1");
    header(out, "tavrel_gateway_journal_full", "gauge",
           "Whether the journal reached its bound and drops its oldest entries (1) or not (0).");
    sample(out, "tavrel_gateway_journal_full", {}, figures.journalFull ? "1" : "0");
    header(out, "tavrel_gateway_units", "gauge", "Units this gateway polls.");
    sample(out, "tavrel_gateway_units", {}, QByteArray::number(figures.units.size()));

    struct Series {
        const char* name;
        const char* type;
        const char* help;
        std::function<QByteArray(const Unit&)> value; // empty: left out
    };
    // A new per-unit metric needs just a row here. The functions capture nothing and see one unit
    // at a time.
    const Series series[] = {
        {"tavrel_unit_online", "gauge",
         "Whether the unit answers (1) or the link watchdog found it silent (0).",
         [](const Unit& u) { return QByteArray(u.online ? "1" : "0"); }},
        {"tavrel_unit_cycles_total", "counter", "Status replies handled (request cycles).",
         [](const Unit& u) { return QByteArray::number(u.cycles); }},
        {"tavrel_unit_bad_checksum_replies_total", "counter",
         "Replies whose checksum did not match.",
         [](const Unit& u) { return QByteArray::number(u.badChecksums); }},
        {"tavrel_unit_link_losses_total", "counter",
         "Times the link watchdog found the unit silent.",
         [](const Unit& u) { return QByteArray::number(u.linkLosses); }},
        {"tavrel_unit_commands_taken_total", "counter",
         "Commands accepted on tavrel/<unit>/set/ for their turn.",
         [](const Unit& u) { return QByteArray::number(u.commandsTaken); }},
        {"tavrel_unit_commands_refused_total", "counter",
         "Commands refused, dropped unread or dropped while waiting.",
         [](const Unit& u) { return QByteArray::number(u.commandsRefused); }},
        {"tavrel_unit_last_reply_age_seconds", "gauge",
         "Seconds since the unit's last reply (absent before the first).",
         [](const Unit& u) {
             // Empty stands for "no sample", which the loop below skips. An age of 1500 ms gives
             // 1.500, and 0 ms gives 0.000, which is still written.
             return u.msSinceReply < 0 ? QByteArray()
                                       : QByteArray::number(double(u.msSinceReply) / 1000, 'f', 3);
         }},
    };
    // Metrics outside, units inside: the format wants all samples of one metric together under its
    // header. The header is written even when no unit has a value.
    for (const Series& s : series) {
        header(out, s.name, s.type, s.help);
        for (const Unit& unit : figures.units) {
            const QByteArray value = s.value(unit);
            if (!value.isEmpty())
                sample(out, s.name, "{unit=\"" + labelValue(unit.name) + "\"}", value);
        }
    }
    return out;
}

} // namespace GatewayMetrics

#ifdef TUM_GATEWAY_METRICS
// The route has to be set before listen(), so it is done here. The handler holds `this` and calls
// m_source at request time.
MetricsServer::MetricsServer(Source source, QObject* parent)
    : QObject(parent), m_source(std::move(source)), m_server(std::make_unique<HttpServer>())
{
    m_server->route("/metrics", [this](const QByteArray&) {
        return HttpServer::Response{200, QByteArray(kContentType), m_source(), {}};
    });
}

// Defined here, where HttpServer is a complete type, as the unique_ptr needs. m_server is declared
// after m_source and so goes first, while the function its handler calls still exists.
MetricsServer::~MetricsServer() = default;

bool MetricsServer::listen(const QString& host, int port, QString* error)
{
    return m_server->listen(host, port, error);
}

int MetricsServer::port() const
{
    return m_server->port();
}
#endif
