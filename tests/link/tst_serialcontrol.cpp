/*
 * Exercises a SerialControl on a pseudo-terminal whose far end the test holds, so no hardware is
 * needed. A test that opens a port writes a device path under Ports/ComN in the settings store,
 * picks that number and opens it. Bytes written at the controller end then arrive through OnComm
 * and Input(), and bytes given to Output() are read back at the controller end. The control does
 * its work in the event loop, so the tests turn that loop before they judge a result. Controls and
 * pairs are local to a test, while the settings store carries over from one test to the next.
 */
#include "CodePage.h"
#include "PtyPair.h"
#include "SerialControl.h"
#include "SettingsStore.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// The serial control over a pseudo-terminal pair that the test makes.
class SerialControlTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs initTestCase() before the tests, which follow in the order declared here. A
    // slot ending in _data is not a test: it supplies the rows for the slot of the same name,
    // which then runs once per row.
    void initTestCase();
    void initialState();
    void settingsAccepted_data();
    void settingsAccepted();
    void settingsRefused_data();
    void settingsRefused();
    void settingsReachTheOpenLine();
    void xonAndRtsTogether();
    void portMapping();
    void missingDeviceRefused();
    void openTwiceAndRenumberWhileOpenRefused();
    void bytesBothWaysInTheCodePage();
    void receiveThreshold();
    void inputLenTakesAtMostThatMany();
    void receivedBytesBoundedWhileHandlerWaits();
    void dtrOnALineWithoutIt();
    void parityMarks_data();
    void parityMarks();
    void lineVanishing_data();
    void lineVanishing();
    void fullOutputQueueIsNotALostLine();
    void lossReasonSaysWhatIsKnown_data();
    void lossReasonSaysWhatIsKnown();
    void outBufferCountHoldsDriverQueue_data();
    void outBufferCountHoldsDriverQueue();

private:
    // Maps port 13 to a fresh pseudo-terminal and opens it.
    void openOn(PtyPair& pty, SerialControl& comm);
    // Lives as long as the test object, because the port mappings written by the tests stay in use
    // across them. The folder is deleted with it.
    QTemporaryDir m_config;
};

void SerialControlTest::initTestCase()
{
    QVERIFY(m_config.isValid());
    // Set here, ahead of the first store access, so that port mappings go to the temporary folder
    // and not to the configuration of the user running the tests.
    qputenv("XDG_CONFIG_HOME", m_config.path().toLocal8Bit());
}

// Com13 is written anew on each call, so a mapping left by an earlier test does not matter.
// Anything that must be in force at the moment of opening, such as handshaking, is set on the
// control before this call.
void SerialControlTest::openOn(PtyPair& pty, SerialControl& comm)
{
    QVERIFY(pty.isValid());
    QVERIFY(
        SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), pty.devicePath()));
    // The number has to be chosen while the port is closed, since setCommPort() throws on an open
    // one.
    comm.setCommPort(13);
    comm.setPortOpen(true);
    QVERIFY(comm.PortOpen());
}

void SerialControlTest::initialState()
{
    // Later tests lean on these defaults: a threshold of 1 raises OnComm from the first byte, and
    // an InputLen of 0 lets one Input() call take all that waits.
    SerialControl comm;
    QCOMPARE(comm.Settings(), QStringLiteral("9600,n,8,1"));
    QCOMPARE(comm.RThreshold(), 1);
    QCOMPARE(comm.InputLen(), 0);
    QCOMPARE(comm.Handshaking(), 0);
    QVERIFY(!comm.DTREnable());
    QVERIFY(!comm.PortOpen());
    QCOMPARE(comm.OutBufferCount(), 0);
}

void SerialControlTest::settingsAccepted_data()
{
    // The text is normalised rather than echoed: parity comes back in lower case, so "9600,N,8,1"
    // reads back as "9600,n,8,1".
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("readBack");
    QTest::newRow("plain") << "9600,n,8,1"
                           << "9600,n,8,1";
    QTest::newRow("upper-case parity") << "9600,N,8,1"
                                       << "9600,n,8,1";
    QTest::newRow("even, 7 bits, 2 stop") << "19200,E,7,2"
                                          << "19200,e,7,2";
    QTest::newRow("odd") << "115200,o,8,1"
                         << "115200,o,8,1";
    QTest::newRow("mark, 5 bits") << "300,M,5,1"
                                  << "300,m,5,1";
    QTest::newRow("space, 6 bits") << "256000,s,6,2"
                                   << "256000,s,6,2";
}

