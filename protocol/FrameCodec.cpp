/*
 * Turns payload text into complete frames and hands them to the serial control. SendFrame calls
 * buildFrame, which appends the checksum in two hex digits; formatField prepares numbers for the
 * payload beforehand.
 */
#include "FrameCodec.h"

#include "CodePage.h"
#include "SerialControl.h"

#include <algorithm>

int ComputeChecksum(const QByteArray& FramePayload)
{
    int checksum = 0;
    for (const char c : FramePayload) {
        checksum ^= static_cast<unsigned char>(c);
        // The top bit is saved before doubling and put back as bit 0: 0x81 doubles to 0x102 and
        // becomes 0x03. The payload "AB" goes 0x41, 0x82, 0xC0, 0x81.
        const bool bit7 = (checksum & 128) != 0;
        checksum *= 2;
        if (bit7)
            checksum |= 1;
        else
            checksum &= 254;
        checksum &= 255;
    }
    return checksum;
}

int ComputeChecksum(const QString& FramePayload)
{
    return ComputeChecksum(CodePage::toBytes(FramePayload));
}

namespace {

// Leading zeros by the first bound the value is below, then its digits.
QString formatPadded(qint32 value, std::initializer_list<std::pair<qint64, const char*>> zeros)
{
    // Bounds must rise, as the first match wins: 0x2F in FormatHex4 fails 16, passes 256 and gives
    // "002F".
    QString text;
    for (const auto& [bound, padding] : zeros) {
        if (value < bound) {
            text = QLatin1String(padding);
            break;
        }
    }
    return text + QString::number(static_cast<quint32>(value), 16).toUpper();
}

} // namespace

QString FormatHex2(qint32 HexValue)
{
    return formatPadded(HexValue, {{16, "0"}});
}

QString FormatHex4(qint32 HexValue)
{
    return formatPadded(HexValue, {{16, "000"}, {256, "00"}, {4096, "0"}});
}

QString FormatHex6(qint32 HexValue)
{
    return formatPadded(
        HexValue, {{16, "00000"}, {256, "0000"}, {4096, "000"}, {65536, "00"}, {1048576, "0"}});
}

QString formatField(qint32 value, int digits)
{
    const qint32 top = digits >= 6 ? 0xFFFFFF : digits >= 4 ? 0xFFFF : 0xFF;
    // Clamped, not cut: with two digits, 300 becomes "FF" and -5 becomes "00".
    const qint32 held = std::clamp(value, 0, top);
    if (digits >= 6)
        return FormatHex6(held);
    if (digits >= 4)
        return FormatHex4(held);
    return FormatHex2(held);
}

QString buildFrame(const QString& FramePayload)
{
    return QLatin1Char('$') + FramePayload + FormatHex2(ComputeChecksum(FramePayload)) +
           QLatin1Char('\r');
}

void SendFrame(SerialControl& comm, const QString& FramePayload)
{
    const QString frame = buildFrame(FramePayload);
    if (comm.PortOpen())
        comm.Output(frame);
}
