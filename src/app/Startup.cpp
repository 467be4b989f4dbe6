#include "app/Startup.h"

#include "app/AudioRestore.h"
#include "app/SignalHandoff.h"
#include "app/WarningBox.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace lectaro::app {

AudioPreparation prepareAudio(ports::AudioRouting* routing) noexcept {
    if (!routing)
        return {};
    // Any failure here leaves the program without routing and without a warning.
    try {
        routing->recoverFromCrash();
        const ports::BootstrapResult result = routing->firstRunBootstrap();
        if (result.blackhole == QLatin1String("missing") || result.blackhole == QLatin1String("failed"))
            return {nullptr, result.message};
        return {std::shared_ptr<ports::OutputRouter>(routing->createRouter()), QString()};
    } catch (...) {
        return {};
    }
}

void restoreAndExit() {
    restoreAudio();
    std::fflush(nullptr);
    // No static destructors: worker threads may still be inside a request.
    std::_Exit(0);
}

int runStartup(StartupHooks hooks) {
    if (!hooks.showWarning)
        hooks.showWarning = [](const QString& warning) { return canShowDialogs() && showWarningBox(warning); };
    if (!hooks.printWarning)
        hooks.printWarning = printWarningLine;
    if (!hooks.onTermination)
        hooks.onTermination = [](int) { restoreAndExit(); };

    // The sound routing (macOS only), before any window exists.
    const AudioPreparation audio = prepareAudio(hooks.routing.get());

    // Every way out of the process puts the output back.
    setExitRouter(audio.router);
    installExitHook();

    // Signals become requests that the main thread's event loop carries out.
    SignalHandoff handoff;
    if (hooks.handleSignals) {
        handoff.watch(SIGINT);
        handoff.watch(SIGTERM);
        QObject::connect(&handoff, &SignalHandoff::terminationRequested, &handoff,
                         [&hooks](int signal) { hooks.onTermination(signal); });
    }

    // A driver that cannot be used is reported; the program then runs without routing.
    if (!audio.warning.isEmpty()) {
        bool shown = false;
        try {
            shown = hooks.showWarning(audio.warning);
        } catch (...) {
            shown = false;
        }
        if (!shown)
            hooks.printWarning(audio.warning);
    }

    // Sign in; closing the window ends the run.
    const std::optional<QString> token = hooks.signIn ? hooks.signIn() : std::nullopt;
    if (!token)
        return 0;

    // 6.-8. The overlay runs with the output switched to the routing device.
    if (audio.router) {
        try {
            audio.router->start();
        } catch (...) {
        }
    }
    if (hooks.runOverlay)
        hooks.runOverlay(*token);
    if (audio.router) {
        try {
            audio.router->stop();
        } catch (...) {
        }
    }
    // The exit hook calls stop() once more, which finds nothing to restore.
    return 0;
}

} // namespace lectaro::app
