#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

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

} // namespace lectaro::util
