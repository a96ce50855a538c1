#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class Gateway;
class QSocketNotifier;
struct _modbus;
struct _modbus_mapping_t;

// The gateway's Modbus TCP face: every unit under its Modbus unit id, with
// the register map of ModbusMap.h read from the unit's one state (its
// Gateway's latest status, its session's records and counters) at each
// request, and writes handed to the unit's command queue as commands on
// MQTT's set/ are.
//
// libmodbus does the protocol: each request is answered by modbus_reply()
// (reads, and the echo of a write taken) or modbus_reply_exception(). It
// does not read the sockets, though: modbus_receive() waits in select() for
// the rest of a frame begun (its byte timeout, and without end for the
// first byte), which would hold the one thread that polls every unit. So
// each connection's socket is non-blocking and read when the event loop
// says it is readable; what arrives is kept until a whole frame is in (the
// length from its MBAP header, at most 260 bytes), which then goes to
// libmodbus.
//
// Bounded: at most kMaxConnections clients (more are closed as they are
// accepted), a connection quiet for kIdleTimeoutMs or with a frame begun and
// not finished within kFrameTimeoutMs is closed, as is one that sends a
// frame that is no Modbus TCP frame (a protocol id other than 0, a length
// outside 2 to 254, a request whose length does not fit its function) or
// does not take its replies.
class ModbusServer : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxConnections = 32;
    static constexpr int kIdleTimeoutMs = 60000;
    static constexpr int kFrameTimeoutMs = 2000;
    // Bytes taken from one connection per wake; the rest wait for the next.
    static constexpr int kReadChunk = 1024;
    // Log lines about clients (refused, closed) per minute; more are counted.
    static constexpr int kClientLinesPerMinute = 10;

    using LogSink = std::function<void(const QString& line)>;
    // The unit of a Modbus unit id; nullptr for none.
    using UnitLookup = std::function<Gateway*(int unitId)>;

    explicit ModbusServer(UnitLookup lookup, QObject* parent = nullptr);
    ~ModbusServer() override;

    void setLog(LogSink log) { m_log = std::move(log); }
    // Listens on `host` (an address) and `port`; false with the reason,
    // in words for whoever runs the service, in `error`.
    bool listen(const QString& host, int port, QString* error);
    int port() const { return m_port; }
    int connectionCount() const { return int(m_connections.size()); }

    // Why listening on `host`:`port` failed with `error` (an errno), with
    // what to do about it.
    static QString listenProblem(int error, const QString& host, int port);

private:
    struct Connection;
    void accept();
    void readFrom(Connection* connection);
    // Handles the whole frames in the connection's buffer; false when the
    // connection is to be closed, with the reason in `why`.
    bool handleFrames(Connection& connection, QString* why);
    // One request: true when answered.
    bool answer(Connection& connection, const quint8* request, int length, QString* why);
    bool answerWrite(Connection& connection, Gateway& gateway, const quint8* request, int length);
    bool reply(Connection& connection, const quint8* request, int length);
    bool replyException(Connection& connection, const quint8* request, int code);
    void fill(Gateway& gateway, bool records);
    void close(Connection* connection, const QString& why);
    void sweep();
    void noteClient(const QString& line);

    UnitLookup m_lookup;
    LogSink m_log;
    int m_listenFd = -1;
    int m_port = 0;
    std::unique_ptr<QSocketNotifier> m_listenNotifier;
    std::vector<std::unique_ptr<Connection>> m_connections;
    _modbus* m_context = nullptr;
    _modbus_mapping_t* m_mapping = nullptr;
    QTimer m_sweep;
    // Client lines of this minute, and those left unsaid.
    QElapsedTimer m_clientLinesSince;
    int m_clientLines = 0;
    int m_clientLinesUnsaid = 0;
};
