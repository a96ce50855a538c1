/*
 * Ties one unit's serial session to a broker hub, in both directions. Each status reply from the
 * session drives onStatus(), which reports alarm changes, samples the history of an outage, moves
 * the command queue on by a step and publishes the status at a limited rate. State goes out as
 * retained topics that are sent anew at each connection, while events, errors and history pass
 * through keep() to the hub. Commands are checked on arrival, wait in m_waiting, and reach the
 * unit when a status reply leaves the pending request free for them. The hub is either built and
 * owned here or shared with other units, and a set m_ownHub is what decides whether the journal
 * and the broker connection are run from here.
 */
#include "Gateway.h"

#include "Discovery.h"
#include "MqttClient.h"
#include "PortConnection.h"
#include "PortOpenFailure.h"
#include "RequestScheduler.h"
#include "SerialControl.h"
#include "SettingCommands.h"
#include "StoredSettings.h"
#include "UnitJson.h"

#include <QDateTime>

#include <cstring>

namespace {

// These two commands carry no setting value: each becomes a fixed request letter in
// applyWaitingCommand(), so neither goes through setSettingValue().
const QString kSyncClock = QStringLiteral("sync-clock");
const QString kDeleteRecords = QStringLiteral("delete-records");

// Text from outside (a command's name or value) cut to a length fit for
// one log line and the error topic; the log escapes what is not printable.
QString printable(const QString& text)
{
    // The limit is applied to characters here, and the ellipsis takes the place of the last one,
    // so a cut text is exactly kMaxCommandBytes characters long.
    if (text.size() <= Gateway::kMaxCommandBytes)
        return text;
    return text.left(Gateway::kMaxCommandBytes - 1) + QChar(0x2026);
}

// "name value", or the name alone for a command without a value.
QString commandText(const QString& name, const QString& value)
{
    return value.isEmpty() ? printable(name)
                           : printable(name) + QLatin1Char(' ') + printable(value);
}

// Why `device` cannot be opened, in words for whoever runs the service: no
// dialog to turn to, but the config key, the service's user and its groups.
QString serviceAdvice(const QString& device, const PortOpenFailure::Finding& finding)
{
    using PortOpenFailure::Reason;
    const QString head = device + QStringLiteral(": ");
    const QString setting =
        QStringLiteral("name the unit's port with 'device =' in the config file (--device on "
                       "the command line)");
    // The system's own words are used when an error number was recorded; with the number 0 the
    // finding's detail text stands in, which may be empty.
    const QString system =
        finding.error ? QString::fromLocal8Bit(std::strerror(finding.error)) : finding.detail;
    switch (finding.reason) {
    case Reason::NoSuchDevice:
        return head + QStringLiteral("no such device. Plug the adapter in, or %1").arg(setting);
    case Reason::NoHardware:
        return head + QStringLiteral("no serial port answers behind this name (%1). Check the "
                                     "adapter, or %2")
                          .arg(system, setting);
    case Reason::PermissionDenied: {
        // The device's own group is advised only if joining it would help. A device of group
        // "uucp" that the group may use gives "uucp"; one of group "root", or one whose group has
        // no access, gives "dialout".
        const QString group = finding.group.isEmpty() || finding.group == QLatin1String("root") ||
                                      !finding.groupMayUse
                                  ? QStringLiteral("dialout")
                                  : finding.group;
        // Both values go into one arg() call, which fills in %1 and %2 in a single pass, so a
        // percent sign in a user name is not taken for a placeholder.
        return head + QStringLiteral("permission denied: the service's user \"%1\" may not "
                                     "read and write it. Add that user to the group \"%2\" "
                                     "(sudo adduser %1 %2; the installed service runs with "
                                     "SupplementaryGroups=dialout) and restart the service")
                          .arg(PortOpenFailure::currentUser(), group);
    }
    case Reason::Busy:
        return head + QStringLiteral("busy: %1 holds it. Stop that program (two gateways on one "
                                     "port?)")
                          .arg(finding.holder.isEmpty() ? QStringLiteral("another program")
                                                        : finding.holder);
    case Reason::NotSerial:
        return head + QStringLiteral("is not a terminal%1, so never the unit's serial port: %2")
                          .arg(finding.kind.isEmpty() ? QString()
                                                      : QStringLiteral(" (%1)").arg(finding.kind),
                               setting);
    case Reason::PathTooLong:
        return head + QStringLiteral("the path is too long%1: %2 with a shorter path (a "
                                     "symbolic link to the device will do)")
                          .arg(finding.lockName ? QStringLiteral(" for the device's lock file")
                                                : QStringLiteral(" (%1)").arg(system),
                               setting);
    case Reason::LinkLoop:
        return head + QStringLiteral("its symbolic links lead round in a loop (%1). Correct the "
                                     "links, or %2")
                          .arg(system, setting);
    case Reason::Other:
        break;
    }
    return head + (system.isEmpty() ? QStringLiteral("cannot be opened") : system);
}

} // namespace

