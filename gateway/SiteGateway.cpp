/*
 * Runs the gateways of one or more units side by side, with their broker connection and, when
 * configured, metrics, web and Modbus TCP servers. A site's units share one BrokerHub over the
 * MQTT client; a lone unit's Gateway takes the client itself. start() takes the network ports
 * first, then opens the units, and only then lets the hub connect. The servers hold callbacks that
 * look up units and hub when asked, so they follow a reload. reload() compares the wanted
 * configuration with the running one, refuses what it can while the units are untouched, then
 * swaps units, servers and broker client.
 */
#include "SiteGateway.h"

#include "BrokerHub.h"
#include "Gateway.h"
#include "GatewayMetrics.h"
#include "ModbusServer.h"
#include "MqttClient.h"
#include "SerialControl.h"
#include "UnitSession.h"
#ifdef TUM_GATEWAY_METRICS
#include "WebView.h"
#endif

#include <QFile>
#include <QHash>
#include <QSet>

#include <sys/stat.h>

// One unit's serial line, session and gateway. The session is built on comm and the gateway on the
// session, so the declaration order is also the order of construction. Units live behind
// unique_ptr: reload() moves the pointers to another vector while the objects, and the addresses
// handed out, stay where they are.
struct SiteGateway::Unit {
    SerialControl comm;
    UnitSession session{comm};
    // Declared last, so that it goes first: it listens to the session.
    std::unique_ptr<Gateway> gateway;
};

namespace {

// Decides whether reload() must replace the client, which takes its settings only when
// constructed. A setting not compared here changes in m_config without reaching the running
// client; the two retry waits are such, so a difference in them alone keeps the connection.
bool sameBroker(const MqttClient::Settings& a, const MqttClient::Settings& b)
{
    return a.host == b.host && a.port == b.port && a.tls == b.tls && a.caFile == b.caFile &&
           a.certFile == b.certFile && a.keyFile == b.keyFile && a.username == b.username &&
           a.password == b.password && a.clientId == b.clientId &&
           a.keepAliveSeconds == b.keepAliveSeconds && a.willTopic == b.willTopic &&
           a.willPayload == b.willPayload && a.maxCopiedPayload == b.maxCopiedPayload &&
           a.maxPacketBytes == b.maxPacketBytes;
}

// Why an existing path can never be a unit's serial port (a file, a
// folder); empty when it may be one, or is no path at all (a network
// address), or does not exist yet (an adapter not plugged in).
QString notATerminal(const QString& device)
{
    struct stat info {};
    // stat() follows symbolic links, so a link to a character device passes. The path goes through
    // encodeName() as the system call wants bytes in the file system's encoding.
    if (::stat(QFile::encodeName(device).constData(), &info) != 0 || S_ISCHR(info.st_mode))
        return {};
    // Devices of other kinds, such as a pipe, a socket or a block device, fall to the last text.
    // "/tmp" gives "/tmp is not a terminal (a folder), ...".
    const QString kind = S_ISREG(info.st_mode)   ? QStringLiteral("a regular file")
                         : S_ISDIR(info.st_mode) ? QStringLiteral("a folder")
                                                 : QStringLiteral("no character device");
    // Both values go in with one arg() call, which fills the places in a single pass: a "%2"
    // inside the device path stays as it is.
    return QStringLiteral("%1 is not a terminal (%2), so never the unit's serial port")
        .arg(device, kind);
}

QString names(const QStringList& list)
{
    return list.join(QStringLiteral(", "));
}

// A colon in the host is taken as the mark of an IPv6 address, which needs brackets to keep its
// end apart from the port: "::1" and 9100 give "[::1]:9100", "localhost" and 9100 give
// "localhost:9100".
QString addressOf(const QString& host, int port)
{
    const QString shown =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return QStringLiteral("%1:%2").arg(shown).arg(port);
}

// The host comes from the configuration passed in, not from m_config, because reload() listens for
// the next configuration before it takes it over. The port is the one the server reports.
QString metricsAddressOf(const SiteConfig& config, int port)
{
    return addressOf(config.metricsHost, port);
}

} // namespace

