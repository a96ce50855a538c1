/*
 * Checks how fixed-column device replies become numbers and then display texts. A status reply
 * goes through decodeStatusReply into a DeviceState, and panelTexts turns that state, the raw
 * reply and a locale into the indexed strings compared here; a record reply goes straight to row
 * texts through decodeRecordReply. The helpers for hex fields, tenths, quotients and LED bits are
 * also tested directly, so a failure there can be told from a wrong column. Tests share only
 * constants, each building its own state and reply.
 */
#include "StatusDecoding.h"

#include <QtTest>

namespace {

// The status reply of the unit's worked example, 72 data characters.
const QString kWorkedExample =
    QStringLiteral("+00EB 06 32 03 05 00C8 00FA 15 000E10 000258 012C      21/11/10 09:05:03");

// A status reply with the given fields and blanks elsewhere.
QString statusReply(const QString& sign, const QString& temperature, const QString& bits)
{
    // Fields that are not replaced keep the worked example's values: the flash count stays 06, for
    // instance. Each replacement must be exactly as long as what it replaces, or the later fields
    // move out of their columns.
    QString data = kWorkedExample;
    data.replace(0, 1, sign);
    data.replace(1, 4, temperature);
    // QString counts from 0 while the decoder's columns count from 1, so index 28 is column 29,
    // where the example holds 15.
    data.replace(28, 2, bits);
    return data;
}

// Fixed locales make the expected decimal separator independent of the machine's settings.
const QLocale kRussian(QLocale::Russian, QLocale::Russia);
const QLocale kEnglish(QLocale::English, QLocale::UnitedStates);

} // namespace

// Qt Test runs each private slot as a test and pairs it with the slot of the same name ending in
// _data, whose rows it repeats the test for. A renamed test therefore needs its _data slot renamed
// too.
class TestStatusDecoding : public QObject {
    Q_OBJECT
private slots:
    void workedExample_data();
    void workedExample();
    void workedExampleFields();
    void statusLines_data();
    void statusLines();
    void durations_data();
    void durations();
    void temperatureSign_data();
    void temperatureSign();
    void tenthsPatterns_data();
    void tenthsPatterns();
    void plainQuotients_data();
    void plainQuotients();
    void flashCountShowsHalf();
    void fourDigitFieldsArePositive();
    void shortReplyReadsZeros();
    void hexFields_data();
    void hexFields();
    void ledTexts_data();
    void ledTexts();
    void recordReply_data();
    void recordReply();
};

void TestStatusDecoding::workedExample_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("separator");
    QTest::newRow("russian-comma") << kRussian << QStringLiteral(",");
    QTest::newRow("english-point") << kEnglish << QStringLiteral(".");
}

void TestStatusDecoding::workedExample()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, separator);
    DeviceState state;
    decodeStatusReply(kWorkedExample, state);
    // The state's clock is given a different time from the one in the reply, so texts 8 and 2 show
    // which source each comes from: 8 from the state, 2 from columns 56-72 of the raw reply.
    state.ClockText = QStringLiteral("01/02/03 04:05:06");
    const PanelTexts texts = panelTexts(state, kWorkedExample, locale);
    // Takes its text by value, so one expectation written with a point serves both locale rows.
    const auto withSeparator = [&separator](QString text) {
        return text.replace(QLatin1Char('.'), separator);
    };
    // 00EB is 235 tenths, hence 23.5; likewise the thresholds 00FA (250) and 00C8 (200) give 25.0
    // and 20.0, keeping the final zero.
    QCOMPARE(texts[0], withSeparator(QStringLiteral("23.5")));
    QCOMPARE(texts[1], QStringLiteral("3"));
    // Stays the same in both locales, as the date and time are taken over as text.
    QCOMPARE(texts[2], QStringLiteral("21/11/10 09:05:03"));
    QCOMPARE(texts[3], withSeparator(QStringLiteral("25.0")));
    QCOMPARE(texts[4], QStringLiteral("300"));
    // The pause is in hundredths: 32 hex is 50, shown as 0.5 without padding.
    QCOMPARE(texts[5], withSeparator(QStringLiteral("0.5")));
    QCOMPARE(texts[6], withSeparator(QStringLiteral("20.0")));
    // 000E10 is 3600 seconds, one hour; the counter below, 000258, is 600 seconds, ten minutes.
    QCOMPARE(texts[7], QStringLiteral("0 д 01 ч 00 м 00 с"));
    QCOMPARE(texts[8], QStringLiteral("01/02/03 04:05:06"));
    QCOMPARE(texts[9], QStringLiteral("0 д 00 ч 10 м 00 с"));
    // The blank after the last word belongs to the expected text, since QCOMPARE matches exactly.
    QCOMPARE(texts[10], QStringLiteral("ОСНОВНОЙ РАБОТА ТРЕВОГА_С "));
    QCOMPARE(texts[11], QStringLiteral("РЕЗЕРВНЫЙ СТОП ОК"));
}