// For a gateway that serves a single unit: the hub is made here around the broker client and
// belongs to the gateway, so start() and stop() also run the journal and the connection. The
// unit's name is read from m_config, as `config` has been moved from by then.
Gateway::Gateway(GatewayConfig config, UnitSession& session, MqttClient& broker, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_session(session),
      m_ownHub(std::make_unique<BrokerHub>(broker, QString(), m_config.unit)),
      m_hub(m_ownHub.get()), m_root(m_config.topicRoot())
{
    wire();
}

// For a hub shared by several units: m_ownHub stays null, and the hub must outlive this gateway,
// as the destructor still calls it.
Gateway::Gateway(GatewayConfig config, UnitSession& session, BrokerHub& hub, QObject* parent)
    : QObject(parent), m_config(std::move(config)), m_session(session), m_hub(&hub),
      m_root(m_config.topicRoot())
{
    wire();
}

Gateway::~Gateway()
{
    // A shared hub was given `this` by add() in start(), so it has to let go of the pointer before
    // the object is gone.
    if (!m_ownHub)
        m_hub->retire(this);
}

void Gateway::wire()
{
    // m_statusTimer gets no interval here, because onStatus() starts it with what is left of the
    // current one. m_retainedRetry is the one timer here that repeats, until retryRetained() stops
    // it.
    m_statusTimer.setSingleShot(true);
    connect(&m_statusTimer, &QTimer::timeout, this, &Gateway::publishStatus);
    m_refusalWindow.setSingleShot(true);
    m_refusalWindow.setInterval(kRefusalWindowMs);
    connect(&m_refusalWindow, &QTimer::timeout, this, &Gateway::reportMoreRefused);
    m_retainedRetry.setInterval(kRetainedRetryMs);
    connect(&m_retainedRetry, &QTimer::timeout, this, &Gateway::retryRetained);
    m_putBackTimer.setSingleShot(true);
    m_putBackTimer.setInterval(kPutBackMs);
    connect(&m_putBackTimer, &QTimer::timeout, this, &Gateway::putBack);
    m_alarmLogWindow.setSingleShot(true);
    m_alarmLogWindow.setInterval(kAlarmLogWindowMs);
    connect(&m_alarmLogWindow, &QTimer::timeout, this, &Gateway::sumUpAlarmChanges);

    connect(&m_session, &UnitSession::statusReceived, this, &Gateway::onStatus);
    connect(&m_session, &UnitSession::onlineChanged, this, &Gateway::onOnlineChanged);
    connect(&m_session, &UnitSession::portLostChanged, this, &Gateway::onPortLostChanged);
    connect(&m_session, &UnitSession::recordsReloaded, this, &Gateway::onRecordsReloaded);
    connect(&m_session, &UnitSession::recordsSetUp, this, &Gateway::onRecordsSetUp);
}

void Gateway::setLog(LogSink log)
{
    m_log = std::move(log);
    if (m_ownHub)
        m_ownHub->setLog(m_log);
}

// Takes over the two intervals and nothing else of `config`. They count from the next status reply
// on; a status timer already running keeps the time it was started with.
void Gateway::updateIntervals(const GatewayConfig& config)
{
    m_config.statusIntervalMs = config.statusIntervalMs;
    m_config.historyIntervalMs = config.historyIntervalMs;
}

void Gateway::onCommandsDropped(int count)
{
    // The messages were never read, so there is no command name to give. With commands switched
    // off there is nothing to refuse, and they are not counted.
    if (m_config.allowCommands)
        countRefused(count, QString(), QStringLiteral("too many messages at once; dropped unread"));
}

QStringList Gateway::commandNames()
{
    return settingValueNames() << kSyncClock << kDeleteRecords;
}

void Gateway::log(const QString& line) const
{
    if (m_log)
        m_log(line);
}

QString Gateway::lineKind() const
{
    return m_session.comm().isNetworkPort(m_session.comm().CommPort())
               ? QStringLiteral("network line")
               : QStringLiteral("serial port");
}

// Sets the line up, opens it, starts polling and joins the hub. A port that cannot be opened is
// mostly no failure: the session goes on trying and the result is true. False comes back only for
// a device that is not a terminal, with the reason in `error` if the caller gave one.
bool Gateway::start(QString* error)
{
    // The journal comes before the polling, as the first replies can already lead to events that
    // keep() hands to the hub.
    if (m_ownHub)
        m_ownHub->openJournal(m_config.stateDir, m_config.journalMaxBytes, m_config.stateDirOrigin);
    SerialControl& comm = m_session.comm();
    const int port = StoredSettings::kStartupPort;
    // The first setting refused ends this block, so those after it are not applied. It is logged,
    // and opening the port is tried all the same.
    try {
        comm.setDeviceOverride(port, m_config.device);
        comm.setCommPort(port);
        comm.setSettings(m_config.serialSettings);
        comm.setHandshaking(m_config.handshaking);
    } catch (const SerialError& error) {
        log(QStringLiteral("serial settings refused: %1").arg(error.description()));
    }
    try {
        comm.setPortOpen(true);
        log(QStringLiteral("%1 open: %2 (%3)").arg(lineKind(), m_config.device, comm.Settings()));
    } catch (const SerialError&) {
        if (comm.isNetworkPort(port)) {
            // A device server: the reason is the network's or the server's.
            log(QStringLiteral("network line cannot be opened: %1; trying again every %2 s, "
                               "then less often, at least every %3 s")
                    .arg(comm.lastFailureReason())
                    .arg(RequestScheduler::kWatchdogMs / 1000)
                    .arg(SerialControl::kReopenBackOffMs / 1000));
        } else {
            const PortOpenFailure::Finding finding =
                PortOpenFailure::diagnose(m_config.device, QString());
            const QString why = serviceAdvice(m_config.device, finding);
            // Waiting cannot turn such a file into a serial port, unlike an adapter that is
            // plugged in later or a port that another program frees, so this reason ends the
            // start.
            if (finding.reason == PortOpenFailure::Reason::NotSerial) {
                if (error)
                    *error = QStringLiteral("serial port cannot be opened: ") + why;
                return false;
            }
            // One unit's connection waits; a site's serves the other units.
            m_lineHeldElsewhere = finding.reason == PortOpenFailure::Reason::Busy;
            // On a busy port an own hub delays the whole connection. With a shared hub only
            // m_lineHeldElsewhere is set, and that keeps this unit's retained state back while the
            // other units go on.
            m_brokerWaitsForPort = m_ownHub && m_lineHeldElsewhere;
            log(QStringLiteral("serial port cannot be opened: %1; trying again every %2 s%3")
                    .arg(why)
                    .arg(RequestScheduler::kWatchdogMs / 1000)
                    .arg(m_brokerWaitsForPort
                             ? QStringLiteral("; the broker is not connected until the port is "
                                              "free, as a second gateway of this unit would take "
                                              "the first one's place at the broker")
                         : m_lineHeldElsewhere
                             ? QStringLiteral("; nothing is published for the unit until the "
                                              "port is free, as the program that holds it "
                                              "publishes the unit's state")
                             : QString()));
        }
        m_session.retryPortAtEachTick();
    }
    // `status` stays fresh while the record table reloads.
    m_session.setStatusPollsDuringRecordLoads(kStatusPollDuringLoadMs);
    m_session.setReceiveLimit(kReceiveLimitBytesPerSecond, kReceiveBurstBytes);
    m_session.startPolling();
    // The hub knows the gateway before startBroker() is called, so the connection cannot come up
    // without it. When the broker has to wait for the port, onPortLostChanged() makes that call
    // later.
    m_hub->add(this);
    if (m_ownHub && !m_brokerWaitsForPort)
        m_ownHub->startBroker();
    return true;
}

void Gateway::stop()
{
    // The line goes first, so that the last alarm summary is logged and the unit's replies end
    // before the hub is stopped or left.
    closeLine();
    if (m_ownHub)
        m_ownHub->stop();
    else
        m_hub->retire(this);
}

void Gateway::closeLine()
{
    m_putBackTimer.stop();
    // The changes counted so far are told before the unit stops.
    if (m_alarmLogWindow.isActive()) {
        sumUpAlarmChanges();
        m_alarmLogWindow.stop();
    }
    m_statusTimer.stop();
    m_retainedRetry.stop();
    m_refusalWindow.stop();
    // The session's two timers stop before the port is closed, so that neither fires afterwards on
    // a line meant to stay closed.
    m_session.scheduler().Timer2.stop();
    m_session.connection().Timer1.stop();
    try {
        if (m_session.comm().PortOpen())
            m_session.comm().setPortOpen(false);
    } catch (const SerialError&) {
        // Closing cannot be refused in a way that matters on the way out.
    }
}

// Runs once per status reply. The new flags are compared with the previous ones before m_lastFlags
// is replaced, and m_latest is set before anything is published, as publishStatus() reads it from
// there.
void Gateway::onStatus(const UnitStatus& status)
{
    const StatusFlags flags = status.flags();
    // The first status has nothing to be compared with, so an alarm already set at the start gives
    // no event. The flags are kept while the unit is offline, so a change during that time shows
    // with the first reply after it.
    if (m_lastFlags) {
        const struct {
            const char* name;
            bool before;
            bool now;
        } alarms[] = {
            {"ac1-led", m_lastFlags->ledAlarm1, flags.ledAlarm1},
            {"ac2-led", m_lastFlags->ledAlarm2, flags.ledAlarm2},
            {"temperature", m_lastFlags->temperatureAlarm, flags.temperatureAlarm},
        };
        // The position in this table is also the alarm's index into m_alarmChanges, so a new row
        // needs a place there too, and reordering rows moves their counters.
        for (int i = 0; i < int(std::size(alarms)); ++i) {
            const auto& alarm = alarms[i];
            if (alarm.before == alarm.now)
                continue;
            const QString name = QLatin1String(alarm.name);
            logAlarmChange(i, name, alarm.now);
            publishEvent(
                UnitJson::alarmEvent(status.received, name, alarm.now, status.temperature));
        }
    }
    m_lastFlags = flags;
    ++m_counters.cycles;
    sampleHistory(status);
    m_latest = status;
    m_statusPublished = false;
    m_haveStatus = true;
    // The reply's handler has sent the request pending before it: after a
    // command's request the next command waits one more status reply, as
    // the acknowledgement of "b", "f" or "g" sets the letter back to "c".
    const bool commandSent = m_inTurn.has_value();
    if (commandSent)
        emit this->commandSent(m_inTurn->name, m_inTurn->value, m_inTurn->letter);
    // Traced for two waiting commands: reply 1 puts the first one's letter in place, reply 2 finds
    // it sent and emits commandSent, and reply 3 puts the second one's letter in place. So
    // commands leave at every other reply at the fastest.
    m_inTurn.reset();
    if (!commandSent)
        applyWaitingCommand();
    // A status is already due, and the timer will publish whatever m_latest holds when it fires.
    // Replies in between replace one another and are not queued.
    if (m_statusTimer.isActive())
        return;
    // With an interval of 10000 ms and the last status sent 4000 ms ago, the timer gets 6000 ms.
    // Before the first status is sent the clock is invalid and the wait is 0.
    const qint64 wait =
        m_sinceStatus.isValid() ? m_config.statusIntervalMs - m_sinceStatus.elapsed() : 0;
    if (wait <= 0)
        publishStatus();
    else
        m_statusTimer.start(int(wait));
}

// Limits the log alone; onStatus() publishes an event for every change regardless. The name and
// the latest state are stored each time, since the summary reports them later.
void Gateway::logAlarmChange(int alarm, const QString& name, bool set)
{
    AlarmChanges& changes = m_alarmChanges[alarm];
    changes.name = name;
    changes.set = set;
    if (!m_alarmLogWindow.isActive()) {
        m_alarmWindowStart.start();
        m_alarmLogWindow.start();
    }
    // The first few changes of an alarm in a window are told as they happen.
    if (changes.inDetail > 0) {
        --changes.inDetail;
        log(QStringLiteral("alarm %1 %2").arg(name, set ? "set" : "cleared"));
        return;
    }
    ++changes.unlogged;
}

void Gateway::sumUpAlarmChanges()
{
    bool told = false;
    // Rounds to the nearest second, so 59600 ms reads as 60. The time is measured instead of taken
    // from the window's length because closeLine() can call this in the middle of a window.
    const qint64 seconds = (m_alarmWindowStart.elapsed() + 500) / 1000;
    for (AlarmChanges& changes : m_alarmChanges) {
        // An alarm that calmed down has its next changes told as they
        // happen; one that goes on flapping is summed up again.
        changes.inDetail = changes.unlogged > 0 ? 0 : kAlarmChangesInDetail;
        if (changes.unlogged == 0)
            continue;
        log(QStringLiteral("alarm %1 changed %2 more time%3 in the last %4 s (now %5)")
                .arg(changes.name)
                .arg(changes.unlogged)
                .arg(changes.unlogged == 1 ? "" : "s")
                .arg(seconds)
                .arg(changes.set ? "set" : "cleared"));
        changes.unlogged = 0;
        told = true;
    }
    // Once summed up, an alarm has no changes left to tell in detail, so all those of the next
    // window are counted. A window without a change restores its allowance, and when no alarm had
    // anything to sum up, the window stays closed until the next change.
    if (told) {
        m_alarmWindowStart.start();
        m_alarmLogWindow.start();
    }
}

void Gateway::applyWaitingCommand()
{
    // Only after a status reply whose handler sent a status poll: the
    // reply to that poll sends the letter set now.
    QString& pending = m_session.PendingRequest();
    // `pending` is a reference into the session, so writing to it changes the next request itself.
    // Any letter other than "c" belongs to a request that must not be overwritten.
    if (m_waiting.isEmpty() || pending != QLatin1String("c"))
        return;
    // The command leaves the queue before it is tried, so one refused below does not block those
    // behind it; the next gets its chance at the next status reply.
    const Command command = m_waiting.takeFirst();
    if (command.name == kSyncClock) {
        pending = QStringLiteral("b");
    } else if (command.name == kDeleteRecords) {
        pending = QStringLiteral("g");
    } else {
        // The value was checked when the command arrived, but the unit's state may have changed
        // while it waited. This call works on the live state and sets the request letter, where
        // checkCommand() used a copy.
        const QString error =
            setSettingValue(command.name, command.value, m_session.state(), pending);
        if (!error.isEmpty()) {
            refuse(command.name, command.value, error);
            return;
        }
    }
    m_inTurn = command;
    // Kept with the command, because onStatus() passes the letter on in commandSent after the
    // session's pending request has changed again.
    m_inTurn->letter = pending;
    log(QStringLiteral("command %1 accepted: request \"%2\" goes out at the next turn")
            .arg(commandText(command.name, command.value), pending));
}

void Gateway::onRecordsSetUp(int recordCount)
{
    // A status reply that starts a reload of the table replaces the pending
    // letter with the record request: the command waits for the next turn.
    if (recordCount > 0 && m_inTurn) {
        // It goes back to the front, so commands keep the order in which they came. Its old letter
        // does not matter, as applyWaitingCommand() sets it anew.
        m_waiting.prepend(*m_inTurn);
        m_inTurn.reset();
    }
}

void Gateway::dropWaitingCommands(const QString& reason)
{
    if (m_inTurn)
        m_waiting.prepend(*m_inTurn);
    m_inTurn.reset();
    // The queue is emptied before the refusals go out: refuse() emits a signal, and a command
    // submitted from its handler must neither disturb this loop nor be dropped with the others.
    const QList<Command> dropped = std::exchange(m_waiting, {});
    for (const Command& command : dropped)
        refuse(command.name, command.value, reason);
}

void Gateway::publishStatus()
{
    // The same status is not sent twice on one connection. Without a broker the interval clock is
    // left alone too, and onBrokerConnected() calls this again.
    if (!m_latest || m_statusPublished || !m_hub->isConnected())
        return;
    publishRetained(topic(QStringLiteral("status")),
                    UnitJson::compact(UnitJson::status(*m_latest)));
    m_statusPublished = true;
    m_sinceStatus.start();
}

void Gateway::onOnlineChanged(bool online)
{
    const QDateTime now = QDateTime::currentDateTime();
    if (online) {
        log(m_everOnline ? QStringLiteral("unit online again") : QStringLiteral("unit online"));
        // The first contact after the start is logged but gives no event, as it is not the end of
        // an outage.
        if (m_everOnline)
            publishEvent(UnitJson::linkEvent(now, true));
        m_everOnline = true;
    } else {
        log(QStringLiteral("unit offline: no reply for %1 s")
                .arg(RequestScheduler::kWatchdogMs / 1000));
        ++m_counters.linkLosses;
        // Being online again is not enough for a command: checkCommand() also wants a status
        // received since, so that values from before the outage are not sent back to the unit.
        m_haveStatus = false;
        // The watchdog's tick has set the status poll in place of any
        // command letter.
        dropWaitingCommands(
            QStringLiteral("the unit went offline before the command's turn; nothing was sent"));
        publishEvent(UnitJson::linkEvent(now, false));
    }
    publishOnline();
}

void Gateway::onPortLostChanged(bool lost)
{
    SerialControl& comm = m_session.comm();
    const QDateTime now = QDateTime::currentDateTime();
    if (lost) {
        if (comm.isNetworkPort(comm.CommPort()))
            log(QStringLiteral("network line lost: %1; trying again every %2 s, then less often, "
                               "at least every %3 s")
                    .arg(comm.lastLossReason())
                    .arg(RequestScheduler::kWatchdogMs / 1000)
                    .arg(SerialControl::kReopenBackOffMs / 1000));
        else
            log(QStringLiteral("serial port lost: %1; trying again every %2 s")
                    .arg(comm.lastLossReason())
                    .arg(RequestScheduler::kWatchdogMs / 1000));
        publishEvent(UnitJson::lineEvent(now, false, m_config.device, comm.lastLossReason()));
        return;
    }
    // From here on the port is open, also for the first time after start() failed to open it.
    // m_lineHeldElsewhere has to be cleared before onBrokerConnected() is called, which returns
    // early while it is set. With no connection yet the flag is cleared all the same, and the
    // retained state follows when the broker connects.
    log(QStringLiteral("%1 open: %2 (%3)").arg(lineKind(), m_config.device, comm.Settings()));
    // The unit is this gateway's now: its retained state goes out.
    if (std::exchange(m_lineHeldElsewhere, false) && m_hub->isConnected())
        onBrokerConnected();
    publishEvent(UnitJson::lineEvent(now, true, m_config.device));
    if (std::exchange(m_brokerWaitsForPort, false) && m_ownHub)
        m_ownHub->startBroker();
    m_hub->lineOpened();
}

bool Gateway::holdsLine() const
{
    return m_session.comm().PortOpen();
}

void Gateway::onRecordsReloaded()
{
    // The payload is built and stored even without a broker, so that onBrokerConnected() can send
    // the table without loading it from the unit again.
    m_records = UnitJson::compact(UnitJson::records(
        m_session.records(), m_session.state().LastRecordIndex, QDateTime::currentDateTime()));
    if (m_hub->isConnected())
        publishRetained(topic(QStringLiteral("records")), m_records);
}

QByteArray Gateway::onlinePayload() const
{
    return m_session.isOnline() ? QByteArrayLiteral("true") : QByteArrayLiteral("false");
}

void Gateway::publishOnline()
{
    // While another program holds the port, this gateway's "false" would overwrite what that
    // program publishes about a unit it can reach.
    if (m_hub->isConnected() && !m_lineHeldElsewhere)
        publishRetained(topic(QStringLiteral("online")), onlinePayload());
}

void Gateway::onWatched(const QString& topicName, const QByteArray& payload)
{
    // Answers a message on one of the gateway's own retained topics. It compares with what the
    // topic should hold now: the session's state for "online", the stored message in m_expected
    // for the others. Topics that are neither are ignored.
    if (m_lineHeldElsewhere || !m_hub->isConnected())
        return;
    const bool online = topicName == topic(QStringLiteral("online"));
    if (!online && !m_expected.contains(topicName))
        return;
    // The gateway's own message coming back, or an older one of its own
    // while a newer is on its way, which lands after it.
    if (payload == (online ? onlinePayload() : m_expected.value(topicName)) ||
        m_retained.contains(topicName))
        return;
    // One log line per topic and connection; the set is cleared in onBrokerConnected(). Two
    // clients that keep overwriting each other would otherwise fill the log.
    if (!m_toldOverwritten.contains(topicName)) {
        m_toldOverwritten.insert(topicName);
        log(QStringLiteral("%1 was overwritten by another client (\"%2\"); published again (a "
                           "second gateway of this unit, or a client publishing on its topics?)")
                .arg(printable(topicName), printable(QString::fromUtf8(payload))));
    }
    // The first overwrite is answered at once and opens a window of kPutBackMs. Topics overwritten
    // during it are gathered in the set, each once, and go out together when the timer fires,
    // which bounds how fast two clients can answer each other.
    m_putBack.insert(topicName);
    if (!m_putBackTimer.isActive()) {
        putBack();
        m_putBackTimer.start();
    }
}

void Gateway::putBack()
{
    if (!m_hub->isConnected() || m_lineHeldElsewhere) {
        m_putBack.clear();
        return;
    }
    // Payloads are looked up now and not when the overwrite was seen, so an online state that
    // changed in the meantime goes out as it is at this moment.
    const QSet<QString> topics = std::exchange(m_putBack, {});
    for (const QString& name : topics)
        publishRetained(name, name == topic(QStringLiteral("online")) ? onlinePayload()
                                                                      : m_expected.value(name));
    if (!topics.isEmpty() && !m_putBackTimer.isActive())
        m_putBackTimer.start();
}

// Sends a retained payload and remembers it in m_retained under its topic. A mid of 0 means that
// the hub did not take it; any other mid is what retainedAcknowledged() looks for.
void Gateway::publishRetained(const QString& topicName, const QByteArray& payload)
{
    // Kept until the broker acknowledges it; a newer payload of the topic
    // replaces an older one still on its way.
    Retained& retained = m_retained[topicName];
    retained.payload = payload;
    // The new mid replaces the old one, so a late acknowledgement of an older payload finds no
    // match and cannot remove the newer payload.
    retained.mid = m_hub->publishRetained(this, topicName, payload);
    // Without a connection no retry is needed, as onBrokerConnected() sends the retained state
    // again.
    if (retained.mid != 0 || !m_hub->isConnected())
        return;
    const QString refusal = m_hub->lastRefusal();
    // Logged when the reason differs from the last one logged, so a refusal that repeats for many
    // topics or retries gives one line.
    if (refusal != m_lastRetainedRefusal) {
        m_lastRetainedRefusal = refusal;
        log(QStringLiteral("%1 not published: %2; trying again every %3 s")
                .arg(printable(topicName), refusal)
                .arg(kRetainedRetryMs / 1000));
    }
    if (!m_retainedRetry.isActive())
        m_retainedRetry.start();
}

void Gateway::retryRetained()
{
    if (!m_hub->isConnected())
        return;
    bool waiting = false;
    for (auto it = m_retained.begin(); it != m_retained.end(); ++it) {
        // Payloads that have a mid are on their way and are left alone; sending them again here
        // would only make duplicates.
        if (it->mid == 0)
            it->mid = m_hub->publishRetained(this, it.key(), it->payload);
        waiting = waiting || it->mid == 0;
    }
    if (!waiting)
        m_retainedRetry.stop();
}

void Gateway::retainedAcknowledged(int mid)
{
    for (auto it = m_retained.begin(); it != m_retained.end(); ++it) {
        if (it->mid == mid) {
            // The iterator is no longer valid after the erase, so the loop has to end here. A mid
            // that matches no entry, such as that of a payload since replaced, changes nothing.
            m_retained.erase(it);
            return;
        }
    }
}

void Gateway::publishEvent(const QJsonObject& event)
{
    keep(QStringLiteral("event"), event);
}

void Gateway::keep(const QString& leaf, const QJsonObject& object)
{
    // Handed to the hub whether or not the broker is connected, unlike the retained topics, where
    // only the latest value counts and nothing is sent during an outage.
    m_hub->keep(m_config.unit, leaf, object);
    emit kept(leaf, object);
}

void Gateway::sampleHistory(const UnitStatus& status)
{
    // While the broker is away, one status per history interval, so that a
    // consumer that takes the time from the payload has no gap.
    if (m_hub->isConnected() || m_config.historyIntervalMs <= 0)
        return;
    // An invalid clock lets the first status of an outage through at once; after that one per
    // interval is kept. An interval of 0 or less turns the sampling off.
    if (m_sinceHistory.isValid() && m_sinceHistory.elapsed() < m_config.historyIntervalMs)
        return;
    m_sinceHistory.start();
    keep(QStringLiteral("history"), UnitJson::status(status));
}

// Sends everything a fresh connection needs: online state, discovery, records, last status and the
// command subscription. It also runs from onPortLostChanged() when a port held elsewhere becomes
// free, so it must work on a connection that is already up.
void Gateway::onBrokerConnected()
{
    // Comes before the early return, so that the next outage starts with a sample of its own even
    // while the port is held elsewhere.
    m_sinceHistory.invalidate();
    if (m_lineHeldElsewhere)
        return;
    // The retained state, every topic of it.
    m_retained.clear();
    m_retainedRetry.stop();
    publishOnline();
    m_expected.clear();
    // Cleared together with m_expected: a topic left in here but no longer expected would be put
    // back with an empty payload, which deletes a retained message at the broker.
    m_putBack.clear();
    m_toldOverwritten.clear();
    if (m_config.discovery) {
        for (const Discovery::Message& message :
             Discovery::messages(m_config, m_version, m_hub->gatewayOnlineTopic())) {
            publishRetained(message.topic, message.payload);
            m_expected.insert(message.topic, message.payload);
        }
    }
    // Another client that overwrites them is answered.
    m_hub->watch(this, topic(QStringLiteral("online")));
    for (auto it = m_expected.cbegin(); it != m_expected.cend(); ++it)
        m_hub->watch(this, it.key());
    if (!m_records.isEmpty())
        publishRetained(topic(QStringLiteral("records")), m_records);
    // The last status goes out straight away instead of after the rest of its interval, so a
    // consumer has a value as soon as the connection is up.
    m_statusPublished = false;
    m_statusTimer.stop();
    publishStatus();
    // The wildcard stands for exactly one topic level, which is the command's name.
    if (m_config.allowCommands)
        m_hub->subscribe(topic(QStringLiteral("set/+")));
}

void Gateway::onBrokerLost()
{
    m_retainedRetry.stop();
    // Marks the last status as not sent, so that the next connection publishes it again even if no
    // new reply has come by then.
    m_statusPublished = false;
}

void Gateway::onMessage(const QString& topicName, const QByteArray& payload, bool retained)
{
    const QString prefix = topic(QStringLiteral("set/"));
    if (!m_config.allowCommands || !topicName.startsWith(prefix))
        return;
    const QString name = topicName.mid(prefix.size());
    // Cut before it is decoded, so a huge payload costs no more than a small one.
    const QString value = QString::fromUtf8(payload.left(kMaxCommandBytes)).trimmed();
    if (retained) {
        // A retained command would be carried out again at every start.
        refuse(name, value,
               QStringLiteral("retained commands are not taken: publish without the retain flag "
                              "(and clear the retained one)"));
        return;
    }
    // The full size goes along because `value` may have been cut: an overlong value is then
    // refused, not carried out in shortened form.
    submitCommand(name, value, payload.size());
}

// Checks one command and queues it. Returns the reason for a refusal, which refuse() has then
// already reported, or an empty string when the command was taken.
QString Gateway::submitCommand(const QString& name, const QString& value, qsizetype valueBytes)
{
    QString reason;
    // For an unknown name checkCommand() always returns a problem, as it makes this same test
    // first, so the result can be read without a check. The name comes before the length, so an
    // unknown command is reported as such however long its value is.
    if (!commandNames().contains(name))
        reason = checkCommand(name, value)->second;
    else if (valueBytes > kMaxCommandBytes)
        reason = QStringLiteral("the value is longer than %1 bytes").arg(kMaxCommandBytes);
    else if (const auto problem = checkCommand(name, value))
        reason = problem->second;
    else if (m_waiting.size() >= kMaxWaitingCommands)
        reason = queueFullReason();
    if (!reason.isEmpty()) {
        refuse(name, value, reason);
        return reason;
    }
    // The letter stays empty until applyWaitingCommand() settles it at the command's turn.
    m_waiting.append(Command{name, value, {}});
    ++m_counters.commandsTaken;
    return {};
}

std::optional<std::pair<Gateway::CommandAnswer, QString>>
Gateway::checkCommand(const QString& name, const QString& value) const
{
    if (!commandNames().contains(name))
        return std::pair{CommandAnswer::BadValue,
                         QStringLiteral("unknown command \"%1\" (known: %2)")
                             .arg(printable(name), commandNames().join(QStringLiteral(", ")))};
    // The request pairs copy the other value of the pair from the last
    // status; without one it would be sent as 0.
    if (!m_session.isOnline() || !m_haveStatus)
        return std::pair{CommandAnswer::Offline,
                         QStringLiteral("the unit is offline or has not reported its settings "
                                        "yet; nothing was sent")};
    if (name != kSyncClock && name != kDeleteRecords) {
        // setSettingValue() writes into the state and the letter it is given. Trying the value on
        // copies gives its verdict without touching the session or its pending request.
        DeviceState scratch = m_session.state();
        QString letter;
        const QString error = setSettingValue(name, value, scratch, letter);
        if (!error.isEmpty())
            return std::pair{CommandAnswer::BadValue, error};
    }
    return std::nullopt;
}

QString Gateway::queueFullReason() const
{
    return QStringLiteral("%1 commands are already waiting for their turn; nothing was sent")
        .arg(kMaxWaitingCommands);
}

// Takes a list of commands as a whole or not at all: the queue is not touched until each has
// passed. Each is checked against the unit's present state, not against what the commands before
// it in the list would make of it. The first problem found is the one reported.
Gateway::CommandAnswer Gateway::takeCommands(const QList<std::pair<QString, QString>>& commands)
{
    if (!m_config.allowCommands)
        return CommandAnswer::NotAllowed;
    for (const auto& [name, value] : commands) {
        if (const auto problem = checkCommand(name, value)) {
            refuse(name, value, problem->second);
            return problem->first;
        }
    }
    // With two places left, a list of three is refused entirely; its first command stands for the
    // list in the report.
    if (m_waiting.size() + commands.size() > kMaxWaitingCommands) {
        const auto& [name, value] = commands.first();
        refuse(name, value, queueFullReason());
        return CommandAnswer::QueueFull;
    }
    for (const auto& [name, value] : commands) {
        m_waiting.append(Command{name, value, {}});
        ++m_counters.commandsTaken;
    }
    return CommandAnswer::Taken;
}

void Gateway::refuse(const QString& name, const QString& value, const QString& reason)
{
    emit commandRefused(name, value, reason);
    // A flood of bad commands must not become a flood of log lines and
    // error messages: past the first few of a window they are counted.
    if (!m_refusalWindow.isActive())
        m_refusalWindow.start();
    // Refusals past the allowance still emit commandRefused above; what they lose is a log line
    // and error message of their own.
    if (m_refusalsInDetail >= kRefusalsInDetail) {
        countRefused(1, commandText(name, value), reason);
        return;
    }
    ++m_counters.commandsRefused;
    ++m_refusalsInDetail;
    log(QStringLiteral("command %1 refused: %2").arg(commandText(name, value), reason));
    if (m_hub->isConnected() && !publishError(name, value, reason, 0))
        ++m_moreRefusedPublished;
}

void Gateway::countRefused(int count, const QString& lastCommand, const QString& reason)
{
    if (!m_refusalWindow.isActive())
        m_refusalWindow.start();
    m_counters.commandsRefused += count;
    // Two counters, because the log summary is due even without a broker, while the published one
    // covers refusals made during a connection.
    m_moreRefusedLogged += count;
    if (m_hub->isConnected())
        m_moreRefusedPublished += count;
    m_lastRefused = lastCommand.isEmpty() ? reason : lastCommand + QStringLiteral(": ") + reason;
}

void Gateway::reportMoreRefused()
{
    // The allowance is renewed at the end of each window, so even in a lasting flood the first few
    // refusals of a window are told in full.
    m_refusalsInDetail = 0;
    const auto summary = [](int count) {
        return QStringLiteral("%1 more command%2 refused").arg(count).arg(count == 1 ? "" : "s");
    };
    if (m_moreRefusedLogged > 0) {
        log(QStringLiteral("%1 in %2 s (the last: %3)")
                .arg(summary(m_moreRefusedLogged))
                .arg(kRefusalWindowMs / 1000)
                .arg(m_lastRefused));
        m_moreRefusedLogged = 0;
        // A new window, so that a flood that goes on is summed up again.
        m_refusalWindow.start();
    }
    if (m_moreRefusedPublished > 0) {
        // The count is discarded when the connection has gone. These refusals are in the log and
        // in the counters already.
        if (!m_hub->isConnected()) {
            m_moreRefusedPublished = 0;
        } else if (publishError(QString(), QString(),
                                summary(m_moreRefusedPublished) + QStringLiteral(" (the last: ") +
                                    m_lastRefused + QLatin1Char(')'),
                                m_moreRefusedPublished)) {
            m_moreRefusedPublished = 0;
        } else {
            // Too much waits for the broker: tried again at the next window.
            m_refusalWindow.start();
        }
    }
}

bool Gateway::publishError(const QString& command, const QString& value, const QString& reason,
                           int refused)
{
    QJsonObject error{
        {QStringLiteral("time"), UnitJson::isoTime(QDateTime::currentDateTime())},
        {QStringLiteral("command"), printable(command)},
        {QStringLiteral("value"), printable(value)},
        {QStringLiteral("error"), reason},
    };
    // Present in summaries only, where command and value are empty. A single refusal passes 0 and
    // names its command instead.
    if (refused > 0)
        error.insert(QStringLiteral("refused"), refused);
    keep(QStringLiteral("error"), error);
    return true;
}
