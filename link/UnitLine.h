#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// The line settings of the serial control's settings text.
struct LineSettings {
    qint32 speed = 9600;
    char parity = 'n'; // e, o, n, m, s
    int dataBits = 8;
    QString stopBits = QStringLiteral("1"); // "1", "1.5", "2"

    bool operator==(const LineSettings&) const = default;
};

// The modem lines a line reports.
struct ModemLines {
    bool cd = false;
    bool cts = false;
    bool dsr = false;
};

// One line to the unit, whatever carries it: a serial device, or a TCP
// connection to a device server. The serial control works on this and
// nothing above it knows which one it has.
//
// A refused operation throws SerialError with the reason in words for the
// operator (without the port number, which the serial control adds).
class UnitLine : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The device or address as it was named.
    virtual QString name() const = 0;

    // Opens with the given settings, flow control (the Handshaking value)
    // and DTR. A line that needs time (a network connection) waits for it
    // here, letting timer and line events run but not the operator's input,
    // for a bounded time.
    virtual void open(const LineSettings& settings, int handshaking, bool dtr) = 0;
    // Starts opening without waiting: opened() or openFailed() follows,
    // perhaps before this returns. Lines that open at once just open.
    virtual void beginOpen(const LineSettings& settings, int handshaking, bool dtr);
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // An opening started by beginOpen() or open() is under way.
    virtual bool isOpening() const { return false; }

    // Queues bytes for sending, all of them or an error.
    virtual void write(const QByteArray& bytes) = 0;
    // Bytes queued and not yet handed to the system.
    virtual qint64 bytesToWrite() const = 0;
    // Received bytes ready to be read.
    virtual qint64 bytesAvailable() const = 0;
    virtual QByteArray read(qint64 maxSize) = 0;

    // Settings, flow control and DTR of an open line.
    virtual void applySettings(const LineSettings& settings) = 0;
    virtual void applyHandshaking(int handshaking) = 0;
    virtual void setDtr(bool on) = 0;
    virtual ModemLines modemLines() const = 0;

    // A byte received with a parity error is replaced by `replacement`;
    // none (0 with `replace` false) leaves them as the line gives them.
    // Only lines that can tell such bytes honour it.
    virtual void setParityReplacement(bool replace, char replacement)
    {
        Q_UNUSED(replace);
        Q_UNUSED(replacement);
    }

signals:
    // Bytes arrived.
    void readyRead();
    // The open line went away; it is closed when this is emitted.
    void lost(const QString& reason);
    // The end of beginOpen().
    void opened();
    void openFailed(const QString& reason);
};
