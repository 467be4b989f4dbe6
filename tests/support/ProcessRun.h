#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace lectaro::test {

// What a finished helper program left behind; exitCode is -1 when it did not start, did not end in
// time (it is then killed) or crashed.
struct ProcessRun {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs a program to its end with the given environment, feeding `input` on standard input.
ProcessRun runProcess(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                      const QByteArray& input = {}, int timeoutMs = 30000);

} // namespace lectaro::test
