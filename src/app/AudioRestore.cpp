#include "app/AudioRestore.h"

#include <cstdlib>

namespace lectaro::app {

namespace {

// Built on first use, which is before the exit hook is registered: the hook therefore runs
// before this object is destroyed at exit.
std::shared_ptr<ports::OutputRouter>& routerSlot() {
    static std::shared_ptr<ports::OutputRouter> router;
    return router;
}

extern "C" void restoreAudioAtExit() {
    restoreAudio();
}

} // namespace

void setExitRouter(std::shared_ptr<ports::OutputRouter> router) {
    routerSlot() = std::move(router);
}

std::shared_ptr<ports::OutputRouter> exitRouter() {
    return routerSlot();
}

void restoreAudio() noexcept {
    try {
        if (const std::shared_ptr<ports::OutputRouter> router = routerSlot())
            router->stop();
    } catch (...) {
        // A failed restore is not retried and never stops the way out.
    }
}

bool installExitHook() {
    static const bool installed = [] {
        routerSlot();
        return std::atexit(restoreAudioAtExit) == 0;
    }();
    return installed;
}

} // namespace lectaro::app
