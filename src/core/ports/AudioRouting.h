#pragma once

#include <QString>

#include <memory>

namespace lectaro::ports {

// What the first-run preparation of the sound routing found.
struct BootstrapResult {
    // "ok", "installed", "missing" or "failed": the state of the capture driver.
    QString blackhole;
    // A human-readable text; shown to the user only when the driver is missing or failed.
    QString message;
    // "ok", "created", "failed", or "" when not attempted: the state of the routing device.
    QString aggregate;
};

// Switches the system's default output to the routing device for a session and back.
class OutputRouter {
public:
    virtual ~OutputRouter() = default;

    // Switches the default output to the routing device; false when that failed.
    virtual bool start() = 0;
    // Puts back the output that start() replaced. Harmless when nothing is switched or when
    // called again; false when the restore failed.
    virtual bool stop() = 0;
};

// The system's sound routing as the start-up sees it. Only macOS has one: there the capture
// driver and a routing device must be prepared before a session can hear the system's output.
// Every call is made on the main thread before or between the windows' event loops.
class AudioRouting {
public:
    virtual ~AudioRouting() = default;

    // Restores a default output that a previous run left switched (after a crash).
    virtual void recoverFromCrash() = 0;
    // Makes sure the capture driver and the routing device exist; reports what it found.
    virtual BootstrapResult firstRunBootstrap() = 0;
    // A new router, not yet started.
    virtual std::unique_ptr<OutputRouter> createRouter() = 0;
};

} // namespace lectaro::ports