SiteGateway::SiteGateway(SiteConfig config, QObject* parent)
    : QObject(parent), m_config(std::move(config))
{
}

SiteGateway::~SiteGateway()
{
    // The Modbus clients before the units they ask for, the units before
    // the hub they belong to.
    m_modbus.reset();
    m_units.clear();
}

// m_log is looked up at each line, so units made before it is set or changed use the current one.
// Without it lines are dropped.
void SiteGateway::log(const QString& line) const
{
    if (m_log)
        m_log(line);
}

// Builds a unit without opening its line; startUnit() does that. Either m_hub or m_client must
// exist already, as the gateway is given a reference to one of them. The log functions capture
// this, so a unit must not outlive the SiteGateway.
std::unique_ptr<SiteGateway::Unit> SiteGateway::makeUnit(const GatewayConfig& config)
{
    auto unit = std::make_unique<Unit>();
    if (m_hub) {
        unit->gateway = std::make_unique<Gateway>(config, unit->session, *m_hub);
        // Units of a site write into one log, so each line gets the unit's name in front; a lone
        // unit needs none.
        const QString prefix = config.unit + QStringLiteral(": ");
        unit->gateway->setLog([this, prefix](const QString& line) { log(prefix + line); });
    } else {
        unit->gateway = std::make_unique<Gateway>(config, unit->session, *m_client);
        unit->gateway->setLog([this](const QString& line) { log(line); });
    }
    unit->gateway->setVersion(m_version);
    return unit;
}

// Returns false with *error set when the gateway does not start; the caller then discards the
// unit.
bool SiteGateway::startUnit(Unit& unit, QString* error)
{
    // Logged before the start, so that the log shows the device and topics of a unit that then
    // fails.
    if (m_hub) {
        const GatewayConfig& c = unit.gateway->config();
        log(QStringLiteral("%1: on %2, topics %3/, commands %4%5")
                .arg(c.unit, c.device, c.topicRoot(),
                     c.allowCommands ? QStringLiteral("allowed") : QStringLiteral("off"),
                     m_config.modbusPort > 0 && c.modbusUnitId > 0
                         ? QStringLiteral(", Modbus unit id %1").arg(c.modbusUnitId)
                         : QString()));
    }
    if (!unit.gateway->start(error))
        return false;
#ifdef TUM_GATEWAY_METRICS
    // Only a unit that has started is followed, so the web view never gets to know one that is
    // about to be discarded. start() creates m_web before the first unit for this.
    if (m_web)
        m_web->follow(*unit.gateway, unit.session);
#endif
    return true;
}

// Has to be called again for each new client, as the connection ends with the client it was made
// on. Qt calls slots in the order they were connected, so it must also come after the hub has been
// given the client. It only asks for the stop; whoever listens to stopRequested() carries it out.
void SiteGateway::watchClient()
{
    // After the hub's own handler, which logs why.
    connect(m_client.get(), &MqttClient::sessionTakenOver, this,
            [this] { emit stopRequested(kSessionTakenOverExit); });
}

// Needs a hub or at least one unit, since front() on an empty vector is undefined. Callers that
// can run before the units exist test for that first.
const BrokerHub& SiteGateway::hub() const
{
    return m_hub ? *m_hub : m_units.front()->gateway->hub();
}

