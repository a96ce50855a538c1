#pragma once

#include "SerialControl.h"

#include <QStringList>

// A stand-in serial control: records what is written, holds bytes to be
// "received", and can refuse writes or never drain its output.
class FakeSerialControl : public SerialControl {
    Q_OBJECT
public:
    using SerialControl::SerialControl;

    bool PortOpen() const override { return m_open; }
    void setPortOpen(bool open) override
    {
        if (open && refuseOpen)
            throw SerialError(refuseReason);
        m_open = open;
    }
    void Output(const QString& text) override
    {
        if (!m_open)
            throw SerialError(QStringLiteral("Operation valid only when the port is open"));
        if (refuseWrites)
            throw SerialError(refuseReason);
        written.append(text);
    }
    int OutBufferCount() const override { return outBufferCount; }
    QByteArray Input() override
    {
        QByteArray out = incoming;
        incoming.clear();
        return out;
    }

    // Puts bytes in the receive buffer and raises the receive event.
    void receive(const QByteArray& bytes)
    {
        incoming += bytes;
        raiseEvent(kEventReceive);
    }

    QStringList written;
    QByteArray incoming;
    bool refuseWrites = false;
    bool refuseOpen = false;
    QString refuseReason = QStringLiteral("Write refused");
    int outBufferCount = 0;

private:
    bool m_open = false;
};
