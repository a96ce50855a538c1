#pragma once

#include "Rfc2217.h"

#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <limits>

// A serial device server in the test's own event loop, on a free loopback
// port: raw bytes or Telnet with RFC 2217, answering the COM-PORT-OPTION as
// a server does, or misbehaving on purpose as set below. It keeps what it
// was sent (the data, and each COM-PORT command) for the test to compare
// with what the program was asked to do.
class DeviceServerFixture : public QObject {
public:
    enum class Misbehaviour {
        None,
        AnswerOtherValue, // answers `otherCommand` with `otherValue`
        NoAnswer,         // never answers `otherCommand`
        RefuseComPort,    // DONT COM-PORT-OPTION to the client's WILL
        NoTelnet,         // a raw port where RFC 2217 is expected: no Telnet at all
        Busy,             // "Port already in use", then closes, as ser2net
        BlackHole,        // reads and drops everything, answers nothing
    };

    struct Command {
        unsigned char code = 0;
        QByteArray value;
    };

    explicit DeviceServerFixture(bool rfc2217) : m_rfc2217(rfc2217)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection())
                accept(socket);
        });
    }

    bool listen(quint16 port = 0, const QHostAddress& host = QHostAddress::LocalHost)
    {
        return m_server.listen(host, port);
    }
    void close()
    {
        m_server.close();
        if (m_client)
            m_client->abort();
    }
    quint16 port() const { return m_server.serverPort(); }
    QString address() const
    {
        return QStringLiteral("%1://127.0.0.1:%2")
            .arg(m_rfc2217 ? QStringLiteral("rfc2217") : QStringLiteral("tcp"))
            .arg(port());
    }

    Misbehaviour misbehaviour = Misbehaviour::None;
    unsigned char otherCommand = 0;
    QByteArray otherValue;

    // Sends to the connected client: data (escaped over RFC 2217) or bytes
    // as they are.
    void sendData(const QByteArray& data)
    {
        if (m_client)
            m_client->write(m_rfc2217 ? Telnet::escape(data) : data);
    }
    void sendWire(const QByteArray& wire)
    {
        if (m_client)
            m_client->write(wire);
    }
    void dropClient()
    {
        if (m_client)
            m_client->disconnectFromHost();
    }
    bool hasClient() const { return m_client && m_client->state() == QTcpSocket::ConnectedState; }
    qint64 clientBytesToWrite() const { return m_client ? m_client->bytesToWrite() : 0; }

    // Data the client sent (unescaped), COM-PORT commands it sent, Telnet
    // options it sent (verb, option) and connections accepted.
    QByteArray received;
    QList<Command> commands;
    QList<QPair<unsigned char, unsigned char>> options;
    int connections = 0;

    // The last value the client set for a command; empty when none.
    QByteArray lastSet(unsigned char code) const
    {
        for (qsizetype i = commands.size() - 1; i >= 0; --i) {
            if (commands[i].code == code && !commands[i].value.isEmpty() &&
                commands[i].value != QByteArray(commands[i].value.size(), '\0'))
                return commands[i].value;
        }
        return {};
    }

private:
    void accept(QTcpSocket* socket)
    {
        ++connections;
        socket->setParent(this);
        if (misbehaviour == Misbehaviour::Busy || hasClient()) {
            socket->write("Port already in use\r\n");
            socket->disconnectFromHost();
            return;
        }
        m_client = socket;
        m_decoder.reset();
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
            const QByteArray wire = socket->readAll();
            if (misbehaviour == Misbehaviour::BlackHole)
                return;
            if (!m_rfc2217 || misbehaviour == Misbehaviour::NoTelnet) {
                received += wire;
                return;
            }
            QList<Telnet::Decoder::Event> events;
            m_decoder.decode(wire, received, events, std::numeric_limits<qsizetype>::max());
            for (const auto& event : events)
                handle(socket, event);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            if (m_client == socket)
                m_client = nullptr;
            socket->deleteLater();
        });
        if (m_rfc2217 && misbehaviour != Misbehaviour::NoTelnet &&
            misbehaviour != Misbehaviour::BlackHole)
            socket->write(Telnet::option(Telnet::kDo, Telnet::kOptionComPort) +
                          Telnet::option(Telnet::kWill, Telnet::kOptionBinary) +
                          Telnet::option(Telnet::kDo, Telnet::kOptionBinary));
    }

    void handle(QTcpSocket* socket, const Telnet::Decoder::Event& event)
    {
        using Kind = Telnet::Decoder::Event::Kind;
        if (event.kind == Kind::Option) {
            options.append({event.verb, event.option});
            if (misbehaviour == Misbehaviour::RefuseComPort && event.verb == Telnet::kWill &&
                event.option == Telnet::kOptionComPort)
                socket->write(Telnet::option(Telnet::kDont, Telnet::kOptionComPort));
            return;
        }
        if (event.kind != Kind::Subnegotiation || event.option != Telnet::kOptionComPort ||
            event.data.isEmpty())
            return;
        Command command{static_cast<unsigned char>(event.data.at(0)), event.data.mid(1)};
        commands.append(command);
        if (command.code == Rfc2217::SetControl && !command.value.isEmpty() &&
            (command.value.at(0) == char(Rfc2217::kDtrOn) ||
             command.value.at(0) == char(Rfc2217::kDtrOff)))
            return; // as ser2net on a line without DTR: no answer
        if (command.code == otherCommand && misbehaviour == Misbehaviour::NoAnswer)
            return;
        QByteArray answer = command.value;
        if (command.code == Rfc2217::SetBaudRate && answer == Rfc2217::baudValue(0))
            answer = Rfc2217::baudValue(m_speed);
        else if (command.code == Rfc2217::SetBaudRate)
            m_speed = Rfc2217::readBaud(answer).value_or(m_speed);
        if (command.code == otherCommand && misbehaviour == Misbehaviour::AnswerOtherValue)
            answer = otherValue;
        socket->write(Rfc2217::command(command.code + Rfc2217::kServerOffset, answer));
    }

    bool m_rfc2217 = false;
    QTcpServer m_server;
    QPointer<QTcpSocket> m_client;
    Telnet::Decoder m_decoder;
    quint32 m_speed = 9600;
};