// Returns 0, or the exit code with *error filled: 1 when a port cannot be listened on, kUsageError
// when a unit's device is unfit or the unit does not start.
int SiteGateway::start(QString* error)
{
    m_client = std::make_unique<MqttClient>(m_config.brokerSettings());
    if (m_config.isSite()) {
        m_hub = std::make_unique<BrokerHub>(*m_client, m_config.gatewayOnlineTopic(),
                                            m_config.gatewayJournalUnit());
        m_hub->setLog([this](const QString& line) { log(line); });
        // A device that is no terminal can never serve: the site does not
        // start without it rather than run half its configuration.
        for (const GatewayConfig& unit : std::as_const(m_config.units)) {
            if (const QString problem = notATerminal(unit.device); !problem.isEmpty()) {
                *error =
                    QStringLiteral("%1: serial port cannot be opened: %2").arg(unit.unit, problem);
                return GatewayCommandLine::kUsageError;
            }
        }
        // Opened only once every device has passed the check above, so a configuration refused
        // there does not touch the journal.
        m_hub->openJournal(m_config.stateDir, m_config.journalMaxBytes, m_config.stateDirOrigin);
    }
#ifdef TUM_GATEWAY_METRICS
    // The listeners come before the units: a port already in use ends the start before any serial
    // line has been opened.
    if (m_config.metricsPort > 0) {
        QString why;
        m_metrics = listenForMetrics(m_config, &why);
        if (!m_metrics) {
            *error = why;
            if (m_hub)
                m_hub->stop();
            return 1;
        }
    }
    if (m_config.httpPort > 0 && !listenForWeb(error)) {
        // The metrics server may be listening already and is closed again; m_web needs nothing, as
        // it is set only on success.
        m_metrics.reset();
        if (m_hub)
            m_hub->stop();
        return 1;
    }
#endif
    if (m_config.modbusPort > 0) {
        // Requests are resolved through m_modbusUnits, which is filled further down. While it is
        // empty modbusUnit() returns null for every id.
        m_modbus = listenForModbus(m_config, error);
        if (!m_modbus) {
            if (m_hub)
                m_hub->stop();
            return 1;
        }
    }
    for (const GatewayConfig& config : std::as_const(m_config.units)) {
        std::unique_ptr<Unit> unit = makeUnit(config);
        // One unit that fails undoes the whole start, whereas reload() logs it and goes on. The
        // failed unit goes first, then the others close their lines, the Modbus server goes before
        // the units it asks, and the hub stops last, when no unit uses it any more.
        if (!startUnit(*unit, error)) {
            if (m_hub)
                *error = config.unit + QStringLiteral(": ") + *error;
            unit.reset();
            for (const auto& started : m_units)
                started->gateway->closeLine();
            m_modbus.reset();
            m_units.clear();
            if (m_hub)
                m_hub->stop();
            return GatewayCommandLine::kUsageError;
        }
        m_units.push_back(std::move(unit));
    }
    watchClient();
    // Needs the finished m_units, as it stores pointers to their gateways.
    mapModbusUnits();
    if (m_hub) {
        if (m_units.empty())
            log(QStringLiteral("no units yet: add their files to the units folder and reload"));
        const bool holdsOne = std::any_of(m_units.cbegin(), m_units.cend(), [](const auto& unit) {
            return unit->gateway->holdsLine();
        });
        const bool heldElsewhere =
            std::any_of(m_units.cbegin(), m_units.cend(),
                        [](const auto& unit) { return !unit->gateway->publishesState(); });
        // The broker waits only when no line is open and at least one unit does not publish its
        // state. With any line open, with lines merely not open yet, or with no units at all (both
        // values false), it is started at once.
        if (!holdsOne && heldElsewhere) {
            log(QStringLiteral("no unit's line is open and another program holds some: the broker "
                               "is not connected until one opens, as a second gateway of these "
                               "units would take the first one's place at the broker"));
            m_hub->startBrokerOnceALineOpens();
        } else {
            m_hub->startBroker();
        }
    }
    return 0;
}

