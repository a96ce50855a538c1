/*
 * Turns the text of a network address into a checked NetworkAddress and formats one for display.
 * The parser takes the text apart from left to right: scheme, forbidden characters, host, then
 * port. The first rule broken ends it, and every refusal goes through one lambda that words the
 * message around the masked text. The order of the checks matters, since it decides which fault
 * the operator is told about and what later steps may rely on.
 */
#include "NetworkAddress.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QRegularExpression>

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(NetworkAddress)
};
} // namespace

namespace {

constexpr int kMaxHostLength = 253;
constexpr int kMaxShownLength = 80;

// Begins with a blank because it is joined straight onto the reason; the full stop comes from the
// message in parse.
QString example()
{
    return Texts::tr(" (for example tcp://192.168.1.20:4001 or rfc2217://[::1]:4002)");
}

// The address as the message shows it: a password never, and not too long.
QString shown(const QString& text)
{
    QString safe = text;
    const qsizetype at = safe.lastIndexOf(QLatin1Char('@'));
    const qsizetype scheme = safe.indexOf(QLatin1String("://"));
    if (at >= 0 && scheme >= 0 && at > scheme)
        safe = safe.left(scheme + 3) + QStringLiteral("…@") + safe.mid(at + 1);
    if (safe.size() > kMaxShownLength)
        safe = safe.left(kMaxShownLength) + QStringLiteral("…");
    return safe;
}

bool validHostName(const QString& host)
{
    // Letters, digits, '-' and '_' in labels parted by dots; no empty label.
    static const QRegularExpression name(
        QStringLiteral("^[A-Za-z0-9_]([A-Za-z0-9_-]{0,62})(\\.[A-Za-z0-9_]([A-Za-z0-9_-]{0,62}))*"
                       "\\.?$"));
    return host.size() <= kMaxHostLength && name.match(host).hasMatch();
}

} // namespace

// An IPv6 host is known by its colons. The brackets keep them apart from the one before the port:
// "::1" with port 4002 gives "[::1]:4002".
QString NetworkAddress::hostAndPort() const
{
    const QString shownHost =
        host.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(host) : host;
    return QStringLiteral("%1:%2").arg(shownHost).arg(port);
}

QString NetworkAddress::text() const
{
    return (kind == Kind::Rfc2217 ? QStringLiteral("rfc2217://") : QStringLiteral("tcp://")) +
           hostAndPort();
}

