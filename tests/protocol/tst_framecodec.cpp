/*
 * Checks the text framing of the unit's protocol with fixed examples: the checksum over a payload,
 * hexadecimal fields of two, four and six digits, and a complete poll frame built from both. The
 * plain formatters and the range-limited one are tested apart because they treat values too large
 * for the field differently.
 */
#include "FrameCodec.h"

#include <QtTest>

class FrameCodecTest : public QObject {
    Q_OBJECT
private slots:
    void checksum_data();
    void checksum();
    void formatters_data();
    void formatters();
    void fieldsHeldInRange_data();
    void fieldsHeldInRange();
    void statusPollFrame();
};

// The expected values fit a sum that starts at 0 and, for each byte, is XORed with it and rotated
// left by one within eight bits. For "c ": 0x63 becomes 0xC6, XOR 0x20 gives 0xE6, which rotates
// to 0xCD, or 205.
void FrameCodecTest::checksum_data()
{
    QTest::addColumn<QString>("payload");
    QTest::addColumn<int>("expected");
    QTest::newRow("status poll") << "c " << 205;
    QTest::newRow("empty payload") << "" << 0;
    // 0x61 simply doubles to 0xC2, or 194, as no top bit has to come round to bit 0.
    QTest::newRow("bit 7 clear, no wrap") << "a" << 194;
    QTest::newRow("short status reply") << "c 12" << 151;
    // Worked example of the status reply: letter, separator and 72 data characters.
    QTest::newRow("full status reply")
        << "c +00EB 06 32 03 05 00C8 00FA 15 000E10 000258 012C      21/11/10 09:05:03" << 0x8D;
    // Cyrillic counts by its byte in the code page (Ж is 0xC6).
    QTest::newRow("non-ASCII character") << QString::fromUtf8("Ж") << 0x8D;
}

void FrameCodecTest::checksum()
{
    QFETCH(QString, payload);
    QFETCH(int, expected);
    QCOMPARE(ComputeChecksum(payload), expected);
}

void FrameCodecTest::formatters_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("expected");
    // Builds the row name from width and value, so each call gets its own label.
    const auto row = [](int width, int value, const char* text) {
        QTest::addRow("hex%d of %d", width, value) << width << value << QString::fromLatin1(text);
    };
    row(2, 0, "00");
    row(2, 15, "0F");
    row(2, 16, "10");
    row(2, 171, "AB");
    row(2, 255, "FF");
    // The width is a minimum: a value too large for it gets another digit and is not cut, as with
    // 65536 and 16777216 below.
    row(2, 256, "100");
    row(4, 0, "0000");
    row(4, 15, "000F");
    row(4, 16, "0010");
    row(4, 255, "00FF");
    row(4, 256, "0100");
    row(4, 4095, "0FFF");
    row(4, 4096, "1000");
    row(4, 65535, "FFFF");
    row(4, 65536, "10000");
    row(6, 15, "00000F");
    row(6, 16, "000010");
    row(6, 3600, "000E10");
    row(6, 65536, "010000");
    row(6, 1048575, "0FFFFF");
    row(6, 1048576, "100000");
    row(6, 16777215, "FFFFFF");
    row(6, 16777216, "1000000");
}

void FrameCodecTest::formatters()
{
    QFETCH(int, width);
    QFETCH(int, value);
    QFETCH(QString, expected);
    // Any width other than 2 or 4 goes to FormatHex6, so a row with a new width would need its own
    // branch.
    const QString text = width == 2   ? FormatHex2(value)
                         : width == 4 ? FormatHex4(value)
                                      : FormatHex6(value);
    QCOMPARE(text, expected);
}

// Unlike the formatters above, formatField keeps the width fixed: negatives become 0 and large
// values stop at the highest the digits can hold. With two digits 300 becomes 255, or FF.
void FrameCodecTest::fieldsHeldInRange_data()
{
    QTest::addColumn<int>("digits");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("flash count -2") << 2 << -2 << "00";
    QTest::newRow("flash count 300") << 2 << 300 << "FF";
    QTest::newRow("delay -10") << 4 << -10 << "0000";
    QTest::newRow("threshold 70000") << 4 << 70000 << "FFFF";
    QTest::newRow("period -600") << 6 << -600 << "000000";
    QTest::newRow("period 2^24") << 6 << 16777216 << "FFFFFF";
    QTest::newRow("in range") << 6 << 3600 << "000E10";
}

void FrameCodecTest::fieldsHeldInRange()
{
    QFETCH(int, digits);
    QFETCH(int, value);
    QFETCH(QString, expected);
    // The value comes first in the call, though the columns list the digits first; both are int,
    // so a swap would still compile.
    QCOMPARE(formatField(value, digits), expected);
}

void FrameCodecTest::statusPollFrame()
{
    // The frame is "$", the payload, its checksum as two hex digits (205 is CD) and a closing CR.
    const QString frame = buildFrame(QStringLiteral("c "));
    QCOMPARE(frame, QStringLiteral("$c CD\r"));
    QVERIFY(!frame.contains(QLatin1Char('\n')));
}

QTEST_GUILESS_MAIN(FrameCodecTest)
#include "tst_framecodec.moc"
