#pragma once

#include <QString>

#include <optional>

// A line reached over the network, written where a device goes:
//   tcp://HOST:PORT      raw bytes; the device server owns the line settings
//   socket://HOST:PORT   the same
//   rfc2217://HOST:PORT  Telnet with the COM-PORT-OPTION: the line settings
//                        and DTR are sent to the server
// HOST is a name, an IPv4 address or an IPv6 address in brackets
// ([::1]); PORT is 1 to 65535.
struct NetworkAddress {
    enum class Kind { Raw, Rfc2217 };

    Kind kind = Kind::Raw;
    QString host; // without the brackets of an IPv6 address
    quint16 port = 0;

    // "tcp://host:4001", "rfc2217://[::1]:4002": the form shown to the
    // operator (socket:// is shown as tcp://).
    QString text() const;
    // "host:4001", "[::1]:4002".
    QString hostAndPort() const;
    bool isRfc2217() const { return kind == Kind::Rfc2217; }
};

namespace NetworkAddresses {

// Whether `text` is meant as a network address: it begins with a scheme and
// "://" (blanks around it aside). Such a text is never a device path, so it
// is checked as an address and refused when malformed.
bool looksLikeAddress(const QString& text);

// Reads an address. Returns nothing and sets `error` to what is wrong (in
// words for the operator, naming the text) when it is malformed.
std::optional<NetworkAddress> parse(const QString& text, QString* error = nullptr);

} // namespace NetworkAddresses
