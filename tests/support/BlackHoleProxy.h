#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

// A TCP relay on a free loopback port in front of a server (the broker),
// run by the test's event loop. cutExisting() makes it a black hole for the
// connections open at that moment: every byte from either side is read and
// thrown away and nothing is closed, as a cut cable or a NAT that forgot the
// flow looks to both ends. Connections made afterwards are relayed again.
class BlackHoleProxy : public QObject {
public:
    explicit BlackHoleProxy(quint16 targetPort) : m_targetPort(targetPort)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = m_server.nextPendingConnection())
                relay(client);
        });
    }

    // On a free port, or again on `port` after refuse().
    bool listen(quint16 port = 0) { return m_server.listen(QHostAddress::LocalHost, port); }
    // Takes no more connections (refused, as a broker that is away) and
    // closes those relayed, until listen() again.
    void refuse()
    {
        m_server.close();
        for (Pair& pair : m_pairs) {
            for (QTcpSocket* socket : {pair.client.data(), pair.server.data()}) {
                if (socket)
                    socket->abort();
            }
        }
    }
    quint16 port() const { return m_server.serverPort(); }
    QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(port()); }

    // The connections open now swallow everything from here on.
    void cutExisting()
    {
        for (Pair& pair : m_pairs)
            pair.cut = true;
    }
    // Connections relayed so far, the cut ones among them.
    int connections() const { return static_cast<int>(m_pairs.size()); }
    // Bytes thrown away by the cut connections.
    qint64 swallowed() const { return m_swallowed; }

private:
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> server;
        bool cut = false;
    };

    void relay(QTcpSocket* client)
    {
        auto* server = new QTcpSocket(this);
        client->setParent(this);
        const qsizetype index = m_pairs.size();
        m_pairs.append(Pair{client, server, false});
        const auto pass = [this, index](QTcpSocket* from, QTcpSocket* to) {
            const QByteArray bytes = from->readAll();
            if (m_pairs[index].cut) {
                m_swallowed += bytes.size();
                return;
            }
            if (to && to->state() == QAbstractSocket::ConnectedState)
                to->write(bytes);
            else
                m_pending[index].append(bytes);
        };
        m_pending.resize(m_pairs.size());
        QObject::connect(client, &QTcpSocket::readyRead, this,
                         [pass, client, server] { pass(client, server); });
        QObject::connect(server, &QTcpSocket::readyRead, this,
                         [pass, client, server] { pass(server, client); });
        QObject::connect(server, &QTcpSocket::connected, this, [this, index, server] {
            if (!m_pairs[index].cut)
                server->write(std::exchange(m_pending[index], {}));
        });
        // An end closed by either side is passed on, unless the pair is cut.
        QObject::connect(client, &QTcpSocket::disconnected, this, [this, index, server] {
            if (!m_pairs[index].cut)
                server->disconnectFromHost();
        });
        QObject::connect(server, &QTcpSocket::disconnected, this, [this, index, client] {
            if (!m_pairs[index].cut)
                client->disconnectFromHost();
        });
        server->connectToHost(QHostAddress::LocalHost, m_targetPort);
    }

    quint16 m_targetPort;
    QTcpServer m_server;
    QList<Pair> m_pairs;
    QList<QByteArray> m_pending;
    qint64 m_swallowed = 0;
};
