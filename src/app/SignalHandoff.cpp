// POSIX systems (Linux, macOS): a self-pipe watched by the event loop.
#ifndef _WIN32

#include "app/SignalHandoff.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace lectaro::app {

namespace {

// The write end of the pipe, read inside the signal handler (a lock-free atomic is safe there).
std::atomic<int> g_writeFd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int signal) {
    const int savedErrno = errno;
    const int fd = g_writeFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        // A full pipe already holds a pending request; nothing else can be done here.
        [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

} // namespace

SignalHandoff::SignalHandoff(QObject* parent) : QObject(parent) {
    int fds[2];
    if (::pipe(fds) != 0)
        return;
    for (int fd : fds) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    m_readFd = fds[0];
    m_writeFd = fds[1];
    g_writeFd.store(m_writeFd);
    m_notifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalHandoff::readPending);
}

SignalHandoff::~SignalHandoff() {
    for (int signal : std::as_const(m_watched))
        std::signal(signal, SIG_DFL);
    if (g_writeFd.load() == m_writeFd)
        g_writeFd.store(-1);
    delete m_notifier;
    if (m_readFd >= 0)
        ::close(m_readFd);
    if (m_writeFd >= 0)
        ::close(m_writeFd);
}

bool SignalHandoff::watch(int signal) {
    if (m_writeFd < 0)
        return false;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0)
        return false;
    m_watched.append(signal);
    return true;
}

void SignalHandoff::readPending() {
    unsigned char byte = 0;
    int last = 0;
    while (::read(m_readFd, &byte, 1) == 1)
        last = byte;
    if (last != 0)
        Q_EMIT terminationRequested(last);
}

} // namespace lectaro::app

#endif // !_WIN32
