#pragma once

#include "core/ports/AudioRouting.h"

#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace lectaro::platform::sim {

// One output-capable device of the simulated Mac.
struct SimOutputDevice {
    QString name;
    QString uid;
};

// The part of a Mac's sound setup that the start-up touches: the output devices, the default
// output, the BlackHole driver and its shipped package, and the crash record that a switched
// output leaves behind (audio_state.json). Routers share this state and keep it alive, so a
// router outlives the SimAudioRouting that made it, as the real one does.
struct SimAudioState {
    std::vector<SimOutputDevice> devices;
    QString defaultUid;
    // The output a switch replaced; non-empty only while a switch is in force (or after a crash).
    QString recordedUid;
    bool driverInstalled = false;
    bool packageShipped = false;
    bool installSucceeds = true;

    // Faults on demand.
    bool recoverRaises = false;   // something escapes recover_from_crash
    bool bootstrapRaises = false; // the device listing fails inside the bootstrap
    bool startFails = false;      // switching to the routing device fails
    bool stopFails = false;       // switching back fails

    // Every operation in the order called: "recover_from_crash", "first_run_bootstrap",
    // "create_router", "start", "stop".
    QStringList calls;
    // How many times the default output was actually switched.
    int switches = 0;
};

// Simulated macOS routing for tests. With a state file the state is read from it at
// construction and written back after every operation, so that the effects of a child process
// (including one ended by a signal) can be checked after it has gone.
class SimAudioRouting : public ports::AudioRouting {
public:
    SimAudioRouting();
    explicit SimAudioRouting(const QString& stateFile);

    void recoverFromCrash() override;
    ports::BootstrapResult firstRunBootstrap() override;
    std::unique_ptr<ports::OutputRouter> createRouter() override;

    SimAudioState& state();
    // Writes the state to the state file (no-op without one).
    void save();

    // Name of the current default output; "" when it is not listed.
    QString defaultOutputName() const;

    // A Mac with built-in speakers as its default output and nothing else.
    static SimAudioState freshMac();
    // freshMac() with BlackHole 2ch installed and "Lectaro Output" created.
    static SimAudioState preparedMac();

    static bool readStateFile(const QString& path, SimAudioState& state);
    static bool writeStateFile(const QString& path, const SimAudioState& state);

    struct Shared;

private:
    std::shared_ptr<Shared> m_shared;
};

} // namespace lectaro::platform::sim
