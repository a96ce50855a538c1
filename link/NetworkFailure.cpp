/*
 * Words the failures of a network line for the operator. A Finding is turned into a phrase by its
 * reason, filled with the address and, where the reason calls for them, the seconds waited or the
 * detail text. The phrases carry no final full stop, since describeOpen sets its reason in the
 * middle of a sentence and adds one. Raw bytes can be made fit for such a message by serverWords.
 */
#include "NetworkFailure.h"

#include "NetworkAddress.h"

#include <QCoreApplication>

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(NetworkFailure)
};
} // namespace

namespace NetworkFailure {

QString words(const NetworkAddress& address, const Finding& finding)
{
    // Carries its own leading blank, so the phrases that use it read properly with or without a
    // detail.
    const QString said = finding.detail.isEmpty()
                             ? QString()
                             : Texts::tr(" (the server said \"%1\")").arg(finding.detail);
    switch (finding.reason) {
    case Reason::HostNotFound:
        return Texts::tr("host \"%1\" not found: check its name, or write its IP address")
            .arg(address.host);
    case Reason::Refused:
        return Texts::tr("connection refused: nothing listens on port %1 of %2; check the "
                         "device server's TCP port for the unit's line, and that its "
                         "service runs")
            .arg(address.port)
            .arg(address.host);
    case Reason::TimedOut:
        return Texts::tr("no answer from %1 within %2 s: the network or a firewall stops "
                         "the connection, or the host is off")
            .arg(address.host)
            .arg(finding.seconds);
    case Reason::ClosedByServer:
        return Texts::tr("the device server closed the connection%1: another client holds "
                         "the unit's port, or the server restarted")
            .arg(said);
    case Reason::Reset:
        return Texts::tr("the device server reset the connection%1: another client holds "
                         "the unit's port, or the server restarted")
            .arg(said);
    case Reason::NoTelnet:
        // arg replaces every %1 at once, so host and port appear in both places and the seconds
        // then go to %2.
        return Texts::tr("no Telnet answer from %1 within %2 s: the port may serve raw "
                         "bytes; write tcp://%1 instead, or set the server's port to "
                         "RFC 2217")
            .arg(address.hostAndPort())
            .arg(finding.seconds);
    case Reason::NoComPort:
        return Texts::tr("the device server at %1 refuses RFC 2217 (it takes no line "
                         "settings): write tcp://%1 and set the line on the server, or "
                         "turn RFC 2217 on for its port")
            .arg(address.hostAndPort());
    case Reason::Setting:
        // The detail completes the sentence, so it has to begin with a verb.
        return Texts::tr("the device server %1").arg(finding.detail);
    case Reason::Silent:
        return Texts::tr("no answer from the device server for %1 s: the connection is "
                         "taken as broken (the network cut, or the server restarted)")
            .arg(finding.seconds);
    case Reason::Other:
        break;
    }
    // Reached for Reason::Other: the detail stands alone as the phrase, and the general words
    // cover an empty one.
    return finding.detail.isEmpty() ? Texts::tr("the connection failed") : finding.detail;
}

QString describeOpen(int port, const QString& address, const QString& reason)
{
    // Address and reason are filled in by one call, so a "%3" inside the address is not taken for
    // the reason's place.
    return Texts::tr("Cannot open port %1 (%2): %3.").arg(port).arg(address, reason);
}

// Reduces bytes to one line of printable ASCII. A run of blanks and line breaks becomes one blank,
// written only when a further character follows: "\r\nport  busy\r\n" gives "port busy". Other
// bytes, those from 0x80 up included, are dropped without leaving a gap.
QString serverWords(const QByteArray& bytes, int limit)
{
    QString text;
    bool blank = false;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x21 && u < 0x7f) {
            if (blank && !text.isEmpty())
                text += QLatin1Char(' ');
            blank = false;
            text += QLatin1Char(c);
        } else if (u == ' ' || u == '\r' || u == '\n' || u == '\t') {
            blank = true;
        }
        // One pass can add a blank and a character, so the text may exceed the limit by one: with
        // limit 5, "port x" grows from 4 to 6 characters. The final left cuts it back.
        if (text.size() >= limit)
            break;
    }
    return text.left(limit);
}

} // namespace NetworkFailure
