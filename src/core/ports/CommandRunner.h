#pragma once

#include <QString>
#include <QStringList>

namespace lectaro::ports {

// What a finished program left behind.
struct CommandResult {
    // False when the program could not be started at all (missing, not executable).
    bool started = false;
    // The exit status; meaningful only when started. A crash counts as a non-zero status.
    int exitCode = -1;
    // Standard output and standard error, merged, as text.
    QString output;
};

// Runs the system's helper programs (osascript, installer) with an argument list, never through a
// shell of our own. Calls are made on the main thread.
class CommandRunner {
public:
    virtual ~CommandRunner() = default;

    // Runs the program to its end and collects its output.
    virtual CommandResult run(const QString& program, const QStringList& arguments) = 0;
    // Starts the program and returns at once; false when it could not be started.
    virtual bool startDetached(const QString& program, const QStringList& arguments) = 0;
};

} // namespace lectaro::ports
