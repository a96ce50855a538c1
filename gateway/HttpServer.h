#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <mutex>

struct MHD_Daemon;
struct MHD_Connection;

// A small HTTP server for what the gateway shows to the outside (the metrics
// endpoint, and whatever else shares it), on GNU libmicrohttpd: a library
// made for servers that anyone may reach, with bounds on everything a client
// can make it hold.
//
// - Connections: at most `connections` at once, `perAddress` from one
//   address. At the limit the listening socket is no longer read: further
//   connections wait in the kernel's queue (`backlog` long, beyond it the
//   kernel drops them), costing the process nothing; one more from an
//   address at its own limit is closed as soon as it is taken.
// - Time: a connection quiet for `idleSeconds` is closed, whether it is
//   sending its request slowly, not sending at all, or not reading the answer.
// - Memory: `memoryPerConnection` bytes hold a request's line and headers
//   and the connection's buffers; a request that does not fit is answered
//   431 or 413 and closed. A request with a body is answered 413 and closed:
//   no route takes one.
// - Descriptors: the connections, the listening socket, the library's epoll
//   and wake-up descriptors (descriptorBound()); nothing else.
//
// Threads. The library runs its own thread (epoll where the system has it):
// it reads, parses and writes every connection, so a slow or hostile client
// can cost that thread's time and never the event loop's. The routes'
// handlers, which read the gateway's objects, run only on this object's
// thread, the event loop: a request whose headers are complete is suspended
// in the library, handed over under a lock, answered by its handler on the
// event loop and resumed. The library's thread never touches the gateway's
// objects and never waits for the event loop; the event loop never waits for
// the library (a resume is a wake-up written to a descriptor). The handlers
// are called at most once per batch of waiting requests for a path (those
// waiting together share the answer, so a handler's answer must depend on
// the path alone) and batches follow each other no closer than
// `batchSpacingMs`: however many requests come in, the event loop spends at
// most one call per path per spacing on them. A snapshot refreshed by a
// timer would be as safe but stale by up to its period and made when no one
// asks; the suspended request is answered with figures of its own moment.
//
// The routes are given before listen() and not changed after: the
// library's thread reads them without a lock. Only GET and HEAD are served
// (HEAD answers GET's headers, without the body); another method on a route
// is 405, a path without a route 404. Keep-alive and `Connection: close`
// are the library's (HTTP/1.1 and 1.0 as they define them).
class HttpServer : public QObject {
    Q_OBJECT
public:
    struct Limits {
        int connections = 64;
        int perAddress = 16;
        int idleSeconds = 10;
        int memoryPerConnection = 32 * 1024;
        int backlog = 64;
        int batchSpacingMs = 50;
    };
    struct Response {
        int status = 200;
        QByteArray contentType;
        QByteArray body;
    };
    using Handler = std::function<Response(const QByteArray& path)>;

    explicit HttpServer(Limits limits, QObject* parent = nullptr);
    explicit HttpServer(QObject* parent = nullptr) : HttpServer(Limits(), parent) {}
    ~HttpServer() override;

    // Serves GET and HEAD on `path` (exactly; no query or fragment) with
    // `handler`. Before listen() only.
    void route(const QByteArray& path, Handler handler);

    // Listens on `host` (an IPv4 or IPv6 address) and `port` (0: any free
    // one); false with the reason in `error`.
    bool listen(const QString& host, int port, QString* error);
    // The port listened on (useful after asking for port 0).
    int port() const { return m_port; }
    const Limits& limits() const { return m_limits; }
    // The most descriptors the server holds while listening.
    int descriptorBound() const { return m_limits.connections + kOwnDescriptors; }

    // Answers what waits with 503 and closes every connection; the port is
    // free when it returns. The destructor does it too.
    void close();

    // The listening socket, the library's epoll and its wake-up descriptor.
    static constexpr int kOwnDescriptors = 3;

    struct Call;

private:
    friend struct HttpServerAccess;
    void enqueue(Call* call);
    void serveWaiting();

    Limits m_limits;
    QHash<QByteArray, Handler> m_routes;
    MHD_Daemon* m_daemon = nullptr;
    int m_port = 0;

    // Shared with the library's thread.
    std::mutex m_mutex;
    QList<Call*> m_waiting;
    bool m_wakeUpPosted = false;
    bool m_closing = false;

    // The event loop's.
    QTimer m_spacing;
    QElapsedTimer m_lastBatch;
};
