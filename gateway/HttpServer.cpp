/*
 * Serves registered paths over HTTP with libmicrohttpd on the library's own thread, while the
 * handlers run on the Qt event loop. onRequest() checks a request, suspends its connection and
 * puts its Call in m_waiting; serveWaiting() takes the whole list, runs the handlers, stores the
 * answers in the calls and resumes the connections, whereupon onRequest() is called again and
 * queues the answer. m_mutex guards the waiting list, the wake-up and closing flags and the
 * handing over of answers. Routes must be registered before listen(), because the library's thread
 * reads them without the lock.
 */
#include "HttpServer.h"

#include <QHostAddress>
#include <QMetaObject>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// One request, from its complete headers to its answer. Made and freed on
// the library's thread; the event loop reads `path` and writes the answer
// only while the connection is suspended (under the server's lock).
struct HttpServer::Call {
    MHD_Connection* connection = nullptr;
    // Without the query, which the library splits off; it is the key into m_routes.
    QByteArray path;
    // A request route's: the request as its handler sees it.
    Request request;
    // Noted while the body arrives, answered when the request is whole.
    bool bodyTooLarge = false;
    bool suspended = false; // handed to the event loop
    bool answered = false;  // `response` is set: queue it when resumed
    // Once set, no second response is queued and further body data is dropped.
    bool queued = false;    // a response was handed to the library
    Response response;
};

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

MHD_Result queueAnswer(MHD_Connection* connection, const HttpServer::Response& answer,
                       const char* allow = nullptr)
{
    // The library takes its own copy of the body, so `answer` may go as soon as this returns.
    MHD_Response* response = MHD_create_response_from_buffer(
        size_t(answer.body.size()), const_cast<char*>(answer.body.constData()),
        MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    if (!answer.contentType.isEmpty())
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                answer.contentType.constData());
    if (allow)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    for (const auto& [name, value] : answer.headers)
        MHD_add_response_header(response, name.constData(), value.constData());
    const MHD_Result result = MHD_queue_response(connection, unsigned(answer.status), response);
    // Gives up this function's reference; a queued response is kept by the library until it is
    // sent.
    MHD_destroy_response(response);
    return result;
}

HttpServer::Response plain(int status, const char* text)
{
    return {status, kTextPlain, QByteArray(text), {}};
}

// "Content-Length: 0" counts as no body, while a Transfer-Encoding counts as one whatever its
// value, since its length is not known beforehand.
bool carriesBody(MHD_Connection* connection)
{
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return (length && std::strcmp(length, "0") != 0) ||
           MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                       MHD_HTTP_HEADER_TRANSFER_ENCODING);
}

// The library returns null for an absent header, which becomes an empty array: absent and empty
// look alike to the caller.
QByteArray headerValue(MHD_Connection* connection, const char* name)
{
    return QByteArray(MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name));
}

// An address that cannot be found out, or of another family, counts as not loopback.
bool fromLoopback(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (!info || !info->client_addr)
        return false;
    const sockaddr* address = info->client_addr;
    if (address->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    if (address->sa_family == AF_INET6) {
        const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&in6))
            return true;
        return IN6_IS_ADDR_V4MAPPED(&in6) && in6.s6_addr[12] == 127;
    }
    return false;
}

struct QueryCopy {
    QList<std::pair<QByteArray, QByteArray>>* arguments;
    int bytes = 0;
    bool tooLong = false;
};

MHD_Result copyQueryArgument(void* target, MHD_ValueKind /*kind*/, const char* key,
                             const char* value)
{
    auto* copy = static_cast<QueryCopy*>(target);
    const QByteArray k(key);
    const QByteArray v(value ? value : "");
    // The 2 stands for "=" and "&", so that many empty arguments add up as well: unit=a counts 4 +
    // 1 + 2 = 7.
    copy->bytes += int(k.size() + v.size()) + 2;
    if (copy->bytes > HttpServer::kMaxQueryBytes) {
        copy->tooLong = true;
        // Ends the library's walk through the arguments. The caller learns of it through tooLong,
        // as the list then holds only the first part of the query.
        return MHD_NO;
    }
    copy->arguments->append({k, v});
    return MHD_YES;
}

