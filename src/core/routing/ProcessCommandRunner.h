#pragma once

#include "core/ports/CommandRunner.h"

namespace lectaro::routing {

// The real runner: QProcess, waiting without a time limit (an administrator prompt may stay open
// as long as the user needs).
class ProcessCommandRunner : public ports::CommandRunner {
public:
    ports::CommandResult run(const QString& program, const QStringList& arguments) override;
    bool startDetached(const QString& program, const QStringList& arguments) override;
};

} // namespace lectaro::routing
