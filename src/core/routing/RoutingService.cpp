/*
 * Holds the device layer, command runner, options and state file path, and passes them on to crash
 * recovery, the bootstrap and new routers. Each router wraps its own AudioRouter but gets the same
 * devices and path as recovery does.
 */
#include "core/routing/RoutingService.h"

namespace lectaro::routing {

namespace {

// The start-up's handle on one AudioRouter.
class SessionRouter final : public ports::OutputRouter {
public:
    SessionRouter(std::shared_ptr<OutputDevices> devices, QString stateFile)
        : m_router(std::move(devices), std::move(stateFile)) {}

    // The caller learns only whether start() yielded a value, not the value itself.
    bool start() override { return m_router.start().has_value(); }
    bool stop() override {
        m_router.stop();
        return true;
    }

private:
    AudioRouter m_router;
};

} // namespace

RoutingService::RoutingService(std::shared_ptr<OutputDevices> devices, std::shared_ptr<ports::CommandRunner> runner,
                               BootstrapOptions options, QString stateFile)
    : m_devices(std::move(devices)), m_runner(std::move(runner)), m_options(std::move(options)),
      m_stateFile(std::move(stateFile)) {}

void RoutingService::recoverFromCrash() {
    AudioRouter::recoverFromCrash(*m_devices, m_stateFile);
}

ports::BootstrapResult RoutingService::firstRunBootstrap() {
    // The qualifier picks the free function; the bare name would find this member instead.
    return routing::firstRunBootstrap(*m_devices, *m_runner, m_options);
}

std::unique_ptr<ports::OutputRouter> RoutingService::createRouter() {
    return std::make_unique<SessionRouter>(m_devices, m_stateFile);
}

} // namespace lectaro::routing