void SerialControlTest::settingsAccepted()
{
    QFETCH(QString, given);
    QFETCH(QString, readBack);
    // The port stays closed, so what is judged is the reading of the text and not what some line
    // can carry.
    SerialControl comm;
    comm.setSettings(given);
    QCOMPARE(comm.Settings(), readBack);
}

void SerialControlTest::settingsRefused_data()
{
    QTest::addColumn<QString>("given");
    QTest::newRow("empty") << "";
    QTest::newRow("speed only") << "9600";
    QTest::newRow("three fields") << "9600,n,8";
    QTest::newRow("five fields") << "9600,n,8,1,1";
    QTest::newRow("speed not a number") << "abc,n,8,1";
    QTest::newRow("negative speed") << "-9600,n,8,1";
    QTest::newRow("zero speed") << "0,n,8,1";
    QTest::newRow("unknown parity") << "9600,x,8,1";
    QTest::newRow("empty parity") << "9600,,8,1";
    QTest::newRow("nine data bits") << "9600,n,9,1";
    QTest::newRow("four data bits") << "9600,n,4,1";
    QTest::newRow("three stop bits") << "9600,n,8,3";
    // Fields are not trimmed: " n" with its blank is not a parity letter.
    QTest::newRow("blanks around fields") << "9600, n,8,1";
#ifndef Q_OS_WIN
    // Refused except on Windows: termios has a single flag, CSTOPB, which chooses between one and
    // two stop bits.
    QTest::newRow("one and a half stop bits") << "9600,n,8,1.5";
#endif
}

void SerialControlTest::settingsRefused()
{
    QFETCH(QString, given);
    SerialControl comm;
    // The starting settings differ from the default and from the rows, so a refused text that is
    // applied in part, or that resets the control, shows up. "9600,n,8,3", for one, has three good
    // fields before the bad one.
    comm.setSettings(QStringLiteral("19200,e,7,2"));
    try {
        comm.setSettings(given);
        QFAIL("settings accepted");
    } catch (const SerialError& error) {
        QVERIFY(!error.description().isEmpty());
    }
    QCOMPARE(comm.Settings(), QStringLiteral("19200,e,7,2"));
}

void SerialControlTest::settingsReachTheOpenLine()
{
    PtyPair pty;
    SerialControl comm;
    openOn(pty, comm);
    comm.setSettings(QStringLiteral("19200,N,8,2"));
    termios tio{};
    // Both ends of a pseudo-terminal share one set of termios attributes, so the controller's
    // descriptor shows what the control has set on the device end.
    QCOMPARE(::tcgetattr(pty.controllerFd(), &tio), 0);
    QCOMPARE(::cfgetospeed(&tio), speed_t(B19200));
    QVERIFY(tio.c_cflag & CSTOPB);
    QCOMPARE(comm.Settings(), QStringLiteral("19200,n,8,2"));

    // A pseudo-terminal carries eight bits without parity only: the line
    // refuses the rest, and the settings stay as they were.
    try {
        comm.setSettings(QStringLiteral("9600,e,7,1"));
        QFAIL("the line took settings it cannot carry");
    } catch (const SerialError& error) {
        QVERIFY(!error.description().isEmpty());
    }
    QCOMPARE(comm.Settings(), QStringLiteral("19200,n,8,2"));
    // The speed of 9600 in the refused text is valid by itself, so the line is read again to show
    // that it did not stay behind there while the property still says 19200.
    QCOMPARE(::tcgetattr(pty.controllerFd(), &tio), 0);
    QCOMPARE(::cfgetospeed(&tio), speed_t(B19200));
}

void SerialControlTest::xonAndRtsTogether()
{
    PtyPair pty;
    SerialControl comm;
    // Chosen while the port is closed, so the flags checked below must have been put on the line
    // by the opening itself.
    comm.setHandshaking(3);
    openOn(pty, comm);
    termios tio{};
    QCOMPARE(::tcgetattr(pty.controllerFd(), &tio), 0);
    QVERIFY(tio.c_cflag & CRTSCTS);
    QVERIFY(tio.c_iflag & IXON);
    QVERIFY(tio.c_iflag & IXOFF);
    // 3, both methods together, is accepted and 4 is refused; the refused value must not replace
    // the one in force.
    QVERIFY_THROWS_EXCEPTION(SerialError, comm.setHandshaking(4));
    QCOMPARE(comm.Handshaking(), 3);
}