void TestStatusDecoding::workedExampleFields()
{
    DeviceState state;
    // Both fields are set before decoding, so a decoder that reset the whole state would fail the
    // last two checks. 77 equals none of the values decoded from the reply.
    state.SeenRecordIndex = kNoRecordSeen;
    state.NewUpperThreshold = 77;
    decodeStatusReply(kWorkedExample, state);
    QCOMPARE(state.Temperature, 235);
    QCOMPARE(state.FlashCount, 6);
    QCOMPARE(state.FlashPause, 50);
    QCOMPARE(state.LastRecordIndex, 3);
    QCOMPARE(state.RecordCount, 5);
    QCOMPARE(state.LowerThreshold, 200);
    QCOMPARE(state.UpperThreshold, 250);
    QCOMPARE(state.StatusBits, 0x15);
    QCOMPARE(state.RotationPeriod, 3600);
    QCOMPARE(state.RotationCounter, 600);
    QCOMPARE(state.OverheatDelay, 300);
    // Decoding leaves what the reply does not carry.
    QCOMPARE(state.SeenRecordIndex, kNoRecordSeen);
    QCOMPARE(state.NewUpperThreshold, 77);
}

void TestStatusDecoding::statusLines_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<QString>("line1");
    QTest::addColumn<QString>("line2");
    // Bits 1, 4 and 16 act on the first line, 2, 8 and 32 on the second, and 64 on both. The
    // closing ОК stands only where neither alarm word does.
    QTest::newRow("none") << 0 << QStringLiteral("РЕЗЕРВНЫЙ СТОП ОК")
                          << QStringLiteral("РЕЗЕРВНЫЙ СТОП ОК");
    // 0x15 is 1+4+16, so the second line must stay at its idle text; 0x2A in the next row is
    // 2+8+32 and mirrors this.
    QTest::newRow("1+4+16") << 0x15 << QStringLiteral("ОСНОВНОЙ РАБОТА ТРЕВОГА_С ")
                            << QStringLiteral("РЕЗЕРВНЫЙ СТОП ОК");
    QTest::newRow("2+8+32") << 0x2A << QStringLiteral("РЕЗЕРВНЫЙ СТОП ОК")
                            << QStringLiteral("ОСНОВНОЙ РАБОТА ТРЕВОГА_С ");
    QTest::newRow("64-alone") << 64 << QStringLiteral("РЕЗЕРВНЫЙ СТОП ТРЕВОГА_Т")
                              << QStringLiteral("РЕЗЕРВНЫЙ СТОП ТРЕВОГА_Т");
    // Bit 1 without 4 and 16 adds only ТРЕВОГА_С, which shows that this alarm does not depend on
    // the first two words.
    QTest::newRow("1+64") << 65 << QStringLiteral("РЕЗЕРВНЫЙ СТОП ТРЕВОГА_С ТРЕВОГА_Т")
                          << QStringLiteral("РЕЗЕРВНЫЙ СТОП ТРЕВОГА_Т");
    QTest::newRow("128-ignored") << 128 << QStringLiteral("РЕЗЕРВНЫЙ СТОП ОК")
                                 << QStringLiteral("РЕЗЕРВНЫЙ СТОП ОК");
    QTest::newRow("all") << 0xFF << QStringLiteral("ОСНОВНОЙ РАБОТА ТРЕВОГА_С ТРЕВОГА_Т")
                         << QStringLiteral("ОСНОВНОЙ РАБОТА ТРЕВОГА_С ТРЕВОГА_Т");
}

void TestStatusDecoding::statusLines()
{
    QFETCH(int, bits);
    QFETCH(QString, line1);
    QFETCH(QString, line2);
    // Through the reply, so the field position is checked too.
    DeviceState state;
    // Padding to two digits keeps the later columns in place: 0 becomes 00. The digits come out in
    // lower case, 0x2A as 2a, so these rows also need the decoder to accept lower-case hex.
    decodeStatusReply(statusReply(QStringLiteral("+"), QStringLiteral("00EB"),
                                  QStringLiteral("%1").arg(bits, 2, 16, QLatin1Char('0'))),
                      state);
    // An empty reply is enough here because the two status lines are built from the decoded state.
    const PanelTexts texts = panelTexts(state, {}, kEnglish);
    QCOMPARE(texts[10], line1);
    QCOMPARE(texts[11], line2);
}

