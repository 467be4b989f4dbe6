#pragma once

#include "core/ports/AudioRouting.h"
#include "core/ports/CommandRunner.h"
#include "core/routing/AudioRouter.h"
#include "core/routing/Bootstrap.h"

#include <memory>

namespace lectaro::routing {

// The start-up's view of the sound routing, over one audio-hardware layer: crash recovery, the
// first-run bootstrap and routers that share the same state file.
class RoutingService : public ports::AudioRouting {
public:
    RoutingService(std::shared_ptr<OutputDevices> devices, std::shared_ptr<ports::CommandRunner> runner,
                   BootstrapOptions options, QString stateFile = AudioRouter::defaultStateFile());

    void recoverFromCrash() override;
    ports::BootstrapResult firstRunBootstrap() override;
    std::unique_ptr<ports::OutputRouter> createRouter() override;

private:
    std::shared_ptr<OutputDevices> m_devices;
    std::shared_ptr<ports::CommandRunner> m_runner;
    BootstrapOptions m_options;
    QString m_stateFile;
};

} // namespace lectaro::routing
