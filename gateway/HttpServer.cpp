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
    QByteArray path;
    bool suspended = false; // handed to the event loop
    bool answered = false;  // `response` is set: queue it when resumed
    bool queued = false;    // a response was handed to the library
    Response response;
};

namespace {

constexpr const char* kTextPlain = "text/plain; charset=utf-8";

MHD_Result queueAnswer(MHD_Connection* connection, const HttpServer::Response& answer,
                       const char* allow = nullptr)
{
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
    const MHD_Result result = MHD_queue_response(connection, unsigned(answer.status), response);
    MHD_destroy_response(response);
    return result;
}

HttpServer::Response plain(int status, const char* text)
{
    return {status, kTextPlain, QByteArray(text)};
}

bool carriesBody(MHD_Connection* connection)
{
    const char* length =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return (length && std::strcmp(length, "0") != 0) ||
           MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                       MHD_HTTP_HEADER_TRANSFER_ENCODING);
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
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An IPv6 address is that address alone, "::" every IPv6 interface.
    if (v6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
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
    static MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url,
                                const char* method, const char* /*version*/,
                                const char* /*uploadData*/, size_t* uploadSize, void** state)
    {
        auto* server = static_cast<HttpServer*>(self);
        auto* call = static_cast<HttpServer::Call*>(*state);
        if (!call) {
            // The request line and headers are complete. A response queued
            // now, before the library knows the request is whole, would
            // close the connection: the request is taken at the next call,
            // once it is whole, unless it carries a body (refused and
            // closed).
            call = new HttpServer::Call;
            call->connection = connection;
            call->path = QByteArray(url);
            *state = call;
            if (!carriesBody(connection))
                return MHD_YES;
            call->queued = true;
            return queueAnswer(connection,
                               plain(MHD_HTTP_CONTENT_TOO_LARGE, "No request body is taken\n"));
        }
        if (*uploadSize != 0) {
            // A body after its refusal: dropped until the close.
            *uploadSize = 0;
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
            if (!server->m_routes.contains(call->path))
                return refuse(plain(MHD_HTTP_NOT_FOUND, "Not Found\n"));
            if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
                std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
                return refuse(plain(MHD_HTTP_METHOD_NOT_ALLOWED, "Method Not Allowed\n"),
                              "GET, HEAD");
            std::unique_lock lock(server->m_mutex);
            if (server->m_closing) {
                lock.unlock();
                return refuse(plain(MHD_HTTP_SERVICE_UNAVAILABLE, "Service Unavailable\n"));
            }
            call->suspended = true;
            MHD_suspend_connection(connection);
            server->m_waiting.append(call);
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
    close();
}

void HttpServer::route(const QByteArray& path, Handler handler)
{
    Q_ASSERT(!m_daemon);
    m_routes.insert(path, std::move(handler));
}

bool HttpServer::listen(const QString& host, int port, QString* error)
{
    Q_ASSERT(!m_daemon);
    const QHostAddress address(host);
    if (address.isNull()) {
        *error = QStringLiteral("not an address");
        return false;
    }
    const int fd = listeningSocket(address, port, m_limits.backlog, error);
    if (fd < 0)
        return false;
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
    if (batch.isEmpty())
        return;
    m_lastBatch.start();
    QHash<QByteArray, Response> answers;
    for (const Call* call : std::as_const(batch)) {
        if (!answers.contains(call->path))
            answers.insert(call->path, m_routes.value(call->path)(call->path));
    }
    {
        std::lock_guard lock(m_mutex);
        for (Call* call : std::as_const(batch)) {
            call->response = answers.value(call->path);
            call->answered = true;
        }
    }
    for (Call* call : std::as_const(batch))
        MHD_resume_connection(call->connection);
}

void HttpServer::close()
{
    if (!m_daemon)
        return;
    m_spacing.stop();
    QList<Call*> batch;
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        batch.swap(m_waiting);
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