void SerialControlTest::portMapping()
{
    // Port 7 has an entry and yields it as written. Port 12 has none in these tests and falls back
    // to the numbered serial device, counted from zero: 12 - 1 gives /dev/ttyS11.
    QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com7"),
                                 QStringLiteral("/dev/ttyUSB0")));
    QCOMPARE(SerialControl::deviceForPort(7), QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(SerialControl::deviceForPort(12), QStringLiteral("/dev/ttyS11"));
}

void SerialControlTest::missingDeviceRefused()
{
    // A path inside the temporary folder that nothing creates, so it is certain to be absent. The
    // error has to name it, or the user could not tell which mapping to correct.
    const QString missing = m_config.filePath(QStringLiteral("no-such-device"));
    QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com5"), missing));
    SerialControl comm;
    comm.setCommPort(5);
    try {
        comm.setPortOpen(true);
        QFAIL("a missing device was opened");
    } catch (const SerialError& error) {
        QVERIFY2(error.description().contains(missing), qPrintable(error.description()));
    }
    QVERIFY(!comm.PortOpen());
}

void SerialControlTest::openTwiceAndRenumberWhileOpenRefused()
{
    PtyPair pty;
    SerialControl comm;
    openOn(pty, comm);
    // Both calls must throw without disturbing the open port: it keeps number 13 and can still be
    // closed normally afterwards.
    QVERIFY_THROWS_EXCEPTION(SerialError, comm.setPortOpen(true));
    QVERIFY_THROWS_EXCEPTION(SerialError, comm.setCommPort(2));
    QCOMPARE(comm.CommPort(), 13);
    comm.setPortOpen(false);
    QVERIFY(!comm.PortOpen());
    // On a closed port Output() throws instead of keeping the text for a later opening.
    QVERIFY_THROWS_EXCEPTION(SerialError, comm.Output(QStringLiteral("x")));
}

void SerialControlTest::bytesBothWaysInTheCodePage()
{
    PtyPair pty;
    SerialControl comm;
    openOn(pty, comm);
    // Three characters must become three bytes: the Cyrillic letter goes out as the single byte
    // C6, not as the two bytes of UTF-8.
    comm.Output(QStringLiteral("$Ж\r"));
    QCOMPARE(pty.readBytes(3, 2000), QByteArray("$\xC6\r"));

    QSignalSpy events(&comm, &SerialControl::OnComm);
    // The literal is cut after C6 because a and b are hex digits and would otherwise be read as
    // part of the escape.
    pty.write("\xC6"
              "ab");
    QTRY_VERIFY(!events.isEmpty());
    QCOMPARE(comm.CommEvent(), SerialControl::kEventReceive);
    // The three bytes may arrive in more than one piece, so reading goes on until all are there or
    // a second passes without an event. They are turned into text only once complete.
    QByteArray got = comm.Input();
    while (got.size() < 3 && events.wait(1000))
        got += comm.Input();
    QCOMPARE(CodePage::toText(got), QStringLiteral("Жab"));
}

void SerialControlTest::receiveThreshold()
{
    PtyPair pty;
    SerialControl comm;
    openOn(pty, comm);
    QSignalSpy events(&comm, &SerialControl::OnComm);

    // A threshold of 0 turns the receive event off, but the bytes are still kept: "abc" turns up
    // in the Input() call at the end.
    comm.setRThreshold(0);
    pty.write("abc");
    // The wait turns the event loop, so a count of zero means the event was held back and not
    // merely that nothing had run yet.
    QTest::qWait(300);
    QCOMPARE(events.size(), 0);

    // Three bytes wait; a threshold of 5 needs two more.
    comm.setRThreshold(5);
    QTest::qWait(300);
    QCOMPARE(events.size(), 0);
    // 3 waiting + 2 new = 5 reaches the threshold, which gives one event for the lot and not one
    // per byte.
    pty.write("de");
    QTRY_COMPARE(events.size(), 1);
    QCOMPARE(comm.Input(), QByteArray("abcde"));
}

