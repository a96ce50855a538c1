#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

struct GatewayConfig;

// Home Assistant's MQTT discovery: one retained config message per entity,
// so that the unit's temperature, thresholds, online state and alarms appear
// there without configuration. Each entity reads the gateway's own topics
// (status, online) and is available while `online` says "true"; for a
// unit of a site, while the gateway's own online topic says "true" as well.
namespace Discovery {

struct Message {
    QString topic; // <prefix>/<component>/tavrel_<unit>/<object>/config
    QByteArray payload;
};

// `gatewayOnlineTopic`: the site gateway's availability (empty for a
// gateway of one unit). The unit's entities are then available while both
// say "true" (availability_mode all), and "Online", which reads the unit's
// own topic, while the gateway's does.
QList<Message> messages(const GatewayConfig& config, const QString& version,
                        const QString& gatewayOnlineTopic = QString());

// The start of the unit's entity ids: "tavrel_" and the name, lower-case,
// with single '_' for what Home Assistant's ids cannot hold; a name that
// had to change gets six hex digits of its own hash, so that two names
// never share ids.
QString entityObjectId(const QString& unit);

} // namespace Discovery
