#pragma once

#include "core/ports/AudioRouting.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace lectaro::app {

// What the start-up sequence drives. main() fills in the real windows and the system's routing;
// tests put in their own.
struct StartupHooks {
    // The system's sound routing; null where the system has none (Linux, Windows).
    std::shared_ptr<ports::AudioRouting> routing;
    // Runs the sign-in window until it is gone; the session token, or nothing when it was closed.
    std::function<std::optional<QString>()> signIn;
    // Runs the overlay with the token until it is destroyed.
    std::function<void(const QString& token)> runOverlay;
    // Shows the start-up warning; false when no box could be shown.
    std::function<bool(const QString& warning)> showWarning;
    // Where the warning goes when the box could not be shown.
    std::function<void(const QString& warning)> printWarning;
    // Carried out on the main thread after SIGINT or SIGTERM. The default restores the audio
    // and ends the process with status 0 at once, skipping the windows' orderly closing.
    std::function<void(int signal)> onTermination;
    // Whether to take over SIGINT and SIGTERM.
    bool handleSignals = true;
};

// What preparing the sound routing left: a router (not started) or a warning, or neither.
struct AudioPreparation {
    std::shared_ptr<ports::OutputRouter> router;
    QString warning;
};

// Restores an output left switched by a crashed run, then prepares the driver and routing
// device. Never fails outward: any failure yields neither router nor warning.
AudioPreparation prepareAudio(ports::AudioRouting* routing) noexcept;

// The whole run, on the main thread with the QApplication already built: prepare the audio,
// install the exit hook and the signal hand-off, show the warning, sign in, switch the output,
// run the overlay, switch back. Returns the exit status, 0 on every orderly path.
int runStartup(StartupHooks hooks);

// Restores the audio and ends the process with status 0 at once (the default termination).
[[noreturn]] void restoreAndExit();

} // namespace lectaro::app