void SerialControlTest::inputLenTakesAtMostThatMany()
{
    PtyPair pty;
    SerialControl comm;
    openOn(pty, comm);
    comm.setInputLen(2);
    QByteArray got;
    QStringList reads;
    // The handler calls Input() once per event, so the control must raise OnComm again while bytes
    // remain. If all five arrive together, the reads are 2, 2 and 1 bytes; without the repeated
    // event the last ones would stay behind.
    connect(&comm, &SerialControl::OnComm, this, [&] {
        const QByteArray part = comm.Input();
        reads.append(QString::fromLatin1(part));
        got += part;
    });
    pty.write("abcde");
    QTRY_COMPARE(got, QByteArray("abcde"));
    for (const QString& read : reads)
        QVERIFY(read.size() <= 2);
    QVERIFY_THROWS_EXCEPTION(SerialError, comm.setInputLen(-1));
    QCOMPARE(comm.InputLen(), 2);
}

void SerialControlTest::receivedBytesBoundedWhileHandlerWaits()
{
    // The receive handler opens a box (a nested event loop) while a chatty
    // unit keeps sending. What waits between the line and Input() stays
    // bounded; the rest waits at the line, and every byte the line took
    // arrives afterwards, in order.
    PtyPair pty;
    SerialControl comm;
    openOn(pty, comm);
    QByteArray sent;
    QByteArray got;
    qint64 largestWaiting = 0;
    bool boxShown = false;
    connect(&comm, &SerialControl::OnComm, this, [&] {
        got += comm.Input();
        if (boxShown)
            return;
        // Set before the loop, because processEvents() may bring OnComm again inside this handler.
        // Such a nested call takes its bytes and returns instead of starting a second flood.
        boxShown = true;
        QByteArray block(4096, 'a');
        // The letters follow the position in the whole stream, so a lost or swapped stretch shows.
        // With "go" already sent, the first block starts at position 2, which is 'c'.
        for (int i = 0; i < 400; ++i) { // 1.6 MB offered, bounded
            for (qsizetype k = 0; k < block.size(); ++k)
                block[k] = static_cast<char>('a' + (sent.size() + k) % 26);
            // The line may take part of a block or nothing at all once it is full. Only the n
            // bytes taken are added to sent, and the next block resumes the pattern from there.
            const ssize_t n = ::write(pty.controllerFd(), block.constData(), block.size());
            if (n > 0)
                sent += block.left(n);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            largestWaiting = qMax<qint64>(largestWaiting, comm.InBufferCount());
        }
    });
    pty.write("go");
    // Must be in place before the event loop turns below, since the handler counts its pattern
    // from the length of sent.
    sent = "go";
    QTRY_VERIFY_WITH_TIMEOUT(boxShown, 10000);
    QVERIFY2(largestWaiting <= 2 * SerialControl::kReadBufferSize,
             qPrintable(QStringLiteral("%1 bytes waited").arg(largestWaiting)));
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), sent.size(), 20000);
    QVERIFY(got == sent);
}

void SerialControlTest::dtrOnALineWithoutIt()
{
    PtyPair pty;
    SerialControl comm;
    openOn(pty, comm);
    // Setting DTR on a line that has none must not throw, and the property still remembers what
    // was asked.
    comm.setDTREnable(true);
    QVERIFY(comm.DTREnable());
    comm.setDTREnable(false);
    QVERIFY(!comm.DTREnable());
    // A pseudo-terminal has no modem lines to hold.
    QVERIFY(!comm.CDHolding());
}

void SerialControlTest::parityMarks_data()
{
    // The input uses the termios marking: FF FF stands for a data byte FF, and FF 00 x for a byte
    // x received in error. Lengths are given explicitly where a piece holds a 00, which would
    // otherwise end the string.
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("no marks") << QByteArrayList{"ab"} << QByteArray("ab");
    QTest::newRow("escaped FF") << QByteArrayList{QByteArray("a\xff\xff"
                                                             "b",
                                                             4)}
                                << QByteArray("a\xff"
                                              "b");
    // The five bytes a, FF, 00, x, b become three: the mark and its bad byte x together turn into
    // one '?'.
    QTest::newRow("error byte replaced") << QByteArrayList{QByteArray("a\xff\0x"
                                                                      "b",
                                                                      5)}
                                         << QByteArray("a?b");
    // An FF at the end of a piece cannot be judged yet, as FF or 00 may follow. It has to wait in
    // the carry until the next piece settles it.
    QTest::newRow("mark split after FF") << QByteArrayList{QByteArray("a\xff", 2), QByteArray("\0x"
                                                                                              "b",
                                                                                              3)}
                                         << QByteArray("a?b");
    QTest::newRow("mark split after 00")
        << QByteArrayList{QByteArray("a\xff\0", 3), QByteArray("xb", 2)} << QByteArray("a?b");
}