// The units stay in m_units, stopped, until the destructor. The Modbus server goes first, so that
// no request reaches a unit whose line is closing.
void SiteGateway::stop()
{
    m_modbus.reset();
    m_modbusUnits.clear();
    if (!m_hub) {
        for (const auto& unit : m_units)
            unit->gateway->stop();
    } else {
        // With a shared hub the units only close their lines; the broker side is ended once, after
        // the last of them.
        for (const auto& unit : m_units)
            unit->gateway->closeLine();
        m_hub->stop();
    }
#ifdef TUM_GATEWAY_METRICS
    // Last, as their callbacks read the units and the hub, which are still there.
    m_web.reset();
    m_metrics.reset();
#endif
}

#ifdef TUM_GATEWAY_METRICS
// Takes the configuration as a parameter because reload() tries the next one and, if that fails,
// goes back to m_config. It sets no member: the caller stores the server, or gets null and the
// reason in *error.
std::unique_ptr<MetricsServer> SiteGateway::listenForMetrics(const SiteConfig& config,
                                                             QString* error) const
{
    auto server = std::make_unique<MetricsServer>([this] { return metricsText(); });
    QString why;
    if (!server->listen(config.metricsHost, config.metricsPort, &why)) {
        *error = QStringLiteral("metrics: cannot listen on %1:%2: %3")
                     .arg(config.metricsHost)
                     .arg(config.metricsPort)
                     .arg(why);
        return nullptr;
    }
    log(QStringLiteral("metrics on http://%1/metrics")
            .arg(metricsAddressOf(config, server->port())));
    return server;
}
#endif

#ifdef TUM_GATEWAY_METRICS
// Reads m_config directly, unlike listenForMetrics(): reload() refuses any change of the web
// view's address or token, so this runs only from start().
bool SiteGateway::listenForWeb(QString* error)
{
    auto web = std::make_unique<WebView>(
        m_config.httpToken,
        [this] {
            QList<WebView::UnitRef> units;
            for (const auto& unit : m_units) {
                // While reload() builds its new list, m_units holds emptied pointers for the units
                // already taken over, and startUnit() calls into the web view during that time.
                if (unit)
                    units.append({unit->gateway.get(), &unit->session});
            }
            return units;
        },
        [this] {
            WebView::GatewayState state;
            // Guards hub(); with neither hub nor units the state keeps its defaults.
            if (!m_units.empty() || m_hub) {
                const BrokerHub& h = hub();
                state.brokerConnected = h.isConnected();
                state.journalOnDisk = h.journal().onDisk();
                state.journalError = h.journal().movedAside();
                state.eventsHeld = h.journal().count();
                state.eventsDropped = h.journal().droppedTotal();
            }
            return state;
        },
        [this] { return metricsText(); });
    QString why;
    if (!web->listen(m_config.httpHost, m_config.httpPort, &why)) {
        *error = QStringLiteral("http: cannot listen on %1: %2")
                     .arg(addressOf(m_config.httpHost, m_config.httpPort), why);
        return false;
    }
    log(QStringLiteral("web view on http://%1/ (metrics on /metrics), %2")
            .arg(addressOf(m_config.httpHost, web->port()),
                 m_config.httpToken.isEmpty()
                     ? QStringLiteral("no token: open to this computer only, no commands")
                     : QStringLiteral("a bearer token asked")));
    // Stored only once it listens, so a set m_web means a listening one to startUnit() and
    // httpAddress().
    m_web = std::move(web);
    return true;
}
#endif

QString SiteGateway::httpAddress() const
{
#ifdef TUM_GATEWAY_METRICS
    if (m_web)
        return addressOf(m_config.httpHost, m_web->port());
#endif
    return {};
}

// The server asks modbusUnit() by id each time, so mapModbusUnits() can change the ids without a
// new server. On failure it returns null, with *error left to listen().
std::unique_ptr<ModbusServer> SiteGateway::listenForModbus(const SiteConfig& config, QString* error)
{
    auto server = std::make_unique<ModbusServer>([this](int id) { return modbusUnit(id); });
    server->setLog([this](const QString& line) { log(line); });
    if (!server->listen(config.modbusHost, config.modbusPort, error))
        return nullptr;
    const QString host = config.modbusHost.contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + config.modbusHost + QLatin1Char(']')
                             : config.modbusHost;
    log(QStringLiteral("Modbus TCP on %1:%2").arg(host).arg(config.modbusPort));
    return server;
}