void TestStatusDecoding::durations_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << QStringLiteral("000000") << QStringLiteral("0 д 00 ч 00 м 00 с");
    // 0x015F90 is 90000 seconds: 86400 for the day and 3600 for the hour.
    QTest::newRow("90000") << QStringLiteral("015F90") << QStringLiteral("1 д 01 ч 00 м 00 с");
    QTest::newRow("one-day-less-1s")
        << QStringLiteral("01517F") << QStringLiteral("0 д 23 ч 59 м 59 с");
    // 16777215 seconds is 194 days (16761600) plus 15615 seconds, which is 4 h 20 min 15 s. Days
    // are neither padded nor wrapped, while the other parts have two digits.
    QTest::newRow("maximum-FFFFFF")
        << QStringLiteral("FFFFFF") << QStringLiteral("194 д 04 ч 20 м 15 с");
    QTest::newRow("lower-case") << QStringLiteral("000e10") << QStringLiteral("0 д 01 ч 00 м 00 с");
}

void TestStatusDecoding::durations()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    // The same field in the period (32-37) and the counter (39-44).
    QString reply = kWorkedExample;
    // The same value in both fields shows that texts 7 and 9 are formatted alike; index 31 is
    // column 32 and index 38 is column 39.
    reply.replace(31, 6, field);
    reply.replace(38, 6, field);
    DeviceState state;
    decodeStatusReply(reply, state);
    const PanelTexts texts = panelTexts(state, reply, kEnglish);
    QCOMPARE(texts[7], text);
    QCOMPARE(texts[9], text);
}

void TestStatusDecoding::temperatureSign_data()
{
    QTest::addColumn<QString>("sign");
    QTest::addColumn<QString>("magnitude");
    QTest::addColumn<int>("temperature");
    QTest::addColumn<QString>("text");
    // The sign is a separate character before an unsigned magnitude. Only a minus negates; a blank
    // or another character reads as positive.
    QTest::newRow("minus-0005") << "-"
                                << "0005" << -5 << "-00.5";
    QTest::newRow("plus-04D2") << "+"
                               << "04D2" << 1234 << "123.4";
    QTest::newRow("blank-positive") << " "
                                    << "00EB" << 235 << "23.5";
    QTest::newRow("other-sign-positive") << "x"
                                         << "00EB" << 235 << "23.5";
    // An integer zero has no sign, so the minus disappears from the text.
    QTest::newRow("minus-zero") << "-"
                                << "0000" << 0 << "00.0";
    // FFFF is read as 65535 and then negated; as a 16-bit two's complement number it would have
    // been -1.
    QTest::newRow("minus-large") << "-"
                                 << "FFFF" << -65535 << "-6553.5";
}

void TestStatusDecoding::temperatureSign()
{
    QFETCH(QString, sign);
    QFETCH(QString, magnitude);
    QFETCH(int, temperature);
    QFETCH(QString, text);
    DeviceState state;
    const QString reply = statusReply(sign, magnitude, QStringLiteral("00"));
    decodeStatusReply(reply, state);
    QCOMPARE(state.Temperature, temperature);
    QCOMPARE(panelTexts(state, reply, kEnglish)[0], text);
}

void TestStatusDecoding::tenthsPatterns_data()
{
    QTest::addColumn<int>("tenths");
    QTest::addColumn<QString>("english");
    QTest::addColumn<QString>("russian");
    // At least two digits stand before the separator, and one always follows it. The sign is not
    // counted in that width, as -00.5 in the temperature rows shows.
    QTest::newRow("5-tenths") << 5 << "00.5"
                              << "00,5";
    QTest::newRow("zero") << 0 << "00.0"
                          << "00,0";
    QTest::newRow("whole") << 250 << "25.0"
                           << "25,0";
    QTest::newRow("three-digits") << 1234 << "123.4"
                                  << "123,4";
    QTest::newRow("negative") << -123 << "-12.3"
                              << "-12,3";
}

void TestStatusDecoding::tenthsPatterns()
{
    QFETCH(int, tenths);
    QFETCH(QString, english);
    QFETCH(QString, russian);
    QCOMPARE(tenthsText(tenths, kEnglish), english);
    QCOMPARE(tenthsText(tenths, kRussian), russian);
}