void SerialControlTest::parityMarks()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArray, expected);
    // The same carry is handed to each call, which is how a mark survives the split. It must end
    // empty, since each row finishes on a complete mark or a plain byte.
    QByteArray carry;
    QByteArray out;
    for (const QByteArray& piece : pieces)
        out += SerialControl::decodeParityMarks(carry, piece, '?');
    QCOMPARE(out, expected);
    QVERIFY(carry.isEmpty());
}

void SerialControlTest::lineVanishing_data()
{
    QTest::addColumn<bool>("outputQueued");
    QTest::addColumn<bool>("staleWouldBlock");
    QTest::newRow("idle line") << false << false;
    QTest::newRow("output waiting in a full queue") << true << false;
    // A read that finds the end of the line reports whatever errno was left
    // over: it must not pass for a write that would block.
    QTest::newRow("errno left at would-block") << false << true;
}

void SerialControlTest::lineVanishing()
{
    QFETCH(bool, outputQueued);
    QFETCH(bool, staleWouldBlock);
    PtyPair pty;
    SerialControl comm;
    openOn(pty, comm);
    QSignalSpy events(&comm, &SerialControl::OnComm);
    if (outputQueued) {
        // Nothing reads the far end, so 64 kB is more than the pseudo-terminal takes and the rest
        // stays queued. The check below makes sure the line really is lost with output waiting.
        comm.Output(QString(64 * 1024, QLatin1Char('x')));
        QCoreApplication::processEvents();
        QVERIFY(comm.OutBufferCount() > 0);
    }
    pty.closeController();
    // Done after the close, which may change errno itself, and just before the event loop lets the
    // control notice the end.
    if (staleWouldBlock)
        errno = EAGAIN;
    // The control closes the port by itself on a loss; the test never calls setPortOpen(false).
    QTRY_VERIFY(!comm.PortOpen());
    QVERIFY(!events.isEmpty());
    QCOMPARE(comm.CommEvent(), SerialControl::kEventPortLost);
}

void SerialControlTest::lossReasonSaysWhatIsKnown_data()
{
    QTest::addColumn<bool>("throughLink"); // the port names a link to the device
    QTest::addColumn<bool>("linkRemoved"); // and the link goes with the line
    // "@": the port's device as named, "#": the pseudo-terminal's.
    QTest::addColumn<QString>("reason");
    QTest::newRow("far end of a pseudo-terminal closed")
        << false << false
        << "the device went away (@ is no longer there: unplugged, or its program ended)";
    QTest::newRow("link removed with its device")
        << true << true
        << "the device went away (@ is no longer there: unplugged, or its program ended)";
    // The link still exists but leads nowhere, so the reason can also name the device it pointed
    // to. In the row above the link is gone, and with it that knowledge.
    QTest::newRow("link left to a device gone")
        << true << false
        << "the device went away (@ is no longer there (a link to #, gone): unplugged, or its "
           "program ended)";
}

void SerialControlTest::lossReasonSaysWhatIsKnown()
{
    // The serial library's own words for a line that ended are whatever
    // errno was left over ("Unknown error"): the reason is what the line
    // and the device's name tell.
    QFETCH(bool, throughLink);
    QFETCH(bool, linkRemoved);
    QFETCH(QString, reason);
    PtyPair pty;
    QVERIFY(pty.isValid());
    QTemporaryDir folder;
    const QString link = folder.filePath(QStringLiteral("elk-unit"));
    if (throughLink)
        QVERIFY(QFile::link(pty.devicePath(), link));
    // The reason must speak of the name the port was given, which is the link when there is one,
    // and not of the device behind it.
    const QString device = throughLink ? link : pty.devicePath();
    QVERIFY(SettingsStore::write(QStringLiteral("Ports"), QStringLiteral("Com13"), device));
    SerialControl comm;
    comm.setCommPort(13);
    comm.setPortOpen(true);
    QVERIFY(comm.PortOpen());
    // Removed while the port is open and before the line ends, so the name is already missing when
    // the control looks for the reason.
    if (linkRemoved)
        QVERIFY(QFile::remove(link));
    errno = 0;
    pty.closeController();
    QTRY_VERIFY(!comm.PortOpen());
    QCOMPARE(comm.CommEvent(), SerialControl::kEventPortLost);
    QCOMPARE(comm.lastLossReason(), QString(reason)
                                        .replace(QLatin1Char('@'), device)
                                        .replace(QLatin1Char('#'), pty.devicePath()));
}

