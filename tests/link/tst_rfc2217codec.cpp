#include "Rfc2217.h"

#include <QtTest>

// The Telnet codec both ends of a device server line share: data with FF
// bytes both ways, commands split anywhere, and garbage that must not grow
// what is held.
class Rfc2217CodecTest : public QObject {
    Q_OBJECT
private slots:
    void escapeRoundTrip_data();
    void escapeRoundTrip();
    void commandsAmongData();
    void splitAtEveryByte();
    void fullReaderStopsAndResumes();
    void unendedSubnegotiationIsBounded();
    void megabyteOfIac();
    void subnegotiationWithoutSe();
    void crNulWithoutBinary();
    void unknownOptionsRefusedOnce();
    void comPortCommands();
};

using Event = Telnet::Decoder::Event;

namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (const int v : values)
        out.append(static_cast<char>(v));
    return out;
}

} // namespace

void Rfc2217CodecTest::escapeRoundTrip_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("plain frame") << QByteArray("$c 63\r") << QByteArray("$c 63\r");
    QTest::newRow("one FF") << bytes({'a', 0xff, 'b'}) << bytes({'a', 0xff, 0xff, 'b'});
    QTest::newRow("FF at the end") << bytes({'a', 0xff}) << bytes({'a', 0xff, 0xff});
    QTest::newRow("FF FF") << bytes({0xff, 0xff}) << bytes({0xff, 0xff, 0xff, 0xff});
    QTest::newRow("FE and F0 are data") << bytes({0xfe, 0xf0, 0xfa}) << bytes({0xfe, 0xf0, 0xfa});
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void Rfc2217CodecTest::escapeRoundTrip()
{
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, wire);
    QCOMPARE(Telnet::escape(data), wire);
    Telnet::Decoder decoder;
    QByteArray decoded;
    QList<Event> events;
    QCOMPARE(decoder.decode(wire, decoded, events, 1 << 20), wire.size());
    QCOMPARE(decoded, data);
    QVERIFY(events.isEmpty());
}

void Rfc2217CodecTest::commandsAmongData()
{
    // What ser2net sends first, then data, a modem state and more data.
    const QByteArray wire = bytes({0xff, 0xfb, 0x03, 0xff, 0xfd, 0x2c}) + "ab" +
                            bytes({0xff, 0xfa, 0x2c, 0x6b, 0x30, 0xff, 0xf0}) + "c" +
                            bytes({0xff, 0xf1}) + bytes({0xff, 0xff});
    Telnet::Decoder decoder;
    QByteArray data;
    QList<Event> events;
    decoder.decode(wire, data, events, 1 << 20);
    QCOMPARE(data, QByteArray("abc") + bytes({0xff}));
    QCOMPARE(events.size(), 4);
    QCOMPARE(events[0].kind, Event::Kind::Option);
    QCOMPARE(events[0].verb, Telnet::kWill);
    QCOMPARE(events[0].option, Telnet::kOptionSuppressGoAhead);
    QCOMPARE(events[1].verb, Telnet::kDo);
    QCOMPARE(events[1].option, Telnet::kOptionComPort);
    QCOMPARE(events[2].kind, Event::Kind::Subnegotiation);
    QCOMPARE(events[2].option, Telnet::kOptionComPort);
    QCOMPARE(events[2].data, bytes({0x6b, 0x30}));
    QCOMPARE(events[3].kind, Event::Kind::Command);
    QCOMPARE(events[3].verb, Telnet::kNop);
}

void Rfc2217CodecTest::splitAtEveryByte()
{
    // A baud rate answer holding an escaped FF, and data with FF, fed one
    // byte at a time: nothing is lost at a split.
    const QByteArray answer =
        Rfc2217::command(Rfc2217::SetBaudRate + Rfc2217::kServerOffset, Rfc2217::baudValue(0xff));
    const QByteArray wire = "x" + answer + Telnet::escape(bytes({0xff, 'y'}));
    Telnet::Decoder decoder;
    QByteArray data;
    QList<Event> events;
    for (const char c : wire)
        QCOMPARE(decoder.decode(QByteArrayView(&c, 1), data, events, 1 << 20), 1);
    QCOMPARE(data, QByteArray("x") + bytes({0xff, 'y'}));
    QCOMPARE(events.size(), 1);
    QCOMPARE(events[0].data.at(0), char(Rfc2217::SetBaudRate + Rfc2217::kServerOffset));
    QCOMPARE(Rfc2217::readBaud(events[0].data.mid(1)).value_or(0), 0xffu);
}

void Rfc2217CodecTest::fullReaderStopsAndResumes()
{
    // The reader takes at most its room; the rest, an escaped FF split by
    // the bound included, comes with the next call.
    const QByteArray wire = QByteArray("abc") + bytes({0xff, 0xff}) + "de";
    Telnet::Decoder decoder;
    QByteArray data;
    QList<Event> events;
    const qsizetype first = decoder.decode(wire, data, events, 3);
    QCOMPARE(data, QByteArray("abc"));
    QByteArray more;
    const qsizetype second = decoder.decode(QByteArrayView(wire).sliced(first), more, events, 1);
    QCOMPARE(more, bytes({0xff}));
    QByteArray rest;
    decoder.decode(QByteArrayView(wire).sliced(first + second), rest, events, 10);
    QCOMPARE(rest, QByteArray("de"));
    QVERIFY(events.isEmpty());
}

