#pragma once

#include <QByteArray>
#include <QString>

class SerialControl;

// Frames on the line: "$", payload, two upper-case hex digits of the
// payload's checksum, CR. Replies may add a line feed.

// XOR of each byte, then a one-bit left rotation of the 8-bit sum.
int ComputeChecksum(const QByteArray& FramePayload);
// The payload's characters count by their byte in the line's code page.
int ComputeChecksum(const QString& FramePayload);

// Upper-case hex, zero-padded to 2, 4 or 6 digits; nothing is cut from a
// value above the width.
QString FormatHex2(qint32 HexValue);
QString FormatHex4(qint32 HexValue);
QString FormatHex6(qint32 HexValue);

// A request field: the value held inside 0..FF, 0..FFFF or 0..FFFFFF (for 2,
// 4 or 6 digits) and formatted, so the field keeps the width the unit reads.
QString formatField(qint32 value, int digits);

// "$" + payload + checksum digits + CR.
QString buildFrame(const QString& FramePayload);

// Writes the frame of the payload to the control in one write when the port
// is open; with the port closed nothing is written. A refused write throws
// SerialError.
void SendFrame(SerialControl& comm, const QString& FramePayload);
