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
// library's thread reads them without a lock. A route is served for GET and
// HEAD (HEAD answers GET's headers, without the body), and for POST when
// the route takes a body; another method on a route is 405, a path without
// a route 404. Keep-alive and `Connection: close` are the library's
// (HTTP/1.1 and 1.0 as they define them).
//
// Two kinds of route. A shared route (route(path, Handler)) answers by path
// alone, once per batch, as above. A request route (route(path,
// RequestHandler, ...)) sees the request: its query, the few headers a page
// sends (Authorization, Last-Event-ID, Content-Type), whether the peer is
// on the loopback interface, and a POST's body. It is called once per
// request, still only on the event loop and in the batches' spacing, so
// the event loop's work stays bounded by the connections (at most
// `connections` calls per spacing). A body is taken only on a route that
// takes one, with a Content-Length of at most its `maxBody` (411 without a
// length, 413 beyond it, before a byte of it is read); the body counts
// against nothing else, so a connection holds at most its memory bound plus
// `maxBody`.
//
// Every answer carries "X-Content-Type-Options: nosniff".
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
        // More header lines, name and value.
        QList<std::pair<QByteArray, QByteArray>> headers;
    };
    using Handler = std::function<Response(const QByteArray& path)>;

    // What a request route sees of a request.
    struct Request {
        QByteArray method; // "GET", "HEAD" or "POST"
        QByteArray path;
        // The query's arguments, decoded, in their order.
        QList<std::pair<QByteArray, QByteArray>> query;
        QByteArray authorization;
        QByteArray lastEventId;
        QByteArray contentType;
        QByteArray body;
        bool loopbackPeer = false; // from 127.0.0.0/8 or ::1

        // The first value of the query argument `name` (empty when none).
        QByteArray queryValue(const QByteArray& name) const;
    };
    using RequestHandler = std::function<Response(const Request& request)>;
    struct RouteOptions {
        bool takesBody = false; // POST with a body, besides GET and HEAD
        int maxBody = 4096;
    };
    // The largest query the server copies for a request route; beyond it,
    // 414.
    static constexpr int kMaxQueryBytes = 2048;

    explicit HttpServer(Limits limits, QObject* parent = nullptr);
    explicit HttpServer(QObject* parent = nullptr) : HttpServer(Limits(), parent) {}
    ~HttpServer() override;

    // Serves GET and HEAD on `path` (exactly; no query or fragment) with
    // `handler`. Before listen() only.
    void route(const QByteArray& path, Handler handler);
    // Serves `path` with `handler`, called for each request (see above).
    void route(const QByteArray& path, RequestHandler handler, RouteOptions options);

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

    struct Route {
        Handler shared;
        RequestHandler each;
        RouteOptions options;
    };
    Limits m_limits;
    QHash<QByteArray, Route> m_routes;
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
