#pragma once

#include "UnitLine.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QMap>
#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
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

// The serial communications control: one adapter over a line (UnitLine: a
// serial device through QSerialPort, or a TCP connection to a device
// server) that exposes the members the program uses under their own names.
// Which line a port number has follows from the device it stands for: a
// network address (tcp://, socket://, rfc2217://, see NetworkAddress) or a
// device path. Every member is virtual so that tests can stand in for the
// line.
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
    // A port reopened by startReopen() without waiting is open again.
    static constexpr int kEventPortBack = 1012;
    // Received bytes held between the line and Input() at most: the rest
    // waits in the system's serial driver.
    static constexpr qint64 kReadBufferSize = 16384;

    explicit SerialControl(QObject* parent = nullptr);
    ~SerialControl() override;

    virtual bool PortOpen() const;
    virtual void setPortOpen(bool open);
    // Opens a closed port again, for a port whose line went away: a serial
    // device is opened at once (as setPortOpen(true), throwing when it
    // cannot be); a network line starts connecting and the event
    // kEventPortBack follows once it is open. A network line that keeps
    // failing is tried at growing intervals (see kReopenBackOffMs), and
    // nothing is started while an attempt is under way. Returns whether
    // the port is open on return.
    virtual bool startReopen();
    // The longest wait between two attempts of startReopen() on a network
    // line; the first waits are 2, 4 and 8 seconds.
    static constexpr int kReopenBackOffMs = 16000;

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
    // Serial devices only.
    using DriverQueueReader = std::function<qint64(qintptr handle)>;
    void setDriverQueueReader(DriverQueueReader reader);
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
    // the settings store (key "ComN"), else /dev/ttyS(N-1); on Windows COMN,
    // unless that key holds a network address.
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
    QString openDevice() const { return lineOpen() ? m_openDevice : QString(); }
    // Why the last opening failed, in the operator's words; empty once an
    // opening succeeds.
    QString lastOpenError() const { return m_lastOpenError; }
    // Why the open port was last lost (kEventPortLost), in the operator's
    // words: the device went away, the device server closed the
    // connection, ...
    QString lastLossReason() const { return m_lastLossReason; }
    // The line's own words for the last failed opening or loss, without the
    // port number and the advice of lastOpenError() (for a log).
    QString lastFailureReason() const { return m_lastFailureReason; }
    // Whether the device port `port` stands for is a network address.
    bool isNetworkPort(int port) const;
    // Opens and closes `device` to see whether port `port` could use it.
    // Throws SerialError with the reason, in the words of a failed opening,
    // when it cannot be opened. A network address must be well formed and
    // connect (over RFC 2217 the server must agree to the option).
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
    // The line itself is open (what PortOpen() tells unless a stand-in
    // overrides it).
    bool lineOpen() const;
    static LineSettings parseSettings(const QString& text);
    // The line for `named` (made afresh when the device changes); throws
    // SerialError for a malformed network address.
    void prepareLine(const QString& named);
    QString openFailure(const QString& reason) const;
    void applyParityReplacement();
    qint64 waitingBytes() const;
    void checkReceiveThreshold();
    void scheduleThresholdCheck();
    void onLineLost(const QString& reason);
    void onLineOpened();
    void onLineOpenFailed(const QString& reason);
    [[noreturn]] void fail(const QString& what) const;

    std::unique_ptr<UnitLine> m_line;
    bool m_opening = false; // setPortOpen(true) waits for its line
    LineSettings m_settings;
    int m_commPort = 1;
    int m_handshaking = 0;
    bool m_dtrEnable = false;
    int m_inputLen = 0;
    int m_rThreshold = 1;
    int m_sThreshold = 0;
    QString m_parityReplace = QStringLiteral("?");
    int m_commEvent = 0;
    QByteArray m_received; // decoded bytes not yet taken by Input()
    bool m_checkScheduled = false;
    quint64 m_inputCalls = 0;
    DriverQueueReader m_driverQueue = &SerialControl::readDriverQueue;
    TrafficTap m_trafficTap;
    QMap<int, QString> m_deviceOverrides;
    QString m_openDevice;
    QString m_lastOpenError;
    QString m_lastLossReason;
    QString m_lastFailureReason;
    // Attempts of startReopen() on a network line that failed in a row, and
    // when the next may start.
    int m_reopenFailures = 0;
    QDeadlineTimer m_reopenDue;
};
