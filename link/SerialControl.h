#pragma once

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <functional>
#include <stdexcept>

// A refused operation of the serial control. `description()` is the text
// the program shows to the operator.
class SerialError : public std::runtime_error {
public:
    explicit SerialError(const QString& description);
    QString description() const { return m_description; }

private:
    QString m_description;
};

// The serial communications control: one adapter over QSerialPort that
// exposes the members the program uses under their own names. Every member
// is virtual so that tests can stand in for the line.
//
// Settings text: "speed,parity,databits,stopbits", parity one of e o n m s in
// either case (read back in lower case), data bits 5 to 8, stop bits 1, 2
// (and 1.5 where the platform has it).
class SerialControl : public QObject {
    Q_OBJECT
public:
    // CommEvent codes.
    static constexpr int kEventReceive = 2;
    static constexpr int kEventPortLost = 1011;
    // Received bytes held between the line and Input() at most: the rest
    // waits in the system's serial driver.
    static constexpr qint64 kReadBufferSize = 16384;

    explicit SerialControl(QObject* parent = nullptr);
    ~SerialControl() override;

    virtual bool PortOpen() const;
    virtual void setPortOpen(bool open);

    virtual int CommPort() const { return m_commPort; }
    virtual void setCommPort(int port);

    virtual QString Settings() const;
    virtual void setSettings(const QString& settings);

    virtual int Handshaking() const { return m_handshaking; }
    virtual void setHandshaking(int value);

    virtual bool DTREnable() const { return m_dtrEnable; }
    virtual void setDTREnable(bool on);

    virtual bool CDHolding() const;
    virtual bool CTSHolding() const;
    virtual bool DSRHolding() const;

    virtual int InputLen() const { return m_inputLen; }
    virtual void setInputLen(int value);
    virtual int RThreshold() const { return m_rThreshold; }
    virtual void setRThreshold(int value);
    virtual int SThreshold() const { return m_sThreshold; }
    virtual void setSThreshold(int value);

    virtual QString ParityReplace() const { return m_parityReplace; }
    virtual void setParityReplace(const QString& value);

    // Queues the text as bytes of the line's code page, written in one write.
    virtual void Output(const QString& text);
    // Bytes still waiting to be sent: those Qt holds and those the system's
    // serial driver holds (flow control can stop the line with both full).
    virtual int OutBufferCount() const;

    // Reads how many bytes the system's driver still holds for sending on
    // the open port's handle; -1 when it cannot tell. The default asks the
    // driver (TIOCOUTQ; on Windows the output queue of ClearCommError).
    using DriverQueueReader = std::function<qint64(qintptr handle)>;
    void setDriverQueueReader(DriverQueueReader reader) { m_driverQueue = std::move(reader); }
    static qint64 readDriverQueue(qintptr handle);
    // Removes and returns the waiting received bytes (at most InputLen, all when 0).
    virtual QByteArray Input();

    // What the program writes to the line (each Output that the port took)
    // and reads from it (each Input that returned bytes), handed to a
    // watcher as it passes: the traffic view. None by default, and then
    // nothing more is done per write or read.
    enum class Traffic { Sent, Received };
    using TrafficTap = std::function<void(Traffic direction, const QByteArray& bytes)>;
    void setTrafficTap(TrafficTap tap) { m_trafficTap = std::move(tap); }
    bool hasTrafficTap() const { return static_cast<bool>(m_trafficTap); }
    virtual int CommEvent() const { return m_commEvent; }
    // Received bytes waiting to be taken by Input().
    virtual int InBufferCount() const { return static_cast<int>(waitingBytes()); }

    // The device that port number `port` stands for: the "Ports" section of
    // the settings store (key "ComN"), else /dev/ttyS(N-1); COMN on Windows.
    static QString deviceForPort(int port);
    // True when the program runs under Wine rather than on Windows (always
    // false elsewhere): Wine's emulation differs where the panel must cope.
    static bool runningUnderWine();

    // The device that port number `port` stands for in this run: one bound
    // in memory with setDeviceOverride(), else deviceForPort().
    QString deviceFor(int port) const;
    // Binds `device` to `port` for this run only; nothing is stored. The
    // empty text removes the binding. Applies at the next opening.
    void setDeviceOverride(int port, const QString& device);
    // The device bound in memory to `port`; a null text when none is.
    QString deviceOverride(int port) const { return m_deviceOverrides.value(port); }
    // The device the open port uses, as it was named; empty while closed.
    QString openDevice() const { return m_port.isOpen() ? m_openDevice : QString(); }
    // Why the last opening failed, in the operator's words; empty once an
    // opening succeeds.
    QString lastOpenError() const { return m_lastOpenError; }
    // Opens and closes `device` to see whether port `port` could use it.
    // Throws SerialError with the reason, in the words of a failed opening,
    // when it cannot be opened.
    static void checkDevice(int port, const QString& device);
    // The operator's text for a device of port `port` that could not be
    // opened; `libraryReason` is the serial library's own description.
    static QString openFailureText(int port, const QString& device, const QString& libraryReason);

    // Parity-error marks as the POSIX line discipline writes them with PARMRK:
    // FF FF is a received FF, FF 00 x a byte received with an error, which
    // becomes `replacement`. An incomplete mark at the end stays in `carry`.
    static QByteArray decodeParityMarks(QByteArray& carry, const QByteArray& input,
                                        char replacement);

signals:
    // Raised for every event of the port; CommEvent() tells which.
    void OnComm();

protected:
    // For stand-ins: raise OnComm with the given event code.
    void raiseEvent(int code);

private:
    struct LineSettings {
        qint32 speed = 9600;
        char parity = 'n';
        int dataBits = 8;
        QString stopBits = QStringLiteral("1");
    };

    static LineSettings parseSettings(const QString& text);
    void applyLineSettings(const LineSettings& settings);
    void applyHandshaking(int value);
    void applyTermiosExtras();
    bool marksParityErrors() const;
    qint64 waitingBytes() const;
    void checkReceiveThreshold();
    void scheduleThresholdCheck();
    void onPortError(QSerialPort::SerialPortError error);
    [[noreturn]] void fail(const QString& what) const;

    mutable QSerialPort m_port; // reading the line states is not const in QSerialPort
#ifdef Q_OS_WIN
    // Under Wine only: asks the port for what arrived (see the constructor).
    QTimer m_readKick;
#endif
    LineSettings m_settings;
    int m_commPort = 1;
    int m_handshaking = 0;
    bool m_dtrEnable = false;
    int m_inputLen = 0;
    int m_rThreshold = 1;
    int m_sThreshold = 0;
    QString m_parityReplace = QStringLiteral("?");
    int m_commEvent = 0;
    QByteArray m_received;  // decoded bytes not yet taken by Input()
    QByteArray m_markCarry; // an incomplete parity mark
    bool m_checkScheduled = false;
    quint64 m_inputCalls = 0;
    DriverQueueReader m_driverQueue = &SerialControl::readDriverQueue;
    TrafficTap m_trafficTap;
    QMap<int, QString> m_deviceOverrides;
    QString m_openDevice;
    QString m_lastOpenError;
};
