#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <memory>
#include <mutex>
#include <utility>

namespace lectaro::util {

// Hands a closure from any thread to the thread of `receiver` (the UI thread for windows). The
// receiver decides the closure's lifetime: if it is destroyed before the event loop gets to it,
// the closure never runs. Safe to call with a receiver that is already gone.
template <typename Fn> void postTo(QObject* receiver, Fn&& fn) {
    if (!receiver)
        return;
    QMetaObject::invokeMethod(receiver, std::forward<Fn>(fn), Qt::QueuedConnection);
}

// Same, for a receiver kept in a QPointer by the worker (the pointer is read once, here).
template <typename T, typename Fn> void postTo(const QPointer<T>& receiver, Fn&& fn) {
    if (T* object = receiver.data())
        postTo(static_cast<QObject*>(object), std::forward<Fn>(fn));
}

// A receiver that workers may post to from any thread, even while the UI thread destroys it: the
// owner calls release() (first thing in its destructor, or when it stops taking results), and a
// post then does nothing. Unlike a QPointer, which must not be read on another thread while its
// object is being destroyed, the pointer here is only read under the guard's lock.
class PostGuard {
public:
    static std::shared_ptr<PostGuard> create(QObject* receiver) { return std::make_shared<PostGuard>(receiver); }
    explicit PostGuard(QObject* receiver) : m_receiver(receiver) {}

    void release() {
        std::lock_guard lock(m_mutex);
        m_receiver = nullptr;
    }

    // The receiver, or null once released. Read it on the receiver's own thread.
    QObject* receiver() {
        std::lock_guard lock(m_mutex);
        return m_receiver;
    }

    // Posts fn to the receiver's thread; true when it was posted. The closure runs only while the
    // receiver lives (Qt drops the posted call of a destroyed object).
    template <typename Fn> bool post(Fn&& fn) {
        std::lock_guard lock(m_mutex);
        if (!m_receiver)
            return false;
        QMetaObject::invokeMethod(m_receiver, std::forward<Fn>(fn), Qt::QueuedConnection);
        return true;
    }

private:
    std::mutex m_mutex;
    QObject* m_receiver;
};

} // namespace lectaro::util
