/*
 * Builds and reads the byte sequences of Telnet and of its COM port option, RFC 2217. For sending,
 * option() and command() return whole messages and escape() prepares plain data; for receiving,
 * Decoder splits the stream into data and events and keeps its place between calls, so a sequence
 * may arrive in pieces. The remaining functions translate line settings to and from their codes.
 * Nothing here touches a connection: the caller sends and receives the bytes.
 */
#include "Rfc2217.h"

#include <QCoreApplication>

namespace {
// The texts for people are translated under this context: the panel shows
// them in the user's language, the gateway (which installs no translation)
// in English.
struct Texts {
    Q_DECLARE_TR_FUNCTIONS(Rfc2217)
};
} // namespace

namespace Telnet {

// The result is ready to send; passing it through escape() would double its IAC and turn the
// command into data.
QByteArray option(unsigned char verb, unsigned char option)
{
    QByteArray bytes(3, '\0');
    bytes[0] = static_cast<char>(kIac);
    bytes[1] = static_cast<char>(verb);
    bytes[2] = static_cast<char>(option);
    return bytes;
}

// Doubles each FF, which would otherwise start a command. With `crNul`, a CR not followed by LF
// gets a NUL: "A", CR, "B" becomes "A", CR, NUL, "B". A CR at the very end gets one too, so a CR
// LF pair must come in one call to stay a pair.
QByteArray escape(QByteArrayView data, bool crNul)
{
    QByteArray out;
    out.reserve(data.size() + data.size() / 8 + 4);
    for (qsizetype i = 0; i < data.size(); ++i) {
        const char c = data[i];
        out.append(c);
        if (static_cast<unsigned char>(c) == kIac)
            out.append(c);
        else if (crNul && c == '\r' && (i + 1 >= data.size() || data[i + 1] != '\n'))
            out.append('\0');
    }
    return out;
}

void Decoder::reset()
{
    // Needed before a new stream, or a half-read sequence would swallow its first bytes. The NUL
    // setting and the count of discarded bytes stay.
    m_state = State::Data;
    m_verb = 0;
    m_sb = Event{};
    m_afterCr = false;
}

bool Decoder::inSubnegotiation() const
{
    return m_state == State::SbOption || m_state == State::SbData || m_state == State::SbIac;
}

// Appends to `data` and `events` and returns how many input bytes were used. That is fewer than
// given only when `data` holds `maxData` bytes, earlier content included: with room for 4,
// "abcdef" returns 4, and "ef" must be passed again once there is room.
qsizetype Decoder::decode(QByteArrayView input, QByteArray& data, QList<Event>& events,
                          qsizetype maxData)
{
    qsizetype i = 0;
    for (; i < input.size(); ++i) {
        const auto c = static_cast<unsigned char>(input[i]);
        switch (m_state) {
        case State::Data:
            if (c == kIac) {
                m_state = State::Iac;
                break;
            }
            // Drops the NUL of a CR NUL pair, even when the two arrive in separate calls. Only one
            // is dropped: a second NUL is data.
            if (m_stripNul && m_afterCr && c == 0) {
                m_afterCr = false;
                break;
            }
            if (data.size() >= maxData)
                return i;
            data.append(static_cast<char>(c));
            m_afterCr = c == '\r';
            break;
        case State::Iac:
            if (c == kIac) {
                // An escaped FF is data.
                if (data.size() >= maxData)
                    return i; // taken again from the IAC's successor next time
                data.append(static_cast<char>(c));
                m_afterCr = false;
                m_state = State::Data;
            } else if (c == kWill || c == kWont || c == kDo || c == kDont) {
                m_verb = c;
                m_state = State::Verb;
            } else if (c == kSb) {
                m_sb = Event{};
                m_sb.kind = Event::Kind::Subnegotiation;
                m_state = State::SbOption;
            } else {
                // NOP, GA, DM, AYT and the like: passed on, no data.
                events.append(Event{Event::Kind::Command, c, 0, {}, false});
                m_state = State::Data;
            }
            break;
        case State::Verb:
            events.append(Event{Event::Kind::Option, m_verb, c, {}, false});
            m_state = State::Data;
            break;
        case State::SbOption:
            m_sb.option = c;
            m_state = State::SbData;
            break;
        case State::SbData:
            if (c == kIac) {
                m_state = State::SbIac;
                break;
            }
            if (m_sb.data.size() < kMaxSubnegotiation) {
                m_sb.data.append(static_cast<char>(c));
            } else {
                // Bytes past the limit are counted and dropped while reading goes on, so the
                // closing IAC SE is still found.
                m_sb.cut = true;
                ++m_discarded;
            }
            break;
        case State::SbIac:
            if (c == kSe) {
                events.append(std::exchange(m_sb, Event{}));
                m_state = State::Data;
            } else if (c == kIac) {
                if (m_sb.data.size() < kMaxSubnegotiation) {
                    m_sb.data.append(static_cast<char>(c));
                } else {
                    m_sb.cut = true;
                    ++m_discarded;
                }
                m_state = State::SbData;
            } else {
                // A sub-negotiation ended without IAC SE (a broken peer):
                // what came is given as it is, and the IAC and this byte
                // are read as a command of their own.
                events.append(std::exchange(m_sb, Event{}));
                m_state = State::Iac;
                // Stepping back lets the loop read this byte again: after IAC SB 44 1, the bytes
                // IAC WILL 1 first end the sub-negotiation, then WILL is read as a verb and 1 as
                // its option.
                --i;
            }
            break;
        }
    }
    return i;
}

bool OptionMemory::firstRequest(unsigned char verb, unsigned char option)
{
    // DO and WILL are remembered apart, since one asks this side to use an option and the other
    // offers the peer's use of it.
    std::bitset<256>& seen = verb == kDo ? m_do : m_will;
    if (seen.test(option))
        return false;
    seen.set(option);
    return true;
}

} // namespace Telnet

