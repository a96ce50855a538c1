/*
 * Turns a fixed table of entities into config messages for one unit. messages() walks the table in
 * order, builds a JSON object per row that points at the unit's status or online topic, and pairs
 * it with the topic it belongs on. entityObjectId() gives the part of the suggested entity ids
 * that must fit Home Assistant's alphabet. Nothing is kept between calls and nothing is published
 * here: the caller gets a list to send.
 */
#include "Discovery.h"

#include "GatewayConfig.h"
#include "UnitJson.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonObject>

namespace Discovery {

namespace {

struct Entity {
    const char* component;
    const char* object;
    const char* name;
    const char* deviceClass;
    const char* field; // in the status payload; none: the online topic itself
    bool diagnostic;   // a setting of the unit rather than what it measures
};

// `object` goes into the unique id and the config topic, so changing one makes Home Assistant see
// a new entity beside the old one. A dotted `field` is a path into the status JSON:
// "alarms.ac1_led" is read as value_json.alarms.ac1_led.
const Entity kEntities[] = {
    {"sensor", "temperature", "Temperature", "temperature", "temperature", false},
    {"sensor", "upper_threshold", "Upper threshold", "temperature", "upper_threshold", true},
    {"sensor", "lower_threshold", "Lower threshold", "temperature", "lower_threshold", true},
    {"binary_sensor", "online", "Online", "connectivity", nullptr, false},
    {"binary_sensor", "ac1_led_alarm", "Air conditioner 1 LED alarm", "problem", "alarms.ac1_led",
     false},
    {"binary_sensor", "ac2_led_alarm", "Air conditioner 2 LED alarm", "problem", "alarms.ac2_led",
     false},
    {"binary_sensor", "temperature_alarm", "Temperature alarm", "problem", "alarms.temperature",
     false},
};

} // namespace

// "room1" gives "tavrel_room1" and needs no mark; "Room-1" gives "tavrel_room_1" plus '_' and six
// hex digits, because the plain form no longer equals the name.
QString entityObjectId(const QString& unit)
{
    // Home Assistant takes lower-case letters, digits and single '_' that
    // neither begin nor end the id.
    QString id;
    for (const QChar c : unit.toLower()) {
        const bool plain = (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
                           (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
        // A run of other characters becomes one '_', and none is written at the start: "-Room--1"
        // gives "room_1". Letters outside a to z count as other characters too.
        if (plain)
            id += c;
        else if (!id.isEmpty() && !id.endsWith(QLatin1Char('_')))
            id += QLatin1Char('_');
    }
    while (id.endsWith(QLatin1Char('_')))
        id.chop(1);
    id = QStringLiteral("tavrel_") + id;
    // Names that differ only where the id cannot ("Room1" and "room1",
    // "room-1" and "room_1") keep apart by a mark of the name itself.
    if (QStringLiteral("tavrel_") + unit != id) {
        // The hash is taken of the name as written, not of the lower-cased id; otherwise "Room1"
        // and "ROOM1" would get the same mark.
        const QByteArray mark =
            QCryptographicHash::hash(unit.toUtf8(), QCryptographicHash::Sha1).toHex().left(6);
        id += QLatin1Char('_') + QString::fromLatin1(mark);
    }
    return id;
}

QList<Message> messages(const GatewayConfig& config, const QString& version,
                        const QString& gatewayOnlineTopic)
{
    // One element of an `availability` list. The two payloads must be the texts the online topics
    // carry.
    const auto availability = [](const QString& topic) {
        return QJsonObject{
            {QStringLiteral("topic"), topic},
            {QStringLiteral("payload_available"), QStringLiteral("true")},
            {QStringLiteral("payload_not_available"), QStringLiteral("false")},
        };
    };
    const QString root = config.topicRoot();
    // The unit's name goes in unchanged here, unlike in `entityBase`. As the device identifier it
    // is the same in each message, which is what groups the entities under one device.
    const QString node = QStringLiteral("tavrel_") + config.unit;
    const QString entityBase = entityObjectId(config.unit);
    const QJsonObject device{
        {QStringLiteral("identifiers"), QJsonArray{node}},
        {QStringLiteral("name"), QStringLiteral("ЭЛК ") + config.unit},
        {QStringLiteral("manufacturer"), QStringLiteral("Tavrel")},
        {QStringLiteral("model"), QStringLiteral("ЭЛК")},
        {QStringLiteral("sw_version"), version},
    };
    // The program that published the entity, shown by Home Assistant.
    const QJsonObject origin{
        {QStringLiteral("name"), QStringLiteral("tavrel-unit-gateway")},
        {QStringLiteral("sw_version"), version},
    };
    QList<Message> result;
    for (const Entity& entity : kEntities) {
        const QString object = QLatin1String(entity.object);
        QJsonObject payload{
            {QStringLiteral("unique_id"), node + QLatin1Char('_') + object},
            // The entity id Home Assistant gives it at first ("domain.name").
            {QStringLiteral("default_entity_id"), QLatin1String(entity.component) +
                                                      QLatin1Char('.') + entityBase +
                                                      QLatin1Char('_') + object},
            {QStringLiteral("name"), QLatin1String(entity.name)},
            {QStringLiteral("device_class"), QLatin1String(entity.deviceClass)},
            {QStringLiteral("device"), device},
            {QStringLiteral("origin"), origin},
        };
        if (entity.diagnostic)
            payload.insert(QStringLiteral("entity_category"), QStringLiteral("diagnostic"));
        // Compared as text; comparing the two char pointers would compare addresses.
        const bool binary = QLatin1String(entity.component) == QLatin1String("binary_sensor");
        if (!entity.field) {
            // The online state is the unit's availability itself: never
            // unavailable, but for a site's unit while its gateway is gone
            // (the unit's own topic then still says what it last said).
            payload.insert(QStringLiteral("state_topic"), root + QStringLiteral("/online"));
            // Needed because Home Assistant expects "ON" and "OFF" unless told otherwise.
            payload.insert(QStringLiteral("payload_on"), QStringLiteral("true"));
            payload.insert(QStringLiteral("payload_off"), QStringLiteral("false"));
            if (!gatewayOnlineTopic.isEmpty())
                payload.insert(QStringLiteral("availability"),
                               QJsonArray{availability(gatewayOnlineTopic)});
        } else {
            const QString field = QLatin1String(entity.field);
            payload.insert(QStringLiteral("state_topic"), root + QStringLiteral("/status"));
            // Home Assistant takes either `availability_topic` or an `availability` list, not both
            // in one config, hence the two branches.
            if (gatewayOnlineTopic.isEmpty()) {
                payload.insert(QStringLiteral("availability_topic"),
                               root + QStringLiteral("/online"));
                payload.insert(QStringLiteral("payload_available"), QStringLiteral("true"));
                payload.insert(QStringLiteral("payload_not_available"), QStringLiteral("false"));
            } else {
                payload.insert(QStringLiteral("availability"),
                               QJsonArray{availability(root + QStringLiteral("/online")),
                                          availability(gatewayOnlineTopic)});
                // Without "all" the latest message on either topic would decide alone, and a
                // gateway coming back would make a unit that is offline look available.
                payload.insert(QStringLiteral("availability_mode"), QStringLiteral("all"));
            }
            // The template yields the default "ON" and "OFF", so this branch needs no payload_on
            // or payload_off.
            if (binary) {
                payload.insert(QStringLiteral("value_template"),
                               QStringLiteral("{{ 'ON' if value_json.%1 else 'OFF' }}").arg(field));
            } else {
                payload.insert(QStringLiteral("value_template"),
                               QStringLiteral("{{ value_json.%1 }}").arg(field));
                // Holds for each plain sensor in the table, since all of them are temperatures; a
                // sensor of another kind needs its own unit here.
                payload.insert(QStringLiteral("unit_of_measurement"), QStringLiteral("°C"));
                payload.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
            }
        }
        // The arg() call with several strings fills all places in one pass, so a '%' in the prefix
        // or the unit is not taken for a place. With the prefix "homeassistant" and the unit
        // "Room1" the first topic is homeassistant/sensor/tavrel_Room1/temperature/config.
        result.append(
            Message{QStringLiteral("%1/%2/%3/%4/config")
                        .arg(config.discoveryPrefix, QLatin1String(entity.component), node, object),
                    UnitJson::compact(payload)});
    }
    return result;
}

} // namespace Discovery