void TestStatusDecoding::plainQuotients_data()
{
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("divisor");
    QTest::addColumn<QString>("text");
    // Unlike the tenths format, this one neither pads nor keeps trailing zeros: 100/100 gives 1,
    // and 5/100 gives 0.05.
    QTest::newRow("pause-50") << 50 << 100 << "0.5";
    QTest::newRow("pause-100") << 100 << 100 << "1";
    QTest::newRow("pause-5") << 5 << 100 << "0.05";
    QTest::newRow("pause-255") << 255 << 100 << "2.55";
    QTest::newRow("pause-0") << 0 << 100 << "0";
    QTest::newRow("tenths-235") << 235 << 10 << "23.5";
    QTest::newRow("tenths-230") << 230 << 10 << "23";
    QTest::newRow("negative") << -5 << 10 << "-0.5";
}

void TestStatusDecoding::plainQuotients()
{
    QFETCH(int, value);
    QFETCH(int, divisor);
    QFETCH(QString, text);
    QCOMPARE(plainQuotientText(value, divisor, kEnglish), text);
    // The Russian expectation is derived from the English one, so the two may differ only in the
    // separator.
    QCOMPARE(plainQuotientText(value, divisor, kRussian),
             QString(text).replace(QLatin1Char('.'), QLatin1Char(',')));
}

void TestStatusDecoding::flashCountShowsHalf()
{
    QString reply = kWorkedExample;
    reply.replace(6, 2, QStringLiteral("07"));
    DeviceState state;
    decodeStatusReply(reply, state);
    // The state keeps the raw count of 7; the halving happens only in the text, where 7/2 is cut
    // down to 3.
    QCOMPARE(state.FlashCount, 7);
    QCOMPARE(panelTexts(state, reply, kEnglish)[1], QStringLiteral("3"));
}

void TestStatusDecoding::fourDigitFieldsArePositive()
{
    QString reply = kWorkedExample;
    // The top bit must not act as a sign: 8000 is 32768, shown as 3276.8, not a negative
    // threshold. Indices 18, 23 and 45 are columns 19, 24 and 46.
    reply.replace(18, 4, QStringLiteral("8000"));
    reply.replace(23, 4, QStringLiteral("FFFF"));
    reply.replace(45, 4, QStringLiteral("FFFF"));
    DeviceState state;
    decodeStatusReply(reply, state);
    QCOMPARE(state.LowerThreshold, 0x8000);
    QCOMPARE(state.UpperThreshold, 0xFFFF);
    QCOMPARE(state.OverheatDelay, 0xFFFF);
    const PanelTexts texts = panelTexts(state, reply, kEnglish);
    QCOMPARE(texts[6], QStringLiteral("3276.8"));
    QCOMPARE(texts[3], QStringLiteral("6553.5"));
    QCOMPARE(texts[4], QStringLiteral("65535"));
}

void TestStatusDecoding::shortReplyReadsZeros()
{
    // Only the temperature and the flash count; the rest is missing.
    const QString reply = QStringLiteral("-0010 0A\r\n");
    DeviceState state;
    // Values other than zero beforehand show that missing fields are overwritten with 0 rather
    // than left from an earlier reply.
    state.RecordCount = 9;
    state.LastRecordIndex = 9;
    decodeStatusReply(reply, state);
    // 0010 is hex, so the magnitude is 16 and the text -01.6.
    QCOMPARE(state.Temperature, -16);
    QCOMPARE(state.FlashCount, 10);
    // The pause's column 10 holds the line feed here, which is not a hex digit, so it reads 0 just
    // as the fields past the end do.
    QCOMPARE(state.FlashPause, 0);
    QCOMPARE(state.LastRecordIndex, 0);
    QCOMPARE(state.RecordCount, 0);
    QCOMPARE(state.RotationPeriod, 0);
    QCOMPARE(state.OverheatDelay, 0);
    const PanelTexts texts = panelTexts(state, reply, kEnglish);
    QCOMPARE(texts[0], QStringLiteral("-01.6"));
    QCOMPARE(texts[2], QString()); // no unit clock in the reply
    QCOMPARE(texts[7], QStringLiteral("0 д 00 ч 00 м 00 с"));

    // An empty reply decodes too.
    DeviceState empty;
    decodeStatusReply(QString(), empty);
    QCOMPARE(empty.Temperature, 0);
    // With no characters at all, the status bits read 0 and give the idle line.
    QCOMPARE(panelTexts(empty, QString(), kEnglish)[10], QStringLiteral("РЕЗЕРВНЫЙ СТОП ОК"));
}