namespace Rfc2217 {

QByteArray command(unsigned char command, QByteArrayView value)
{
    QByteArray bytes;
    // Room for the six framing bytes and a value made up wholly of FF, which escape() doubles.
    bytes.reserve(8 + 2 * value.size());
    bytes.append(static_cast<char>(Telnet::kIac));
    bytes.append(static_cast<char>(Telnet::kSb));
    bytes.append(static_cast<char>(Telnet::kOptionComPort));
    bytes.append(static_cast<char>(command));
    bytes.append(Telnet::escape(value));
    bytes.append(static_cast<char>(Telnet::kIac));
    bytes.append(static_cast<char>(Telnet::kSe));
    return bytes;
}

QByteArray command(unsigned char commandCode, unsigned char value)
{
    const char byte = static_cast<char>(value);
    return command(commandCode, QByteArrayView(&byte, 1));
}

QByteArray baudValue(quint32 baud)
{
    // High byte first on any machine: 9600 is 0x2580 and gives 00 00 25 80.
    QByteArray value(4, '\0');
    value[0] = static_cast<char>((baud >> 24) & 0xff);
    value[1] = static_cast<char>((baud >> 16) & 0xff);
    value[2] = static_cast<char>((baud >> 8) & 0xff);
    value[3] = static_cast<char>(baud & 0xff);
    return value;
}

std::optional<quint32> readBaud(QByteArrayView value)
{
    if (value.size() != 4)
        return std::nullopt;
    quint32 baud = 0;
    // The cast matters: a plain char of 0x80 may be negative and would set all the higher bits.
    for (const char c : value)
        baud = (baud << 8) | static_cast<unsigned char>(c);
    return baud;
}

unsigned char parityValue(char letter)
{
    // Only these lower-case letters count; anything else means no parity.
    switch (letter) {
    case 'o':
        return kParityOdd;
    case 'e':
        return kParityEven;
    case 'm':
        return kParityMark;
    case 's':
        return kParitySpace;
    default:
        return kParityNone;
    }
}

char parityLetter(unsigned char value)
{
    switch (value) {
    case kParityNone:
        return 'n';
    case kParityOdd:
        return 'o';
    case kParityEven:
        return 'e';
    case kParityMark:
        return 'm';
    case kParitySpace:
        return 's';
    default:
        return 0;
    }
}

unsigned char stopValue(const QString& stopBits)
{
    if (stopBits == QLatin1String("2"))
        return kStopTwo;
    if (stopBits == QLatin1String("1.5"))
        return kStopOneAndHalf;
    return kStopOne;
}

QString stopText(unsigned char value)
{
    switch (value) {
    case kStopOne:
        return QStringLiteral("1");
    case kStopTwo:
        return QStringLiteral("2");
    case kStopOneAndHalf:
        return QStringLiteral("1.5");
    default:
        return {};
    }
}

// 1 gives Xon/Xoff, 2 and above hardware, zero and negative numbers none.
unsigned char flowValue(int handshaking)
{
    if (handshaking == 1)
        return kFlowXonXoff;
    if (handshaking >= 2)
        return kFlowHardware;
    return kFlowNone;
}

QString flowText(unsigned char value)
{
    switch (value) {
    case kFlowNone:
        return Texts::tr("none");
    case kFlowXonXoff:
        return QStringLiteral("Xon/Xoff");
    case kFlowHardware:
        return Texts::tr("RTS/CTS");
    default:
        return Texts::tr("value %1").arg(value);
    }
}

} // namespace Rfc2217