namespace NetworkAddresses {

bool looksLikeAddress(const QString& text)
{
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    return scheme.match(text.trimmed()).hasMatch();
}

std::optional<NetworkAddress> parse(const QString& input, QString* error)
{
    const QString text = input.trimmed();
    // Both texts go into the message in a single arg call, so a "%2" typed by the operator stays
    // as typed and is not replaced by the reason.
    const auto refuse = [&](const QString& why) -> std::optional<NetworkAddress> {
        if (error)
            *error = Texts::tr("The address \"%1\" %2.").arg(shown(text), why);
        return std::nullopt;
    };

    // Covers both a missing "://" (-1) and one with nothing in front of it (0).
    const qsizetype schemeEnd = text.indexOf(QLatin1String("://"));
    if (schemeEnd <= 0)
        return refuse(Texts::tr("is not a network address") + example());
    const QString scheme = text.left(schemeEnd).toLower();
    NetworkAddress address;
    if (scheme == QLatin1String("tcp") || scheme == QLatin1String("socket"))
        address.kind = NetworkAddress::Kind::Raw;
    else if (scheme == QLatin1String("rfc2217"))
        address.kind = NetworkAddress::Kind::Rfc2217;
    else
        return refuse(Texts::tr("has the unknown kind \"%1://\": use tcp:// (or socket://) "
                                "for raw bytes, rfc2217:// for Telnet with line settings")
                          .arg(shown(text.left(schemeEnd))));

    QString rest = text.mid(schemeEnd + 3);
    if (rest.isEmpty())
        return refuse(Texts::tr("has no host and port") + example());
    for (const QChar c : rest) {
        // Tested ahead of the control characters, since a tab or line break is both and is better
        // reported as a blank.
        if (c.isSpace())
            return refuse(Texts::tr("holds a blank: host and port are written without "
                                    "blanks") +
                          example());
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return refuse(Texts::tr("holds a control character"));
    }
    // Must come before the colons are counted: "user:word@host:1" has two and would otherwise be
    // reported as an IPv6 address without brackets.
    if (rest.contains(QLatin1Char('@')))
        return refuse(Texts::tr("holds a user name or password: a device server's address "
                                "takes none, and the panel does not keep passwords. Write "
                                "only host and port") +
                      example());
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    if (rest.contains(QLatin1Char('/')) || rest.contains(QLatin1Char('?')) ||
        rest.contains(QLatin1Char('#')))
        return refuse(Texts::tr("has more after the port: write only host and port") + example());

    QString host;
    QString portText;
    bool hasPort = false;
    if (rest.startsWith(QLatin1Char('['))) {
        const qsizetype close = rest.indexOf(QLatin1Char(']'));
        if (close < 0)
            return refuse(Texts::tr("has an IPv6 address without its closing \"]\"") + example());
        // For "[::1]:4002" the bracket closes at index 4: host is the 3 characters "::1", after is
        // ":4002" and the port text "4002". With nothing after the bracket, hasPort stays false
        // and the missing port is reported further down.
        host = rest.mid(1, close - 1);
        const QString after = rest.mid(close + 1);
        if (!after.isEmpty() && !after.startsWith(QLatin1Char(':')))
            return refuse(Texts::tr("has \"%1\" after the IPv6 address where \":PORT\" "
                                    "belongs")
                              .arg(shown(after)));
        hasPort = after.startsWith(QLatin1Char(':'));
        portText = after.mid(1);
        QHostAddress ip;
        if (host.isEmpty() || !ip.setAddress(host) ||
            ip.protocol() != QAbstractSocket::IPv6Protocol)
            return refuse(Texts::tr("has \"[%1]\", which is not an IPv6 address").arg(host));
    } else {
        // A host name or IPv4 address leaves room for one colon only, so first and last differ
        // just when there are several, as in "::1:4002".
        const qsizetype colon = rest.lastIndexOf(QLatin1Char(':'));
        if (colon >= 0 && rest.indexOf(QLatin1Char(':')) != colon)
            return refuse(Texts::tr("has an IPv6 address without brackets: write it as "
                                    "rfc2217://[::1]:4002"));
        host = colon >= 0 ? rest.left(colon) : rest;
        hasPort = colon >= 0;
        portText = colon >= 0 ? rest.mid(colon + 1) : QString();
        if (host.isEmpty())
            return refuse(Texts::tr("has no host before the port") + example());
        if (!validHostName(host))
            return refuse(Texts::tr("has \"%1\", which is not a host name or address: "
                                    "letters, digits, '-' and '.' only")
                              .arg(shown(host)));
    }
    if (!hasPort || portText.isEmpty())
        return refuse(Texts::tr("has no port: add \":PORT\", the device server's TCP port "
                                "for the unit's line") +
                      example());
    // The length limit keeps toInt from overflowing, and the digit test refuses signs such as
    // "+80", which toInt would accept. "65536" passes both and is stopped by the range check; that
    // check also makes the cast to quint16 below lossless.
    bool digitsOnly = portText.size() <= 5;
    for (const QChar c : portText)
        digitsOnly = digitsOnly && c >= QLatin1Char('0') && c <= QLatin1Char('9');
    const int port = digitsOnly ? portText.toInt() : -1;
    if (!digitsOnly || port < 1 || port > 65535)
        return refuse(Texts::tr("has the port \"%1\": a port is a number from 1 to 65535")
                          .arg(shown(portText)));
    address.host = host;
    address.port = static_cast<quint16>(port);
    return address;
}

} // namespace NetworkAddresses
