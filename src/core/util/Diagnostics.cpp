/*
 * Keeps one process-wide atomic switch, off at start, and prints lines to standard output while it
 * is on.
 */
#include "core/util/Diagnostics.h"

#include <QByteArray>

#include <atomic>
#include <cstdio>

namespace lectaro::util {

namespace {
std::atomic<bool> enabled{false};
}

bool diagnosticsRequested(const QStringList& arguments, const QString& debugVariable) {
    // mid(1) leaves out the program's own name, and also copes with an empty list.
    return arguments.mid(1).contains(QStringLiteral("--debug")) || debugVariable.trimmed() == QLatin1String("1");
}

void setDiagnostics(bool on) {
    enabled.store(on);
}

bool diagnosticsOn() {
    return enabled.load();
}

void debugLine(const QString& line) {
    if (!enabled.load())
        return;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    // Flushed per line, so output shows at once even through a pipe.
    std::fflush(stdout);
}

} // namespace lectaro::util
