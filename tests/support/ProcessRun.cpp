/*
 * Runs a child process synchronously: feeds its input, closes the pipe so that a reader sees end
 * of file, waits within the limit and collects both output streams and the exit code.
 */
#include "support/ProcessRun.h"

#include <QProcess>

namespace lectaro::test {

ProcessRun runProcess(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                      const QByteArray& input, int timeoutMs) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    ProcessRun run;
    if (!process.waitForStarted(10000))
        return run;
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        // After a timeout out and err stay empty, whatever the child had already printed.
        process.kill();
        process.waitForFinished(5000);
        return run;
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

} // namespace lectaro::test
