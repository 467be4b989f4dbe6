// Windows: no pipes for the event loop to watch, so the handler only sets a flag that a short
// timer on the event loop reads.
#ifdef _WIN32

#include "app/SignalHandoff.h"

#include <QTimer>

#include <atomic>
#include <csignal>

namespace lectaro::app {

namespace {

std::atomic<int> g_pending{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onSignal(int signal) {
    g_pending.store(signal);
    // The C runtime resets the handler to the default before calling it.
    std::signal(signal, onSignal);
}

} // namespace

SignalHandoff::SignalHandoff(QObject* parent) : QObject(parent) {
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &SignalHandoff::readPending);
    timer->start(100);
}

SignalHandoff::~SignalHandoff() {
    for (int signal : std::as_const(m_watched))
        std::signal(signal, SIG_DFL);
}

bool SignalHandoff::watch(int signal) {
    if (std::signal(signal, onSignal) == SIG_ERR)
        return false;
    m_watched.append(signal);
    return true;
}

void SignalHandoff::readPending() {
    if (const int signal = g_pending.exchange(0))
        Q_EMIT terminationRequested(signal);
}

} // namespace lectaro::app

#endif // _WIN32