// The listening socket, made here so that a refusal comes with its reason
// (the library only says that it could not start).
int listeningSocket(const QHostAddress& address, int port, int backlog, QString* error)
{
    const bool v6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(quint16(port));
        // Already in network byte order, so it is copied as it is; the IPv4 address below comes in
        // host order and needs htonl().
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(quint16(port));
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof *in4;
    }
    // Non-blocking, so that accepting a connection that has already gone cannot stall the
    // library's thread; close-on-exec keeps the socket out of programs this process starts.
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    // SO_REUSEADDR lets a restarted process take the port again while old connections still linger
    // in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An IPv6 address is that address alone, "::" every IPv6 interface.
    if (v6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // The reason is read from errno before close(), which could overwrite it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0 ||
        ::listen(fd, backlog) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The library's callbacks, on its thread.
struct HttpServerAccess {
    // Called several times for one request: with the headers, with each piece of body, once more
    // without data when the request is whole, and again after a resume. `*state` carries the Call
    // between these calls, null marking the first. Returning MHD_YES without a response means "go
    // on"; MHD_NO makes the library close the connection.
    static MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url,
                                const char* method, const char* /*version*/, const char* uploadData,
                                size_t* uploadSize, void** state)
    {
        auto* server = static_cast<HttpServer*>(self);
        auto* call = static_cast<HttpServer::Call*>(*state);
        if (!call) {
            // The request line and headers are complete. A response queued
            // now, before the library knows the request is whole, would
            // close the connection: the request is taken at the next call,
            // once it is whole, unless it carries a body that its route
            // does not take or that is too large (refused and closed).
            call = new HttpServer::Call;
            call->connection = connection;
            call->path = QByteArray(url);
            *state = call;
            if (!carriesBody(connection))
                return MHD_YES;
            const auto route = server->m_routes.constFind(call->path);
            const bool takesBody = route != server->m_routes.cend() && route->options.takesBody &&
                                   std::strcmp(method, MHD_HTTP_METHOD_POST) == 0;
            // Set ahead for the three refusals below, and taken back when the body is accepted.
            call->queued = true;
            if (!takesBody)
                return queueAnswer(connection,
                                   plain(MHD_HTTP_CONTENT_TOO_LARGE, "No request body is taken\n"));
            const QByteArray length = headerValue(connection, MHD_HTTP_HEADER_CONTENT_LENGTH);
            bool number = false;
            const qlonglong bytes = length.toLongLong(&number);
            // A chunked body has no Content-Length and ends here too: bodies are taken only with a
            // length known in advance.
            if (length.isEmpty() || !number || bytes < 0)
                return queueAnswer(connection, plain(MHD_HTTP_LENGTH_REQUIRED,
                                                     "A body needs its Content-Length\n"));
            // The bound itself is allowed: with a maxBody of 100, 100 bytes pass and 101 are
            // refused.
            if (bytes > route->options.maxBody)
                return queueAnswer(connection,
                                   plain(MHD_HTTP_CONTENT_TOO_LARGE, "The body is too large\n"));
            call->queued = false;
            return MHD_YES;
        }
        if (*uploadSize != 0) {
            // A body: kept within its route's bound (the length was
            // checked; this holds should the library pass more), or after
            // its refusal dropped until the close.
            if (!call->queued) {
                // The room shrinks with what is kept: with a maxBody of 100 and 60 bytes held, a
                // piece of 41 is dropped and sets the flag. The flag is not cleared again, so a
                // smaller piece after it cannot make the request pass.
                const auto route = server->m_routes.constFind(call->path);
                const qsizetype room =
                    route == server->m_routes.cend()
                        ? 0
                        : qsizetype(route->options.maxBody) - call->request.body.size();
                if (qsizetype(*uploadSize) > room)
                    call->bodyTooLarge = true;
                else
                    call->request.body.append(uploadData, qsizetype(*uploadSize));
            }
            *uploadSize = 0;
            // The size set to 0 tells the library that the piece was consumed; the answer waits
            // for the call without data.
            return MHD_YES;
        }
        if (call->queued)
            return MHD_YES;
        if (!call->suspended) {
            const auto refuse = [&](const HttpServer::Response& answer,
                                    const char* allow = nullptr) {
                call->queued = true;
                return queueAnswer(connection, answer, allow);
            };
            const auto route = server->m_routes.constFind(call->path);
            // The path is checked before the method, so an unknown path gives 404 and not 405.
            if (route == server->m_routes.cend())
                return refuse(plain(MHD_HTTP_NOT_FOUND, "Not Found\n"));
            const bool takesBody = route->options.takesBody;
            // HEAD goes the same way as GET; the library leaves the body out when it sends the
            // answer.
            if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
                std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0 &&
                !(takesBody && std::strcmp(method, MHD_HTTP_METHOD_POST) == 0))
                return refuse(plain(MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n"),
                              takesBody ? "GET, HEAD, POST" : "GET, HEAD");
            if (call->bodyTooLarge)
                return refuse(plain(MHD_HTTP_CONTENT_TOO_LARGE, "The body is too large\n"));
            // A shared route's answer does not depend on the request, so the details are gathered
            // for request routes only. They are copied here because the handler runs on the other
            // thread and gets no access to the connection.
            if (route->each) {
                HttpServer::Request& request = call->request;
                request.method = QByteArray(method);
                request.path = call->path;
                QueryCopy copy{&request.query};
                MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &copyQueryArgument,
                                          &copy);
                if (copy.tooLong)
                    return refuse(plain(MHD_HTTP_URI_TOO_LONG, "The query is too long\n"));
                request.authorization = headerValue(connection, MHD_HTTP_HEADER_AUTHORIZATION);
                request.lastEventId = headerValue(connection, "Last-Event-ID");
                request.contentType = headerValue(connection, MHD_HTTP_HEADER_CONTENT_TYPE);
                request.loopbackPeer = fromLoopback(connection);
            }
            // Looking at m_closing and joining m_waiting happen under one lock: a request either
            // sees the closing or is in the list that close() answers. Otherwise it could stay
            // suspended while the library is stopped.
            std::unique_lock lock(server->m_mutex);
            if (server->m_closing) {
                lock.unlock();
                return refuse(plain(MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable\n"));
            }
            call->suspended = true;
            // Suspended before the call can be seen in the list, so that the resume cannot come
            // before the suspension.
            MHD_suspend_connection(connection);
            server->m_waiting.append(call);
            // One wake-up serves all requests that arrive until the list is taken; the flag is
            // cleared there, together with the taking.
            const bool post = !server->m_wakeUpPosted;
            server->m_wakeUpPosted = true;
            lock.unlock();
            if (post)
                QMetaObject::invokeMethod(
                    server, [server] { server->serveWaiting(); }, Qt::QueuedConnection);
            return MHD_YES;
        }
        // Resumed: the event loop's answer.
        HttpServer::Response answer;
        {
            std::lock_guard lock(server->m_mutex);
            // Without an answer yet there is nothing to queue.
            if (!call->answered)
                return MHD_YES;
            answer = call->response;
        }
        call->queued = true;
        return queueAnswer(connection, answer);
    }

    static void onCompleted(void* /*self*/, MHD_Connection* /*connection*/, void** state,
                            MHD_RequestTerminationCode /*why*/)
    {
        // Runs on the library's thread when a request ends, however it ends. The cleared state
        // lets the next request on a connection kept open start with a Call of its own.
        delete static_cast<HttpServer::Call*>(*state);
        *state = nullptr;
    }
};

HttpServer::HttpServer(Limits limits, QObject* parent) : QObject(parent), m_limits(limits)
{
    m_spacing.setSingleShot(true);
    connect(&m_spacing, &QTimer::timeout, this, &HttpServer::serveWaiting);
}

HttpServer::~HttpServer()
{
    // The library's thread holds a pointer to this object, so it must have ended before the
    // members go.
    close();
}

void HttpServer::route(const QByteArray& path, Handler handler)
{
    Q_ASSERT(!m_daemon);
    // Fills the shared handler, which runs once per path and batch. A path registered again
    // replaces its earlier route.
    m_routes.insert(path, Route{std::move(handler), {}, {}});
}

void HttpServer::route(const QByteArray& path, RequestHandler handler, RouteOptions options)
{
    Q_ASSERT(!m_daemon);
    // Fills the handler that runs for every request by itself and sees its details.
    m_routes.insert(path, Route{{}, std::move(handler), options});
}

QByteArray HttpServer::Request::queryValue(const QByteArray& name) const
{
    // The first match wins: a=1&a=2 gives 1 for "a". A missing name and an empty value both give
    // an empty result.
    for (const auto& [key, value] : query) {
        if (key == name)
            return value;
    }
    return {};
}

bool HttpServer::listen(const QString& host, int port, QString* error)
{
    Q_ASSERT(!m_daemon);
    // Takes a numeric address and looks up no names, so "localhost" is refused.
    const QHostAddress address(host);
    if (address.isNull()) {
        *error = QStringLiteral("not an address");
        return false;
    }
    const int fd = listeningSocket(address, port, m_limits.backlog, error);
    if (fd < 0)
        return false;
    // The socket is asked for its port because with port 0 the system picks one.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    m_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    // No MHD_USE_ERROR_LOG: a client refused for a limit would otherwise
    // write a line each time, as often as it likes.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO | MHD_ALLOW_SUSPEND_RESUME;
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        flags |= MHD_USE_IPv6;
    // The library gets the socket made above, so its own port argument stays 0. From here on
    // onRequest() may run on its thread.
    m_daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, &HttpServerAccess::onRequest, this, MHD_OPTION_LISTEN_SOCKET,
        MHD_socket(fd), MHD_OPTION_CONNECTION_LIMIT, unsigned(m_limits.connections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, unsigned(m_limits.perAddress),
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(m_limits.idleSeconds),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(m_limits.memoryPerConnection),
        MHD_OPTION_NOTIFY_COMPLETED, &HttpServerAccess::onCompleted, this, MHD_OPTION_END);
    if (!m_daemon) {
        ::close(fd);
        *error = QStringLiteral("the HTTP server could not start");
        return false;
    }
    return true;
}

void HttpServer::serveWaiting()
{
    // Too soon after the last batch: with a spacing of 1000 ms and 300 ms gone, the timer is set
    // to 700 ms. m_wakeUpPosted stays true meanwhile, so new requests join the list without waking
    // the loop. The first batch does not wait.
    if (m_lastBatch.isValid() && m_lastBatch.elapsed() < m_limits.batchSpacingMs) {
        if (!m_spacing.isActive())
            m_spacing.start(int(m_limits.batchSpacingMs - m_lastBatch.elapsed()));
        return;
    }
    QList<Call*> batch;
    {
        std::lock_guard lock(m_mutex);
        batch.swap(m_waiting);
        m_wakeUpPosted = false;
    }
    // A wake-up can find the list already taken; it then does not count as a batch for the
    // spacing.
    if (batch.isEmpty())
        return;
    m_lastBatch.start();
    QHash<QByteArray, Response> shared;
    QList<Response> answers;
    answers.reserve(batch.size());
    for (const Call* call : std::as_const(batch)) {
        // No check is needed: onRequest() lets only paths with a route into the list, and the
        // routes no longer change.
        const Route& route = *m_routes.constFind(call->path);
        if (route.each) {
            answers.append(route.each(call->request));
            continue;
        }
        // Three waiting requests for one path cost one call of its handler, and all three get the
        // same answer.
        if (!shared.contains(call->path))
            shared.insert(call->path, route.shared(call->path));
        answers.append(shared.value(call->path));
    }
    {
        // The handlers ran without the lock, so new requests could join the list meanwhile. It is
        // taken now to hand the answers over before any connection resumes; answers and batch have
        // the same order.
        std::lock_guard lock(m_mutex);
        for (qsizetype i = 0; i < batch.size(); ++i) {
            batch[i]->response = answers.at(i);
            batch[i]->answered = true;
        }
    }
    // After its resume a call belongs to the library's thread again and may be freed at any
    // moment, so nothing here touches it afterwards.
    for (Call* call : std::as_const(batch))
        MHD_resume_connection(call->connection);
}

void HttpServer::close()
{
    // Makes a second close() harmless, such as the destructor's after an explicit one.
    if (!m_daemon)
        return;
    m_spacing.stop();
    QList<Call*> batch;
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        batch.swap(m_waiting);
        // Requests still waiting get a 503 without their handlers being run.
        for (Call* call : std::as_const(batch)) {
            call->response = plain(MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable\n");
            call->answered = true;
        }
    }
    // The library must not be stopped with a connection suspended.
    for (Call* call : std::as_const(batch))
        MHD_resume_connection(call->connection);
    // Stops its thread and closes every connection and the listening socket.
    MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
}