void SerialControlTest::fullOutputQueueIsNotALostLine()
{
    // The far end reads nothing, as when flow control holds the line: the
    // pseudo-terminal fills, and further writes wait in the control.
    PtyPair pty;
    SerialControl comm;
    openOn(pty, comm);
    QSignalSpy events(&comm, &SerialControl::OnComm);
    comm.Output(QString(64 * 1024, QLatin1Char('x')));
    QCoreApplication::processEvents();
    const int queued = comm.OutBufferCount();
    QVERIFY(queued > 0);
    // Each request is 6 bytes long, so the five add at most 5 * 6 = 30 to the count. A full queue
    // must delay them without raising an event or closing the port.
    for (int i = 0; i < 5; ++i) {
        comm.Output(QStringLiteral("$c CD\r"));
        QCoreApplication::processEvents();
    }
    QVERIFY(comm.PortOpen());
    QVERIFY(events.isEmpty());
    // The kernel may take more of the queue between two turns of the event
    // loop, so the count is not an exact figure: it holds the new requests
    // at most, and falls only by what the line took.
    const int after = comm.OutBufferCount();
    QVERIFY2(after <= queued + 5 * 6,
             qPrintable(QStringLiteral("%1 queued after, %2 before").arg(after).arg(queued)));
    QVERIFY(after >= 0);
    // Once the far end reads again, every byte arrives, once and in order.
    const QByteArray all = pty.readBytes(64 * 1024 + 5 * 6, 10000);
    // The whole stream is 65536 + 30 = 65566 bytes. Sizes are compared before contents, so a loss
    // or a repeat is reported as a number.
    QByteArray expected(64 * 1024, 'x');
    for (int i = 0; i < 5; ++i)
        expected += "$c CD\r";
    QCOMPARE(all.size(), expected.size());
    QVERIFY(all == expected);
    QTRY_COMPARE(comm.OutBufferCount(), 0);
    // Nothing may follow within 200 ms: a request sent again after waiting in the queue would show
    // here.
    QVERIFY(pty.readBytes(1, 200).isEmpty());
}

void SerialControlTest::outBufferCountHoldsDriverQueue_data()
{
    QTest::addColumn<qint64>("inDriver");
    QTest::addColumn<int>("expected");
    QTest::newRow("driver holds bytes") << qint64(300) << 300;
    QTest::newRow("driver empty") << qint64(0) << 0;
    // -1 means the driver gives no figure. It counts as zero and must not lower the total.
    QTest::newRow("driver cannot tell") << qint64(-1) << 0;
}

void SerialControlTest::outBufferCountHoldsDriverQueue()
{
    QFETCH(qint64, inDriver);
    QFETCH(int, expected);
    PtyPair pty;
    SerialControl comm;
    // Stands in for a real serial driver whose line flow control holds: a
    // pseudo-terminal has no output queue of its own (TIOCOUTQ reads 0).
    int asked = 0;
    bool handleValid = false;
    comm.setDriverQueueReader([&](qintptr handle) {
        ++asked;
        // F_GETFD fails on a descriptor that is not open, so this shows that the reader is handed
        // a live handle of the port.
        handleValid = ::fcntl(static_cast<int>(handle), F_GETFD) != -1;
        return inDriver;
    });
    QCOMPARE(comm.OutBufferCount(), 0); // closed: nothing asked
    QCOMPARE(asked, 0);
    openOn(pty, comm);
    // Nothing has been written yet, so the control's own queue adds 0 and the total is what the
    // reader returned.
    QCOMPARE(comm.OutBufferCount(), expected);
    QVERIFY(asked > 0);
    QVERIFY(handleValid);

    // The real driver's count on a pseudo-terminal, added to Qt's own.
    comm.setDriverQueueReader(&SerialControl::readDriverQueue);
    // 0 and not -1: the reader gets an answer from a pseudo-terminal, and that answer is an empty
    // queue.
    QCOMPARE(SerialControl::readDriverQueue(static_cast<qintptr>(pty.controllerFd())), 0);
    QCOMPARE(comm.OutBufferCount(), 0);
}

// Runs on a QCoreApplication, which gives the tests their event loop without needing a display.
QTEST_GUILESS_MAIN(SerialControlTest)
#include "tst_serialcontrol.moc"
