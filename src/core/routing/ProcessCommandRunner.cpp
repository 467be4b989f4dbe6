/*
 * Runs external programs through QProcess, either blocking until they exit and capturing their
 * output, or detached with only the launch reported.
 */
#include "core/routing/ProcessCommandRunner.h"

#include <QProcess>

namespace lectaro::routing {

ports::CommandResult ProcessCommandRunner::run(const QString& program, const QStringList& arguments) {
    ports::CommandResult result;
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(-1))
        return result;
    result.started = true;
    // A program that reads its standard input now sees end-of-file instead of stalling the
    // unlimited wait below.
    process.closeWriteChannel();
    process.waitForFinished(-1);
    result.output = QString::fromUtf8(process.readAll());
    // A crashed program has no meaningful exit code, so it gives -1.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return result;
}

bool ProcessCommandRunner::startDetached(const QString& program, const QStringList& arguments) {
    return QProcess::startDetached(program, arguments);
}

} // namespace lectaro::routing