void TestStatusDecoding::hexFields_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("value");
    // Positions count from 1, so 2 skips the sign.
    QTest::newRow("upper-case digits") << "+00EB" << 2 << 4 << 0xEB;
    QTest::newRow("lower-case digits") << "+00eb" << 2 << 4 << 0xEB;
    // Digits read before the stop are not scaled up to the field's width: 1G23 gives 1, not
    // 0x1000.
    QTest::newRow("non-hex in the middle ends the number") << "+1G23" << 2 << 4 << 1;
    QTest::newRow("non-hex first reads 0") << "+G123" << 2 << 4 << 0;
    QTest::newRow("blank in the middle ends the number") << "12 4" << 1 << 4 << 0x12;
    QTest::newRow("field cut short by the end") << "+0E" << 2 << 4 << 0xE;
    QTest::newRow("field beyond the end reads 0") << "+0" << 4 << 2 << 0;
    QTest::newRow("only the field's width is read") << "FF12" << 1 << 2 << 0xFF;
}

void TestStatusDecoding::hexFields()
{
    QFETCH(QString, text);
    QFETCH(int, position);
    QFETCH(int, width);
    QFETCH(int, value);
    QCOMPARE(readHexField(text, position, width), value);
}

void TestStatusDecoding::ledTexts_data()
{
    QTest::addColumn<int>("bits");
    QTest::addColumn<QString>("text");
    // The high four bits belong to К2 and the low four to К1, each written from the highest bit
    // down: 0x81 gives 1000 and 0001.
    QTest::newRow("81") << 0x81 << QStringLiteral("К2: 1000 К1: 0001");
    QTest::newRow("A5") << 0xA5 << QStringLiteral("К2: 1010 К1: 0101");
    QTest::newRow("00") << 0x00 << QStringLiteral("К2: 0000 К1: 0000");
    QTest::newRow("FF") << 0xFF << QStringLiteral("К2: 1111 К1: 1111");
    QTest::newRow("5A") << 0x5A << QStringLiteral("К2: 0101 К1: 1010");
}

void TestStatusDecoding::ledTexts()
{
    QFETCH(int, bits);
    QFETCH(QString, text);
    QCOMPARE(ledText(bits), text);
}

void TestStatusDecoding::recordReply_data()
{
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("leds");
    QTest::addColumn<QString>("temperature");
    // Date and time are copied from columns 1-8 and 10-17, the LED byte is at 19-20, and the sign
    // at 22 stands before four hex digits.
    QTest::newRow("plus-00EB-point")
        << QStringLiteral("21/11/10 09:05:03 81 +00EB\r\n") << kEnglish
        << QStringLiteral("21/11/10") << QStringLiteral("09:05:03")
        << QStringLiteral("К2: 1000 К1: 0001") << QStringLiteral("+23.5");
    QTest::newRow("plus-00EB-comma")
        << QStringLiteral("21/11/10 09:05:03 A5 +00EB\r\n") << kRussian
        << QStringLiteral("21/11/10") << QStringLiteral("09:05:03")
        << QStringLiteral("К2: 1010 К1: 0101") << QStringLiteral("+23,5");
    // 00E6 is 230, so the text is +23 without a decimal part, and the plus is shown, unlike in the
    // status texts. The reply has no line ending, so decoding does not depend on one.
    QTest::newRow("plus-00E6-whole")
        << QStringLiteral("01/01/11 00:00:00 00 +00E6") << kRussian << QStringLiteral("01/01/11")
        << QStringLiteral("00:00:00") << QStringLiteral("К2: 0000 К1: 0000")
        << QStringLiteral("+23");
    QTest::newRow("minus-shown-as-is")
        << QStringLiteral("01/01/11 00:00:00 00 -0005") << kEnglish << QStringLiteral("01/01/11")
        << QStringLiteral("00:00:00") << QStringLiteral("К2: 0000 К1: 0000")
        << QStringLiteral("-0.5");
    // A reply ending after the date gives an empty time, LED bits of 0 and a temperature of 0 with
    // no sign in front.
    QTest::newRow("short") << QStringLiteral("01/01/11") << kEnglish << QStringLiteral("01/01/11")
                           << QString() << QStringLiteral("К2: 0000 К1: 0000")
                           << QStringLiteral("0");
}

void TestStatusDecoding::recordReply()
{
    QFETCH(QString, reply);
    QFETCH(QLocale, locale);
    const RecordRowTexts row = decodeRecordReply(reply, locale);
    // QTEST compares with the current row's column of that name, so no QFETCH is needed, but the
    // column's type must match the field's.
    QTEST(row.date, "date");
    QTEST(row.time, "time");
    QTEST(row.leds, "leds");
    QTEST(row.temperature, "temperature");
}

// Runs on a core application without a GUI, so no display is needed. The moc file included after
// it is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestStatusDecoding)
#include "tst_statusdecoding.moc"
