#pragma once

#include "UnitLine.h"

#include <QSerialPort>
#include <QTimer>

#include <functional>

// A line on a serial device of this computer, through QSerialPort.
class SerialPortLine : public UnitLine {
    Q_OBJECT
public:
    // Reads how many bytes the system's driver still holds for sending on
    // an open port's handle; -1 when it cannot tell.
    using DriverQueueReader = std::function<qint64(qintptr handle)>;

    // `device` is the path (or the Windows name) that is opened.
    explicit SerialPortLine(QString device, qint64 readBufferSize, QObject* parent = nullptr);
    ~SerialPortLine() override;

    QString name() const override { return m_device; }
    void open(const LineSettings& settings, int handshaking, bool dtr) override;
    void close() override;
    bool isOpen() const override { return m_port.isOpen(); }

    void write(const QByteArray& bytes) override;
    // Bytes Qt holds and those the system's serial driver holds (flow
    // control can stop the line with both full).
    qint64 bytesToWrite() const override;
    qint64 bytesAvailable() const override;
    QByteArray read(qint64 maxSize) override;

    void applySettings(const LineSettings& settings) override;
    void applyHandshaking(int handshaking) override;
    void setDtr(bool on) override;
    ModemLines modemLines() const override;
    void setParityReplacement(bool replace, char replacement) override;

    void setDriverQueueReader(DriverQueueReader reader) { m_driverQueue = std::move(reader); }
    // The serial library's words for the last failed opening.
    QString libraryReason() const { return m_libraryReason; }

private:
    void applyTermiosExtras();
    bool marksParityErrors() const;
    void onPortError(QSerialPort::SerialPortError error);
    [[noreturn]] void fail(const QString& what);

    QString m_device;
    mutable QSerialPort m_port; // reading the line states is not const in QSerialPort
#ifdef Q_OS_WIN
    // Under Wine only: asks the port for what arrived (see the constructor).
    QTimer m_readKick;
#endif
    qint64 m_readBufferSize = 0;
    char m_parity = 'n';
    int m_handshaking = 0;
    bool m_replaceParityErrors = true;
    char m_replacement = '?';
    QByteArray m_markCarry; // an incomplete parity mark
    DriverQueueReader m_driverQueue;
    QString m_libraryReason;
};
