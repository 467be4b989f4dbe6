/*
 * Waits for asynchronous effects while the calling thread keeps processing events, either by
 * polling a condition or by following a queued marker call.
 */
#include "support/WaitFor.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

#include <memory>

namespace lectaro::test {

namespace {

QString endedMessage(const QString& what, const QProcess& program, const std::function<QString()>& programOutput) {
    const QString status = program.exitStatus() == QProcess::CrashExit
                               ? QStringLiteral("crashed")
                               : QStringLiteral("ended with status %1").arg(program.exitCode());
    QString message = QStringLiteral("%1: the program under test %2 before it happened").arg(what, status);
    if (programOutput)
        message += QStringLiteral("; its output:\n") + programOutput();
    return message;
}

} // namespace

QString waitFor(const std::function<bool()>& condition, int timeoutMs, const QString& what, const QProcess* program,
                const std::function<QString()>& programOutput) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (condition())
            return {};
        // A program that has ended cannot make the condition come true any more.
        if (program && program->state() == QProcess::NotRunning) {
            // It may have done it just before ending.
            if (condition())
                return {};
            return endedMessage(what, *program, programOutput);
        }
        // Checked only after the condition, so even a timeout of 0 tests it once; a timeout of
        // 1500 is reported as 1.5 s.
        if (deadline.hasExpired())
            return QStringLiteral("%1 did not happen within %2 s").arg(what).arg(timeoutMs / 1000.0);
        QTest::qWait(50);
    }
}

bool drainPostedCalls(QObject* receiver, int timeoutMs) {
    // Shared with the lambda, because the posted call may still run after a timeout, when this
    // function has already returned.
    auto arrived = std::make_shared<bool>(false);
    // Queued even when the receiver lives on this thread, so the marker lines up behind calls
    // already posted instead of running at once.
    QMetaObject::invokeMethod(
        receiver, [arrived] { *arrived = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([arrived] { return *arrived; }, timeoutMs);
}

} // namespace lectaro::test
