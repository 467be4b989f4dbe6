#include "core/util/ExitGate.h"

#include <QEventLoop>

#include <memory>

namespace lectaro::util {

void ExitGate::run() {
    if (m_finished && m_holds == 0)
        return;
    QEventLoop loop;
    m_loop = &loop;
    loop.exec();
    m_loop = nullptr;
}

void ExitGate::finish() {
    m_finished = true;
    quitIfDone();
}

std::function<void()> ExitGate::hold(int maxMs) {
    ++m_holds;
    if (!m_deadline.isActive() || m_deadline.remainingTime() < maxMs) {
        m_deadline.setSingleShot(true);
        m_deadline.disconnect();
        connect(&m_deadline, &QTimer::timeout, this, [this] {
            m_holds = 0; // waited long enough
            quitIfDone();
        });
        m_deadline.start(maxMs);
    }
    auto released = std::make_shared<bool>(false);
    QPointer<ExitGate> self(this);
    return [self, released] {
        if (!self || *released)
            return;
        *released = true;
        if (self->m_holds > 0)
            --self->m_holds;
        self->quitIfDone();
    };
}

void ExitGate::quitIfDone() {
    if (!m_finished || m_holds > 0)
        return;
    m_deadline.stop();
    if (m_loop)
        m_loop->quit();
}

} // namespace lectaro::util
