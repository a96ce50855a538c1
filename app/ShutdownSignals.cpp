/*
 * Carries Unix signals into the Qt event loop: onSignal() writes a byte to a socket pair, and a
 * notifier on the other end reads it and emits shutdownRequested(). The pair is global because a
 * signal handler gets no object.
 */
#include "ShutdownSignals.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
constexpr int kHandled[] = {SIGTERM, SIGHUP, SIGINT};

// The notifier reads from [0], the handler writes to [1]; -1 means that no instance is listening.
int g_signalPair[2] = {-1, -1};

void onSignal(int number)
{
    // The interrupted code may be about to read errno, which write() can change.
    const int saved = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const ssize_t written = ::write(g_signalPair[1], &byte, 1);
    errno = saved;
}
#endif

} // namespace

ShutdownSignals::ShutdownSignals(QObject* parent) : QObject(parent)
{
#ifdef Q_OS_UNIX
    if (g_signalPair[0] >= 0)
        return; // another instance handles them
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPair) != 0) {
        g_signalPair[0] = g_signalPair[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(g_signalPair[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char byte = 0;
        if (::read(g_signalPair[0], &byte, 1) != 1)
            return;
        if (m_received == 0)
            m_received = static_cast<unsigned char>(byte);
        emit shutdownRequested(static_cast<unsigned char>(byte));
    });
    // Handlers come last, when the pair they write to exists.
    for (const int number : kHandled) {
        struct sigaction before {};
        ::sigaction(number, nullptr, &before);
        if (before.sa_handler == SIG_IGN)
            continue;
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    }
#endif
}

ShutdownSignals::~ShutdownSignals()
{
#ifdef Q_OS_UNIX
    if (!m_notifier)
        return;
    for (const int number : kHandled) {
        struct sigaction now {};
        ::sigaction(number, nullptr, &now);
        // A handler that other code has installed since is left in place.
        if (now.sa_handler == onSignal)
            std::signal(number, SIG_DFL);
    }
    delete m_notifier;
    m_notifier = nullptr;
    ::close(g_signalPair[0]);
    ::close(g_signalPair[1]);
    // Closed only after the handlers are gone; -1 lets a later instance start afresh.
    g_signalPair[0] = g_signalPair[1] = -1;
#endif
}
