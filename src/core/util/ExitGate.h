#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>

class QEventLoop;

namespace lectaro::util {

// The event loop a window runs in, and what may keep it going a little after the window closed (a
// request that must not be lost when the program ends right after, such as the session's rating).
// run() returns once finish() was called and every hold is released or its deadline has passed.
// Lives on one thread; the holds' releases are called there.
class ExitGate : public QObject {
public:
    using QObject::QObject;

    // Runs an event loop until the gate is finished and nothing holds it (at once when so already).
    void run();
    // The close is done: run() returns once nothing holds it.
    void finish();
    bool isFinished() const { return m_finished; }
    // Keeps run() from returning until the returned function has run or `maxMs` have passed
    // (whichever deadline is later, for all holds). Calling it again does nothing.
    std::function<void()> hold(int maxMs);

private:
    void quitIfDone();

    bool m_finished = false;
    int m_holds = 0;
    QTimer m_deadline;
    QPointer<QEventLoop> m_loop;
};

// Runs one step of a close, swallowing its failure, so that the steps after it still run.
template <class Fn> void closeStep(Fn&& fn) noexcept {
    try {
        fn();
    } catch (...) {
    }
}

} // namespace lectaro::util