// Must run after both m_units and m_config have been brought up to date, as it joins them by unit
// name. A configured unit that did not start has no gateway here and is passed over, as is one
// with id 0. Should two units have the same id, the later one in the configuration gets it.
void SiteGateway::mapModbusUnits()
{
    // By the configuration in force: a reload may give a unit that polls on
    // untouched another id.
    QHash<QString, Gateway*> byName;
    for (const auto& unit : m_units)
        byName.insert(unit->gateway->unitName(), unit->gateway.get());
    m_modbusUnits.clear();
    for (const GatewayConfig& config : std::as_const(m_config.units)) {
        if (Gateway* gateway = byName.value(config.unit); gateway && config.modbusUnitId > 0)
            m_modbusUnits.insert(config.modbusUnitId, gateway);
    }
}

Gateway* SiteGateway::modbusUnit(int unitId) const
{
    if (Gateway* gateway = m_modbusUnits.value(unitId))
        return gateway;
    // A lone unit also answers to 0 and 255, provided it has an id of its own. With id 5, requests
    // for 5, 0 and 255 reach it and 7 gets null; without an id the map is empty and nothing does.
    // In a site only configured ids count.
    if (!m_config.isSite() && m_units.size() == 1 && !m_modbusUnits.isEmpty() &&
        (unitId == 0 || unitId == 255))
        return m_units.front()->gateway.get();
    return nullptr;
}

QString SiteGateway::metricsAddress() const
{
#ifdef TUM_GATEWAY_METRICS
    if (m_metrics)
        return metricsAddressOf(m_config, m_metrics->port());
#endif
    return {};
}

QStringList SiteGateway::unitNames() const
{
    QStringList result;
    for (const auto& unit : m_units)
        result << unit->gateway->unitName();
    return result;
}

// Collected afresh at each call, for the metrics server and the web view alike. A unit kept
// through a reload keeps its objects and so its counts; one started afresh is counted by new ones.
QByteArray SiteGateway::metricsText() const
{
    GatewayMetrics::Figures figures;
    if (!m_units.empty() || m_hub) {
        const BrokerHub& h = hub();
        figures.brokerConnected = h.isConnected();
        figures.unacknowledged = h.waitingForAcknowledgement();
        figures.eventsHeld = h.journal().count();
        figures.eventsDropped = h.journal().droppedTotal();
        figures.journalOnDisk = h.journal().onDisk();
        figures.journalFull = h.journal().isFull();
    }
    for (const auto& unit : m_units) {
        const Gateway::Counters& counters = unit->gateway->counters();
        GatewayMetrics::Unit u;
        u.name = unit->gateway->unitName();
        u.online = unit->session.isOnline();
        u.cycles = counters.cycles;
        u.badChecksums = unit->session.repliesWithBadChecksum();
        u.linkLosses = counters.linkLosses;
        u.commandsTaken = counters.commandsTaken;
        u.commandsRefused = counters.commandsRefused;
        u.msSinceReply = unit->session.msSinceLastReply();
        figures.units.append(u);
    }
    return GatewayMetrics::render(figures);
}

