#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <bitset>
#include <optional>

// Telnet (RFC 854) as a device server speaks it, with the COM-PORT-OPTION of
// RFC 2217: the codec both ends share, the panel's network line and the
// simulator's server. No sockets here: bytes in, bytes and commands out.
namespace Telnet {

inline constexpr unsigned char kIac = 255;
inline constexpr unsigned char kDont = 254;
inline constexpr unsigned char kDo = 253;
inline constexpr unsigned char kWont = 252;
inline constexpr unsigned char kWill = 251;
inline constexpr unsigned char kSb = 250;
inline constexpr unsigned char kNop = 241;
inline constexpr unsigned char kSe = 240;

inline constexpr unsigned char kOptionBinary = 0;
inline constexpr unsigned char kOptionEcho = 1;
inline constexpr unsigned char kOptionSuppressGoAhead = 3;
inline constexpr unsigned char kOptionComPort = 44;

// IAC verb option.
QByteArray option(unsigned char verb, unsigned char option);
// Data for the wire: every FF doubled. With `crNul` (a side that has not
// agreed to binary) a CR not followed by LF is followed by NUL.
QByteArray escape(QByteArrayView data, bool crNul = false);

// Splits what the other end sent into data and Telnet commands. Holds an
// unfinished command between calls; a sub-negotiation is kept up to
// kMaxSubnegotiation bytes and the rest of it is counted and dropped, so no
// input, however long or garbled, grows it.
class Decoder {
public:
    static constexpr qsizetype kMaxSubnegotiation = 64;

    struct Event {
        enum class Kind { Option, Subnegotiation, Command };
        Kind kind = Kind::Option;
        unsigned char verb = 0;   // Option: WILL, WONT, DO, DONT; Command: the byte after IAC
        unsigned char option = 0; // Option, Subnegotiation
        QByteArray data;          // Subnegotiation: the bytes after the option, unescaped
        bool cut = false;         // Subnegotiation: longer than the bound, data is its start
    };

    // Decodes from `input` until it ends or `data` holds `maxData` bytes.
    // Data bytes are appended to `data`, commands to `events`. Returns how
    // many bytes of `input` were taken; the rest is for the next call.
    qsizetype decode(QByteArrayView input, QByteArray& data, QList<Event>& events,
                     qsizetype maxData);
    // Drops a NUL that follows a CR (the other end has not agreed to binary).
    void setStripNulAfterCr(bool strip) { m_stripNul = strip; }
    void reset();
    // Sub-negotiation bytes beyond the bound, and bytes that were no command.
    qint64 discarded() const { return m_discarded; }
    // Whether a sub-negotiation is open (begun, its IAC SE not yet seen).
    bool inSubnegotiation() const;

private:
    enum class State { Data, Iac, Verb, SbOption, SbData, SbIac };
    State m_state = State::Data;
    unsigned char m_verb = 0;
    Event m_sb;
    bool m_stripNul = false;
    bool m_afterCr = false;
    qint64 m_discarded = 0;
};

// What one end has answered to an option, to refuse each unknown option
// once only: a flood of requests then brings no flood of answers.
class OptionMemory {
public:
    // True the first time `option` is asked with `verb` (DO or WILL).
    bool firstRequest(unsigned char verb, unsigned char option);
    void reset()
    {
        m_do.reset();
        m_will.reset();
    }

private:
    std::bitset<256> m_do;
    std::bitset<256> m_will;
};

} // namespace Telnet

namespace Rfc2217 {

// COM-PORT-OPTION commands, client to server; the server answers each with
// the same command plus kServerOffset.
enum Command : unsigned char {
    Signature = 0,
    SetBaudRate = 1,
    SetDataSize = 2,
    SetParity = 3,
    SetStopSize = 4,
    SetControl = 5,
    NotifyLineState = 6,
    NotifyModemState = 7,
    FlowControlSuspend = 8,
    FlowControlResume = 9,
    SetLineStateMask = 10,
    SetModemStateMask = 11,
    PurgeData = 12,
};
inline constexpr unsigned char kServerOffset = 100;

// Values of SET-PARITY, SET-STOPSIZE and SET-CONTROL; 0 asks for the current one.
inline constexpr unsigned char kAsk = 0;
inline constexpr unsigned char kParityNone = 1;
inline constexpr unsigned char kParityOdd = 2;
inline constexpr unsigned char kParityEven = 3;
inline constexpr unsigned char kParityMark = 4;
inline constexpr unsigned char kParitySpace = 5;
inline constexpr unsigned char kStopOne = 1;
inline constexpr unsigned char kStopTwo = 2;
inline constexpr unsigned char kStopOneAndHalf = 3;
inline constexpr unsigned char kFlowNone = 1;
inline constexpr unsigned char kFlowXonXoff = 2;
inline constexpr unsigned char kFlowHardware = 3;
inline constexpr unsigned char kDtrAsk = 7;
inline constexpr unsigned char kDtrOn = 8;
inline constexpr unsigned char kDtrOff = 9;

// NOTIFY-MODEMSTATE bits.
inline constexpr unsigned char kModemCd = 0x80;
inline constexpr unsigned char kModemRi = 0x40;
inline constexpr unsigned char kModemDsr = 0x20;
inline constexpr unsigned char kModemCts = 0x10;

// IAC SB COM-PORT-OPTION command value IAC SE, the value escaped.
QByteArray command(unsigned char command, QByteArrayView value);
QByteArray command(unsigned char command, unsigned char value);
// SET-BAUDRATE's value: four bytes, most significant first.
QByteArray baudValue(quint32 baud);
// A four-byte value read back; nothing when `value` is not four bytes long.
std::optional<quint32> readBaud(QByteArrayView value);

// Parity letters of the settings text (e, o, n, m, s) and their values.
unsigned char parityValue(char letter);
char parityLetter(unsigned char value); // 0 when none
// Stop bits as in the settings text ("1", "1.5", "2") and their values.
unsigned char stopValue(const QString& stopBits);
QString stopText(unsigned char value); // empty when none
// The Handshaking value (0 none, 1 Xon/Xoff, 2 RTS, 3 Xon/RTS) as
// SET-CONTROL's outbound flow: one kind only, so Xon/RTS is hardware.
unsigned char flowValue(int handshaking);
QString flowText(unsigned char value);

} // namespace Rfc2217
