#pragma once

#include <QString>

struct NetworkAddress;

// Why a line to a device server could not be opened or was lost, in words
// an operator can act on. Kept apart from the words for local devices
// (PortOpenFailure): here the cause lies in the network or the server.
namespace NetworkFailure {

enum class Reason {
    HostNotFound,   // the name does not resolve
    Refused,        // nothing listens on that port
    TimedOut,       // no answer from the host at all
    ClosedByServer, // the server ended the connection (busy port, restart)
    Reset,          // the server reset the connection
    NoTelnet,       // rfc2217:// to a server that speaks no Telnet
    NoComPort,      // a Telnet server that refuses RFC 2217
    Setting,        // a line setting refused or answered differently
    Silent,         // an open connection that no longer answers
    Other,
};

struct Finding {
    Reason reason = Reason::Other;
    // What the server said before closing (its own printable words), the
    // setting that went wrong, or the system's words for Other.
    QString detail;
    int seconds = 0; // TimedOut, Silent: how long was waited
};

// The cause and what to check, without the port number: "connection
// refused: nothing listens on port 4001 of 10.0.0.5; check the device
// server's port for the unit's line".
QString words(const NetworkAddress& address, const Finding& finding);

// The operator's text for port `port` whose address could not be opened.
QString describeOpen(int port, const QString& address, const QString& reason);

// Printable ASCII of what a server sent, blanks joined, at most `limit`
// characters: "Port already in use".
QString serverWords(const QByteArray& bytes, int limit = 80);

} // namespace NetworkFailure
