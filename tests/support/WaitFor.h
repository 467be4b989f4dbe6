#pragma once

#include <QString>

#include <functional>

class QObject;
class QProcess;

namespace lectaro::test {

// Polls `condition` (processing events between polls) until it holds. The deadline is wall time,
// so a condition that itself takes long (it starts a program) cannot stretch it. When `program` is
// given and has ended, the wait stops at once instead of running out its time. Returns "" when the
// condition held, otherwise why not: `what` with "did not happen within N s", or that the program
// ended (its exit status and `programOutput()`, when given, so the failure shows its last words).
QString waitFor(const std::function<bool()>& condition, int timeoutMs, const QString& what,
                const QProcess* program = nullptr, const std::function<QString()>& programOutput = {});

// Posts a marker call to `receiver`'s thread and waits until it has run: every call posted there
// before it (from this thread, or from a thread that posted before this call) has run too.
bool drainPostedCalls(QObject* receiver, int timeoutMs = 10000);

} // namespace lectaro::test