void Rfc2217CodecTest::unendedSubnegotiationIsBounded()
{
    // A sub-negotiation that never ends: 100 kB into it, it holds no more
    // than its bound, and data after a late IAC SE comes through.
    Telnet::Decoder decoder;
    QByteArray data;
    QList<Event> events;
    decoder.decode(bytes({0xff, 0xfa, 0x2c, 0x6b}), data, events, 1 << 20);
    const QByteArray filler(100 * 1024, 'z');
    decoder.decode(filler, data, events, 1 << 20);
    QVERIFY(decoder.inSubnegotiation());
    QVERIFY(data.isEmpty());
    QVERIFY(events.isEmpty());
    QCOMPARE(decoder.discarded(), filler.size() + 1 - Telnet::Decoder::kMaxSubnegotiation);
    decoder.decode(bytes({0xff, 0xf0}) + "ok", data, events, 1 << 20);
    QCOMPARE(data, QByteArray("ok"));
    QCOMPARE(events.size(), 1);
    QVERIFY(events[0].cut);
    QCOMPARE(events[0].data.size(), Telnet::Decoder::kMaxSubnegotiation);
}

void Rfc2217CodecTest::megabyteOfIac()
{
    // 1 MB of FF bytes is half a megabyte of escaped FF data: taken in
    // reader-sized pieces, nothing else is held.
    const QByteArray flood(1 << 20, '\xff');
    Telnet::Decoder decoder;
    qsizetype at = 0;
    qint64 dataBytes = 0;
    int calls = 0;
    while (at < flood.size()) {
        QByteArray data;
        QList<Event> events;
        at += decoder.decode(QByteArrayView(flood).sliced(at), data, events, 16384);
        QVERIFY(data.size() <= 16384);
        QVERIFY(events.isEmpty());
        dataBytes += data.size();
        ++calls;
    }
    QCOMPARE(dataBytes, qint64(flood.size() / 2));
    QCOMPARE(calls, 32);
    // An odd number of them leaves an IAC waiting for its next byte.
    QByteArray data;
    QList<Event> events;
    decoder.decode(bytes({0xff}), data, events, 10);
    QVERIFY(data.isEmpty());
    decoder.decode(bytes({0xff}), data, events, 10);
    QCOMPARE(data, bytes({0xff}));
}

void Rfc2217CodecTest::subnegotiationWithoutSe()
{
    // IAC followed by anything but SE or IAC inside a sub-negotiation ends
    // it; the command after it is read as one.
    Telnet::Decoder decoder;
    QByteArray data;
    QList<Event> events;
    decoder.decode(bytes({0xff, 0xfa, 0x2c, 0x65, 0x01, 0xff, 0xfd, 0x01}) + "q", data, events,
                   100);
    QCOMPARE(data, QByteArray("q"));
    QCOMPARE(events.size(), 2);
    QCOMPARE(events[0].kind, Event::Kind::Subnegotiation);
    QCOMPARE(events[0].data, bytes({0x65, 0x01}));
    QCOMPARE(events[1].kind, Event::Kind::Option);
    QCOMPARE(events[1].verb, Telnet::kDo);
    QCOMPARE(events[1].option, Telnet::kOptionEcho);
}

void Rfc2217CodecTest::crNulWithoutBinary()
{
    // Without binary a bare CR goes as CR NUL and comes back as CR; CR LF
    // is left alone.
    QCOMPARE(Telnet::escape("a\rb\r\n", true), QByteArray("a\r\0b\r\n", 6));
    Telnet::Decoder decoder;
    decoder.setStripNulAfterCr(true);
    QByteArray data;
    QList<Event> events;
    decoder.decode(QByteArray("a\r\0b\r\n\0", 7), data, events, 100);
    QCOMPARE(data, QByteArray("a\rb\r\n\0", 6));
}

void Rfc2217CodecTest::unknownOptionsRefusedOnce()
{
    Telnet::OptionMemory memory;
    QVERIFY(memory.firstRequest(Telnet::kDo, 24));
    QVERIFY(!memory.firstRequest(Telnet::kDo, 24));
    QVERIFY(memory.firstRequest(Telnet::kWill, 24));
    QVERIFY(!memory.firstRequest(Telnet::kWill, 24));
    memory.reset();
    QVERIFY(memory.firstRequest(Telnet::kDo, 24));
}

void Rfc2217CodecTest::comPortCommands()
{
    // SET-BAUDRATE 19200 as RFC 2217 writes it, and a value byte that is FF
    // escaped inside the sub-negotiation.
    QCOMPARE(Rfc2217::command(Rfc2217::SetBaudRate, Rfc2217::baudValue(19200)),
             bytes({0xff, 0xfa, 0x2c, 0x01, 0x00, 0x00, 0x4b, 0x00, 0xff, 0xf0}));
    QCOMPARE(Rfc2217::command(Rfc2217::SetControl, 0xff),
             bytes({0xff, 0xfa, 0x2c, 0x05, 0xff, 0xff, 0xff, 0xf0}));
    QCOMPARE(Rfc2217::parityLetter(Rfc2217::parityValue('m')), 'm');
    QCOMPARE(Rfc2217::stopText(Rfc2217::stopValue(QStringLiteral("1.5"))), QStringLiteral("1.5"));
    QCOMPARE(Rfc2217::flowValue(3), Rfc2217::kFlowHardware);
    QVERIFY(!Rfc2217::readBaud(bytes({1, 2, 3})));
}

QTEST_GUILESS_MAIN(Rfc2217CodecTest)
#include "tst_rfc2217codec.moc"