// False means refused: *error says why, and the units and m_config are as before. True means taken
// over, with *summary filled, even if single units could not be started; those are only logged.
bool SiteGateway::reload(const SiteConfig& next, QString* error, QString* summary)
{
    if (!m_config.isSite()) {
        *error = QStringLiteral("a gateway of one unit does not reload its configuration");
        return false;
    }
    if (!next.isSite()) {
        *error = QStringLiteral("the configuration is no longer a site's (no [unit NAME] "
                                "sections, no units-dir): restart the gateway to run it");
        return false;
    }
    // The journal is opened in start() alone, so a change here could not take effect.
    if (next.stateDir != m_config.stateDir || next.journalMaxBytes != m_config.journalMaxBytes) {
        *error = QStringLiteral("the journal's folder or size changed (state-dir, journal-size, "
                                "or the gateway's name that the default folder follows): the "
                                "journal moves only at a restart; restart the gateway to take "
                                "them");
        return false;
    }

    if (next.httpHost != m_config.httpHost || next.httpPort != m_config.httpPort ||
        next.httpToken != m_config.httpToken) {
        *error = QStringLiteral("the web view's address or token changed (http, "
                                "http-token-file): restart the gateway to take them");
        return false;
    }

    // What becomes of each unit.
    QHash<QString, const GatewayConfig*> wanted;
    // Both maps hold plain pointers, into next.units and m_units. Those in running dangle once
    // units are erased below, so it is used only before that.
    for (const GatewayConfig& unit : next.units)
        wanted.insert(unit.unit, &unit);
    QHash<QString, Unit*> running;
    for (const auto& unit : m_units)
        running.insert(unit->gateway->unitName(), unit.get());
    QStringList added, removed, restarted, updated;
    int unchanged = 0;
    for (const auto& unit : m_units) {
        const QString name = unit->gateway->unitName();
        // Within this loop next is the unit's wanted configuration and hides the parameter of the
        // same name.
        const GatewayConfig* next = wanted.value(name);
        if (!next) {
            removed << name;
            continue;
        }
        // A copy of the wanted settings with the running intervals put in: if it still differs,
        // something else changed and the unit must be restarted. If only statusIntervalMs goes
        // from 1000 to 5000, the copy matches, the full comparison does not, and the unit counts
        // as updated and polls on.
        GatewayConfig intervalsAside = *next;
        intervalsAside.statusIntervalMs = unit->gateway->config().statusIntervalMs;
        intervalsAside.historyIntervalMs = unit->gateway->config().historyIntervalMs;
        if (!sameUnitSettings(unit->gateway->config(), intervalsAside))
            restarted << name;
        else if (!sameUnitSettings(unit->gateway->config(), *next))
            updated << name;
        else
            ++unchanged;
    }
    for (const GatewayConfig& unit : next.units) {
        if (!running.contains(unit.unit))
            added << unit.unit;
    }

    // What can be refused is checked before anything changes.
    for (const GatewayConfig& unit : next.units) {
        // Units that carry on are not checked, as their port is not opened anew.
        if (!added.contains(unit.unit) && !restarted.contains(unit.unit))
            continue;
        if (const QString problem = notATerminal(unit.device); !problem.isEmpty()) {
            *error = QStringLiteral("%1: %2").arg(unit.unit, problem);
            return false;
        }
    }
#ifdef TUM_GATEWAY_METRICS
    // The new server waits here until the units have been exchanged. It stays null when the next
    // port is 0, and moving that null into m_metrics at the end closes the old server.
    std::unique_ptr<MetricsServer> metrics;
    const bool metricsMoved =
        next.metricsHost != m_config.metricsHost || next.metricsPort != m_config.metricsPort;
    if (metricsMoved && next.metricsPort > 0) {
        // The old one first, as the new may take the same port.
        std::unique_ptr<MetricsServer> old = std::move(m_metrics);
        old.reset();
        metrics = listenForMetrics(next, error);
        if (!metrics) {
            QString again;
            // Back to the old address, as the running configuration stays in force. The separate
            // string keeps *error at the reason the new address failed.
            if (m_config.metricsPort > 0)
                m_metrics = listenForMetrics(m_config, &again);
            return false;
        }
    }
#else
    if (next.metricsPort > 0) {
        *error = QStringLiteral("this build has no metrics endpoint");
        return false;
    }
#endif
    std::unique_ptr<ModbusServer> modbus;
    const bool modbusMoved =
        next.modbusHost != m_config.modbusHost || next.modbusPort != m_config.modbusPort;
    if (modbusMoved && next.modbusPort > 0) {
        // The old one first, as the new may take the same port.
        m_modbus.reset();
        modbus = listenForModbus(next, error);
        if (!modbus) {
            QString again;
            if (m_config.modbusPort > 0)
                m_modbus = listenForModbus(m_config, &again);
#ifdef TUM_GATEWAY_METRICS
            if (metricsMoved && m_config.metricsPort > 0) {
                metrics.reset();
                m_metrics = listenForMetrics(m_config, &again);
            }
#endif
            return false;
        }
    }

    // Lines to close before others open: a device may pass to another unit.
    for (auto it = m_units.begin(); it != m_units.end();) {
        const QString name = (*it)->gateway->unitName();
        // Restarted units leave the list as well, so the search below does not find them and they
        // are made anew from the next configuration.
        if (removed.contains(name) || restarted.contains(name)) {
            (*it)->gateway->stop();
            log(QStringLiteral("%1: stopped").arg(name));
            it = m_units.erase(it);
        } else {
            ++it;
        }
    }
    // Built in the order of next.units, which the web view, the metrics and unitNames() then
    // follow.
    std::vector<std::unique_ptr<Unit>> units;
    for (const GatewayConfig& config : next.units) {
        // (Those taken over already are left empty.)
        auto current = std::find_if(m_units.begin(), m_units.end(), [&](const auto& unit) {
            return unit && unit->gateway->unitName() == config.unit;
        });
        if (current != m_units.end()) {
            (*current)->gateway->updateIntervals(config);
            units.push_back(std::move(*current));
            continue;
        }
        std::unique_ptr<Unit> unit = makeUnit(config);
        QString why;
        if (!startUnit(*unit, &why)) {
            // The unit is left out of m_units but stays in the configuration taken over. The next
            // reload therefore does not find it running, counts it as added and tries it again.
            log(QStringLiteral("%1: not started: %2").arg(config.unit, why));
            continue;
        }
        units.push_back(std::move(unit));
    }
    m_units = std::move(units);
    if (modbusMoved)
        m_modbus = std::move(modbus);

    // Compared before m_config is overwritten, as the old settings are needed.
    const bool brokerChanged = !sameBroker(next.brokerSettings(), m_config.brokerSettings());
    m_config = next;
    mapModbusUnits();
#ifdef TUM_GATEWAY_METRICS
    if (metricsMoved)
        m_metrics = std::move(metrics);
#endif
    if (brokerChanged) {
        auto client = std::make_unique<MqttClient>(m_config.brokerSettings());
        log(QStringLiteral("broker settings changed: connecting anew to %1")
                .arg(client->describeBroker()));
        // The hub is moved to the new client before the assignment below destroys the old one, so
        // it is never left with a client that is gone. m_hub is set here, as only a site gets past
        // the first check.
        m_hub->replaceClient(*client, m_config.gatewayOnlineTopic(), m_config.gatewayJournalUnit());
        m_client = std::move(client);
        watchClient();
    }

    QStringList parts;
    if (!added.isEmpty())
        parts << QStringLiteral("added %1").arg(names(added));
    if (!removed.isEmpty())
        parts << QStringLiteral("removed %1").arg(names(removed));
    if (!restarted.isEmpty())
        parts << QStringLiteral("started afresh %1").arg(names(restarted));
    if (!updated.isEmpty())
        parts << QStringLiteral("intervals changed %1").arg(names(updated));
    // Always present, even as "0 unchanged", so the brackets are never empty. Two units running on
    // and a new one C give "3 units (added C; 2 unchanged)".
    parts << QStringLiteral("%1 unchanged").arg(unchanged);
    *summary =
        QStringLiteral("%1 units (%2)").arg(m_units.size()).arg(parts.join(QStringLiteral("; ")));
    return true;
}
